// Row format, observation rows, row reader and WHERE builder of the event store.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "stores/binding.hpp"
#include "vantu/storage/event_store.hpp"

namespace vantu::stores {

// The sixteen event columns in row order.
inline constexpr const char* kEventColumns =
    "id, namespace, verb, substrate, actor, kind, outcome, payload, payload_schema_version, profile_state_version, "
    "duration_us, target_id, session_id, aggregate_kind, aggregate_id, created_at";

// The notes and entities an event refers to, derived from its kind and payload.
// A payload member of the wrong shape fails with "invalid payload for
// {kind}.{member}: {detail}".
std::expected<std::vector<EventObservation>, ErrorSource> event_observations(const Event& event);

// Inserts the event row and its observation rows; the caller holds the transaction.
std::expected<void, ErrorSource> insert_event_rows(sqlite3* db, const Event& event);

// Turns a row of the sixteen event columns into an `Event`.
std::expected<Event, ErrorSource> read_event_row(const Statement& row);

// Checks that the schema has what the filter needs, then gives
// " WHERE namespace = ?1" and one condition per part of the filter.
std::expected<Where, ErrorSource> event_filter_where_clause(sqlite3* db, std::string_view namespace_,
                                                            const EventFilter& filter);

}  // namespace vantu::stores
