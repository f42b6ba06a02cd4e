// Feedback: a rating of a record becomes an event of the namespace, moves the
// serving profile's posteriors and is appended to the brain's event log.
#include <chrono>

#include <fmt/format.h>

#include "handlers/support.hpp"
#include "vantu/pack_brain/learning.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"

namespace vantu::brain {

using nlohmann::json;
namespace jr = json_record;

namespace {

constexpr std::string_view kBrainLogTarget = "vantu_pack_brain::feedback";

// Row order is part of the contract with handle_feedback, which reads values by position: index 0
// is target_id, 1 is signal, 2 is served_by_profile_id and 3 is section_signals. Inserting a row
// in the middle means renumbering those reads.
constexpr jr::Field kFeedbackFields[] = {
    {"target_id", jr::FieldType::Text, jr::Presence::Required},
    {"signal", jr::FieldType::Text, jr::Presence::Required},
    {"served_by_profile_id", jr::FieldType::Text, jr::Presence::Optional},
    {"section_signals", jr::FieldType::Any, jr::Presence::Optional},
};
constexpr jr::Field kAutoFeedbackFields[] = {
    {"query", jr::FieldType::Text, jr::Presence::Required},
    {"results", jr::FieldType::Any, jr::Presence::Required},
    {"signal", jr::FieldType::Text, jr::Presence::Optional},
    {"served_by_profile_id", jr::FieldType::Text, jr::Presence::Optional},
};
constexpr jr::Field kResultFields[] = {{"note_id", jr::FieldType::Text, jr::Presence::Required}};

constexpr jr::RecordSpec kFeedbackSpec{"FeedbackParams", kFeedbackFields};
constexpr jr::RecordSpec kAutoFeedbackSpec{"AutoFeedbackParams", kAutoFeedbackFields};
// Rows may carry other keys than note_id, so a caller can hand over its search results without
// stripping them first.
constexpr jr::RecordSpec kResultSpec{"AutoFeedbackResult", kResultFields, jr::UnknownKeys::Ignore};

// A signal may come from either of two vocabularies, the verdicts or the feedback signals; it is
// enough that one parser recognises it.
bool is_accepted_signal(std::string_view signal) {
    return parse_feedback_verdict(signal).has_value() || parse_feedback_signal(signal).has_value();
}

// Measured on the steady clock, so a change of the wall clock during the call cannot make the
// duration negative or huge.
std::int64_t elapsed_micros(std::chrono::steady_clock::time_point start) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // The cast truncates, so 400 ns would become 0 µs; the floor turns that into 1 and keeps a
    // recorded duration positive.
    return std::max<std::int64_t>(us, 1);
}

// Builds the event in memory and stores nothing. Each call draws a fresh id, so sending the same
// rating twice gives two separate events rather than one that is overwritten.
Event feedback_record(std::string_view ns, const Uuid& target, json payload, std::int64_t duration_us) {
    Event e;
    e.id = new_uuid_v4();
    e.namespace_ = std::string(ns);
    e.verb = "brain.feedback";
    e.substrate = SubstrateKind::Event;
    e.actor = "brain";
    e.kind = EventKind::FeedbackExplicit;
    e.outcome = EventOutcome::Success;
    e.payload = std::move(payload);
    e.payload_schema_version = 1;
    e.duration_us = duration_us;
    e.target_id = target;
    e.created_at = now_micros();
    return e;
}

// Logs the event and, every few events, the state (which includes every
// logged row: the caller caught up in the same unit); a failure is only
// reported, the state keeps the event.
void persist_feedback(const Runtime& tx, NamespaceBrain& brain, const Event& event, const std::string& profile) {
    // The unit is opened on the caller's tx, and its error is handled here instead of being
    // returned, which is why handle_feedback can still answer with success when logging fails.
    auto logged =
        tx.write_unit([&](const Runtime& unit) { return append_brain_event(unit, brain.ns, event, profile); });
    // Leaving here skips both last_log_id and the counter, so events_since_snapshot counts logged
    // events only.
    if (!logged) {
        log_warn(kBrainLogTarget, "brain persistence failed (non-fatal)",
                 {{"namespace", brain.ns}, {"error", logged.error().to_string()}});
        return;
    }
    // Must be set before the snapshot below, which stores this id next to the state as the log
    // position that the state covers.
    brain.last_log_id = *logged;
    // The increment comes first, so with a threshold of 3 the third logged event gets past this
    // line and the first two return.
    if (++brain.events_since_snapshot < kSnapshotEvery) return;
    auto stored = tx.write_unit(
        [&](const Runtime& unit) { return store_brain_snapshot(unit, brain.ns, brain.state, brain.last_log_id); });
    // The counter is not reset on this path. It stays at or above the threshold, so the next
    // logged event tries the snapshot again at once.
    if (!stored) {
        log_warn(kBrainLogTarget, "brain persistence failed (non-fatal)",
                 {{"namespace", brain.ns}, {"error", stored.error().to_string()}});
        return;
    }
    brain.snapshot_stamp = *stored;
    brain.events_since_snapshot = 0;
}

}  // namespace

