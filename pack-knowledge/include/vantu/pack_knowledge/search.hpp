// The knowledge term search: weighted TF-IDF scoring of atoms against a
// query and the pass that fetches candidate atoms of a namespace (through the
// full-text table, else the newest ones), scores them and returns the best as
// hits; and the steps of the search verb around its passes. All scores are
// 32-bit floats computed in a fixed order, so equal inputs give equal bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/pack_knowledge/hits.hpp"
#include "vantu/pack_knowledge/records.hpp"
#include "vantu/pack_knowledge/search_text.hpp"
#include "vantu/runtime/error.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::knowledge {

// ---------------------------------------------------------------- weights

// Weight overrides of a request; absent fields take the defaults.
struct SearchWeights {
    std::optional<double> w_exact_name;
    std::optional<double> w_name;
    std::optional<double> w_description;
    std::optional<double> w_tags;
    std::optional<double> w_content;
    std::optional<double> expand_discount;
    std::optional<double> coverage_alpha;
    std::optional<double> w_bigram;
};

// The eight field names in record order.
inline constexpr std::array<std::string_view, 8> kSearchWeightNames = {
    "w_exact_name", "w_name", "w_description", "w_tags", "w_content", "expand_discount", "coverage_alpha", "w_bigram"};

// Null gives none; an object by key (other keys ignored), an array by
// position (exactly eight elements), each value null or a number. The
// message of the record reader otherwise.
std::expected<std::optional<SearchWeights>, std::string> read_search_weights(const nlohmann::json& value);

// The values of the overrides that are given, in record order.
std::array<std::optional<double>, 8> search_weight_values(const SearchWeights& w);

struct ResolvedWeights {
    float w_exact_name = 5.0F;
    float w_name = 3.0F;
    float w_description = 1.5F;
    float w_tags = 1.25F;
    float w_content = 1.0F;
    float expand_discount = 0.35F;
    float coverage_alpha = 0.5F;  // not above 0: no coverage factor
    float w_bigram = 2.0F;
};

// Each given value narrowed to the nearest float (infinite past its range).
ResolvedWeights resolve_search_weights(const std::optional<SearchWeights>& overrides);

// ---------------------------------------------------------------- scoring

// The query side of a pass: its four term lists and a lookup of tokens
// among the expanded terms.
class SearchQuery {
public:
    explicit SearchQuery(std::string_view scoring_text);

    const QueryTerms& terms() const { return terms_; }
    // No expanded term: documents are scored by the exact-name bonus alone.
    bool name_only() const { return terms_.expanded.empty(); }
    std::size_t term_count() const { return terms_.expanded.size(); }
    // Index of the token among the expanded terms, or -1.
    int term_index(std::string_view token) const { return classify(token, token.data() + token.size()).term; }
    // The token's expanded-term index (or -1) and whether it is a stop word.
    // The 8 bytes from the token's start may be read when they end at or
    // before `readable_end`.
    struct TokenClass {
        int term = -1;
        bool stop = false;
    };
    TokenClass classify(std::string_view token, const char* readable_end) const;
    // Position of expanded term `t` among the ordered terms, or -1.
    int ordered_position(std::size_t t) const { return ordered_pos_[t]; }
    // Expanded index of each base term and of its own variant (-1 when none).
    std::span<const std::pair<int, int>> base_terms() const { return base_; }
    bool is_added(std::size_t t) const { return added_[t]; }

private:
    friend struct SearchQueryAccess;
    QueryTerms terms_;
    std::vector<int> ordered_pos_;
    std::vector<bool> added_;
    std::vector<std::pair<int, int>> base_;
    // An open-addressing-free table of the expanded terms and the stop
    // words: its multiplier is chosen so that no two of them share a slot,
    // so one probe decides. Empty when no multiplier was found in time.
    struct Slot {
        std::uint64_t head = 0;  // the first 8 bytes, zero-padded
        std::uint32_t size = 0;  // 0: empty
        std::int32_t term = -1;
        bool stop = false;
    };
    std::vector<Slot> slots_;
    std::uint64_t multiplier_ = 0;
};

// The fields of a document in scoring order.
enum SearchField : std::uint8_t { kFieldName = 0, kFieldDescription, kFieldTags, kFieldContent, kSearchFieldCount };

// What scoring needs of one document: per field, how often each expanded
// term occurs among its tokens and how many adjacent pairs of ordered terms
// stand next to each other once stop words are left out.
struct SearchDocStats {
    std::vector<std::uint32_t> tf;  // field * term_count + term
    std::array<std::uint32_t, kSearchFieldCount> bigrams{};

