#pragma once

// Pure helpers of the full-text store: query text to MATCH text, filters to
// SQL conditions, tags columns, score normalisation and term statistics.
// None of them touches the database or can fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/storage/text_search.hpp"

namespace vantu {

// Query text to space-separated terms: "(", ")", "," and ":" become spaces,
// FTS5 operator characters and control characters are dropped, and the rest is
// split at Unicode white space and joined with single spaces. The result never
// holds a double quote.
std::string sanitize_fts_terms(std::string_view text);

// The words of `text` (split at Unicode white space first, then sanitised),
// joined with " OR "; absent when no word survives. Nothing is quoted.
std::optional<std::string> fts_match_expression(std::string_view text);

// Words shorter than this many characters have no trigram: the text store
// finds them, whole, in its short-word table instead.
inline constexpr std::size_t kFtsShortWordChars = 3;

// A string of the trigram table longer than this many characters is looked
// up by its first characters (see fts_lookup_cut), and the rows found are
// then checked for the whole string. The index's work on a string grows with
// its length times its matching positions in a row, so a long query (one
// token repeated, say) against texts that hold it would otherwise take
// minutes.
inline constexpr std::size_t kFtsLookupChars = 32;

// For a text longer than kFtsLookupChars characters, the byte length of the
// part that is looked up: its longest beginning of at most that many
// characters in which no trigram (folded as the index folds case) comes
// twice, and of at least three characters. Each trigram of the part is then
// a different token of the index, whose work on a row stays within the
// row's length. None for a shorter text.
std::optional<std::size_t> fts_lookup_cut(std::string_view text);

// What a search looks for in the two tables of a text store; at least one of
// the two is present.
struct FtsMatch {
    std::optional<std::string> text;   // MATCH text of the trigram table
    std::optional<std::string> words;  // MATCH text of the short-word table
    // The strings that `text` looks up by their first characters only, as
    // given: a row found holds every one of them or, with `any_held`, at
    // least one (in any-term mode every string of the query is listed then).
    std::vector<std::string> held;
    bool any_held = false;

    friend bool operator==(const FtsMatch&, const FtsMatch&) = default;
};

// The MATCH text of a sanitised text for the trigram table: every distinct
// space-separated term as an FTS5 string ("term", so no term can act as an
// operator), joined with a blank (terms the index folds alike count once);
// a term longer than kFtsLookupChars characters is looked up by its first
// characters and listed in `held`. Absent for a blank text.
std::optional<FtsMatch> fts_term_match(std::string_view sanitized);

// The MATCH texts that a search binds for `query` in `mode`. The query is
// split at white space; each word loses the punctuation at its ends (not
// "#") and keeps what is inside it, so "write-ahead", "c++", "alice's" and
// "v1.2" are looked for as they stand (a substring, in any case). Words of
// three characters or more become FTS5 strings of the trigram table; shorter
// ones become tokens of the short-word table, which holds whole words and
// tags. All terms: every word must occur; any term: one of the words (short
// words count only when there is no longer one); phrase: the whole query as
// one substring. A word given twice counts once: two words are one when the
// index folds them alike (it folds case one character at a time, so
// "Straße" and "straße" are one word, "straße" and "STRASSE" two; short
// words as their table folds them). A word (or phrase) longer than
// kFtsLookupChars characters is looked up by its first characters and listed
// in `held`. Absent when nothing is left to search for.
std::optional<FtsMatch> fts_match_text(std::string_view query, TextMatchMode mode);

// The short-word table's text of a document: one token for every word of
// the title and body shorter than three characters (a word being a run of
// letters, digits, marks, "_", "#" and "+"; a leading "#" is also taken off)
// and for every tag that short, each folded to one case and written in
// hexadecimal.
std::string fts_short_words(std::optional<std::string_view> title, std::string_view body,
                            const std::vector<std::string>& tags);

// An SQL condition over `table` with one placeholder per filter value,
// numbered from `first`.
struct TextFilterClause {
    std::string clause;               // empty, or beginning with " AND "
    std::vector<std::string> params;  // bound as TEXT in placeholder order
};
TextFilterClause fts_filter_clause(const TextFilter& filter, std::string_view table, std::size_t first);

// "?3", "?4", ... one per item.
std::vector<std::string> numbered_placeholders(std::size_t count);

// A stored tags column back to its strings; anything but a JSON array of
// strings gives an empty list.
std::vector<std::string> parse_tags_json(std::string_view text);

// Tags as the compact JSON array that the tags column stores.
std::string encode_tags_json(const std::vector<std::string>& tags);

// Relevance of FTS5 ranks (lower is better) within one result: the best row
// 1.0, the worst 0.05, all 1.0 when the ranks are (nearly) equal.
std::vector<double> normalize_fts_ranks(const std::vector<double>& ranks);

// A score as a fixed-point integer (value times 2^32): halves away from zero,
// NaN gives 0, saturating at +/-(2^63 - 1).
std::int64_t fixed_point_score(double value);

// ln((total - doc_freq + 0.5) / (doc_freq + 0.5) + 1).
double term_idf(std::uint64_t total_docs, std::uint64_t doc_freq);

}  // namespace vantu
