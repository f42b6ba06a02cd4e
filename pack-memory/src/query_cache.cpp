/*
 * Keeps query embeddings in a least-recently-used cache: a list with the latest used entry first
 * and a map of iterators into it, both guarded by one mutex.
 */
#include "vantu/pack_memory/query_cache.hpp"

namespace vantu::memory {

namespace {

// The model's length goes in front so that different pairs cannot collide: ("ab", "c") gives
// "2:abc" and ("a", "bc") gives "1:abc".
std::string cache_key(std::string_view model, std::string_view query) {
    std::string key = std::to_string(model.size());
    key += ':';
    key += model;
    key += query;
    return key;
}

}  // namespace

// A capacity of 0 becomes 1; otherwise put would read the back of an empty list.
QueryEmbeddingCache::QueryEmbeddingCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    slots_.reserve(capacity_);
}

std::optional<std::vector<float>> QueryEmbeddingCache::get(std::string_view model, std::string_view query) {
    const std::string key = cache_key(model, query);
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    // Splicing moves the node without invalidating the iterator held in the map.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->embedding;
}

void QueryEmbeddingCache::put(std::string_view model, std::string_view query, std::vector<float> embedding) {
    std::string key = cache_key(model, query);
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(key); it != slots_.end()) {
        it->second->embedding = std::move(embedding);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (slots_.size() >= capacity_) {
        // The map entry goes first, since its key is read from the node that pop_back destroys.
        slots_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(embedding)});
    slots_.emplace(std::move(key), order_.begin());
}

std::size_t QueryEmbeddingCache::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

}  // namespace vantu::memory
