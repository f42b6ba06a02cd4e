#pragma once

// The audit record of a gate decision, its two JSON forms and the event that
// carries it into the event store, plus `authorize`, which asks the gate for a
// namespace without running a verb.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/gate/gate.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

class Runtime;

struct AuditEvent {
    std::chrono::system_clock::time_point timestamp;
    Actor actor;
    std::string namespace_;
    std::string verb;
    GateDecision::Kind decision = GateDecision::Kind::Allow;
    std::optional<std::string> deny_reason;  // exactly when denied
    std::vector<Obligation> obligations;     // empty when denied
    std::string gate_impl;
    std::optional<std::string> session_id;

    // From the request (its time stamp, else now), the decision and the gate's name.
    static AuditEvent from_decision(const GateRequest& request, const GateDecision& decision,
                                    std::string_view gate_impl);
};

// Log form: keys in declaration order, the time stamp as RFC 3339 UTC text.
// A record that cannot be written gives {"error":"serialize"}.
std::string audit_event_json_text(const AuditEvent& event);

// Stored form: the same members in an object with sorted keys. Fails when the
// record holds text that cannot be written as JSON.
std::expected<nlohmann::json, std::string> audit_event_json_value(const AuditEvent& event);

// The UUID in the parameters' `target_id` member when that is a string holding
// a valid UUID.
std::optional<Uuid> audit_target_id(const nlohmann::json& params);

// The event-store record of one audit: substrate event, kind audit, outcome
// success or denied, actor "kind:id".
Event audit_store_event(const AuditEvent& audit, nlohmann::json payload, const nlohmann::json& params);

// Asks the gate about the verb "authorize" in `namespace_` for the default
// actor. A failing gate gives Internal "gate error: {}", a denial
// PermissionDenied for "authorize".
std::expected<DispatchContext, RuntimeError> authorize(const Gate& gate, std::string_view namespace_);
// The same with the runtime's gate.
std::expected<DispatchContext, RuntimeError> authorize(const Runtime& runtime, std::string_view namespace_);

}  // namespace vantu
