// Note store operations on a database file holding 10k or 100k notes:
// get_note, a query_notes page of 20, and upsert_note of an existing note.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantu/db/note_store.hpp"
#include "vantu/db/pool.hpp"

namespace {

using namespace vantu;

// A temporary database file filled with `count` notes, and their ids in insertion order. The
// benchmarks get it from fixture(), which keeps one per count until the process ends, so notes
// rewritten by BM_upsert_note stay rewritten for whatever runs later on that count. That benchmark
// is registered last, which leaves the loaded data to the other two in the default order.
struct Fixture {
    std::filesystem::path dir;
    StoreBackend backend;
    std::shared_ptr<NoteStore> store;
    std::vector<Uuid> ids;

    explicit Fixture(std::size_t count) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vantu-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        PoolConfig config;
        config.path = dir / "bench.db";
        auto pool = Pool::open(config);
        if (!pool) std::abort();
        backend = {*pool, true};
        auto opened = SqliteNoteStore::open(backend, "local");
        if (!opened) std::abort();
        store = *opened;
        std::vector<Note> batch;
        for (std::size_t i = 0; i < count; ++i) {
            Note n;
            n.id = new_uuid_v4();
            // One note in ten goes to a second namespace: 10,000 notes leave 9,000 in "local",
            // more than the 1,000 that BM_query_notes_page20 pages through.
            n.namespace_ = i % 10 == 0 ? "other" : "local";
            n.kind = i % 3 == 0 ? "insight" : "observation";
            n.status = "active";
            n.name = "note " + std::to_string(i);
            n.content = "Content of note " + std::to_string(i) + " with a few words of text to store.";
            n.salience = 0.5;
            n.properties = nlohmann::json{{"rank", static_cast<int>(i)}, {"source", "bench"}};
            n.created_at = 1'700'000'000'000'000 + static_cast<std::int64_t>(i);
            n.updated_at = n.created_at;
            ids.push_back(n.id);
            batch.push_back(std::move(n));
            // The second condition writes a last batch of fewer than 5,000 notes.
            if (batch.size() == 5000 || i + 1 == count) {
                if (!store->upsert_notes(std::move(batch))) std::abort();
                batch.clear();
            }
        }
    }
    // The store and the pool are let go before the directory that holds their file is deleted.
    ~Fixture() {
        store.reset();
        backend.pool.reset();
        std::filesystem::remove_all(dir);
    }
};

Fixture& fixture(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
    // A new count gets an empty entry here and its database just below. Later calls with that
    // count, including the library's repeated runs to settle the iterations, find it ready.
    auto& f = fixtures[count];
    if (!f) f = std::make_unique<Fixture>(count);
    return *f;
}

void BM_get_note(benchmark::State& state) {
    auto& f = fixture(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        auto note = f.store->get_note(f.ids[i++ % f.ids.size()]);
        if (!note || !note->has_value()) state.SkipWithError("get_note failed");
        benchmark::DoNotOptimize(note);
    }
}

void BM_query_notes_page20(benchmark::State& state) {
    auto& f = fixture(static_cast<std::size_t>(state.range(0)));
    std::uint64_t offset = 0;
    for (auto _ : state) {
        auto page = f.store->query_notes("local", std::nullopt, {offset, 20});
        if (!page || page->items.size() != 20) state.SkipWithError("query_notes failed");
        benchmark::DoNotOptimize(page);
        // The offset runs 0, 20, ... 980 and back to 0, so each page lies within the first 1,000
        // notes and is full.
        offset = (offset + 20) % 1000;
    }
}

void BM_upsert_note(benchmark::State& state) {
    auto& f = fixture(static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Note n;
        // The index moves on here, so the first call rewrites ids[0] with rank 1. Building the
        // note is kept out of the measured time.
        n.id = f.ids[i++ % f.ids.size()];
        n.namespace_ = "local";
        n.kind = "observation";
        n.status = "active";
        n.content = "rewritten content";
        n.properties = nlohmann::json{{"rank", static_cast<int>(i)}};
        n.created_at = 1'700'000'000'000'000 + static_cast<std::int64_t>(i);
        n.updated_at = n.created_at;
        state.ResumeTiming();
        if (!f.store->upsert_note(std::move(n))) state.SkipWithError("upsert_note failed");
    }
}

}  // namespace

BENCHMARK(BM_get_note)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_query_notes_page20)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_upsert_note)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
