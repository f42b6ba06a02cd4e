#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

// Structured logging to standard error. One line per record:
//   2026-12-16T20:22:39.123456Z  WARN vantu_runtime::runtime: message key=value key2="two words"
// The filter is a comma-separated list of directives, each `level` (the
// default for every target), `target=level` (that target and the targets
// below it, `a::b` covering `a::b::c`) or a bare `target` (all its levels);
// the longest matching target wins. A target is a component path: names of
// ASCII letters, digits, '_' or '-' joined by "::".
// Levels: off, error, warn, info, debug, trace. The filter starts as "warn".
//
// Writing a line never waits for standard error: lines go to a bounded queue
// (about 1 MiB) that one logging thread, started by the first line, writes
// out. A line that finds the queue full is dropped and counted; the count is
// written as its own line ("log lines dropped ... dropped=N") before the next
// line, or once the queue runs empty. The queue is flushed at normal exit.
// So no thread writes to standard error while it holds a lock or the
// database writer, and a reader that stops reading costs lines, not progress.
//
// Repeats: an error, warn or info line identical to one written less than a
// minute before (time stamp aside: same level, target, message and fields) is
// left out and counted; the next copy written after that carries
// `skipped_repeats=N`. Debug and trace lines are never left out.
namespace vantu {

enum class LogLevel : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct LogField {
    std::string_view key;
    std::string value;

    LogField(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
    LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
    LogField(std::string_view k, const char* v) : key(k), value(v) {}
    LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    LogField(std::string_view k, double v);
    template <std::integral T>
    LogField(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
};

std::string_view as_str(LogLevel level);  // "off", "error", ...
std::expected<LogLevel, std::string> parse_log_level(std::string_view text);

// Replaces the filter; on error the old filter stays and the error names the
// bad directive.
std::expected<void, std::string> set_log_filter(std::string_view directives);

// Where finished lines go (each ends in '\n'); an empty function restores
// standard error. Lets tests and embedders capture the log. The sink is called
// at once by the thread that logs, so captured lines are there when the call
// that logged returns; it must not block. Setting a sink also
// forgets which lines were written, so repeats start anew.
void set_log_sink(std::function<void(std::string_view line)> sink);

// How long an identical line is left out after it was written; tests that
// expect each of several identical lines set 0.
inline constexpr std::chrono::milliseconds kLogRepeatInterval = std::chrono::minutes(1);
void set_log_repeat_interval(std::chrono::milliseconds interval);

// Hands text (whole lines) for standard error to the logging thread, behind
// the lines already queued, under the same bound. For lines of fixed form
// written on request paths that are not log records.
void queue_stderr_text(std::string text);

// Waits until every queued line is written; gives up, returning false, when
// the logging thread makes no progress for `patience` (a reader that stopped
// reading) or after `longest` in all (a reader too slow to wait for). At
// process exit the queue is flushed this way with the defaults.
bool flush_log(std::chrono::milliseconds patience = std::chrono::seconds(1),
               std::chrono::milliseconds longest = std::chrono::seconds(5));

// Writes a program's own message (not a log line: usage errors, "Error: ...",
// warnings of a command) to standard error at once, after the log lines
// queued before it (flush_log first).
void print_stderr(std::string_view text);

bool log_enabled(LogLevel level, std::string_view target);

void log_write(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_write(LogLevel::Error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_write(LogLevel::Warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_write(LogLevel::Info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_write(LogLevel::Debug, target, message, fields);
}
inline void log_trace(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) {
    log_write(LogLevel::Trace, target, message, fields);
}

// Prints the message to standard error and aborts: for broken internal
// invariants only.
[[noreturn]] void fatal_invariant(std::string_view message);

}  // namespace vantu
