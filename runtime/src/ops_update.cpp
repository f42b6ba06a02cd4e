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
#include "vantu/db/graph_store.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/json_read.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

// Returns the merged value and the number of keys added. Take into {"a":1,"b":{"x":1}} and from
// {"a":2,"b":{"y":3},"c":4}. Union keeps a, descends into b and adds c, giving
// {"a":1,"b":{"x":1,"y":3},"c":4} and 2. PreferFrom replaces a and b whole, giving
// {"a":2,"b":{"y":3},"c":4} and 1, since replaced keys are not counted.
std::pair<nlohmann::json, std::uint64_t> merge_properties(const nlohmann::json& into, const nlohmann::json& from,
                                                          MergeStrategy strategy) {
    // Unless both sides are objects, one side wins as a whole; this also ends the recursion of
    // Union. Arrays are not joined: [1] and [2] under Union stay [1].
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
        // A strategy other than PreferFrom and Union leaves the existing value alone, so it only
        // gains missing keys.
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

std::pair<std::optional<nlohmann::json>, std::uint64_t> merge_property_maps(const std::optional<nlohmann::json>& into,
                                                                            const std::optional<nlohmann::json>& from,
                                                                            MergeStrategy strategy) {
    // An absent side means there is nothing to merge. When only `from` exists it is taken whole
    // and counts its top-level keys, or 1 if it is not an object.
    if (!from) return {into, 0};
    if (!into) return {from, from->is_object() ? from->size() : 1};
    auto [merged, count] = merge_properties(*into, *from, strategy);
    return {std::move(merged), count};
}

namespace {

TextTime text_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Writes the text row, then the prepared vector under the primary model.
std::expected<void, RuntimeError> write_index(const Runtime& rt, std::string_view ns, TextSearch& text,
                                              const TextDocument& doc, SubstrateKind kind, std::string_view field,
                                              std::optional<IndexVector> vector) {
    // The text row is written even when there is no vector, so text indexing does not depend on an
    // embedding model.
    if (auto written = text.fts_upsert(doc); !written) return std::unexpected(RuntimeError(written.error()));
    if (!vector) return {};
    // The model travels with the vector, so the vector lands in the store of the model it was
    // recorded under.
    auto vectors = rt.vector_store_for_model(ns, vector->model);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    if (auto written = (*vectors)->vec_insert(doc.subject_id, kind, doc.namespace_, std::string(field),
                                              {std::move(vector->vector)});
        !written)
        return std::unexpected(RuntimeError(written.error()));
    return {};
}

// The name appears both as the title and at the start of the body, because the body is the same
// text that is embedded. The document's time is taken at indexing, not copied from the entity's
// updated_at.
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

// Unlike an entity, a note has only its content as body; the name is indexed as the title alone
// and is not part of the embedded text.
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

// Reuses the prepared vector only if it was made from exactly this text. Otherwise it embeds
// again, which inside a write unit means that the unit stays open during the embedding.
std::expected<std::optional<IndexVector>, RuntimeError> index_vector_for(const Runtime& rt, const std::string& text,
                                                                         PreparedIndex prepared) {
    if (prepared.text == text) return std::move(prepared.vector);
    return prepare_index_vector(rt, text);
}

// An empty optional is a success that means no embedding model is configured; callers then write
// the text row alone. A configured model that cannot be resolved, or an embedding that fails, is
// an error.
std::expected<std::optional<IndexVector>, RuntimeError> prepare_index_vector(const Runtime& rt, std::string_view text) {
    if (!rt.config().embedding_model) return std::nullopt;
    auto model = rt.resolve_embedding_model(std::nullopt);
    if (!model) return std::unexpected(std::move(model.error()));
    auto vector = rt.embed_text(text);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return IndexVector{*model, std::move(*vector)};
}

// The namespace argument selects the stores, while the rows themselves carry entity.namespace_, so
// both must name the same namespace.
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

// Rewrites only the index rows from the entity passed in; the entity row is neither read nor
// saved. The embedding is computed before the unit opens, as in create_entity.
std::expected<void, RuntimeError> reindex_entity(const Runtime& rt, std::string_view ns, const Entity& entity) {
    auto vector = prepare_index_vector(rt, entity_body_text(entity.name, entity.description));
    if (!vector) return std::unexpected(std::move(vector.error()));
    return rt.write_unit([&](const Runtime& tx) { return write_entity_index(tx, ns, entity, std::move(*vector)); });
}

// Despite its name this writes only the text row and the vector of the note. The note row is not
// saved here, so a caller that changed the note must store it separately; patch_note does both.
std::expected<void, RuntimeError> update_note(const Runtime& rt, std::string_view ns, const Note& note) {
    auto vector = prepare_index_vector(rt, note.content);
    if (!vector) return std::unexpected(std::move(vector.error()));
    return rt.write_unit([&](const Runtime& tx) { return write_note_index(tx, ns, note, std::move(*vector)); });
}

// The two deletions are not wrapped in a write unit here, so a caller that needs them to stand or
// fall together must pass the runtime of its own unit. Without a configured embedding model only
// the text row is removed.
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

// The state of one patch application: the entity goes in as stored and comes out patched.
struct PatchOutcome {
    Entity entity;
    // Names the fields that the patch carries, even if the new value equals the stored one; it
    // goes into the event payload.
    std::vector<std::string> changed;
    // Set only when the name or description really differs, as these two make up the embedded
    // text.
    bool reindex = false;
};

// Applies the patch to the stored entity; fills the changed fields and the
// re-index flag.
void apply_patch(const EntityPatch& patch, PatchOutcome& out) {
    // Works on memory only and leaves updated_at alone, so it can run first on a throwaway copy
    // and again on the row that is saved.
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
        // Properties are merged by key, not replaced: stored {"a":1,"b":2} with patch {"b":3}
        // gives {"a":1,"b":3}. A key patched to null is stored as null rather than removed.
        e.properties = merge_property_maps(e.properties, patch.properties, MergeStrategy::PreferFrom).first;
    }
    if (patch.tags) {
        out.changed.emplace_back("tags");
        // Tags are replaced as a whole, so the patch must carry the full new list.
        e.tags = *patch.tags;
    }
}

}  // namespace

