#include "vantu/pack_knowledge/hits.hpp"

#include <algorithm>

namespace vantu::knowledge {

void sort_hits(std::vector<KnowledgeHit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const KnowledgeHit& a, const KnowledgeHit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.slug < b.slug;
    });
}

void fuse_ann_hits(std::vector<KnowledgeHit>&, std::span<const KnowledgeAnnHit>, float) {}

void load_hit_rows(const Runtime&, std::string_view, std::vector<KnowledgeHit>&) {}

std::optional<std::vector<float>> embed_similarities(const Runtime&, std::string_view, std::span<const std::string>) {
    return std::nullopt;
}

void embedding_rerank(const Runtime&, std::string_view, std::vector<KnowledgeHit>&, float) {}

}  // namespace vantu::knowledge