    std::span<const std::uint32_t> field(std::size_t f, std::size_t terms) const {
        return std::span<const std::uint32_t>(tf).subspan(f * terms, terms);
    }
    bool has_term(std::size_t t, std::size_t terms) const;
};

// Counts the terms of `query` in the four field texts (name, description,
// tags text, content) in one scan of each.
SearchDocStats count_search_terms(const SearchQuery& query, const std::array<std::string_view, 4>& fields);

// idf(t) = max(ln(N / (df(t) + 1)), 0.1), times `expand_discount` for added
// variants; N the number of documents, df the documents holding t.
std::vector<float> compute_idf(const SearchQuery& query, std::span<const SearchDocStats* const> docs,
                               float expand_discount);

// Sum over the terms in sorted order of (1 + ln(tf)) * idf for tf > 0.
float field_tf_score(std::span<const std::uint32_t> tf, std::span<const float> idf);

// `w` when the lower-cased name holds the trimmed, lower-cased query, else 0.
// `lowered_query` is `lower_search_text(trim(query))`.
float exact_name_bonus(std::string_view name, std::string_view lowered_query, float w);

// The weighted field scores plus the exact-name bonus and the bigram points,
// times coverage ^ coverage_alpha when there are base terms and
// coverage_alpha is above 0. A base term is covered when it or its own
// variant occurs in some field.
float score_document(const SearchQuery& query, const SearchDocStats& stats, std::span<const float> idf,
                     float name_bonus, const ResolvedWeights& weights);

// ---------------------------------------------------------------- the pass

// Most candidate atoms a pass fetches, from the text index or the newest.
inline constexpr std::size_t kSearchCandidateLimit = 2000;

struct SearchPassConfig {
    std::string namespace_;
    ResolvedWeights weights;
    std::vector<std::string> status;
    std::optional<std::string> role;
    std::optional<std::string> type;  // "atom" or "domain" select one kind
    std::size_t candidate_count = 10;
    std::optional<std::string> exclude_status;
    float min_score = 0.0F;
    // Most candidate atoms the pass fetches: the first atoms in the text
    // index's order that match the query (for a long query, that hold it
    // whole), else the newest.
    std::size_t candidate_limit = kSearchCandidateLimit;
};

// One term pass: the best `candidate_count` hits (score descending, then
// slug), with scores of at least `min_score`. A blank query gives no hit
// without reading. Internal errors labelled "search fts reader", "search fts
// query", "search load atoms" or "search full scan".
std::expected<std::vector<KnowledgeHit>, RuntimeError> search_pass(const Runtime& runtime,
                                                                   const SearchPassConfig& config,
                                                                   std::string_view query);

// The type filter of a pass: "domain" keeps domains, "atom" the others, any
// other type or none keeps all.
bool search_type_keeps(const std::optional<std::string>& type, bool is_domain);

// Whether an atom of that status passes the status clause of `statuses` and
// `exclude` (records.hpp): one of the given statuses, else any but a
// non-blank `exclude`, else any but "deprecated"; no status passes all but
// the first.
bool status_clause_passes(const std::optional<std::string>& status, const std::vector<std::string>& statuses,
                          const std::optional<std::string>& exclude);

// ---------------------------------------------------------------- the verbs

// The content words of a query (3 bytes or more, lower-cased form not a stop
// word), as written, cut into a first half of n / 2 words and the rest, each
// joined by single spaces.
std::pair<std::string, std::string> split_query_halves(std::string_view query);

// Score s becomes clamp(s / (s + 1) * factor, 0, 1) with factor 1.2 for
// "verified", 0.8 for "draft", 0 for "deprecated", else 1 (also without a
// status); hits of factor 0 are removed unless `keep_deprecated`; then the
// list is sorted in hit order.
void apply_status_boost(std::vector<KnowledgeHit>& hits, bool keep_deprecated);

// The type and status filters of a term pass, applied in memory to hits that
// no term pass returned (found only by the nearest-neighbour side). Type
// "domain" keeps domains, "atom" keeps the others, any other type keeps all;
// the statuses as the status clause has them (given statuses, else all but
// a non-blank exclude, else all but "deprecated"; a hit without a status
// passes all but the first).
struct HitFilter {
    std::optional<std::string> type;
    std::vector<std::string> status;
    std::optional<std::string> exclude_status;
};
void filter_ann_only_hits(std::vector<KnowledgeHit>& hits, const std::unordered_set<std::string>& term_ids,
                          const HitFilter& filter);

}  // namespace vantu::knowledge
