// memory.recall through the dispatcher (the verb registry of a server with the
// kg and memory packs, audit records included), and text-only recall also
// through `vantu-mcp` over stdio, over a generated corpus of
// 10k and 100k memories (set VANTU_BENCH_RECALL_SIZES, e.g. "10000", to
// change). Every benchmark reports the median and 95th percentile of one call
// as "p50_ms" and "p95_ms"; no model inference is timed: queries embed with
// the deterministic word-hash service.
//
// The corpus: seeded texts of 8 to 20 words over a 3000-word vocabulary,
// salience, decay factors and ages up to a year, both memory types, tags, 10%
// notes of another kind, 2% sharing a 100-character prefix with another, and
// planted needles; written through the stores in one transaction per batch.
// Before timing, the planted needles are checked: a lexical needle ranks first
// in every gathering mode, a vector-only needle (a query mapped by the table
// of the embedding service onto the needle's vector) is in the top 3 with a
// vector score, a note found by both sides outranks its text-only twin, and
// notes of another namespace or kind never appear.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../runtime/tests/hash_embedder.hpp"
#include "bench_support.hpp"
#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/gate/gate.hpp"
#include "vantu/mcp/server.hpp"
#include "vantu/mcp/startup.hpp"
#include "vantu/pack_memory/memory_pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/text.hpp"

#ifndef VANTU_MCP_BIN
// A build can define VANTU_MCP_BIN to name the binary; without that, BM_RecallTextOnlyStdio starts
// the server under this bare name.
#define VANTU_MCP_BIN "vantu-mcp"
#endif

