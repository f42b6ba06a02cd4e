/*
 * Combines, completes and reorders lists of knowledge hits. fuse_ann_hits merges a ranked list
 * with vector index hits by rank and leaves index-only ids as placeholders with an empty slug;
 * load_hit_rows then fills those from the store and removes the ones it could not fill.
 * embedding_rerank blends the existing scores with the similarity of each hit's name and
 * description to the query, so it needs hits whose text is already loaded.
 */
#include "vantu/pack_knowledge/hits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "vantu/embed/service.hpp"
#include "vantu/fusion/fused_hit.hpp"
#include "vantu/pack_knowledge/records.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

namespace {

// Reciprocal-rank offset of the fusion.
constexpr std::uint64_t kHitFusionK = 60;

// The column as text, or nothing when it holds anything else.
std::optional<std::string> hit_column_text(const SqlRow& row, std::string_view name) {
    const SqlValue* v = row.get(name);
    const std::string* t = v ? v->as_text() : nullptr;
    return t ? std::optional<std::string>(*t) : std::nullopt;
}

// True when the tags text is a JSON list of texts holding "type:domain".
bool hit_tags_mark_domain(const std::optional<std::string>& tags) {
    if (!tags) return false;
    auto parsed = json_record::parse_text(*tags);
    if (!parsed || !parsed->is_array()) return false;
    bool domain = false;
    for (const auto& tag : *parsed) {
        // One element that is not text disqualifies the whole list, even if the marker was already
        // found.
        if (!tag.is_string()) return false;
        if (tag.get_ref<const std::string&>() == kDomainTag) domain = true;
    }
    return domain;
}

// The hits' rows keyed by their text id.
std::unordered_map<std::string, const SqlRow*> hit_rows_by_id(const std::vector<SqlRow>& rows) {
    std::unordered_map<std::string, const SqlRow*> out;
    for (const auto& row : rows) {
        // The first row wins when an id repeats. The map points into rows, which must stay alive
        // and unmoved while the map is used.
        if (auto id = hit_column_text(row, "id")) out.emplace(std::move(*id), &row);
    }
    return out;
}

void fill_hit_common(KnowledgeHit& hit, const SqlRow& row) {
    // A row without a slug leaves the hit a placeholder, so load_hit_rows still treats it as
    // unfilled.
    hit.slug = hit_column_text(row, "slug").value_or("");
    hit.name = hit_column_text(row, "name").value_or("");
    hit.description = hit_column_text(row, "description");
    hit.tags = hit_column_text(row, "tags");
}

// Ids of the hits that are still placeholders, in list order.
std::vector<std::string> placeholder_ids(const std::vector<KnowledgeHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& hit : hits) {
        if (hit.slug.empty()) ids.push_back(hit.id);
    }
    return ids;
}

float hit_cosine(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different lengths have no meaningful angle and count as unrelated.
    if (a.size() != b.size()) return 0.0F;
    float dot = 0.0F;
    float na = 0.0F;
    float nb = 0.0F;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const float norms = std::sqrt(na) * std::sqrt(nb);
    // Written as a negated comparison so that a NaN norm also returns 0, as do near-zero vectors.
    // For (3, 4) and (4, 3) the result is 24 / 25 = 0.96.
    if (!(norms >= 1e-8F)) return 0.0F;
    return dot / norms;
}

}  // namespace

void sort_hits(std::vector<KnowledgeHit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const KnowledgeHit& a, const KnowledgeHit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.slug < b.slug;
    });
}

std::string_view cut_for_embedding(std::string_view text) { return utf8_prefix(text, kMaxEmbedTextBytes); }

// Reciprocal rank fusion: both lists must arrive best first, because only positions count and the
// incoming scores are not used. The result is ordered by fused score, with ties by id.
void fuse_ann_hits(std::vector<KnowledgeHit>& hits, std::span<const KnowledgeAnnHit> ann, float min_score) {
    std::vector<std::string> ann_ids;
    ann_ids.reserve(ann.size());
    for (const auto& a : ann) ann_ids.push_back(format_uuid(a.id));
    const int lists = (hits.empty() ? 0 : 1) + (ann_ids.empty() ? 0 : 1);

    struct Fused {
        std::string id;
        std::int64_t sum = 0;
    };
    std::vector<Fused> fused;
    std::unordered_map<std::string, std::size_t> slot;
    auto walk = [&](std::size_t n, auto id_at) {
        std::unordered_set<std::string_view> seen;
        for (std::size_t r = 1; r <= n; ++r) {
            const std::string& id = id_at(r - 1);
            // A repeated id counts once per list, at its best rank; the repeat still uses up a
            // rank, so later ids are not moved up.
            if (!seen.insert(id).second) continue;
            auto [it, fresh] = slot.try_emplace(id, fused.size());
            if (fresh) fused.push_back(Fused{id, 0});
            Fused& f = fused[it->second];
            // Sums are kept as integers with 32 fractional bits, so ties compare exactly and do
            // not hang on float rounding.
            f.sum = fixed_add(f.sum, fixed_reciprocal(kHitFusionK + r));
        }
    };
    walk(hits.size(), [&](std::size_t i) -> const std::string& { return hits[i].id; });
    walk(ann_ids.size(), [&](std::size_t i) -> const std::string& { return ann_ids[i]; });
    std::sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) {
        if (a.sum != b.sum) return a.sum > b.sum;
        return a.id < b.id;
    });

    std::unordered_map<std::string, std::size_t> input;
    // Keeps the first hit of a repeated id. Ids in fused are unique, so each hit is moved out at
    // most once below.
    for (std::size_t i = 0; i < hits.size(); ++i) input.try_emplace(hits[i].id, i);
    // The highest possible sum is rank 1 in each non-empty list, or lists / 61. With two lists, an
    // id first in both scores 1, an id first in one and absent from the other scores 0.5, and
    // ranks 1 and 2 give about 0.992.
    const float scale = static_cast<float>(lists) / 61.0F;
    std::vector<KnowledgeHit> out;
    out.reserve(fused.size());
    for (const auto& f : fused) {
        const float value = f.sum >= kFixedMax ? std::numeric_limits<float>::infinity()
                                               : static_cast<float>(static_cast<double>(f.sum) / 4294967296.0);
        const float normalised = lists == 0 ? 0.0F : std::clamp(value / scale, 0.0F, 1.0F);
        if (min_score > normalised) continue;
        KnowledgeHit hit;
        if (auto it = input.find(f.id); it != input.end()) {
            hit = std::move(hits[it->second]);
        } else {
            hit.id = f.id;
        }
        hit.score = normalised;
        out.push_back(std::move(hit));
    }
    hits = std::move(out);
}

