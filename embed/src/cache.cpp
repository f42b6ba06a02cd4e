/*
 * Keeps embedding vectors in memory under a digest of the text and the model settings, split into
 * shards that each have their own mutex. `embedding_cache_key` builds the digest; `get_many` and
 * `put_many` send each key to its shard, where a hash index finds the node and a recency list
 * decides which one is dropped when the shard is full. Shard methods do not lock by themselves, so
 * the caller must hold that shard's mutex.
 */
#include "vantu/embed/cache.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "blake3.hpp"

namespace vantu {

std::size_t EmbeddingCacheKeyHash::operator()(const EmbeddingCacheKey& key) const noexcept {
    // The key is already a uniform digest; its first byte also picks the shard.
    std::size_t h;
    // Copying the bytes avoids a misaligned read, since the source starts at an odd offset in the
    // key.
    std::memcpy(&h, key.data() + 1, sizeof h);
    return h;
}

// The tag goes into the hashed key, so changing one of these texts makes entries stored under the
// old tag unreachable.
std::string_view role_tag(EmbeddingRole role) noexcept {
    switch (role) {
        case EmbeddingRole::Query: return "role:query";
        case EmbeddingRole::Passage: return "role:passage";
        case EmbeddingRole::Generic: break;
    }
    return "role:generic";
}

// Hashes the text followed by a suffix of model name, key version, dimension and role, so the same
// text under another setting gets another key. For a 512-dimension query the suffix ends in
// ":512:role:query".
EmbeddingCacheKey embedding_cache_key(std::string_view text, const ModelConfig& config, EmbeddingRole role) {
    std::string suffix;
    suffix.reserve(64);
    suffix.append(model_name(config.model))
        .append(":")
        .append(key_version(config.model))
        .append(":")
        .append(std::to_string(effective_dimensions(config)))
        .append(":")
        .append(role_tag(role));
    Blake3Hasher hasher;
    hasher.update(text);
    hasher.update(suffix);
    return hasher.finalize();
}

namespace {

// Marks "no node" in the list links; no real index can reach this value.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

// One shard: a fixed pool of nodes on a doubly linked recency list (head is
// the most recently used) and an index from key to node. The pool is reserved
// up front and an evicted node is reused, so a full shard never allocates.
struct EmbeddingCache::Shard {
    struct Node {
        EmbeddingCacheKey key;
        std::shared_ptr<const EmbeddingVector> vector;
        std::size_t prev = kNone;
        std::size_t next = kNone;
    };

    std::mutex mutex;
    // Links and index entries are positions in this pool, so a node keeps its slot number for as
    // long as the shard lives.
    std::vector<Node> nodes;
    std::unordered_map<EmbeddingCacheKey, std::size_t, EmbeddingCacheKeyHash> index;
    std::size_t head = kNone;
    std::size_t tail = kNone;

    void reserve(std::size_t capacity) {
        nodes.reserve(capacity);
        index.reserve(capacity);
    }

    // The node must be on the list. Where it has no neighbour on one side, `head` or `tail` is
    // moved instead; an unlinked node would therefore wipe both ends.
    void unlink(std::size_t i) noexcept {
        Node& n = nodes[i];
        (n.prev == kNone ? head : nodes[n.prev].next) = n.next;
        (n.next == kNone ? tail : nodes[n.next].prev) = n.prev;
        n.prev = n.next = kNone;
    }

    // The node must not be on the list already. The first node added becomes both head and tail.
    void push_front(std::size_t i) noexcept {
        Node& n = nodes[i];
        n.prev = kNone;
        n.next = head;
        if (head != kNone) nodes[head].prev = i;
        head = i;
        if (tail == kNone) tail = i;
    }

    void touch(std::size_t i) noexcept {
        if (head == i) return;
        unlink(i);
        push_front(i);
    }

    // A hit also becomes the most recently used entry. The shared pointer keeps the vector alive
    // even if the node is reused after the lock is released.
    std::shared_ptr<const EmbeddingVector> get(const EmbeddingCacheKey& key) {
        auto it = index.find(key);
        if (it == index.end()) return nullptr;
        touch(it->second);
        return nodes[it->second].vector;
    }

    // A known key gets the new vector and moves to the front without evicting anything. `capacity`
    // must be at least 1: with 0 and an empty pool there would be no tail to reuse.
    void put(const EmbeddingCacheKey& key, std::shared_ptr<const EmbeddingVector> vector, std::size_t capacity) {
        if (auto it = index.find(key); it != index.end()) {
            nodes[it->second].vector = std::move(vector);
            touch(it->second);
            return;
        }
        std::size_t slot;
        if (nodes.size() < capacity) {
            slot = nodes.size();
            nodes.push_back(Node{key, std::move(vector)});
        } else {
            slot = tail;
            // The index entry has to go while the node still holds its old key. With room for two,
            // adding A, B and then C drops A, unless A was used after B was added.
            index.erase(nodes[slot].key);
            unlink(slot);
            nodes[slot].key = key;
            nodes[slot].vector = std::move(vector);
        }
        push_front(slot);
        index.emplace(key, slot);
    }
};

// The share of each shard is rounded up, so the shards together can hold somewhat more than
// `capacity`: one more than `kShardCount` already gives two slots per shard.
EmbeddingCache::EmbeddingCache(std::size_t capacity)
    : capacity_(capacity),
      shard_capacity_(capacity == 0 ? 1 : capacity / kShardCount + (capacity % kShardCount != 0)),
      shards_(std::make_unique<Shard[]>(kShardCount)) {
    for (std::size_t i = 0; i < kShardCount; ++i) shards_[i].reserve(shard_capacity_);
}

// Defined here because destroying the shard array needs the full definition of `Shard`.
EmbeddingCache::~EmbeddingCache() = default;

// Results line up with the keys, and an empty entry is a miss. The lock is taken per key, so
// another thread's writes may land between two lookups.
std::vector<std::optional<EmbeddingVector>> EmbeddingCache::get_many(std::span<const EmbeddingCacheKey> keys) {
    std::vector<std::optional<EmbeddingVector>> out(keys.size());
    if (!enabled()) return out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Shard& shard = shards_[shard_of(keys[i])];
        std::shared_ptr<const EmbeddingVector> hit;
        {
            std::lock_guard lock(shard.mutex);
            hit = shard.get(keys[i]);
        }
        // The copy is made outside the lock; the stored vector is immutable.
        if (hit) out[i] = *hit;
    }
    return out;
}

void EmbeddingCache::put_many(std::vector<std::pair<EmbeddingCacheKey, EmbeddingVector>> entries) {
    if (!enabled()) return;
    for (auto& [key, vector] : entries) {
        // Allocated before the lock is taken, which keeps the time under the mutex short.
        auto shared = std::make_shared<const EmbeddingVector>(std::move(vector));
        Shard& shard = shards_[shard_of(key)];
        std::lock_guard lock(shard.mutex);
        shard.put(key, std::move(shared), shard_capacity_);
    }
}

// Shards are locked one after another, so while other threads write, the sum may match no single
// moment.
std::size_t EmbeddingCache::size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kShardCount; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        total += shards_[i].index.size();
    }
    return total;
}

}  // namespace vantu
