// Entity updates, re-indexing of notes and entities, the property merge and
// the transactional write of a patched symmetric edge.

#include "vantu/runtime/ops_update.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "ops_tx.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

std::pair<nlohmann::json, std::uint64_t> merge_properties(const nlohmann::json& into, const nlohmann::json& from,
                                                          MergeStrategy strategy) {
    if (!into.is_object() || !from.is_object()) {
        if (strategy == MergeStrategy::PreferFrom) return {from, 1};
        return {into, 0};
    }
    nlohmann::json result = into;
    std::uint64_t count = 0;
    for (const auto& [key, value] : from.items()) {
        auto existing = result.find(key);
        if (existing == result.end()) {
            result[key] = value;
            ++count;
            continue;
        }
        if (strategy == MergeStrategy::PreferFrom) {
            *existing = value;
        } else if (strategy == MergeStrategy::Union) {
            auto [merged, added] = merge_properties(*existing, value, MergeStrategy::Union);
            *existing = std::move(merged);
            count += added;
        }
    }
    return {std::move(result), count};
}

std::pair<std::optional<nlohmann::json>, std::uint64_t> merge_property_maps(
    const std::optional<nlohmann::json>& into, const std::optional<nlohmann::json>& from, MergeStrategy strategy) {
    if (!from) return {into, 0};
    if (!into) return {from, from->is_object() ? from->size() : 1};
    auto [merged, count] = merge_properties(*into, *from, strategy);
    return {std::move(merged), count};
}

namespace {

TextTime text_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Writes the text row, then the prepared vector under the primary model.
std::expected<void, RuntimeError> write_index(const Runtime& rt, std::string_view ns, TextSearch& text,
                                              const TextDocument& doc, SubstrateKind kind, std::string_view field,
                                              std::optional<IndexVector> vector) {
    if (auto written = text.fts_upsert(doc); !written) return std::unexpected(RuntimeError(written.error()));
    if (!vector) return {};
    auto vectors = rt.vector_store_for_model(ns, vector->model);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    if (auto written = (*vectors)->vec_insert(doc.subject_id, kind, doc.namespace_, std::string(field),
                                              {std::move(vector->vector)});
        !written)
        return std::unexpected(RuntimeError(written.error()));
    return {};
}

TextDocument entity_text_document(const Entity& entity) {
    TextDocument doc;
    doc.subject_id = entity.id;
    doc.kind = SubstrateKind::Entity;
    doc.title = entity.name;
    doc.body = entity_body_text(entity.name, entity.description);
    doc.tags = entity.tags;
    doc.namespace_ = entity.namespace_;
    doc.metadata = entity.properties;
    doc.updated_at = text_now();
    return doc;
}

TextDocument note_text_document(const Note& note) {
    TextDocument doc;
    doc.subject_id = note.id;
    doc.kind = SubstrateKind::Note;
    doc.title = note.name;
    doc.body = note.content;
    doc.namespace_ = note.namespace_;
    doc.metadata = note.properties;
    doc.updated_at = text_now();
    return doc;
}

}  // namespace

std::expected<std::optional<IndexVector>, RuntimeError> index_vector_for(const Runtime& rt, const std::string& text,
                                                                         PreparedIndex prepared) {
    if (prepared.text == text) return std::move(prepared.vector);
    return prepare_index_vector(rt, text);
}

std::expected<std::optional<IndexVector>, RuntimeError> prepare_index_vector(const Runtime& rt,
                                                                             std::string_view text) {
    if (!rt.config().embedding_model) return std::nullopt;
    auto model = rt.resolve_embedding_model(std::nullopt);
    if (!model) return std::unexpected(std::move(model.error()));
    auto vector = rt.embed_text(text);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return IndexVector{*model, std::move(*vector)};
}

std::expected<void, RuntimeError> write_entity_index(const Runtime& rt, std::string_view ns, const Entity& entity,
                                                     std::optional<IndexVector> vector) {
    auto text = rt.entity_text_store(ns);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_index(rt, ns, **text, entity_text_document(entity), SubstrateKind::Entity, "entity.body",
                       std::move(vector));
}