// Arguments, signal, target and serving profile are all checked before the write unit opens, so a
// call refused by one of these checks has appended no event and moved no posterior.
VerbResult handle_feedback(const BrainCall& call) {
    const auto start = std::chrono::steady_clock::now();
    VANTU_LET(args, read_brain_args(kFeedbackSpec, call.params));
    const std::string target_text = *args.text(0);
    const std::string signal = *args.text(1);
    const auto served_by = args.text(2);
    const auto section_signals = args.any(3);

    auto target = kg::parse_uuid_any(target_text);
    if (!target)
        return std::unexpected(RuntimeError::invalid_input("invalid target_id: " + target.error().to_string()));
    if (!is_accepted_signal(signal))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("unknown signal {}; valid: useful | not_useful | wrong | explicit_positive | "
                        "explicit_negative | implicit_positive | implicit_negative | correction",
                        signal)));
    // There are three outcomes: a failed lookup is reported as invalid input, an empty variant as
    // not found, and a record of whatever kind lets the call go on. The value itself is not used
    // further.
    auto found = resolve_substrate(call.runtime, call.ns, *target);
    if (!found) return std::unexpected(RuntimeError::invalid_input(found.error().to_string()));
    if (std::holds_alternative<std::monostate>(*found))
        return std::unexpected(RuntimeError::not_found(
            fmt::format("target_id {} not found in namespace {}", format_uuid(*target), call.ns)));

    const std::string profile = served_by.value_or(std::string(kDefaultProfileId));
    // The lambda's empty json only means that the check passed; VANTU_TRY hands an error on to the
    // caller. Archived is the one lifecycle refused, so an inactive profile can still receive
    // credit.
    VANTU_TRY(read_brain(call, [&](const BrainState& state) -> VerbResult {
        auto it = state.profiles.find(profile);
        if (it == state.profiles.end())
            return std::unexpected(
                RuntimeError::not_found(fmt::format("serving profile {} not found in profile registry", profile)));
        if (it->second.lifecycle == ProfileLifecycle::Archived)
            return std::unexpected(RuntimeError::invalid_input(
                fmt::format("serving profile {} is archived; feedback cannot credit archived profiles", profile)));
        return json();
    }));

    json payload{{"signal", signal}};
    // Written only when the caller named a profile. The default is not added to the payload,
    // although persist_feedback receives the resolved name in both cases.
    if (served_by) payload["served_by_profile_id"] = *served_by;
    // An explicit JSON null is treated like a missing field and leaves no key in the payload.
    if (section_signals && !section_signals->is_null()) payload["section_signals"] = *section_signals;
    const Event event = feedback_record(call.ns, *target, std::move(payload), elapsed_micros(start));

    return call.runtime.write_unit([&](const Runtime& tx) -> VerbResult {
        VANTU_LET(store, tx.event_store(call.ns));
        // The namespace's event store comes first: if the append fails, the call returns before
        // the brain is locked or its state changed.
        if (auto appended = store->append_event(event); !appended)
            return std::unexpected(RuntimeError::invalid_input(appended.error().to_string()));
        NamespaceBrain& brain = call.brain;
        std::lock_guard lock(brain.mutex);
        // Catching up has to precede applying the event. persist_feedback may store the state
        // under the newest log id, and that pairing holds only if rows logged earlier are already
        // in the state.
        VANTU_TRY(brain.refresh(tx));
        apply_feedback_event(brain.state, event);
        persist_feedback(tx, brain, event, profile);
        brain.track(tx);
        return json{{"emitted", true},
                    {"event_id", format_uuid(event.id)},
                    {"signal", signal},
                    {"target_id", format_uuid(*target)},
                    {"verb", "brain.feedback"}};
    });
}

