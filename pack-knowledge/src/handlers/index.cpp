#include <algorithm>
#include <limits>

#include "../handlers.hpp"
#include "vantu/pack_knowledge/ann.hpp"
#include "vantu/pack_knowledge/hits.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

constexpr jr::Field kIndexVerbFields[] = {
    {"ids", jr::FieldType::TextList, jr::Presence::Optional},
    {"batch_size", jr::FieldType::U64, jr::Presence::Optional},
    {"insert_only", jr::FieldType::Bool, jr::Presence::Optional},
    {"rebuild_ann", jr::FieldType::Bool, jr::Presence::Optional},
};
constexpr jr::RecordSpec kIndexVerbSpec{"IndexParams", kIndexVerbFields, jr::UnknownKeys::Ignore};

constexpr std::uint64_t kIndexDefaultBatch = 500;
constexpr std::uint64_t kIndexMaxBatch = 1000;
constexpr std::size_t kIndexChunk = 32;
constexpr std::string_view kAtomVectorField = "knowledge.atom";
constexpr std::string_view kIndexLog = "vantu_pack_knowledge::knowledge::index_handler";

// The live atoms named by `refs` (id or slug each, in order, repeats kept),
// or every live atom of the namespace page by page (each page starting where
// the last one ended, so that a namespace is read in linear time).
std::expected<std::vector<Atom>, RuntimeError> collect_index_atoms(const Runtime& runtime, std::string_view ns,
                                                                   const std::optional<std::vector<std::string>>& refs,
                                                                   std::uint64_t batch_size) {
    KnowledgeStore store(runtime);
    std::vector<Atom> atoms;
    if (refs) {
        for (const std::string& ref : *refs) {
            auto row = store.index_atom(ns, trim_unicode_whitespace(ref));
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) continue;
            if (auto atom = Atom::from_row(**row)) atoms.push_back(std::move(*atom));
        }
        return atoms;
    }
    const auto limit = static_cast<std::int64_t>(batch_size);
    std::optional<KnowledgeStore::IndexPageEnd> after;
    for (;;) {
        auto page = store.index_atom_page(ns, limit, after);
        if (!page) return std::unexpected(std::move(page.error()));
        for (Atom& atom : parse_atom_rows(page->rows)) atoms.push_back(std::move(atom));
        if (static_cast<std::int64_t>(page->rows.size()) < limit || !page->end) break;
        after = page->end;
    }
    return atoms;
}

// One atom of a chunk whose text goes to the embedder.
struct HeldAtomText {
    Uuid id;
    std::string text;
};

// Writes the chunk's vectors as one unit; which of them were written (none
// when the store cannot be opened or the unit does not commit).
std::vector<bool> write_atom_vectors(const Runtime& runtime, std::string_view ns, const std::vector<HeldAtomText>& held,
                                     const EmbeddingBatch& vectors) {
    std::vector<bool> written(held.size(), false);
    const std::string ns_text(ns);
    const std::string field(kAtomVectorField);
    auto unit = runtime.write_unit([&](const Runtime& tx) -> std::expected<void, RuntimeError> {
        auto store = tx.vector_store_for(ns);
        if (!store) return std::unexpected(std::move(store.error()));
        for (std::size_t i = 0; i < held.size(); ++i)
            written[i] =
                (*store)->vec_insert(held[i].id, SubstrateKind::Entity, ns_text, field, {vectors[i]}).has_value();
        return {};
    });
    if (!unit) std::fill(written.begin(), written.end(), false);
    return written;
}

// The vectors written by the call, gathered for a rebuilt graph.
struct RebuildRows {
    std::vector<Uuid> ids;
    std::vector<float> vectors;
    std::size_t dimension = 0;

    void add(const Uuid& id, const EmbeddingVector& v) {
        if (dimension == 0) dimension = v.size();
        if (v.size() != dimension || dimension == 0) return;
        ids.push_back(id);
        vectors.insert(vectors.end(), v.begin(), v.end());
    }
};

struct IndexCounts {
    std::uint64_t indexed = 0;
    std::uint64_t skipped = 0;
};

