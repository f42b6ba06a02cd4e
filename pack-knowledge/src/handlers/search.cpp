/*
 * Answers free-text queries over the knowledge of a namespace with ranked hits, or with domain
 * suggestions only. Both handlers check the query, run a term search pass, fuse in vector
 * neighbours and rerank by embedding. The search handler can also split a long query into halves,
 * and it ends with a weighting by status and a cut to the limit. One vector of hits is passed
 * through these steps and changed in place, so their order matters: each works on the scores and
 * hits the previous one left.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "../handlers.hpp"
#include "vantu/pack_knowledge/ann.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/pack_knowledge/search.hpp"
#include "vantu/runtime/retrieval.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

using FT = jr::FieldType;
using PR = jr::Presence;

// Follows the field check convention: the error text when the weights cannot be read, nothing when
// they can. handle_search relies on it when it reads the same value again.
std::optional<std::string> check_search_weights_param(const json& value) {
    auto weights = read_search_weights(value);
    if (!weights) return weights.error();
    return std::nullopt;
}

// These values are passed as field indexes, so their order must match kSearchFields line for line.
// A new parameter has to go in at the same place in both.
enum SearchParam : std::size_t {
    kSearchQuery,
    kSearchType,
    kSearchStatus,
    kSearchExcludeStatus,
    kSearchRole,
    kSearchLimit,
    kSearchMinScore,
    kSearchWeightsParam,
    kSearchDecompose,
    kSearchDecomposeThreshold,
    kSearchIntersectionBonus,
    kSearchRerank,
    kSearchRerankAlpha,
};
constexpr jr::Field kSearchFields[] = {
    {"query", FT::Text, PR::Required},
    {"type", FT::Text, PR::Optional},
    {"status", FT::Any, PR::Optional},
    {"exclude_status", FT::Text, PR::Optional},
    {"role", FT::Text, PR::Optional},
    {"limit", FT::U64, PR::Optional},
    {"min_score", FT::F64, PR::Optional},
    {"weights", FT::Any, PR::Optional, check_search_weights_param},
    {"decompose", FT::Bool, PR::Optional},
    {"decompose_threshold", FT::U64, PR::Optional},
    {"intersection_bonus", FT::F64, PR::Optional},
    {"rerank", FT::Bool, PR::Optional},
    {"rerank_alpha", FT::F64, PR::Optional},
};
constexpr jr::RecordSpec kSearchSpec{"SearchParams", kSearchFields, jr::UnknownKeys::Ignore};

// handle_suggest reads these by position: 0 query, 1 role, 2 limit.
constexpr jr::Field kSuggestFields[] = {
    {"query", FT::Text, PR::Required},
    {"role", FT::Text, PR::Optional},
    {"limit", FT::U64, PR::Optional},
};
constexpr jr::RecordSpec kSuggestSpec{"SuggestParams", kSuggestFields, jr::UnknownKeys::Ignore};

constexpr std::uint64_t kSearchDefaultLimit = 10;
constexpr std::uint64_t kSearchMaxLimit = 100;
constexpr std::size_t kSearchMaxCandidates = 100;
constexpr std::size_t kSearchHalfMaxCandidates = 50;
constexpr std::uint64_t kSuggestDefaultLimit = 8;
constexpr std::uint64_t kSuggestMaxLimit = 100;
// Lower bound on the neighbours asked for, so a small limit still gets a useful pool: a search
// with 5 candidates asks for 20.
constexpr std::size_t kSearchAnnMinNeighbours = 20;
constexpr float kSearchHalfOnlyFactor = 0.3F;
constexpr float kSearchRerankAlphaDefault = 0.7F;

// JSON has no NaN or infinity, so a score that is not finite is sent as null.
json search_score_json(float score) { return std::isfinite(score) ? json(static_cast<double>(score)) : json(nullptr); }

json search_optional_text_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The tags go out as the text held in the hit, one JSON string and not an array. Missing optional
// texts become null, so the keys are the same in each result.
json search_hit_json(const KnowledgeHit& h) {
    json out = json::object();
    out["description"] = search_optional_text_json(h.description);
    out["finalized"] = h.finalized;
    out["id"] = h.id;
    out["kind"] = h.is_domain ? "domain" : "atom";
    out["name"] = h.name;
    out["score"] = search_score_json(h.score);
    out["slug"] = h.slug;
    out["status"] = search_optional_text_json(h.status);
    out["tags"] = search_optional_text_json(h.tags);
    return out;
}

json search_envelope(json results) {
    // Counted before the array is moved into the reply; afterwards its size could no longer be
    // relied on.
    const std::size_t count = results.size();
    return json{{"data", {{"count", count}, {"results", std::move(results)}}}, {"status", "ok"}};
}

// The whole-query pass and the passes of both halves, merged: hits of the
// whole query keep their score, hits only a half found get 0.3 times their
// score there, and hits found by both halves gain 1 + bonus.
std::expected<std::vector<KnowledgeHit>, RuntimeError> decomposed_search(const Runtime& runtime, std::string_view query,
                                                                         const SearchPassConfig& whole,
                                                                         const SearchPassConfig& sub, float bonus,
                                                                         std::size_t candidates) {
    auto all = search_pass(runtime, whole, query);
    if (!all) return std::unexpected(std::move(all.error()));
    const auto [first, second] = split_query_halves(query);
    auto first_hits = search_pass(runtime, sub, first);
    if (!first_hits) return std::unexpected(std::move(first_hits.error()));
    auto second_hits = search_pass(runtime, sub, second);
    if (!second_hits) return std::unexpected(std::move(second_hits.error()));

    // index maps an id to its position in merged. The positions hold only while merged is appended
    // to, so the bonus has to be applied before the sort.
    std::vector<KnowledgeHit> merged;  // in order of entry
    std::unordered_map<std::string, std::size_t> index;
    std::unordered_map<std::string, int> half_count;
    for (KnowledgeHit& h : *all) {
        // A repeated id keeps its first hit, and later ones are dropped.
        if (index.contains(h.id)) continue;
        index.emplace(h.id, merged.size());
        merged.push_back(std::move(h));
    }
    for (std::vector<KnowledgeHit>* half : {&*first_hits, &*second_hits}) {
        std::unordered_set<std::string> seen;
        for (KnowledgeHit& h : *half) {
            // seen is fresh for each half, so an id repeated within one half counts once and
            // half_count never goes above 2.
            if (!seen.insert(h.id).second) continue;
            // Counted before the check below, so a hit of the whole query that both halves also
            // found gets the bonus too.
            ++half_count[h.id];
            if (index.contains(h.id)) continue;
            index.emplace(h.id, merged.size());
            // The first half that brings a hit sets its score; a different score in the second
            // half is not used.
            h.score = kSearchHalfOnlyFactor * h.score;
            merged.push_back(std::move(h));
        }
    }
    for (const auto& [id, count] : half_count) {
        if (count > 1) {
            KnowledgeHit& h = merged[index.at(id)];
            // With a bonus of 0.25, a whole-query hit of 2.0 found by both halves becomes 2.5. A
            // hit of 2.0 that only the halves found is first cut to 0.6 and then raised to 0.75.
            h.score = h.score * (1.0F + static_cast<float>(count - 1) * bonus);
        }
    }
    sort_hits(merged);
    if (merged.size() > candidates) merged.resize(candidates);
    return merged;
}

// Fuses the nearest neighbours of the query into the hits when the
// namespace's graph is loaded; hits only the neighbours brought get the
// filters of the term passes. Without a model, vector or graph, nothing.
void fuse_neighbours(const Runtime& runtime, const Pack& pack, std::string_view ns, std::string_view query,
                     std::size_t k, float min_score, const HitFilter& filter, std::vector<KnowledgeHit>& hits) {
    // The cast is unchecked, so the handlers that get here must be called with a KnowledgePack.
    KnowledgeAnn& ann = static_cast<const KnowledgePack&>(pack).ann();
    // The stale check and the warming call come before the early returns, so they run even when
    // the query cannot be embedded.
    drop_stale_ann(runtime, ann.state(), ns, runtime.default_model_name());
    ensure_vamana_warming(runtime, ns, ann);
    auto vector = runtime.embed_text(query);
    // A failed embedding is not reported: the term hits stay as they are and the search goes on
    // without neighbours.
    if (!vector) return;
    auto neighbours = ann_query(ann, ns, runtime.default_model_name(), *vector, k);
    if (!neighbours || neighbours->empty()) return;
    // The ids must be noted before the fusion, since afterwards nothing here would tell a term hit
    // from one that only the neighbours brought.
    std::unordered_set<std::string> term_ids;
    for (const auto& h : hits) term_ids.insert(h.id);
    fuse_ann_hits(hits, *neighbours, min_score);
    // The rows have to be loaded before the filter, which reads the kind and status of each hit.
    load_hit_rows(runtime, ns, hits);
    filter_ann_only_hits(hits, term_ids, filter);
}

}  // namespace

// Drops words shorter than 3 bytes and stop words, then cuts the rest in the middle, keeping order
// and spelling; lower case is used only for the stop word test. With an odd count the second half
// gets the extra word: 5 kept words split into 2 and 3. A single kept word leaves the first half
// empty, and with none both are empty.
std::pair<std::string, std::string> split_query_halves(std::string_view query) {
    std::vector<std::string_view> words;
    for (std::string_view word : split_search_words(query)) {
        if (word.size() >= 3 && !is_stop_word(lower_search_text(word))) words.push_back(word);
    }
    auto join = [&words](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out += ' ';
            out += words[i];
        }
        return out;
    };
    const std::size_t h = words.size() / 2;
    return {join(0, h), join(h, words.size())};
}

// Maps each score s to s / (s + 1), multiplies it by the factor of its status and holds it within
// 0 to 1. A score of 3 gives 0.75, so 0.9 when verified and 0.6 for a draft. A score of 9 gives
// 0.9, which verified would lift to 1.08, so it ends at 1. A missing or other status leaves the
// mapped score alone.
void apply_status_boost(std::vector<KnowledgeHit>& hits, bool keep_deprecated) {
    auto factor_of = [](const std::optional<std::string>& status) {
        if (!status) return 1.0F;
        if (*status == "verified") return 1.2F;
        if (*status == "draft") return 0.8F;
        if (*status == "deprecated") return 0.0F;
        return 1.0F;
    };
    std::vector<KnowledgeHit> kept;
    kept.reserve(hits.size());
    for (KnowledgeHit& h : hits) {
        const float factor = factor_of(h.status);
        // Deprecated hits are dropped unless the caller asked for that status; then they stay with
        // a score of 0.
        if (factor == 0.0F && !keep_deprecated) continue;
        float s = h.score / (h.score + 1.0F) * factor;
        if (s < 0.0F) s = 0.0F;
        if (s > 1.0F) s = 1.0F;
        h.score = s;
        kept.push_back(std::move(h));
    }
    hits = std::move(kept);
    sort_hits(hits);
}

// Hits of the term passes are kept without a test, as those passes were given the same type and
// status filters. The others must pass both the type and the status test.
void filter_ann_only_hits(std::vector<KnowledgeHit>& hits, const std::unordered_set<std::string>& term_ids,
                          const HitFilter& filter) {
    std::erase_if(hits, [&](const KnowledgeHit& h) {
        if (term_ids.contains(h.id)) return false;
        return !search_type_keeps(filter.type, h.is_domain) ||
               !status_clause_passes(h.status, filter.status, filter.exclude_status);
    });
}

// Runs the full search. Parameters are all checked before the first pass, so bad input costs no
// search work.
VerbResult handle_search(const Pack& pack, VerbCall call) {
    auto params = read_params(kSearchSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    const std::string raw_query = *params->text(kSearchQuery);
    // query is a view into raw_query, which therefore has to live until the handler returns.
    const std::string_view query = trim_unicode_whitespace(raw_query);
    if (query.empty()) return std::unexpected(RuntimeError::invalid_input("query must not be empty"));
    VANTU_TRY(check_query_length(query));
    auto finite = [&](std::size_t field, std::string_view name) -> std::expected<void, RuntimeError> {
        if (auto v = params->f64(field); v && !std::isfinite(*v))
            return std::unexpected(RuntimeError::invalid_input(std::string(name) + " must be a finite number"));
        return {};
    };
    VANTU_TRY(finite(kSearchMinScore, "min_score"));
    VANTU_TRY(finite(kSearchIntersectionBonus, "intersection_bonus"));
    VANTU_TRY(finite(kSearchRerankAlpha, "rerank_alpha"));
    std::optional<SearchWeights> overrides;
    // The result is used without a check because the field check of "weights" has already accepted
    // this value.
    if (const json* raw = params->raw(kSearchWeightsParam)) overrides = *read_search_weights(*raw);
    if (overrides) {
        const auto values = search_weight_values(*overrides);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] && !std::isfinite(*values[i]))
                return std::unexpected(RuntimeError::invalid_input("weights." + std::string(kSearchWeightNames[i]) +
                                                                   " must be a finite number"));
        }
    }

    const Runtime& runtime = call.runtime;
    const std::string& ns = call.ctx.namespace_;
    const std::uint64_t limit =
        std::clamp<std::uint64_t>(params->u64(kSearchLimit).value_or(kSearchDefaultLimit), 1, kSearchMaxLimit);
    // Reranking is on by default but needs a default model. Without one it is switched off here,
    // which also shrinks the candidate pool below.
    const bool rerank = params->boolean(kSearchRerank).value_or(true) && !runtime.default_model_name().empty();
    const float alpha = params->f32(kSearchRerankAlpha).value_or(kSearchRerankAlphaDefault);
    // Reranking can lift hits from below the limit, so it works on three times as many, up to 100:
    // a limit of 10 gives 30 candidates, a limit of 50 gives 100. The limit is clamped first, so
    // the product cannot overflow.
    const std::size_t candidates = std::min<std::size_t>(rerank ? 3 * limit : limit, kSearchMaxCandidates);
    const std::uint64_t threshold = params->u64(kSearchDecomposeThreshold).value_or(4);
    const float bonus = params->f32(kSearchIntersectionBonus).value_or(0.25F);
    const float min_score = params->f32(kSearchMinScore).value_or(0.0F);
    std::vector<std::string> statuses = parse_status_list(params->raw(kSearchStatus));
    // Asking for deprecated entries by status is what keeps them through the final weighting.
    const bool keep_deprecated = contains_text(statuses, "deprecated");
    const std::size_t content_terms = count_content_terms(query);

    SearchPassConfig whole;
    whole.namespace_ = ns;
    whole.weights = resolve_search_weights(overrides);
    whole.status = statuses;
    whole.exclude_status = params->text(kSearchExcludeStatus);
    whole.role = params->text(kSearchRole);
    whole.type = params->text(kSearchType);
    whole.candidate_count = candidates;
    whole.min_score = min_score;

    std::vector<KnowledgeHit> hits;
    // Splitting needs both the caller's consent and enough content terms, 4 unless the caller sets
    // another threshold.
    if (params->boolean(kSearchDecompose).value_or(false) && content_terms >= threshold) {
        // The half passes share the namespace, weights, type and status filters of the whole
        // query, but drop the role, take no minimum score and ask for at most 50 candidates each.
        SearchPassConfig sub = whole;
        sub.role.reset();
        sub.candidate_count = std::min(candidates, kSearchHalfMaxCandidates);
        sub.min_score = 0.0F;
        VANTU_LET(merged, decomposed_search(runtime, query, whole, sub, bonus, candidates));
        hits = std::move(merged);
    } else {
        VANTU_LET(found, search_pass(runtime, whole, query));
        hits = std::move(found);
    }

    const HitFilter filter{whole.type, statuses, whole.exclude_status};
    fuse_neighbours(runtime, pack, ns, query, std::max(candidates, kSearchAnnMinNeighbours), min_score, filter, hits);
    if (rerank && !hits.empty()) embedding_rerank(runtime, query, hits, alpha);
    // The weighting reorders the hits, so the cut to the limit must come after it; cutting first
    // could lose a verified hit that would have moved up.
    apply_status_boost(hits, keep_deprecated);
    if (hits.size() > limit) hits.resize(limit);

    json results = json::array();
    for (const auto& h : hits) results.push_back(search_hit_json(h));
    return search_envelope(std::move(results));
}

// Suggests domains with the same pipeline, but with no splitting and no status weighting, so the
// scores are those the reranking leaves.
VerbResult handle_suggest(const Pack& pack, VerbCall call) {
    auto params = read_params(kSuggestSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    const std::string raw_query = *params->text(0);
    const std::string_view query = trim_unicode_whitespace(raw_query);
    if (query.empty()) return std::unexpected(RuntimeError::invalid_input("query must not be empty"));
    VANTU_TRY(check_query_length(query));
    const std::uint64_t limit =
        std::clamp<std::uint64_t>(params->u64(2).value_or(kSuggestDefaultLimit), 1, kSuggestMaxLimit);

    SearchPassConfig config;
    config.namespace_ = call.ctx.namespace_;
    config.role = params->text(1);
    config.type = "domain";
    // Three times the limit leaves room for reranking and for hits dropped later; the default
    // limit of 8 gives 24.
    config.candidate_count = 3 * limit;
    config.min_score = 0.0F;
    VANTU_LET(hits, search_pass(call.runtime, config, query));

    const HitFilter filter{config.type, {}, std::nullopt};
    fuse_neighbours(call.runtime, pack, config.namespace_, query,
                    std::max<std::size_t>(3 * limit, kSearchAnnMinNeighbours), 0.0F, filter, hits);
    embedding_rerank(call.runtime, query, hits, kSearchRerankAlphaDefault);

    json results = json::array();
    for (const auto& h : hits) {
        // Other kinds are skipped before the limit is tested, so they do not use up places in the
        // reply.
        if (!h.is_domain) continue;
        if (results.size() >= limit) break;
        results.push_back(json{{"id", h.id}, {"name", h.name}, {"score", search_score_json(h.score)}});
    }
    return search_envelope(std::move(results));
}

}  // namespace vantu::knowledge
