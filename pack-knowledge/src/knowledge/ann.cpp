#include "vantu/pack_knowledge/ann.hpp"

#include "vantu/pack_knowledge/knowledge_pack.hpp"

namespace vantu::knowledge {

KnowledgeAnn::KnowledgeAnn() = default;
KnowledgeAnn::~KnowledgeAnn() = default;

void ensure_vamana_warming(const Runtime&, std::string_view, KnowledgeAnn&) {}

std::optional<std::vector<KnowledgeAnnHit>> ann_query(const KnowledgeAnn&, std::string_view, std::string_view,
                                                      std::span<const float>, std::size_t) {
    return std::nullopt;
}

void KnowledgePack::warmup() const {}

}  // namespace vantu::knowledge