// Applies the patch twice: first to a copy read outside the write unit, to learn which text needs
// a vector, then to the row read again inside it, which is the one saved. The entity row, its
// index rows and the update event are written through the same unit.
std::expected<Entity, RuntimeError> update_entity(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                  const EntityPatch& patch) {
    auto store = rt.entity_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));

    // The vector of the patched text is computed before the write
    // transaction opens; a failing embedding writes nothing.
    PreparedIndex prepared;
    auto current = (*store)->get_entity(id);
    if (!current) return std::unexpected(RuntimeError(current.error()));
    // A missing row or one of another namespace is passed over here; the read inside the unit
    // reports it as not found.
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
        auto entities = tx.entity_store(ns);
        if (!entities) return std::unexpected(std::move(entities.error()));
        // The row is read again because it may have changed since the first read. Saving the
        // earlier copy would overwrite such a change in fields that the patch does not touch.
        auto stored = (*entities)->get_entity(id);
        if (!stored) return std::unexpected(RuntimeError(stored.error()));
        if (!*stored) return std::unexpected(RuntimeError::not_found("entity " + id_text));
        if ((*stored)->namespace_ != ns) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
        PatchOutcome outcome;
        outcome.entity = std::move(**stored);
        apply_patch(patch, outcome);
        outcome.entity.updated_at = now_micros();
        if (auto written = (*entities)->upsert_entity(outcome.entity); !written)
            return std::unexpected(RuntimeError(written.error()));

        Entity& entity = outcome.entity;
        if (outcome.reindex) {
            // The prepared vector fits if the text is still the same. If the patch renames to "B"
            // while another writer changes the description from "x" to "y", the prepared text is
            // "B x" but the new one is "B y", so a new vector is computed here.
            auto vector = index_vector_for(tx, entity_body_text(entity.name, entity.description), std::move(prepared));
            if (!vector) return std::unexpected(std::move(vector.error()));
            if (auto ok = write_entity_index(tx, ns, entity, std::move(*vector)); !ok)
                return std::unexpected(std::move(ok.error()));
        }

        auto events = tx.event_store(ns);
        if (!events) return std::unexpected(std::move(events.error()));
        Event event = new_event(std::string(ns), "update", EventKind::EntityUpdated, SubstrateKind::Entity);
        event.target_id = id;
        event.payload =
            nlohmann::json{{"id", id_text}, {"namespace", std::string(ns)}, {"changed_fields", outcome.changed}};
        // A failed append is returned as an error of the unit rather than ignored, so an update is
        // not reported as done without its event.
        if (auto appended = (*events)->append_event(std::move(event)); !appended)
            return std::unexpected(
                RuntimeError::internal("update_entity: event store write failed: " + appended.error().to_string()));
        return std::move(entity);
    });
}

