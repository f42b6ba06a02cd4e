// The schedule verbs: reminders and scheduled actions kept as notes of kind
// "scheduled_event", the agenda of pending ones and their cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantu/pack_schedule/checks.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/storage/note.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::schedule {

inline constexpr std::string_view kScheduledEventKind = "scheduled_event";

// The clock the verbs read: the present time at full resolution.
using Clock = std::function<SystemTime()>;
SystemTime system_now();

// ---------------------------------------------------------------- parameters
// Each reader refuses keys it does not list; the failure is the JSON reader's
// message. An array is read by position.

struct RemindParams {
    std::string content;
    std::string at;
    std::optional<std::string> repeat;
};

struct ScheduleParams {
    std::string action;
    std::string at;
    std::optional<std::string> repeat;
};

struct AgendaParams {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::uint32_t limit = 20;
};

struct CancelParams {
    std::string id;
};

std::expected<RemindParams, std::string> read_remind_params(const nlohmann::json& args);
std::expected<ScheduleParams, std::string> read_schedule_params(const nlohmann::json& args);
// Missing trailing members of the array form take their defaults.
std::expected<AgendaParams, std::string> read_agenda_params(const nlohmann::json& args);
std::expected<CancelParams, std::string> read_cancel_params(const nlohmann::json& args);

// ---------------------------------------------------------------- verbs

std::expected<nlohmann::json, RuntimeError> handle_remind(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& args, const Clock& clock);
std::expected<nlohmann::json, RuntimeError> handle_schedule(const Runtime& runtime, std::string_view namespace_,
                                                            const nlohmann::json& args, const Clock& clock);
// Pending events of the namespace within the window, earliest first.
std::expected<nlohmann::json, RuntimeError> handle_agenda(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& args);
// Marks one event cancelled, named by full identifier or hexadecimal prefix.
std::expected<nlohmann::json, RuntimeError> handle_cancel(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& args, const Clock& clock);

// The JSON view of a scheduled event.
nlohmann::json scheduled_event_json(const Note& note);

}  // namespace vantu::schedule