// Credits the first result alone and hands the work to handle_feedback, so the signal, the
// target's existence and the serving profile are checked there by the same rules as for a direct
// rating.
VerbResult handle_auto_feedback(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kAutoFeedbackSpec, call.params));
    const json& results = *args.raw(1);
    if (!results.is_array())
        return std::unexpected(RuntimeError::invalid_input(jr::invalid_type(results, "a sequence")));
    // The whole list is read before the first row is used, so the row format is checked beyond the
    // one entry that gets rated.
    auto read_results = jr::read_record_list(kResultSpec, results);
    if (!read_results) return std::unexpected(RuntimeError::invalid_input(read_results.error()));
    // This test stands before the one for an empty list, so a blank query with no results is an
    // error and not a "no_results" reply. The query is checked but not forwarded.
    if (trim_unicode_whitespace(*args.text(0)).empty())
        return std::unexpected(RuntimeError::invalid_input("auto_feedback: `query` must not be empty"));
    // No results is a normal outcome: the reply is a success with emitted set to false, and no
    // event is written.
    if (results.empty()) return json{{"emitted", false}, {"reason", "no_results"}, {"verb", "brain.auto_feedback"}};

    const std::string note_id = *(**read_results)[0].text(0);
    Uuid target;
    // A full UUID is tried first, so the prefix search runs only for text that does not parse as
    // one.
    if (auto full = kg::parse_uuid_any(note_id)) {
        target = *full;
    } else if (is_hex_prefix(note_id)) {
        auto match = find_record_by_prefix(call.runtime, call.ns, note_id, note_id);
        // A failed search keeps its own error, while a search that finds nothing becomes invalid
        // input naming the prefix.
        if (!match) return std::unexpected(std::move(match.error()));
        if (!*match)
            return std::unexpected(
                RuntimeError::invalid_input("auto_feedback: no record matches note_id prefix: " + note_id));
        target = **match;
    } else {
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("auto_feedback: invalid note_id {}; expected full UUID or 8-char hex prefix", note_id)));
    }

    // The target is written out as a full UUID even if the caller gave a prefix, so
    // handle_feedback needs no prefix logic. Without a signal the rating counts as
    // implicit_positive.
    json forwarded{{"target_id", format_uuid(target)}, {"signal", args.text(2).value_or("implicit_positive")}};
    if (auto served = args.text(3)) forwarded["served_by_profile_id"] = *served;
    // BrainCall holds references, so forwarded has to be a named local that lives until the call
    // returns.
    VANTU_LET(reply, handle_feedback(BrainCall{call.runtime, call.ns, call.brain, forwarded}));
    reply["verb"] = "brain.auto_feedback";
    reply["feedback_verb"] = "brain.feedback";
    // Counts the results offered, not those rated: five results give a result_count of 5 and still
    // a single event.
    reply["result_count"] = results.size();
    return reply;
}

}  // namespace vantu::brain