// Embeds and stores the atoms in chunks; an atom counts as indexed only once
// its vector is written.
IndexCounts embed_index_atoms(const Runtime& runtime, std::string_view ns, const std::vector<Atom>& atoms,
                              RebuildRows* rebuild) {
    IndexCounts counts;
    for (std::size_t start = 0; start < atoms.size(); start += kIndexChunk) {
        const std::size_t end = std::min(atoms.size(), start + kIndexChunk);
        std::vector<HeldAtomText> held;
        for (std::size_t i = start; i < end; ++i) {
            std::string text = atom_body_text(atoms[i]);
            if (trim_unicode_whitespace(text).empty()) {
                ++counts.skipped;
                continue;
            }
            held.push_back({atoms[i].id, std::string(cut_for_embedding(text))});
        }
        if (held.empty()) continue;
        std::vector<std::string> texts;
        texts.reserve(held.size());
        for (const HeldAtomText& h : held) texts.push_back(h.text);
        auto vectors = runtime.embed_batch(texts);
        if (!vectors || vectors->size() != held.size()) {
            counts.skipped += held.size();
            continue;
        }
        const std::vector<bool> written = write_atom_vectors(runtime, ns, held, *vectors);
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (!written[i]) {
                ++counts.skipped;
                continue;
            }
            ++counts.indexed;
            if (rebuild) rebuild->add(held[i].id, (*vectors)[i]);
        }
    }
    return counts;
}

// Builds the namespace's graph from the call's vectors and stores its
// snapshot; nothing when the build failed.
std::shared_ptr<const LoadedAnn> rebuild_index_graph(const Runtime& runtime, std::string_view ns,
                                                     const std::string& model, RebuildRows rows) {
    auto built = build_ann_index(std::move(rows.vectors), rows.dimension, std::move(rows.ids));
    if (!built) {
        log_warn(kIndexLog, "failed to build Vamana ANN index", {{"error", built.error().to_string()}});
        return nullptr;
    }
    auto graph = std::make_shared<const LoadedAnn>(std::move(*built));
    if (auto fingerprint = ann_fingerprint(runtime, kKnowledgeAnn, ns, model)) {
        auto persisted = persist_ann_snapshot(runtime, kKnowledgeAnn, *graph, ns, model, *fingerprint);
        if (!persisted)
            log_error(kIndexLog, "failed to persist Vamana snapshot", {{"error", persisted.error().to_string()}});
    }
    return graph;
}

}  // namespace

VerbResult handle_index(const Pack& pack, VerbCall call) {
    auto params = read_params(kIndexVerbSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    const Runtime& runtime = call.runtime;
    const std::string& model = runtime.default_model_name();
    if (model.empty())
        return json{{"indexed", 0}, {"reason", "no embedding model configured"}, {"skipped", 0}, {"total", 0}};

    const auto refs = params->texts(0);
    const std::uint64_t batch_size =
        std::clamp<std::uint64_t>(params->u64(1).value_or(kIndexDefaultBatch), 1, kIndexMaxBatch);
    // insert_only (2) is read and has no effect: a vector write replaces the old one.
    const bool rebuild_ann = params->boolean(3).value_or(false) && !refs;
    const std::string& ns = call.ctx.namespace_;

    KnowledgeAnn& ann = static_cast<const KnowledgePack&>(pack).ann();
    const AnnKey key = ann_key(ns, model);
    // Read before any vector is written: an index call that writes after it
    // keeps this call's graph out.
    const std::uint64_t generation = ann.state().generation(key);

    auto atoms = collect_index_atoms(runtime, ns, refs, batch_size);
    if (!atoms) return std::unexpected(std::move(atoms.error()));

    RebuildRows rebuild;
    const IndexCounts counts = embed_index_atoms(runtime, ns, *atoms, rebuild_ann ? &rebuild : nullptr);

    json ann_vectors = nullptr;
    if (counts.indexed > 0) {
        delete_ann_snapshots(runtime, kKnowledgeAnn, ns);
        std::optional<AnnReplacement> replacement;
        if (rebuild_ann && !rebuild.ids.empty()) {
            if (auto graph = rebuild_index_graph(runtime, ns, model, std::move(rebuild))) {
                ann_vectors = graph->ids.size();
                replacement = AnnReplacement{key, std::move(graph), generation};
            }
        }
        // Once the vectors are committed: the namespace's graphs go (a build
        // of the older vectors running meanwhile is discarded) and the new
        // graph takes their place.
        invalidate_ann_namespace(runtime, ann.state(), ns, std::move(replacement));
    }
    return json{{"ann_vectors", std::move(ann_vectors)},
                {"indexed", counts.indexed},
                {"skipped", counts.skipped},
                {"total", atoms->size()}};
}

}  // namespace vantu::knowledge