namespace {

// Applies the patch to the stored note and tells whether its name or content
// changed.
bool apply_note_patch(const NotePatch& patch, Note& n) {
    // A new name counts as a text change although only the content is embedded, because the name
    // is the title of the text row.
    bool text_changed = false;
    if (patch.name) {
        if (*patch.name != n.name) text_changed = true;
        n.name = *patch.name;
    }
    if (patch.content) {
        if (*patch.content != n.content) text_changed = true;
        n.content = *patch.content;
    }
    // These fields have two layers: an absent outer value leaves the stored number as it is, while
    // a present but empty one clears it.
    if (patch.salience) n.salience = *patch.salience;
    if (patch.decay_factor) n.decay_factor = *patch.decay_factor;
    if (patch.properties)
        n.properties = merge_property_maps(n.properties, patch.properties, MergeStrategy::PreferFrom).first;
    if (patch.status) n.status = *patch.status;
    return text_changed;
}

}  // namespace

// Follows the same two-pass scheme as update_entity, with the note identified by patch.id, but
// appends no event.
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
        // A change of name alone also leads to an embedding here, since the re-index below writes
        // the text row and the vector together.
        if (apply_note_patch(patch, probe)) {
            prepared.text = probe.content;
            auto vector = prepare_index_vector(rt, prepared.text);
            if (!vector) return std::unexpected(std::move(vector.error()));
            prepared.vector = std::move(*vector);
        }
    }

    const std::string id_text = format_uuid(patch.id);
    return rt.write_unit([&](const Runtime& tx) -> std::expected<Note, RuntimeError> {
        auto notes = tx.note_store(ns);
        if (!notes) return std::unexpected(std::move(notes.error()));
        auto stored = (*notes)->get_note(patch.id);
        if (!stored) return std::unexpected(RuntimeError(stored.error()));
        if (!*stored) return std::unexpected(RuntimeError::not_found("note " + id_text));
        if ((*stored)->namespace_ != ns) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
        // Flattens the two layers for the check: a field that is not patched and one that is
        // cleared both become empty, so only numbers actually supplied are examined.
        const auto value = [](const std::optional<std::optional<double>>& p) { return p ? *p : std::nullopt; };
        // The numbers are checked after the note is found, so an unknown note is reported as such
        // even when the patch also holds a bad number. The check still comes before any row is
        // written.
        if (auto ok = check_note_numbers(value(patch.salience), value(patch.decay_factor)); !ok)
            return std::unexpected(std::move(ok.error()));
        Note note = std::move(**stored);
        const bool reindex = apply_note_patch(patch, note);
        note.updated_at = now_micros();
        if (auto written = (*notes)->upsert_note(note); !written) return std::unexpected(RuntimeError(written.error()));
        if (reindex) {
            auto vector = index_vector_for(tx, note.content, std::move(prepared));
            if (!vector) return std::unexpected(std::move(vector.error()));
            if (auto ok = write_note_index(tx, ns, note, std::move(*vector)); !ok)
                return std::unexpected(std::move(ok.error()));
        }
        return note;
    });
}

