// The knowledge pack's concept, section and fold verbs through the verb
// registry on a database file: the import of 1000 markdown files of 8
// sections each beside the same atom and section writes made as separate
// verb calls; topic listing and query search at 10k and 100k concepts; fold
// over 10k candidates, greedy and with the diversity picks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge_bench_support.hpp"
#include "bench_support.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/pack_knowledge/markdown.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/types/text.hpp"

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The loop in `ks_markdown` takes one heading for each of its 8 sections, so the two counts must
// agree.
constexpr const char* kSectionHeads[] = {"Overview", "Model",    "Scope",    "Theory",
                                         "Usage",    "Examples", "Pitfalls", "References"};

// Each call seeds its own generator, so the words depend only on `seed` and not on the order of
// calls. A shorter text is the opening of a longer one with the same seed, which `BM_Topic` uses
// to rebuild the start of a concept's name.
std::string ks_words(std::uint64_t seed, int n) {
    static const char* const vocab[] = {"graph",  "vector", "index",   "query", "atom",    "domain", "entropy",
                                        "kernel", "matrix", "tensor",  "cache", "latency", "shard",  "replica",
                                        "proof",  "theory", "example", "model", "signal",  "noise"};
    std::mt19937_64 rng(seed);
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += vocab[rng() % std::size(vocab)];
    }
    return out;
}

// Writes a title, an id line, a preamble of 30 words and 8 sections of 60 words. The section seed
// `i * 8 + s` differs for each file and section: file 3, section 2 uses 26.
std::string ks_markdown(int i) {
    std::string text = fmt::format("# Topic {}\ntolva_id: t{}\n\n{}\n", i, i, ks_words(i, 30));
    for (int s = 0; s < 8; ++s) text += fmt::format("## {}\n{}\n\n", kSectionHeads[s], ks_words(i * 8 + s, 60));
    return text;
}

