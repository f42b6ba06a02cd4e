// The knowledge pack's approximate-nearest-neighbour indexes: one in-memory
// graph per (namespace, embedding model) over the atom vectors of that
// model, loaded in the background on first use from its stored snapshot or
// built from the vector table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantu/pack_knowledge/hits.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::knowledge {

// Loaded graphs and the keys being loaded, shared by the pack and its
// background work.
class KnowledgeAnn {
public:
    KnowledgeAnn();
    ~KnowledgeAnn();
    KnowledgeAnn(const KnowledgeAnn&) = delete;
    KnowledgeAnn& operator=(const KnowledgeAnn&) = delete;
};

// Starts loading the graph of (namespace, default model) in the background
// unless it is loaded or loading; does nothing without a default model.
void ensure_vamana_warming(const Runtime& runtime, std::string_view ns, KnowledgeAnn& ann);

// The `k` atoms nearest to `query` in the loaded graph of (namespace, model),
// nearest first. Nothing when no graph is loaded; empty when the search
// failed (logged).
std::optional<std::vector<KnowledgeAnnHit>> ann_query(const KnowledgeAnn& ann, std::string_view ns,
                                                      std::string_view model, std::span<const float> query,
                                                      std::size_t k);

}  // namespace vantu::knowledge
