/*
 * Packs a set of texts into a double-array trie and finds the longest entry at a given position of
 * a word. Inserting numbers the distinct code points as labels and grows a plain node tree; build
 * then gives that tree its cells, parents before children, and copies the labels across. Lookup
 * walks the packed arrays alone, so later inserts show only after another build.
 */
#include "double_array_trie.hpp"

#include <algorithm>

#include "vantu/types/text.hpp"

namespace vantu {

std::optional<DoubleArrayTrie::Match> DoubleArrayTrie::longest_match(std::u32string_view word,
                                                                     std::size_t start) const noexcept {
    std::optional<Match> best;
    std::int32_t r = kRoot;
    const auto size = static_cast<std::int64_t>(base_.size());
    for (std::size_t i = start; i < word.size(); ++i) {
        const std::int32_t l = label(word[i]);
        if (l == 0) break;
        // With just "ab" inserted (a = 1, b = 2), cell 1 leads to 1 + 1 = 2, and cell 2 to 1 + 2 =
        // 3.
        const std::int64_t t = std::int64_t{base_[r]} + l;
        // The range test comes first because t may lie past the arrays; check_ then rejects a cell
        // that belongs to another parent.
        if (t < 0 || t >= size || check_[t] != r) break;
        r = static_cast<std::int32_t>(t);
        // The walk goes on after a hit, so a longer entry overwrites a shorter one, and a dead end
        // still returns the last hit.
        if (value_[r] != -1) best = Match{static_cast<std::uint32_t>(value_[r]), i + 1};
    }
    return best;
}

TrieBuilder::TrieBuilder() : nodes_(1) {}

void TrieBuilder::insert(std::string_view text, std::uint32_t id) {
    std::uint32_t node = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8(text, pos);
        auto [it, fresh] = labels_.try_emplace(c, next_label_);
        if (fresh) ++next_label_;
        const std::int32_t label = it->second;
        const std::uint64_t edge = (std::uint64_t{node} << 32) | static_cast<std::uint32_t>(label);
        auto child = edges_.find(edge);
        if (child != edges_.end()) {
            node = child->second;
        } else {
            // Taken before emplace_back, when the size equals the new node's index. Growth may
            // move the nodes, so the parent is indexed afresh below.
            const auto fresh_node = static_cast<std::uint32_t>(nodes_.size());
            nodes_.emplace_back();
            nodes_[node].children.emplace_back(label, fresh_node);
            edges_.emplace(edge, fresh_node);
            node = fresh_node;
        }
    }
    // An empty text skips the loop and leaves its id on the root, which longest_match does not
    // report.
    nodes_[node].value = static_cast<std::int32_t>(id);
}

DoubleArrayTrie TrieBuilder::build() const {
    DoubleArrayTrie trie;
    trie.value_[DoubleArrayTrie::kRoot] = nodes_[0].value;
    // The search for a base resumes from the last one found and does not go back: a faster build,
    // at the price of some unused cells.
    std::int32_t hint = 1;

    auto grow = [&trie](std::size_t cells) {
        if (trie.base_.size() >= cells) return;
        trie.base_.resize(cells, 0);
        trie.check_.resize(cells, -1);
        trie.value_.resize(cells, -1);
    };
    // Growing on demand guarantees that the search ends, since new cells start free. The root's
    // check_ is 0, not -1, so its cell is not handed out.
    auto free_cell = [&trie, &grow](std::int64_t cell) {
        grow(static_cast<std::size_t>(cell) + 1);
        return trie.check_[cell] == -1;
    };

    // Depth-first placement with an explicit stack: (cell, node).
    std::vector<std::pair<std::int32_t, std::uint32_t>> stack{{DoubleArrayTrie::kRoot, 0}};
    std::vector<std::pair<std::int32_t, std::uint32_t>> children;
    while (!stack.empty()) {
        const auto [cell, index] = stack.back();
        stack.pop_back();
        const Node& node = nodes_[index];
        trie.value_[cell] = node.value;
        if (node.children.empty()) continue;
        children = node.children;
        std::sort(children.begin(), children.end());
        std::int32_t b = std::max(hint, 1);
        while (!std::all_of(children.begin(), children.end(),
                            [&](const auto& child) { return free_cell(std::int64_t{b} + child.first); })) {
            ++b;
        }
        hint = b;
        trie.base_[cell] = b;
        // The whole sibling group claims its cells before another node is placed; otherwise a
        // later search could take one of them.
        for (const auto& [label, child] : children) {
            trie.check_[b + label] = cell;
            trie.value_[b + label] = nodes_[child].value;
        }
        // Children are placed in ascending label order: push them reversed.
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(b + it->first, it->second);
    }

    for (const auto& [c, label] : labels_) {
        if (c < DoubleArrayTrie::kDenseLabels) {
            trie.dense_labels_[c] = label;
        } else {
            trie.sparse_labels_.emplace(c, label);
        }
    }
    return trie;
}

}  // namespace vantu
