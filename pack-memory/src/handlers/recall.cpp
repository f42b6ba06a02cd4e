/*
 * Answers recall requests over stored notes and offers stages of the same pipeline as separate
 * sub-verbs. A full recall validates its settings, gathers text and vector candidates, loads their
 * notes, fuses the two sources, and scores and filters each note. It then lowers repeated content,
 * removes superseded notes, sorts, and cuts the list by count and content size before writing
 * JSON. The candidates and fuse verbs share one preparation step, while embed, rerank and score
 * work without gathering anything. Failures come back as a RuntimeError from whichever stage met
 * them.
 */
#include "vantu/pack_memory/recall.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "handlers/json_forms.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/fusion/fused_hit.hpp"
#include "vantu/pack_memory/memory_pack.hpp"
#include "vantu/pack_memory/recall_candidates.hpp"
#include "vantu/pack_memory/recall_params.hpp"
#include "vantu/pack_memory/recall_profile.hpp"
#include "vantu/pack_memory/recall_scoring.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/retrieval.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::memory {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;
using json_record::Field;
using json_record::FieldType;
using json_record::Presence;
using json_record::RecordSpec;
using json_record::UnknownKeys;

constexpr std::size_t kRecallLimitCap = 200;
// A floor for the count derived from the multiplier; an explicit candidate limit may go below it.
constexpr std::uint32_t kMinCandidateCount = 40;
constexpr std::size_t kShortContentChars = 200;
constexpr std::uint64_t kMaxRecallTokenBudget = 16000;

