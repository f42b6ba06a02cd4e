// Recall profiling: while VANTU_RECALL_PROFILE is set (to any UTF-8 value,
// the empty one included; read once per process), each phase of a recall
// writes one compact JSON line to standard error, such as
// {"c":7,"s":"fts","us":1520,"n":40}. Calls are numbered by one process-wide
// counter; the number of the call a thread last began is kept per thread so
// that the stages can tag their own lines. With profiling off a phase costs
// one test of a flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantu::memory {

bool recall_profile_enabled();

// Takes the next call number (the first is 0) and keeps it as this thread's.
std::uint64_t begin_profiled_recall();

// The number of the call this thread last began; 0 before any.
std::uint64_t current_recall_call();

// Makes `call` this thread's call, for a stage run on a worker thread.
void adopt_recall_call(std::uint64_t call);

using ProfileExtra = std::span<const std::pair<std::string_view, std::string_view>>;

// The line without its line feed: "c", "s", "us" (whole microseconds,
// truncated), "n" when a count is given, then the extra pairs as strings.
std::string profile_line_text(std::uint64_t call, std::string_view label, std::chrono::nanoseconds elapsed,
                              std::optional<std::uint64_t> count = std::nullopt, ProfileExtra extra = {});

// Writes the line and a line feed to standard error in one piece.
void write_profile_line(std::uint64_t call, std::string_view label, std::chrono::nanoseconds elapsed,
                        std::optional<std::uint64_t> count = std::nullopt, ProfileExtra extra = {});

}  // namespace vantu::memory
