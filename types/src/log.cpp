/*
 * Decides which log records are wanted and formats them. set_log_filter parses a comma-separated
 * text into a default level and per-target levels, and replaces the process-wide state only after
 * the whole text has parsed. log_write asks log_enabled, builds the record's body and passes it to
 * deliver_log_record. Readers share a lock on the filter, and an atomic maximum level turns away
 * records too verbose for any directive before that lock is taken. The comparisons rely on
 * LogLevel values growing with verbosity, with Off the lowest.
 */
#include "vantu/types/log.hpp"
#include "vantu/types/log_filter.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "log_delivery.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

struct Directive {
    std::string target;  // empty: the default level
    LogLevel level;
};

// These defaults apply until a filter is set: errors and warnings pass for every target.
struct Filter {
    LogLevel fallback = LogLevel::Warn;
    std::vector<Directive> targets;  // sorted longest target first
};

// max_level must not stay below a level the filter enables, or log_enabled would refuse records
// that the filter wants. Whoever replaces the filter must update both.
struct State {
    std::shared_mutex filter_mu;
    Filter filter;
    // Most verbose level any directive enables: a quick first test.
    std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LogLevel::Warn)};
};

// Built on first use, so logging from another file's static initialisation finds a ready state.
State& state() {
    static State s;
    return s;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A component path: names of ASCII letters, digits, '_' or '-', joined by "::".
bool is_log_target(std::string_view target) {
    if (target.empty()) return false;
    std::size_t name_length = 0;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c == ':') {
            // A colon must follow a name, begin a pair and not end the text: "a::b" passes, while
            // "a:b", "::a", "a::" and "a:::b" fail.
            if (name_length == 0 || target.substr(i, 2) != "::" || i + 2 == target.size()) return false;
            // Steps over the second colon of the pair; the loop's own increment passes the first.
            ++i;
            name_length = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-') {
            ++name_length;
        } else {
            return false;
        }
    }
    return true;
}

// Matches whole path names, not mere characters: the prefix "a::b" covers "a::b" and "a::b::c" but
// not "a::bc".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Labels are padded to five characters so that the targets after them line up.
std::string_view level_label(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return " WARN";
        case LogLevel::Info: return " INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Off: break;
    }
    return "  OFF";
}

// Quotes a value that would blur the key=value form: an empty one, or one with a space, quote,
// '=', backslash or control character.
void append_value(std::string& out, std::string_view v) {
    bool quote = v.empty();
    for (char c : v) {
        // The cast matters where char is signed: bytes of non-ASCII text would be negative there
        // and count as control characters.
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) quote = true;
    }
    if (!quote) {
        out += v;
        return;
    }
    out += quoted_text(v);
}

}  // namespace

LogField::LogField(std::string_view k, double v) : key(k), value(format_float(v)) {}

std::string_view as_str(LogLevel level) {
    switch (level) {
        case LogLevel::Off: return "off";
        case LogLevel::Error: return "error";
        case LogLevel::Warn: return "warn";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: return "debug";
        case LogLevel::Trace: return "trace";
    }
    return "off";
}

// Ignores case and surrounding blanks, and takes "warning" as a second name for Warn.
std::expected<LogLevel, std::string> parse_log_level(std::string_view text) {
    std::string lower(trim_ascii(text));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (LogLevel l :
         {LogLevel::Off, LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
        if (lower == as_str(l)) return l;
    }
    if (lower == "warning") return LogLevel::Warn;
    return std::unexpected("invalid log level: " + std::string(text));
}

// On an error the filter in force stays untouched. "info,db=debug" gives the default Info, Debug
// for db and a maximum of Debug; "db=debug" alone turns the default Off; an empty text leaves it
// at Warn. If several default levels are given, the last one counts.
std::expected<void, std::string> set_log_filter(std::string_view directives) {
    Filter f;
    bool have_default = false;
    std::string_view rest = directives;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trim_ascii(rest.substr(0, comma));
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                // The level is tried first, so a bare word such as "debug" is never taken as a
                // target.
                if (auto level = parse_log_level(item)) {
                    f.fallback = *level;
                    have_default = true;
                } else if (is_log_target(item)) {
                    // A bare target enables everything below it.
                    f.targets.push_back({std::string(item), LogLevel::Trace});
                } else {
                    return std::unexpected("invalid log directive: " + std::string(item));
                }
            } else {
                const std::string_view target = trim_ascii(item.substr(0, eq));
                auto level = parse_log_level(item.substr(eq + 1));
                if (!is_log_target(target) || !level)
                    return std::unexpected("invalid log directive: " + std::string(item));
                f.targets.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Only named targets log when no default level was given.
    if (!have_default && !f.targets.empty()) f.fallback = LogLevel::Off;
    // Longest first makes log_enabled's first match the most specific one. The stable sort keeps
    // equal lengths in text order, so the first of two directives for the same target wins.
    std::stable_sort(f.targets.begin(), f.targets.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    LogLevel max = f.fallback;
    for (const Directive& d : f.targets) max = std::max(max, d.level);

    // Parsing and sorting are done by now, so readers wait only for the swap.
    State& s = state();
    std::unique_lock lock(s.filter_mu);
    s.filter = std::move(f);
    s.max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
    return {};
}

// Keeps the usable pieces of a partly wrong text. "info,a:b,db=debug" reports "a:b" through
// refused and installs "info,db=debug"; with nothing accepted, "warn" is installed. Each trial
// sets the real filter, so the final call is what puts the joined result in force.
void install_log_filter_pieces(
    std::string_view directives,
    const std::function<void(const std::string& piece, const std::string& reason)>& refused) {
    std::string accepted;
    std::size_t start = 0;
    // After the last piece start becomes size + 1, which ends the loop; a start equal to size
    // still stands for an empty last piece.
    while (start <= directives.size()) {
        std::size_t comma = directives.find(',', start);
        if (comma == std::string_view::npos) comma = directives.size();
        std::string piece(directives.substr(start, comma - start));
        start = comma + 1;
        if (piece.find_first_not_of(" \t") == std::string::npos) continue;
        if (auto ok = set_log_filter(piece); !ok) {
            refused(piece, ok.error());
            continue;
        }
        if (!accepted.empty()) accepted += ",";
        accepted += piece;
    }
    (void)set_log_filter(accepted.empty() ? std::string("warn") : accepted);
}

// Off is a filter setting and not a level to log at, so it is refused first.
bool log_enabled(LogLevel level, std::string_view target) {
    if (level == LogLevel::Off) return false;
    State& s = state();
    if (static_cast<std::uint8_t>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(s.filter_mu);
    for (const Directive& d : s.filter.targets) {
        // The first match decides alone, even when it is stricter than the default: with
        // "info,db=error" a warning from db::pool is refused.
        if (target_matches(target, d.target)) return level <= d.level;
    }
    return level <= s.filter.fallback;
}

// Builds a body such as " WARN db: slow query ms=12". It holds no time, because delivery
// recognises repeats by comparing bodies.
void log_write(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
    if (!log_enabled(level, target)) return;
    std::string body(level_label(level));
    body += ' ';
    body += target;
    body += ": ";
    body += message;
    for (const LogField& f : fields) {
        body += ' ';
        body += f.key;
        body += '=';
        append_value(body, f.value);
    }
    deliver_log_record(level, std::move(body));
}

// print_stderr first flushes queued lines, within its time limit, and then writes directly. That
// has to happen here because abort runs no exit handlers.
void fatal_invariant(std::string_view message) {
    std::string text(message);
    text += '\n';
    print_stderr(text);
    std::abort();
}

}  // namespace vantu
