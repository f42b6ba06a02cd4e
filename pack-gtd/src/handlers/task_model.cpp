/*
 * Holds the rules for statuses, priorities and due dates, and builds the JSON view of a task.
 * Validation of a status first maps aliases to canonical names, but is_terminal_status and
 * allowed_targets compare the text as given, so their callers must normalise first. Due dates go
 * through a small strict parser whose helpers share a read position and which ends in epoch
 * seconds plus nanoseconds. The check functions report the first broken rule as an error; only the
 * dependency check needs the runtime, to look up the target.
 */
#include "vantu/pack_gtd/task_model.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

#include "vantu/runtime/operations.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

namespace {

using nlohmann::json;

// The error texts in invalid_status_error and check_new_status spell these names out by hand, so a
// new status must be added there and in allowed_targets too.
constexpr std::string_view kStatuses[] = {"inbox", "next", "waiting", "someday", "active", "done", "cancelled"};

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"todo", "inbox"},      {"backlog", "inbox"},   {"later", "someday"},      {"maybe", "someday"},
    {"started", "active"},  {"working", "active"},  {"in_progress", "active"}, {"in-progress", "active"},
    {"blocked", "waiting"}, {"on_hold", "waiting"}, {"on-hold", "waiting"},    {"closed", "done"},
    {"finished", "done"},   {"completed", "done"},
};

RuntimeError invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

// A run of exactly `n` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
    // On failure the position is left where it was. The callers ask for at most 4 digits, so the
    // value can't overflow an int.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
}

// Consumes `c` only when it is the next character. At the end of the text it returns false, so
// callers need no length test of their own.
bool take(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Days since the Unix epoch of a valid calendar date.
std::optional<std::int64_t> epoch_days(int y, int m, int d) {
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    // Refuses dates that don't exist, such as 2026-02-30 or month 13. For a valid one the count
    // starts at 0 for 1970-01-01, so 1970-01-02 gives 1.
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd}.time_since_epoch().count();
}

// YYYY-MM-DD at `pos`.
std::optional<std::int64_t> read_date(std::string_view text, std::size_t& pos) {
    // A failure may leave the position part way through the date; the callers then give up on the
    // text and don't read on.
    auto y = digits(text, pos, 4);
    if (!y || !take(text, pos, '-')) return std::nullopt;
    auto m = digits(text, pos, 2);
    if (!m || !take(text, pos, '-')) return std::nullopt;
    auto d = digits(text, pos, 2);
    if (!d) return std::nullopt;
    return epoch_days(*y, *m, *d);
}

// A point in UTC. The nanoseconds count forward from `seconds` and stay below one second, also for
// times before 1970.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
};

// Reads date, separator, time, optional fraction and zone from left to right, and succeeds only if
// that uses up the whole text.
std::optional<Instant> read_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    auto days = read_date(text, pos);
    if (!days || pos >= text.size()) return std::nullopt;
    const char sep = text[pos++];
    // A lower-case "t" or a space is accepted in place of "T".
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    auto hh = digits(text, pos, 2);
    if (!hh || !take(text, pos, ':')) return std::nullopt;
    auto mm = digits(text, pos, 2);
    if (!mm || !take(text, pos, ':')) return std::nullopt;
    auto ss = digits(text, pos, 2);
    // Seconds stop at 59, so a leap second written as :60 is refused.
    if (!ss || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
    std::uint32_t nanos = 0;
    if (take(text, pos, '.')) {
        std::size_t n = 0;
        // The weight of the first fraction digit in nanoseconds, divided by ten after each digit.
        // For ".25" the sum is 2 * 100000000 + 5 * 10000000 = 250000000.
        std::uint32_t scale = 100000000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are read but dropped, so longer fractions are cut off and not
            // rounded. Without this test the scale, by then 0, would only add zeros.
            if (n < 9) {
                nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
                scale /= 10;
            }
            ++n;
            ++pos;
        }
        // A point must be followed by at least one digit; "12:00:00.Z" is refused.
        if (n == 0) return std::nullopt;
    }
    // The zone is mandatory. "2026-06-01T00:00:00" ends here, and as read_date_only refuses it
    // too, it is no valid due date.
    if (pos >= text.size()) return std::nullopt;
    std::int64_t offset = 0;
    const char zone = text[pos++];
    if (zone == '+' || zone == '-') {
        auto oh = digits(text, pos, 2);
        if (!oh || !take(text, pos, ':')) return std::nullopt;
        auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (zone == '+' ? 1 : -1);
    } else if (zone != 'Z' && zone != 'z') {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    // The offset is subtracted because local time east of UTC runs ahead. For
    // 1970-01-01T02:00:00+02:00 this is 0 + 7200 - 7200 = 0.
    return Instant{*days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset, nanos};
}

