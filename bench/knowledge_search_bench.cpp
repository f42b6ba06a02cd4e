// The knowledge pack's search side through the verb registry on a database
// file of 10k and 100k atoms (set VANTU_BENCH_KNOWLEDGE_SIZES, e.g. "10000",
// for a quick run; the 100k corpus takes minutes to seed). The primary model
// is the deterministic word-hash service, so no model inference is timed
// anywhere; its cost per query is reported as "embed_query_ms".
//
// The corpus: atoms of 0.5 to 8 KB of seeded text over a 27,000-word
// vocabulary, 1% domains of 20 members each, written through
// `knowledge.upsert_atoms` and `knowledge.upsert_domains` (not timed). Planted
// in it: a rare word in 3 atoms, a common word in 30% of the atoms (more than
// 2,000 full-text matches at 10k), a three-word phrase in 20 atoms, and two
// words set far apart in 10 short atoms (the non-adjacent query).
//
// Reported, each as "p50_ms" and "p95_ms" of one call:
// - BM_KnowledgeIndex: `knowledge.index` of the whole namespace beside the
//   embedding service alone over the same texts in the same chunks;
//   "index_per_embed" is the index time over the embedding time (target: at
//   most 2).
// - BM_KnowledgeAnnFirstLoad: the first search after indexing and the time
//   until its background graph build is installed.
// - BM_KnowledgeSearch: (size, query kind, ANN warm, re-rank): query kinds 0
//   rare word, 1 common word, 2 verbatim phrase, 3 non-adjacent words. Cold
//   samples each start from a fresh pack (no graph loaded) and wait for the
//   background load to finish before the next sample. Target: p50 at most
//   20 ms at 100k.
// - BM_KnowledgeSearchVsPlain: (size, query kind) with the graph warm and
//   re-rank off, each search interleaved with its plain SQLite form on its
//   own connection to the same file: the text-index statement that starts
//   the search (the query as one phrase, the first 2000 matching atoms of the
//   namespace with the columns scoring reads) and, when it matches nothing,
//   the newest 2000 atoms. Reports "plain_p50_ms" and "ratio" beside p50.
// - BM_KnowledgeSuggest, BM_KnowledgeCompose (10, 100, 500 atoms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../runtime/tests/hash_embedder.hpp"
#include "bench_support.hpp"
#include "knowledge_bench_support.hpp"
#include "vantu/gate/gate.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_knowledge/ann.hpp"
#include "vantu/pack_knowledge/hits.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr EmbeddingModel kKsModel = EmbeddingModel::BgeSmallEnV15;
constexpr const char* kKsRare = "zyxquor";
constexpr const char* kKsCommon = "kernel";
constexpr const char* kKsPhrase = "silver harbour lantern";
constexpr const char* kKsFarFirst = "orchid";
constexpr const char* kKsFarSecond = "turbine";
constexpr int kKsSeedChunk = 1000;
constexpr std::size_t kKsEmbedChunk = 32;

// Vocabulary word i (i < 27,000): three syllables without the letter k, so
// no word holds a planted word as a substring.
std::string ks_word(std::size_t i) {
    static const char* syllables[] = {"ba",  "lo",  "mi",  "ren", "sa",  "tor", "vel", "qui", "dro", "den",
                                      "fo",  "gul", "ha",  "jin", "pe",  "rus", "ti",  "wen", "zor", "ul",
                                      "cas", "mon", "nir", "pla", "sto", "tru", "vi",  "xa",  "yo",  "eb"};
    return std::string(syllables[i % 30]) + syllables[(i / 30) % 30] + syllables[(i / 900) % 30];
}

struct KsAtom {
    std::string slug;
    std::string name;
    std::string description;
    std::string content;
};

bool ks_is_rare(int i, int n) { return i == n / 7 || i == n / 3 || i == n / 2; }
bool ks_is_phrase(int i, int n) { return i % std::max(1, n / 20) == 5; }
bool ks_is_far(int i, int n) { return i % std::max(1, n / 10) == 11; }