// A fixed-point score as a number: the extreme values stand for infinities.
double fixed_to_number(std::int64_t v) {
    // The two sentinels are max and its exact negative, min + 1, so they mirror each other. Other
    // values are divided by kFixedOne, which therefore maps to 1.0.
    if (v == std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<double>::infinity();
    if (v == std::numeric_limits<std::int64_t>::min() + 1) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(v) / static_cast<double>(kFixedOne);
}

json fixed_json(std::int64_t v) { return detail::json_number(fixed_to_number(v)); }

json optional_number(const std::optional<double>& v) { return v ? detail::json_number(*v) : json(nullptr); }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The properties' "memory_type" string, if any.
const std::string* note_memory_type(const Note& note) {
    // The returned pointer refers into the note's own properties, so it must not outlive the note
    // or a change to them. Missing properties, a missing key and a non-string value all give null.
    if (!note.properties || !note.properties->is_object()) return nullptr;
    auto it = note.properties->find("memory_type");
    if (it == note.properties->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The first `chars` characters of `text`, or all of it.
std::string_view first_chars(std::string_view text, std::size_t chars) {
    // decode_utf8 moves `pos` past one character at a time, so the cut falls between characters
    // and not inside a multi-byte one.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < chars && pos < text.size(); ++n) decode_utf8(text, pos);
    return text.substr(0, pos);
}

// Counts with the same decoder as first_chars, so a length test made here agrees with where that
// function cuts.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8(text, pos);
    return n;
}

// Profiling of one call: nothing happens while the switch is off.
class RecallPhases {
public:
    // The switch is read once per call, so one recall is profiled either completely or not at all.
    // With it off, no call number is taken and no clock is read.
    RecallPhases() : on_(recall_profile_enabled()) {
        if (!on_) return;
        call_ = begin_profiled_recall();
        total_ = phase_ = Clock::now();
    }
    void line(std::string_view label, std::optional<std::uint64_t> n = std::nullopt) {
        if (!on_) return;
        const auto now = Clock::now();
        write_profile_line(call_, label, now - phase_, n);
        // The clock is read again after writing, so the cost of writing the line is not charged to
        // the next phase. It still counts towards the total.
        phase_ = Clock::now();
    }
    void total() {
        if (on_) write_profile_line(call_, "total", Clock::now() - total_);
    }

private:
    bool on_;
    std::uint64_t call_ = 0;
    Clock::time_point total_;
    Clock::time_point phase_;
};

// The effective configuration: the request's, else the pack's.
RecallConfig effective_config(const MemoryPack& pack, const std::optional<RecallConfig>& given) {
    // Returns a copy, so the overrides a handler applies for one request do not reach the pack's
    // configuration.
    return given ? *given : pack.recall_config();
}

// Decides how many candidates to gather. An explicit candidate limit is taken as it is; otherwise
// the count is limit times multiplier, raised to at least 40. With a multiplier of 3, a limit of
// 10 gives 30 and so 40, while a limit of 50 gives 150.
std::uint32_t candidate_count_for(const RecallConfig& config, std::uint64_t limit, const ScoringConfig& scoring) {
    std::uint32_t count = 0;
    if (config.candidate_limit) {
        count = *config.candidate_limit;
    } else {
        // The limit is cut to the 32-bit range before multiplying and the product again before
        // narrowing, so a huge request saturates instead of wrapping to a small count.
        const std::uint64_t product = std::min<std::uint64_t>(limit, 4294967295ULL) * config.candidate_multiplier;
        count = static_cast<std::uint32_t>(std::min<std::uint64_t>(product, 4294967295ULL));
        count = std::max(count, kMinCandidateCount);
    }
    // Applied last, so the scoring cap wins over both the explicit limit and the floor of 40. The
    // cast loses nothing, because the cap is below a 32-bit count here.
    if (scoring.max_recall_candidates < count) count = static_cast<std::uint32_t>(scoring.max_recall_candidates);
    return count;
}

// The environment is read on each call, and settings there that cannot be read fail the request
// before any search is run.
std::expected<RecallFtsGatherConfig, RuntimeError> gathering_settings(const RecallConfig& config) {
    auto env = read_fts_gather_env();
    if (!env) return std::unexpected(fts_gather_env_error(env.error()));
    return fts_gather_or_config(*env, config.fts_gather);
}

// Best similarity per note over every model's list.
std::unordered_map<Uuid, float> best_similarities(const VectorCandidateSet& set) {
    // A note found by several models keeps its highest similarity: 0.71 from one and 0.84 from
    // another give 0.84. Fusion replaces these raw values with its own scores, so they are
    // collected separately for the relevance threshold and the reply.
    std::unordered_map<Uuid, float> best;
    for (const auto& model : set.per_model)
        for (const VectorCandidate& c : model.candidates) {
            const auto v = static_cast<float>(fixed_to_number(c.score));
            auto [it, inserted] = best.try_emplace(c.id, v);
            if (!inserted && v > it->second) it->second = v;
        }
    return best;
}

// Shared by the recall breakdown and the candidates verb, so both show a vector hit in the same
// form.
json vector_entry(const VectorCandidate& c) {
    return json{{"note_id", format_uuid(c.id)}, {"rank", c.rank}, {"score", fixed_json(c.score)}};
}

// Drops a hit whose note lacks the requested memory type or tags.
bool passes_note_filters(const Note& note, const RecallParams& params) {
    // The comparison is exact. A note without a memory type fails when one is requested, although
    // scoring would treat that note as episodic.
    if (params.memory_type) {
        const std::string* type = note_memory_type(note);
        if (type == nullptr || *type != *params.memory_type) return false;
    }
    // An empty tag list counts as no filter, so it lets every note through whatever the tag mode
    // is.
    if (params.tags && !params.tags->empty() && !matches_tag_filter(note.properties, *params.tags, params.tag_mode))
        return false;
    return true;
}

}  // namespace

// Turns the token budget into a content size, for example 4000 tokens at 4 per token into 16000.
// Since the tokens are at most 16000, the division test below is enough to rule out overflow of
// the product, and a larger ratio yields the maximum value instead.
std::uint64_t recall_content_budget(const ScoringConfig& scoring) {
    const std::uint64_t tokens = std::min(scoring.default_token_budget, kMaxRecallTokenBudget);
    if (scoring.chars_per_token > std::numeric_limits<std::uint64_t>::max() / kMaxRecallTokenBudget)
        return std::numeric_limits<std::uint64_t>::max();
    return tokens * scoring.chars_per_token;
}

// Lowers the rank score of a hit whose opening characters equal those of an earlier hit. The first
// of a group keeps its score, so the incoming order decides which one is favoured; the recall
// handler passes hits in fusion order, before sorting. Only rank_score changes, not the displayed
// score or the breakdown. Each hit is compared with all earlier ones, so the cost grows with the
// square of the list.
void apply_mmr_penalty(std::vector<RecallHit>& hits, std::size_t prefix_len, float penalty) {
    // These views point into the hits' content, so the vector must not be resized or reordered
    // while they are in use.
    std::vector<std::string_view> prefixes;
    prefixes.reserve(hits.size());
    for (const RecallHit& hit : hits) prefixes.push_back(first_chars(hit.note.content, prefix_len));
    for (std::size_t i = 1; i < hits.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (prefixes[j] != prefixes[i]) continue;
            // With a penalty of 0.1, a score of 0.8 becomes 0.7 and a score of 0.05 stops at 0.
            const float lowered = hits[i].rank_score - penalty;
            hits[i].rank_score = lowered > 0.0F ? lowered : 0.0F;
            // One match is enough: a third copy loses the penalty once, not once for each earlier
            // copy.
            break;
        }
    }
}

