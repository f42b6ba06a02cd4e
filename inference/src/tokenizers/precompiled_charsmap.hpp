#pragma once

// The normalization rules of a SentencePiece model in their compiled form:
// a double-array trie (32-bit units) over UTF-8 byte strings whose values
// point into a block of NUL-terminated replacement texts. The blob is the
// trie's byte size (32-bit little endian), the trie, then the texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu {

class PrecompiledCharsmap {
public:
    // Reads a blob; an empty blob gives an empty map (no rules). Nothing
    // when the blob is malformed.
    static std::optional<PrecompiledCharsmap> parse(std::string_view blob);

    bool empty() const noexcept { return units_.empty(); }

    struct Match {
        std::size_t length;  // bytes of the input that the rule covers
        std::string_view replacement;
    };
    // The longest rule that matches a prefix of `text`.
    std::optional<Match> longest_prefix(std::string_view text) const;
    // The shortest rule that matches a prefix of `text`.
    std::optional<Match> shortest_prefix(std::string_view text) const;

private:
    template <class Visit>
    void prefixes(std::string_view text, Visit visit) const;
    std::string_view text_at(std::uint32_t offset) const;

    std::vector<std::uint32_t> units_;
    std::string texts_;
};

}  // namespace vantu
