/*
 * Turns text into lower-cased search tokens and query tokens into the term lists a search matches
 * against. Token lists are built by cutting pieces first and lowering each one afterwards, because
 * the cutter needs the original capitals to find its boundaries. Query terms then lose short
 * tokens, stop words and repeats before singular and plural variants are added. Stop words are
 * compared in lower case, so text must be lowered before that test.
 */
#include "vantu/pack_knowledge/search_text.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "search_split.hpp"

namespace vantu::knowledge {

namespace search_detail {

namespace {

// Uses the root locale, so the result doesn't depend on the locale of the process. The byte length
// may change, so callers measure what was appended instead of reusing the input length.
void append_unicode_lower(std::string_view text, std::string& out) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
}

void append_ascii_lower(std::string_view text, std::string& out) {
    const std::size_t at = out.size();
    out.append(text);
    for (std::size_t i = at; i < out.size(); ++i) {
        const char c = out[i];
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
    }
}

bool search_text_is_ascii(std::string_view text) {
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

}  // namespace

// The result points either into the source text or into `scratch`, so it must be used before
// either one changes or the next call reuses `scratch`.
std::string_view lower_search_piece(const RawPiece& piece, std::string& scratch) {
    if (piece.ascii && !piece.has_upper) return piece.text;
    scratch.clear();
    if (piece.ascii) {
        append_ascii_lower(piece.text, scratch);
    } else {
        append_unicode_lower(piece.text, scratch);
    }
    return scratch;
}

}  // namespace search_detail

using search_detail::RawPiece;

std::string lower_search_text(std::string_view text) {
    std::string out;
    if (search_detail::search_text_is_ascii(text)) {
        search_detail::append_ascii_lower(text, out);
    } else {
        search_detail::append_unicode_lower(text, out);
    }
    return out;
}

namespace {

// Packs up to four bytes, first byte lowest: "and" gives 0x00646e61. Longer input would shift past
// the 32 bits.
constexpr std::uint32_t stop_word_key(std::string_view t) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < t.size(); ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(t[i])) << (8 * i);
    return v;
}

constexpr std::string_view kSearchStopWords[] = {
    "and", "are",  "but",  "can",  "did",  "for",  "had",  "has",  "its",  "may",  "not",  "our",  "out", "the",
    "was", "also", "does", "from", "have", "just", "than", "that", "then", "this", "were", "will", "with"};

template <std::size_t N>
constexpr std::array<std::uint32_t, N> stop_word_keys(std::size_t size) {
    std::array<std::uint32_t, N> keys{};
    std::size_t n = 0;
    for (std::string_view w : kSearchStopWords) {
        if (w.size() == size) keys[n++] = stop_word_key(w);
    }
    return keys;
}

// The sizes must follow the list above: 15 words of three letters and 12 of four. Too small a size
// writes past the array, and too large a one leaves zero keys.
constexpr auto kStopThree = stop_word_keys<15>(3);
constexpr auto kStopFour = stop_word_keys<12>(4);

}  // namespace

std::span<const std::string_view> search_stop_words() { return kSearchStopWords; }

bool is_stop_word(std::string_view t) {
    if (t.size() != 3 && t.size() != 4) return false;
    const std::uint32_t key = stop_word_key(t);
    bool found = false;
    if (t.size() == 3) {
        for (std::uint32_t w : kStopThree) found |= w == key;
    } else {
        for (std::uint32_t w : kStopFour) found |= w == key;
    }
    return found;
}

// Splits at white space only, so "foo_bar" and "fooBar" each stay one word here, unlike in the
// tokenizer. The views point into `text`.
std::vector<std::string_view> split_search_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t c = decode_utf8(text, pos);
        if (is_unicode_whitespace(c)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Offsets are kept while `lowered_` grows, since an append may move its buffer; the views are made
// only once it is complete. "fooBar_baz" gives "foobarbaz" with spans (0,3), (3,3) and (6,3).
void SearchTokens::assign(std::string_view text) {
    lowered_.clear();
    spans_.clear();
    search_detail::for_each_search_piece(text, [&](const RawPiece& piece) {
        const auto at = static_cast<std::uint32_t>(lowered_.size());
        if (piece.ascii) {
            search_detail::append_ascii_lower(piece.text, lowered_);
        } else {
            search_detail::append_unicode_lower(piece.text, lowered_);
        }
        const auto len = static_cast<std::uint32_t>(lowered_.size() - at);
        if (len > 0) spans_.emplace_back(at, len);
    });
    views_.clear();
    views_.reserve(spans_.size());
    const std::string_view all(lowered_);
    for (const auto& [at, len] : spans_) views_.push_back(all.substr(at, len));
}

std::vector<std::string> tokenize_search_text(std::string_view text) {
    SearchTokens tokens;
    tokens.assign(text);
    // Copies the tokens, as the views end with the local `tokens`.
    return {tokens.tokens().begin(), tokens.tokens().end()};
}

std::size_t count_content_terms(std::string_view query) {
    std::size_t n = 0;
    for (std::string_view word : split_search_words(query)) {
        // The length is in bytes, so two letters of two bytes each pass.
        if (word.size() >= 3 && !is_stop_word(lower_search_text(word))) ++n;
    }
    return n;
}

// The order of the tests matters: "queries" becomes "query" before the plain "s" rule could make
// "querie", while "ties" is too short for that and becomes "tie". "class" has no variant.
std::optional<std::string> query_term_variant(std::string_view t) {
    const std::size_t n = t.size();
    if (n >= 3 && !t.ends_with('s')) return std::string(t) + "s";
    if (n >= 5 && t.ends_with("ies")) return std::string(t.substr(0, n - 3)) + "y";
    if (n >= 4 && t.ends_with('s') && !t.ends_with("ss")) return std::string(t.substr(0, n - 1));
    return std::nullopt;
}

// Leaves `terms` sorted and unique with the variants included, and returns only those that weren't
// there before. Looping over the copy keeps the appends from invalidating the iteration.
std::vector<std::string> expand_query_terms(std::vector<std::string>& terms) {
    std::vector<std::string> base = terms;
    std::sort(base.begin(), base.end());
    for (const auto& t : base) {
        if (auto v = query_term_variant(t)) terms.push_back(std::move(*v));
    }
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    std::vector<std::string> added;
    for (const auto& t : terms) {
        if (!std::binary_search(base.begin(), base.end(), t)) added.push_back(t);
    }
    return added;
}

bool contains_text(std::span<const std::string> list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// "The cats saw cat" gives ordered cats, saw, cat; base cat, cats, saw; and added saws alone,
// since cat and cats are each other's variants.
QueryTerms draw_query_terms(std::string_view text) {
    QueryTerms q;
    for (std::string& token : tokenize_search_text(text)) {
        if (token.size() < 3 || is_stop_word(token)) continue;
        if (std::find(q.ordered.begin(), q.ordered.end(), token) == q.ordered.end()) q.ordered.push_back(token);
    }
    q.base = q.ordered;
    std::sort(q.base.begin(), q.base.end());
    q.expanded = q.base;
    q.added = expand_query_terms(q.expanded);
    return q;
}

}  // namespace vantu::knowledge
