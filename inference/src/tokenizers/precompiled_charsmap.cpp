/*
 * Decodes a serialized double-array trie once, then walks it byte by byte to find which
 * replacement rule covers the start of a text. parse fills units_ and texts_, and the two public
 * lookups share one walk, prefixes, differing only in whether their callback lets it go on after
 * the first match. Replacements are views into texts_, so a Match must not outlive its map.
 */
#include "precompiled_charsmap.hpp"

namespace vantu {

namespace {

constexpr bool charsmap_has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
constexpr std::uint32_t charsmap_value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// Bit 31 stays in the label, so a unit that has it set never equals an input byte and ends the
// walk.
constexpr std::uint32_t charsmap_label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// With bit 9 set the offset moves 8 further bits left: unit 0x600 gives 1 << 8 = 256.
constexpr std::uint32_t charsmap_offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

std::optional<PrecompiledCharsmap> PrecompiledCharsmap::parse(std::string_view blob) {
    PrecompiledCharsmap map;
    if (blob.empty()) return map;
    if (blob.size() < 4) return std::nullopt;
    std::uint32_t trie_size = 0;
    for (int k = 3; k >= 0; --k) trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[k]);
    // Subtracting from blob.size(), at least 4 here, cannot wrap, while 4 + trie_size in 32 bits
    // could.
    if (trie_size % 4 != 0 || trie_size > blob.size() - 4) return std::nullopt;
    map.units_.resize(trie_size / 4);
    for (std::size_t i = 0; i < map.units_.size(); ++i) {
        std::uint32_t unit = 0;
        for (int k = 3; k >= 0; --k) unit = (unit << 8) | static_cast<unsigned char>(blob[4 + 4 * i + k]);
        map.units_[i] = unit;
    }
    map.texts_.assign(blob.substr(4 + trie_size));
    return map;
}

template <class Visit>
void PrecompiledCharsmap::prefixes(std::string_view text, Visit visit) const {
    if (units_.empty()) return;
    std::size_t node = charsmap_offset(units_[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        node ^= byte;
        if (node >= units_.size()) return;
        const std::uint32_t unit = units_[node];
        if (charsmap_label(unit) != byte) return;
        node ^= charsmap_offset(unit);
        if (node >= units_.size()) return;
        if (charsmap_has_leaf(unit)) {
            if (!visit(Match{i + 1, text_at(charsmap_value(units_[node]))})) return;
        }
    }
}

std::string_view PrecompiledCharsmap::text_at(std::uint32_t offset) const {
    if (offset >= texts_.size()) return {};
    const std::string_view rest = std::string_view(texts_).substr(offset);
    // Without a NUL, find gives npos and the text runs to the end of the block.
    return rest.substr(0, rest.find('\0'));
}

std::optional<PrecompiledCharsmap::Match> PrecompiledCharsmap::longest_prefix(std::string_view text) const {
    std::optional<Match> best;
    prefixes(text, [&](const Match& m) {
        best = m;
        return true;
    });
    return best;
}

std::optional<PrecompiledCharsmap::Match> PrecompiledCharsmap::shortest_prefix(std::string_view text) const {
    std::optional<Match> first;
    prefixes(text, [&](const Match& m) {
        first = m;
        return false;
    });
    return first;
}

}  // namespace vantu
