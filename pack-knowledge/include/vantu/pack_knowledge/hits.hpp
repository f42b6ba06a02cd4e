// Ranked results of the knowledge search: the hit record that term passes
// make, and the steps that refine a hit list afterwards — fusion with the
// nearest-neighbour ranking, filling in rows of hits only that ranking
// found, and the re-rank by embedding similarity. None of them fails: a
// missing model, a failed embedding or a failed read leaves the list as it
// was.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::knowledge {

// One found atom or domain.
struct KnowledgeHit {
    std::string id;  // lower-case hyphenated UUID text
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> tags;
    std::optional<std::string> status;
    float score = 0.0F;
    bool finalized = false;
    bool is_domain = false;
};

// Hit order: score descending, equal scores by slug ascending (bytes). Stable.
void sort_hits(std::vector<KnowledgeHit>& hits);

// One nearest-neighbour result: an atom and its cosine similarity (floored at 0).
struct KnowledgeAnnHit {
    Uuid id;
    float score = 0.0F;
};

// Reciprocal-rank fusion (60 + rank) of the hits' order with the neighbours'
// order, normalised so that first in every non-empty list is 1.0; entries
// below `min_score` are dropped; neighbours without a hit become
// placeholders (empty slug) scored by the fusion.
void fuse_ann_hits(std::vector<KnowledgeHit>& hits, std::span<const KnowledgeAnnHit> ann, float min_score);

// Fills the placeholders from the live atoms, then the live domains, of the
// namespace; placeholders found in neither are removed.
void load_hit_rows(const Runtime& runtime, std::string_view ns, std::vector<KnowledgeHit>& hits);

// The cosine of each text's vector with the query's, from one batch of the
// default model; nothing without texts, without a model or when embedding
// fails.
std::optional<std::vector<float>> embed_similarities(const Runtime& runtime, std::string_view query,
                                                     std::span<const std::string> texts);

// Blends each score (scaled by the largest) with the similarity of
// "{name} {description}" to the query: alpha * s / max + (1 - alpha) *
// max(cos, 0); then sorts in hit order. Unchanged without similarities.
void embedding_rerank(const Runtime& runtime, std::string_view query, std::vector<KnowledgeHit>& hits, float alpha);

// The longest prefix of `text` of at most 32,768 bytes that ends on a UTF-8
// character boundary (the text itself when it is short enough): the form in
// which every text of the pack goes to the embedder.
std::string_view cut_for_embedding(std::string_view text);

}  // namespace vantu::knowledge
