// Speed of the text and vector stores on a database file (the normal case:
// every operation opens its own connection).
//
//   fts_upsert/N            replace one document of a table of N documents
//   fts_upsert_scan/N       the same replacement by a scanning DELETE, for comparison
//   fts_search/100000       ranked search, limit 10
//   fts_search_rank_within_cap/100000   cap 200, limit 10
//   fts_search_short_word/100000   a two-character word, limit 40 with snippets (a
//                           note search of 10 hits), over bodies that hold a few
//                           such words
//   fts_search_long_word/100000    the same search for a longer word (the ratio's base)
//   fts_search_short_and_long/100000   a longer word and a short one together
//   short_word_instr_scan/100000   the short word found by a substring scan of
//                           the bodies instead of the short-word table
//   fts_words_fill/100000   opening the store over rows without a short-word table
//                           (a database written before it existed), which fills it
//   fts_rebuild/100000      the full index rebuild, for comparison
//   vec_search/N            k = 10 over N vectors of 384 dimensions

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "store_bench_support.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/db/sqlite_fts_store.hpp"
#include "vantu/db/sqlite_vec_store.hpp"
#include "vantu/db/vector_extension.hpp"

namespace {

using namespace vantu;

// Measures text and vector searches, replacements and rebuilds against stores on database files.
// Numbers and seeded generators become documents or vectors, which the fixture functions write in
// batches on first use and keep for the rest of the process. Each benchmark then hands
// store_bench::timed an operation that reports success, usually preceded by a step that prepares
// its input. Benchmarks of the same size share a fixture, so replacements change the rows and the
// generator state that later ones see, and whatever a benchmark removes must be put back.
Uuid subject(std::uint64_t n) {
    Uuid u;
    // Writes the number into the last eight bytes, highest byte first: 258 gives bytes[14] = 1 and
    // bytes[15] = 2. Different numbers therefore give different ids, and the same number finds the
    // same row again.
    for (int i = 0; i < 8; ++i) u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    // Sets the version digit of the UUID to 4; byte 6 lies outside the eight bytes of the number,
    // so ids stay distinct.
    u.bytes[6] = 0x40;
    return u;
}

// Bodies of 40 words drawn from 5000 made-up words with a skewed frequency.
std::string body_for(std::mt19937_64& rng) {
    // Built once from its own generator, so the vocabulary is the same for stored bodies and
    // queries and building it takes no draws from the caller's rng.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        std::mt19937_64 g(7);
        const char* letters = "abcdefghijklmnopqrstuvwxyz";
        for (int i = 0; i < 5000; ++i) {
            std::string s;
            // Lengths run from 4 to 9, so every word is long enough to hold at least one trigram.
            int len = 4 + static_cast<int>(g() % 6);
            for (int k = 0; k < len; ++k) s += letters[g() % 26];
            w.push_back(s);
        }
        return w;
    }();
    std::string body;
    for (int i = 0; i < 40; ++i) {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // Cubing favours low indexes: u = 0.5 gives 0.125 * 5000 = 625, so half of the draws fall
        // on the first 625 words.
        auto index = static_cast<std::size_t>(std::pow(u, 3.0) * words.size());
        if (i) body += ' ';
        // The clamp covers a draw that rounds up to 1, which would give index 5000, one past the
        // end.
        body += words[std::min(index, words.size() - 1)];
    }
    return body;
}

// A two-letter word out of 300 with a skewed frequency: the commonest stand
// in most bodies, the rarest in a few hundred.
std::string short_word_for(std::mt19937_64& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    // The index becomes two letters in base 26: u = 0.5 gives 37, which is 1 * 26 + 11, the word
    // "bl". The words run from "aa" to "ln".
    auto index = static_cast<std::size_t>(std::pow(u, 3.0) * 300);
    std::string w;
    w += static_cast<char>('a' + index / 26);
    w += static_cast<char>('a' + index % 26);
    return w;
}

// The id, title and time depend on n alone, while the body takes the next draws from rng. Calling
// it again with the same n therefore gives a replacement with new text for the same row.
TextDocument document(std::uint64_t n, std::mt19937_64& rng, bool short_words = false) {
    TextDocument d;
    d.subject_id = subject(n);
    d.kind = SubstrateKind::Note;
    d.title = "note " + std::to_string(n);
    d.body = body_for(rng);
    if (short_words)
        for (int i = 0; i < 5; ++i) d.body += " " + short_word_for(rng);
    d.namespace_ = "local";
    d.updated_at = TextTime(std::chrono::seconds(1700000000 + n));
    return d;
}

