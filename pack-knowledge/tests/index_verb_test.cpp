/*
 * These tests run the knowledge.index verb against a real database and check the counts it
 * returns, the vectors it stores, and what becomes of the in-memory graphs and their rows in
 * retrieval_snapshots. The tests that need a model call open_index_runtime first, then upsert
 * atoms, then index, since indexing works on rows already stored. The fault settings in faults_
 * and marker words in the content make single batches or writes fail. Graph state is read through
 * ann_query and AnnState, and snapshot state through plain SQL, so the two can be checked apart.
 */
#include <gtest/gtest.h>

#include "vamana_fixture.hpp"
#include "vantu/db/write_scope.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

// A null ann_vectors means the run built no graph. Callers compare the whole object, so a missing
// or added member fails the test as well as a wrong number.
json counts(std::uint64_t indexed, std::uint64_t skipped, std::uint64_t total) {
    return {{"ann_vectors", nullptr}, {"indexed", indexed}, {"skipped", skipped}, {"total", total}};
}

TEST_F(VamanaTest, IndexWithoutModelReadsNothing) {
    upsert({atom("a")});
    EXPECT_EQ(index(),
              (json{{"indexed", 0}, {"reason", "no embedding model configured"}, {"skipped", 0}, {"total", 0}}));
    EXPECT_EQ(index(json::array({nullptr, 10})), index());
    // Parameters are parsed even when there is no model to run. With a start position of 0, rfind
    // can match only at the beginning, so a result of 0 means the message has this prefix.
    EXPECT_EQ(fail("knowledge.index", {{"batch_size", "x"}}).rfind("invalid input: bad params: invalid type: ", 0), 0U);
    EXPECT_EQ(
        fail("knowledge.index", json::array({nullptr, 1, false, false, 1})).rfind("invalid input: bad params: ", 0),
        0U);
}

TEST_F(VamanaTest, IndexCountsWhatItWrote) {
    open_index_runtime();
    // The run over an empty store must leave this row alone; the runs below that do write vectors
    // must remove it.
    put_snapshot(snapshot_key(), "vamana", "{}");
    EXPECT_EQ(index(), counts(0, 0, 0));
    EXPECT_EQ(count("SELECT count(*) FROM retrieval_snapshots"), 1) << "nothing indexed, nothing dropped";

    upsert({atom("a"), atom("b"), atom("blank"), atom("bad", {{"content", "BADLEN"}})});
    // Plain SQL sets all three text fields to whitespace or NULL, which leaves the atom no text to
    // embed.
    exec("UPDATE knowledge_atoms SET name = ' ', description = NULL, content = '\t' WHERE slug = 'blank'");
    ok("knowledge.upsert_domains", {{"domains", json::array({{{"slug", "dom"}, {"name", "Dom"}}})}});
    const std::string b = id_of("b");

    // The cases run in order on one database, so later ones meet vectors that earlier ones wrote.
    // An empty ids list selects nothing, while leaving ids out selects everything. Unknown ids are
    // not counted at all, and a repeated id counts each time: a, a, b and " nope " give a total of
    // 3.
    struct Case {
        json params;
        json expected;
    };
    const Case cases[] = {
        {{{"ids", json::array()}}, counts(0, 0, 0)},
        {{{"ids", {"nope"}}}, counts(0, 0, 0)},
        {{{"ids", {"a", "a", b, " nope "}}}, counts(3, 0, 3)},  // a twice, b by id
        {{{"ids", {"blank", "bad"}}}, counts(0, 2, 2)},         // blank text; a vector write that failed
        {json::object(), counts(3, 2, 5)},                      // a, b, the domain's mirror; blank, bad
        {{{"insert_only", true}}, counts(3, 2, 5)},
    };
    for (const Case& c : cases) EXPECT_EQ(index(c.params), c.expected) << c.params.dump();
    EXPECT_EQ(atom_vectors(), 3);
    EXPECT_TRUE(stored_vector(id_of("bad")).empty());
    EXPECT_TRUE(stored_vector(id_of("blank")).empty());
    EXPECT_EQ(count("SELECT count(*) FROM retrieval_snapshots"), 0);

    // A write that fails leaves the atom's previous vector in place.
    const std::vector<float> before = stored_vector(id_of("a"));
    // Without this check two empty vectors would compare equal below and the test would prove
    // nothing.
    ASSERT_FALSE(before.empty());
    upsert({atom("a", {{"content", "now BADLEN"}})});
    EXPECT_EQ(index({{"ids", {"a"}}}), counts(0, 1, 1));
    EXPECT_EQ(stored_vector(id_of("a")), before);
}

