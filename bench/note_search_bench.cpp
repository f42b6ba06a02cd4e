// A note `search` through the verb registry whose hits include one 1 MB note,
// against the same search over notes of 1 KB only. Two database files: each
// holds 2,000 notes of about 1 KB over a small vocabulary, six of which hold
// the word the search looks for; in the first file one of those six is a
// 1 MB note that holds the word many times. The two searches are timed in
// turn, call after call, and the benchmark reports both medians ("large_ms",
// "small_ms") and their quotient ("ratio"; the goal is at most 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "runtime_bench_support.hpp"
#include "vantu/gate/gate.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kNoteSearchNotes = 2'000;
constexpr int kNoteSearchHolders = 6;
constexpr const char* kNoteSearchWord = "heronry";

// Words of the vocabulary, none of which holds the searched word.
std::string note_search_text(std::mt19937_64& rng, std::size_t bytes) {
    static const char* words[] = {"alpha", "river",  "stone", "cloud", "amber",   "delta", "ember",  "field",
                                  "grove", "harbor", "islet", "jetty", "kestrel", "lumen", "meadow", "nectar"};
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) out += ' ';
        out += words[rng() % 16];
    }
    return out;
}

struct NoteSearchFile {
    std::filesystem::path dir;
    std::optional<Runtime> rt;
    std::optional<VerbRegistry> registry;

    explicit NoteSearchFile(bool with_large) {
        dir = bench_support::fresh_bench_dir("vantu-note-search-");
        RuntimeConfig config = bench_support::bench_runtime_config(dir / "bench.db");
        config.embedding_model.reset();
        rt.emplace(bench_support::open_bench_runtime(config));
        PackList packs;
        packs.push_back(kg::kg_pack_factory().create(rt->clone()));
        registry.emplace(bench_support::open_bench_registry(*rt, std::move(packs)));

        std::mt19937_64 rng(7);
        for (int i = 0; i < kNoteSearchNotes; ++i) {
            std::string content = note_search_text(rng, 1000);
            if (i < kNoteSearchHolders) {
                if (with_large && i == 0) {
                    content.clear();
                    while (content.size() < 1'000'000)
                        content += note_search_text(rng, 1000) + " " + kNoteSearchWord + " ";
                } else {
                    content.insert(content.size() / 2, std::string(" ") + kNoteSearchWord + " ");
                }
            }
            NewNote note{"observation", std::nullopt, std::move(content), 0.5, std::nullopt,
                         std::nullopt,  {},           std::nullopt};
            if (!create_note_inner(*rt, "local", std::move(note))) std::abort();
        }
    }
    ~NoteSearchFile() {
        registry.reset();
        rt.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // One search; the time it took in milliseconds.
    double search() const {
        const auto start = Clock::now();
        auto reply = registry->dispatch("search", json{{"kind", "note"}, {"query", kNoteSearchWord}});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!reply || !reply->is_array() || reply->size() != kNoteSearchHolders) std::abort();
        return ms;
    }
};

void BM_note_search_with_a_1mb_hit(benchmark::State& state) {
    static NoteSearchFile large(true);
    static NoteSearchFile small(false);
    std::vector<double> large_ms;
    std::vector<double> small_ms;
    for (auto _ : state) {
        large_ms.push_back(large.search());
        small_ms.push_back(small.search());
    }
    const double l = bench_support::median_of(large_ms);
    const double s = bench_support::median_of(small_ms);
    state.counters["large_ms"] = l;
    state.counters["small_ms"] = s;
    state.counters["ratio"] = s > 0 ? l / s : 0;
}
BENCHMARK(BM_note_search_with_a_1mb_hit)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