// Atom i of a corpus of n, the same on every call.
KsAtom ks_atom(int i, int n) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 7919 + 17);
    std::uniform_int_distribution<std::size_t> word(0, 26'999);
    auto words = [&](std::size_t count) {
        std::string out;
        for (std::size_t w = 0; w < count; ++w) {
            if (w) out += ' ';
            out += ks_word(word(rng));
        }
        return out;
    };
    KsAtom a;
    a.slug = fmt::format("atom-{}", i);
    a.name = fmt::format("Atom {} {}", i, words(2));
    a.description = words(12);
    if (ks_is_far(i, n)) {
        a.content = std::string(kKsFarFirst) + " " + words(60) + " " + kKsFarSecond;
        return a;
    }
    const std::size_t target = std::uniform_int_distribution<std::size_t>(512, 8192)(rng);
    const bool common = rng() % 10 < 3;
    while (a.content.size() + 12 < target) {
        if (!a.content.empty()) a.content += ' ';
        a.content += ks_word(word(rng));
        if (common && a.content.size() > target / 2 && a.content.find(kKsCommon) == std::string::npos)
            a.content += std::string(" ") + kKsCommon;
    }
    if (ks_is_rare(i, n)) a.content += std::string(" ") + kKsRare;
    if (ks_is_phrase(i, n)) a.content = std::string(kKsPhrase) + " " + a.content;
    return a;
}

std::string ks_body(const KsAtom& a) { return a.name + "\n\n" + a.description + "\n\n" + a.content; }

struct KsCorpus : knowledge_bench::KnowledgeBenchDb {
    explicit KsCorpus(int atoms)
        : KnowledgeBenchDb(fmt::format("vantu-knowledge-search-bench-{}", atoms), "local", kKsModel,
                           [](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
                               return std::make_shared<testing::HashEmbedderProvider>(m);
                           }),
          n(atoms) {}

    int n = 0;
    int common_atoms = 0;
    bool indexed = false;
    bool ann_built = false;

