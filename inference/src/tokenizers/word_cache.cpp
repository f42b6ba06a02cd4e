#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vantu/inference/tokenizer.hpp"

namespace vantu {

namespace {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Map of words to (ids, last-use stamp) and a queue of (word, stamp) records,
// one per use. A queue record whose stamp no longer matches its word's entry
// is stale: the word was used again later, or has left the cache.
struct WordCache::State {
    struct Slot {
        Entry ids;
        std::uint64_t stamp = 0;
    };
    struct Use {
        std::string word;
        std::uint64_t stamp = 0;
    };

    std::mutex lock;
    std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> map;
    std::deque<Use> queue;
    std::uint64_t clock = 0;

    void record_use(std::string_view word, std::uint64_t stamp, std::size_t capacity) {
        queue.push_back({std::string(word), stamp});
        while (map.size() > capacity && !queue.empty()) {
            Use oldest = std::move(queue.front());
            queue.pop_front();
            auto it = map.find(oldest.word);
            if (it != map.end() && it->second.stamp == oldest.stamp) map.erase(it);
        }
        // A workload of few distinct words never evicts, so stale records are
        // also dropped once the queue has grown well past the live words. Only
        // stale records go, so the eviction order stays the same.
        if (queue.size() > 4 * capacity + 64) {
            std::deque<Use> live;
            for (auto& use : queue) {
                auto it = map.find(use.word);
                if (it != map.end() && it->second.stamp == use.stamp) live.push_back(std::move(use));
            }
            queue = std::move(live);
        }
    }
};

WordCache::WordCache(std::size_t capacity) : capacity_(capacity), state_(std::make_unique<State>()) {}
WordCache::WordCache(WordCache&&) noexcept = default;
WordCache& WordCache::operator=(WordCache&&) noexcept = default;
WordCache::~WordCache() = default;

WordCache::Entry WordCache::word_cache_get(std::string_view word) const {
    if (capacity_ == 0 || !state_) return nullptr;
    std::lock_guard guard(state_->lock);
    auto it = state_->map.find(word);
    if (it == state_->map.end()) return nullptr;
    const std::uint64_t stamp = ++state_->clock;
    it->second.stamp = stamp;
    Entry ids = it->second.ids;
    state_->record_use(word, stamp, capacity_);
    return ids;
}

WordCache::Entry WordCache::word_cache_insert(std::string_view word, TokenIds ids) const {
    Entry entry = std::make_shared<const TokenIds>(std::move(ids));
    if (capacity_ == 0 || !state_) return entry;
    std::lock_guard guard(state_->lock);
    const std::uint64_t stamp = ++state_->clock;
    auto it = state_->map.find(word);
    if (it == state_->map.end()) {
        state_->map.emplace(std::string(word), State::Slot{entry, stamp});
    } else {
        it->second = State::Slot{entry, stamp};
    }
    state_->record_use(word, stamp, capacity_);
    return entry;
}

std::size_t WordCache::size() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->lock);
    return state_->map.size();
}

}  // namespace vantu
