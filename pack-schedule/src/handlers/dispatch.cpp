/*
 * Turns a remind or schedule call into one pending note and a JSON reply. Each handler reads its
 * arguments, refuses blank texts and hands a NewEvent to a shared recorder, which checks the
 * trigger time and repeat rule, writes the note and builds the reply. All these checks come before
 * the single write, so a refused call stores nothing. The first failing check decides the error,
 * which makes the order of the checks visible to callers.
 */
#include <fmt/format.h>

#include "vantu/pack_schedule/handlers.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"

namespace vantu::schedule {

namespace {

RuntimeError bad_params(const std::string& reason) {
    return RuntimeError::invalid_input(fmt::format("bad params: {}", reason));
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// What a reminder and a scheduled action have in common: a checked trigger
// time and repeat rule, and the note that records them.
struct NewEvent {
    std::string_view event_type;  // "remind" or "schedule"
    std::string content;
    std::string at;
    std::optional<std::string> repeat;
    // Set for a scheduled action and left empty for a reminder. Its presence also decides whether
    // the reply carries the "note" member.
    std::optional<std::string> payload;
};

std::expected<nlohmann::json, RuntimeError> record_event(const Runtime& runtime, std::string_view namespace_,
                                                         NewEvent event, const Clock& clock) {
    // The trimmed text is what gets checked, stored and echoed, with its offset as the caller
    // wrote it. The repeat rule is passed on untrimmed, so " daily" is refused.
    const std::string trigger_at(trim_unicode_whitespace(event.at));
    if (auto at = parse_future_at(event.event_type, trigger_at, instant_of(clock())); !at)
        return std::unexpected(at.error());
    if (event.repeat) {
        if (auto ok = parse_repeat(*event.repeat); !ok) return std::unexpected(ok.error());
    }
    // An absent rule becomes JSON null, so the key is present in both the note and the reply.
    const nlohmann::json repeat = event.repeat ? nlohmann::json(*event.repeat) : nlohmann::json(nullptr);
    nlohmann::json properties = {
        {"trigger_at", trigger_at},
        {"repeat", repeat},
        {"status", "pending"},
        {"event_type", event.event_type},
        {"payload", event.payload ? nlohmann::json(*event.payload) : nlohmann::json(nullptr)},
        {"fired_at", nullptr},
        {"cancelled_at", nullptr},
    };
    // The content and properties are moved away here. The reply below can still use trigger_at and
    // repeat because the properties hold copies of them.
    auto note = create_note(runtime, namespace_, std::string(kScheduledEventKind), std::nullopt,
                            std::move(event.content), std::nullopt, std::move(properties), {});
    if (!note) return std::unexpected(note.error());
    nlohmann::json out{
        {"event_type", event.event_type},
        {"full_id", format_uuid(note->id)},
        {"id", short_id(note->id)},
        {"repeat", repeat},
        {"status", "pending"},
        {"trigger_at", trigger_at},
    };
    if (event.payload) out["note"] = "the action is stored, not run: nothing in the system fires scheduled events";
    return out;
}

}  // namespace

// The cast gives nanosecond ticks whatever tick length system_clock has on the platform.
SystemTime system_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::expected<nlohmann::json, RuntimeError> handle_remind(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& args, const Clock& clock) {
    auto params = read_remind_params(args);
    if (!params) return std::unexpected(bad_params(params.error()));
    if (is_blank(params->content))
        return std::unexpected(RuntimeError::invalid_input("remind: `content` must not be empty"));
    if (is_blank(params->at)) return std::unexpected(RuntimeError::invalid_input("remind: `at` must not be empty"));
    return record_event(
        runtime, namespace_,
        NewEvent{"remind", std::move(params->content), std::move(params->at), std::move(params->repeat), std::nullopt},
        clock);
}

std::expected<nlohmann::json, RuntimeError> handle_schedule(const Runtime& runtime, std::string_view namespace_,
                                                            const nlohmann::json& args, const Clock& clock) {
    auto params = read_schedule_params(args);
    if (!params) return std::unexpected(bad_params(params.error()));
    if (is_blank(params->action))
        return std::unexpected(RuntimeError::invalid_input("schedule: `action` must not be empty"));
    if (is_blank(params->at)) return std::unexpected(RuntimeError::invalid_input("schedule: `at` must not be empty"));
    // Trimming serves this check alone; the action is stored with its outer spaces. The check
    // stands before record_event, so an unreadable action is reported ahead of a past trigger
    // time.
    if (auto ok = validate_schedule_action(trim_unicode_whitespace(params->action)); !ok)
        return std::unexpected(ok.error());
    // One text fills both content and payload, so it must be copied before params->action is moved
    // below.
    std::string payload = params->action;
    return record_event(runtime, namespace_,
                        NewEvent{"schedule", std::move(params->action), std::move(params->at),
                                 std::move(params->repeat), std::move(payload)},
                        clock);
}

}  // namespace vantu::schedule