TEST_F(VamanaTest, IndexChunksPagesAndShortBatches) {
    open_index_runtime();
    std::vector<json> many;
    // 33 atoms are one more than a batch of 32 holds, the smallest number that forces a second
    // embedding call.
    for (int i = 0; i < 33; ++i) many.push_back(atom("atom-" + std::to_string(i)));
    upsert(many);

    // One embedding call per 32 texts; a batch one vector short skips its chunk.
    faults_->drop_last = true;
    // The first call returns 31 vectors for 32 texts and the second none for 1. Vectors can't be
    // matched to texts with certainty then, so both chunks are skipped whole: 32 + 1 = 33.
    EXPECT_EQ(index(), counts(0, 33, 33));
    EXPECT_EQ(faults_->batches, (std::vector<std::size_t>{32, 1}));
    EXPECT_EQ(atom_vectors(), 0);
    faults_->drop_last = false;

    // Pages of one row each still collect every atom once (they share a creation time).
    EXPECT_EQ(index({{"batch_size", 0}}), counts(33, 0, 33));
    EXPECT_EQ(atom_vectors(), 33);
    // Atoms that already have a vector are indexed and counted again, so a repeated run reports 33
    // and not 0.
    EXPECT_EQ(index({{"batch_size", 5000}}), counts(33, 0, 33));
}

TEST_F(VamanaTest, IndexCutsLongTextsOnACharacterBoundary) {
    // "Name big\n\n" is 10 bytes: the 'é' takes bytes 32767 and 32768.
    const std::string content = std::string(32767 - 10, 'x') + "\xC3\xA9 tail";
    const std::string body = "Name big\n\n" + content;
    // A cut after 32768 bytes would split the two-byte character, so the text must end one byte
    // earlier, at 32767. The table holds just that prefix, and its vector turns up in the store
    // only if the embedded text matches it byte for byte.
    auto table = std::make_shared<testing::HashEmbedderTable>();
    (*table)[body.substr(0, 32767)] = {0, 0, 0, 1};
    open_index_runtime(table);
    upsert({atom("big", {{"content", content}})});
    EXPECT_EQ(index(), counts(1, 0, 1));
    const std::vector<float> stored = stored_vector(id_of("big"));
    ASSERT_GT(stored.size(), 3U);
    EXPECT_EQ(stored[3], 1.0F);
}

TEST_F(VamanaTest, IndexRebuildsTheGraphForWholeRuns) {
    open_index_runtime();
    upsert({atom("a", {{"content", "apples"}}), atom("b", {{"content", "bananas"}}), atom("c")});
    auto r = index({{"rebuild_ann", true}});
    EXPECT_EQ(r["ann_vectors"], 3);
    EXPECT_EQ(r["indexed"], 3);

    // Installed and stored at once: no warming needed.
    auto hits = ann_query(ann(), "local", model(), embed("Name b\n\nbananas"), 1);
    // The query is the exact body text of b, its name and content joined by a blank line, so b
    // must be the nearest hit.
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ(format_uuid((*hits)[0].id), id_of("b"));
    EXPECT_EQ(count("SELECT count(*) FROM retrieval_snapshots WHERE namespace = ?1 AND index_type = 'vamana' AND "
                    "created_at > 0",
                    {SqlValue::text(snapshot_key())}),
              1);

    // With ids nothing is built, and the namespace's graph and snapshot go.
    r = index({{"ids", {"a"}}, {"rebuild_ann", true}});
    EXPECT_EQ(r, counts(1, 0, 1));
    EXPECT_FALSE(ann_query(ann(), "local", model(), embed("apples"), 1));
    EXPECT_EQ(count("SELECT count(*) FROM retrieval_snapshots"), 0);
}