// Members are destroyed in reverse order, so the store handle is released before the database it
// was opened on.
struct TextFixture {
    std::unique_ptr<store_bench::TempDb> db;
    std::shared_ptr<TextSearch> store;
    std::mt19937_64 rng{42};
};

TextFixture& text_fixture(std::uint64_t docs, bool short_words = false) {
    // The flag is part of the key because bodies with short words have different text and need a
    // database of their own, even at the same size.
    static std::map<std::pair<std::uint64_t, bool>, std::unique_ptr<TextFixture>> fixtures;
    // Looking up a new key inserts a null pointer, which is how the next line tells a fixture
    // still to be built from a finished one.
    auto& f = fixtures[{docs, short_words}];
    if (f) return *f;
    f = std::make_unique<TextFixture>();
    register_vector_extension();
    f->db = std::make_unique<store_bench::TempDb>();
    auto store = SqliteFtsStore::create(f->db->backend, "notes_local", "trigram");
    if (!store) throw std::runtime_error(store.error().to_string());
    f->store = *store;
    std::vector<TextDocument> batch;
    for (std::uint64_t i = 0; i < docs; ++i) {
        batch.push_back(document(i, f->rng, short_words));
        // The second condition writes the last, shorter batch: 1000 documents go in as one batch
        // at i = 999, and 100000 as twenty batches of 5000.
        if (batch.size() == 5000 || i + 1 == docs) {
            auto r = f->store->fts_upsert_batch(batch);
            if (!r) throw std::runtime_error(r.error().to_string());
            batch.clear();
        }
    }
    return *f;
}

void BM_fts_upsert(benchmark::State& state) {
    const auto docs = static_cast<std::uint64_t>(state.range(0));
    auto& f = text_fixture(docs);
    std::uint64_t n = 0;
    TextDocument doc;
    // 7919 is prime and divides none of the table sizes, so the ids visit every row once before
    // repeating: with 1000 documents they run 0, 919, 838. Each id is already stored, so every
    // pass is a replacement and the table keeps its size.
    store_bench::timed(
        state, [&] { doc = document((n++ * 7919) % docs, f.rng); },
        [&] { return f.store->fts_upsert(doc).has_value(); });
}
BENCHMARK(BM_fts_upsert)->Name("fts_upsert")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The replacement as a plain DELETE by namespace and subject, which reads
// every row of the table, followed by the insertion.
void BM_fts_upsert_scan(benchmark::State& state) {
    const auto docs = static_cast<std::uint64_t>(state.range(0));
    auto& f = text_fixture(docs);
    std::uint64_t n = 0;
    TextDocument doc;
    store_bench::timed(
        state, [&] { doc = document((n++ * 7919) % docs, f.rng); },
        [&] {
            auto writer = f.db->backend.pool->lock_writer();
            sqlite3* db = writer->connection();
            // The transaction lets the ROLLBACK below undo the delete, so the table stays full for
            // the next pass and for the other benchmarks on this fixture. The measured work is the
            // delete without an insertion.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "DELETE FROM fts_notes_local WHERE namespace = ?1 AND subject_id = ?2", -1, &st,
                               nullptr);
            const std::string id = format_uuid(doc.subject_id);
            sqlite3_bind_text(st, 1, "local", -1, SQLITE_STATIC);
            // SQLITE_TRANSIENT makes SQLite copy the id, while the literal "local" lives for the
            // whole program and needs no copy.
            sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_finalize(st);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return true;
        });
}
BENCHMARK(BM_fts_upsert_scan)
    ->Name("fts_upsert_scan_delete_only")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

TextSearchRequest search_request(std::uint64_t n) {
    // A word taken from a stored body, so that the query always matches.
    std::mt19937_64 rng(n);
    // The generator is seeded with n alone, so a given n yields the same word in every run,
    // whatever the fixture's rng has done. A body has 40 words, so find always meets a space.
    std::string body = body_for(rng);
    TextSearchRequest r;
    r.query = body.substr(0, body.find(' '));
    r.limit = 10;
    r.snippet_tokens = 16;
    r.filter = TextFilter{{}, {}, {"local"}};
    return r;
}

