/*
 * Builds gate requests, obligations and decisions, checks them against the value rules, and turns
 * a gate's answer into a final decision. Factories for obligations and decisions accept any value;
 * the rules are applied later, when check_fail_closed runs validate on the answer. Errors travel
 * as values up to that point, where they become the text of a denial.
 */
#include "vantu/gate/gate.hpp"

#include "vantu/types/log.hpp"

namespace vantu {

namespace {

// One template serves both JSON types, so the two to_json overloads can't drift apart. "kind" is
// assigned first because the ordered type keeps insertion order.
template <typename Json>
void obligation_json(Json& j, const Obligation& o) {
    // Replaces whatever j held, so no earlier keys survive.
    j = Json::object();
    switch (o.kind) {
        case Obligation::Kind::Audit:
            j["kind"] = "audit";
            j["tag"] = o.tag;
            break;
        case Obligation::Kind::RateLimit:
            j["kind"] = "rate_limit";
            j["window_secs"] = o.window_secs;
            j["max"] = o.max;
            break;
        case Obligation::Kind::Custom:
            j["kind"] = "custom";
            j["value"] = o.value;
            break;
    }
}

}  // namespace

std::string GateValidationError::to_string() const {
    switch (kind) {
        case Kind::EmptyActorKind: return "actor kind must not be empty";
        case Kind::EmptyActorId: return "actor id must not be empty";
        case Kind::EmptyVerb: return "verb must not be empty";
        case Kind::EmptyDenyReason: return "deny reason must not be empty";
        case Kind::ZeroRateLimitWindow: return "rate limit window_secs must be > 0";
        case Kind::ZeroRateLimitMax: return "rate limit max must be > 0";
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

// Only the verb is checked. The actor and namespace are stored as given, so an empty actor gets
// through unless the caller runs validate on it.
std::expected<GateRequest, GateValidationError> GateRequest::create(GateActor actor, std::string namespace_,
                                                                    std::string verb) {
    if (verb.empty()) return std::unexpected(GateValidationError{GateValidationError::Kind::EmptyVerb});
    GateRequest r;
    r.actor = std::move(actor);
    r.namespace_ = std::move(namespace_);
    r.verb = std::move(verb);
    return r;
}

GateRequest GateRequest::create_fixed(GateActor actor, std::string namespace_, std::string verb) {
    auto r = create(std::move(actor), std::move(namespace_), std::move(verb));
    // The next line dereferences r, so this call must not return.
    if (!r) fatal_invariant("GateRequest::new: verb must not be empty");
    return std::move(*r);
}

// Fields of the other kinds keep their defaults, which lets the defaulted comparison treat two
// equal audits as equal.
Obligation Obligation::audit(std::string tag) {
    Obligation o;
    o.kind = Kind::Audit;
    o.tag = std::move(tag);
    return o;
}

Obligation Obligation::rate_limit(std::uint64_t window_secs, std::uint32_t max) {
    Obligation o;
    o.kind = Kind::RateLimit;
    o.window_secs = window_secs;
    o.max = max;
    return o;
}

Obligation Obligation::custom(nlohmann::json value) {
    Obligation o;
    o.kind = Kind::Custom;
    o.value = std::move(value);
    return o;
}

void to_json(nlohmann::json& j, const Obligation& o) { obligation_json(j, o); }
void to_json(nlohmann::ordered_json& j, const Obligation& o) { obligation_json(j, o); }

GateDecision GateDecision::allow(std::vector<Obligation> obligations) {
    return {Kind::Allow, std::move(obligations), {}};
}

GateDecision GateDecision::deny(std::string reason) { return {Kind::Deny, {}, std::move(reason)}; }

std::string GateError::to_string() const {
    switch (kind) {
        case Kind::Policy: return "policy error: " + text;
        case Kind::Evaluation: return "evaluation error: " + text;
        case Kind::Internal: return "internal gate error: " + text;
        case Kind::Validation: return "validation error: " + validation.to_string();
    }
    return {};
}

// The kind is tested first, so an actor with both parts empty reports EmptyActorKind.
std::optional<GateValidationError> validate(const GateActor& actor) {
    if (actor.kind.empty()) return GateValidationError{GateValidationError::Kind::EmptyActorKind};
    if (actor.id.empty()) return GateValidationError{GateValidationError::Kind::EmptyActorId};
    return std::nullopt;
}

// Only rate limits have rules; an empty audit tag or a null custom value passes. The window is
// tested before the maximum, so (0, 0) reports the window.
std::optional<GateValidationError> validate(const Obligation& o) {
    if (o.kind != Obligation::Kind::RateLimit) return std::nullopt;
    if (o.window_secs == 0) return GateValidationError{GateValidationError::Kind::ZeroRateLimitWindow};
    if (o.max == 0) return GateValidationError{GateValidationError::Kind::ZeroRateLimitMax};
    return std::nullopt;
}

// A denial is judged by its reason alone and its obligations are ignored. For an allowance, the
// first obligation that breaks a rule gives the error.
std::optional<GateValidationError> validate(const GateDecision& d) {
    if (!d.allowed()) {
        if (d.reason.empty()) return GateValidationError{GateValidationError::Kind::EmptyDenyReason};
        return std::nullopt;
    }
    for (const Obligation& o : d.obligations) {
        if (auto e = validate(o)) return e;
    }
    return std::nullopt;
}

// A failed check and an invalid answer both end up in failure, so they share one path to the log
// and the denial. A valid denial is not a failure: it is returned as it is, without a warning.
GateDecision check_fail_closed(const Gate& gate, const GateRequest& request) {
    auto answer = gate.check(request);
    std::optional<GateError> failure;
    if (!answer) {
        failure = std::move(answer.error());
    } else if (auto bad = validate(*answer)) {
        failure = GateError::invalid(*bad);
    }
    if (!failure) return std::move(*answer);
    // The same text goes to the log and into the denial. Each error kind adds a prefix, so the
    // reason is not empty and the new denial itself meets the value rules.
    const std::string text = failure->to_string();
    log_warn("vantu_gate::gate", "gate check failed (fail-closed)",
             {{"gate", gate.name()}, {"verb", request.verb}, {"namespace", request.namespace_}, {"error", text}});
    return GateDecision::deny(text);
}

}  // namespace vantu
