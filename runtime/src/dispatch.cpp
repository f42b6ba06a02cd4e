/*
 * Passes verb calls through a gate before their handlers run, and records what the gate answered.
 * A dispatch settles the help flag, the namespace and the actor first, then asks the gate, logs
 * the audit event and stores it if an audit store is set. Only after that does it refuse a denied
 * call or look the verb up, so denied calls and unknown verbs reach the audit trail too. The
 * separate authorize call asks the gate about a bare namespace and hands back a context, without
 * building an audit event.
 */
#include "vantu/runtime/dispatch.hpp"

#include "vantu/runtime/registry.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kPackTarget = "vantu_runtime::pack";
constexpr std::string_view kDispatchLogTarget = "vantu_runtime::runtime";

// Splits the time into whole seconds and a nanosecond part that must not be negative. Integer
// division truncates toward zero, so a time before the epoch needs a borrow: -1 ns first gives 0
// seconds and -1 ns, which becomes second -1 with 999999999 ns.
std::string timestamp_text(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    return format_rfc3339(secs, static_cast<std::uint32_t>(frac));
}

// Both forms hold the same members; `Json` decides whether keys keep this
// order (log text) or come out sorted (stored value).
template <class Json>
Json audit_json(const AuditEvent& e) {
    Json actor;
    actor["kind"] = e.actor.kind;
    actor["id"] = e.actor.id;
    Json obligations = Json::array();
    for (const Obligation& o : e.obligations) obligations.push_back(o);
    Json out;
    out["timestamp"] = timestamp_text(e.timestamp);
    out["actor"] = std::move(actor);
    out["namespace"] = e.namespace_;
    out["verb"] = e.verb;
    out["decision"] = e.decision == GateDecision::Kind::Allow ? "allow" : "deny";
    // An unset deny reason or session id leaves its key out altogether instead of writing null, so
    // readers must test for the key.
    if (e.deny_reason) out["deny_reason"] = *e.deny_reason;
    out["obligations"] = std::move(obligations);
    out["gate_impl"] = e.gate_impl;
    if (e.session_id) out["session_id"] = *e.session_id;
    return out;
}

std::string obligations_debug(const std::vector<Obligation>& obligations) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Obligation& o : obligations) list.push_back(o);
    // The replace handler swaps invalid UTF-8 for the replacement character, so this log text does
    // not throw over a badly encoded obligation. The default handler used by the audit dumps does
    // throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

AuditEvent AuditEvent::from_decision(const GateRequest& request, const GateDecision& decision,
                                     std::string_view gate_impl) {
    AuditEvent e;
    // The request's own time wins when it has one; the current time is only a fallback.
    e.timestamp = request.timestamp.value_or(std::chrono::system_clock::now());
    e.actor = request.actor;
    e.namespace_ = request.namespace_;
    e.verb = request.verb;
    e.decision = decision.kind;
    // A reason is kept only for a denial and obligations only for an approval, so an event does
    // not carry both.
    if (!decision.allowed()) e.deny_reason = decision.reason;
    if (decision.allowed()) e.obligations = decision.obligations;
    e.gate_impl = std::string(gate_impl);
    e.session_id = request.session_id;
    return e;
}

// A strict dump throws on text that is not valid UTF-8. The fixed fallback keeps the log field
// parseable JSON and keeps the exception away from dispatch.
std::string audit_event_json_text(const AuditEvent& event) {
    try {
        return audit_json<nlohmann::ordered_json>(event).dump();
    } catch (const nlohmann::json::exception&) {
        return R"({"error":"serialize"})";
    }
}