void BM_fts_search(benchmark::State& state) {
    auto& f = text_fixture(static_cast<std::uint64_t>(state.range(0)));
    std::uint64_t n = 0;
    TextSearchRequest request;
    // The queries cycle through 64 fixed words, so common and rare words are mixed in the same way
    // on each run.
    store_bench::timed(
        state, [&] { request = search_request(n++ % 64); },
        [&] {
            auto r = f.store->fts_search(request);
            // A full page of 10 is required, so a search that finds too little counts as a failure
            // and not as a fast pass.
            return r && r->size() == 10;
        });
}
BENCHMARK(BM_fts_search)->Name("fts_search")->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_fts_search_rank_within_cap(benchmark::State& state) {
    auto& f = text_fixture(static_cast<std::uint64_t>(state.range(0)));
    std::uint64_t n = 0;
    TextSearchRequest request;
    // Uses the same 64 words as fts_search, so the two timings differ by the search method and not
    // by the queries.
    store_bench::timed(
        state, [&] { request = search_request(n++ % 64); },
        [&] {
            auto r =
                f.store->fts_search_rank_within_cap(request, TextGatherOptions{200u, TextGatherMode::RankWithinCap});
            return r && r->size() == 10;
        });
}
BENCHMARK(BM_fts_search_rank_within_cap)
    ->Name("fts_search_rank_within_cap")
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// A note search's text request: limit 40 with snippets of 200 tokens.
TextSearchRequest note_search_request(std::string query) {
    TextSearchRequest r;
    r.query = std::move(query);
    r.limit = 40;
    r.snippet_tokens = 200;
    r.filter = TextFilter{{}, {}, {"local"}};
    return r;
}

// Draws the same word as search_request does for the same n, so fts_search and
// fts_search_long_word ask for the same words under different limits and snippet sizes.
std::string long_word_query(std::uint64_t n) {
    std::mt19937_64 rng(n);
    std::string body = body_for(rng);
    return body.substr(0, body.find(' '));
}

std::string short_word_query(std::uint64_t n) {
    // The offset keeps these seeds apart from those of long_word_query. With equal seeds both
    // words would come from the same first draw, and the combined query would always pair a common
    // word with a common one and a rare with a rare.
    std::mt19937_64 rng(n + 1000);
    return short_word_for(rng);
}

// Runs any query maker, called with 0 to 63, against the fixture with short words, so its callers
// differ only in the query text. Success means that the search ran; the number of hits is not
// checked.
template <class Query>
void text_search_case(benchmark::State& state, Query&& query) {
    auto& f = text_fixture(static_cast<std::uint64_t>(state.range(0)), true);
    std::uint64_t n = 0;
    TextSearchRequest request;
    store_bench::timed(
        state, [&] { request = note_search_request(query(n++ % 64)); },
        [&] { return f.store->fts_search(request).has_value(); });
}

void BM_fts_search_short_word(benchmark::State& state) { text_search_case(state, short_word_query); }
BENCHMARK(BM_fts_search_short_word)->Name("fts_search_short_word")->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_fts_search_long_word(benchmark::State& state) { text_search_case(state, long_word_query); }
BENCHMARK(BM_fts_search_long_word)->Name("fts_search_long_word")->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_fts_search_short_and_long(benchmark::State& state) {
    text_search_case(state, [](std::uint64_t n) { return long_word_query(n) + " " + short_word_query(n); });
}
BENCHMARK(BM_fts_search_short_and_long)->Name("fts_search_short_and_long")->Arg(100000)->Unit(benchmark::kMicrosecond);

