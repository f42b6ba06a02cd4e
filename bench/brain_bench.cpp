// The brain verbs through the dispatcher (a registry with the kg and brain
// packs) on a database file.
//
// - Feedback: `brain.feedback` calls alternately in a namespace whose recall
//   state holds no entity posteriors and in one holding 10,000; per-call
//   p50/p90/p99 of each ("p50_0_us", ..., "p99_10k_us"; every fifth call also
//   rewrites the snapshot, so p90 is about the median of those calls) and the
//   quotients 10k / 0 ("p50_ratio", "p99_ratio").
// - Snapshot: writing the stored snapshot of a state with 10,000 entity
//   posteriors against appending one event-log row ("snapshot_us",
//   "log_row_us", "ratio") and the snapshot's size ("snapshot_bytes").
// - Alternating namespaces: 1,000 feedback calls in each of two namespaces,
//   interleaved (1,999 switches) against one namespace after the other (one
//   switch); "interleaved_ms", "blocked_ms" and their quotient "ratio".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantu/gate/gate.hpp"
#include "vantu/pack_brain/brain_pack.hpp"
#include "vantu/pack_brain/learning.hpp"
#include "vantu/pack_brain/persist.hpp"
#include "vantu/pack_brain/records.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A fresh database file with the kg and brain packs behind a registry.
class BrainBenchDb {
public:
    BrainBenchDb() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brain-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        RuntimeConfig config;
        config.default_namespace = "local";
        config.backend = "main";
        config.gate = std::make_shared<AllowAllGate>();
        config.db_path = dir_ / "graph.db";
        auto rt = bootstrap_store(std::move(config));
        if (!rt) std::abort();
        rt_.emplace(std::move(*rt));
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg::kg_pack_factory().create(rt_->clone()));
        settings.packs.push_back(brain::brain_pack_factory().create(rt_->clone()));
        auto reg = VerbRegistry::build(std::move(settings));
        if (!reg) std::abort();
        registry_.emplace(std::move(*reg));
    }
    ~BrainBenchDb() {
        registry_.reset();
        rt_.reset();
        std::filesystem::remove_all(dir_);
    }

    const Runtime& runtime() const { return *rt_; }

    std::string note(const std::string& ns) {
        auto n = create_note(*rt_, ns, "note", std::nullopt, "rated", std::nullopt, std::nullopt, {});
        if (!n) std::abort();
        return format_uuid(n->id);
    }

    // Stores a snapshot whose recall state holds `entities` posteriors.
    void seed(const std::string& ns, int entities) {
        brain::BrainState state = brain::BrainState::make();
        for (int i = 0; i < entities; ++i) {
            const Uuid id = new_uuid_v4();
            state.balanced_recall.entity_posteriors[id] = {1.0 + i % 7, 2.5};
            state.balanced_recall.entity_order.push_back(id);
        }
        auto stored = rt_->write_unit([&](const Runtime& tx) { return brain::store_brain_snapshot(tx, ns, state, 0); });
        if (!stored) std::abort();
    }

    void feedback(const std::string& ns, const std::string& target) {
        json args{{"target_id", target}, {"signal", "useful"}};
        if (ns != "local") args["namespace"] = ns;
        auto r = registry_->dispatch("brain.feedback", std::move(args));
        if (!r) std::abort();
    }

private:
    std::filesystem::path dir_;
    std::optional<Runtime> rt_;
    std::optional<VerbRegistry> registry_;
};

void BM_BrainFeedback(benchmark::State& state) {
    BrainBenchDb db;
    db.seed("full", 10000);
    const std::string empty_target = db.note("local");
    const std::string full_target = db.note("full");
    db.feedback("local", empty_target);  // loads both states
    db.feedback("full", full_target);
    std::vector<double> empty_us, full_us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        db.feedback("local", empty_target);
        empty_us.push_back(micros_since(t0));
        t0 = Clock::now();
        db.feedback("full", full_target);
        full_us.push_back(micros_since(t0));
    }
    state.counters["p50_0_us"] = percentile(empty_us, 0.5);
    state.counters["p99_0_us"] = percentile(empty_us, 0.99);
    state.counters["p50_10k_us"] = percentile(full_us, 0.5);
    state.counters["p99_10k_us"] = percentile(full_us, 0.99);
    // Every fifth call also rewrites the snapshot: p90 is about the median of those.
    state.counters["p90_0_us"] = percentile(empty_us, 0.9);
    state.counters["p90_10k_us"] = percentile(full_us, 0.9);
    state.counters["p50_ratio"] = percentile(full_us, 0.5) / percentile(empty_us, 0.5);
    state.counters["p99_ratio"] = percentile(full_us, 0.99) / percentile(empty_us, 0.99);
}
BENCHMARK(BM_BrainFeedback)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_BrainSnapshotWrite(benchmark::State& state) {
    BrainBenchDb db;
    brain::BrainState big = brain::BrainState::make();
    for (int i = 0; i < 10000; ++i) {
        const Uuid id = new_uuid_v4();
        big.balanced_recall.entity_posteriors[id] = {1.0 + i % 7, 2.5};
        big.balanced_recall.entity_order.push_back(id);
    }
    // After feedback the default profile's record follows the recall state,
    // so the stored text holds the 10,000 posteriors twice.
    big.followed_state_snapshots.insert("balanced-recall-v1");
    Event event;
    event.id = new_uuid_v4();
    event.namespace_ = "local";
    event.verb = "brain.feedback";
    event.target_id = new_uuid_v4();
    event.payload = json{{"signal", "useful"}};
    std::vector<double> snapshot_us, log_us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto stored = db.runtime().write_unit(
            [&](const Runtime& tx) { return brain::store_brain_snapshot(tx, "local", big, 7); });
        snapshot_us.push_back(micros_since(t0));
        t0 = Clock::now();
        auto logged = db.runtime().write_unit(
            [&](const Runtime& tx) { return brain::append_brain_event(tx, "local", event, "balanced-recall-v1"); });
        log_us.push_back(micros_since(t0));
        if (!stored || !logged) state.SkipWithError("write failed");
    }
    state.counters["snapshot_bytes"] = static_cast<double>(brain::write_snapshot_text(big, 7).size());
    state.counters["snapshot_us"] = percentile(snapshot_us, 0.5);
    state.counters["log_row_us"] = percentile(log_us, 0.5);
    state.counters["ratio"] = percentile(snapshot_us, 0.5) / percentile(log_us, 0.5);
}
BENCHMARK(BM_BrainSnapshotWrite)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_BrainAlternatingNamespaces(benchmark::State& state) {
    BrainBenchDb db;
    const std::string a = db.note("ns-a");
    const std::string b = db.note("ns-b");
    db.feedback("ns-a", a);
    db.feedback("ns-b", b);
    constexpr int kCalls = 1000;
    double interleaved_ms = 0, blocked_ms = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            db.feedback("ns-a", a);
            db.feedback("ns-b", b);
        }
        interleaved_ms += micros_since(t0) / 1000.0;
        t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) db.feedback("ns-a", a);
        for (int i = 0; i < kCalls; ++i) db.feedback("ns-b", b);
        blocked_ms += micros_since(t0) / 1000.0;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["interleaved_ms"] = interleaved_ms / n;
    state.counters["blocked_ms"] = blocked_ms / n;
    state.counters["ratio"] = interleaved_ms / blocked_ms;
}
BENCHMARK(BM_BrainAlternatingNamespaces)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