namespace {

using namespace vantu;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The configuration, the stored vectors and the index key in BM_RecallExactRoute all derive from
// this one constant. If they named different models, the benchmark would evict an index that
// recall does not use.
constexpr EmbeddingModel kRecallBenchModel = EmbeddingModel::BgeSmallEnV15;
// The generator cannot produce this word, because none of its syllables starts with "za". It
// therefore occurs just in the notes planted for it.
constexpr const char* kLexicalNeedle = "zanzibarquux";
constexpr const char* kVectorNeedleQuery = "where did the heron go";
// Two planted notes share this word, so a query containing it matches both by text and the vector
// side has to decide between them.
constexpr const char* kBothWord = "marmalade";

// Writes the index in base 20 with syllables as digits, lowest digit first: 21 gives "lolo" and
// 2999 gives "uldenqui". No syllable is the beginning of another, so the indices 0 to 2999 used
// here give 3000 different words. Changing the syllable list can break that.
std::string recall_bench_word(std::size_t i) {
    static const char* syllables[] = {"ka", "lo",  "mi", "ren", "sa", "tor", "vel", "qui", "bra", "den",
                                      "fo", "gul", "ha", "jin", "pe", "rus", "ti",  "wen", "zor", "ul"};
    std::string w = syllables[i % 20];
    w += syllables[(i / 20) % 20];
    // Two syllables cover just 400 combinations, so from index 400 on a third one keeps words
    // distinct: 0 is "kaka" and 400 is "kakalo".
    if (i >= 400) w += syllables[(i / 400) % 20];
    return w;
}

// One generated database with the runtime and server opened on it. Members are destroyed in
// reverse order, so the server goes before the runtime it was built from; keep rt declared ahead
// of server. The note ids are filled by fill_recall_corpus and read by check_needles.
struct RecallCorpus {
    std::filesystem::path dir;
    std::optional<Runtime> rt;
    std::unique_ptr<mcp::McpServer> server;
    // Borrowed from the server's registry, which owns the pack; it is valid for as long as the
    // server is.
    memory::MemoryPack* pack = nullptr;
    // Shared by pointer with the embedding providers, because the vector needle's entry is added
    // after the runtime has been bootstrapped.
    std::shared_ptr<testing::HashEmbedderTable> table = std::make_shared<testing::HashEmbedderTable>();
    std::vector<std::string> queries;  // two vocabulary words each
    // This and the ids below are formatted UUIDs, the form that rank_of compares with "note_id" in
    // a reply.
    std::string lexical_needle;
    std::string vector_needle;
    std::string both_note;
    std::string text_twin;
    std::string other_namespace_note;
    std::string other_kind_note;
};

std::shared_ptr<EmbedderProvider> recall_bench_provider(const std::shared_ptr<testing::HashEmbedderTable>& table,
                                                        EmbeddingModel m) {
    return std::make_shared<testing::HashEmbedderProvider>(m, table);
}

// Both variants share the namespace, backend and gate, so a text-only runtime opened on the corpus
// file differs from the main one just by the unset embedding model.
RuntimeConfig recall_bench_config(const std::filesystem::path& db, bool with_model) {
    RuntimeConfig config;
    config.default_namespace = "local";
    config.backend = "main";
    config.gate = std::make_shared<AllowAllGate>();
    config.db_path = db;
    if (with_model) config.embedding_model = kRecallBenchModel;
    return config;
}

// Writes the corpus through the stores and plants the needles.
void fill_recall_corpus(RecallCorpus& c, int n) {
    // The fixed seed repeats the texts, salience and relative ages from run to run. Every draw
    // comes from this one generator, so adding or reordering a draw changes all that follows, the
    // queries included. Ids are the exception: they come from new_uuid_v4.
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::size_t> word(0, 2999);
    std::uniform_int_distribution<int> length(8, 20);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Read once, so the ages of all notes count back from the same instant.
    const std::int64_t now = now_micros();
    const std::string model(model_name(kRecallBenchModel));
    const auto dims = model_dimensions(kRecallBenchModel);
    auto notes = c.rt->note_store("local");
    auto text = c.rt->note_text_store("local");
    auto vectors = c.rt->vector_store_for_model_name("local", model);
    // There is no benchmark state here to report through, and a partly filled corpus would give
    // meaningless timings, so setup failures end the process.
    if (!notes || !text || !vectors) std::abort();

    std::vector<Note> batch;
    std::vector<TextDocument> docs;
    std::vector<VectorRecord> vecs;
    // Writes the three parallel batches, notes first, then their texts, then their vectors, and
    // stops at the first store that fails. Clearing them afterwards lets the next batch start
    // empty.
    auto flush = [&] {
        if (!(*notes)->upsert_notes(batch) || !(*text)->fts_upsert_batch(docs) || !(*vectors)->vec_insert_batch(vecs))
            std::abort();
        batch.clear();
        docs.clear();
        vecs.clear();
    };
    std::string shared_prefix;
    // Builds one note with its text document and vector, queues them and returns the id as text.
    // The data may not be in the stores when this returns; it gets there with a later flush.
    auto add = [&](std::string content, const std::string& kind, const std::string& ns) {
        Note note;
        note.id = new_uuid_v4();
        note.namespace_ = ns;
        note.kind = kind;
        note.status = "active";
        note.content = std::move(content);
        note.salience = unit(rng);
        // Gives decay factors from 0.001 up to 0.051, so no note has a factor of zero.
        note.decay_factor = 0.001 + 0.05 * unit(rng);
        // Timestamps are in microseconds and 86400e6 of them make a day: a draw of 0.5 places the
        // note 182.5 days before now.
        note.created_at = now - static_cast<std::int64_t>(unit(rng) * 365.0 * 86400e6);
        note.updated_at = note.created_at;
        // The remainder by 20 spreads the notes over the tags t0 to t19, about a twentieth of them
        // under each.
        note.properties = json{{"memory_type", unit(rng) < 0.5 ? "episodic" : "semantic"},
                               {"tags", json::array({fmt::format("t{}", word(rng) % 20)})}};
        TextDocument doc;
        doc.subject_id = note.id;
        doc.body = note.content;
        doc.namespace_ = ns;
        doc.metadata = note.properties;
        // The vector comes from the same word hash that embeds the queries, so shared words bring
        // a query and a note closer together.
        VectorRecord vec{
            note.id, SubstrateKind::Note, ns, "note.content", {testing::word_hash_vector(note.content, dims)}};
        // The text and vector stores were opened for "local", so documents of another namespace
        // must not be queued for them. The foreign note is written through its own stores further
        // down.
        if (ns == "local") {
            docs.push_back(std::move(doc));
            vecs.push_back(std::move(vec));
        }
        // The id has to be taken before the note is moved into the batch.
        const std::string id = format_uuid(note.id);
        batch.push_back(std::move(note));
        // The check comes after all three queues have received the note, so a batch never
        // separates a note from its text or vector. With 10000 generated notes this flushes twice,
        // and the planted needles remain for the explicit flush below.
        if (batch.size() >= 5000) flush();
        return id;
    };
    for (int i = 0; i < n; ++i) {
        std::string content;
        const int words = length(rng);
        for (int w = 0; w < words; ++w) {
            if (w) content += ' ';
            content += recall_bench_word(word(rng));
        }
        // The note after each multiple of 50 starts with the prefix kept from its predecessor:
        // note 50 sets it and note 51 uses it. That is one note in 50, the 2% of the corpus.
        if (i % 50 == 1 && !shared_prefix.empty()) content = shared_prefix + " " + content;
        if (i % 50 == 0) {
            shared_prefix = content;
            while (shared_prefix.size() < 100) shared_prefix += " " + recall_bench_word(word(rng));
            // The cut goes by length and may fall inside a word. The vocabulary is plain ASCII, so
            // it cannot split a character.
            shared_prefix.resize(100);
        }
        // Indices ending in 9 become observations, which makes 10%. The prefix pairs, such as 50
        // and 51, are both memories.
        add(content, i % 10 == 9 ? "observation" : "memory", "local");
    }
    // check_needles asks for this word together with "shipment", and both stand in this note.
    c.lexical_needle = add(std::string("the ") + kLexicalNeedle + " shipment arrived late", "memory", "local");
    // The same sentence is hashed below for the query's table entry. Keep the two texts equal, or
    // the query no longer embeds onto this note's vector.
    c.vector_needle = add("grey heron flew over the reeds at dawn", "memory", "local");
    // The check's query holds four words of this note, "marmalade", "jar", "pantry" and "shelf",
    // but just the first of them is in the twin.
    c.both_note = add(std::string(kBothWord) + " jar on the pantry shelf", "memory", "local");
    c.text_twin = add(std::string(kBothWord) + " recipe from grandmother", "memory", "local");
    // It lies in the searched namespace and holds the needle word, so its kind alone can keep it
    // out of a reply.
    c.other_kind_note = add(std::string(kLexicalNeedle) + " observation of another kind", "observation", "local");
    // The remaining notes, needles included, must be written before the twin's replacement vector
    // below; in the other order the twin's ordinary vector would be the last one written.
    flush();
    // The query of the vector needle shares no word with it but embeds onto it.
    (*c.table)[kVectorNeedleQuery] = testing::word_hash_vector("grey heron flew over the reeds at dawn", dims);
    // The text twin is kept off the vector side: its vector points elsewhere.
    {
        VectorRecord away{*parse_uuid(c.text_twin),
                          SubstrateKind::Note,
                          "local",
                          "note.content",
                          {testing::word_hash_vector("unrelated vector far away", dims)}};
        if (!(*vectors)->vec_insert_batch({away})) std::abort();
    }
    // Another namespace holds the lexical needle too.
    auto other_notes = c.rt->note_store("team:other");
    // These stores belong to the other namespace, so the note below goes into the same database
    // without passing through the "local" stores.
    auto other_text = c.rt->note_text_store("team:other");
    if (!other_notes || !other_text) std::abort();
    Note other;
    other.id = new_uuid_v4();
    other.namespace_ = "team:other";
    other.kind = "memory";
    other.status = "active";
    other.content = std::string(kLexicalNeedle) + " in another namespace";
    other.created_at = other.updated_at = now;
    other.properties = json{{"memory_type", "episodic"}};
    c.other_namespace_note = format_uuid(other.id);
    TextDocument doc{other.id, SubstrateKind::Note, std::nullopt,     other.content,
                     {},       "team:other",        other.properties, {}};
    // The note gets a text entry but no vector, so what it tests is the namespace limit of the
    // text side.
    if (!(*other_notes)->upsert_note(other) || !(*other_text)->fts_upsert(doc)) std::abort();

    // Queries draw from the same 3000 words as the notes. They continue the corpus generator, so
    // corpora of different sizes have different queries.
    std::uniform_int_distribution<std::size_t> pick(0, 2999);
    for (int i = 0; i < 2000; ++i)
        c.queries.push_back(recall_bench_word(pick(rng)) + " " + recall_bench_word(pick(rng)));
}

// Builds the corpus for a size on first use and returns the same one afterwards, so benchmarks of
// equal size share the database, the server and any change made to them. Failures abort, so a
// half-built entry is never handed out.
RecallCorpus& recall_corpus(int n) {
    // Entries live until the process ends, and holding them by pointer keeps their addresses
    // fixed; check_needles uses those addresses as keys.
    static std::map<int, std::unique_ptr<RecallCorpus>> corpora;
    auto& slot = corpora[n];
    if (slot) return *slot;
    slot = std::make_unique<RecallCorpus>();
    RecallCorpus& c = *slot;
    // The random part keeps a run from opening a database that an earlier run left behind.
    c.dir = std::filesystem::temp_directory_path() / fmt::format("vantu-recall-bench-{}-{}", n, std::random_device{}());
    std::filesystem::create_directories(c.dir);
    // This comes before the server is built, since the build below asks for packs by name.
    mcp::register_builtin_packs();
    auto rt = bootstrap_store(recall_bench_config(c.dir / "recall.db", true),
                              [table = c.table](EmbeddingModel m) { return recall_bench_provider(table, m); });
    if (!rt) std::abort();
    // The runtime moves to its final place before the server is built from it.
    c.rt.emplace(std::move(*rt));
    fill_recall_corpus(c, n);
    // The server is built after the corpus is written, so its packs start on the complete data.
    auto server = mcp::McpServer::build(*c.rt, {"kg", "memory"});
    if (!server) std::abort();
    c.server = std::move(*server);
    // The registry holds packs by their base type; the cast picks out the memory pack, whose index
    // and background work the benchmarks control directly.
    for (const auto& p : c.server->registry().packs())
        if (auto* m = dynamic_cast<memory::MemoryPack*>(p.get())) c.pack = m;
    if (c.pack == nullptr) std::abort();
    return c;
}

// Aborts on failure, because a call that fails early would otherwise enter the percentiles as a
// fast one.
json recall_call(const RecallCorpus& c, json params) {
    auto out = c.server->registry().dispatch("memory.recall", std::move(params));
    if (!out) {
        fmt::print(stderr, "memory.recall failed: {}\n", out.error().to_string());
        std::abort();
    }
    return std::move(*out);
}

// Position (from 1) of the note among the reply's results; 0 when absent.
std::size_t rank_of(const json& reply, const std::string& id) {
    // The results may be the reply itself or sit under "results" in an object; both forms are
    // accepted.
    const json& results = reply.is_object() ? reply["results"] : reply;
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i]["note_id"] == id) return i + 1;
    return 0;
}

