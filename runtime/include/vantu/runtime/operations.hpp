#pragma once

// The record operations that every pack uses on a runtime: creating notes and
// entities (with their text rows and vectors), looking records up and listing
// them, writing and checking edges, and deleting notes and edges.
//
// Every operation that takes a record identifier from a caller only ever sees
// records of the caller's namespace: a record of another namespace behaves
// exactly like a missing one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/embed/service.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/storage/entity.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/storage/store_types.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

class Runtime;

// ---------------------------------------------------------------- notes

// Everything a new note is made of. `decay_factor` and `embedding_model` are
// only given by packs that need them.
struct NewNote {
    std::string kind;
    std::optional<std::string> name;
    std::string content;
    std::optional<double> salience;      // finite, in [0.0, 1.0]
    std::optional<double> decay_factor;  // finite, >= 0.0
    std::optional<nlohmann::json> properties;
    std::vector<Uuid> annotates;  // records the note annotates, in order
    // Embed with this model only; without it every registered model is used.
    std::optional<std::string> embedding_model;
};

// A salience must be finite and in [0.0, 1.0], a decay factor finite and
// >= 0.0; absent values pass.
std::expected<void, RuntimeError> check_note_numbers(std::optional<double> salience,
                                                     std::optional<double> decay_factor);

// Writes the note, its text row, one vector per applicable embedding model and
// an `annotates` edge to each target. A failing edge takes back everything
// the call wrote before its error is returned.
std::expected<Note, RuntimeError> create_note_inner(const Runtime& rt, std::string_view ns, NewNote note);

// `create_note_inner` in two halves, for callers that write several records in
// one unit without embedding inside it: `prepare_note` checks the note and
// computes its vectors, writing nothing; `write_prepared_note` writes the
// note, its text row, its vectors and its annotation edges as one unit.
struct PreparedNote {
    Note note;
    std::vector<Uuid> annotates;
    std::vector<std::string> models;       // the embedding models, in order
    std::vector<EmbeddingVector> vectors;  // one per model
};
std::expected<PreparedNote, RuntimeError> prepare_note(const Runtime& rt, std::string_view ns, NewNote input);
std::expected<Note, RuntimeError> write_prepared_note(const Runtime& rt, std::string_view ns,
                                                      const PreparedNote& prepared);

// `create_note_inner` without decay factor and embedding model.
std::expected<Note, RuntimeError> create_note(const Runtime& rt, std::string_view ns, std::string kind,
                                              std::optional<std::string> name, std::string content,
                                              std::optional<double> salience, std::optional<nlohmann::json> properties,
                                              std::vector<Uuid> annotates);

// The note with its name replaced.
Note with_name(Note note, std::string_view name);

// ---------------------------------------------------------------- entities

struct NewEntity {
    std::string kind;
    std::string name;
    std::optional<std::string> entity_type;
    std::optional<std::string> description;
    std::optional<nlohmann::json> properties;
    std::vector<std::string> tags;  // kept as given
};

// Writes the entity, its text row and, with a primary embedding model, the
// vector of its body text. Nothing is undone when a later step fails.
std::expected<Entity, RuntimeError> create_entity(const Runtime& rt, std::string_view ns, NewEntity entity);

// The text of an entity that is indexed and embedded: the name, or the name,
// a space and the description when there is a non-empty description.
std::string entity_body_text(const std::string& name, const std::optional<std::string>& description);

// The live entity with this id in the namespace; NotFound "not found in this
// namespace" otherwise.
std::expected<Entity, RuntimeError> get_entity(const Runtime& rt, std::string_view ns, const Uuid& id);

// ---------------------------------------------------------------- listings

// Which edges an edge query returns; empty parts do not restrict.
struct EdgeSelector {
    std::optional<Uuid> source;
    std::optional<Uuid> target;
    std::vector<EdgeRelation> relations;
    std::optional<double> min_weight;
    std::optional<double> max_weight;
};

