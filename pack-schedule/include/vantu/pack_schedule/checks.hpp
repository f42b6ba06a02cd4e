// What the schedule verbs accept before they store anything: trigger times,
// repeat rules and action texts. Each check only judges; the verbs keep the
// caller's texts.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantu/runtime/error.hpp"

namespace vantu::schedule {

// A point in time in UTC: whole seconds since the Unix epoch and the
// nanoseconds past them (a leap second reads as 1e9 or more nanoseconds
// past the 59th second of its minute). Ordered by seconds, then nanoseconds.
struct UtcInstant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    auto operator<=>(const UtcInstant&) const = default;
};

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcInstant instant_of(SystemTime time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z", "+HH:MM" or
// "-HH:MM" and converts it to UTC. The separator may also be "t" or a blank,
// and "z" or "UTC" in any letter case stand for a zero offset. Nothing else
// is read: no missing seconds, no missing offset, no surrounding blanks.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// The instant of `at` when it lies strictly after `now`; otherwise
// InvalidInput naming `verb` ("remind" or "schedule").
std::expected<UtcInstant, RuntimeError> parse_future_at(std::string_view verb, std::string_view at, UtcInstant now);

// Accepts "daily", "weekly", "monthly" or five cron fields separated by
// Unicode white space, each "*" or a plain number within its field's range.
std::expected<void, RuntimeError> parse_repeat(std::string_view expr);

// Accepts any text that reads as a request (single call, batch, chain or JSON
// form); nothing of it is looked up or run.
std::expected<void, RuntimeError> validate_schedule_action(std::string_view action);

}  // namespace vantu::schedule
