#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The policy check asked before every verb call.
namespace vantu {

struct GateActor {
    std::string kind;
    std::string id;

    // The runtime's own actor: kind "anonymous", id "local".
    static GateActor default_actor() { return {"anonymous", "local"}; }

    bool operator==(const GateActor&) const = default;
};

struct GateValidationError {
    enum class Kind { EmptyActorKind, EmptyActorId, EmptyVerb, EmptyDenyReason, ZeroRateLimitWindow, ZeroRateLimitMax };

    Kind kind = Kind::EmptyActorKind;

    std::string to_string() const;

    bool operator==(const GateValidationError&) const = default;
};

struct GateRequest {
    GateActor actor;
    std::string namespace_;  // already validated as a namespace
    std::string verb;        // never empty
    std::optional<std::string> session_id;
    std::optional<std::chrono::system_clock::time_point> timestamp;  // absent: the audit record takes "now"
    nlohmann::json args;                                             // null when there are none

    // Refuses an empty verb with `EmptyVerb`.
    static std::expected<GateRequest, GateValidationError> create(GateActor actor, std::string namespace_,
                                                                  std::string verb);
    // For callers that pass a fixed verb of their own: an empty verb is a
    // broken invariant and stops the process.
    static GateRequest create_fixed(GateActor actor, std::string namespace_, std::string verb);
};

// A condition attached to an allowing decision.
struct Obligation {
    enum class Kind { Audit, RateLimit, Custom };

    Kind kind = Kind::Audit;
    std::string tag;                // Audit
    std::uint64_t window_secs = 0;  // RateLimit
    std::uint32_t max = 0;          // RateLimit
    nlohmann::json value;           // Custom

    static Obligation audit(std::string tag);
    static Obligation rate_limit(std::uint64_t window_secs, std::uint32_t max);
    static Obligation custom(nlohmann::json value);

    bool operator==(const Obligation&) const = default;
};

// {"kind": "audit", "tag": ...}, {"kind": "rate_limit", "window_secs": n, "max": n},
// {"kind": "custom", "value": ...}; the ordered form keeps "kind" first.
void to_json(nlohmann::json& j, const Obligation& o);
void to_json(nlohmann::ordered_json& j, const Obligation& o);

struct GateDecision {
    enum class Kind { Allow, Deny };

    Kind kind = Kind::Allow;
    std::vector<Obligation> obligations;  // Allow
    std::string reason;                   // Deny

    static GateDecision allow(std::vector<Obligation> obligations = {});
    static GateDecision deny(std::string reason);

    bool allowed() const { return kind == Kind::Allow; }
    // "allow" or "deny", as audit records write it.
    std::string_view as_str() const { return allowed() ? "allow" : "deny"; }

    bool operator==(const GateDecision&) const = default;
};

struct GateError {
    enum class Kind { Policy, Evaluation, Internal, Validation };

    Kind kind = Kind::Internal;
    std::string text;                // Policy, Evaluation, Internal
    GateValidationError validation;  // Validation

    static GateError policy(std::string text) { return {Kind::Policy, std::move(text), {}}; }
    static GateError evaluation(std::string text) { return {Kind::Evaluation, std::move(text), {}}; }
    static GateError internal(std::string text) { return {Kind::Internal, std::move(text), {}}; }
    static GateError invalid(GateValidationError e) { return {Kind::Validation, {}, e}; }

    std::string to_string() const;

    bool operator==(const GateError&) const = default;
};

// Value rules: non-empty actor kind and id, non-empty deny reason, rate
// limits with a window and a maximum above zero.
std::optional<GateValidationError> validate(const GateActor& actor);
std::optional<GateValidationError> validate(const Obligation& obligation);
std::optional<GateValidationError> validate(const GateDecision& decision);

// One gate is shared by every request of the process and may be asked from
// several threads at once; implementations guard their own state.
class Gate {
public:
    virtual ~Gate() = default;
    virtual std::string debug_string() const = 0;
    virtual std::expected<GateDecision, GateError> check(const GateRequest& request) const = 0;
    // Written into every audit record as `gate_impl`.
    virtual std::string_view name() const = 0;
};

// Allows every request, with no obligations, without looking at it.
class AllowAllGate final : public Gate {
public:
    std::string debug_string() const override { return "AllowAllGate"; }
    std::expected<GateDecision, GateError> check(const GateRequest&) const override { return GateDecision{}; }
    std::string_view name() const override { return "AllowAllGate"; }
};

// Asks the gate and fails closed: a failing check, or an answer that breaks
// the value rules, becomes a denial whose reason is the failure's text, and
// a warning is logged.
GateDecision check_fail_closed(const Gate& gate, const GateRequest& request);

}  // namespace vantu