    knowledge::KnowledgeAnn& ann() {
        for (const auto& p : registry->packs())
            if (auto* k = dynamic_cast<const knowledge::KnowledgePack*>(p.get())) return k->ann();
        std::abort();
    }
    std::expected<json, RuntimeError> dispatch(std::string_view verb, json params) {
        return registry->dispatch(verb, std::move(params));
    }
    // Waits until the graph of the namespace is loaded; false after `limit`.
    bool wait_for_graph(std::chrono::seconds limit) {
        const std::vector<float> probe = testing::word_hash_vector("probe", model_dimensions(kKsModel));
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (knowledge::ann_query(ann(), "local", runtime->default_model_name(), probe, 1)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

void ks_seed(KsCorpus& c) {
    const int n = c.n;
    for (int start = 0; start < n; start += kKsSeedChunk) {
        json atoms = json::array();
        for (int i = start; i < std::min(n, start + kKsSeedChunk); ++i) {
            KsAtom a = ks_atom(i, n);
            if (a.content.find(kKsCommon) != std::string::npos) ++c.common_atoms;
            atoms.push_back(json{{"slug", a.slug},
                                 {"name", a.name},
                                 {"description", a.description},
                                 {"content", a.content},
                                 {"tags", {fmt::format("t{}", i % 50)}}});
        }
        if (!c.dispatch("knowledge.upsert_atoms", json{{"atoms", std::move(atoms)}})) std::abort();
    }
    json domains = json::array();
    for (int d = 0; d < n / 100; ++d) {
        json members = json::array();
        for (int k = 0; k < 20; ++k) members.push_back(fmt::format("atom-{}", (d * 20 + k) % n));
        domains.push_back(json{{"slug", fmt::format("domain-{}", d)},
                               {"name", fmt::format("Domain {} {}", d, ks_word(static_cast<std::size_t>(d) * 37))},
                               {"description", fmt::format("Knowledge about {} and {}", ks_word(d), ks_word(d + 1))},
                               {"members", std::move(members)}});
    }
    auto done = c.dispatch("knowledge.upsert_domains", json{{"domains", std::move(domains)}});
    if (!done) {
        fmt::print(stderr, "upsert_domains: {}\n", done.error().to_string());
        std::abort();
    }
}

KsCorpus& ks_corpus(int n) {
    static std::map<int, std::unique_ptr<KsCorpus>> corpora;
    auto& slot = corpora[n];
    if (slot) return *slot;
    slot = std::make_unique<KsCorpus>(n);
    KsCorpus& c = *slot;
    const auto t0 = Clock::now();
    ks_seed(c);
    fmt::print(stderr, "seeded {} atoms in {:.1f} s\n", n, std::chrono::duration<double>(Clock::now() - t0).count());
    return c;
}

double ks_ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void ks_publish(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Fails the benchmark with the verb's error; true when it answered.
bool ks_answered(benchmark::State& state, std::string_view verb, const std::expected<json, RuntimeError>& r) {
    if (r) return true;
    state.SkipWithError(fmt::format("{}: {}", verb, r.error().to_string()).c_str());
    return false;
}

// Embeds the whole namespace with `knowledge.index` (timed), then the same
// texts in the same chunks with the embedding service alone (timed).
void BM_KnowledgeIndex(benchmark::State& state) {
    KsCorpus& c = ks_corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = c.dispatch("knowledge.index", json::object());
        const double index_ms = ks_ms_since(t0);
        if (!ks_answered(state, "knowledge.index", r)) return;
        c.indexed = true;
        const double indexed = (*r)["indexed"].is_number() ? (*r)["indexed"].get<double>() : 0.0;

        double embed_ms = 0;
        std::vector<std::string> chunk;
        auto flush = [&] {
            if (chunk.empty()) return;
            const auto e0 = Clock::now();
            auto vectors = c.runtime->embed_batch(chunk);
            embed_ms += ks_ms_since(e0);
            if (!vectors) std::abort();
            chunk.clear();
        };
        for (int i = 0; i < c.n; ++i) {
            chunk.emplace_back(knowledge::cut_for_embedding(ks_body(ks_atom(i, c.n))));
            if (chunk.size() == kKsEmbedChunk) flush();
        }
        flush();
        state.counters["index_ms"] = index_ms;
        state.counters["indexed"] = indexed;
        state.counters["index_atoms_per_s"] = indexed / (index_ms / 1e3);
        state.counters["embed_atoms_per_s"] = c.n / (embed_ms / 1e3);
        state.counters["index_per_embed"] = (index_ms / indexed) / (embed_ms / c.n);
    }
}

// The corpus indexed and its graph built; false (with the error set) when
// the search side cannot run.
KsCorpus* ks_ready(benchmark::State& state) {
    KsCorpus& c = ks_corpus(static_cast<int>(state.range(0)));
    if (!c.indexed) {
        if (!ks_answered(state, "knowledge.index", c.dispatch("knowledge.index", json::object()))) return nullptr;
        c.indexed = true;
    }
    if (!c.ann_built) {
        if (!ks_answered(state, "knowledge.search", c.dispatch("knowledge.search", json{{"query", kKsRare}})))
            return nullptr;
        if (!c.wait_for_graph(std::chrono::minutes(30))) {
            state.SkipWithError("the nearest-neighbour graph was not loaded");
            return nullptr;
        }
        c.ann_built = true;
    }
    return &c;
}

// The first search after indexing, and the time until its background build
// has installed the graph.
void BM_KnowledgeAnnFirstLoad(benchmark::State& state) {
    KsCorpus& c = ks_corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Indexing drops the stored and loaded graphs; right after the index
        // benchmark there is nothing to drop.
        if (!c.indexed || c.ann_built) {
            if (!ks_answered(state, "knowledge.index", c.dispatch("knowledge.index", json::object()))) return;
            c.indexed = true;
        }
        c.fresh_registry();
        const auto t0 = Clock::now();
        if (!ks_answered(state, "knowledge.search", c.dispatch("knowledge.search", json{{"query", kKsRare}}))) return;
        state.counters["first_search_ms"] = ks_ms_since(t0);
        if (!c.wait_for_graph(std::chrono::minutes(30))) {
            state.SkipWithError("the nearest-neighbour graph was not loaded");
            return;
        }
        state.counters["graph_ready_s"] = ks_ms_since(t0) / 1e3;
        c.ann_built = true;
    }
}

const char* ks_query(std::int64_t kind) {
    static const std::string far = std::string(kKsFarFirst) + " " + kKsFarSecond;
    switch (kind) {
        case 0: return kKsRare;
        case 1: return kKsCommon;
        case 2: return kKsPhrase;
        default: return far.c_str();
    }
}

// Rank (from 1) of the first result whose slug satisfies `is_needle`; 0 when none.
template <class Pred>
double ks_needle_rank(const json& reply, Pred&& is_needle) {
    const json& results = reply["data"]["results"];
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string slug = results[i]["slug"].get<std::string>();
        if (slug.starts_with("atom-") && is_needle(std::stoi(slug.substr(5)))) return static_cast<double>(i + 1);
    }
    return 0;
}

// Args: size, query kind, ANN warm (1) or cold (0), re-rank on (1) or off (0).
void BM_KnowledgeSearch(benchmark::State& state) {
    KsCorpus* c = ks_ready(state);
    if (!c) return;
    const std::int64_t kind = state.range(1);
    const bool warm = state.range(2) == 1;
    const json params = {{"query", ks_query(kind)}, {"limit", 10}, {"rerank", state.range(3) == 1}};
    state.SetLabel(
        fmt::format("{} {} rerank {}", ks_query(kind), warm ? "warm" : "cold", state.range(3) == 1 ? "on" : "off"));
    std::vector<double> ms;
    json last;
    for (auto _ : state) {
        if (!warm) c->fresh_registry();
        const auto t0 = Clock::now();
        auto r = c->dispatch("knowledge.search", params);
        ms.push_back(ks_ms_since(t0));
        if (!ks_answered(state, "knowledge.search", r)) return;
        last = std::move(*r);
        if (!warm && !c->wait_for_graph(std::chrono::minutes(30))) {
            state.SkipWithError("the nearest-neighbour graph was not loaded");
            return;
        }
    }
    ks_publish(state, ms);
    const int n = c->n;
    switch (kind) {
        case 0: state.counters["needle_rank"] = ks_needle_rank(last, [n](int i) { return ks_is_rare(i, n); }); break;
        case 1: state.counters["full_text_matches"] = c->common_atoms; break;
        case 2: state.counters["needle_rank"] = ks_needle_rank(last, [n](int i) { return ks_is_phrase(i, n); }); break;
        default: state.counters["needle_rank"] = ks_needle_rank(last, [n](int i) { return ks_is_far(i, n); });
    }
    std::vector<double> embed;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(c->runtime->embed_text(ks_query(kind)));
        embed.push_back(ks_ms_since(t0));
    }
    std::sort(embed.begin(), embed.end());
    state.counters["embed_query_ms"] = embed[embed.size() / 2];
}