std::expected<nlohmann::json, std::string> audit_event_json_value(const AuditEvent& event) {
    nlohmann::json value = audit_json<nlohmann::json>(event);
    // Texts that are not valid UTF-8 cannot be written later; refuse them now.
    try {
        (void)value.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return value;
}

// Anything but an object whose target_id is a string that parses as a UUID gives no id. A
// malformed id therefore leaves the audit row without a target and does not stop the call.
std::optional<Uuid> audit_target_id(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    const auto it = params.find("target_id");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    auto id = parse_uuid(it->get_ref<const std::string&>());
    if (!id) return std::nullopt;
    return *id;
}

Event audit_store_event(const AuditEvent& audit, nlohmann::json payload, const nlohmann::json& params) {
    Event event = new_event(audit.namespace_, audit.verb, EventKind::Audit, SubstrateKind::Event);
    // Kind and id are joined with a colon, so kind "user" with id "ann" is stored as "user:ann".
    event.actor = audit.actor.kind + ":" + audit.actor.id;
    event.outcome = audit.decision == GateDecision::Kind::Allow ? EventOutcome::Success : EventOutcome::Denied;
    event.payload = std::move(payload);
    event.payload_schema_version = 1;
    event.duration_us = 0;
    event.target_id = audit_target_id(params);
    return event;
}

std::expected<nlohmann::json, RuntimeError> VerbRegistry::dispatch(std::string_view verb, nlohmann::json params,
                                                                   const Runtime* runtime) const {
    // The JSON request form lets an empty verb through; it names nothing the
    // gate could be asked about.
    if (verb.empty()) return std::unexpected(RuntimeError::invalid_input("verb must not be empty"));

    const bool is_object = params.is_object();
    if (is_object) {
        const auto help = params.find("help");
        // Only a JSON true asks for help; "true" as a string or the number 1 goes on as an
        // ordinary parameter. This returns before the gate is asked, so no audit event is made.
        if (help != params.end() && help->is_boolean() && help->get<bool>()) return describe_verb(verb);
    }

    // A string in params replaces the default namespace. A value of another type, such as 5,
    // leaves the default in force.
    std::string ns_text = default_namespace_;
    if (is_object) {
        const auto it = params.find("namespace");
        if (it != params.end() && it->is_string()) ns_text = it->get<std::string>();
    }
    auto ns = Namespace::parse(ns_text);
    if (!ns) return std::unexpected(RuntimeError::invalid_input("invalid namespace: " + ns.error().to_string()));

    const Actor actor = default_actor();
    // The verb as the gate, its log, the audit row and the errors name it: a
    // long name (no known verb's) is cut like any long echo of what was sent.
    const std::string named = cut_long_text(verb);
    const GateRequest request = GateRequest::create_fixed(actor, ns->as_str(), named);
    // A gate that fails to answer denies the call (and says so in the log).
    const GateDecision decision = check_fail_closed(*gate_, request);

    const AuditEvent audit = AuditEvent::from_decision(request, decision, gate_->name());
    if (log_enabled(LogLevel::Info, kPackTarget)) {
        log_info(kPackTarget, "gate.check", {{"audit_event", audit_event_json_text(audit)}});
    }
    if (audit_store_) {
        nlohmann::json payload;
        if (auto value = audit_event_json_value(audit)) {
            payload = std::move(*value);
        } else {
            log_warn(kPackTarget, "failed to serialize AuditEvent for EventStore", {{"error", value.error()}});
        }
        // If serializing failed, the payload is still null and the row is written anyway. This
        // must run while params is whole, because the steps below erase its namespace key and move
        // it into the handler's call.
        if (auto stored = audit_store_->append_event(audit_store_event(audit, std::move(payload), params)); !stored) {
            log_warn(kPackTarget, "audit event store write failed (non-fatal)",
                     {{"verb", named}, {"error", stored.error().to_string()}});
        }
    }
    if (!decision.allowed()) return std::unexpected(RuntimeError::permission_denied(named, decision.reason));

    // Searches with the full verb, not the shortened copy, so a cut name cannot match some other
    // verb.
    const auto found = find_verb(verb);
    if (!found) return std::unexpected(unknown_verb(verb));

    if (is_object) {
        const auto& declared = found->verb->params;
        const bool takes_namespace =
            std::ranges::any_of(declared, [](const ParamDef& p) { return p.name == "namespace"; });
        // The handler gets the resolved namespace through the context; the raw key stays only for
        // verbs that declare it as a parameter.
        if (!takes_namespace) params.erase("namespace");
    }
    const DispatchContext ctx{ns->as_str(), actor};
    // A runtime given by the caller takes precedence; null means the one owned by the verb's pack.
    const Runtime& acting = runtime != nullptr ? *runtime : found->pack->runtime();
    return found->verb->handler(*found->pack, VerbCall{verb, acting, std::move(params), *this, ctx});
}

std::expected<DispatchContext, RuntimeError> authorize(const Gate& gate, std::string_view namespace_) {
    const Actor actor = default_actor();
    const GateRequest request = GateRequest::create_fixed(actor, std::string(namespace_), "authorize");
    // Asks the gate directly instead of through check_fail_closed, so a gate that cannot answer
    // comes back as an internal error, which callers can tell from a denial.
    auto answer = gate.check(request);
    if (!answer) return std::unexpected(RuntimeError::internal("gate error: " + answer.error().to_string()));
    // An answer that fails validation counts as a gate error, and this comes before its allow or
    // deny is read.
    if (auto bad = validate(*answer)) {
        return std::unexpected(RuntimeError::internal("gate error: " + GateError::invalid(*bad).to_string()));
    }
    if (!answer->allowed()) return std::unexpected(RuntimeError::permission_denied("authorize", answer->reason));
    if (!answer->obligations.empty()) {
        log_debug(kDispatchLogTarget, "authorize: obligations=" + obligations_debug(answer->obligations),
                  {{"namespace", namespace_}});
    }
    return DispatchContext{std::string(namespace_), actor};
}

}  // namespace vantu