// A plain date stands for midnight UTC at its start. Anything after the day, even a space, makes
// it fail.
std::optional<Instant> read_date_only(std::string_view text) {
    std::size_t pos = 0;
    auto days = read_date(text, pos);
    if (!days || pos != text.size()) return std::nullopt;
    return Instant{*days * 86400, 0};
}

}  // namespace

std::string normalize_task_status(std::string_view status) {
    for (const auto& [alias, canonical] : kAliases) {
        if (alias == status) return std::string(canonical);
    }
    return std::string(status);
}

bool is_valid_task_status(std::string_view status) {
    const std::string canonical = normalize_task_status(status);
    for (auto s : kStatuses) {
        if (s == canonical) return true;
    }
    return false;
}

bool is_terminal_status(std::string_view status) { return status == "done" || status == "cancelled"; }

// No status lists itself, and none leads back to inbox. The terminal statuses, and any text that
// is not canonical, get an empty list, which means that no move is allowed.
std::vector<std::string_view> allowed_targets(std::string_view status) {
    if (status == "inbox") return {"next", "waiting", "someday", "active", "done", "cancelled"};
    if (status == "next") return {"active", "waiting", "someday", "done", "cancelled"};
    if (status == "active") return {"next", "waiting", "done", "cancelled"};
    if (status == "waiting" || status == "someday") return {"next", "active", "done", "cancelled"};
    return {};
}

bool is_valid_priority(std::string_view priority) {
    const std::string p = ascii_lower(priority);
    return p == "p0" || p == "p1" || p == "p2" || p == "p3";
}

double priority_salience(std::string_view priority) {
    const std::string p = ascii_lower(priority);
    if (p == "p0") return 1.0;
    if (p == "p1") return 0.75;
    if (p == "p3") return 0.25;
    return 0.5;
}

std::expected<std::string, RuntimeError> parse_due(std::string_view text) {
    auto instant = read_rfc3339(text);
    // A plain date fails the first reader for want of a time, so this second attempt covers it.
    // "2026-06-01" and "2026-06-01T02:00:00+02:00" both come out as midnight UTC of that day.
    if (!instant) instant = read_date_only(text);
    if (!instant)
        return std::unexpected(invalid(
            fmt::format("due must be ISO-8601 (e.g., 2026-06-01T00:00:00Z or 2026-06-01); got {}", quoted_text(text))));
    return format_rfc3339(instant->seconds, instant->nanos, "+00:00");
}

std::string completion_time_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::int64_t seconds = ns / 1000000000;
    std::int64_t frac = ns % 1000000000;
    // Division truncates toward zero, so a clock before 1970 leaves a negative remainder. For -1
    // ns the pair 0 and -1 becomes second -1 with 999999999 ns, which keeps the fraction in range
    // for the unsigned cast.
    if (frac < 0) {
        frac += 1000000000;
        --seconds;
    }
    return format_rfc3339(seconds, static_cast<std::uint32_t>(frac), "+00:00");
}

std::string stored_task_status(const std::optional<json>& properties) {
    if (properties && properties->is_object()) {
        auto it = properties->find("status");
        if (it != properties->end() && it->is_string()) return it->get<std::string>();
    }
    return "inbox";
}

