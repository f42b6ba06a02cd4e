/*
 * Gathers the candidates of a recall from two sides, full-text search over the query's terms and
 * vector search per embedding model, and loads the notes they name. gather_candidates drives both
 * sides: the vector side may run on a worker thread while the text side runs on the caller's, and
 * the results are joined but not merged. The vector side embeds the query for each model, then
 * searches the ANN index or, failing that, the exact store. Both vector routes report scores on
 * one fixed-point scale. hydrate_candidates is a separate, later step that takes the gathered
 * result.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "background.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/fusion/fused_hit.hpp"
#include "vantu/pack_memory/memory_pack.hpp"
#include "vantu/pack_memory/recall_candidates.hpp"
#include "vantu/pack_memory/recall_profile.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::memory {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCommonLogTarget = "vantu_pack_memory::handlers::common";
constexpr std::size_t kMaxQueryTerms = 10;

// Besides whitespace only these eight ASCII marks split a query. Others stay inside a term, so
// "foo-bar, v1.2" splits into "foo-bar", "v1" and "2".
bool is_term_separator(char32_t c) {
    switch (c) {
        case '!':
        case '(':
        case ')':
        case ',':
        case '.':
        case ':':
        case ';':
        case '?': return true;
        default: return is_unicode_whitespace(c);
    }
}

// The numeric type covers more than decimal digits: characters such as a superscript two or a
// vulgar fraction count as well.
bool is_term_alphanumeric(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The piece with its leading and trailing non-alphanumerics removed.
std::string_view trim_term(std::string_view piece) {
    std::size_t begin = 0;
    while (begin < piece.size()) {
        // Decodes through a copy of the index, so that begin stays at the first alphanumeric
        // character instead of moving past it.
        std::size_t next = begin;
        if (is_term_alphanumeric(decode_utf8(piece, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    // end moves behind each alphanumeric found, so marks after the last one fall away while inner
    // ones stay: "--foo-bar--" gives "foo-bar". A piece with no alphanumeric leaves end equal to
    // begin and yields an empty view.
    for (std::size_t pos = begin; pos < piece.size();) {
        if (is_term_alphanumeric(decode_utf8(piece, pos))) end = pos;
    }
    return piece.substr(begin, end - begin);
}

std::string join_terms(std::span<const std::string> terms) {
    std::string out;
    for (const std::string& t : terms) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

// Used for the searches and for the term statistics alike, so that idf values are asked for with
// the same restrictions as the hits they help to select.
TextFilter recall_text_filter(std::string_view namespace_) {
    TextFilter filter;
    filter.kinds = {SubstrateKind::Note};
    filter.namespaces = {std::string(namespace_)};
    return filter;
}

TextSearchRequest recall_text_request(std::string_view namespace_, std::string match, std::uint32_t limit,
                                      std::optional<std::uint64_t> snippet_chars) {
    TextSearchRequest request;
    request.query = std::move(match);
    request.filter = recall_text_filter(namespace_);
    request.limit = limit;
    // An absent size is passed on as 0, so a requested size of 0 is raised to 1 to stay distinct
    // from it.
    request.snippet_tokens = snippet_chars ? std::max<std::uint64_t>(*snippet_chars, 1) : 0;
    request.match_mode = TextMatchMode::AnyTerm;
    return request;
}

// Sorted by rank (stable) and cut to `count`.
std::vector<TextHit> order_and_cut(std::vector<TextHit> hits, std::uint32_t count) {
    // Hits that share a position keep the order in which the store returned them.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const TextHit& a, const TextHit& b) { return a.position < b.position; });
    if (hits.size() > count) hits.resize(count);
    return hits;
}

std::vector<std::string> first_terms(std::span<const std::string> terms, std::uint64_t term_k) {
    // The minimum is taken in 64 bits before narrowing, so a term_k far above the number of terms
    // just selects them all.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(term_k, terms.size()));
    return {terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(k)};
}

std::int64_t similarity_fixed(float similarity) {
    // The negated comparison also catches NaN, which a plain "similarity <= 0" would let through
    // to the conversion.
    if (!(similarity > 0.0F)) return 0;
    return to_fixed(static_cast<double>(similarity));
}

// An exact-search score (1 + cos) / 2 as the ANN route reports it: cos,
// floored at 0.
std::int64_t exact_to_ann_scale(std::int64_t score) {
    // A score standing for 0.9 becomes 0.8, and one of 0.5 or less becomes 0. Without this step
    // the two routes would give the same note different scores.
    const double half_plus = static_cast<double>(score) / static_cast<double>(kFixedOne);
    return to_fixed(std::max(0.0, 2.0 * half_plus - 1.0));
}

// Searches the store of one model directly. The order and positions of the store are kept and only
// the score is rescaled.
std::expected<std::vector<VectorCandidate>, RuntimeError> exact_vector_search(const Runtime& runtime,
                                                                              std::string_view namespace_,
                                                                              const std::string& model,
                                                                              const std::vector<float>& query,
                                                                              std::uint32_t k) {
    log_debug(kCommonLogTarget, "memory recall via exact sqlite-vec",
              {{"model", model}, {"namespace", std::string(namespace_)}});
    auto store = runtime.vector_store_for_model_name(namespace_, model);
    if (!store) return std::unexpected(std::move(store.error()));
    VectorSearchRequest request;
    request.query_vectors = {query};
    request.namespace_ = std::string(namespace_);
    request.embedding_model = model;
    request.kind = SubstrateKind::Note;
    request.limit = k;
    auto hits = (*store)->vec_search(request);
    if (!hits) return std::unexpected(RuntimeError(std::move(hits.error())));
    std::vector<VectorCandidate> out;
    out.reserve(hits->size());
    for (const VectorHit& hit : *hits) out.push_back({hit.subject_id, exact_to_ann_scale(hit.score), hit.position});
    return out;
}

// Ranks are derived from the order of the hits and start at 1, so the list must arrive best first.
std::vector<VectorCandidate> ann_candidates(const std::vector<AnnHit>& hits) {
    std::vector<VectorCandidate> out;
    out.reserve(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i)
        out.push_back({hits[i].id, similarity_fixed(hits[i].score), static_cast<std::uint32_t>(i + 1)});
    return out;
}

// One model's candidates by the ANN route when it can be had.
std::expected<std::vector<VectorCandidate>, RuntimeError> model_candidates(
    const MemoryPack& pack, const Runtime& runtime, std::string_view namespace_, const std::string& model,
    const std::vector<float>& query, std::uint32_t k, bool& exact) {
    // A runtime with a scope never touches the shared ANN state; it goes straight to the exact
    // search.
    if (runtime.scope() != nullptr) {
        exact = true;
        return exact_vector_search(runtime, namespace_, model, query, k);
    }
    AnnState& ann = *pack.ann();
    const AnnKey key = ann_key(namespace_, model);
    const std::string ns(namespace_);
    // Has to come before the first search, so that an index discarded here cannot answer it.
    drop_stale_ann(runtime, ann, namespace_, model);
    // The result is nested: an empty outer value is a miss for this key, while a filled one holds
    // either the hits or the error of a search that was tried.
    auto first = ann.search(key, query, k);
    if (first && *first) {
        log_debug(kCommonLogTarget, "memory recall via warm ANN",
                  {{"model", model}, {"namespace", ns}, {"hits", (*first)->size()}});
        return ann_candidates(**first);
    }
    if (first) {
        log_warn(kCommonLogTarget, "memory ANN search failed; falling back to exact sqlite-vec",
                 {{"error", first->error().to_string()}, {"namespace", ns}, {"model", model}});
        // The failing index is removed so that later recalls do not run into it again. This recall
        // does not rebuild it but continues with the exact search below.
        ann.evict(key);
    } else if (!ann.is_warming(key)) {
        // Reached only on a miss while nothing is warming this key. If a build is already under
        // way, the recall takes the exact route instead of asking for another. A failure to ensure
        // the index ends the recall with that error.
        auto outcome = ensure_ann(runtime, ann, namespace_, model);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        log_debug(kCommonLogTarget, "memory ANN ensured on recall miss",
                  {{"status", outcome->debug()}, {"model", model}, {"namespace", ns}});
        auto second = ann.search(key, query, k);
        if (second) {
            // A search error right after the build is returned to the caller, unlike the warm case
            // above, which falls back. A second miss is no error and drops through to the exact
            // search.
            if (!*second) return std::unexpected(std::move(second->error()));
            log_debug(kCommonLogTarget, "memory recall via warm ANN (after build)",
                      {{"model", model}, {"namespace", ns}, {"hits", (*second)->size()}});
            return ann_candidates(**second);
        }
    }
    // Tells the caller which route was taken; the flag is left untouched when the ANN index
    // answered.
    exact = true;
    return exact_vector_search(runtime, namespace_, model, query, k);
}

}  // namespace

// Turns a query into distinct lower-cased terms in the order of their first appearance: "Foo, foo!
// (Bar)" gives "foo" and "bar". Duplicates are compared after trimming and lower-casing.
std::vector<std::string> query_terms(std::string_view query) {
    std::vector<std::string> out;
    auto take = [&](std::string_view piece) {
        const std::string_view trimmed = trim_term(piece);
        if (trimmed.empty()) return;
        std::string term = ascii_lower(trimmed);
        if (std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
    };
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < query.size();) {
        // at marks where the character begins and pos, after decoding, where it ends. Both are
        // needed because a whitespace character can take several bytes: the piece stops at its
        // first byte and the next one starts behind its last.
        const std::size_t at = pos;
        if (is_term_separator(decode_utf8(query, pos))) {
            take(query.substr(start, at - start));
            start = pos;
        }
    }
    // The last piece has no separator behind it. After a trailing separator it is empty, and take
    // ignores it.
    take(query.substr(start));
    // Cut after duplicates are gone, so repeated words do not use up any of the ten places.
    if (out.size() > kMaxQueryTerms) out.resize(kMaxQueryTerms);
    return out;
}

std::vector<std::string> select_gather_terms(std::span<const std::string> terms, std::span<const TermStats> stats,
                                             bool ranked, std::uint64_t term_k) {
    if (terms.empty() || term_k == 0) return {};
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(term_k, terms.size()));
    if (!ranked) return first_terms(terms, term_k);
    std::vector<double> score(terms.size(), 0.0);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        for (const TermStats& s : stats) {
            // The statistics are matched by text rather than by index, so they may come in any
            // order or lack some terms. A term without an entry keeps the score 0.
            if (s.term == terms[i] || s.match_text == terms[i]) {
                score[i] = s.idf;
                break;
            }
        }
    }
    std::vector<std::size_t> order(terms.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting indexes instead of terms keeps the original positions at hand. Being stable, the
    // sort prefers the earlier term when scores are equal.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    order.resize(k);
    // Back from score order to query order, now that the cut is made.
    std::sort(order.begin(), order.end());
    std::vector<std::string> out;
    for (std::size_t i : order) out.push_back(terms[i]);
    return out;
}

// Runs the text search in two steps: it first narrows the terms to at most term_k, then searches
// with them either fully ranked or within a cap on the hits gathered.
std::expected<std::vector<TextHit>, RuntimeError> gather_text_hits(TextSearch& store, std::string_view namespace_,
                                                                   std::span<const std::string> terms,
                                                                   const RecallFtsGatherConfig& fts_gather,
                                                                   std::uint32_t candidate_count, bool cjk_requested,
                                                                   std::optional<std::uint64_t> snippet_chars) {
    auto internal = [](const StorageError& e) { return std::unexpected(RuntimeError::internal(e.to_string())); };
    std::vector<std::string> chosen;
    // The bypass switches off both economies at once for a CJK request: terms are taken in query
    // order without statistics, and the search is the fully ranked one whatever gather_mode says.
    const bool bypass = cjk_requested && fts_gather.cjk_bypass_ranked;
    if (bypass || fts_gather.selection_rule == FtsSelectionRule::Original) {
        chosen = first_terms(terms, fts_gather.term_k);
    } else {
        // The statistics only steer the choice of terms, so a failure to read them is not
        // reported; the first term_k terms are used instead.
        auto stats =
            store.fts_term_stats(std::vector<std::string>(terms.begin(), terms.end()), recall_text_filter(namespace_));
        chosen =
            stats ? select_gather_terms(terms, *stats, true, fts_gather.term_k) : first_terms(terms, fts_gather.term_k);
    }
    // A term_k of 0 leaves nothing chosen. The result is then empty, and no search is made with an
    // empty query.
    if (chosen.empty()) return std::vector<TextHit>{};
    auto request = recall_text_request(namespace_, join_terms(chosen), candidate_count, snippet_chars);
    if (bypass || fts_gather.gather_mode == FtsGatherMode::Ranked) {
        auto hits = store.fts_search(request);
        if (!hits) return internal(hits.error());
        return order_and_cut(std::move(*hits), candidate_count);
    }
    std::uint32_t cap = 0;
    if (fts_gather.gather_limit) {
        // A limit below candidate_count could not fill the result, so it is rejected rather than
        // raised. This is checked only on the capped path: the ranked path has returned by now and
        // ignores gather_limit.
        if (*fts_gather.gather_limit < candidate_count) {
            const RuntimeError inner =
                RuntimeError::invalid_input(fmt::format("fts_gather.gather_limit ({}) must be >= candidate_limit ({})",
                                                        *fts_gather.gather_limit, candidate_count));
            return std::unexpected(RuntimeError::invalid_input("fts_gather config error: " + inner.to_string()));
        }
        cap = *fts_gather.gather_limit;
    } else {
        // The product is formed in 64 bits, held to the 32-bit range and never allowed below
        // candidate_count. 50 candidates with a multiplier of 4 give a cap of 200; a multiplier of
        // 0 gives 50.
        const std::uint64_t product = static_cast<std::uint64_t>(candidate_count) * fts_gather.gather_cap_multiplier;
        cap = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(candidate_count, std::min<std::uint64_t>(product, 4294967295ULL)));
    }
    TextGatherOptions options;
    options.cap = cap;
    options.mode =
        fts_gather.gather_mode == FtsGatherMode::Unranked ? TextGatherMode::Unranked : TextGatherMode::RankWithinCap;
    auto hits = store.fts_search_rank_within_cap(request, options);
    if (!hits) return internal(hits.error());
    // The cap may be larger than candidate_count, so the hits are sorted and cut here, in the
    // unranked mode too.
    return order_and_cut(std::move(*hits), candidate_count);
}

std::expected<std::vector<TextHit>, RuntimeError> text_candidates(const Runtime& runtime, std::string_view namespace_,
                                                                  std::string_view query,
                                                                  const RecallFtsGatherConfig& fts_gather,
                                                                  std::uint32_t candidate_count, bool cjk_requested,
                                                                  std::optional<std::uint64_t> snippet_chars) {
    const std::vector<std::string> terms = query_terms(query);
    // A query made only of marks or spaces has no terms. It gives an empty result, not an error,
    // before a store is asked for.
    if (terms.empty()) return std::vector<TextHit>{};
    const bool profiling = recall_profile_enabled();
    const std::uint64_t call = profiling ? current_recall_call() : 0;
    // The clock is read only while profiling; otherwise start is a dummy value that nothing uses.
    const auto start = profiling ? Clock::now() : Clock::time_point{};
    auto store = runtime.note_text_store(namespace_);
    if (!store) return std::unexpected(std::move(store.error()));
    std::vector<TextHit> hits;
    if (!fts_gather.enabled) {
        // With gathering disabled all terms of the query take part, up to the ten that query_terms
        // keeps; term_k and the caps do not apply.
        auto found =
            (*store)->fts_search(recall_text_request(namespace_, join_terms(terms), candidate_count, snippet_chars));
        if (!found) return std::unexpected(RuntimeError(std::move(found.error())));
        hits = order_and_cut(std::move(*found), candidate_count);
    } else {
        auto found =
            gather_text_hits(**store, namespace_, terms, fts_gather, candidate_count, cjk_requested, snippet_chars);
        if (!found) return std::unexpected(std::move(found.error()));
        hits = std::move(*found);
    }
    // Written only on success, as the error paths have returned before this point.
    if (profiling) write_profile_line(call, "fts", Clock::now() - start, hits.size());
    return hits;
}

// Chooses the models in order of precedence: an explicitly named one, then a single CJK model for
// a CJK request, then all registered ones. cjk_routed becomes true only in the second case, so an
// explicit model leaves it false even for a CJK request.
std::vector<std::string> recall_models(const Runtime& runtime, const ScoringConfig& scoring,
                                       const std::optional<std::string>& embedding_model, bool cjk_requested,
                                       bool& cjk_routed) {
    cjk_routed = false;
    if (embedding_model) {
        // An alias names its catalogue model, whose name keys tables and indexes.
        const std::optional<EmbeddingModel> model = parse_engine_model(*embedding_model);
        // A name that does not parse as a catalogue model is used as it stands.
        return {model ? std::string(model_name(*model)) : *embedding_model};
    }
    std::vector<std::string> models = runtime.registered_embedding_models();
    if (cjk_requested && !models.empty()) {
        // When no suitable model is picked, the CJK request goes on with all registered models.
        if (auto pick = pick_cjk_model(find_configured_model(scoring.cjk_model, models), models)) {
            cjk_routed = true;
            return {*pick};
        }
    }
    return models;
}

// Only successful embeddings enter the cache, so a failure is tried again by the next recall. It
// is called from several threads at once, one per model, all on the same cache.
std::expected<std::vector<float>, RuntimeError> embed_query_cached(const Runtime& runtime, QueryEmbeddingCache& cache,
                                                                   const std::string& model, const std::string& query) {
    if (auto hit = cache.get(model, query)) return std::move(*hit);
    auto vector = runtime.embed_with_model(model, query);
    if (!vector) return std::unexpected(std::move(vector.error()));
    // Must come before the return, which moves the vector out.
    cache.put(model, query, *vector);
    return std::move(*vector);
}

std::expected<VectorCandidateSet, RuntimeError> vector_candidates(const MemoryPack& pack, const Runtime& runtime,
                                                                  std::string_view namespace_, const std::string& query,
                                                                  const ScoringConfig& scoring,
                                                                  const std::optional<std::string>& embedding_model,
                                                                  std::uint32_t k, bool cjk_requested) {
    VectorCandidateSet out;
    const std::vector<std::string> models =
        recall_models(runtime, scoring, embedding_model, cjk_requested, out.cjk_routed);
    // Without any model the vector side is empty rather than failed, so a recall can still live on
    // its text hits.
    if (models.empty()) return out;
    const bool profiling = recall_profile_enabled();
    const std::uint64_t call = profiling ? current_recall_call() : 0;
    auto start = profiling ? Clock::now() : Clock::time_point{};

    // Every model's embedding; the first failure in model order counts.
    std::vector<std::vector<float>> vectors(models.size());
    {
        std::vector<std::future<std::expected<std::vector<float>, RuntimeError>>> others;
        // Model 0 is embedded on this thread and each further model on one of its own, so the
        // common slot rule is that others[i - 1] belongs to models[i]. The tasks take their own
        // copies of the model name, the query and a clone of the runtime.
        for (std::size_t i = 1; i < models.size(); ++i)
            others.push_back(std::async(std::launch::async,
                                        [runtime = runtime.clone(), cache = &pack.query_embeddings(), model = models[i],
                                         query] { return embed_query_cached(runtime, *cache, model, query); }));
        auto first = embed_query_cached(runtime, pack.query_embeddings(), models[0], query);
        std::optional<RuntimeError> failure;
        if (!first)
            failure = std::move(first.error());
        else
            vectors[0] = std::move(*first);
        // Goes through all futures even after a failure. Leaving early would save no time, because
        // a future from std::async waits for its task when it is destroyed.
        for (std::size_t i = 1; i < models.size(); ++i) {
            auto v = others[i - 1].get();
            if (!v && !failure)
                failure = std::move(v.error());
            else if (v)
                vectors[i] = std::move(*v);
        }
        if (failure) return std::unexpected(std::move(*failure));
    }
    if (profiling) {
        write_profile_line(call, "embed", Clock::now() - start, models.size());
        // Restarted so that the "ann" line below measures the searches without the embedding time.
        start = Clock::now();
    }
    std::size_t total = 0;
    // The models are searched one after another, and an error in one of them discards the results
    // of the others. per_model therefore has the order of models, which candidate_ids_in_order
    // later follows.
    for (std::size_t i = 0; i < models.size(); ++i) {
        bool exact = false;
        auto candidates = model_candidates(pack, runtime, namespace_, models[i], vectors[i], k, exact);
        if (!candidates) return std::unexpected(std::move(candidates.error()));
        out.exact_route = out.exact_route || exact;
        total += candidates->size();
        out.per_model.push_back({models[i], std::move(*candidates)});
    }
    if (profiling) {
        // One model on the exact route is enough to label the whole set: with one warm index and
        // one exact search the line says "sqlite_vec".
        const std::pair<std::string_view, std::string_view> route[] = {
            {"route", out.exact_route ? "sqlite_vec" : "ann"}};
        write_profile_line(call, "ann", Clock::now() - start, total, route);
    }
    return out;
}

// Runs the text and vector sides, side by side if possible, and succeeds only if both do. Neither
// side's hits are returned when the other fails.
std::expected<GatheredCandidates, RuntimeError> gather_candidates(const MemoryPack& pack, const Runtime& runtime,
                                                                  std::string_view namespace_, const std::string& query,
                                                                  const ScoringConfig& scoring,
                                                                  const RecallFtsGatherConfig& fts_gather,
                                                                  const std::optional<std::string>& embedding_model,
                                                                  std::uint32_t candidate_count, bool cjk_requested,
                                                                  std::optional<std::uint64_t> snippet_chars) {
    GatheredCandidates out;
    out.namespace_ = std::string(namespace_);
    const bool profiling = recall_profile_enabled();
    const std::uint64_t call = profiling ? current_recall_call() : 0;
    struct VectorSide {
        std::expected<VectorCandidateSet, RuntimeError> result;
        // Taken as soon as the vector work ends, so that a failure there can be compared in time
        // with one on the text side.
        Clock::time_point done;
    };
    auto vector_work = [&pack, &runtime, ns = out.namespace_, query, scoring, embedding_model, candidate_count,
                        cjk_requested, profiling, call]() -> VectorSide {
        // The work may run on a worker thread, so it is given this recall's number before
        // vector_candidates asks for the current one.
        if (profiling) adopt_recall_call(call);
        auto result =
            vector_candidates(pack, runtime, ns, query, scoring, embedding_model, candidate_count, cjk_requested);
        return {std::move(result), Clock::now()};
    };
    // The vector side reads beside the text side only with a read turn of its
    // own that is free now; otherwise it follows the text side on this
    // thread, so that a recall never waits for a second connection.
    std::optional<std::future<VectorSide>> vector_side;
    if (const std::shared_ptr<Pool>& pool = runtime.storage().pool; pool && runtime.scope() == nullptr) {
        // An empty result means that no read turn is free at the moment. vector_side then stays
        // unset and the work is done further below.
        if (auto turn = pool->gate().try_take(OperationGate::Access::Read)) {
            auto held = std::make_shared<OperationGate::Turn>(std::move(*turn));
            vector_side = pack.recall_workers().submit([held, vector_work]() mutable {
                // The turn was taken on the calling thread, so it is handed over before the worker
                // does its first read.
                held->hand_to_this_thread();
                VectorSide side = vector_work();
                // Given back before the job returns. The future becomes ready only afterwards, so
                // the turn is already released when the caller receives the result.
                held->release();
                return side;
            });
        }
    }
    auto text = text_candidates(runtime, namespace_, query, fts_gather, candidate_count, cjk_requested, snippet_chars);
    const auto text_done = Clock::now();
    if (!text) {
        // The vector side may still be running: its result is not waited for
        // unless it has already failed earlier.
        if (vector_side && vector_side->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            VectorSide v = vector_side->get();
            // The earlier failure wins: if the vector side failed after 5 ms and the text side
            // after 8 ms, the vector error is returned. If the vector side failed later or
            // succeeded, the text error is.
            if (!v.result && v.done < text_done) return std::unexpected(std::move(v.result.error()));
        }
        return std::unexpected(std::move(text.error()));
    }
    // Without a worker the vector work starts only here, after the text side has succeeded, so a
    // failed text search costs no embedding.
    VectorSide v = vector_side ? vector_side->get() : vector_work();
    if (!v.result) return std::unexpected(std::move(v.result.error()));
    out.text_hits = std::move(*text);
    out.vector = std::move(*v.result);
    return out;
}

// Lists each id once, at its first appearance: text hits come first, then the candidates of each
// model in turn. Text hits A, B and vector candidates B, C give A, B, C.
std::vector<Uuid> candidate_ids_in_order(const GatheredCandidates& gathered) {
    std::vector<Uuid> ids;
    std::unordered_set<Uuid> seen;
    auto add = [&](const Uuid& id) {
        if (seen.insert(id).second) ids.push_back(id);
    };
    for (const TextHit& hit : gathered.text_hits) add(hit.subject_id);
    for (const ModelVectorCandidates& model : gathered.vector.per_model)
        for (const VectorCandidate& c : model.candidates) add(c.id);
    return ids;
}

// Loads the gathered notes in one batch. Deleted notes and those of a kind other than "memory" are
// left out without an error, so a gathered id need not have an entry in the result.
std::expected<HydratedCandidates, RuntimeError> hydrate_candidates(const Runtime& runtime, std::string_view namespace_,
                                                                   const GatheredCandidates& gathered) {
    const std::vector<Uuid> ids = candidate_ids_in_order(gathered);
    auto store = runtime.note_store(namespace_);
    if (!store) return std::unexpected(std::move(store.error()));
    auto notes = (*store)->get_notes_batch(ids);
    if (!notes) return std::unexpected(RuntimeError(std::move(notes.error())));
    HydratedCandidates out;
    out.hydrated_ids.reserve(notes->size());
    out.notes_by_id.reserve(notes->size());
    for (Note& note : *notes) {
        if (note.deleted_at || note.kind != "memory") continue;
        out.hydrated_ids.insert(note.id);
        // Copied first, so that the key does not depend on a note that is moved from in the same
        // call.
        const Uuid id = note.id;
        out.notes_by_id.insert_or_assign(id, std::move(note));
    }
    return out;
}

// Without a "tags" array nothing matches, not even an empty request. With one, an empty request
// matches under All and fails under Any, as all_of and any_of do on an empty range.
bool matches_tag_filter(const std::optional<nlohmann::json>& properties, std::span<const std::string> requested,
                        TagMode mode) {
    if (!properties || !properties->is_object()) return false;
    auto it = properties->find("tags");
    if (it == properties->end() || !it->is_array()) return false;
    std::unordered_set<std::string> stored;
    // Entries that are not strings are skipped and do not spoil the rest of the array.
    for (const auto& tag : *it)
        if (tag.is_string()) stored.insert(tag.get<std::string>());
    auto has = [&](const std::string& t) { return stored.contains(t); };
    return mode == TagMode::Any ? std::ranges::any_of(requested, has) : std::ranges::all_of(requested, has);
}

}  // namespace vantu::memory