std::expected<void, RuntimeError> write_note_index(const Runtime& rt, std::string_view ns, const Note& note,
                                                   std::optional<IndexVector> vector) {
    auto text = rt.note_text_store(ns);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_index(rt, ns, **text, note_text_document(note), SubstrateKind::Note, "note.content",
                       std::move(vector));
}

std::expected<void, RuntimeError> reindex_entity(const Runtime& rt, std::string_view ns, const Entity& entity) {
    auto vector = prepare_index_vector(rt, entity_body_text(entity.name, entity.description));
    if (!vector) return std::unexpected(std::move(vector.error()));
    return rt.write_unit([&](const Runtime& tx) { return write_entity_index(tx, ns, entity, std::move(*vector)); });
}

std::expected<void, RuntimeError> update_note(const Runtime& rt, std::string_view ns, const Note& note) {
    auto vector = prepare_index_vector(rt, note.content);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return rt.write_unit([&](const Runtime& tx) { return write_note_index(tx, ns, note, std::move(*vector)); });
}

std::expected<void, RuntimeError> remove_entity_from_indexes(const Runtime& rt, std::string_view ns, const Uuid& id) {
    auto text = rt.entity_text_store(ns);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto removed = (*text)->fts_delete(std::string(ns), id); !removed)
        return std::unexpected(RuntimeError(removed.error()));
    if (!rt.config().embedding_model) return {};
    auto model = rt.resolve_embedding_model(std::nullopt);
    if (!model) return std::unexpected(std::move(model.error()));
    auto vectors = rt.vector_store_for_model(ns, *model);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    if (auto removed = (*vectors)->vec_delete(id); !removed) return std::unexpected(RuntimeError(removed.error()));
    return {};
}

namespace {

struct PatchOutcome {
    enum class Status { Written, Missing, OtherNamespace } status = Status::Written;
    Entity entity;
    std::vector<std::string> changed;
    bool reindex = false;
};

// Applies the patch to the stored entity; fills the changed fields and the
// re-index flag.
void apply_patch(const EntityPatch& patch, PatchOutcome& out) {
    Entity& e = out.entity;
    if (patch.name) {
        out.changed.emplace_back("name");
        if (*patch.name != e.name) out.reindex = true;
        e.name = *patch.name;
    }
    if (patch.description) {
        out.changed.emplace_back("description");
        if (*patch.description != e.description) out.reindex = true;
        e.description = *patch.description;
    }
    if (patch.properties) {
        out.changed.emplace_back("properties");
        e.properties = merge_property_maps(e.properties, patch.properties, MergeStrategy::PreferFrom).first;
    }
    if (patch.tags) {
        out.changed.emplace_back("tags");
        e.tags = *patch.tags;
    }
}

}  // namespace

