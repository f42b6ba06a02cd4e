/*
 * Connects the knowledge pack to a vector index: warming passes on the worker, loader and shared
 * state held by KnowledgeAnn, and ann_query searches that same state. Both sides build the key
 * from a namespace and a model name, so a query has to use the pair that was warmed.
 */
#include "vantu/pack_knowledge/ann.hpp"

#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/types/log.hpp"

namespace vantu::knowledge {

namespace {

// Loads the embedding model by embedding one text; the outcome is dropped.
constexpr std::string_view kEmbedderWarmText = "__vantu_knowledge_warm__";

}  // namespace

KnowledgeAnn::KnowledgeAnn(AnnLoader loader) : loader_(std::move(loader)) { state_.store_snapshots_on(worker_); }

KnowledgeAnn::~KnowledgeAnn() = default;

void ensure_vamana_warming(const Runtime& runtime, std::string_view ns, KnowledgeAnn& ann) {
    const std::string& model = runtime.default_model_name();
    if (model.empty()) return;
    schedule_ann_warm(ann.worker(), runtime, ann.loader(), ann.state(), ann_key(ns, model));
}

std::optional<std::vector<KnowledgeAnnHit>> ann_query(const KnowledgeAnn& ann, std::string_view ns,
                                                      std::string_view model, std::span<const float> query,
                                                      std::size_t k) {
    auto found = ann.state().search(ann_key(ns, model), query, k);
    if (!found) return std::nullopt;
    std::vector<KnowledgeAnnHit> hits;
    // Callers can tell two cases apart: no result from the state returned nullopt above, while a
    // search that failed is logged and comes back as an empty list.
    if (!*found) {
        log_warn(kKnowledgeAnn.log_target, "vamana ANN search failed", {{"error", found->error().to_string()}});
        return hits;
    }
    hits.reserve((*found)->size());
    for (const AnnHit& hit : **found) hits.push_back({hit.id, hit.score});
    return hits;
}

void KnowledgePack::warmup() const {
    warm_ann_from_snapshots(runtime_, ann_->loader(), ann_->state());
    if (runtime_.default_model_name().empty()) return;
    // The task owns a clone of the runtime, so it does not refer back to this pack when it runs.
    ann_->worker().post([rt = runtime_.clone()] { (void)rt.embed_text(kEmbedderWarmText); });
}

}  // namespace vantu::knowledge
