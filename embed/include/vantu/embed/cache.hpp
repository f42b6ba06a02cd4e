#pragma once

// An in-memory, sharded, least-recently-used map from a digest of (text,
// model, dimension, role) to the vector computed for it. Nothing is persisted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vantu/embed/model.hpp"
#include "vantu/embed/service.hpp"

namespace vantu {

// What a batch of texts is embedded as; part of every cache key.
enum class EmbeddingRole : std::uint8_t { Query = 0, Passage = 1, Generic = 2 };

// "role:query", "role:passage", "role:generic".
std::string_view role_tag(EmbeddingRole role) noexcept;

using EmbeddingCacheKey = std::array<std::uint8_t, 32>;

struct EmbeddingCacheKeyHash {
    std::size_t operator()(const EmbeddingCacheKey& key) const noexcept;
};

// BLAKE3 of the text as embedded (prefix included) directly followed by
// "{model name}:{key version}:{dimension}:{role tag}", where the dimension is
// the config's output dimension, else the model's native one.
EmbeddingCacheKey embedding_cache_key(std::string_view text, const ModelConfig& config, EmbeddingRole role);

// What the runtime gives each model's cache.
inline constexpr std::size_t kDefaultEmbeddingCacheCapacity = 4000;

class EmbeddingCache {
public:
    static constexpr std::size_t kShardCount = 16;

    // Capacity 0 makes a disabled cache that never stores anything. Otherwise
    // each of the 16 shards holds at most ceil(capacity / 16) entries and
    // evicts its own least recently used entry when full.
    explicit EmbeddingCache(std::size_t capacity);
    ~EmbeddingCache();
    EmbeddingCache(const EmbeddingCache&) = delete;
    EmbeddingCache& operator=(const EmbeddingCache&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }
    bool enabled() const noexcept { return capacity_ != 0; }
    std::size_t shard_capacity() const noexcept { return shard_capacity_; }
    // The shard a key lives in: the low four bits of its first byte.
    static std::size_t shard_of(const EmbeddingCacheKey& key) noexcept { return key[0] & 0x0F; }

    // One vector per key, in key order; a hit becomes its shard's most
    // recently used entry. A disabled cache finds nothing.
    std::vector<std::optional<EmbeddingVector>> get_many(std::span<const EmbeddingCacheKey> keys);
    // Stores each entry in order as its shard's most recently used; a key
    // already present takes the new vector.
    void put_many(std::vector<std::pair<EmbeddingCacheKey, EmbeddingVector>> entries);

    // Number of entries held now, over all shards.
    std::size_t size() const;

private:
    struct Shard;

    std::size_t capacity_;
    std::size_t shard_capacity_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace vantu