std::expected<Entity, RuntimeError> update_entity(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                  const EntityPatch& patch) {
    auto store = rt.entity_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));

    // The vector of the patched text is computed before the write
    // transaction opens; a failing embedding writes nothing.
    PreparedIndex prepared;
    auto current = (*store)->get_entity(id);
    if (!current) return std::unexpected(RuntimeError(current.error()));
    if (*current && (*current)->namespace_ == ns) {
        PatchOutcome probe;
        probe.entity = **current;
        apply_patch(patch, probe);
        if (probe.reindex) {
            prepared.text = entity_body_text(probe.entity.name, probe.entity.description);
            auto vector = prepare_index_vector(rt, prepared.text);
            if (!vector) return std::unexpected(std::move(vector.error()));
            prepared.vector = std::move(*vector);
        }
    }

    const std::string id_text = format_uuid(id);
    return rt.write_unit([&](const Runtime& tx) -> std::expected<Entity, RuntimeError> {
    auto outcome = ops::run_writer_tx(*tx.storage().pool, tx.scope(), [&](sqlite3* db) -> std::expected<PatchOutcome, DbError> {
        PatchOutcome out;
        auto rows = ops::query_all(db, {fmt::format("SELECT {} FROM entities WHERE id = ?1 AND deleted_at IS NULL",
                                                    ops::kEntityRowColumns),
                                        {SqlValue::text(id_text)}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) {
            out.status = PatchOutcome::Status::Missing;
            return out;
        }
        auto entity = ops::entity_from_row(rows->front());
        if (!entity) return std::unexpected(std::move(entity.error()));
        if (entity->namespace_ != ns) {
            out.status = PatchOutcome::Status::OtherNamespace;
            return out;
        }
        out.entity = std::move(*entity);
        apply_patch(patch, out);
        out.entity.updated_at = now_micros();
        nlohmann::json tags = out.entity.tags;
        auto written = ops::execute(
            db, {"UPDATE entities SET name = ?1, description = ?2, properties = ?3, tags = ?4, updated_at = ?5 "
                 "WHERE id = ?6",
                 {SqlValue::text(out.entity.name), ops::text_or_null(out.entity.description),
                  ops::json_or_null(out.entity.properties), SqlValue::text(tags.dump()),
                  SqlValue::integer(out.entity.updated_at), SqlValue::text(id_text)}});
        if (!written) return std::unexpected(std::move(written.error()));
        return out;
    });
    if (!outcome) return std::unexpected(RuntimeError(std::move(outcome.error())));
    if (outcome->status == PatchOutcome::Status::Missing)
        return std::unexpected(RuntimeError::not_found("entity " + id_text));
    if (outcome->status == PatchOutcome::Status::OtherNamespace)
        return std::unexpected(RuntimeError::not_found("not found in this namespace"));

    Entity& entity = outcome->entity;
    if (outcome->reindex) {
        auto vector = index_vector_for(tx, entity_body_text(entity.name, entity.description), std::move(prepared));
        if (!vector) return std::unexpected(std::move(vector.error()));
        if (auto ok = write_entity_index(tx, ns, entity, std::move(*vector)); !ok)
            return std::unexpected(std::move(ok.error()));
    }

    auto events = tx.event_store(ns);
    if (!events) return std::unexpected(std::move(events.error()));
    Event event = new_event(std::string(ns), "update", EventKind::EntityUpdated, SubstrateKind::Entity);
    event.target_id = id;
    event.payload = nlohmann::json{
        {"id", id_text}, {"namespace", std::string(ns)}, {"changed_fields", outcome->changed}};
    if (auto appended = (*events)->append_event(std::move(event)); !appended)
        return std::unexpected(
            RuntimeError::internal("update_entity: event store write failed: " + appended.error().to_string()));
    return std::move(entity);
    });
}

namespace {

struct NoteOutcome {
    enum class Status { Written, Missing, OtherNamespace, Refused } status = Status::Written;
    Note note;
    bool reindex = false;
};

// Applies the patch to the stored note and tells whether its name or content
// changed.
bool apply_note_patch(const NotePatch& patch, Note& n) {
    bool text_changed = false;
    if (patch.name) {
        if (*patch.name != n.name) text_changed = true;
        n.name = *patch.name;
    }
    if (patch.content) {
        if (*patch.content != n.content) text_changed = true;
        n.content = *patch.content;
    }
    if (patch.salience) n.salience = *patch.salience;
    if (patch.decay_factor) n.decay_factor = *patch.decay_factor;
    if (patch.properties)
        n.properties = merge_property_maps(n.properties, patch.properties, MergeStrategy::PreferFrom).first;
    if (patch.status) n.status = *patch.status;
    return text_changed;
}

}  // namespace