// Builds the view without ever failing: missing or badly typed members fall back to defaults, and
// the stored properties are also returned whole.
json task_json(const Note& note) {
    json props = note.properties ? *note.properties : json::object();
    std::string title = "[" + note.kind + "]";
    // A missing or blank name leaves the kind in brackets as the title, "[task]" for a task.
    if (note.name && !trim_unicode_whitespace(*note.name).empty()) title = *note.name;
    json status = "inbox";
    json priority = "p2";
    // A default-constructed json is null, so an absent assignee, due date or context appears in
    // the output as null and not as a missing key.
    json assignee;
    json due;
    json context;
    if (props.is_object()) {
        if (auto it = props.find("status"); it != props.end() && it->is_string()) status = *it;
        if (auto it = props.find("priority"); it != props.end() && it->is_string()) priority = *it;
        // Copied whatever its type, as are the next two; only status and priority insist on a
        // string.
        if (auto it = props.find("assignee"); it != props.end()) assignee = *it;
        if (auto it = props.find("due"); it != props.end()) due = *it;
        if (auto it = props.find("context_entity_id"); it != props.end()) context = *it;
    }
    json out = json::object();
    out["assignee"] = std::move(assignee);
    out["context_entity_id"] = std::move(context);
    out["created_at"] = format_timestamp_rfc3339(note.created_at);
    out["due"] = std::move(due);
    out["full_id"] = format_uuid(note.id);
    out["id"] = short_id(note.id);
    out["kind"] = "task";
    out["namespace"] = note.namespace_;
    out["priority"] = std::move(priority);
    // The move is possible only because the values above were copied out of `props` and don't
    // refer to it.
    out["properties"] = std::move(props);
    out["status"] = std::move(status);
    out["title"] = std::move(title);
    out["updated_at"] = format_timestamp_rfc3339(note.updated_at);
    return out;
}

RuntimeError invalid_status_error(std::string_view status, bool with_aliases) {
    return invalid(fmt::format(
        "invalid status {} \u2014 valid: inbox, next, waiting, someday, active, done, cancelled{}", quoted_text(status),
        with_aliases ? " (aliases: in_progress, todo, blocked, later, finished)" : ""));
}

RuntimeError terminal_state_error(const Uuid& id, std::string_view status) {
    return invalid(fmt::format("task {} is in terminal state {}; no further transitions allowed", short_id(id),
                               quoted_text(status)));
}

// Whitespace alone counts as empty. The trimmed text is used only for this test, so the title
// itself isn't changed.
std::expected<void, RuntimeError> check_title(std::string_view title) {
    if (trim_unicode_whitespace(title).empty()) return std::unexpected(invalid("title must not be empty"));
    return {};
}

std::expected<std::string, RuntimeError> check_new_status(std::string_view status) {
    if (!is_valid_task_status(status)) return std::unexpected(invalid_status_error(status, true));
    std::string canonical = normalize_task_status(status);
    // Tests the canonical form, so "finished" is refused just like "done", and the message names
    // "done".
    if (is_terminal_status(canonical))
        return std::unexpected(invalid(
            fmt::format("cannot create task in terminal state {}; use one of: inbox, next, waiting, someday, active",
                        quoted_text(canonical))));
    return canonical;
}

std::expected<void, RuntimeError> check_priority(std::string_view priority) {
    if (!is_valid_priority(priority))
        return std::unexpected(
            invalid(fmt::format("invalid priority {} \u2014 valid: p0, p1, p2, p3", quoted_text(priority))));
    return {};
}

std::expected<void, RuntimeError> check_dependency_target(const Runtime& runtime, std::string_view ns, const Uuid& id) {
    auto found = resolve_substrate(runtime, ns, id);
    // A failed lookup is passed on as it is; a lookup that works but finds nothing is the
    // monostate case below.
    if (!found) return std::unexpected(found.error());
    const std::string text = format_uuid(id);
    if (std::holds_alternative<std::monostate>(*found))
        return std::unexpected(
            RuntimeError::not_found(fmt::format("depends_on target {} not found in namespace", text)));
    if (const Note* note = std::get_if<Note>(&*found)) {
        if (note->kind == "task") return {};
        return std::unexpected(invalid(fmt::format(
            "depends_on target {} must be a task note for relation depends_on (got note kind {}); the GTD pack "
            "edge rule is task\u2192task only",
            text, quoted_text(note->kind))));
    }
    // Reached for whatever is neither absent nor a note, such as an entity or an event.
    return std::unexpected(invalid(fmt::format(
        "depends_on target {} must be a task note for relation depends_on (got non-note substrate); the GTD pack "
        "edge rule is task\u2192task only",
        text)));
}

}  // namespace vantu::gtd
