// The knowledge pack's record verbs through the verb registry on a database
// file: atom upserts of 5000 atoms per call into namespaces of 10k and 100k
// atoms, beside the same writes made one autocommitted statement at a time;
// list and get at 100k beside their bare SQL; stats at 100k with and without
// atom vectors of the primary model.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../runtime/tests/axis_embedder.hpp"
#include "knowledge_bench_support.hpp"
#include "bench_support.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/text.hpp"

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSmall = "k10";
constexpr const char* kLarge = "k100";
// Serves both as the size of a measured upsert and as the batch size when the fixture fills its
// namespaces.
constexpr int kPerCall = 5000;

// A seeded text of `n` words from a small vocabulary.
std::string kb_words(std::uint64_t seed, int n) {
    static const char* const vocab[] = {"graph",  "vector", "index",   "query", "atom",    "domain", "entropy",
                                        "kernel", "matrix", "tensor",  "cache", "latency", "shard",  "replica",
                                        "proof",  "theory", "example", "model", "signal",  "noise"};
    // The standard fixes this generator's output for a given seed, and the plain remainder below
    // avoids a library-dependent distribution, so a seed gives the same text everywhere.
    std::mt19937_64 rng(seed);
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += vocab[rng() % std::size(vocab)];
    }
    return out;
}

// Slugs are the prefix and the running number, so calls with one prefix need ranges that do not
// overlap. Name and content take different seeds, i and i * 31 + 7, and the tags cycle through 50
// values.
json kb_atoms(const std::string& prefix, int start, int count) {
    json atoms = json::array();
    for (int i = start; i < start + count; ++i)
        atoms.push_back(json{{"slug", fmt::format("{}-{}", prefix, i)},
                             {"name", fmt::format("Atom {} {}", i, kb_words(i, 2))},
                             {"content", kb_words(i * 31 + 7, 40)},
                             {"tags", {"t" + std::to_string(i % 50)}}});
    return atoms;
}