std::expected<Note, RuntimeError> patch_note(const Runtime& rt, std::string_view ns, const NotePatch& patch) {
    auto store = rt.note_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));

    // The vector of the patched text is computed before the write
    // transaction opens; a failing embedding writes nothing.
    PreparedIndex prepared;
    auto current = (*store)->get_note(patch.id);
    if (!current) return std::unexpected(RuntimeError(current.error()));
    if (*current && (*current)->namespace_ == ns) {
        Note probe = **current;
        if (apply_note_patch(patch, probe)) {
            prepared.text = probe.content;
            auto vector = prepare_index_vector(rt, prepared.text);
            if (!vector) return std::unexpected(std::move(vector.error()));
            prepared.vector = std::move(*vector);
        }
    }

    const std::string id_text = format_uuid(patch.id);
    std::optional<RuntimeError> refusal;
    return rt.write_unit([&](const Runtime& tx) -> std::expected<Note, RuntimeError> {
    auto outcome = ops::run_writer_tx(*tx.storage().pool, tx.scope(), [&](sqlite3* db) -> std::expected<NoteOutcome, DbError> {
        NoteOutcome out;
        auto rows = ops::query_all(db, {fmt::format("SELECT {} FROM notes WHERE id = ?1 AND deleted_at IS NULL",
                                                    ops::kNoteRowColumns),
                                        {SqlValue::text(id_text)}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) {
            out.status = NoteOutcome::Status::Missing;
            return out;
        }
        auto note = ops::note_from_row(rows->front());
        if (!note) return std::unexpected(std::move(note.error()));
        if (note->namespace_ != ns) {
            out.status = NoteOutcome::Status::OtherNamespace;
            return out;
        }
        const auto value = [](const std::optional<std::optional<double>>& p) { return p ? *p : std::nullopt; };
        if (auto ok = check_note_numbers(value(patch.salience), value(patch.decay_factor)); !ok) {
            refusal = std::move(ok.error());
            out.status = NoteOutcome::Status::Refused;
            return out;
        }
        out.note = std::move(*note);
        out.reindex = apply_note_patch(patch, out.note);
        out.note.updated_at = now_micros();
        const Note& n = out.note;
        const auto real_or_null = [](const std::optional<double>& v) { return v ? SqlValue::real(*v) : SqlValue::null(); };
        auto written = ops::execute(
            db, {"UPDATE notes SET name = ?1, content = ?2, salience = ?3, decay_factor = ?4, properties = ?5, "
                 "status = ?6, updated_at = ?7 WHERE id = ?8",
                 {ops::text_or_null(n.name), SqlValue::text(n.content), real_or_null(n.salience),
                  real_or_null(n.decay_factor), ops::json_or_null(n.properties), SqlValue::text(n.status),
                  SqlValue::integer(n.updated_at), SqlValue::text(id_text)}});
        if (!written) return std::unexpected(std::move(written.error()));
        return out;
    });
    if (!outcome) return std::unexpected(RuntimeError(std::move(outcome.error())));
    switch (outcome->status) {
        case NoteOutcome::Status::Written: break;
        case NoteOutcome::Status::Missing: return std::unexpected(RuntimeError::not_found("note " + id_text));
        case NoteOutcome::Status::OtherNamespace:
            return std::unexpected(RuntimeError::not_found("not found in this namespace"));
        case NoteOutcome::Status::Refused: return std::unexpected(std::move(*refusal));
    }
    if (outcome->reindex) {
        auto vector = index_vector_for(tx, outcome->note.content, std::move(prepared));
        if (!vector) return std::unexpected(std::move(vector.error()));
        if (auto ok = write_note_index(tx, ns, outcome->note, std::move(*vector)); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    return std::move(outcome->note);
    });
}

namespace {

// How the save of a patched edge ended: in place (nothing), folded into
// another row (`survivor`), or refused because a live row already holds the
// new natural key (`live_twin`; nothing written).
struct EdgeSave {
    std::optional<std::string> survivor;
    std::optional<std::string> live_twin;
};

// Writes a patched edge inside the caller's transaction; see
// `update_edge_blocking`. With `fold_live_twin` false a live twin is not
// folded but reported.
std::expected<EdgeSave, DbError> save_edge(sqlite3* db, const EdgeUpdate& u, bool fold_live_twin, std::int64_t now) {
    auto found = ops::query_all(
        db, {"SELECT id, deleted_at FROM graph_edges WHERE namespace = ?1 AND source_id = ?2 AND target_id = ?3 AND "
             "relation = ?4 AND id != ?5",
             {SqlValue::text(u.namespace_), SqlValue::text(u.source_id), SqlValue::text(u.target_id),
              SqlValue::text(u.relation), SqlValue::text(u.id)}});
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) {
        auto updated = ops::execute(
            db, {"UPDATE graph_edges SET source_id = ?1, target_id = ?2, relation = ?3, weight = ?4, "
                 "updated_at = ?5, metadata = ?6 WHERE namespace = ?7 AND id = ?8",
                 {SqlValue::text(u.source_id), SqlValue::text(u.target_id), SqlValue::text(u.relation),
                  SqlValue::real(u.weight), SqlValue::integer(now), ops::text_or_null(u.metadata),
                  SqlValue::text(u.namespace_), SqlValue::text(u.id)}});
        if (!updated) return std::unexpected(std::move(updated.error()));
        return EdgeSave{};
    }
    const std::string* twin = found->front()[0].as_text();
    if (!twin) return std::unexpected(DbError::invalid_data("graph_edges.id is not text"));
    std::string kept = *twin;
    if (!fold_live_twin && found->front()[1].is_null()) return EdgeSave{std::nullopt, std::move(kept)};
    auto removed = ops::execute(db, {"DELETE FROM graph_edges WHERE namespace = ?1 AND id = ?2",
                                     {SqlValue::text(u.namespace_), SqlValue::text(u.id)}});
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (auto moved = ops::move_annotations(db, u.namespace_, u.id, kept, now); !moved)
        return std::unexpected(std::move(moved.error()));
    auto updated = ops::execute(
        db, {"UPDATE graph_edges SET weight = ?1, updated_at = ?2, deleted_at = NULL, target_backend = ?3, "
             "metadata = ?4 WHERE namespace = ?5 AND id = ?6",
             {SqlValue::real(u.weight), SqlValue::integer(now), ops::text_or_null(u.target_backend),
              ops::text_or_null(u.metadata), SqlValue::text(u.namespace_), SqlValue::text(kept)}});
    if (!updated) return std::unexpected(std::move(updated.error()));
    return EdgeSave{std::move(kept), std::nullopt};
}

// The edge row of the namespace with this id (deleted rows only when asked).
std::expected<std::optional<GraphEdge>, DbError> load_edge(sqlite3* db, std::string_view ns, const std::string& id,
                                                           bool live_only) {
    auto rows = ops::query_all(db, {fmt::format("SELECT {} FROM graph_edges WHERE namespace = ?1 AND id = ?2{}",
                                                ops::kEdgeRowColumns, live_only ? " AND deleted_at IS NULL" : ""),
                                    {SqlValue::text(std::string(ns)), SqlValue::text(id)}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    auto edge = ops::edge_from_row(rows->front());
    if (!edge) return std::unexpected(std::move(edge.error()));
    return std::move(*edge);
}

bool same_endpoints(const GraphEdge& a, const GraphEdge& b) {
    return (a.source_id == b.source_id && a.target_id == b.target_id) ||
           (a.source_id == b.target_id && a.target_id == b.source_id);
}

struct EdgeOutcome {
    enum class Status { Written, Missing, Moved, Twin, Vanished } status = Status::Written;
    GraphEdge edge;  // the row as stored after the save
    std::string other;  // the twin or the survivor that vanished
};

// Times the edge is read again when its endpoints change between the relation
// check and the write.
constexpr int kEdgeAttempts = 3;

}  // namespace

std::expected<std::optional<std::string>, DbError> update_edge_blocking(const EdgeUpdate& u) {
    return ops::run_writer_tx(*u.pool, u.scope, [&](sqlite3* db) -> std::expected<std::optional<std::string>, DbError> {
        auto saved = save_edge(db, u, true, now_micros());
        if (!saved) return std::unexpected(std::move(saved.error()));
        return std::move(saved->survivor);
    });
}

std::expected<GraphEdge, RuntimeError> update_edge(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                   const EdgePatch& patch) {
    auto store = rt.graph_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    const std::string id_text = format_uuid(id);
    for (int attempt = 0; attempt < kEdgeAttempts; ++attempt) {
        auto current = (*store)->get_edge(id);
        if (!current) return std::unexpected(RuntimeError(current.error()));
        if (!*current) return std::unexpected(RuntimeError::not_found("edge " + id_text));
        const GraphEdge& checked = **current;

        std::vector<std::string> changed;
        if (patch.relation) {
            if (auto ok = validate_link(rt, ns, checked.source_id, checked.target_id, *patch.relation); !ok)
                return std::unexpected(std::move(ok.error()));
            changed.emplace_back("relation");
        }
        if (patch.weight) {
            const double w = *patch.weight;
            if (!std::isfinite(w) || w < 0.0 || w > 1.0)
                return std::unexpected(RuntimeError::invalid_input(
                    "edge weight must be a finite value in [0.0, 1.0]; got " + format_float(w)));
            changed.emplace_back("weight");
        }

        // The row and its event are one unit; a moved edge writes nothing and
        // is read again.
        auto done = rt.write_unit([&](const Runtime& tx) -> std::expected<std::optional<GraphEdge>, RuntimeError> {
            auto outcome = ops::run_writer_tx(*tx.storage().pool, tx.scope(),
                                              [&](sqlite3* db) -> std::expected<EdgeOutcome, DbError> {
                EdgeOutcome out;
                auto stored = load_edge(db, ns, id_text, true);
                if (!stored) return std::unexpected(std::move(stored.error()));
                if (!*stored) {
                    out.status = EdgeOutcome::Status::Missing;
                    return out;
                }
                GraphEdge edge = std::move(**stored);
                // The relation was checked against the endpoints read before.
                if (patch.relation && !same_endpoints(edge, checked)) {
                    out.status = EdgeOutcome::Status::Moved;
                    return out;
                }
                if (patch.relation) edge.relation = *patch.relation;
                if (patch.weight) edge.weight = *patch.weight;
                if (patch.metadata) edge.metadata = *patch.metadata;
                const bool symmetric = is_symmetric(edge.relation);
                if (symmetric && edge.target_id < edge.source_id) std::swap(edge.source_id, edge.target_id);

                EdgeUpdate u;
                u.namespace_ = std::string(ns);
                u.id = id_text;
                u.source_id = format_uuid(edge.source_id);
                u.target_id = format_uuid(edge.target_id);
                u.relation = std::string(as_str(edge.relation));
                u.weight = edge.weight;
                if (edge.metadata) u.metadata = edge.metadata->dump();
                u.target_backend = edge.target_backend;
                auto saved = save_edge(db, u, symmetric, now_micros());
                if (!saved) return std::unexpected(std::move(saved.error()));
                if (saved->live_twin) {
                    out.status = EdgeOutcome::Status::Twin;
                    out.other = *saved->live_twin;
                    out.edge = std::move(edge);
                    return out;
                }
                const std::string final_id = saved->survivor.value_or(id_text);
                auto written = load_edge(db, ns, final_id, false);
                if (!written) return std::unexpected(std::move(written.error()));
                if (!*written) {
                    out.status = EdgeOutcome::Status::Vanished;
                    out.other = final_id;
                    return out;
                }
                out.edge = std::move(**written);
                return out;
            });
            if (!outcome) return std::unexpected(RuntimeError(std::move(outcome.error())));
            switch (outcome->status) {
                case EdgeOutcome::Status::Written: break;
                case EdgeOutcome::Status::Moved: return std::nullopt;
                case EdgeOutcome::Status::Missing: return std::unexpected(RuntimeError::not_found("edge " + id_text));
                case EdgeOutcome::Status::Twin: {
                    const GraphEdge& e = outcome->edge;
                    return std::unexpected(RuntimeError::invalid_input(fmt::format(
                        "edge {} already joins {} to {} with relation {}; update or delete that edge instead of "
                        "relabelling {}",
                        outcome->other, format_uuid(e.source_id), format_uuid(e.target_id), as_str(e.relation),
                        id_text)));
                }
                case EdgeOutcome::Status::Vanished:
                    return std::unexpected(RuntimeError::internal("update_edge: surviving canonical row " +
                                                                  outcome->other + " vanished after update"));
            }

            auto events = tx.event_store(ns);
            if (!events) return std::unexpected(std::move(events.error()));
            Event event = new_event(std::string(ns), "update", EventKind::EdgeUpdated, SubstrateKind::Entity);
            event.target_id = id;
            event.payload =
                nlohmann::json{{"changed_fields", changed}, {"id", id_text}, {"namespace", std::string(ns)}};
            if (auto appended = (*events)->append_event(std::move(event)); !appended)
                return std::unexpected(
                    RuntimeError::internal("update_edge: event store write failed: " + appended.error().to_string()));
            return std::optional<GraphEdge>(std::move(outcome->edge));
        });
        if (!done) return std::unexpected(std::move(done.error()));
        if (!*done) continue;
        return std::move(**done);
    }
    return std::unexpected(RuntimeError::internal(
        "update_edge: the edge's endpoints changed while it was being updated; nothing was written"));
}

}  // namespace vantu