// Sorts the caller's samples in place, so anything that needs them in call order must run first.
// Without samples no counter is set.
void publish(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    // Both values are actual samples, not interpolated: of 200 sorted times the median is at index
    // 100 and the 95th percentile at index 190. With 3 samples the indices are 1 and 2, so p95 is
    // then the slowest call.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Times every iteration with its own clock, since the library's timer gives a mean over the run
// and no percentiles. A sample includes building the parameters inside the callable and destroying
// the reply.
template <class Call>
void timed_recalls(benchmark::State& state, Call&& call) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(call());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    publish(state, ms);
}

// The variable applies to the whole process and so to every server in it; whoever sets a mode must
// clear it again. Passing null removes the variable and does not bring back an earlier value.
void set_gather_env(const char* mode) {
    if (mode == nullptr)
        ::unsetenv("VANTU_RECALL_FTS_GATHER");
    else
        ::setenv("VANTU_RECALL_FTS_GATHER", mode, 1);
}

// The planted needles, once per corpus; a failure stops the run.
bool check_needles(benchmark::State& state, RecallCorpus& c) {
    // Just success is remembered, so a corpus that failed is checked again by the next benchmark
    // that uses it.
    static std::map<RecallCorpus*, bool> checked;
    if (checked[&c]) return true;
    for (const char* mode : {"baseline", "ranked", "rank_subset", "unranked"}) {
        set_gather_env(mode);
        if (rank_of(recall_call(c, {{"query", std::string(kLexicalNeedle) + " shipment"}}), c.lexical_needle) != 1) {
            // The early exit has to clear the mode too, or it would carry over into the following
            // benchmarks.
            set_gather_env(nullptr);
            state.SkipWithError(fmt::format("lexical needle not first ({})", mode).c_str());
            return false;
        }
    }
    set_gather_env(nullptr);
    const json vector_reply = recall_call(c, {{"query", kVectorNeedleQuery}});
    const std::size_t vr = rank_of(vector_reply, c.vector_needle);
    // Rank 0 means absent and must be tested first, because vr - 1 would wrap around for an
    // unsigned zero. A null raw score means the note was not found by its vector.
    if (vr == 0 || vr > 3 || vector_reply[vr - 1]["raw_score"].is_null()) {
        state.SkipWithError("vector needle not in the top 3 by its vector");
        return false;
    }
    const json both = recall_call(c, {{"query", std::string(kBothWord) + " jar pantry shelf"}, {"limit", 50}});
    const std::size_t b = rank_of(both, c.both_note);
    const std::size_t t = rank_of(both, c.text_twin);
    // A twin missing from the 50 results counts as outranked. Ranks 1 for the note and 2 for the
    // twin pass; 2 and 1 fail.
    if (b == 0 || (t != 0 && t < b)) {
        state.SkipWithError("note found by both sides does not outrank the text-only one");
        return false;
    }
    // The high limit makes absence meaningful: with a short result list an unwanted note could
    // merely have been cut off.
    const json needle = recall_call(c, {{"query", kLexicalNeedle}, {"limit", 200}});
    if (rank_of(needle, c.other_namespace_note) != 0 || rank_of(needle, c.other_kind_note) != 0) {
        state.SkipWithError("a note of another namespace or kind was returned");
        return false;
    }
    // Set just when the check really runs, so the counter appears on the first benchmark of each
    // corpus and not on later ones.
    state.counters["vector_needle_rank"] = static_cast<double>(vr);
    checked[&c] = true;
    return true;
}

