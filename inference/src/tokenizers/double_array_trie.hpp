#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

// A trie over Unicode code points in double-array form: the node in cell r
// has a child for label L in cell t = base[r] + L exactly when t is inside
// the arrays and check[t] == r; value[t] is the id of the entry ending there
// (or -1). The root sits in cell 1; cell 0 is never used.
namespace vantu {

class DoubleArrayTrie {
public:
    static constexpr std::int32_t kRoot = 1;

    // Label of a code point, 0 when no entry uses it.
    std::int32_t label(char32_t c) const noexcept {
        if (c < kDenseLabels) return dense_labels_[c];
        auto it = sparse_labels_.find(c);
        return it == sparse_labels_.end() ? 0 : it->second;
    }

    struct Match {
        std::uint32_t id;
        std::size_t end;  // index just past the last code point matched
    };
    // Longest entry that starts at `start` and covers at least one code point.
    std::optional<Match> longest_match(std::u32string_view word, std::size_t start) const noexcept;

    std::size_t cells() const noexcept { return base_.size(); }
    std::int32_t root_value() const noexcept { return value_[kRoot]; }

private:
    friend class TrieBuilder;
    static constexpr char32_t kDenseLabels = 0x3100;

    std::vector<std::int32_t> base_{0, 0};
    std::vector<std::int32_t> check_{-1, 0};
    std::vector<std::int32_t> value_{-1, -1};
    std::vector<std::int32_t> dense_labels_ = std::vector<std::int32_t>(kDenseLabels, 0);
    std::unordered_map<char32_t, std::int32_t> sparse_labels_;
};

class TrieBuilder {
public:
    TrieBuilder();
    // Adds a UTF-8 text with its id; adding a text again replaces its id.
    void insert(std::string_view text, std::uint32_t id);
    DoubleArrayTrie build() const;

private:
    struct Node {
        std::vector<std::pair<std::int32_t, std::uint32_t>> children;  // (label, node) in insertion order
        std::int32_t value = -1;
    };
    std::vector<Node> nodes_;
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;  // (node << 32 | label) -> child node
    std::unordered_map<char32_t, std::int32_t> labels_;
    std::int32_t next_label_ = 1;
};

}  // namespace vantu
