// The brain's records as text and as JSON values: the whole-state snapshot
// stored per namespace (with its profiles, bindings, recall and section
// states), the check a loaded snapshot must pass, and the event record kept in
// the brain's event log.
//
// Contract: writers never fail; a number that is not finite is written as
// null (which no reader accepts back). Text is compact and records keep their
// declared field order; JSON values list keys in byte order. Readers accept
// members in any order, skip unknown members, take a record also as an array
// of its values in declared order, refuse a repeated field, and end every
// message with " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantu/pack_brain/state.hpp"
#include "vantu/types/event.hpp"

namespace vantu::brain {

// The snapshot as compact text: profiles, balanced_recall, profile_states,
// bindings, section_states. With `event_log_id` the text ends with one more
// member, "event_log_id": the highest event-log row the state includes.
std::string write_snapshot_text(const BrainState& state, std::optional<std::int64_t> event_log_id = std::nullopt);
std::string write_snapshot_text(const BrainStateSnapshot& snapshot);

struct StoredSnapshot {
    BrainStateSnapshot snapshot;
    std::optional<std::int64_t> event_log_id;
};
std::expected<StoredSnapshot, std::string> read_snapshot_text(std::string_view text);

// Nothing, or "{path}: BetaPosterior: alpha|beta must be finite and positive,
// got {value}" for the first posterior that is not.
std::optional<std::string> validate_snapshot(const BrainStateSnapshot& snapshot);

// JSON values (keys in byte order).
nlohmann::json snapshot_value(const BrainState& state);
nlohmann::json profile_value(const ProfileRecord& profile);
nlohmann::json binding_value(const ProfileBinding& binding);

std::string write_profile_text(const ProfileRecord& profile);
std::string write_binding_text(const ProfileBinding& binding);
std::expected<ProfileRecord, std::string> read_profile_text(std::string_view text);
std::expected<ProfileBinding, std::string> read_binding_text(std::string_view text);

// An event as its log text: all 16 members in byte order, none as null.
std::string write_event_text(const Event& event);
// One event object (or 16-value array) and nothing after it but white space.
std::expected<Event, std::string> read_event_text(std::string_view text);

}  // namespace vantu::brain
