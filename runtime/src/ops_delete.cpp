// Deletion of entities, notes and edges, with what hangs on them and their events.

#include <fmt/format.h>

#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu {
namespace {

DeleteMode mode_of(bool hard) { return hard ? DeleteMode::Hard : DeleteMode::Soft; }

// Removes every live edge of the namespace that meets `id` from the given
// direction, for good.
std::expected<void, RuntimeError> remove_edges_at(GraphStore& graph, const Uuid& id, Direction direction) {
    auto hits = graph.neighbors(id, NeighborQuery{direction, std::nullopt, std::nullopt, std::nullopt});
    if (!hits) return std::unexpected(RuntimeError(hits.error()));
    // The first failure ends the loop, and edges deleted before it stay deleted. Only an error
    // counts: the answer whether an edge changed is not read. No event is written for these edges,
    // as record_deletion is called just for the record the caller named.
    for (const NeighborHit& hit : *hits)
        if (auto removed = graph.delete_edge(hit.edge_id, DeleteMode::Hard); !removed)
            return std::unexpected(RuntimeError(removed.error()));
    return {};
}

// The record's row in the given full-text store and its vector under every
// registered model.
std::expected<void, RuntimeError> remove_index(const Runtime& rt, std::string_view ns, const Uuid& id,
                                               std::expected<std::shared_ptr<TextSearch>, RuntimeError> text) {
    // The store arrives as the accessor's result, so a failed opening is reported here and the
    // caller needs no check of its own.
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto removed = (*text)->fts_delete(std::string(ns), id); !removed)
        return std::unexpected(RuntimeError(removed.error()));
    // Vectors are kept per model, so each store is opened by name and asked to drop the same id; a
    // failure leaves the models after it untouched.
    for (const std::string& model : rt.registered_embedding_models()) {
        auto vectors = rt.vector_store_for_model_name(ns, model);
        if (!vectors) return std::unexpected(std::move(vectors.error()));
        if (auto removed = (*vectors)->vec_delete(id); !removed) return std::unexpected(RuntimeError(removed.error()));
    }
    return {};
}

// Removes, for good, every live edge of the namespace from or to the record.
std::expected<void, RuntimeError> remove_attached_edges(const Runtime& rt, std::string_view ns, const Uuid& id) {
    auto graph = rt.graph_store(ns);
    if (!graph) return std::unexpected(std::move(graph.error()));
    // One neighbour query covers one direction, hence two passes. The second query runs after the
    // first pass has deleted, so an edge from the record to itself is already gone by then.
    for (Direction direction : {Direction::Outgoing, Direction::Incoming})
        if (auto ok = remove_edges_at(**graph, id, direction); !ok) return std::unexpected(std::move(ok.error()));
    return {};
}

// Called after the row has changed, so an error from here reaches the caller although the deletion
// itself stands. A failed append becomes an internal error that begins with `what`, as in
// "delete_note: event store write failed: ..."; a failure to open the event store is passed on as
// it is.
std::expected<void, RuntimeError> record_deletion(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard,
                                                  EventKind kind, SubstrateKind substrate, std::string_view what) {
    auto events = rt.event_store(ns);
    if (!events) return std::unexpected(std::move(events.error()));
    Event event = new_event(std::string(ns), "delete", kind, substrate);
    event.target_id = id;
    event.payload = nlohmann::json{{"id", format_uuid(id)}, {"namespace", std::string(ns)}, {"hard", hard}};
    if (auto appended = (*events)->append_event(std::move(event)); !appended)
        return std::unexpected(RuntimeError::internal(
            fmt::format("{}: event store write failed: {}", what, appended.error().to_string())));
    return {};
}

// How one kind of record (note or entity) is deleted once found live.
struct RecordKind {
    // A pointer to a const member function of Runtime, so that delete_found can open the right
    // store without knowing which kind it handles.
    std::expected<std::shared_ptr<TextSearch>, RuntimeError> (Runtime::*text_store)(std::string_view) const;
    EventKind event;
    SubstrateKind substrate;
    std::string_view operation;
};

