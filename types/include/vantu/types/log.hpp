#pragma once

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
// standard error. Lets tests and embedders capture the log.
void set_log_sink(std::function<void(std::string_view line)> sink);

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