namespace {

// How the save of a patched edge ended: in place (nothing), folded into
// another row (`survivor`), or refused because a live row already holds the
// new natural key (`live_twin`; nothing written).
struct EdgeSave {
    // At most one of the two fields is set; both empty means that no other row was involved.
    std::optional<Uuid> survivor;
    std::optional<Uuid> live_twin;
};

// Writes a patched edge through a store bound to the caller's transaction;
// see `update_edge_blocking`. `patched` carries the id, the new endpoints
// (already in canonical order), relation, weight, metadata and the target
// backend that a fold hands on. With `fold_live_twin` false a live twin is
// not folded but reported.
std::expected<EdgeSave, StorageError> save_edge(GraphStore& store, const GraphEdge& patched, bool fold_live_twin,
                                                std::int64_t now) {
    // The natural key is source, target and relation. The row found may be a deleted one, which is
    // why deleted_at is tested before a twin is reported.
    auto holder = store.find_edge_by_key(patched.source_id, patched.target_id, patched.relation);
    if (!holder) return std::unexpected(std::move(holder.error()));
    // The key is free or held by this very edge, so the row can be changed in place without
    // creating a duplicate.
    if (!*holder || (*holder)->id == patched.id) {
        auto row = store.get_edge_row(patched.id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return EdgeSave{};  // the row vanished meanwhile: nothing to write
        // Only the fields set below are taken from the patch; the rest, target_backend among them,
        // keep their stored values.
        GraphEdge edge = std::move(**row);
        edge.source_id = patched.source_id;
        edge.target_id = patched.target_id;
        edge.relation = patched.relation;
        edge.weight = patched.weight;
        edge.metadata = patched.metadata;
        edge.updated_at = now;
        if (auto written = store.update_edge_row(edge); !written) return std::unexpected(std::move(written.error()));
        return EdgeSave{};
    }
    // From here another row holds the key. If edge 1 is patched to the key of edge 2, edge 1 is
    // deleted, its annotations move to edge 2, and edge 2 takes the patched values and is reported
    // as the survivor.
    GraphEdge kept = std::move(**holder);
    // A deleted twin is folded whatever the flag says; only a live one is reported, and this
    // return comes before the first write.
    if (!fold_live_twin && !kept.deleted_at) return EdgeSave{std::nullopt, kept.id};
    if (auto removed = store.delete_edge(patched.id, DeleteMode::Hard); !removed)
        return std::unexpected(std::move(removed.error()));
    // Annotations aim at an edge by its id, so without this step those on the removed edge would
    // point at a row that no longer exists.
    if (auto moved = store.move_annotations(patched.id, kept.id, now); !moved)
        return std::unexpected(std::move(moved.error()));
    // The surviving row keeps its own id and takes over the patched values. Clearing deleted_at
    // brings a deleted twin back to life.
    kept.weight = patched.weight;
    kept.updated_at = now;
    kept.deleted_at = std::nullopt;
    kept.target_backend = patched.target_backend;
    kept.metadata = patched.metadata;
    if (auto written = store.update_edge_row(kept); !written) return std::unexpected(std::move(written.error()));
    return EdgeSave{kept.id, std::nullopt};
}

// Order does not matter: A to B matches B to A, as a save under a symmetric relation may have
// swapped the stored endpoints.
bool same_endpoints(const GraphEdge& a, const GraphEdge& b) {
    return (a.source_id == b.source_id && a.target_id == b.target_id) ||
           (a.source_id == b.target_id && a.target_id == b.source_id);
}

// Carries results that are not store failures out of the write unit, so that update_edge can
// decide after the unit has ended whether to return, retry or build an error.
struct EdgeOutcome {
    // Written returns the edge and Moved starts another attempt; the remaining states become
    // errors.
    enum class Status { Written, Missing, Moved, Twin, Vanished } status = Status::Written;
    GraphEdge edge;     // the row as stored after the save
    std::string other;  // the twin or the survivor that vanished
};

// Times the edge is read again when its endpoints change between the relation
// check and the write.
constexpr int kEdgeAttempts = 3;

// Turns the textual fields of the update into a typed edge. Any identifier, relation or metadata
// that cannot be parsed is refused as invalid input, before a store is opened.
std::expected<GraphEdge, StorageError> edge_of_update(const EdgeUpdate& u) {
    const auto refuse = [](std::string message) {
        return std::unexpected(
            StorageError::invalid_input(StorageCapability::Graph, "update_edge", std::move(message)));
    };
    GraphEdge edge;
    edge.namespace_ = u.namespace_;
    auto id = parse_uuid(u.id);
    auto source = parse_uuid(u.source_id);
    auto target = parse_uuid(u.target_id);
    if (!id || !source || !target) return refuse("invalid edge identifier");
    edge.id = *id;
    edge.source_id = *source;
    edge.target_id = *target;
    auto relation = edge_relation_from_str(u.relation);
    if (!relation) return refuse(relation.error().to_string());
    edge.relation = *relation;
    edge.weight = u.weight;
    // Absent metadata stays empty in the edge, and save_edge then writes it over the stored value.
    // The update must therefore carry the complete new state, not just the differences.
    if (u.metadata) {
        auto metadata = read_json_or_discarded(*u.metadata);
        if (metadata.is_discarded()) return refuse("edge metadata is not JSON");
        edge.metadata = std::move(metadata);
    }
    edge.target_backend = u.target_backend;
    return edge;
}

}  // namespace

// Returns the id of the surviving row when the edge was folded into another one, and an empty
// optional otherwise. A live twin is folded here whatever the relation, and the endpoints are used
// in the order given, so the caller must already have put them in canonical order.
std::expected<std::optional<std::string>, StorageError> update_edge_blocking(const EdgeUpdate& u) {
    auto patched = edge_of_update(u);
    if (!patched) return std::unexpected(std::move(patched.error()));
    const auto failed = [](const DbError& e) {
        return std::unexpected(StorageError::transaction("update_edge", e.to_string()));
    };
    // This store serves only to obtain the namespace name; the writes go through a second store
    // that is bound to the write scope.
    auto opened = SqliteGraphStore::open(StoreBackend{u.pool, false, u.scope}, u.namespace_);
    if (!opened) return failed(opened.error());
    const std::string ns = static_cast<const SqliteGraphStore&>(**opened).namespace_name();
    const auto save = [&](WriteScope* scope) -> std::expected<std::optional<std::string>, StorageError> {
        // Binding the store to the scope keeps its statements on the connection that in_tx_step
        // works on; save_edge may need several writes that belong together.
        SqliteGraphStore store(StoreBackend{u.pool, false, scope}, ns);
        auto saved = in_tx_step(
            scope->connection(), [&] { return save_edge(store, *patched, true, now_micros()); },
            [](SqliteError e) { return StorageError::transaction("update_edge", e.to_string()); });
        if (!saved) return std::unexpected(std::move(saved.error()));
        if (!saved->survivor) return std::nullopt;
        return format_uuid(*saved->survivor);
    };
    // A scope supplied by the caller is not committed here; that remains the caller's task.
    if (u.scope) return save(u.scope);
    auto scope = WriteScope::begin(*u.pool);
    if (!scope) return failed(scope.error());
    // With its own scope the function commits only after a successful save; on an error it returns
    // without a commit.
    auto result = save(scope->get());
    if (!result) return result;
    if (auto committed = (*scope)->commit(); !committed) return failed(committed.error());
    return result;
}

// Each attempt reads the edge, checks the patch against it, then reads it again inside a write
// unit and saves it there. If the endpoints changed in between, a relation check made on the old
// ones no longer holds, and the attempt starts over.
std::expected<GraphEdge, RuntimeError> update_edge(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                   const EdgePatch& patch) {
    auto store = rt.graph_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    const std::string id_text = format_uuid(id);
    for (int attempt = 0; attempt < kEdgeAttempts; ++attempt) {
        auto current = (*store)->get_edge(id);
        if (!current) return std::unexpected(RuntimeError(current.error()));
        if (!*current) return std::unexpected(RuntimeError::not_found("edge " + id_text));
        // Refers into `current`, so it stays valid for this attempt, including the write unit
        // below, which compares against it.
        const GraphEdge& checked = **current;

        // Built anew in each attempt, so a retry does not list a field twice.
        std::vector<std::string> changed;
        if (patch.relation) {
            // Run outside the write unit against the endpoints just read; the comparison inside
            // the unit makes sure that the answer still applies.
            if (auto ok = validate_link(rt, ns, checked.source_id, checked.target_id, *patch.relation); !ok)
                return std::unexpected(std::move(ok.error()));
            changed.emplace_back("relation");
        }
        if (patch.weight) {
            const double w = *patch.weight;
            // NaN and infinities fail the first test, while 0.0 and 1.0 are both accepted; 1.5 is
            // refused before anything is written.
            if (!std::isfinite(w) || w < 0.0 || w > 1.0)
                return std::unexpected(RuntimeError::invalid_input(
                    "edge weight must be a finite value in [0.0, 1.0]; got " + format_float(w)));
            changed.emplace_back("weight");
        }

        auto outcome = rt.write_unit([&](const Runtime& tx) -> std::expected<EdgeOutcome, RuntimeError> {
            auto edges = tx.graph_store(ns);
            if (!edges) return std::unexpected(std::move(edges.error()));
            GraphStore& graph = **edges;
            EdgeOutcome out;
            auto stored = graph.get_edge(id);
            if (!stored) return std::unexpected(RuntimeError(stored.error()));
            // Deletion between the two reads ends as a status here and as the same not-found error
            // that the first read gives.
            if (!*stored) {
                out.status = EdgeOutcome::Status::Missing;
                return out;
            }
            GraphEdge edge = std::move(**stored);
            // The relation was checked against the endpoints read before.
            if (patch.relation && !same_endpoints(edge, checked)) {
                // Nothing has been written in this attempt yet, so the unit can end here and the
                // loop can read the edge again.
                out.status = EdgeOutcome::Status::Moved;
                return out;
            }
            if (patch.relation) edge.relation = *patch.relation;
            if (patch.weight) edge.weight = *patch.weight;
            if (patch.metadata) edge.metadata = *patch.metadata;
            // Judged by the relation after the patch, so an edge that becomes symmetric is also
            // put in order.
            const bool symmetric = is_symmetric(edge.relation);
            // The smaller id becomes the source, so A to B and B to A share one natural key.
            // Without the swap, save_edge would look up the wrong key and miss a twin stored in
            // canonical order.
            if (symmetric && edge.target_id < edge.source_id) std::swap(edge.source_id, edge.target_id);

            // The flag makes a symmetric edge fold into a live twin, whereas for a directed one
            // the twin is only reported and nothing is written.
            auto saved = save_edge(graph, edge, symmetric, now_micros());
            if (!saved) return std::unexpected(RuntimeError(saved.error()));
            if (saved->live_twin) {
                out.status = EdgeOutcome::Status::Twin;
                out.other = format_uuid(*saved->live_twin);
                // The edge goes along unsaved, only to supply the endpoints and relation for the
                // error message.
                out.edge = std::move(edge);
                return out;
            }
            // After a fold the requested id no longer has a row, so the result is read from the
            // survivor. Reading it back also returns the fields that came from the stored row
            // rather than the patch.
            const Uuid final_id = saved->survivor.value_or(id);
            auto written = graph.get_edge_row(final_id);
            if (!written) return std::unexpected(RuntimeError(written.error()));
            if (!*written) {
                out.status = EdgeOutcome::Status::Vanished;
                out.other = format_uuid(final_id);
                return out;
            }
            out.edge = std::move(**written);

            // The row and its event are one unit.
            auto events = tx.event_store(ns);
            if (!events) return std::unexpected(std::move(events.error()));
            Event event = new_event(std::string(ns), "update", EventKind::EdgeUpdated, SubstrateKind::Entity);
            // The event keeps the id that the caller asked for, even when the edge was folded and
            // the returned edge carries the survivor's id.
            event.target_id = id;
            event.payload =
                nlohmann::json{{"changed_fields", changed}, {"id", id_text}, {"namespace", std::string(ns)}};
            if (auto appended = (*events)->append_event(std::move(event)); !appended)
                return std::unexpected(
                    RuntimeError::internal("update_edge: event store write failed: " + appended.error().to_string()));
            return out;
        });
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        switch (outcome->status) {
            case EdgeOutcome::Status::Written: break;
            // Inside the switch, continue applies to the for loop and so starts the next attempt,
            // while break above leads to the return below the switch.
            case EdgeOutcome::Status::Moved: continue;
            case EdgeOutcome::Status::Missing: return std::unexpected(RuntimeError::not_found("edge " + id_text));
            // Tells the caller which edge already holds the wanted key, so that it can be updated
            // or deleted instead.
            case EdgeOutcome::Status::Twin: {
                const GraphEdge& e = outcome->edge;
                return std::unexpected(RuntimeError::invalid_input(fmt::format(
                    "edge {} already joins {} to {} with relation {}; update or delete that edge instead of "
                    "relabelling {}",
                    outcome->other, format_uuid(e.source_id), format_uuid(e.target_id), as_str(e.relation), id_text)));
            }
            case EdgeOutcome::Status::Vanished:
                return std::unexpected(RuntimeError::internal("update_edge: surviving canonical row " + outcome->other +
                                                              " vanished after update"));
        }
        return std::move(outcome->edge);
    }
    // Reached only when every attempt ended as Moved; none of them got as far as a write.
    return std::unexpected(RuntimeError::internal(
        "update_edge: the edge's endpoints changed while it was being updated; nothing was written"));
}

}  // namespace vantu