EdgeFilter edge_filter_to_query(EdgeSelector selector);

// Live edges of the namespace, oldest first; `limit` is taken as 1 to 1000.
std::expected<Page<GraphEdge>, RuntimeError> query_edges(const Runtime& rt, std::string_view ns, EdgeSelector selector,
                                                         std::uint32_t limit);

std::expected<Page<Note>, RuntimeError> list_notes(const Runtime& rt, std::string_view ns,
                                                   const std::optional<std::string>& kind, std::uint32_t limit,
                                                   std::uint32_t offset);
std::expected<Page<Entity>, RuntimeError> list_entities(const Runtime& rt, std::string_view ns,
                                                        const std::optional<std::string>& kind,
                                                        const std::optional<std::string>& entity_type,
                                                        std::uint32_t limit, std::uint32_t offset);
std::expected<Page<Event>, RuntimeError> list_events(const Runtime& rt, std::string_view ns, const EventFilter& filter,
                                                     std::uint64_t offset, std::uint32_t limit);

// ---------------------------------------------------------------- edges

// Checks the weight and the link, settles the order of symmetric relations,
// completes `dependency_kind`, writes the edge by its natural key and returns
// the row as stored (an existing row keeps its id and created_at).
std::expected<GraphEdge, RuntimeError> upsert_edge(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                   const Uuid& target, EdgeRelation relation, double weight,
                                                   std::optional<nlohmann::json> metadata);

// One edge of a batch link: checked like `upsert_edge` (its weight already in
// range).
struct LinkSpec {
    std::string namespace_;
    Uuid source;
    Uuid target;
    EdgeRelation relation = EdgeRelation::Contains;
    double weight = 1.0;
    std::optional<nlohmann::json> metadata;
};
// Checks every edge as `upsert_edge` does, then writes them all in one
// transaction (all or none) and returns the rows as stored, in order.
std::expected<std::vector<GraphEdge>, RuntimeError> upsert_edges(const Runtime& rt, std::string_view ns,
                                                                 const std::vector<LinkSpec>& specs);
// Whether `relation` may join the two records of the namespace.
std::expected<void, RuntimeError> validate_link(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                const Uuid& target, EdgeRelation relation);

// Which kind of record of the namespace the id names (entities, then notes,
// then events); monostate when none.
std::expected<ResolvedRecord, RuntimeError> resolve_substrate(const Runtime& rt, std::string_view ns, const Uuid& id);

// True when the id names a note, entity or event, or a live edge, of the
// namespace.
std::expected<bool, RuntimeError> resolve_endpoint(const Runtime& rt, std::string_view ns, const Uuid& id);

// The live edge with this id in the namespace, or none.
std::expected<std::optional<GraphEdge>, RuntimeError> get_edge_namespace(const Runtime& rt, std::string_view ns,
                                                                         const Uuid& id);

// Those of the ids that name deleted entities. A failing query is logged and
// returned as the error.
std::expected<std::unordered_set<Uuid>, RuntimeError> filter_deleted_entities(const Runtime& rt,
                                                                              const std::vector<Uuid>& ids);

// ---------------------------------------------------------------- deletion

// Deletes a live note of the namespace (soft: marked deleted; hard: removed
// with its edges), removes its text row and vectors and records a
// `note_deleted` event. False when there was no live note to delete.
std::expected<bool, RuntimeError> delete_note(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard);

// Deletes a live entity (soft: marked deleted; hard: removed with its edges),
// removes its text row and its vectors under every registered model and
// records an `entity_deleted` event. False when there was no live entity; an
// entity of another namespace is "not found in this namespace".
std::expected<bool, RuntimeError> delete_entity(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard);

// Deletes a live edge of the namespace and, for good, the edges that annotate
// it, and records an `edge_deleted` event. False when there was no live edge.
std::expected<bool, RuntimeError> delete_edge(const Runtime& rt, std::string_view ns, const Uuid& id, bool hard);

}  // namespace vantu
