#include "log_delivery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vantu/types/c_callback.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// What the queue may hold, lines in the writer's hands included.
constexpr std::size_t kLogQueueBytes = std::size_t{1} << 20;
// The most the logging thread writes with one call.
constexpr std::size_t kLogBatchBytes = std::size_t{64} << 10;
// Lines remembered for leaving out repeats.
constexpr std::size_t kRepeatMemoryLines = 1024;

struct LogQueue {
    std::mutex mu;
    std::condition_variable wake;      // the writer waits for lines
    std::condition_variable progress;  // flushes wait for the writer
    std::deque<std::string> lines;
    std::size_t pending_bytes = 0;  // queued or being written
    std::uint64_t dropped = 0;      // since the last notice
    std::uint64_t batches_written = 0;
    bool writing = false;
    std::once_flag started;
};

struct LogSinkSlot {
    std::mutex mu;
    std::function<void(std::string_view)> sink;
};

struct RepeatSeen {
    std::chrono::steady_clock::time_point written;
    std::uint64_t skipped = 0;
};

struct RepeatMemory {
    std::mutex mu;
    std::chrono::steady_clock::duration interval = kLogRepeatInterval;
    std::unordered_map<std::size_t, RepeatSeen> seen;  // by hash of the record's body
};

// Never destroyed: the logging thread may still use it while the process ends.
LogQueue& log_queue() {
    static LogQueue* q = new LogQueue;
    return *q;
}

LogSinkSlot& log_sink_slot() {
    static LogSinkSlot* s = new LogSinkSlot;
    return *s;
}

RepeatMemory& repeat_memory() {
    static RepeatMemory* m = new RepeatMemory;
    return *m;
}

// Writes all of `text` to standard error; gives up on an error other than an
// interrupt (a closed pipe: nobody is left to read it).
void write_stderr_fully(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string dropped_lines_notice(std::uint64_t count) {
    return format_timestamp_rfc3339(now_micros()) +
           "  WARN vantu::log: log lines dropped: standard error was not read fast enough dropped=" +
           std::to_string(count) + "\n";
}

void run_log_writer(LogQueue& q) {
    std::unique_lock lock(q.mu);
    for (;;) {
        q.wake.wait(lock, [&q] { return !q.lines.empty() || q.dropped > 0; });
        std::string batch;
        if (q.lines.empty()) {
            // Lines were dropped and none came after them.
            batch = dropped_lines_notice(std::exchange(q.dropped, 0));
            q.pending_bytes += batch.size();
        }
        while (!q.lines.empty() && batch.size() < kLogBatchBytes) {
            batch += q.lines.front();
            q.lines.pop_front();
        }
        q.writing = true;
        lock.unlock();
        write_stderr_fully(batch);
        lock.lock();
        q.writing = false;
        q.pending_bytes -= batch.size();
        ++q.batches_written;
        q.progress.notify_all();
    }
}

void start_log_writer(LogQueue& q) {
    std::thread([&q] { run_log_writer(q); }).detach();
    std::atexit([] { (void)c_callback(false, false, [] { return flush_log(); }); });
}

void enqueue_stderr_text(std::string text) {
    LogQueue& q = log_queue();
    std::call_once(q.started, start_log_writer, std::ref(q));
    {
        std::lock_guard lock(q.mu);
        if (q.pending_bytes + text.size() > kLogQueueBytes) {
            ++q.dropped;
            // The writer writes the count even when no line comes after it.
            q.wake.notify_one();
            return;
        }
        if (q.dropped > 0) {
            std::string notice = dropped_lines_notice(std::exchange(q.dropped, 0));
            q.pending_bytes += notice.size();
            q.lines.push_back(std::move(notice));
        }
        q.pending_bytes += text.size();
        q.lines.push_back(std::move(text));
    }
    q.wake.notify_one();
}

// False when the same body was written less than the interval ago; else the
// number of copies left out since it was last written.
std::optional<std::uint64_t> admit_log_repeat(std::string_view body) {
    RepeatMemory& m = repeat_memory();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m.mu);
    auto [it, fresh] = m.seen.try_emplace(std::hash<std::string_view>{}(body));
    if (!fresh && now - it->second.written < m.interval) {
        ++it->second.skipped;
        return std::nullopt;
    }
    const std::uint64_t skipped = std::exchange(it->second.skipped, 0);
    it->second.written = now;
    if (m.seen.size() > kRepeatMemoryLines) {
        // Lines past their interval with nothing skipped need no memory; when
        // most are recent, start over (a few repeats get written again).
        std::erase_if(m.seen, [&](const auto& entry) {
            return entry.second.skipped == 0 && now - entry.second.written >= m.interval;
        });
        if (m.seen.size() > kRepeatMemoryLines / 2) m.seen.clear();
    }
    return skipped;
}

}  // namespace

void deliver_log_record(LogLevel level, std::string body) {
    std::uint64_t skipped = 0;
    if (level <= LogLevel::Info) {
        auto admitted = admit_log_repeat(body);
        if (!admitted) return;
        skipped = *admitted;
    }
    std::string line = format_timestamp_rfc3339(now_micros());
    line += ' ';
    line += body;
    if (skipped > 0) line += " skipped_repeats=" + std::to_string(skipped);
    line += '\n';
    {
        LogSinkSlot& slot = log_sink_slot();
        std::lock_guard lock(slot.mu);
        if (slot.sink) {
            slot.sink(line);
            return;
        }
    }
    enqueue_stderr_text(std::move(line));
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    {
        LogSinkSlot& slot = log_sink_slot();
        std::lock_guard lock(slot.mu);
        slot.sink = std::move(sink);
    }
    RepeatMemory& m = repeat_memory();
    std::lock_guard lock(m.mu);
    m.seen.clear();
}

void set_log_repeat_interval(std::chrono::milliseconds interval) {
    RepeatMemory& m = repeat_memory();
    std::lock_guard lock(m.mu);
    m.interval = interval;
}

void queue_stderr_text(std::string text) {
    if (!text.empty()) enqueue_stderr_text(std::move(text));
}

bool flush_log(std::chrono::milliseconds patience, std::chrono::milliseconds longest) {
    LogQueue& q = log_queue();
    std::unique_lock lock(q.mu);
    std::uint64_t seen = q.batches_written;
    const auto now = std::chrono::steady_clock::now();
    const auto last = now + longest;
    auto deadline = std::min(now + patience, last);
    while (!q.lines.empty() || q.writing || q.dropped > 0) {
        q.progress.wait_until(lock, deadline);
        const auto later = std::chrono::steady_clock::now();
        if (q.batches_written != seen && later < last) {
            seen = q.batches_written;
            deadline = std::min(later + patience, last);
        } else if (later >= deadline) {
            return false;
        }
    }
    return true;
}

void print_stderr(std::string_view text) {
    (void)flush_log();
    write_stderr_fully(text);
}

}  // namespace vantu