// Common start of all benchmarks here. The order matters: the recall starts loading the index, the
// wait lets that finish, and then the needles are checked. A null result means the state already
// carries its skip message, so callers simply return.
RecallCorpus* warm_corpus(benchmark::State& state) {
    RecallCorpus& c = recall_corpus(static_cast<int>(state.range(0)));
    recall_call(c, {{"query", "warm up"}});  // loads or builds the index
    c.pack->wait_for_background_work();
    if (!check_needles(state, c)) return nullptr;
    return &c;
}

// Repeats one query unchanged. Should the first call still be a miss, it is one sample of 200 and
// lies above both percentiles.
void BM_RecallCacheHit(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    timed_recalls(state, [&] { return recall_call(*c, {{"query", c->queries[0]}}); });
}

void BM_RecallCacheMiss(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    // The 200 iterations take queries 100 to 299, so none repeats within a run, and the added word
    // keeps them apart from the unmodified queries of the other benchmarks.
    std::size_t i = 100;
    timed_recalls(state, [&] { return recall_call(*c, {{"query", c->queries[i++ % c->queries.size()] + " x"}}); });
}

void BM_RecallExactRoute(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    const auto key = ann_key("local", model_name(kRecallBenchModel));
    // The index must be dropped first and the warm-up claimed second, with no recall in between
    // that could start a real load.
    c->pack->ann()->evict(key);
    c->pack->ann()->request_warm(key);  // a build is taken as running: the exact route
    std::size_t i = 0;
    timed_recalls(state, [&] { return recall_call(*c, {{"query", c->queries[i++ % 50]}}); });
    // Gives up the claim so that a load can start again; the recall after it triggers one, because
    // later benchmarks share this pack.
    c->pack->ann()->finish_warm(key);
    recall_call(*c, {{"query", "reload"}});
}

