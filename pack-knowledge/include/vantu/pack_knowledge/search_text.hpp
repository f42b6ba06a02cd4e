// Text analysis of the knowledge term search: the one tokenizer that cuts
// queries and atom fields into lower-case tokens, the fixed stop words, the
// query terms drawn from a text with their plural and singular variants, and
// the count of content words of a raw query. Pure functions on texts; all
// lengths are UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::knowledge {

// The text lower-cased with the full Unicode mapping (final sigma included);
// ASCII texts take a byte-wise path.
std::string lower_search_text(std::string_view text);

// True for the 27 stop words: and are but can did for had has its may not our
// out the was, also does from have just than that then this were will with.
// Exact bytes, so only lower-case forms match.
bool is_stop_word(std::string_view token);
// The 27 stop words.
std::span<const std::string_view> search_stop_words();

// The words of a text split at runs of Unicode white space (no empty words).
std::vector<std::string_view> split_search_words(std::string_view text);

// Tokens of one text, in order: words split at Unicode white space, then at
// each `_`, then cut before an ASCII capital that follows an ASCII small
// letter (runs of capitals stay together); each piece lower-cased on its own.
// No length limit and no stop-word test. The object keeps its buffers for
// the next `assign`.
class SearchTokens {
public:
    void assign(std::string_view text);
    std::span<const std::string_view> tokens() const { return views_; }

private:
    std::string lowered_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
    std::vector<std::string_view> views_;
};

std::vector<std::string> tokenize_search_text(std::string_view text);

// The words of a raw query (split at white space only) of at least 3 bytes
// as written whose lower-cased form is not a stop word.
std::size_t count_content_terms(std::string_view query);

// The one plural or singular variant of a query term: `s` added when it does
// not end in `s` (3 bytes or more); `ies` made `y` (5 bytes or more); a final
// `s` dropped when it does not end in `ss` (4 bytes or more); else none.
std::optional<std::string> query_term_variant(std::string_view term);

// Replaces the base terms by the sorted, repeat-free list of them and their
// variants; returns the added variants (entries that are no base term),
// sorted.
std::vector<std::string> expand_query_terms(std::vector<std::string>& terms);

// True when some element equals `text` byte for byte.
bool contains_text(std::span<const std::string> list, std::string_view text);

// The four term lists of a scoring text. A query term is a token of at least
// 3 bytes that is not a stop word.
struct QueryTerms {
    std::vector<std::string> ordered;   // first appearance order, repeats removed
    std::vector<std::string> base;      // sorted, repeats removed
    std::vector<std::string> expanded;  // base terms and variants, sorted, repeats removed
    std::vector<std::string> added;     // expanded terms that are no base term, sorted
};
QueryTerms draw_query_terms(std::string_view text);

}  // namespace vantu::knowledge