TEST_F(VamanaTest, IndexDropsOnlyItsNamespacesGraphsAndSnapshots) {
    open_index_runtime();
    const std::string other_model = "other-model";
    // An underscore matches any one character in an SQL LIKE pattern, so "axb" shows whether "a_b"
    // is taken literally. "a_b.c" catches a prefix match that ignores the "::" separator, and the
    // memory_vamana row catches one that ignores the index type. Both models of "a_b" have to go.
    put_snapshot(snapshot_key("a_b"), "vamana", "{}");
    put_snapshot(ann_snapshot_key(kKnowledgeAnn, "a_b", other_model), "vamana", "{}");
    put_snapshot(snapshot_key("axb"), "vamana", "{}");
    put_snapshot(ann_snapshot_key(kKnowledgeAnn, "a_b.c", other_model), "vamana", "{}");
    put_snapshot("a_b::memory_vamana::" + model(), "memory_vamana", "{}");
    AnnState& state = ann().state();
    // A null graph is enough for has_index to report an entry. Passing the generation just read
    // makes the install count as current.
    for (const AnnKey& k : {key("a_b"), ann_key("a_b", other_model), key("axb")})
        ASSERT_TRUE(state.install_if_current(k, nullptr, state.generation(k)));

    upsert({atom("a")}, "a_b");
    EXPECT_EQ(index(json::object(), "a_b"), counts(1, 0, 1));

    std::vector<std::string> left;
    for (const SqlRow& row : rows("SELECT namespace FROM retrieval_snapshots ORDER BY namespace"))
        left.push_back(*row[0].as_text());
    // The order is bytewise: '.' sorts before ':', and '_' before 'x'.
    EXPECT_EQ(left, (std::vector<std::string>{"a_b.c::vamana::other-model", "a_b::memory_vamana::" + model(),
                                              "axb::vamana::" + model()}));
    EXPECT_FALSE(state.has_index(key("a_b")));
    EXPECT_FALSE(state.has_index(ann_key("a_b", other_model)));
    EXPECT_TRUE(state.has_index(key("axb")));
}

TEST_F(VamanaTest, IndexInAWriteScopeReplacesTheGraphAtCommit) {
    open_index_runtime();
    upsert({atom("a", {{"content", "apples"}})});
    index({{"rebuild_ann", true}});
    // b arrives after the graph was built, so that graph still holds one vector.
    upsert({atom("b", {{"content", "bananas"}})});
    const std::vector<float> query = embed("Name b\n\nbananas");

    auto scope = WriteScope::begin(*rt_->storage().pool);
    ASSERT_TRUE(scope);
    // Dispatching with the bound runtime makes the verb work inside the open scope. It therefore
    // counts 2 vectors, while the graph in service still answers with 1.
    const Runtime bound = rt_->in_scope(**scope);
    auto r = registry_->dispatch("knowledge.index", {{"rebuild_ann", true}}, &bound);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["ann_vectors"], 2);
    auto hits = ann_query(ann(), "local", model(), query, 5);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1U) << "the graph of the committed vectors serves until the commit";

    ASSERT_TRUE((*scope)->commit());
    // The same query now finds both atoms, with b first, which shows that the commit swapped the
    // graph.
    hits = ann_query(ann(), "local", model(), query, 5);
    ASSERT_TRUE(hits && hits->size() == 2);
    EXPECT_EQ(format_uuid((*hits)[0].id), id_of("b"));
    EXPECT_FALSE(stored_snapshot().empty());
}

}  // namespace
}  // namespace vantu::knowledge
