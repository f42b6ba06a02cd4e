#pragma once

// Changing records after they were created: entity, note and edge patches,
// refreshing the text rows and vectors of notes and entities, the merge rule
// for property maps, and the transactional write of a patched edge.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/embed/service.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/storage/entity.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

class Runtime;
class Pool;
class WriteScope;

// Which side wins where two records disagree. "into" is the record that keeps
// its identity (the stored entity of an update, the survivor of a merge);
// "from" is the incoming one (the patch, the merged-away record).
enum class MergeStrategy : std::uint8_t { PreferInto = 0, PreferFrom = 1, Union = 2 };

// Combines two present property values. The count is the number of keys the
// result gained from `from` (1 when `from` replaces a non-object whole).
std::pair<nlohmann::json, std::uint64_t> merge_properties(const nlohmann::json& into, const nlohmann::json& from,
                                                          MergeStrategy strategy);

// As `merge_properties`, with either side possibly absent.
std::pair<std::optional<nlohmann::json>, std::uint64_t> merge_property_maps(const std::optional<nlohmann::json>& into,
                                                                            const std::optional<nlohmann::json>& from,
                                                                            MergeStrategy strategy);

// The change set of an entity update; an absent field leaves the stored value.
struct EntityPatch {
    std::optional<std::string> name;
    // Absent: unchanged; holding none: cleared; holding a text: replaced.
    std::optional<std::optional<std::string>> description;
    // Merged into the stored properties, the patch winning.
    std::optional<nlohmann::json> properties;
    // Replaces the whole tag list as given.
    std::optional<std::vector<std::string>> tags;
};

// Reads and writes the live entity inside one immediate transaction (so two
// concurrent patches of one entity keep both patches' fields), re-indexes it
// when its name or description changed, and records an `entity_updated`
// event. Returns the entity as written.
std::expected<Entity, RuntimeError> update_entity(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                  const EntityPatch& patch);

// The change set of a note update; an absent field leaves the stored value.
struct NotePatch {
    Uuid id;
    // Absent: unchanged; holding none: cleared; holding a value: replaced.
    std::optional<std::optional<std::string>> name;
    std::optional<std::string> content;
    std::optional<std::optional<double>> salience;      // finite, in [0.0, 1.0]
    std::optional<std::optional<double>> decay_factor;  // finite, >= 0.0
    // Merged into the stored properties, the patch winning.
    std::optional<nlohmann::json> properties;
    std::optional<std::string> status;
};

// Reads, checks and writes the live note of the namespace inside one
// immediate transaction (so concurrent patches of one note keep both
// patches' fields), then re-indexes it when its name or content changed.
// No event is recorded. Returns the note as written.
std::expected<Note, RuntimeError> patch_note(const Runtime& rt, std::string_view ns, const NotePatch& patch);

// The change set of an edge update; an absent field leaves the stored value.
struct EdgePatch {
    std::optional<double> weight;            // finite, in [0.0, 1.0]
    std::optional<nlohmann::json> metadata;  // replaces the stored metadata whole
    std::optional<EdgeRelation> relation;    // checked against the endpoints
};

// Patches the live edge of the namespace: a new relation must be allowed
// between its endpoints, a symmetric relation keeps the smaller identifier as
// source. The edge is re-read, patched and written in one immediate
// transaction. Where another row already holds the new natural key, a
// deleted row (or, for a symmetric relation, any row) takes the patched
// values in place of the edge, whose own row goes; a live row under a
// non-symmetric relation refuses the update. Records an `edge_updated` event
// naming the edge asked for and returns the row that now carries the values.
std::expected<GraphEdge, RuntimeError> update_edge(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                   const EdgePatch& patch);

// A record's vector under the primary model, computed before the write
// transaction that stores it opens.
struct IndexVector {
    EmbeddingModel model;
    EmbeddingVector vector;
};

// A vector prepared for a text that may change before the write.
struct PreparedIndex {
    std::string text;
    std::optional<IndexVector> vector;
};

// The text's vector under the primary model, or none without one. Embedding
// failures are returned; nothing is written.
std::expected<std::optional<IndexVector>, RuntimeError> prepare_index_vector(const Runtime& rt, std::string_view text);

// The prepared vector when it was made from `text`, else a new one (the stored
// record changed between the preparation and the write).
std::expected<std::optional<IndexVector>, RuntimeError> index_vector_for(const Runtime& rt, const std::string& text,
                                                                         PreparedIndex prepared);

// Writes the record's text row and, when given, its vector ("entity.body",
// "note.content"); run them inside the unit that writes the record.
std::expected<void, RuntimeError> write_entity_index(const Runtime& rt, std::string_view ns, const Entity& entity,
                                                     std::optional<IndexVector> vector);
std::expected<void, RuntimeError> write_note_index(const Runtime& rt, std::string_view ns, const Note& note,
                                                   std::optional<IndexVector> vector);

// Rewrites the note's text row and, with a primary embedding model, its
// "note.content" vector, embedding first and then writing both in one unit.
// The note itself is already stored.
std::expected<void, RuntimeError> update_note(const Runtime& rt, std::string_view ns, const Note& note);

// Rewrites the entity's text row and, with a primary embedding model, its
// "entity.body" vector, embedding first and then writing both in one unit.
std::expected<void, RuntimeError> reindex_entity(const Runtime& rt, std::string_view ns, const Entity& entity);

// Removes the entity's text row and its vector under the primary model.
std::expected<void, RuntimeError> remove_entity_from_indexes(const Runtime& rt, std::string_view ns, const Uuid& id);

// A patched edge of a symmetric relation, endpoints already in canonical
// order. Identifiers are lowercase hyphenated texts.
struct EdgeUpdate {
    std::string namespace_;
    std::string id;
    std::string source_id;
    std::string target_id;
    std::string relation;
    double weight = 0.0;
    std::optional<std::string> metadata;  // compact JSON text
    std::optional<std::string> target_backend;
    std::shared_ptr<Pool> pool;
    WriteScope* scope = nullptr;  // the write scope to join, if any
};

// Writes the patched edge in one transaction on the writer connection. When
// another row already holds the new natural key (live or deleted), the
// patched edge is removed, the edges annotating it move to that row, and that
// row takes the weight, metadata and target backend and is live again; its id
// is returned. Otherwise the edge is updated in place and none is returned.
// Identifiers, relation or metadata that cannot be read are refused with
// nothing written.
std::expected<std::optional<std::string>, StorageError> update_edge_blocking(const EdgeUpdate& update);

}  // namespace vantu