// The word as a whole word of the body by a scan: the way without an index.
void BM_short_word_instr_scan(benchmark::State& state) {
    auto& f = text_fixture(static_cast<std::uint64_t>(state.range(0)), true);
    std::uint64_t n = 0;
    // Holds the word with a blank on each side, and the SQL adds blanks around the body as well. A
    // word at either end of the body still matches, while "bl" inside "table" does not.
    std::string pattern;
    store_bench::timed(
        state, [&] { pattern = " " + short_word_query(n++ % 64) + " "; },
        [&] {
            auto reader = f.db->backend.pool->lock_writer();
            sqlite3_stmt* st = nullptr;
            // The limit equals that of the note search. The scan stops at 40 rows, so a common
            // word ends early and a rare one reads much more of the table; it neither ranks the
            // rows nor builds snippets.
            sqlite3_prepare_v2(reader->connection(),
                               "SELECT subject_id, title FROM fts_notes_local WHERE namespace = 'local' AND "
                               "instr(' ' || lower(body) || ' ', ?1) > 0 LIMIT 40",
                               -1, &st, nullptr);
            sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
            // sqlite3_finalize returns the error of the last step, so a scan that broke off
            // part-way is reported here although the loop above only looks for rows.
            return sqlite3_finalize(st) == SQLITE_OK;
        });
}
BENCHMARK(BM_short_word_instr_scan)->Name("short_word_instr_scan")->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_fts_words_fill(benchmark::State& state) {
    auto& f = text_fixture(static_cast<std::uint64_t>(state.range(0)), true);
    store_bench::timed(
        state,
        [&] {
            // The table is dropped before every pass, since the create call below would otherwise
            // find it already filled. The writer lock ends with this lambda, before create runs,
            // and create also restores the table for the benchmarks that share the fixture.
            auto writer = f.db->backend.pool->lock_writer();
            sqlite3_exec(writer->connection(), "DROP TABLE _fts_notes_local_words", nullptr, nullptr, nullptr);
        },
        [&] { return SqliteFtsStore::create(f.db->backend, "notes_local", "trigram").has_value(); });
}
BENCHMARK(BM_fts_words_fill)->Name("fts_words_fill")->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_fts_rebuild(benchmark::State& state) {
    auto& f = text_fixture(static_cast<std::uint64_t>(state.range(0)), true);
    store_bench::timed(state, [&] { return f.store->fts_rebuild(std::nullopt).has_value(); });
}
BENCHMARK(BM_fts_rebuild)->Name("fts_rebuild")->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Used both for the generated vectors and for opening the store, so that their lengths agree.
constexpr std::uint32_t kDims = 384;

Vector random_vector(std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    Vector v(kDims);
    float norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    // Scales the vector to length 1; norm holds the sum of squares, so components 3 and 4 give 25
    // and become 0.6 and 0.8. Normally distributed components make all directions equally likely.
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

struct VectorFixture {
    std::unique_ptr<store_bench::TempDb> db;
    std::shared_ptr<VectorStore> store;
    std::mt19937_64 rng{9};
};

VectorFixture& vector_fixture(std::uint64_t count) {
    static std::map<std::uint64_t, std::unique_ptr<VectorFixture>> fixtures;
    auto& f = fixtures[count];
    if (f) return *f;
    f = std::make_unique<VectorFixture>();
    register_vector_extension();
    f->db = std::make_unique<store_bench::TempDb>();
    auto store = SqliteVecStore::create(f->db->backend, "bench_model", "bench-model", kDims, "local");
    if (!store) throw std::runtime_error(store.error().to_string());
    f->store = *store;
    std::vector<VectorRecord> batch;
    for (std::uint64_t i = 0; i < count; ++i) {
        VectorRecord r;
        r.subject_id = subject(i);
        r.kind = SubstrateKind::Note;
        r.namespace_ = "local";
        r.field = "note.content";
        r.vectors = {random_vector(f->rng)};
        batch.push_back(std::move(r));
        // Writes full batches of 5000 and whatever remains at the last record, as the text fixture
        // does.
        if (batch.size() == 5000 || i + 1 == count) {
            auto s = f->store->vec_insert_batch(batch);
            // A batch that succeeds as a call can still report failed records; stopping on them
            // keeps the searched set at exactly the size named in the benchmark.
            if (!s || s->failed) throw std::runtime_error("vector fill failed");
            batch.clear();
        }
    }
    return *f;
}

void BM_vec_search(benchmark::State& state) {
    auto& f = vector_fixture(static_cast<std::uint64_t>(state.range(0)));
    VectorSearchRequest request;
    request.limit = 10;
    // Queries continue the generator that filled the store, so each is a fresh random vector and
    // not a repeat of the stored sequence from its start.
    store_bench::timed(
        state, [&] { request.query_vectors = {random_vector(f.rng)}; },
        [&] {
            auto r = f.store->vec_search(request);
            return r && r->size() == 10;
        });
}
BENCHMARK(BM_vec_search)->Name("vec_search")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