// Removes hits that another hit replaces, as told by a "supersedes" property or by an outgoing
// graph edge. Only notes still in the list can replace others, so a newer note that was filtered
// out earlier does not hide the older one. All ids are collected before anything is erased: if A
// replaces B and B replaces C, both B and C go, even though B itself is removed.
std::expected<void, RuntimeError> suppress_superseded(std::vector<RecallHit>& hits, const Runtime& runtime,
                                                      std::string_view namespace_) {
    std::unordered_set<Uuid> superseded;
    for (const RecallHit& hit : hits) {
        const auto& props = hit.note.properties;
        if (!props || !props->is_object()) continue;
        auto it = props->find("supersedes");
        if (it == props->end() || !it->is_string()) continue;
        const std::string& value = it->get_ref<const std::string&>();
        // A complete id is recorded even if that note is not among the hits; it then simply
        // matches nothing when erasing.
        if (auto id = parse_uuid_any_form(value)) {
            superseded.insert(*id);
            continue;
        }
        // Anything that does not parse as a whole id is tried as the beginning of one. It is
        // looked up among the current hits, and the first match in list order is taken.
        const std::string prefix = detail::unicode_lower(value);
        for (const RecallHit& other : hits) {
            if (format_uuid(other.note.id).starts_with(prefix)) {
                superseded.insert(other.note.id);
                break;
            }
        }
    }
    auto store = runtime.graph_store(namespace_);
    if (!store) return std::unexpected(std::move(store.error()));
    std::vector<Uuid> ids;
    ids.reserve(hits.size());
    for (const RecallHit& hit : hits) ids.push_back(hit.note.id);
    if (!ids.empty()) {
        // Edges are fetched for all hits in one query, which is skipped when there are no hits.
        auto targets = (*store)->edge_targets(ids, {EdgeRelation::Supersedes});
        if (!targets) return std::unexpected(RuntimeError(std::move(targets.error())));
        superseded.insert(targets->begin(), targets->end());
    }
    if (superseded.empty()) return {};
    std::erase_if(hits, [&](const RecallHit& hit) { return superseded.contains(hit.note.id); });
    return {};
}

