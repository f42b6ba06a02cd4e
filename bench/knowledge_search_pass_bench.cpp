// One knowledge term pass over a namespace of 2500 atoms of 0.5 to 8 KB of
// seeded text in which a common word matches every atom (the pass loads and
// scores its 2000-atom cap), and the scoring of those 2000 atoms on its own:
// the one-scan term counting beside the literal form (a token list per field
// and a scan of it per term and per pair), which gives the same bits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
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
#include "vantu/pack_knowledge/search.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// This stays above the 2000-atom candidate limit so that a pass really meets its cap. With fewer
// atoms than the limit, the pass and the `docs` of the fixture would both shrink and the timings
// would no longer stand for a full load.
constexpr int kAtoms = 2500;
constexpr const char* kQuery = "system latency";

// Starts from "system ", so each text holds the common word whatever the generator draws. Words
// are added until the size reaches `bytes`, so the result can run over by part of a word and its
// separator, and a size of 7 or less gives "system " alone.
std::string ksp_text(std::mt19937_64& rng, std::size_t bytes) {
    static const char* const vocab[] = {"system",  "Latency", "graph_node", "vectorIndex", "query",  "the",
                                        "and",     "cache",   "shard",      "replica",     "proof",  "theory",
                                        "example", "model",   "signal",     "noise",       "kernel", "matrix",
                                        "tensor",  "entropy", "systems",    "queries",     "of",     "a"};
    std::string out = "system ";
    while (out.size() < bytes) {
        out += vocab[rng() % std::size(vocab)];
        out += (rng() % 11 == 0) ? ". " : " ";
    }
    return out;
}

struct SearchPassFixture : knowledge_bench::KnowledgeBenchDb {
    SearchPassFixture() : KnowledgeBenchDb("vantu-search-pass-bench", "local") {
        // A fixed seed and plain remainders, with no library distributions, give the same atoms on
        // each run.
        std::mt19937_64 rng(5);
        json atoms = json::array();
        for (int i = 0; i < kAtoms; ++i) {
            // The remainder runs from 0 to 7679, so content is asked for at 512 to 8191 bytes.
            const std::size_t bytes = 512 + rng() % (8 * 1024 - 512);
            // The slots are name, description, tags and content, and both scorers index them in
            // that order. Slot 2 is the tag list below joined into one text, so the two must
            // change together. Braced initialisers run left to right, which fixes the order of the
            // draws from `rng`.
            std::array<std::string, 4> f = {fmt::format("Atom {} {}", i, ksp_text(rng, 16)), ksp_text(rng, 120),
                                            "topic other", ksp_text(rng, bytes)};
            // Only the first atoms up to the limit are kept for scoring on its own, while all 2500
            // go to the store.
            if (docs.size() < knowledge::kSearchCandidateLimit) docs.push_back(f);
            atoms.push_back(json{{"slug", fmt::format("a-{}", i)},
                                 {"name", f[0]},
                                 {"description", f[1]},
                                 {"content", f[3]},
                                 {"tags", {"topic", "other"}}});
        }
        // All atoms go in one call, and a failure stops the program, since timings over an empty
        // namespace would mean nothing.
        auto r = registry->dispatch("knowledge.upsert_atoms", json{{"atoms", atoms}});
        if (!r) std::abort();
    }
    std::vector<std::array<std::string, 4>> docs;  // the fields of 2000 atoms
};

// Built on the first call and shared by both benchmarks. Each one calls it before its timing loop,
// so the setup stays out of the figures.
SearchPassFixture& spfx() {
    static SearchPassFixture f;
    return f;
}