// A hard delete first removes the record's live edges and its index rows, a
// soft one its index rows once the row was marked; a changed row gets its
// event. `delete_row` answers whether the row changed.
template <class DeleteRow>
std::expected<bool, RuntimeError> delete_found(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard,
                                               const RecordKind& kind, DeleteRow delete_row) {
    // Held as a lambda because hard and soft deletes run it at different points; the text store is
    // opened only when it is called.
    const auto remove_own_index = [&] { return remove_index(rt, ns, id, (rt.*kind.text_store)(ns)); };
    // With a hard delete the row goes last: if removing edges or index rows fails, the record can
    // still be found by id and the delete repeated.
    if (hard) {
        if (auto ok = remove_attached_edges(rt, ns, id); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = remove_own_index(); !ok) return std::unexpected(std::move(ok.error()));
    }
    auto changed = delete_row(mode_of(hard));
    if (!changed) return std::unexpected(RuntimeError(changed.error()));
    if (!*changed) return false;
    // A soft delete leaves the record's edges in place. Its index rows go only after the row was
    // marked, so a call that changed nothing leaves the index as it was.
    if (!hard)
        if (auto ok = remove_own_index(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = record_deletion(rt, ns, id, hard, kind.event, kind.substrate, kind.operation); !ok)
        return std::unexpected(std::move(ok.error()));
    return true;
}

constexpr RecordKind kNote{&Runtime::note_text_store, EventKind::NoteDeleted, SubstrateKind::Note, "delete_note"};
constexpr RecordKind kEntity{&Runtime::entity_text_store, EventKind::EntityDeleted, SubstrateKind::Entity,
                             "delete_entity"};

}  // namespace

// Answers true for a deletion, false when the id names no note or the row did not change, and an
// error when the note belongs to another namespace.
std::expected<bool, RuntimeError> delete_note(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard) {
    auto store = rt.note_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto note = (*store)->get_note(id);
    if (!note) return std::unexpected(RuntimeError(note.error()));
    if (!*note) return false;
    // The lookup takes the id alone, so the namespace has to be compared here, before delete_found
    // touches edges or index rows.
    if ((*note)->namespace_ != ns) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
    return delete_found(rt, ns, id, hard, kNote, [&](DeleteMode mode) { return (*store)->delete_note(id, mode); });
}

std::expected<bool, RuntimeError> delete_entity(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard) {
    auto store = rt.entity_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto entity = (*store)->get_entity(id);
    if (!entity) return std::unexpected(RuntimeError(entity.error()));
    if (!*entity) return false;
    if ((*entity)->namespace_ != ns) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
    // The lambda borrows `store` by reference, which holds because delete_found calls it before
    // returning and keeps no copy.
    return delete_found(rt, ns, id, hard, kEntity, [&](DeleteMode mode) { return (*store)->delete_entity(id, mode); });
}

std::expected<bool, RuntimeError> delete_edge(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard) {
    auto graph = rt.graph_store(ns);
    if (!graph) return std::unexpected(std::move(graph.error()));
    auto edge = (*graph)->get_edge(id);
    if (!edge) return std::unexpected(RuntimeError(edge.error()));
    if (!*edge) return false;
    if ((*edge)->namespace_ != ns) return std::unexpected(RuntimeError::not_found("not found in this namespace"));

    // Link validation accepts an edge as an endpoint only as the target of an annotates link, so
    // the incoming direction is enough. Those annotations are removed for good even when the edge
    // itself is only soft-deleted.
    if (auto ok = remove_edges_at(**graph, id, Direction::Incoming); !ok) return std::unexpected(std::move(ok.error()));
    auto changed = (*graph)->delete_edge(id, mode_of(hard));
    if (!changed) return std::unexpected(RuntimeError(changed.error()));
    if (!*changed) return false;

    if (auto ok = record_deletion(rt, ns, id, hard, EventKind::EdgeDeleted, SubstrateKind::Entity, "delete_edge"); !ok)
        return std::unexpected(std::move(ok.error()));
    return true;
}

}  // namespace vantu
