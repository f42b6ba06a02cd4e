/*
 * Builds one JSON line per timed step of a recall and queues it for stderr. A recall takes its
 * number from a process-wide counter and keeps it in a thread-local slot, so later steps on that
 * thread can look it up.
 */
#include "vantu/pack_memory/recall_profile.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::memory {

namespace {

std::atomic<std::uint64_t> profiled_recall_counter{0};
thread_local std::uint64_t profiled_recall_slot = 0;

// Any valid UTF-8 value counts, so "0" also turns profiling on.
bool read_profile_switch() {
    const char* raw = std::getenv("VANTU_RECALL_PROFILE");
    return raw != nullptr && is_valid_utf8(raw);
}

}  // namespace

bool recall_profile_enabled() {
    // Read once per process; later changes to the environment have no effect.
    static const bool enabled = read_profile_switch();
    return enabled;
}

std::uint64_t begin_profiled_recall() {
    profiled_recall_slot = profiled_recall_counter.fetch_add(1);
    return profiled_recall_slot;
}

std::uint64_t current_recall_call() { return profiled_recall_slot; }

// Lets another thread report under the number of the recall it works for.
void adopt_recall_call(std::uint64_t call) { profiled_recall_slot = call; }

// Gives, for example, {"c":3,"s":"fuse","us":1250,"n":10} for 1,250,900 ns, as part microseconds
// are cut off.
std::string profile_line_text(std::uint64_t call, std::string_view label, std::chrono::nanoseconds elapsed,
                              std::optional<std::uint64_t> count, ProfileExtra extra) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    std::string out = fmt::format("{{\"c\":{},\"s\":{},\"us\":{}", call, nlohmann::json(label).dump(), micros);
    if (count) out += fmt::format(",\"n\":{}", *count);
    for (const auto& [key, value] : extra)
        out += fmt::format(",{}:{}", nlohmann::json(key).dump(), nlohmann::json(value).dump());
    out += '}';
    return out;
}

void write_profile_line(std::uint64_t call, std::string_view label, std::chrono::nanoseconds elapsed,
                        std::optional<std::uint64_t> count, ProfileExtra extra) {
    std::string line = profile_line_text(call, label, elapsed, count, extra);
    line += '\n';
    queue_stderr_text(std::move(line));
}

}  // namespace vantu::memory