// The literal form of the scores of a pass over `docs`.
float literal_scores(const knowledge::QueryTerms& q, const std::vector<std::array<std::string, 4>>& docs,
                     const knowledge::ResolvedWeights& w) {
    using Tokens = std::vector<std::string>;
    // Every document is tokenized before any scoring, because a term's weight depends on how many
    // of all the documents hold it.
    std::vector<std::array<Tokens, 4>> tokens;
    tokens.reserve(docs.size());
    for (const auto& d : docs)
        tokens.push_back({knowledge::tokenize_search_text(d[0]), knowledge::tokenize_search_text(d[1]),
                          knowledge::tokenize_search_text(d[2]), knowledge::tokenize_search_text(d[3])});
    const auto n = static_cast<float>(docs.size());
    std::vector<float> idf;
    for (const auto& t : q.expanded) {
        // Counts documents, not occurrences: a term found in three fields of one atom still adds
        // 1.
        std::size_t df = 0;
        for (const auto& d : tokens) {
            bool found = false;
            for (const auto& list : d) found = found || std::find(list.begin(), list.end(), t) != list.end();
            df += found ? 1 : 0;
        }
        // The added 1 avoids a division by zero for a term no document holds, and the floor keeps
        // common terms above zero. With 2000 documents, a term in all of them gives
        // log(2000/2001), just below zero, and becomes 0.1; a term in 100 gives log(2000/101),
        // about 2.99.
        float v = std::max(std::log(n / (static_cast<float>(df) + 1.0F)), 0.1F);
        // The binary search needs `q.added` to be sorted. The discount comes after the floor, so
        // the floor does not apply to the discounted value.
        if (std::binary_search(q.added.begin(), q.added.end(), t)) v *= w.expand_discount;
        idf.push_back(v);
    }
    // Repeats count by their logarithm: one occurrence weighs 1, eight weigh about 3.08. The test
    // for a count above zero keeps log(0), minus infinity, out of the sum.
    auto tf_score = [&](const Tokens& list) {
        float sum = 0.0F;
        for (std::size_t t = 0; t < q.expanded.size(); ++t) {
            const auto tf = std::count(list.begin(), list.end(), q.expanded[t]);
            if (tf > 0) sum += (1.0F + std::log(static_cast<float>(tf))) * idf[t];
        }
        return sum;
    };
    auto pairs = [&](const Tokens& list) {
        if (q.ordered.size() < 2) return 0.0F;
        // Stop words go first, so two query terms parted only by stop words still count as
        // neighbours.
        Tokens kept;
        for (const auto& t : list)
            if (!knowledge::is_stop_word(t)) kept.push_back(t);
        float m = 0.0F;
        // Writing the bounds as `i + 1 < size` avoids unsigned wraparound when a list is empty.
        // The break lets each query pair add at most 1 per field, so a query of two ordered terms
        // gets at most 4 over the four fields.
        for (std::size_t i = 0; i + 1 < q.ordered.size(); ++i) {
            for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
                if (kept[j] == q.ordered[i] && kept[j + 1] == q.ordered[i + 1]) {
                    m += 1.0F;
                    break;
                }
            }
        }
        return m;
    };
    float total = 0.0F;
    for (const auto& d : tokens) {
        // The brackets fix the order of the float additions. The benchmark compares the totals
        // exactly, so another grouping could change the last bits and stop the program.
        const float s = (((w.w_name * tf_score(d[0])) + w.w_description * tf_score(d[1])) + w.w_tags * tf_score(d[2])) +
                        w.w_content * tf_score(d[3]);
        const float b = ((pairs(d[0]) + pairs(d[1])) + pairs(d[2])) + pairs(d[3]);
        std::size_t covered = 0;
        // A base term is covered when it or its variant occurs in any field, and it counts once
        // however many fields hold it.
        for (const auto& base : q.base) {
            const auto variant = knowledge::query_term_variant(base);
            bool hit = false;
            for (const auto& list : d) {
                hit = hit || std::find(list.begin(), list.end(), base) != list.end() ||
                      (variant && std::find(list.begin(), list.end(), *variant) != list.end());
            }
            covered += hit ? 1 : 0;
        }
        // The share of base terms covered scales the whole score: one of two gives 0.5 raised to
        // `coverage_alpha`. `q.base` must not be empty, or the share would be 0/0.
        total += (w.w_bigram * b + s) *
                 std::pow(static_cast<float>(covered) / static_cast<float>(q.base.size()), w.coverage_alpha);
    }
    return total;
}

// The counting form, as the pass scores.
float counted_scores(const knowledge::SearchQuery& q, const std::vector<std::array<std::string, 4>>& docs,
                     const knowledge::ResolvedWeights& w) {
    std::vector<knowledge::SearchDocStats> stats;
    stats.reserve(docs.size());
    for (const auto& d : docs) stats.push_back(knowledge::count_search_terms(q, {d[0], d[1], d[2], d[3]}));
    // The pointers are taken only after `stats` is full, since growth of the vector would leave
    // them dangling.
    std::vector<const knowledge::SearchDocStats*> ptrs;
    for (const auto& s : stats) ptrs.push_back(&s);
    const std::vector<float> idf = knowledge::compute_idf(q, ptrs, w.expand_discount);
    float total = 0.0F;
    for (const auto& s : stats) total += knowledge::score_document(q, s, idf, 0.0F, w);
    return total;
}

// Scoring 2000 atoms (about 9 MB): counting beside the literal form.
void BM_ScoreCommonWord2000(benchmark::State& state) {
    auto& f = spfx();
    const knowledge::SearchQuery q(kQuery);
    const knowledge::ResolvedWeights w;
    // Checks once, outside the timing, that both forms give the same total to the bit. It compares
    // the sums over all documents, not the single scores, and a NaN total also stops the program.
    if (counted_scores(q, f.docs, w) != literal_scores(q.terms(), f.docs, w)) std::abort();
    std::vector<double> counted, literal;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Keeps the otherwise unused result, so the compiler cannot drop the work being timed.
        benchmark::DoNotOptimize(counted_scores(q, f.docs, w));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(literal_scores(q.terms(), f.docs, w));
        auto t2 = Clock::now();
        counted.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        literal.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double c = bench_support::median_of(counted), l = bench_support::median_of(literal);
    state.counters["counted_ms"] = c;
    state.counters["literal_ms"] = l;
    // Below 1 means the counting form is faster; 0.25 would be four times as fast.
    state.counters["ratio"] = c / l;
}

// The whole pass (text index, load of 2000 atoms, scoring) and the verb.
void BM_PassCommonWord(benchmark::State& state) {
    auto& f = spfx();
    knowledge::SearchPassConfig config;
    // Must name the namespace the fixture filled.
    config.namespace_ = "local";
    std::vector<double> pass, verb;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto hits = knowledge::search_pass(*f.runtime, config, kQuery);
        auto t1 = Clock::now();
        // The verb is asked for one word and the pass above for two, so `verb_ms` less `pass_ms`
        // is not the cost of the registry alone.
        auto reply = f.registry->dispatch("knowledge.search", json{{"query", "system"}});
        auto t2 = Clock::now();
        // Checked after the last clock reading, so the test is in neither figure.
        if (!hits || !reply) std::abort();
        pass.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        verb.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["pass_ms"] = bench_support::median_of(pass);
    state.counters["verb_ms"] = bench_support::median_of(verb);
}

}  // namespace

// The iteration count is fixed, so each median rests on 10 samples. The framework's own time
// column covers both forms together; the counters hold them apart.
BENCHMARK(BM_ScoreCommonWord2000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PassCommonWord)->Unit(benchmark::kMillisecond)->Iterations(20);