void BM_RecallTextOnly(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    // A second server on the same file without an embedding model.
    auto rt = bootstrap_store(recall_bench_config(c->dir / "recall.db", false));
    if (!rt) return state.SkipWithError("runtime");
    // The server is declared after its runtime and is therefore destroyed before it.
    auto server = mcp::McpServer::build(*rt, {"kg", "memory"});
    if (!server) return state.SkipWithError("server");
    std::size_t i = 0;
    timed_recalls(state, [&] {
        return (*server)->registry().dispatch("memory.recall", {{"query", c->queries[i++ % 50]}});
    });
}

// A `vantu-mcp` process with the kg and memory packs on the corpus file and no
// embedding model, spoken to line by line through its `request` tool.
struct RecallStdioServer {
    // The options mirror the in-process text-only server: same file, packs and namespace, and no
    // embedding.
    explicit RecallStdioServer(const std::filesystem::path& db)
        : server(VANTU_MCP_BIN,
                 {"--db", db.string(), "--pack", "kg", "--pack", "memory", "--no-embed", "--namespace", "local"}) {}
    // One request; false when it did not succeed.
    bool request(const std::string& ops) {
        const nlohmann::json reply = server.request(ops);
        // Two kinds of failure are told apart from success: a protocol error has no "result",
        // while a failed tool call has one with "isError" set. A missing flag counts as success.
        return reply.contains("result") && !reply["result"].value("isError", false);
    }

