// A least-recently-used cache of query embeddings keyed by (model name,
// query text), safe to share between threads.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantu::memory {

class QueryEmbeddingCache {
public:
    static constexpr std::size_t kDefaultCapacity = 512;

    explicit QueryEmbeddingCache(std::size_t capacity = kDefaultCapacity);

    // A copy of the stored vector, which becomes the most recently used.
    std::optional<std::vector<float>> get(std::string_view model, std::string_view query);
    // Stores or replaces; a new key in a full cache evicts the least recently
    // used entry first.
    void put(std::string_view model, std::string_view query, std::vector<float> embedding);
    std::size_t size() const;

private:
    struct Entry {
        std::string key;  // length of the model name, ":", model name, query
        std::vector<float> embedding;
    };

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> slots_;
};

}  // namespace vantu::memory