struct KnowledgeFixture : knowledge_bench::KnowledgeBenchDb {
    KnowledgeFixture()
        : KnowledgeBenchDb("vantu-knowledge-bench", kSmall, testing::kAxisModel,
                           [](EmbeddingModel) { return std::make_shared<testing::AxisProvider>(); }) {
        // Two calls of 5,000 fill the small namespace and twenty fill the large one. fill() sends
        // whole batches only, so a size that is not a multiple of 5,000 would be rounded up.
        fill(kSmall, 10'000);
        fill(kLarge, 100'000);
    }
    void fill(const std::string& ns, int n) {
        for (int start = 0; start < n; start += kPerCall)
            call("knowledge.upsert_atoms", json{{"atoms", kb_atoms("base", start, kPerCall)}}, ns);
    }

    // Numbers the measured batches and never goes back, so no two share a slug prefix. The verb
    // and autocommit sides draw from it in turn: v0, p1, v2, p3.
    int batch = 0;
};

KnowledgeFixture& kfx() {
    // One database serves all benchmarks here, so rows and vectors that one adds are still there
    // for the next.
    static KnowledgeFixture f;
    return f;
}

// Times `a(i)` and `b(i)` alternately; reports both medians and a / b.
template <class A, class B>
void kb_paired(benchmark::State& state, const char* a_name, A&& a, const char* b_name, B&& b) {
    std::vector<double> ta, tb;
    // Both sides receive the same number in an iteration, which lets them look up the same record.
    int i = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        a(i);
        // One reading ends the first side and starts the second, so nothing between them goes
        // unmeasured.
        auto t1 = Clock::now();
        b(i);
        auto t2 = Clock::now();
        ta.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        tb.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        ++i;
    }
    const double ma = bench_support::median_of(ta), mb = bench_support::median_of(tb);
    state.counters[std::string(a_name) + "_us"] = ma;
    state.counters[std::string(b_name) + "_us"] = mb;
    // Reports 0 instead of dividing by a zero median.
    state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

// 5000 new atoms per call through the verb (one transaction), beside the same
// lookups and inserts each committed on its own.
void BM_UpsertAtoms5000(benchmark::State& state) {
    auto& f = kfx();
    // The argument is a label and not a count: 10 picks the small namespace, any other value the
    // large one.
    const std::string ns = state.range(0) == 10 ? kSmall : kLarge;
    std::vector<double> verb_us;
    kb_paired(
        state, "verb",
        [&](int) {
            const int b = f.batch++;
            // Building the JSON atoms falls inside the timed span; the other side builds its atoms
            // there too, so the cost is on both.
            f.call("knowledge.upsert_atoms", json{{"atoms", kb_atoms(fmt::format("v{}", b), 0, kPerCall)}}, ns);
        },
        "autocommit",
        [&](int) {
            const int b = f.batch++;
            knowledge::KnowledgeStore store(*f.runtime);
            // One timestamp for the whole batch, so reading the clock is not repeated per atom.
            const std::int64_t now = now_micros();
            for (const auto& a : kb_atoms(fmt::format("p{}", b), 0, kPerCall)) {
                knowledge::AtomWrite w;
                w.namespace_ = ns;
                w.slug = a["slug"];
                w.name = a["name"];
                w.content = a["content"];
                w.tags = a["tags"].dump();
                w.now = now;
                // Only a failed lookup stops the run. What it finds is not used, since the batch
                // prefix makes each slug new; it is there for its cost.
                if (!store.atom_slot(ns, w.slug, "lookup")) std::abort();
                w.id = format_uuid(new_uuid_v4());
                if (!store.insert_atom(w, "insert")) std::abort();
            }
        });
    // Reads back the median that kb_paired stored, so it has to follow that call. A median of
    // 250,000 us gives 5,000 / 0.25 = 20,000 atoms per second.
    state.counters["verb_atoms_per_s"] = kPerCall / (state.counters["verb_us"] / 1e6);
    state.counters["autocommit_atoms_per_s"] = kPerCall / (state.counters["autocommit_us"] / 1e6);
}

std::unique_ptr<SqlReader> kb_reader() {
    auto r = kfx().runtime->sql_access()->reader();
    if (!r) std::abort();
    // Moves the reader out of its result; the caller then owns it and keeps it for the whole run,
    // so obtaining it is not timed.
    return std::move(*r);
}

void BM_List100k(benchmark::State& state) {
    auto& f = kfx();
    auto reader = kb_reader();
    kb_paired(
        state, "verb", [&](int) { benchmark::DoNotOptimize(f.call("knowledge.list", json::object(), kLarge)); }, "sql",
        [&](int) {
            // The status test names NULL explicitly because NULL != 'deprecated' is not true in
            // SQL, and atoms without a status would drop out.
            auto rows = reader->query_all(SqlStatement{
                "SELECT * FROM knowledge_atoms WHERE namespace = ?1 AND deleted_at IS NULL AND (status IS NULL OR "
                "status != 'deprecated') ORDER BY created_at DESC LIMIT 20",
                {SqlValue::text(kLarge)},
                std::nullopt});
            benchmark::DoNotOptimize(rows);
        });
}

void BM_Get100k(benchmark::State& state) {
    auto& f = kfx();
    auto reader = kb_reader();
    kb_paired(
        state, "verb",
        [&](int i) {
            // The stride 7,919 shares no factor with 100,000, so the 500 iterations ask for 500
            // different atoms: 0, 7919, 15838 and, at i = 13, 2947. The SQL side computes the same
            // slug from the same i.
            benchmark::DoNotOptimize(
                f.call("knowledge.get", json{{"id", fmt::format("base-{}", (i * 7919) % 100'000)}}, kLarge));
        },
        "sql",
        [&](int i) {
            auto row = reader->query_row(
                SqlStatement{"SELECT * FROM knowledge_atoms WHERE namespace = ?1 AND slug = ?2 AND deleted_at IS NULL",
                             {SqlValue::text(kLarge), SqlValue::text(fmt::format("base-{}", (i * 7919) % 100'000))},
                             std::nullopt});
            benchmark::DoNotOptimize(row);
        });
}

// Stats of the 100k namespace before and after every atom has a vector.
void BM_Stats100k(benchmark::State& state) {
    auto& f = kfx();
    // Remembers across calls that the vectors are stored. Nothing removes them again, so the run
    // without vectors has to come before the run with them.
    static bool embedded = false;
    if (state.range(0) == 1 && !embedded) {
        auto vectors = f.runtime->vector_store_for(kLarge);
        auto ids = knowledge::KnowledgeStore(*f.runtime).live_atom_ids(kLarge, "ids");
        if (!vectors || !ids) std::abort();
        std::vector<VectorRecord> records;
        for (std::size_t i = 0; i < ids->size(); ++i) {
            VectorRecord r;
            r.subject_id = *parse_uuid((*ids)[i]);
            r.kind = SubstrateKind::Entity;
            r.namespace_ = kLarge;
            r.field = "knowledge.atom";
            r.vectors = {testing::axis(i)};
            records.push_back(std::move(r));
            // Sends a full batch of 5,000 or whatever is left at the last id: 12,000 ids would go
            // out as 5,000, 5,000 and 2,000.
            if (records.size() == 5000 || i + 1 == ids->size()) {
                if (!(*vectors)->vec_insert_batch(records)) std::abort();
                records.clear();
            }
        }
        embedded = true;
    }
    // Sampling starts here, after any vectors are stored, so their insertion is not in the times.
    std::vector<double> us;
    json last;
    for (auto _ : state) {
        auto t0 = Clock::now();
        last = f.call("knowledge.stats", json::object(), kLarge);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p50_us"] = bench_support::median_of(us);
    // Taken from the last reply, so at least one iteration must have run; the registration below
    // fixes ten.
    state.counters["embedding_coverage"] = last["embedding_coverage"].get<double>();
}

}  // namespace

// The fixed count bounds growth: an iteration adds 5,000 atoms on each side, so four of them add
// 40,000 to the namespace.
BENCHMARK(BM_UpsertAtoms5000)->Arg(10)->Arg(100)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100k)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Get100k)->Iterations(500)->Unit(benchmark::kMicrosecond);
// Argument 0 stays ahead of 1, because the second run stores vectors that the first must not see.
BENCHMARK(BM_Stats100k)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