    bench_support::StdioServer server;
};

// Text-only recall through `vantu-mcp` over stdio; beside BM_RecallTextOnly
// (the same recall through the dispatcher) it shows what the protocol adds.
void BM_RecallTextOnlyStdio(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    RecallStdioServer server(c->dir / "recall.db");
    std::size_t i = 0;
    timed_recalls(state, [&] {
        // The query goes between quotes without escaping, which works because the vocabulary
        // consists of lowercase letters. Other query texts would need escaping here.
        if (!server.request(fmt::format("memory.recall(query=\"{}\")", c->queries[i++ % 50]))) std::abort();
        // The timing helper passes the callable's value on, so it must return something.
        return 0;
    });
}

// The plain full-text form of a two-word recall query.
std::string recall_plain_match(const std::string& query) {
    // Splits at the first space: the query "kaka lolo" becomes "kaka" OR "lolo", with each word
    // quoted. Without a space both halves would be the whole query.
    const auto space = query.find(' ');
    return fmt::format("\"{}\" OR \"{}\"", query.substr(0, space), query.substr(space + 1));
}

// Sets recall against a bare full-text query on the same file and the same words. The second
// argument selects the server: 1 is the corpus server with vectors, 0 a text-only one built here.
void BM_RecallVsPlain(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    const bool vectors = state.range(1) == 1;
    // Declared outside the branch so that both outlive it, and in this order so that the server is
    // destroyed before its runtime.
    std::optional<Runtime> text_rt;
    std::unique_ptr<mcp::McpServer> text_server;
    if (!vectors) {
        // A second server on the same file without an embedding model.
        auto rt = bootstrap_store(recall_bench_config(c->dir / "recall.db", false));
        if (!rt) return state.SkipWithError("runtime");
        text_rt.emplace(std::move(*rt));
        auto server = mcp::McpServer::build(*text_rt, {"kg", "memory"});
        if (!server) return state.SkipWithError("server");
        text_server = std::move(*server);
    }
    const VerbRegistry& registry = vectors ? c->server->registry() : text_server->registry();
    sqlite3* plain = bench_support::open_plain_reader(c->dir / "recall.db");
    const std::string table = "fts_" + notes_text_table_key("local");
    // A table name cannot be a bound parameter, so it is joined into the statement; the match
    // expression is bound as ?1.
    const std::string sql = "SELECT subject_id, rank FROM " + table + " WHERE " + table +
                            " MATCH ?1 AND kind = 'note' AND namespace = 'local' ORDER BY rank LIMIT 150";
    std::vector<double> ms;
    std::vector<double> plain_ms;
    // The other benchmarks ask unmodified queries from the first 50 entries, so starting at 100
    // stays clear of them.
    std::size_t i = 100;
    for (auto _ : state) {
        // A query not asked before: no cached reply.
        const std::string& query = c->queries[i++ % c->queries.size()];
        const auto start = Clock::now();
        auto out = registry.dispatch("memory.recall", {{"query", query}});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!out) return state.SkipWithError(out.error().to_string().c_str());
        // The plain query follows its recall directly, so both are measured under similar
        // conditions and over the same set of queries.
        plain_ms.push_back(bench_support::time_plain_query(plain, sql, {recall_plain_match(query)}).ms);
    }
    sqlite3_close_v2(plain);
    state.counters["plain_p50_ms"] = bench_support::median_of(plain_ms);
    // This is a ratio of medians, not a median of per-query ratios: 6 ms against 2 ms gives 3.
    state.counters["ratio"] = bench_support::median_of(ms) / bench_support::median_of(plain_ms);
    publish(state, ms);
}

void BM_RecallGatherMode(benchmark::State& state, const char* mode) {
    auto* c = warm_corpus(state);
    if (!c) return;
    // The mode is set after warm_corpus because the needle check ends by clearing the variable;
    // set earlier, it would be lost.
    set_gather_env(mode);
    std::size_t i = 0;
    timed_recalls(state, [&] { return recall_call(*c, {{"query", c->queries[i++ % 50]}}); });
    set_gather_env(nullptr);
}

void BM_RecallCandidates(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    // The scoring maximum stays at 500 for both runs, the larger of the two limits, so that
    // candidate_limit is the one value that varies.
    const json config = {{"candidate_limit", state.range(1)}, {"scoring", {{"max_recall_candidates", 500}}}};
    std::size_t i = 0;
    timed_recalls(state, [&] { return recall_call(*c, {{"query", c->queries[i++ % 50]}, {"config", config}}); });
}

