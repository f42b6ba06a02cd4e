// The JSON form of stored records in replies: entities, notes, edges and
// events, the rendering of integer time stamps as RFC 3339 texts, the lift of
// a note's property status, and the rows of graph queries.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/db/sql.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/storage/entity.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/types/event.hpp"

namespace vantu::kg {

// Record objects with every member present (absent values as null).
std::expected<nlohmann::json, RuntimeError> entity_json(const Entity& entity);
std::expected<nlohmann::json, RuntimeError> note_json(const Note& note);
// Times as edge date-times; a weight that is not finite as null.
std::expected<nlohmann::json, RuntimeError> edge_json(const GraphEdge& edge);
std::expected<nlohmann::json, RuntimeError> event_json(const Event& event);
std::expected<nlohmann::json, RuntimeError> events_json(const std::vector<Event>& events);
std::expected<nlohmann::json, RuntimeError> value_json(const nlohmann::json& value);
std::expected<nlohmann::json, RuntimeError> values_json(const std::vector<nlohmann::json>& values);

// The 16 members of an event.
nlohmann::json serialize_event(const Event& event);
// Writes member `relation` with the relation's name.
void serialize_relation_field(nlohmann::json& object, EdgeRelation relation);

// Microseconds as "1970-01-01T00:00:00.000000Z"; a date outside the
// calendar range renders as the current time.
std::string render_micros(std::int64_t micros);
// Microseconds as an edge date-time: no fraction, or 3, 6 or 9 digits.
std::string render_edge_time(std::int64_t micros);

// Integers under the twelve time keys, at any depth, become texts.
nlohmann::json render_timestamps(nlohmann::json value);
nlohmann::json render_timestamps_each(nlohmann::json value);
// Top-level created_at, updated_at, deleted_at and expires_at only.
nlohmann::json render_record_timestamps(nlohmann::json value);
nlohmann::json render_record_timestamps_each(nlohmann::json value);
// A note whose properties hold a text `status` shows it as its own `status`
// and keeps its record status as `lifecycle`.
nlohmann::json lift_property_status(nlohmann::json value);
nlohmann::json render_timestamps_value(nlohmann::json value);

// {"rows": [...], "warnings": [...]} with `warnings` only when not empty.
nlohmann::json query_result_json(const std::vector<SqlRow>& rows, const std::vector<std::string>& warnings);

// Labels a fetched record with its substrate (entity, note, event, edge).
nlohmann::json tag_record_kind(std::string_view substrate, nlohmann::json value);

}  // namespace vantu::kg