// Runs the whole pipeline for one request. The order of the steps matters: penalties and
// suppression must come before sorting, and sorting before the limit and the content budget, so
// that the cuts remove the lowest-ranked of the remaining notes.
std::expected<json, RuntimeError> handle_recall(const MemoryPack& pack, const Runtime& runtime, const json& arguments,
                                                std::string_view namespace_) {
    auto params = parse_recall_params(arguments);
    if (!params) return std::unexpected(std::move(params.error()));
    RecallPhases phases;

    // The trimmed copy is what gets checked, routed and searched from here on, so surrounding
    // whitespace does not count towards the length check.
    const std::string query(trim_unicode_whitespace(params->query));
    if (query.empty()) return std::unexpected(RuntimeError::invalid_input("query must not be empty"));
    if (auto ok = check_query_length(query); !ok) return std::unexpected(std::move(ok.error()));
    if (!is_meaningful_query(query))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("query {} does not contain enough meaningful content (must have at least 2 alphabetic or "
                        "CJK characters and not consist of repeated characters)",
                        quoted_input(query))));
    if (params->memory_type)
        if (auto ok = validate_memory_type(*params->memory_type); !ok) return std::unexpected(std::move(ok.error()));
    std::optional<FusionStrategy> requested_strategy;
    if (params->fusion_strategy) {
        auto parsed = parse_fusion_strategy(*params->fusion_strategy);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        requested_strategy = std::move(*parsed);
    }

    // Settings are layered: the request's configuration or the pack's, then the single-value
    // overrides, then the strategy. Validation follows the merge, so it sees the combination that
    // will really be used.
    RecallConfig config = effective_config(pack, params->config);
    if (params->min_score) config.min_score = *params->min_score;
    if (params->min_salience) config.min_salience = *params->min_salience;
    if (requested_strategy) {
        // Asking for the weighted strategy when it is already configured keeps the configured
        // weights. They must be copied out before the assignment below, because `configured`
        // points into the object being overwritten.
        const auto* configured = std::get_if<FusionStrategy::Weighted>(&config.fuse_strategy.value);
        if (configured && std::holds_alternative<FusionStrategy::Weighted>(requested_strategy->value))
            requested_strategy = FusionStrategy{FusionStrategy::Weighted{configured->weights}};
        config.fuse_strategy = std::move(*requested_strategy);
    }
    if (auto ok = validate_recall_config(config); !ok) return std::unexpected(std::move(ok.error()));

    // A score floor given in the request takes precedence over min_score for the final cut, though
    // min_score has still been validated above.
    const double floor_value = params->score_floor ? static_cast<double>(*params->score_floor) : config.min_score;
    auto floor = effective_min_score(floor_value);
    if (!floor) return std::unexpected(std::move(floor.error()));

    std::size_t limit = 0;
    // top_k takes precedence over limit, and both are capped at 200. A limit of 0 is raised to 1,
    // whereas a top_k of 0 stays 0; with neither given, 10 results are returned.
    if (params->top_k) {
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(*params->top_k, kRecallLimitCap));
    } else {
        const std::uint64_t given = params->limit.value_or(10);
        limit = given == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(given, kRecallLimitCap));
    }

    // The caps are set on a local copy and bound the work of one request, whatever the
    // configuration asks for. They have to precede candidate_count_for, which reads
    // max_recall_candidates.
    ScoringConfig scoring = scoring_config_or_default(config);
    scoring.max_recall_candidates = std::min<std::uint64_t>(scoring.max_recall_candidates, 500);
    scoring.default_recall_limit = std::min<std::uint64_t>(scoring.default_recall_limit, 200);
    scoring.default_token_budget = std::min(scoring.default_token_budget, kMaxRecallTokenBudget);

    const bool is_cjk = scoring.enable_cjk_routing && is_cjk_query(query);
    const std::uint32_t candidate_count = candidate_count_for(config, limit, scoring);
    phases.line("setup");

    auto fts_gather = gathering_settings(config);
    if (!fts_gather) return std::unexpected(std::move(fts_gather.error()));

    auto gathered = gather_candidates(pack, runtime, namespace_, query, scoring, *fts_gather, params->embedding_model,
                                      candidate_count, is_cjk, std::nullopt);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    {
        // Counts list entries and not distinct notes, so a note found by text and by one model
        // adds two.
        std::uint64_t n = gathered->text_hits.size();
        for (const auto& m : gathered->vector.per_model) n += m.candidates.size();
        phases.line("candidates", n);
    }
    // Taken from the gathering result instead of `is_cjk`, so the reply reports what gathering
    // recorded and not merely what was asked for.
    const bool cjk_routed = gathered->vector.cjk_routed;

    auto hydrated = hydrate_candidates(runtime, namespace_, *gathered);
    if (!hydrated) return std::unexpected(std::move(hydrated.error()));
    phases.line("hydration", hydrated->notes_by_id.size());

    const auto best = best_similarities(gathered->vector);
    const auto fused = fuse_recall_candidates(*gathered, hydrated->hydrated_ids, config, candidate_count);
    phases.line("fusion", fused.size());
    if (fused.empty()) return json::array();

    RelevanceList raw;
    raw.reserve(fused.size());
    for (const FusedCandidate& f : fused)
        raw.emplace_back(f.note_id, static_cast<float>(fixed_to_number(f.fused_score)));
    // The strategy is read from the merged configuration, so overriding it in a request also
    // changes how relevance is normalized.
    const bool rrf = std::holds_alternative<FusionStrategy::Rrf>(config.fuse_strategy.value);
    const auto relevance =
        rrf ? normalize_relevance_minmax(std::move(raw), scoring) : normalize_relevance_scaled(std::move(raw), scoring);

    // Read once, so that all notes of this request are aged against the same instant. Times are in
    // microseconds, and dividing by 1000 gives the milliseconds that scoring expects.
    const std::int64_t now = now_micros();
    const std::int64_t now_ms = now / 1000;
    std::vector<std::string> entity_names;
    if (params->entity_names)
        for (const std::string& name : *params->entity_names) entity_names.push_back(detail::unicode_lower(name));
    const RecallObjectives objectives = build_recall_objectives(config);

    std::vector<RecallHit> hits;
    hits.reserve(fused.size());
    // Each fused candidate must pass every test below to become a hit. A rejected one is not
    // replaced, so the reply can hold fewer notes than the limit.
    for (const FusedCandidate& f : fused) {
        auto rel = relevance.find(f.note_id);
        if (rel == relevance.end()) continue;
        auto similarity = best.find(f.note_id);
        // Applies to notes that a vector search found; one found by text alone has no similarity
        // and is not held to this threshold.
        if (similarity != best.end() && scoring.min_raw_relevance > similarity->second) continue;
        // Taking the node out of the map lets the note be moved instead of copied. The map loses
        // the entry even if a later test rejects the note, so notes_by_id must not be relied on
        // after this loop.
        auto node = hydrated->notes_by_id.extract(f.note_id);
        if (node.empty()) continue;
        Note note = std::move(node.mapped());
        if (!passes_note_filters(note, *params)) continue;
        // Neutral values stand in for scoring only. The reply reads the note's own optional fields
        // and shows null where they were unset.
        const double salience = note.salience.value_or(0.5);
        const double decay = note.decay_factor.value_or(0.01);
        if (config.min_salience > salience) continue;
        const std::string* type = note_memory_type(note);
        const ScoringInput input{type ? std::string_view(*type) : std::string_view("episodic"),
                                 note.content,
                                 entity_names,
                                 note.created_at / 1000,
                                 now_ms,
                                 static_cast<float>(salience),
                                 static_cast<float>(decay),
                                 rel->second};
        const float composite = adjusted_composite_score(input, scoring);
        // 86400000000 microseconds make a day, so a note 43200000000 microseconds old has an age
        // of 0.5. A creation time in the future counts as age 0.
        const double age_days = static_cast<double>(std::max<std::int64_t>(now - note.created_at, 0)) / 86400000000.0;
        // Computed even without reranker weights, because the breakdown in the reply comes from
        // here. The candidate's total is not used for ranking.
        ScoredCandidate scored = score_candidate(config, objectives, rel->second, salience, decay, age_days);
        float rank_score = composite;
        // Configured weights replace the composite score entirely; the two are not blended.
        if (!config.reranker_weights.empty()) {
            // The two flags are derived by exclusion: a candidate not found by vectors alone
            // counts as a text match, and one not found by text alone as a vector match. One found
            // by both sets both flags.
            const RerankFeatures features{rel->second, scored.breakdown.salience_decayed, scored.breakdown.temporal,
                                          f.source != CandidateSource::Vector, f.source != CandidateSource::Text};
            rank_score = static_cast<float>(reranker_weighted_score(features, config.reranker_weights));
        }
        if (rank_score < *floor) continue;
        RecallHit hit;
        // `type` points into this note's properties, so it must not be used past this move.
        hit.note = std::move(note);
        hit.has_vector_score = similarity != best.end();
        hit.vector_score = hit.has_vector_score ? similarity->second : 0.0F;
        hit.breakdown = scored.breakdown;
        hit.rank_score = rank_score;
        // The displayed score is the raw similarity where there is one, and the rank score
        // otherwise. A note with similarity 0.82 and rank score 0.4 shows 0.82 but is still
        // ordered by 0.4. Being set before the penalty step, it does not reflect a later
        // reduction.
        const float shown = hit.has_vector_score ? hit.vector_score : rank_score;
        hit.score = std::isnan(shown) ? shown : std::clamp(shown, 0.0F, 1.0F);
        hits.push_back(std::move(hit));
    }
    phases.line("scoring", hits.size());

    // A zero prefix length must skip this step: every prefix would be empty and all hits after the
    // first would count as repeats.
    if (scoring.mmr_penalty > 0.0F && scoring.mmr_prefix_len > 0)
        apply_mmr_penalty(hits, static_cast<std::size_t>(scoring.mmr_prefix_len), scoring.mmr_penalty);
    phases.line("mmr", hits.size());
    if (scoring.enable_supersedes_suppression)
        if (auto ok = suppress_superseded(hits, runtime, namespace_); !ok)
            return std::unexpected(std::move(ok.error()));
    phases.line("supersedes", hits.size());

    // Equal rank scores fall back to the note id, so the same set of hits gives the same order
    // from one call to the next.
    std::stable_sort(hits.begin(), hits.end(), [](const RecallHit& a, const RecallHit& b) {
        if (a.rank_score > b.rank_score) return true;
        if (a.rank_score < b.rank_score) return false;
        return a.note.id < b.note.id;
    });
    // The count limit comes before the budget, so a note dropped for its size is not replaced by
    // one ranked below the limit.
    if (hits.size() > limit) hits.resize(limit);
    const std::uint64_t budget = recall_content_budget(scoring);
    std::uint64_t used = 0;
    // A note that does not fit is skipped, and smaller ones after it may still be kept. With a
    // budget of 16000 and 15000 used, a note of 2000 is dropped while a following one of 900
    // stays. The full content size counts, in bytes, even when the reply shortens the text. `used`
    // is captured by reference because the predicate relies on a running sum.
    std::erase_if(hits, [&](const RecallHit& hit) {
        if (used + hit.note.content.size() > budget) return true;
        used += hit.note.content.size();
        return false;
    });

    // A request can switch the breakdown on but cannot switch it off when the configuration
    // includes it.
    const bool include_breakdown = config.include_breakdown || params->include_breakdown.value_or(false);
    const bool full_content = params->full_content.value_or(true);
    std::vector<json> results;
    results.reserve(hits.size());
    for (const RecallHit& hit : hits) {
        const Note& note = hit.note;
        json item = json::object();
        if (include_breakdown) item["breakdown"] = serialize_score_breakdown(hit.breakdown);
        if (cjk_routed) item["cjk_routed"] = true;
        // Content of exactly 200 characters is returned whole; at 201 the last one gives way to an
        // ellipsis, so the mark appears only where something was cut.
        if (!full_content && char_count(note.content) > kShortContentChars)
            item["content"] = std::string(first_chars(note.content, kShortContentChars)) + "\u2026";
        else
            item["content"] = note.content;
        item["created_at"] = format_timestamp_rfc3339(note.created_at);
        item["decay_factor"] = optional_number(note.decay_factor);
        const std::string* type = note_memory_type(note);
        item["memory_type"] = type ? json(*type) : json(nullptr);
        item["note_id"] = format_uuid(note.id);
        item["rank_score"] = detail::json_number(static_cast<double>(hit.rank_score));
        // Null tells a note found by text alone from one whose similarity is really 0.
        item["raw_score"] =
            hit.has_vector_score ? detail::json_number(static_cast<double>(hit.vector_score)) : json(nullptr);
        item["salience"] = optional_number(note.salience);
        item["score"] = detail::json_number(static_cast<double>(hit.score));
        results.push_back(std::move(item));
    }
    // The shape of the reply changes here: an object with "candidates" and "results" instead of a
    // plain array. It takes both the breakdown and more than one model, so a reader of the reply
    // must accept either form.
    if (include_breakdown && gathered->vector.per_model.size() > 1) {
        json per_model = json::array();
        for (const auto& model : gathered->vector.per_model) {
            json list = json::array();
            for (const VectorCandidate& c : model.candidates) list.push_back(vector_entry(c));
            per_model.push_back(json{{"hits", std::move(list)}, {"model", model.model}});
        }
        return json{{"candidates", json{{"vector_candidates_per_model", std::move(per_model)}}},
                    {"results", values_to_json_array(std::move(results))}};
    }
    json reply = values_to_json_array(std::move(results));
    phases.line("serialize", reply.size());
    phases.total();
    return reply;
}