// Measures the first recall of a newly built server, with the stored index snapshots left in place
// or deleted beforehand. Repeating one query is fine because each iteration has its own server.
void BM_RecallFirst(benchmark::State& state, bool with_snapshot) {
    auto* c = warm_corpus(state);
    if (!c) return;
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        auto server = mcp::McpServer::build(*c->rt, {"kg", "memory"});  // a fresh pack: nothing loaded
        if (!server) return state.SkipWithError("server");
        if (!with_snapshot) {
            // The writer lives in this block and is released before the timed recall starts. The
            // deletion removes all stored snapshots, not just those of one index.
            auto w = c->rt->sql_access()->writer();
            if (!w || !(*w)->execute({"DELETE FROM retrieval_snapshots", {}, {}})) return state.SkipWithError("sql");
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        auto out = (*server)->registry().dispatch("memory.recall", {{"query", c->queries[7]}});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!out) return state.SkipWithError(out.error().to_string().c_str());
    }
    publish(state, ms);
}

// Times the recall that directly follows a remember. Each iteration adds a note to the shared
// corpus, which is why this benchmark is registered last.
void BM_RecallAfterRemember(benchmark::State& state) {
    auto* c = warm_corpus(state);
    if (!c) return;
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Lets the work started by the previous iteration finish, so that it does not overlap with
        // this sample.
        c->pack->wait_for_background_work();
        auto r = c->server->registry().dispatch("memory.remember", {{"content", fmt::format("fresh memory {}", i++)}});
        if (!r) return state.SkipWithError("remember");
        state.ResumeTiming();
        const auto start = Clock::now();
        recall_call(*c, {{"query", c->queries[i % 50]}});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    publish(state, ms);
    // Leaves no background work running into whatever uses this corpus next.
    c->pack->wait_for_background_work();
}

// One run per corpus size, or per size and each of `second` when given.
void recall_sizes(benchmark::internal::Benchmark* b, std::initializer_list<long> second = {}) {
    std::vector<long> sizes;
    const char* env = std::getenv("VANTU_BENCH_RECALL_SIZES");
    if (env == nullptr || *env == '\0') {
        sizes = {10'000, 100'000};
    } else {
        std::istringstream in(env);
        // Commas and spaces both separate sizes: "10000,50000" gives two runs. Reading stops at
        // the first thing that is not a number.
        for (long n = 0; in >> n;) {
            sizes.push_back(n);
            if (in.peek() == ',') in.ignore();
        }
    }
    for (long n : sizes) {
        // Without second values a run has one argument; otherwise each size is combined with each
        // value, so 10000 with {0, 1} gives (10000, 0) and (10000, 1). Benchmarks that read
        // range(1) need the second form.
        if (second.size() == 0) b->Arg(n);
        for (long v : second) b->Args({n, v});
    }
}

// The lambda is needed because recall_sizes takes two parameters and Apply passes one. The fixed
// iteration count sets the number of samples behind the percentiles.
BENCHMARK(BM_RecallCacheHit)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(200) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallCacheMiss)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(200) -> Unit(benchmark::kMillisecond);
// Fifty iterations ask each of the 50 queries once.
BENCHMARK(BM_RecallExactRoute)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(50) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallTextOnly)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(200) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallTextOnlyStdio)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(200) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallVsPlain)->Apply([](auto* b) {
                               recall_sizes(b, {0, 1});
                           }) -> Iterations(200) -> Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecallGatherMode, baseline, "baseline")
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecallGatherMode, ranked, "ranked")
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecallGatherMode, rank_subset, "rank_subset")
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecallGatherMode, unranked, "unranked")
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallCandidates)->Apply([](auto* b) {
                                  recall_sizes(b, {150, 500});
                              }) -> Iterations(100) -> Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecallFirst, with_snapshot, true)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(3) -> Unit(benchmark::kMillisecond);
// With a single sample p50 and p95 are the same number.
BENCHMARK_CAPTURE(BM_RecallFirst, without_snapshot, false)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(1) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallAfterRemember)
    ->Apply([](auto* b) { recall_sizes(b); }) -> Iterations(5) -> Unit(benchmark::kMillisecond);

}  // namespace
