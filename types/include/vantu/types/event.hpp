#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

// One event record (stored by the event store in `events`).
struct Event {
    Uuid id;
    std::string namespace_;
    std::string verb;
    SubstrateKind substrate = SubstrateKind::Note;
    std::string actor;
    EventKind kind = EventKind::Audit;
    EventOutcome outcome = EventOutcome::Success;
    nlohmann::json payload = nlohmann::json::object();
    std::uint32_t payload_schema_version = 1;
    std::optional<std::int64_t> profile_state_version;
    std::int64_t duration_us = 0;
    std::optional<Uuid> target_id;
    std::optional<Uuid> session_id;
    std::optional<std::string> aggregate_kind;
    std::optional<Uuid> aggregate_id;
    std::int64_t created_at = 0;  // microseconds since the Unix epoch, UTC

    bool operator==(const Event&) const = default;
};

// A fresh event: random id, empty actor, success, `{}` payload, schema
// version 1, duration 0, created now (whole microseconds, truncated).
Event new_event(std::string namespace_, std::string_view verb, EventKind kind, SubstrateKind substrate);

// As `new_event` with the given actor; the substrate is always entity.
Event new_event_with_actor(std::string_view namespace_, std::string_view verb, std::string_view actor, EventKind kind);

// Weight check of one add-edge change of a proposal change set: nothing when
// the weight is absent or a finite value in [0.0, 1.0], else the message.
// Walkers of compound change sets call it on each add-edge step in order and
// stop at the first message.
std::optional<std::string> check_add_edge_weight(std::optional<float> weight);

}  // namespace vantu