// The plain SQLite form of the search's text side; the milliseconds taken.
double ks_plain_search(sqlite3* plain, const std::string& query) {
    static const std::string kPhrase =
        "SELECT a.id, a.namespace, a.slug, a.name, a.description, a.tags, a.finalized, a.status, a.deleted_at, "
        "a.content FROM fts_knowledge f CROSS JOIN knowledge_atoms a ON a.rowid = f.rowid WHERE fts_knowledge "
        "MATCH ?1 AND a.namespace = 'local' LIMIT 2000";
    static const std::string kNewest =
        "SELECT id, namespace, slug, name, description, tags, finalized, status, content FROM knowledge_atoms "
        "WHERE namespace = 'local' AND deleted_at IS NULL ORDER BY created_at DESC LIMIT 2000";
    const bench_support::PlainRun run = bench_support::time_plain_query(plain, kPhrase, {"\"" + query + "\""});
    if (run.rows != 0) return run.ms;
    return run.ms + bench_support::time_plain_query(plain, kNewest, {}).ms;
}

// Args: size, query kind; graph warm, re-rank off.
void BM_KnowledgeSearchVsPlain(benchmark::State& state) {
    KsCorpus* c = ks_ready(state);
    if (!c) return;
    const std::int64_t kind = state.range(1);
    const json params = {{"query", ks_query(kind)}, {"limit", 10}, {"rerank", false}};
    state.SetLabel(ks_query(kind));
    sqlite3* plain = bench_support::open_plain_reader(c->dir / "bench.db");
    std::vector<double> ms;
    std::vector<double> plain_ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = c->dispatch("knowledge.search", params);
        ms.push_back(ks_ms_since(t0));
        if (!ks_answered(state, "knowledge.search", r)) break;
        plain_ms.push_back(ks_plain_search(plain, ks_query(kind)));
    }
    sqlite3_close_v2(plain);
    if (plain_ms.empty()) return;
    state.counters["plain_p50_ms"] = bench_support::median_of(plain_ms);
    state.counters["ratio"] = bench_support::median_of(ms) / bench_support::median_of(plain_ms);
    ks_publish(state, ms);
}