struct SectionsFixture : knowledge_bench::KnowledgeBenchDb {
    SectionsFixture() : KnowledgeBenchDb("vantu-knowledge-sections-bench", "c10") {
        std::filesystem::create_directories(dir / "md");
        // The temporary stream closes at the end of each statement, so a file is written out
        // before the next is opened.
        for (int i = 0; i < 1000; ++i) std::ofstream(dir / "md" / fmt::format("topic-{:04}.md", i)) << ks_markdown(i);
        concepts("c10", 10'000);
        concepts("c100", 100'000);
    }
    // Concept entities with their text rows, written in batches through the stores.
    void concepts(const std::string& ns, int n) {
        auto entities = *runtime->entity_store(ns);
        auto text = *runtime->entity_text_store(ns);
        // The base lies far enough back that adding `i`, at most 99,999, leaves every stamp before
        // the present, and each concept gets its own stamp in index order.
        const std::int64_t base = now_micros() - 1'000'000'000;
        // The inner loop always fills a batch of 1000 without looking at `n`, so `n` must be a
        // multiple of 1000, as 10,000 and 100,000 are.
        for (int start = 0; start < n; start += 1000) {
            std::vector<Entity> rows;
            std::vector<TextDocument> docs;
            for (int i = start; i < start + 1000; ++i) {
                Entity e;
                e.id = new_uuid_v4();
                e.namespace_ = ns;
                e.kind = "concept";
                // The number at the end makes each name unique, since two words from a list of 20
                // repeat often.
                e.name = fmt::format("{} {}", ks_words(i, 2), i);
                // The offset keeps the description seeds clear of the name seeds, which stay below
                // 100,000.
                e.description = ks_words(i + 7'000'000, 8);
                // Spreads the concepts evenly over 20 tags: concept 45 gets d5, and each tag has
                // 500 concepts in c10 and 5000 in c100.
                e.tags = {"d" + std::to_string(i % 20)};
                e.created_at = e.updated_at = base + i;
                TextDocument doc;
                // Ties the text row to its entity by id. The row is filled while `e` is still
                // whole, because the move into `rows` below empties it.
                doc.subject_id = e.id;
                doc.kind = SubstrateKind::Entity;
                doc.title = e.name;
                doc.body = e.name + " " + *e.description;
                doc.namespace_ = ns;
                doc.updated_at =
                    std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
                rows.push_back(std::move(e));
                docs.push_back(std::move(doc));
            }
            // The entities go first, and their text rows are written only if that succeeds. Either
            // failure stops the program, so no benchmark runs on a half-filled namespace.
            if (!entities->upsert_entities(std::move(rows)) || !text->fts_upsert_batch(docs)) std::abort();
        }
    }

    // Lives in the shared fixture and not in the benchmark, so the numbering goes on if the
    // function is run again and a namespace name is not used twice.
    int round = 0;
};

// Built on first use and shared by the three benchmarks, so the files and the 110,000 concepts are
// written once and outside the timing loops.
SectionsFixture& sfx() {
    static SectionsFixture f;
    return f;
}

// The import verb over the folder, beside an upsert and an edit call per file.
void BM_Import1000Files(benchmark::State& state) {
    auto& f = sfx();
    std::vector<double> verb, calls;
    // Listed before timing and used only by the separate calls; the import verb is given the
    // folder path.
    const auto files = knowledge::collect_markdown_files(f.dir / "md");
    for (auto _ : state) {
        // New namespaces in each round make both sides write for the first time instead of
        // updating earlier rows, and keep the two sides from meeting each other's atoms.
        const std::string a = fmt::format("imp{}", f.round), b = fmt::format("calls{}", f.round);
        ++f.round;
        auto t0 = Clock::now();
        f.call("knowledge.import", json{{"path", (f.dir / "md").string()}}, a);
        auto t1 = Clock::now();
        for (const auto& file : files) {
            // Reading and parsing stay inside the timed part, because the verb also starts from
            // files on disk.
            std::ifstream in(file);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto parsed = knowledge::parse_markdown_sections(text);
            // The slug comes from the file name without its extension. It names the atom in the
            // upsert and is the id in the edit, so the upsert has to come first.
            const std::string slug = knowledge::slugify(file.stem().string());
            f.call("knowledge.upsert_atoms",
                   json{{"atoms", {{{"slug", slug}, {"name", parsed.title}, {"content", parsed.preamble}}}}}, b);
            // Made an array explicitly, so a file without sections would send an empty list and
            // not null.
            json sections = json::array();
            for (const auto& s : parsed.sections)
                sections.push_back(
                    json{{"section_type", as_str(s.section_type)}, {"heading", s.heading}, {"content", s.content}});
            // One edit carries all the sections of a file, so this side makes two calls per file,
            // 2000 in a round.
            f.call("knowledge.edit", json{{"id", slug}, {"sections", sections}}, b);
        }
        auto t2 = Clock::now();
        verb.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        calls.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["import_ms"] = bench_support::median_of(verb);
    state.counters["separate_calls_ms"] = bench_support::median_of(calls);
    state.counters["ratio"] = bench_support::median_of(verb) / bench_support::median_of(calls);
    // The 1000 is the number of files the fixture writes and must follow it. A median of 500 ms
    // gives 2000 files per second.
    state.counters["files_per_s"] = 1000.0 / (bench_support::median_of(verb) / 1e3);
}

void BM_Topic(benchmark::State& state) {
    auto& f = sfx();
    // An argument of 10 picks the namespace of 10,000 concepts; any other value picks the one of
    // 100,000.
    const std::string ns = state.range(0) == 10 ? "c10" : "c100";
    std::vector<double> listing, domain, query;
    int i = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        f.call("knowledge.topic", json::object(), ns);
        auto t1 = Clock::now();
        // The index walks through the 20 domains in turn. They are asked for as D0 to D19 while
        // the tags are stored as d0 to d19, so the letter case differs on purpose of the data, not
        // of the index.
        f.call("knowledge.topic", json{{"domain", fmt::format("D{}", i % 20)}}, ns);
        auto t2 = Clock::now();
        // These are the two words that open the name of concept `i`, so the query is built from
        // words the store holds.
        f.call("knowledge.topic", json{{"query", ks_words(i, 2)}}, ns);
        auto t3 = Clock::now();
        listing.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        domain.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        query.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        ++i;
    }
    state.counters["list_p50_us"] = bench_support::median_of(listing);
    state.counters["domain_p50_us"] = bench_support::median_of(domain);
    state.counters["query_p50_us"] = bench_support::median_of(query);
    // Above 1 means the domain filter costs more than the plain listing.
    state.counters["domain_over_list"] = bench_support::median_of(domain) / bench_support::median_of(listing);
}

// 10k candidates in 40 categories; greedy beside the diversity picks.
void BM_Fold10k(benchmark::State& state) {
    auto& f = sfx();
    std::mt19937_64 rng(7);
    json candidates = json::array();
    // Scores run from 0 to 0.999 and sizes from 1 to 400. Sizes average about 200, so the list
    // adds up to about 2 million, ten times the budget of 200,000, and a fold has to choose.
    for (int i = 0; i < 10'000; ++i)
        candidates.push_back(json{{"id", fmt::format("c{}", i)},
                                  {"score", static_cast<double>(rng() % 1000) / 1000.0},
                                  {"size", 1 + rng() % 400},
                                  {"category", fmt::format("k{}", i % 40)}});
    std::vector<double> greedy, diverse;
    for (auto _ : state) {
        auto t0 = Clock::now();
        f.call("knowledge.fold", json{{"candidates", candidates}, {"budget", 200'000}}, "c10");
        auto t1 = Clock::now();
        // Only `diversity_bias` differs from the call above. Both calls copy the candidate list
        // into their arguments inside the timing, so that cost is in both figures and draws the
        // ratio towards 1.
        f.call("knowledge.fold", json{{"candidates", candidates}, {"budget", 200'000}, {"diversity_bias", 0.5}}, "c10");
        auto t2 = Clock::now();
        greedy.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        diverse.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["greedy_ms"] = bench_support::median_of(greedy);
    state.counters["diversity_ms"] = bench_support::median_of(diverse);
    state.counters["ratio"] = bench_support::median_of(diverse) / bench_support::median_of(greedy);
}

}  // namespace

// Two iterations suffice to keep the run short, as each one handles the 1000 files twice, once per
// side.
BENCHMARK(BM_Import1000Files)->Iterations(2)->Unit(benchmark::kMillisecond);
// Runs the function once for each argument, and both runs share the fixture.
BENCHMARK(BM_Topic)->Arg(10)->Arg(100)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fold10k)->Iterations(5)->Unit(benchmark::kMillisecond);