// Looks up placeholders among the atoms first and sends only the remaining ids to the domains, so
// an id present in both is taken as an atom. Hits that already have a slug are left as they are.
void load_hit_rows(const Runtime& runtime, std::string_view ns, std::vector<KnowledgeHit>& hits) {
    std::vector<std::string> ids = placeholder_ids(hits);
    if (ids.empty()) return;
    KnowledgeStore store(runtime);
    if (!store.open_reader("hit rows reader")) return;

    auto atoms = store.hit_atom_rows(ns, ids, "hit rows atoms");
    if (atoms) {
        const auto by_id = hit_rows_by_id(*atoms);
        for (auto& hit : hits) {
            if (!hit.slug.empty()) continue;
            auto it = by_id.find(hit.id);
            if (it == by_id.end()) continue;
            const SqlRow& row = *it->second;
            fill_hit_common(hit, row);
            hit.status = hit_column_text(row, "status");
            const SqlValue* finalized = row.get("finalized");
            const std::int64_t* flag = finalized ? finalized->as_integer() : nullptr;
            // A missing, null or non-integer column counts as not finalized.
            hit.finalized = flag && *flag == 1;
            hit.is_domain = hit_tags_mark_domain(hit.tags);
        }
    }

    // Collected again because the atom pass may have filled some of the hits.
    ids = placeholder_ids(hits);
    if (!ids.empty()) {
        auto domains = store.hit_domain_rows(ns, ids, "hit rows domains");
        if (domains) {
            const auto by_id = hit_rows_by_id(*domains);
            for (auto& hit : hits) {
                if (!hit.slug.empty()) continue;
                auto it = by_id.find(hit.id);
                if (it == by_id.end()) continue;
                fill_hit_common(hit, *it->second);
                hit.finalized = false;
                hit.is_domain = true;
            }
        }
    }
    // What is still without a slug matched no usable row, or its query failed; a failed query is
    // not reported to the caller.
    std::erase_if(hits, [](const KnowledgeHit& hit) { return hit.slug.empty(); });
}

std::optional<std::vector<float>> embed_similarities(const Runtime& runtime, std::string_view query,
                                                     std::span<const std::string> texts) {
    if (texts.empty() || runtime.default_model_name().empty()) return std::nullopt;
    std::vector<std::string> batch;
    batch.reserve(texts.size() + 1);
    // The query goes first in the batch, so vector i belongs to texts[i - 1] and the loop below
    // starts at 1.
    batch.emplace_back(cut_for_embedding(query));
    for (const auto& text : texts) batch.emplace_back(cut_for_embedding(text));
    auto vectors = runtime.embed_batch(batch);
    // A count mismatch would pair texts with the wrong vectors, so the whole result is given up.
    if (!vectors || vectors->size() != batch.size()) return std::nullopt;
    std::vector<float> out;
    out.reserve(texts.size());
    for (std::size_t i = 1; i < vectors->size(); ++i) out.push_back(hit_cosine(vectors->front(), (*vectors)[i]));
    return out;
}

void embedding_rerank(const Runtime& runtime, std::string_view query, std::vector<KnowledgeHit>& hits, float alpha) {
    if (hits.empty()) return;
    std::vector<std::string> texts;
    texts.reserve(hits.size());
    for (const auto& hit : hits) texts.push_back(hit.name + " " + hit.description.value_or(""));
    auto cosines = embed_similarities(runtime, query, texts);
    // Without embeddings the scores and the order stay as they were.
    if (!cosines) return;
    float m = 0.0F;
    for (const auto& hit : hits) {
        if (!std::isnan(hit.score)) m = std::max(m, hit.score);
    }
    // The lower bound avoids dividing by zero when no score is positive.
    m = std::max(m, 1e-6F);
    for (std::size_t i = 0; i < hits.size(); ++i)
        hits[i].score = (hits[i].score / m) * alpha + (1.0F - alpha) * ((*cosines)[i] > 0.0F ? (*cosines)[i] : 0.0F);
    sort_hits(hits);
}

}  // namespace vantu::knowledge