void BM_KnowledgeSuggest(benchmark::State& state) {
    KsCorpus* c = ks_ready(state);
    if (!c) return;
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        const json params = {{"query", fmt::format("Knowledge about {}", ks_word(static_cast<std::size_t>(i++ % 97)))}};
        const auto t0 = Clock::now();
        auto r = c->dispatch("knowledge.suggest", params);
        ms.push_back(ks_ms_since(t0));
        if (!ks_answered(state, "knowledge.suggest", r)) return;
    }
    ks_publish(state, ms);
}

// Args: size, atoms per call (named through atom_ids).
void BM_KnowledgeCompose(benchmark::State& state) {
    KsCorpus& c = ks_corpus(static_cast<int>(state.range(0)));
    const auto count = static_cast<std::size_t>(state.range(1));
    std::mt19937_64 rng(99);
    std::vector<double> ms;
    for (auto _ : state) {
        json ids = json::array();
        for (std::size_t k = 0; k < count; ++k) ids.push_back(fmt::format("atom-{}", rng() % c.n));
        const json params = {{"atom_ids", std::move(ids)}, {"query", std::string(kKsCommon) + " lantern"}};
        const auto t0 = Clock::now();
        auto r = c.dispatch("knowledge.compose", params);
        ms.push_back(ks_ms_since(t0));
        if (!ks_answered(state, "knowledge.compose", r)) return;
        benchmark::DoNotOptimize(r);
    }
    ks_publish(state, ms);
}

std::vector<long> ks_sizes() {
    const char* env = std::getenv("VANTU_BENCH_KNOWLEDGE_SIZES");
    if (env == nullptr || *env == '\0') return {10'000, 100'000};
    std::vector<long> sizes;
    std::istringstream in(env);
    for (long n = 0; in >> n;) {
        sizes.push_back(n);
        if (in.peek() == ',') in.ignore();
    }
    return sizes;
}

void ks_search_args(benchmark::internal::Benchmark* b, int warm) {
    for (long n : ks_sizes())
        for (int kind = 0; kind < 4; ++kind)
            for (int rerank = 0; rerank < 2; ++rerank) b->Args({n, kind, warm, rerank});
}

}  // namespace

BENCHMARK(BM_KnowledgeCompose)
    ->Apply([](auto* b) {
        for (long n : ks_sizes())
            for (long k : {10, 100, 500}) b->Args({n, k});
    }) -> Iterations(30) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeIndex)
    ->Apply([](auto* b) {
        for (long n : ks_sizes()) b->Arg(n);
    }) -> Iterations(1) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeAnnFirstLoad)
    ->Apply([](auto* b) {
        for (long n : ks_sizes()) b->Arg(n);
    }) -> Iterations(1) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeSearch)
    ->Apply([](auto* b) { ks_search_args(b, 1); }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeSearch)
    ->Apply([](auto* b) { ks_search_args(b, 0); }) -> Iterations(5) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeSearchVsPlain)
    ->Apply([](auto* b) {
        for (long n : ks_sizes())
            for (long kind = 0; kind < 4; ++kind) b->Args({n, kind});
    }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeSuggest)
    ->Apply([](auto* b) {
        for (long n : ks_sizes()) b->Arg(n);
    }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
