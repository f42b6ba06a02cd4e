// The task, comm and schedule verbs through the verb registry (audit records
// included) on a database file holding, each in a namespace of its own:
// 100k task notes; 100k message notes (50k sends, both records, one thread
// of 5,000 messages); 100k pending scheduled events; and 1M events beside a
// few notes, for identifier-prefix resolution. The data is loaded through the
// stores, in transactions of 10,000 rows, once per run.
//
// Every benchmark reports the median call time as "p50_us". The prefix
// benchmark also times the pattern match ("id LIKE 'prefix%'") that the
// key range replaces, on the events of the same namespace, and reports the
// quotient as "like_over_range".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store_bench_support.hpp"
#include "runtime_bench_support.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_comm/comm_pack.hpp"
#include "vantu/pack_gtd/gtd_pack.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_schedule/schedule_pack.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace {

using namespace vantu;
using nlohmann::json;

// The row counts are multiples of kBatch. The event loop in load() relies on this, as it has no
// write after its end.
constexpr int kTasks = 100'000;
constexpr int kSends = 50'000;  // two message records each
// These sends share one thread, which makes 5,000 message records.
constexpr int kThreadSends = 2'500;
constexpr int kScheduled = 100'000;
constexpr int kEvents = 1'000'000;
constexpr int kPrefixNotes = 1'000;
constexpr int kBatch = 10'000;

constexpr const char* kTaskNs = "tasks";
constexpr const char* kMailNs = "mail";
constexpr const char* kScheduleNs = "sched";
constexpr const char* kEventNs = "events";

// The status set here is the note's own and is "active" for every row. The state of a task or of a
// scheduled event is a separate "status" inside `properties`.
Note base_note(const char* ns, const char* kind, std::int64_t created, json properties) {
    Note n;
    n.id = new_uuid_v4();
    n.namespace_ = ns;
    n.kind = kind;
    n.status = "active";
    n.content = "c";
    n.properties = std::move(properties);
    n.created_at = n.updated_at = created;
    return n;
}

// Takes the rows out of the caller's vector and leaves it empty for the next batch. The early
// return serves the call after each loop, which finds nothing left when the row count is a
// multiple of kBatch. A failed write, or one that affects no row, stops the process.
void write_notes(NoteStore& store, std::vector<Note>& rows) {
    if (rows.empty()) return;
    auto written = store.upsert_notes(std::move(rows));
    if (!written || written->affected == 0) std::abort();
    rows.clear();
}

// The database shared by the benchmarks of this program, with the runtime and the registry opened
// on it. Rows are written directly to the stores before the registry exists, so loading them does
// not pass through the verbs.
struct Loaded {
    std::filesystem::path dir;
    std::optional<Runtime> rt;
    std::optional<VerbRegistry> registry;
    std::string thread_root;                // an outbound record of the long thread
    std::vector<std::string> prefix_notes;  // note ids of the events namespace