// ---- sub-verbs ----

namespace {

// Used as a field check, where a text means rejection and nullopt acceptance. sub_verb_config
// dereferences its own parse of the same value and depends on bad input having been refused here.
std::optional<std::string> check_recall_sub_config(const json& value) {
    if (auto read = deserialize_recall_config(value); !read) return read.error();
    return std::nullopt;
}

// Checks the outer array only. The elements may have any type, since the rerank handler reads them
// with fallbacks.
std::optional<std::string> check_rerank_candidates(const json& value) {
    if (!value.is_array()) return json_record::invalid_type(value, "a sequence");
    return std::nullopt;
}

// The handlers fetch fields by position, so reordering or inserting an entry in these tables means
// changing the matching index in the handler.
constexpr Field kEmbedFields[] = {
    {"query", FieldType::Text, Presence::Required},
    {"include_embeddings", FieldType::Bool, Presence::Defaulted},
};
constexpr RecordSpec kEmbedSpec{"EmbedParams", kEmbedFields, UnknownKeys::Ignore};

// The first four entries must stay in step with the `keys` array in handle_recall_score, and
// "config" must stay at slot 4.
constexpr Field kScoreFields[] = {
    {"rrf", FieldType::F64, Presence::Required},
    {"salience", FieldType::F64, Presence::Required},
    {"decay_factor", FieldType::F64, Presence::Required},
    {"age_days", FieldType::F64, Presence::Required},
    {"config", FieldType::Any, Presence::Optional, check_recall_sub_config},
};
constexpr RecordSpec kScoreSpec{"ScoreParams", kScoreFields, UnknownKeys::Ignore};

// handle_recall_rerank reads the candidates from slot 0 and the configuration from slot 1.
constexpr Field kRerankFields[] = {
    {"candidates", FieldType::Any, Presence::Required, check_rerank_candidates},
    {"config", FieldType::Any, Presence::Optional, check_recall_sub_config},
};
constexpr RecordSpec kRerankSpec{"RerankParams", kRerankFields, UnknownKeys::Ignore};

// The configuration of a sub-verb: its `config` when given, else the pack's;
// validated.
std::expected<RecallConfig, RuntimeError> sub_verb_config(const MemoryPack& pack, const json_record::Record& record,
                                                          std::size_t slot) {
    RecallConfig config = record.has(slot) ? *deserialize_recall_config(*record.raw(slot)) : pack.recall_config();
    if (auto ok = validate_recall_config(config); !ok) return std::unexpected(std::move(ok.error()));
    return config;
}

struct PreparedSubVerb {
    RecallParams params;
    RecallConfig config;
    std::uint32_t candidate_count = 0;
    GatheredCandidates gathered;
    HydratedCandidates hydrated;
};

// Does the common work of the candidates and fuse verbs: parse, merge settings, gather and
// hydrate. It is plainer than a full recall: the query is not trimmed or tested for meaning, CJK
// routing is off, and overrides such as top_k or the fusion strategy are not applied. The memory
// type is validated just for fuse, the verb that filters by it.
std::expected<PreparedSubVerb, RuntimeError> prepare_sub_verb(const MemoryPack& pack, const Runtime& runtime,
                                                              const json& arguments, std::string_view namespace_,
                                                              bool check_memory_type) {
    PreparedSubVerb out;
    auto params = parse_recall_params(arguments);
    if (!params) return std::unexpected(std::move(params.error()));
    out.params = std::move(*params);
    if (auto ok = check_query_length(out.params.query); !ok) return std::unexpected(std::move(ok.error()));
    if (check_memory_type && out.params.memory_type)
        if (auto ok = validate_memory_type(*out.params.memory_type); !ok) return std::unexpected(std::move(ok.error()));
    out.config = effective_config(pack, out.params.config);
    if (out.params.min_score) out.config.min_score = *out.params.min_score;
    if (out.params.min_salience) out.config.min_salience = *out.params.min_salience;
    if (auto ok = validate_recall_config(out.config); !ok) return std::unexpected(std::move(ok.error()));
    // The default is 10 and the cap 100. The value only feeds the candidate count, so these verbs
    // do not cut their output to it.
    const std::uint64_t limit = out.params.limit ? std::min<std::uint32_t>(*out.params.limit, 100) : 10;
    const ScoringConfig scoring = scoring_config_or_default(out.config);
    out.candidate_count = candidate_count_for(out.config, limit, scoring);
    auto fts_gather = gathering_settings(out.config);
    if (!fts_gather) return std::unexpected(std::move(fts_gather.error()));
    auto gathered = gather_candidates(pack, runtime, namespace_, out.params.query, scoring, *fts_gather,
                                      out.params.embedding_model, out.candidate_count, false, 200);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    out.gathered = std::move(*gathered);
    auto hydrated = hydrate_candidates(runtime, namespace_, out.gathered);
    if (!hydrated) return std::unexpected(std::move(hydrated.error()));
    out.hydrated = std::move(*hydrated);
    return out;
}

// For salience 0.8, decay 0.01 and age 100, the exponential model gives about 0.294 and the
// hyperbolic one 0.4. The power law ignores the decay factor and halves the salience when the age
// equals the half-life: 0.8 at age 30 with a half-life of 30 gives 0.4.
double decayed_salience(const RecallConfig& config, double salience, double decay, double age) {
    switch (config.decay_model.kind) {
        case DecayModel::Kind::Exponential: return salience * std::exp(-decay * age);
        case DecayModel::Kind::Hyperbolic: return salience / (decay * age + 1.0);
        case DecayModel::Kind::PowerLaw: {
            const double h = config.decay_model.half_life_days;
            return salience * h / (age + h);
        }
        case DecayModel::Kind::None: break;
    }
    return salience;
}

// A non-object, a missing key and a value that is not a number all give the fallback, so a
// malformed candidate is scored with defaults instead of failing the request.
double member_number(const json& object, const char* key, double fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::expected<json, RuntimeError> handle_recall_embed(const MemoryPack& pack, const json& arguments) {
    auto record = json_record::read_record(kEmbedSpec, arguments);
    if (!record) return std::unexpected(RuntimeError::invalid_input(std::move(record.error())));
    const std::string query = *record->text(0);
    const bool include = record->boolean(1).value_or(false);
    const Runtime& runtime = pack.runtime();
    const std::vector<std::string> models = runtime.registered_embedding_models();
    json engines = json::array();
    // Having no registered model is a normal answer with nulls, not an error.
    if (models.empty()) return json{{"embedding", nullptr}, {"engines", engines}, {"model", nullptr}};
    const std::string& default_model = runtime.default_model_name();
    std::optional<std::vector<float>> chosen;
    for (const std::string& model : models) {
        auto vector = runtime.embed_with_model(model, query);
        if (!vector) {
            // A failing model is listed with its error and the loop goes on, so one broken engine
            // does not hide the results of the others.
            engines.push_back(json{{"error", vector.error().to_string()}, {"model", model}});
            continue;
        }
        json engine{{"dimensions", vector->size()}, {"model", model}};
        if (include) engine["embedding"] = embedding_to_json(*vector);
        engines.push_back(std::move(engine));
        // The first success is kept until the default model succeeds and takes its place; if the
        // default fails, the earlier one stands. The move must come last, as the engine entry
        // above still reads the vector.
        if (!chosen || model == default_model) chosen = std::move(*vector);
    }
    // Reached when each model failed; the engines list then holds their errors.
    if (!chosen) return json{{"embedding", nullptr}, {"engines", std::move(engines)}, {"model", nullptr}};
    json reply{{"dimensions", chosen->size()}, {"engines", std::move(engines)}};
    if (include) reply["embedding"] = embedding_to_json(*chosen);
    return reply;
}

std::expected<json, RuntimeError> handle_recall_candidates(const MemoryPack& pack, const Runtime& runtime,
                                                           const json& arguments, std::string_view namespace_) {
    auto prepared = prepare_sub_verb(pack, runtime, arguments, namespace_, false);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const GatheredCandidates& g = prepared->gathered;
    json text = json::array();
    for (const TextHit& hit : g.text_hits) {
        // A text hit whose note could not be loaded is left out, so its rank may leave a gap in
        // the sequence.
        if (!prepared->hydrated.hydrated_ids.contains(hit.subject_id)) continue;
        text.push_back(json{{"note_id", format_uuid(hit.subject_id)},
                            {"rank", hit.position},
                            {"score", fixed_json(hit.score)},
                            {"snippet", optional_text(hit.snippet)},
                            {"title", optional_text(hit.title)}});
    }
    json vectors = json::array();
    json per_model = json::object();
    for (const auto& model : g.vector.per_model) {
        json list = json::array();
        for (const VectorCandidate& c : model.candidates) {
            // The flat list joins all models without merging, so a note found by two of them
            // appears twice.
            vectors.push_back(vector_entry(c));
            list.push_back(vector_entry(c));
        }
        per_model[model.model] = std::move(list);
    }
    json reply{{"candidate_limit", prepared->candidate_count},
               {"namespace", g.namespace_},
               {"text_candidates", std::move(text)},
               {"vector_candidates", std::move(vectors)}};
    // With a single model the grouped form would just repeat the flat list, so it is added from
    // two models up.
    if (g.vector.per_model.size() >= 2) reply["vector_candidates_per_model"] = std::move(per_model);
    return reply;
}

std::expected<json, RuntimeError> handle_recall_fuse(const MemoryPack& pack, const Runtime& runtime,
                                                     const json& arguments, std::string_view namespace_) {
    auto prepared = prepare_sub_verb(pack, runtime, arguments, namespace_, true);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    std::unordered_map<Uuid, const TextHit*> text_by_id;
    // The map stores pointers into prepared->gathered.text_hits, which must stay unchanged while
    // they are used. try_emplace keeps the first hit when an id occurs more than once.
    for (const TextHit& hit : prepared->gathered.text_hits) text_by_id.try_emplace(hit.subject_id, &hit);
    json entries = json::array();
    for (const FusedCandidate& f : fuse_recall_candidates(prepared->gathered, prepared->hydrated.hydrated_ids,
                                                          prepared->config, prepared->candidate_count)) {
        auto note = prepared->hydrated.notes_by_id.find(f.note_id);
        if (note == prepared->hydrated.notes_by_id.end()) continue;
        // Filtering comes after fusion, so the type and tag filters can leave fewer entries than
        // the candidate limit but do not alter the fused scores.
        if (!passes_note_filters(note->second, prepared->params)) continue;
        auto text = text_by_id.find(f.note_id);
        const TextHit* hit = text == text_by_id.end() ? nullptr : text->second;
        entries.push_back(json{{"fused_score", fixed_json(f.fused_score)},
                               {"note_id", format_uuid(f.note_id)},
                               {"snippet", hit ? optional_text(hit->snippet) : json(nullptr)},
                               {"source", candidate_source_name(f.source)},
                               {"title", hit ? optional_text(hit->title) : json(nullptr)}});
    }
    return json{{"candidate_limit", prepared->candidate_count},
                {"fused_candidates", std::move(entries)},
                {"strategy", serialize_fusion_strategy(prepared->config.fuse_strategy)}};
}

std::expected<json, RuntimeError> handle_recall_rerank(const MemoryPack& pack, const json& arguments) {
    auto record = json_record::read_record(kRerankSpec, arguments);
    if (!record) return std::unexpected(RuntimeError::invalid_input(std::move(record.error())));
    auto config = sub_verb_config(pack, *record, 1);
    if (!config) return std::unexpected(std::move(config.error()));
    json active = json::array();
    for (const auto& [name, weight] : select_active_rerankers(*config)) active.push_back(std::string(name));
    json reranked = json::array();
    // Works purely on the numbers the caller supplies, without looking up any note. Results keep
    // the order of the input and are not sorted by the new score.
    for (const json& candidate : *record->raw(0)) {
        // The array may hold anything, and indexing a const object needs the key to exist, hence
        // both tests. The id is passed back as it came, whatever its type.
        json note_id = candidate.is_object() && candidate.contains("note_id") ? candidate["note_id"] : json(nullptr);
        // Without weights each candidate still gets an entry, with score 0 and no parts, so the
        // output matches the input one to one.
        if (config->reranker_weights.empty()) {
            reranked.push_back(
                json{{"note_id", std::move(note_id)}, {"rerank_score", 0.0}, {"rerank_scores", json::object()}});
            continue;
        }
        const double age = member_number(candidate, "age_days", 0.0);
        constexpr double kLn2 = 0.6931471805599453;
        // An explicit "temporal" member wins; otherwise the value halves with every half-life. An
        // age of 30 with a half-life of 30 gives 0.5, and a missing age counts as 0 and gives 1.
        const double temporal =
            member_number(candidate, "temporal", std::exp(-kLn2 * age / config->temporal_half_life_days));
        std::string source;
        if (candidate.is_object())
            if (auto it = candidate.find("source"); it != candidate.end() && it->is_string()) source = *it;
        // A missing or unfamiliar source leaves both match flags false.
        const RerankFeatures features{member_number(candidate, "fused_score", 0.0),
                                      decayed_salience(*config, member_number(candidate, "salience", 0.0),
                                                       member_number(candidate, "decay_factor", 0.01), age),
                                      temporal, source == "text" || source == "both",
                                      source == "vector" || source == "both"};
        json scores = json::object();
        for (const auto& [name, w] : config->reranker_weights) {
            // Zero weights and names that match no feature are left out of the listed parts. A
            // feature of 0.6 with weight 0.5 is shown as 0.3.
            if (w == 0.0) continue;
            const std::optional<double> found = rerank_feature(features, name);
            if (!found) continue;
            const double feature = *found;
            scores[name] = detail::json_number(feature * w);
        }
        reranked.push_back(
            json{{"note_id", std::move(note_id)},
                 {"rerank_score", detail::json_number(reranker_weighted_score(features, config->reranker_weights))},
                 {"rerank_scores", std::move(scores)}});
    }
    return json{{"active_rerankers", std::move(active)}, {"reranked", std::move(reranked)}};
}

std::expected<json, RuntimeError> handle_recall_score(const MemoryPack& pack, const json& arguments) {
    auto record = json_record::read_record(kScoreSpec, arguments);
    if (!record) return std::unexpected(RuntimeError::invalid_input(std::move(record.error())));
    const char* keys[] = {"rrf", "salience", "decay_factor", "age_days"};
    double values[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        // The fields are required, so the dereference relies on read_record having refused a
        // record without them. The first non-finite value ends the request and is named in the
        // error.
        values[i] = *record->f64(i);
        if (!std::isfinite(values[i]))
            return std::unexpected(RuntimeError::invalid_input(
                fmt::format("{} must be a finite number, got {}", keys[i], format_float(values[i]))));
    }
    auto config = sub_verb_config(pack, *record, 4);
    if (!config) return std::unexpected(std::move(config.error()));
    const RecallObjectives objectives = build_recall_objectives(*config);
    // The arguments follow the order of `keys`: relevance, salience, decay, age in days. Unlike a
    // full recall, which takes just the breakdown from this function, this verb also reports the
    // total.
    const ScoredCandidate scored = score_candidate(*config, objectives, values[0], values[1], values[2], values[3]);
    return json{{"breakdown", serialize_score_breakdown(scored.breakdown)},
                {"total", detail::json_number(scored.total)}};
}

}  // namespace vantu::memory
