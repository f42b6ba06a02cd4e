/*
 * Runs a SQLite-backed text store against a real database and checks both what its calls return
 * and what they leave in the tables. A test opens a store through the fixture, writes documents,
 * then reads them back through the store or with plain SQL on the raw connection, which shows
 * stored forms the store's own interface hides. The raw connection also plants states the store
 * would not write itself, such as malformed rows, a failing trigger or a dropped side table. The
 * SQL names the main table and its lookup and short-word tables directly, so those names and
 * column layouts are part of what is tested.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "search_fixture.hpp"
#include "vantu/db/sqlite_fts_store.hpp"

namespace vantu {
namespace {

using namespace std::chrono_literals;

// Supplies the store, the requests and the id lists that the tests compare. Stores opened within
// one test share the fixture's backend, so a second open with the same key sees the rows the first
// one wrote.
class TextStoreTest : public search_test::SearchDb {
protected:
    // The default key leads to the table fts_notes_local, which the raw SQL in the tests spells
    // out; changing the default breaks those queries. On failure the result is null.
    std::shared_ptr<TextSearch> open(std::string_view key = "notes_local", std::string_view tokenizer = "trigram") {
        auto store = SqliteFtsStore::create(backend_, key, tokenizer);
        // EXPECT is needed here because a fatal ASSERT contains a bare return, which does not
        // compile in a function that returns a value. The error text is only read when the check
        // fails.
        EXPECT_TRUE(store) << store.error().to_string();
        return store ? *store : nullptr;
    }

    // Keeps the order of the hits, so comparing the result with a literal list checks the ranking
    // as well as the set of matches.
    static std::vector<Uuid> ids_of(const std::vector<TextHit>& hits) {
        std::vector<Uuid> out;
        for (const auto& h : hits) out.push_back(h.subject_id);
        return out;
    }

    // Fields not set here keep their defaults, which the tests rely on: no filter, no snippet, and
    // a match only when every term is found.
    static TextSearchRequest request(std::string query, std::uint32_t limit = 10) {
        TextSearchRequest r;
        r.query = std::move(query);
        r.limit = limit;
        return r;
    }
};

TEST_F(TextStoreTest, UpsertKeepsOneRowPerNamespaceAndSubject) {
    auto store = open();
    ASSERT_TRUE(store->fts_upsert(text_doc(1, "local", "first body")));
    // The same namespace and subject replace the earlier row, while the same subject under "team"
    // is a separate row. Three upserts therefore leave two rows.
    ASSERT_TRUE(store->fts_upsert(text_doc(1, "local", "second body")));
    ASSERT_TRUE(store->fts_upsert(text_doc(1, "team", "other namespace")));
    EXPECT_EQ(raw().rows("SELECT namespace, body FROM fts_notes_local ORDER BY namespace"),
              (std::vector<std::vector<std::string>>{{"local", "second body"}, {"team", "other namespace"}}));

    auto got = store->fts_get("local", id(1));
    // Two levels are checked: the outer result says the call worked, the inner optional says a row
    // was found. A missing row is a successful call with an empty optional, which is why the
    // negative checks dereference the result first.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->body, "second body");
    EXPECT_FALSE(*store->fts_get("elsewhere", id(1)));

    EXPECT_EQ(store->fts_delete("local", id(1)), true);
    // False means that there was no row to remove, which is not an error. It covers both a row
    // already deleted and a subject that was never stored.
    EXPECT_EQ(store->fts_delete("local", id(1)), false);
    EXPECT_EQ(store->fts_delete("local", id(99)), false);
    EXPECT_EQ(raw().column("SELECT namespace FROM fts_notes_local"), std::vector<std::string>{"team"});
    EXPECT_FALSE(*store->fts_get("local", id(1)));
}

TEST_F(TextStoreTest, StoredColumnForms) {
    auto store = open();
    auto a = text_doc(1, "local", "body");
    a.tags = {"q\"uote", "back\\slash", "nl\n", "ctl\x01"};
    // Times are stored as whole microseconds. 1 s + 1900 ns is 1000001.9 µs, which is stored as
    // 1000001.
    a.updated_at = TextTime(1s + 1900ns);
    // An empty title, as opposed to an absent one. Both are stored as an empty string, so on
    // reading they cannot be told apart and both come back as absent.
    auto b = text_doc(2, "local", "body", std::string());
    // The keys are given out of order and with spaces; nlohmann::json sorts object keys, so the
    // stored text is the compact form with "a" before "b".
    b.metadata = nlohmann::json::parse(R"({ "b" : [1, 2], "a" : "x" })");
    // A time before the epoch rounds down, not toward zero: -1 ns becomes -1 µs. Truncation would
    // give 0 and move the time past the epoch.
    b.updated_at = TextTime(-1ns);
    ASSERT_TRUE(store->fts_upsert_batch({a, b}));

    // typeof(metadata) separates a real SQL NULL from a text that merely reads "NULL", since the
    // raw reader prints both alike.
    auto rows = raw().rows(
        "SELECT subject_id, kind, title, tags, typeof(metadata), metadata, updated_at FROM fts_notes_local ORDER BY "
        "subject_id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{format_uuid(id(1)), "note", "",
                                        R"(["q\"uote","back\\slash","nl\n","ctl\u0001"])", "null", "NULL", "1000001"}));
    EXPECT_EQ(rows[1],
              (std::vector<std::string>{format_uuid(id(2)), "note", "", "[]", "text", R"({"a":"x","b":[1,2]})", "-1"}));

    // Read back: both titles absent, tags, metadata and the time to the microsecond.
    auto got_a = store->fts_get("local", id(1));
    ASSERT_TRUE(got_a && *got_a);
    EXPECT_EQ((*got_a)->title, std::nullopt);
    EXPECT_EQ((*got_a)->tags, a.tags);
    EXPECT_EQ((*got_a)->metadata, std::nullopt);
    EXPECT_EQ((*got_a)->updated_at, TextTime(1000001us));
    auto got_b = store->fts_get("local", id(2));
    ASSERT_TRUE(got_b && *got_b);
    EXPECT_EQ((*got_b)->title, std::nullopt);
    EXPECT_EQ((*got_b)->metadata, b.metadata);
    EXPECT_EQ((*got_b)->updated_at, TextTime(-1us));
}

TEST_F(TextStoreTest, GetAndSearchConvertStoredTexts) {
    auto store = open();
    // Rows written by other code; the rebuild makes them reachable through the lookup.
    std::string hex32 = format_uuid(id(2));
    // Drops the hyphens, leaving 32 hex digits. The store has to accept this form and return the
    // same id as for the hyphenated one.
    std::erase(hex32, '-');
    // Each row departs from the store's own format in its own way. Row 1 has a capitalised kind,
    // tags that are not strings and metadata that is not JSON; row 2 a bare hex id; row 3 an
    // unknown kind; row 4 a NULL title; row 5 a time at the signed 64-bit maximum; the last an id
    // that is no UUID.
    raw().exec(
        "INSERT INTO fts_notes_local (subject_id, kind, title, body, tags, namespace, metadata, updated_at) "
        "VALUES ('" +
        format_uuid(id(1)) +
        "', 'Note', 't', 'body', '[1,2]', 'ns', 'not json', 5),"
        "('" +
        hex32 +
        "', 'note', '', 'hexadecimal form', '[]', 'ns', NULL, 5),"
        "('" +
        format_uuid(id(3)) +
        "', 'task', 't', 'body', '[]', 'ns', NULL, 5),"
        "('" +
        format_uuid(id(4)) +
        "', 'note', NULL, 'body', '[]', 'ns', NULL, 5),"
        "('" +
        format_uuid(id(5)) +
        "', 'note', 't', 'body', '[]', 'ns', NULL, 9223372036854775807),"
        "('bad-id', 'note', 't', 'malformed identifier', '[]', 'ns', NULL, 5)");
    auto stats = store->fts_rebuild(std::string("ignored"));
    ASSERT_TRUE(stats) << stats.error().to_string();
    // The count covers the rows that cannot be converted too, and the argument does not narrow it:
    // six rows were inserted and six are counted.
    EXPECT_EQ(stats->document_count, 6u);
    EXPECT_TRUE(stats->rebuilt_at.has_value());

    auto got = store->fts_get("ns", id(1));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    // The tolerated defects: the kind is matched without regard to case, tags that are not strings
    // give an empty list, and unparsable metadata reads as absent. None of them fails the read.
    EXPECT_EQ((*got)->kind, SubstrateKind::Note);
    EXPECT_EQ((*got)->title, "t");
    EXPECT_TRUE((*got)->tags.empty());
    EXPECT_FALSE((*got)->metadata);

    // The defects that do fail a read. The index in the message is the zero-based column: 1 is the
    // kind, 2 the title.
    for (auto [n, fragment] : {std::pair{3, "Conversion error from type Text at index: 1"},
                               std::pair{4, "Invalid column type Null at index: 2"},
                               std::pair{5, "timestamp out of range: 9223372036854775807"}}) {
        auto r = store->fts_get("ns", id(n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, StorageError::Kind::Driver);
        EXPECT_EQ(r.error().operation, "fts_get");
        EXPECT_NE(r.error().to_string().find(fragment), std::string::npos) << r.error().to_string();
    }

    // Only matching rows are converted, so the broken rows elsewhere in the table do not disturb
    // this search.
    EXPECT_EQ(ids_of(store->fts_search(request("hexadecimal")).value()), std::vector<Uuid>{id(2)});
    auto bad = store->fts_search(request("malformed"));
    // One matching row with an unreadable id, column 0, fails the whole search; it is not silently
    // left out of the hits.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().operation, "fts_search");
    EXPECT_NE(bad.error().to_string().find("index: 0"), std::string::npos) << bad.error().to_string();
}

TEST_F(TextStoreTest, BatchUndoesOnlyTheFailingDocument) {
    auto store = open();
    auto empty = store->fts_upsert_batch({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (BatchWriteSummary{"", 0, 0, 0}));

    // This row has to be written before the trigger exists, because its survival is what proves
    // that the failed replacement was undone.
    ASSERT_TRUE(store->fts_upsert(text_doc(2, "local", "previous")));
    // Make every write of subject 2 fail from here on.
    raw().exec("CREATE TRIGGER fail_two BEFORE INSERT ON _fts_notes_local_rowmap WHEN NEW.subject_id = '" +
               format_uuid(id(2)) + "' BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
    // Subject 2 fails at its insert into the lookup table, and its old body must still be there
    // afterwards. Subject 3 appears twice: both writes count as done and the later body stays.
    // Hence 4 attempted, 3 written, 1 failed.
    auto summary = store->fts_upsert_batch({text_doc(1, "local", "one"), text_doc(2, "local", "replacement"),
                                            text_doc(3, "local", "a"), text_doc(3, "local", "b")});
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(*summary, (BatchWriteSummary{"", 4, 3, 1}));
    EXPECT_EQ(raw().rows("SELECT subject_id, body FROM fts_notes_local ORDER BY subject_id"),
              (std::vector<std::vector<std::string>>{
                  {format_uuid(id(1)), "one"}, {format_uuid(id(2)), "previous"}, {format_uuid(id(3)), "b"}}));

    // A single upsert has no summary to count the failure in, so it returns the error itself. The
    // old row survives here as well.
    auto single = store->fts_upsert(text_doc(2, "local", "again"));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().operation, "fts_upsert");
    EXPECT_EQ(raw().column("SELECT body FROM fts_notes_local WHERE subject_id = '" + format_uuid(id(2)) + "'"),
              std::vector<std::string>{"previous"});
}

TEST_F(TextStoreTest, RankedSearchScoresSnippetsAndFilters) {
    auto store = open();
    ASSERT_TRUE(store->fts_upsert_batch({
        text_doc(1, "local", "graph graph graph databases store graph edges", std::string("Graphs")),
        text_doc(2, "local", "a long text that mentions a graph once among many other words of no interest"),
        text_doc(3, "team", "graph in another namespace"),
        text_doc(4, "local", "nothing relevant"),
    }));

    auto single = store->fts_search(request("relevant"));
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    // Scores are scaled to the result set, so a lone hit gets the top value, 4294967296, however
    // weak its match.
    EXPECT_EQ((*single)[0].score, 4294967296);
    EXPECT_EQ((*single)[0].position, 1u);
    EXPECT_EQ((*single)[0].title, std::nullopt);
    EXPECT_EQ((*single)[0].snippet, std::nullopt);

    auto r = request("graph");
    // Far more than the 64 tokens that FTS5's snippet() accepts, and beyond a signed 32-bit
    // integer. The search must still succeed and return a snippet.
    r.snippet_tokens = 3000000000ull;
    r.filter = TextFilter{{}, {SubstrateKind::Note}, {"local"}};
    auto hits = store->fts_search(r);
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_EQ(ids_of(*hits), (std::vector<Uuid>{id(1), id(2)}));
    EXPECT_EQ((*hits)[0].score, 4294967296);
    // With several hits the last one gets a twentieth of the top score: 4294967296 / 20 =
    // 214748364.8, rounded to 214748365. The ten-hit search in a later test ends on the same
    // value.
    EXPECT_EQ((*hits)[1].score, 214748365);
    EXPECT_EQ((*hits)[1].position, 2u);
    EXPECT_EQ((*hits)[0].title, "Graphs");
    ASSERT_TRUE((*hits)[0].snippet);
    EXPECT_NE((*hits)[0].snippet->find("graph edges"), std::string::npos);

    // A body over 8 KiB gets no snippet: the work on it would grow with the
    // square of its matches. One at the bound still gets one.
    std::string large;
    while (large.size() < 8192 - 12) large += "heronry ";
    // The loop stops after 1023 copies of 8 bytes, at 8184, and the padding brings the body to
    // exactly 8192. Subject 6 adds 8 more bytes and so lies just over the bound, at 8200.
    large.resize(8192, 'x');
    ASSERT_TRUE(store->fts_upsert(text_doc(5, "local", large)));
    ASSERT_TRUE(store->fts_upsert(text_doc(6, "local", large + " heronry")));
    auto heron = request("heronry");
    heron.snippet_tokens = 8;
    auto herons = store->fts_search(heron);
    ASSERT_TRUE(herons && herons->size() == 2u);
    for (const TextHit& h : *herons)
        EXPECT_EQ(h.snippet.has_value(), h.subject_id == id(5)) << format_uuid(h.subject_id);

    EXPECT_TRUE(store->fts_search(request("graph", 0))->empty());
    // A query with nothing but punctuation has no terms left and gives an empty result, not a
    // syntax error from the index.
    EXPECT_TRUE(store->fts_search(request("*-\" ")).value().empty());

    // The doubled space and the exclamation mark do not count: the phrase is the two words next to
    // each other, as they stand in document 1.
    auto phrase = request("graph  databases!");
    phrase.match_mode = TextMatchMode::Phrase;
    EXPECT_EQ(ids_of(*store->fts_search(phrase)), std::vector<Uuid>{id(1)});
    // Each word occurs in a different document, 4 and 3, so both are found only because one term
    // is enough in this mode.
    auto any = request("relevant namespace");
    any.match_mode = TextMatchMode::AnyTerm;
    EXPECT_EQ(store->fts_search(any)->size(), 2u);
}

// A search without snippets ranks in the index and reads only the rows it
// keeps; a search with snippets orders every match by the rank column. Both
// give the same rows, order and scores: equal ranks (identical bodies) keep
// the index's order, and a filter that drops more than twice the limit's
// rows ranked above the rest widens the cut until enough rows pass.
TEST_F(TextStoreTest, TopRankedRowsMatchOrderingEveryMatchByRank) {
    auto store = open();
    std::vector<TextDocument> docs;
    int n = 1;
    for (int i = 0; i < 40; ++i)
        docs.push_back(text_doc(n++, "team", "heron heron heron"));  // ranked first, filtered out
    for (int i = 0; i < 12; ++i) docs.push_back(text_doc(n++, "local", "heron by the reeds"));  // ties
    // Every third body is the shorter "grey heron", giving 4 of those and 8 of the other, so this
    // group holds two ranks with ties inside each. With the 12 above, 24 local documents contain
    // "heron".
    for (int i = 0; i < 12; ++i) docs.push_back(text_doc(n++, "local", i % 3 ? "a heron and a marsh" : "grey heron"));
    docs.push_back(text_doc(n++, "local", "duck"));
    for (int i = 0; i < 30; ++i) docs.push_back(text_doc(n++, "local", "short words: a ox by us"));
    ASSERT_TRUE(store->fts_upsert_batch(docs));

    struct Case {
        std::string query;
        std::uint32_t limit;
        std::optional<TextFilter> filter;
        TextMatchMode mode;
    };
    const TextFilter local{{}, {SubstrateKind::Note}, {"local"}};
    // The first case forces the cut to widen: 40 filtered rows rank ahead of a limit of 5. A limit
    // of 100 exceeds the 24 rows that can pass, "ox us" has only short words, and the Entity
    // filter lets no row through, so the widening must also end when nothing is left.
    const Case cases[] = {
        {"heron", 5, local, TextMatchMode::AllTerms},
        {"heron", 100, local, TextMatchMode::AllTerms},
        {"heron", 30, std::nullopt, TextMatchMode::AllTerms},
        {"heron grey", 7, local, TextMatchMode::AnyTerm},
        {"heron reeds", 10, local, TextMatchMode::AllTerms},
        {"ox us", 9, local, TextMatchMode::AnyTerm},
        {"duck", 3, TextFilter{{}, {SubstrateKind::Entity}, {"local"}}, TextMatchMode::AllTerms},
    };
    for (const Case& c : cases) {
        auto top = request(c.query, c.limit);
        top.filter = c.filter;
        top.match_mode = c.mode;
        // The two requests differ only in the snippet setting, which is what selects the other way
        // of ranking.
        auto every = top;
        every.snippet_tokens = 4;
        auto a = store->fts_search(top);
        auto b = store->fts_search(every);
        ASSERT_TRUE(a && b) << c.query;
        ASSERT_EQ(ids_of(*a), ids_of(*b)) << c.query << " " << c.limit;
        for (std::size_t i = 0; i < a->size(); ++i) {
            EXPECT_EQ((*a)[i].score, (*b)[i].score) << c.query << " " << i;
            EXPECT_EQ((*a)[i].position, i + 1);
        }
        // Guards against both searches agreeing on too few rows: a limit of 5 must give 5, and a
        // limit of 100 must give the 24 local matches.
        if (c.filter && c.query == "heron") EXPECT_EQ(a->size(), std::min<std::size_t>(c.limit, 24));
    }
}

TEST_F(TextStoreTest, OperatorLikeQueriesFindTheirDocuments) {
    auto store = open();
    ASSERT_TRUE(store->fts_upsert_batch({
        text_doc(1, "local", "I write C# code every day"),
        text_doc(2, "local", "mail bob@example.com about it"),
        text_doc(3, "local", "cats AND dogs get along"),
        text_doc(4, "local", "the src/main folder holds 50% of it"),
        text_doc(5, "local", "dogs only"),
    }));
    struct Case {
        std::string query;
        std::vector<Uuid> expected;
    };
    // Words that are operators in FTS5 syntax are searched as plain text. "AND" matches the word
    // in document 3, and "NEAR(dogs" finds nothing because no document contains "near", yet it
    // must not raise a syntax error.
    for (const auto& c : {Case{"bob@example", {id(2)}}, Case{"cats AND dogs", {id(3)}}, Case{"C# code", {id(1)}},
                          Case{"src/main 50%", {id(4)}}, Case{"NEAR(dogs", {}}}) {
        auto hits = store->fts_search(request(c.query));
        ASSERT_TRUE(hits) << c.query << ": " << hits.error().to_string();
        EXPECT_EQ(ids_of(*hits), c.expected) << c.query;
    }
    // "C#" is too short for a trigram and "OR" is an operator word; they are here to show that
    // neither makes the call fail.
    auto stats = store->fts_term_stats({"C#", "bob@example", "OR"}, std::nullopt);
    ASSERT_TRUE(stats) << stats.error().to_string();
    EXPECT_EQ((*stats)[1].doc_freq, 1u);

    // A two-character term has no trigram; a word tokenizer finds it.
    auto words = open("words_local", "unicode61");
    ASSERT_TRUE(words->fts_upsert(text_doc(1, "local", "I write C# code")));
    EXPECT_EQ(ids_of(*words->fts_search(request("C#"))), std::vector<Uuid>{id(1)});
}

TEST_F(TextStoreTest, ShortWordsTagsAndInnerPunctuationFindTheirDocuments) {
    auto store = open();
    auto tagged = text_doc(4, "local", "AI and CI (Q2) plans");
    // One short tag and one long one. The queries below find the document by "UI" but not by
    // "planning", so a tag is searchable only as a short word.
    tagged.tags = {"UI", "planning"};
    ASSERT_TRUE(store->fts_upsert_batch({
        text_doc(1, "local", "the Go service refreshes tokens in C# clients"),
        text_doc(2, "local", "a good algorithm for the gopher"),
        text_doc(3, "local", "write-ahead log of c++ code; alice's notes on v1.2", std::string("api-gateway")),
        tagged,
        text_doc(5, "local", "writeahead without hyphen, cpp"),
        text_doc(6, "team", "Go elsewhere"),
    }));
    struct Case {
        std::string query;
        std::vector<Uuid> expected;
    };
    // Short words match whole words only: "Go" must not find "good", "algorithm" or "gopher". "go
    // gopher" is empty because document 1 has only the first word and document 2 only the second.
    // Longer terms keep their punctuation, so "write-ahead" does not find "writeahead".
    for (const auto& c : {
             Case{"Go", {id(1)}},          Case{"go service", {id(1)}},  Case{"C#", {id(1)}},
             Case{"c# go", {id(1)}},       Case{"go gopher", {}},        Case{"AI", {id(4)}},
             Case{"q2", {id(4)}},          Case{"UI", {id(4)}},          Case{"ci plans", {id(4)}},
             Case{"api-gateway", {id(3)}}, Case{"API-Gateway", {id(3)}}, Case{"write-ahead", {id(3)}},
             Case{"c++", {id(3)}},         Case{"alice's", {id(3)}},     Case{"v1.2", {id(3)}},
             Case{"v1", {id(3)}},          Case{"algorithm", {id(2)}},   Case{"x", {}},
             Case{"planning", {}},
         }) {
        auto r = request(c.query);
        // Keeps out document 6, which has the word "Go" in another namespace.
        r.filter = TextFilter{{}, {}, {"local"}};
        auto hits = store->fts_search(r);
        ASSERT_TRUE(hits) << c.query << ": " << hits.error().to_string();
        EXPECT_EQ(ids_of(*hits), c.expected) << c.query;
    }

    // A query of short words alone is ranked by the short-word table and has
    // no snippet; the other modes take it too.
    ASSERT_TRUE(store->fts_upsert(text_doc(7, "local", "go go go, said the Go team")));
    auto go = request("go");
    go.snippet_tokens = 8;
    go.filter = TextFilter{{}, {}, {"local"}};
    auto ranked = store->fts_search(go);
    ASSERT_TRUE(ranked) << ranked.error().to_string();
    // Document 7 has the word four times, counting both letter cases, and document 1 once, so 7
    // ranks first.
    ASSERT_EQ(ids_of(*ranked), (std::vector<Uuid>{id(7), id(1)}));
    EXPECT_EQ((*ranked)[0].score, 4294967296);
    EXPECT_EQ((*ranked)[1].score, 214748365);
    EXPECT_FALSE((*ranked)[0].snippet);
    EXPECT_EQ(*store->fts_search_rank_within_cap(go, {5u, TextGatherMode::RankWithinCap}), *ranked);
    EXPECT_EQ(store->fts_search_rank_within_cap(go, {std::nullopt, TextGatherMode::Unranked})->size(), 2u);
    // "team" is long enough for the trigram index, so this query can have a snippet although "go"
    // alone cannot. Document 6 has "team" only as its namespace, which is not searched.
    auto mixed = request("go team");
    mixed.snippet_tokens = 8;
    auto with_snippet = store->fts_search(mixed);
    ASSERT_TRUE(with_snippet && with_snippet->size() == 1u);
    EXPECT_TRUE(with_snippet->front().snippet);

    // Replacing and deleting a document keep its short words in step; a
    // rebuild and a store opened over rows without the table restore them.
    const std::string count_words = "SELECT count(*) FROM _fts_notes_local_words";
    const auto before = raw().column(count_words);
    ASSERT_TRUE(store->fts_upsert(text_doc(7, "local", "only longer words here")));
    ASSERT_TRUE(store->fts_delete("local", id(1)));
    // The short-word table has one row for each document that contains short words. Document 7's
    // new body has none, so its row goes, and deleting document 1 removes another: two fewer.
    EXPECT_EQ(std::stoi(raw().column(count_words).at(0)), std::stoi(before.at(0)) - 2);
    EXPECT_TRUE(store->fts_search(go)->empty());
    raw().exec("DELETE FROM _fts_notes_local_words");
    ASSERT_TRUE(store->fts_rebuild(std::nullopt));
    EXPECT_EQ(ids_of(*store->fts_search(request("AI"))), std::vector<Uuid>{id(4)});
    raw().exec("DROP TABLE _fts_notes_local_words");
    auto reopened = open();
    EXPECT_EQ(ids_of(*reopened->fts_search(request("q2"))), std::vector<Uuid>{id(4)});
}

TEST_F(TextStoreTest, UnrankedAndCappedModes) {
    auto store = open();
    std::vector<TextDocument> docs;
    // Subject i gets one "needle" and i fillers, so a lower id means a shorter body and a better
    // rank. Insertion order and rank order therefore agree for the local rows.
    for (int i = 1; i <= 50; ++i) {
        std::string body = "needle";
        for (int k = 0; k < i; ++k) body += " filler";
        docs.push_back(text_doc(i, "local", body));
    }
    // Subject 1 also lives in another namespace, where it matches better.
    docs.push_back(text_doc(1, "team", "needle needle needle"));
    ASSERT_TRUE(store->fts_upsert_batch(docs));

    auto r = request("needle", 10);
    r.snippet_tokens = 5;
    r.filter = TextFilter{{}, {}, {"local"}};

    auto unranked = store->fts_search_rank_within_cap(r, {std::nullopt, TextGatherMode::Unranked});
    ASSERT_TRUE(unranked);
    ASSERT_EQ(unranked->size(), 10u);
    for (std::size_t i = 0; i < unranked->size(); ++i) {
        // Without ranking there is nothing to tell hits apart, so each gets the top score.
        // Positions still count from 1, and the requested snippet is not made.
        EXPECT_EQ((*unranked)[i].score, 4294967296);
        EXPECT_EQ((*unranked)[i].position, i + 1);
        EXPECT_FALSE((*unranked)[i].snippet);
    }

    // Without a cap the first 10 matches in index order are ranked: the
    // shortest bodies, best first; the other namespace's row stays out.
    auto capped = store->fts_search_rank_within_cap(r, {std::nullopt, TextGatherMode::RankWithinCap});
    ASSERT_TRUE(capped) << capped.error().to_string();
    std::vector<Uuid> first_ten;
    for (int i = 1; i <= 10; ++i) first_ten.push_back(id(i));
    EXPECT_EQ(ids_of(*capped), first_ten);
    EXPECT_EQ(capped->front().score, 4294967296);
    EXPECT_EQ(capped->back().score, 214748365);
    EXPECT_TRUE(capped->front().snippet);
    // A cap below the limit is raised to it: 5 with a limit of 10 gives the same ten hits as no
    // cap.
    EXPECT_EQ(*store->fts_search_rank_within_cap(r, {5u, TextGatherMode::RankWithinCap}), *capped);

    // A cap above the number of matches ranks every one of them. The ten shortest bodies still
    // win, so the ids are the same.
    auto wide = store->fts_search_rank_within_cap(r, {200u, TextGatherMode::RankWithinCap});
    ASSERT_TRUE(wide);
    EXPECT_EQ(ids_of(*wide), first_ten);

    auto zero = request("needle", 0);
    EXPECT_TRUE(store->fts_search_rank_within_cap(zero, {std::nullopt, TextGatherMode::RankWithinCap})->empty());
    EXPECT_TRUE(store->fts_search_rank_within_cap(zero, {5u, TextGatherMode::RankWithinCap})->empty());
    EXPECT_TRUE(store->fts_search_rank_within_cap(request("absent"), {5u, TextGatherMode::RankWithinCap})->empty());

    EXPECT_EQ(*store->fts_search_rank_within_cap(r, {std::nullopt, TextGatherMode::Ranked}), *store->fts_search(r));
}

TEST_F(TextStoreTest, CountsAndTermStatistics) {
    auto store = open();
    auto stats0 = store->fts_stats();
    ASSERT_TRUE(stats0);
    EXPECT_EQ(stats0->document_count, 0u);
    // The rebuild time stays absent until a rebuild has run; creating the store does not set it.
    EXPECT_FALSE(stats0->rebuilt_at);

    auto on_empty = store->fts_term_stats({"word"}, std::nullopt);
    ASSERT_TRUE(on_empty);
    // With no documents the formula gives ln((0 - 0 + 0.5) / (0 + 0.5) + 1) = ln 2, so an empty
    // table causes no division by zero.
    EXPECT_EQ(on_empty->front(), (TermStats{"word", "word", 0, 0, std::log(2.0)}));

    auto entity = text_doc(3, "local", "an email about nothing");
    entity.kind = SubstrateKind::Entity;
    ASSERT_TRUE(store->fts_upsert_batch({text_doc(1, "local", "send an email"), text_doc(2, "team", "email again"),
                                         entity, text_doc(4, "local", "plain")}));

    EXPECT_EQ(store->fts_count(TextFilter{}), 4u);
    // Documents 1 and 4. Subject 3 is in the same namespace but is an Entity, and subject 2 is in
    // "team".
    EXPECT_EQ(store->fts_count(TextFilter{{}, {SubstrateKind::Note}, {"local"}}), 2u);
    EXPECT_EQ(store->fts_count(TextFilter{{id(2), id(3)}, {}, {}}), 2u);
    EXPECT_EQ(store->fts_stats()->document_count, 4u);

    auto stats = store->fts_term_stats({"e-mail", "email", "!!!", "plain"}, TextFilter{{}, {}, {"local"}});
    ASSERT_TRUE(stats) << stats.error().to_string();
    // The local namespace has 3 documents and 2 contain "email", so the value is ln(1.5 / 2.5 + 1)
    // = ln 1.6. The total comes from the filtered rows, not from the 4 in the table.
    const double idf_2_of_3 = std::log((3.0 - 2.0 + 0.5) / 2.5 + 1.0);
    // Results follow the order of the input and keep its spelling beside the normalised term, so
    // "e-mail" and "email" share their numbers. A term with nothing left after normalising gets
    // frequency 0 and weight 0, not the weight of a rare word.
    EXPECT_EQ(*stats, (std::vector<TermStats>{{"e-mail", "email", 2, 3, idf_2_of_3},
                                              {"email", "email", 2, 3, idf_2_of_3},
                                              {"!!!", "", 0, 3, 0.0},
                                              {"plain", "plain", 1, 3, std::log(2.5 / 1.5 + 1.0)}}));
    EXPECT_EQ(*store->fts_term_stats({"email"}, TextFilter{}), *store->fts_term_stats({"email"}, std::nullopt));
    EXPECT_TRUE(store->fts_term_stats({}, std::nullopt)->empty());
}

TEST_F(TextStoreTest, InMemoryDatabaseUsesThePool) {
    auto pool = open_default_pool();
    ASSERT_TRUE(pool);
    auto store = SqliteFtsStore::create(StoreBackend{*pool, false}, "notes_local", "trigram");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->fts_upsert(text_doc(1, "local", "in memory text")));
    EXPECT_EQ((*store)->fts_search(request("memory"))->size(), 1u);

    // Asks for separate connections on the same pool. An in-memory SQLite database belongs to its
    // connection, so a separate one would not see these rows. Creation succeeds and the first read
    // is refused.
    auto standalone = SqliteFtsStore::create(StoreBackend{*pool, true}, "notes_local", "trigram");
    ASSERT_TRUE(standalone);
    auto refused = (*standalone)->fts_get("local", id(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "pool failure during fts_reader: in-memory databases do not support standalone connections");
}

TEST_F(TextStoreTest, LookupTableIsFilledForExistingRows) {
    // A table with rows from before the lookup table existed.
    {
        auto store = open();
        ASSERT_TRUE(store->fts_upsert(text_doc(1, "local", "kept")));
    }
    raw().exec("DROP TABLE _fts_notes_local_rowmap");
    // Opening has to refill the lookup table from the existing row. Otherwise the upsert would not
    // find the old row to replace, and "kept" would stay beside "replaced".
    auto store = open();
    ASSERT_TRUE(store->fts_upsert(text_doc(1, "local", "replaced")));
    EXPECT_EQ(raw().column("SELECT body FROM fts_notes_local"), std::vector<std::string>{"replaced"});
}

// Table names ignore letter case: the keys of "Acme" and "acme" name one
// table, which either spelling opens whichever made it. Each namespace reads,
// counts, deletes and rebuilds with its rows only in view, even where both hold
// the same subject.
TEST_F(TextStoreTest, NamespacesDifferingInLetterCaseShareOneTableApart) {
    // Runs both orders, because the spelling used first is the one SQLite keeps as the table's
    // name.
    for (bool upper_first : {true, false}) {
        SCOPED_TRACE(upper_first ? "Acme first" : "acme first");
        raw_.reset();
        for (const char* table : {"fts_notes_Acme", "_fts_notes_Acme_rowmap", "_fts_notes_Acme_words"})
            raw().exec(std::string("DROP TABLE IF EXISTS ") + table);
        const std::string first = upper_first ? "Acme" : "acme";
        const std::string second = upper_first ? "acme" : "Acme";
        auto one = open("notes_" + first);
        ASSERT_TRUE(one->fts_upsert(text_doc(1, first, "shared rocket plan", "go")));
        ASSERT_TRUE(one->fts_upsert(text_doc(2, first, "rocket fuel of the first")));
        auto two = open("notes_" + second);
        ASSERT_TRUE(two);
        ASSERT_TRUE(two->fts_upsert_batch(
            {text_doc(1, second, "shared rocket design", "go"), text_doc(3, second, "rocket engine of the second")}));
        // The names are lowered because sqlite_master keeps the spelling used at creation. Three
        // means one main table, one lookup table and one short-word table for both keys together.
        EXPECT_EQ(raw().column("SELECT count(*) FROM sqlite_master WHERE lower(name) IN ('fts_notes_acme', "
                               "'_fts_notes_acme_rowmap', '_fts_notes_acme_words')"),
                  std::vector<std::string>{"3"});

        auto in = [](const std::string& ns, std::string query) {
            auto r = request(std::move(query));
            r.filter = TextFilter{{}, {}, {ns}};
            return r;
        };
        // Checks every way of reading one namespace. The expected ids must be given in rank order,
        // since the first comparison is ordered. A failed ASSERT in here leaves only the lambda,
        // and the test goes on.
        auto expect_reads = [&](TextSearch& store, const std::string& ns, std::vector<Uuid> rockets,
                                std::optional<std::string> body_of_1) {
            SCOPED_TRACE(ns);
            auto rocket = in(ns, "rocket");
            EXPECT_EQ(ids_of(*store.fts_search(rocket)), rockets);
            auto unranked = store.fts_search_rank_within_cap(rocket, {std::nullopt, TextGatherMode::Unranked});
            auto capped = store.fts_search_rank_within_cap(rocket, {1u, TextGatherMode::RankWithinCap});
            ASSERT_TRUE(unranked && capped);
            // The other two modes are compared as sets. The cap of 1 must still return both rows,
            // as it is raised to the request's limit.
            std::ranges::sort(rockets);
            auto sorted = [&](const std::vector<TextHit>& hits) {
                auto ids = ids_of(hits);
                std::ranges::sort(ids);
                return ids;
            };
            EXPECT_EQ(sorted(*unranked), rockets);
            EXPECT_EQ(sorted(*capped), rockets);
            // "go" is only in the short-word table.
            auto go = store.fts_search(in(ns, "go"));
            ASSERT_TRUE(go);
            // "go" is the title of subject 1 alone, so it is found exactly when that subject is
            // present in the namespace.
            EXPECT_EQ(ids_of(*go), body_of_1 ? std::vector<Uuid>{id(1)} : std::vector<Uuid>{});
            // Every document in this test contains "rocket", so one number serves as row count,
            // document frequency and total.
            EXPECT_EQ(store.fts_count(TextFilter{{}, {}, {ns}}), rockets.size());
            auto stats = store.fts_term_stats({"rocket"}, TextFilter{{}, {}, {ns}});
            ASSERT_TRUE(stats);
            EXPECT_EQ(stats->front().doc_freq, rockets.size());
            EXPECT_EQ(stats->front().total_docs, rockets.size());
            auto got = store.fts_get(ns, id(1));
            ASSERT_TRUE(got);
            EXPECT_EQ(*got ? std::optional<std::string>((*got)->body) : std::nullopt, body_of_1);
        };
        // Either handle must read both namespaces correctly: the filter decides which rows are
        // seen, not the spelling the store was opened with.
        for (TextSearch* store : {one.get(), two.get()}) {
            expect_reads(*store, first, {id(1), id(2)}, "shared rocket plan");
            expect_reads(*store, second, {id(1), id(3)}, "shared rocket design");
        }

        // The second namespace deletes its copy of the shared subject, then
        // rebuilds: the first's rows stay whole and reachable.
        EXPECT_EQ(two->fts_delete(second, id(1)), true);
        // Subject 2 exists only in the first namespace. The delete must report nothing removed and
        // leave that row alone, which the reads below confirm.
        EXPECT_EQ(two->fts_delete(second, id(2)), false);
        ASSERT_TRUE(two->fts_rebuild(second));
        expect_reads(*one, first, {id(1), id(2)}, "shared rocket plan");
        expect_reads(*two, second, {id(3)}, std::nullopt);
        ASSERT_TRUE(two->fts_upsert(text_doc(1, second, "shared rocket again", "go")));
        expect_reads(*one, first, {id(1), id(2)}, "shared rocket plan");
        // The row was written through the other handle, so this also shows that a store sees its
        // neighbour's later writes.
        expect_reads(*one, second, {id(1), id(3)}, "shared rocket again");
    }
}

}  // namespace
}  // namespace vantu