    Loaded() {
        dir = bench_support::fresh_bench_dir("vantu-packs-bench-");
        rt.emplace(bench_support::open_bench_runtime(bench_support::bench_runtime_config(dir / "bench.db")));
        const auto start = std::chrono::steady_clock::now();
        load();
        PackList packs;
        packs.push_back(kg::kg_pack_factory().create(rt->clone()));
        packs.push_back(gtd::gtd_pack_factory().create(rt->clone()));
        packs.push_back(comm::comm_pack_factory().create(rt->clone()));
        packs.push_back(schedule::schedule_pack_factory().create(rt->clone()));
        registry.emplace(bench_support::open_bench_registry(*rt, std::move(packs)));
        fmt::print(stderr, "loaded in {:.1f} s\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The registry goes first, as its packs were made from clones of the runtime, and both go
    // before their directory is deleted. The error code keeps a failed deletion from throwing out
    // of the destructor.
    ~Loaded() {
        registry.reset();
        rt.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void load() {
        std::mt19937_64 rng(42);
        // Ten thousand seconds back. The largest step added to it below is under 1,000,000
        // microseconds, one second, so the creation times lie in the past.
        const std::int64_t base = now_micros() - 10'000'000'000;
        std::vector<Note> rows;

        // Tasks: every status, priority and one of 20 assignees; a tenth wait
        // on an earlier task.
        auto tasks = *rt->note_store(kTaskNs);
        constexpr const char* kStatuses[] = {"inbox",   "inbox",   "next", "next", "active",
                                             "waiting", "someday", "done", "done", "cancelled"};
        std::vector<std::string> task_ids;
        // The three divisors make status, priority and assignee vary independently, and the
        // pattern repeats every 10 x 4 x 20 = 800 tasks. Task 137, for example, is "done" (137 %
        // 10 = 7), "p1" (13 % 4) and "agent-3" (137 / 40). Each combination of priority and
        // assignee thus has 1,250 tasks.
        for (int i = 0; i < kTasks; ++i) {
            json props{{"status", kStatuses[i % 10]},
                       {"priority", fmt::format("p{}", (i / 10) % 4)},
                       {"assignee", fmt::format("agent-{}", (i / 40) % 20)}};
            // Remainder 3 is the second "next" of kStatuses, so half of the "next" tasks have a
            // dependency. The task's own id is added to task_ids only afterwards, so a task cannot
            // depend on itself or on a later one.
            if (i % 10 == 3 && !task_ids.empty()) props["depends_on"] = {task_ids[rng() % task_ids.size()]};
            Note n = base_note(kTaskNs, "task", base + i, std::move(props));
            task_ids.push_back(format_uuid(n.id));
            rows.push_back(std::move(n));
            if (rows.size() == kBatch) write_notes(*tasks, rows);
        }
        write_notes(*tasks, rows);

        // Messages as the dual write stores them; the first sends form one
        // thread, three in ten inbound copies are read.
        auto mail = *rt->note_store(kMailNs);
        std::string thread;
        for (int i = 0; i < kSends; ++i) {
            json props{{"from", kMailNs}, {"to", kMailNs}, {"direction", "outbound"},
                       {"subject", "s"},  {"read", false}, {"sent_at", "2026-01-01T00:00:00+00:00"}};
            // `props` is copied here, not moved, because it is changed below into the inbound copy
            // of the same send. The creation times 2i and 2i + 1 put each inbound record right
            // after its outbound one.
            Note out = base_note(kMailNs, "message", base + 2 * i, props);
            const std::string out_id = format_uuid(out.id);
            if (i == 0) thread = out_id;
            // Sends 0 to 2,499 carry the id of the first outbound record as their thread. Each
            // later send starts a thread of its own, which holds just its two records.
            const std::string this_thread = i < kThreadSends ? thread : out_id;
            (*out.properties)["thread_id"] = this_thread;
            if (i == 0) thread_root = out_id;
            props["direction"] = "inbound";
            props["thread_id"] = this_thread;
            props["outbound_ref"] = out_id;
            // This leaves 35,000 of the 50,000 inbound copies unread.
            props["read"] = i % 10 < 3;
            rows.push_back(std::move(out));
            rows.push_back(base_note(kMailNs, "message", base + 2 * i + 1, std::move(props)));
            // Each pass adds two rows, so a batch is full after 5,000 sends.
            if (rows.size() >= kBatch) write_notes(*mail, rows);
        }
        write_notes(*mail, rows);

        // Pending events over a year, their texts at offsets up to 12 hours.
        auto sched = *rt->note_store(kScheduleNs);
        const std::int64_t year_start = 1'798'761'600;  // 2027-01-01T00:00:00Z
        for (int i = 0; i < kScheduled; ++i) {
            const std::int64_t at = year_start + static_cast<std::int64_t>(rng() % (365 * 86'400));
            // A whole number of quarter hours from -720 to +720 minutes. A draw of 10 gives 150 -
            // 720 = -570, written "-09:30"; the sign is written apart because the hours and
            // minutes come from the absolute value.
            const int offset = static_cast<int>(rng() % 97) * 15 - 12 * 60;
            const std::string suffix =
                fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
            // The clock time is moved by the offset that the suffix names, so the text still means
            // the instant `at`. Because the offsets differ, sorting these texts as strings does
            // not sort them by instant.
            rows.push_back(base_note(kScheduleNs, "scheduled_event", base + i,
                                     json{{"trigger_at", format_rfc3339(at + offset * 60, 0, suffix)},
                                          {"status", "pending"},
                                          {"event_type", "remind"},
                                          {"repeat", nullptr},
                                          {"payload", nullptr},
                                          {"fired_at", nullptr},
                                          {"cancelled_at", nullptr}}));
            if (rows.size() == kBatch) write_notes(*sched, rows);
        }
        write_notes(*sched, rows);

        // A namespace of a million events and a few notes.
        auto notes = *rt->note_store(kEventNs);
        for (int i = 0; i < kPrefixNotes; ++i) {
            Note n = base_note(kEventNs, "observation", base + i, json::object());
            prefix_notes.push_back(format_uuid(n.id));
            rows.push_back(std::move(n));
        }
        write_notes(*notes, rows);
        auto events = *rt->event_store(kEventNs);
        std::vector<Event> batch;
        for (int i = 0; i < kEvents; ++i) {
            Event e;
            e.id = new_uuid_v4();
            e.namespace_ = kEventNs;
            e.verb = "get";
            e.actor = "bench";
            e.created_at = base + i;
            batch.push_back(std::move(e));
            // Full batches are the only ones written: 1,000,000 events make exactly 100. With a
            // kEvents that is not a multiple of kBatch, the remainder would not reach the store.
            if (batch.size() == kBatch) {
                if (!events->append_events(std::move(batch))) std::abort();
                batch.clear();
            }
        }
    }

    // `params` is taken by value since the namespace is added to it, which lets verb_bench pass
    // the same object for each call. A failure is printed with its verb and returned as false.
    bool call(std::string_view verb, json params, const char* ns) const {
        params["namespace"] = ns;
        auto r = registry->dispatch(verb, std::move(params));
        if (!r) fmt::print(stderr, "{}: {}\n", verb, r.error().to_string());
        return r.has_value();
    }
};

// The first caller pays for the load, and later ones share the result until the process ends.
const Loaded& loaded() {
    static const Loaded data;
    return data;
}

// The data is fetched before the timing starts, so the load is not counted in the first benchmark
// that runs. The copy of `params` made for each call is inside the timed function.
void verb_bench(benchmark::State& state, std::string_view verb, const json& params, const char* ns) {
    const Loaded& data = loaded();
    store_bench::timed(state, [&] { return data.call(verb, params, ns); });
}

void BM_GtdNext(benchmark::State& state) { verb_bench(state, "gtd.next", json::object(), kTaskNs); }
void BM_GtdNextAssignee(benchmark::State& state) {
    verb_bench(state, "gtd.next", {{"assignee", "agent-7"}, {"limit", 20}}, kTaskNs);
}
void BM_GtdTasks(benchmark::State& state) { verb_bench(state, "gtd.tasks", json::object(), kTaskNs); }
// 250 tasks match: two of the ten statuses are "next", and each of them occurs 125 times with this
// priority and assignee.
void BM_GtdTasksStatusAssigneePriority(benchmark::State& state) {
    verb_bench(state, "gtd.tasks", {{"status", "next"}, {"assignee", "agent-3"}, {"priority", "p1"}}, kTaskNs);
}
// The priority is given in upper case although the tasks store "p2". 1,250 tasks have this
// priority and assignee, so an offset of 100 stays well inside them.
void BM_GtdTasksAssigneePriority(benchmark::State& state) {
    verb_bench(state, "gtd.tasks", {{"assignee", "agent-11"}, {"priority", "P2"}, {"offset", 100}}, kTaskNs);
}
void BM_CommInbox(benchmark::State& state) { verb_bench(state, "comm.inbox", json::object(), kMailNs); }
void BM_CommInboxAll(benchmark::State& state) {
    verb_bench(state, "comm.inbox", {{"status", "all"}, {"limit", 200}}, kMailNs);
}
void BM_CommThread(benchmark::State& state) {
    verb_bench(state, "comm.thread", {{"id", loaded().thread_root}}, kMailNs);
}
// The thread has 5,000 messages, so the limit cuts the answer to a part of it.
void BM_CommThreadLimit500(benchmark::State& state) {
    verb_bench(state, "comm.thread", {{"id", loaded().thread_root}, {"limit", 500}}, kMailNs);
}
void BM_ScheduleAgenda(benchmark::State& state) { verb_bench(state, "schedule.agenda", json::object(), kScheduleNs); }
void BM_ScheduleAgendaLimit200(benchmark::State& state) {
    verb_bench(state, "schedule.agenda", {{"limit", 200}}, kScheduleNs);
}
// Seven of the 365 days, which is about 1,900 of the 100,000 events.
void BM_ScheduleAgendaWindow(benchmark::State& state) {
    verb_bench(state, "schedule.agenda", {{"from", "2027-06-01T00:00:00Z"}, {"to", "2027-06-08T00:00:00Z"}},
               kScheduleNs);
}

// Prefix resolution of a note's eight-digit prefix among a million events,
// against the pattern match on the events alone, timed alternately.
void BM_PrefixResolution(benchmark::State& state) {
    const Loaded& data = loaded();
    auto reader = data.rt->sql_access()->reader();
    if (!reader) std::abort();
    std::vector<double> range_us;
    std::vector<double> like_us;
    std::size_t i = 0;
    for (auto _ : state) {
        // The first eight characters of the id, up to its first hyphen. The 200 iterations use the
        // first 200 of the 1,000 notes once each.
        const std::string prefix = data.prefix_notes[i++ % data.prefix_notes.size()].substr(0, 8);
        auto start = std::chrono::steady_clock::now();
        auto found = find_record_by_prefix(*data.rt, kEventNs, prefix, prefix);
        range_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // An error and an empty answer both end the run, and the return leaves the counters unset.
        if (!found || !*found) {
            state.SkipWithError("prefix not resolved");
            return;
        }
        start = std::chrono::steady_clock::now();
        // The prefix comes from a note, so an event matches it only by chance and LIMIT 2 will
        // hardly cut the search short. The prefix holds hexadecimal digits only, so the added % is
        // the one wildcard in the pattern.
        auto rows =
            (*reader)->query_all(SqlStatement{"SELECT id FROM events WHERE id LIKE ?1 AND namespace = ?2 LIMIT 2",
                                              {SqlValue::text(prefix + "%"), SqlValue::text(kEventNs)},
                                              std::string("like")});
        like_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!rows) {
            state.SkipWithError("like failed");
            return;
        }
    }
    // Reorders the samples in place and, for an even count, takes the upper of the two middle
    // values: with 200 samples, the 101st smallest. It must not be given an empty vector.
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    if (range_us.empty()) return;
    const double range = median(range_us);
    const double like = median(like_us);
    state.counters["p50_us"] = range;
    state.counters["like_p50_us"] = like;
    // Above 1, the key range is the faster of the two.
    state.counters["like_over_range"] = like / range;
}

BENCHMARK(BM_GtdNext)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GtdNextAssignee)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GtdTasks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GtdTasksStatusAssigneePriority)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GtdTasksAssigneePriority)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommInbox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommInboxAll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommThread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommThreadLimit500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScheduleAgenda)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScheduleAgendaLimit200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScheduleAgendaWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrefixResolution)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
