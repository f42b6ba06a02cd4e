/*
 * Tests the memory pack's vector index from building through storage to repair. The first two
 * tests work on bare indexes and snapshots; the others use a fixture that opens a pack with an
 * axis model, remembers notes and then inspects the index in memory, the stored row and the log. A
 * remember drops the current index and starts a rebuild on the pack's worker, so the tests wait
 * for that worker before they look. Evicting the index while leaving the stored row leads
 * ensure_ann to its restore and rebuild paths.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "memory_fixture.hpp"
#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/types/log.hpp"

namespace vantu::memory {
namespace {

using nlohmann::json;
using Kind = AnnOutcome::Kind;

// The failing builds break one condition after another: dimension, vectors, ids, matching lengths
// and finite values. The NaN sits at position 1 of the flat array, which is the index the message
// names.
TEST(MemoryAnnBuild, ErrorsScoresAndDimensionMismatch) {
    const Uuid a{{1}};
    const Uuid b{{2}};
    EXPECT_EQ(build_ann_index({1, 0}, 0, {a}).error().to_string(), "internal: dimension must be > 0");
    EXPECT_EQ(build_ann_index({}, 2, {a}).error().to_string(), "internal: no vectors to build ANN index from");
    EXPECT_EQ(build_ann_index({1, 0}, 2, {}).error().to_string(), "internal: no vectors to build ANN index from");
    EXPECT_EQ(build_ann_index({1, 0, 0, 1}, 2, {a, b, a}).error().to_string(),
              "internal: id_map length 3 != vector count 2");
    EXPECT_EQ(build_ann_index({1, std::numeric_limits<float>::quiet_NaN()}, 2, {a}).error().to_string(),
              "internal: non-finite float in build vectors: index 1: NaN");

    // Rows are normalised: (3, 0) and (0, 2) become unit axes; a zero row stays.
    const Uuid c{{3}};
    auto loaded = build_ann_index({3, 0, 0, 2, 0, 0}, 2, {a, b, c});
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The query is normalised as well, since {5, 0} scores exactly 1.0 against a. The expected
    // scores fit 1 - d / 2, with d the squared distance: 0, 1 and 2 give 1, 0.5 and 0.
    auto hits = search_ann_index(kMemoryAnn, *loaded, std::vector<float>{5, 0}, 3);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3U);
    EXPECT_EQ((*hits)[0], (AnnHit{a, 1.0F}));  // identical direction
    EXPECT_EQ((*hits)[1], (AnnHit{c, 0.5F}));  // zero vector: squared distance 1
    EXPECT_EQ((*hits)[2], (AnnHit{b, 0.0F}));  // orthogonal: distance 2
    auto opposite = search_ann_index(kMemoryAnn, *loaded, std::vector<float>{-1, 0}, 1);
    EXPECT_EQ((*opposite)[0].score, 0.5F);  // the zero row is nearest; the opposite one would score 0
    EXPECT_EQ(search_ann_index(kMemoryAnn, *loaded, std::vector<float>{1, 0, 0}, 1).error().to_string(),
              "internal: memory ANN search: dimension mismatch: expected 2, got 3");
}

TEST(MemoryAnnBuild, SnapshotOfAnIndexAndItsRestore) {
    const Uuid a{{1}};
    const Uuid b{{2}};
    auto loaded = build_ann_index({1, 0, 0, 1}, 2, {a, b});
    ASSERT_TRUE(loaded);
    const CorpusFingerprint fp{2, 2, 77};
    // One id for two vectors: a snapshot is refused when the two counts differ.
    EXPECT_EQ(to_snapshot(loaded->index, std::vector<Uuid>{a}, "ns", "m", fp).error().to_string(),
              "invalid index file: external_ids length 1 != num_vectors 2");
    auto snapshot = to_snapshot(loaded->index, loaded->ids, "ns", "m", fp);
    ASSERT_TRUE(snapshot);
    const std::string text = vamana_snapshot_text(*snapshot);
    EXPECT_TRUE(text.starts_with(R"({"format":"vantu-vamana-index","version":1,"namespace":"ns","model":"m",)"
                                 R"("fingerprint":{"vector_count":2,"dimensions":2,"content":77},"index":{)"))
        << text;
    auto read = parse_vamana_snapshot(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->fingerprint, fp);
    auto restored = restore_ann_index(*read);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(restored->ids, loaded->ids);

    read->external_ids[1] = "nope";
    EXPECT_TRUE(restore_ann_index(*read).error().to_string().starts_with("internal: bad UUID nope: "));
    // The valid id goes back first, so that the version is the only thing left to fail.
    read->external_ids[1] = format_uuid(b);
    read->version = 2;
    EXPECT_EQ(restore_ann_index(*read).error().to_string(),
              "internal: snapshot restore: invalid index file: unsupported Vamana snapshot version: 2");
}

// Fixture with helpers to fill a namespace, run a load and look at what it left behind. `model`
// and `table` are derived in SetUp from the opened model, so the SQL in the tests addresses that
// model's vector table.
class MemoryAnn : public MemoryDispatchTest {
public:
    void SetUp() override {
        MemoryDispatchTest::SetUp();
        open_with_axis_model();
        real_loads_ = true;
        model = std::string(model_name(testing::kAxisModel));
        table = "vec_" + vec_table_suffix(model);
    }

    // Remembers texts whose first bytes give distinct axes; returns their ids.
    std::vector<std::string> remember_all(std::initializer_list<const char*> texts, const std::string& ns = "local") {
        std::vector<std::string> ids;
        for (const char* text : texts) ids.push_back(remember({{"content", text}}, ns)["note_id"].get<std::string>());
        // Remembering starts background builds; waiting here means the index and its stored
        // snapshot are settled when the ids come back.
        pack_->wait_for_background_work();
        return ids;
    }

    // ensure_ann, then the store of the snapshot it hands to the pack's worker.
    std::expected<AnnOutcome, RuntimeError> ensure(const std::string& ns = "local",
                                                   const std::function<void()>& after_build = {}) {
        auto outcome = ensure_ann(*rt_, *pack_->ann(), ns, model, after_build);
        pack_->wait_for_background_work();
        return outcome;
    }

    // The log lines of `work`.
    std::vector<std::string> logged(const std::function<void()>& work) {
        // The sink writes to this local vector without a lock and must be removed before
        // returning. `work` therefore has to finish any background work it starts; ensure does
        // this by waiting for the worker.
        std::vector<std::string> lines;
        set_log_filter("debug");
        set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
        work();
        set_log_sink({});
        set_log_filter("warn");
        return lines;
    }
    static bool has_line(const std::vector<std::string>& lines, std::string_view text) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::string stored_document(const std::string& ns = "local") {
        auto reader = rt_->sql_access()->reader();
        auto blob = get_retrieval_snapshot(**reader, ann_snapshot_key(kMemoryAnn, ns, model), "memory_vamana");
        EXPECT_TRUE(blob && *blob);
        return blob && *blob ? std::string((*blob)->begin(), (*blob)->end()) : std::string();
    }
    void store_row(const SqlValue& value, const std::string& ns = "local") {
        // Writes the row directly, past the pack, so a test can store any value type under the
        // index's key.
        ASSERT_TRUE(sql()->execute(SqlStatement{
            "INSERT OR REPLACE INTO retrieval_snapshots VALUES (?1, ?2, ?3, 0)",
            {SqlValue::text(ann_snapshot_key(kMemoryAnn, ns, model)), SqlValue::text("memory_vamana"), value},
            std::nullopt}));
    }
    // Removes the index from memory and leaves the stored row, so the next ensure has to look at
    // the snapshot.
    void evict(const std::string& ns = "local") { pack_->ann()->evict(ann_key(ns, model)); }

    std::string model;
    std::string table;
};

TEST_F(MemoryAnn, RememberWarmsInTheBackgroundAndStoresTheSnapshot) {
    const auto given = remember_all({"alpha", "bravo", "charlie"});
    auto ids = given;
    // The stored document lists ids in sorted order, not in the order of remembering, so the
    // expected tail needs them sorted. `given` keeps the original order for the search below.
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(pack_->ann()->has_index(ann_key("local", model)));
    EXPECT_FALSE(pack_->ann()->is_warming(ann_key("local", model)));
    EXPECT_EQ(count("SELECT count(*) FROM retrieval_snapshots WHERE namespace = ?1 AND index_type = "
                    "'memory_vamana' AND created_at = 0 AND typeof(snapshot) = 'blob'",
                    {SqlValue::text("local::memory_vamana::" + model)}),
              1);
    const std::string doc = stored_document();
    EXPECT_TRUE(doc.starts_with(R"({"format":"vantu-vamana-index","version":1,"namespace":"local","model":")" + model +
                                R"(","fingerprint":{"vector_count":3,"dimensions":384,)"))
        << doc.substr(0, 200);
    const std::string tail = R"("external_ids":[")" + ids[0] + R"(",")" + ids[1] + R"(",")" + ids[2] + R"("]})";
    EXPECT_TRUE(doc.ends_with(tail)) << doc.substr(doc.size() - 200);

    // The index finds a note by its own vector at score 1.
    auto hits = pack_->ann()->search(ann_key("local", model), testing::axis('b'), 2);
    ASSERT_TRUE(hits && *hits);
    EXPECT_EQ(format_uuid((**hits)[0].id), given[1]);
    EXPECT_EQ((**hits)[0].score, 1.0F);
    // Nothing was loaded under the other namespace, so the search gives no result object at all,
    // in contrast to a result with zero hits.
    EXPECT_FALSE(pack_->ann()->search(ann_key("other", model), testing::axis('b'), 2));

    // The next remember drops the index and the row; the warm writes a new one.
    remember_all({"delta"});
    EXPECT_NE(stored_document().find(R"("vector_count":4)"), std::string::npos);
    auto four = pack_->ann()->search(ann_key("local", model), testing::axis('d'), 1);
    ASSERT_TRUE(four && *four);
    EXPECT_EQ((**four)[0].score, 1.0F);
}

TEST_F(MemoryAnn, AnAliasNamesTheCatalogueModel) {
    remember_all({"alpha", "bravo"});
    // "bge-small" is an alias of the registered model: the remember and the
    // rebuild it starts use the catalogue's name, so the index stays whole.
    auto lines = logged([&] {
        remember({{"content", "charlie"}, {"embedding_model", "bge-small"}});
        pack_->wait_for_background_work();
    });
    for (const auto& l : lines) EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
    // The recorded namespace and model are compared, so a rebuild started under the alias would
    // show up here.
    for (const auto& load : loads()) EXPECT_EQ(load, "local/" + model);
    EXPECT_TRUE(pack_->ann()->has_index(ann_key("local", model)));
    EXPECT_NE(stored_document().find(R"("vector_count":3)"), std::string::npos);
    EXPECT_EQ(count("SELECT count(*) FROM " + table), 3);
}

TEST_F(MemoryAnn, LoadOutcomesAndTheirLogLines) {
    remember_all({"alpha", "bravo", "charlie"});

    std::expected<AnnOutcome, RuntimeError> outcome;
    EXPECT_FALSE(has_line(logged([&] { outcome = ensure(); }), "memory ANN"));
    EXPECT_EQ(*outcome, AnnOutcome{Kind::AlreadyLoaded});
    EXPECT_EQ(*ensure_ann(*rt_, *pack_->ann(), "local", ""), AnnOutcome{Kind::EmptyCorpus});

    // Removes the index in memory, which the AlreadyLoaded outcome relied on, and leaves the
    // stored snapshot as the next source.
    evict();
    EXPECT_TRUE(
        has_line(logged([&] { outcome = ensure(); }), "DEBUG vantu_pack_memory::ann: memory ANN loaded from snapshot"));
    EXPECT_EQ(*outcome, AnnOutcome{Kind::LoadedSnapshot});

    auto lines = logged([&] { outcome = ensure("empty"); });
    EXPECT_EQ(*outcome, AnnOutcome{Kind::EmptyCorpus});
    EXPECT_TRUE(has_line(lines, "memory ANN: no note vectors to build")) << lines.size();

    // One vector fewer: the snapshot is stale and the index is built again.
    ASSERT_TRUE(sql()->execute(SqlStatement{
        "DELETE FROM " + table + " WHERE subject_id = (SELECT MIN(subject_id) FROM " + table + ")", {}, std::nullopt}));
    // Without the eviction the loaded index would be reported as AlreadyLoaded and the stale
    // snapshot would go unnoticed. The snapshot says 3 vectors; the table now holds 2.
    evict();
    lines = logged([&] { outcome = ensure(); });
    EXPECT_EQ(*outcome, (AnnOutcome{Kind::Built, 2}));
    EXPECT_TRUE(has_line(
        lines, "INFO vantu_pack_memory::ann: stale memory Vamana snapshot (fingerprint mismatch); rebuilding"));
    EXPECT_TRUE(has_line(lines, "memory ANN index built"));
    EXPECT_NE(stored_document().find(R"("vector_count":2)"), std::string::npos);

    // A corpus changed during the build is not installed.
    ASSERT_TRUE(sql()->execute(SqlStatement{"DELETE FROM retrieval_snapshots", {}, std::nullopt}));
    evict();
    // The callback runs after the build and before the install. Invalidating the namespace there
    // makes the finished index out of date, so it is thrown away and nothing stays loaded.
    lines = logged([&] { outcome = ensure("local", [&] { pack_->ann()->invalidate_namespace("local"); }); });
    EXPECT_EQ(*outcome, AnnOutcome{Kind::DiscardedStaleBuild});
    EXPECT_TRUE(has_line(lines, "memory ANN corpus mutated during build; discarding"));
    EXPECT_FALSE(pack_->ann()->has_index(ann_key("local", model)));
}

// Count and dimension still match after the row is deleted and inserted again, so the content part
// of the fingerprint has to tell the difference. The expected result is a build of 3 vectors and
// not a loaded snapshot.
TEST_F(MemoryAnn, SameCountOtherContentIsNotRestored) {
    remember_all({"alpha", "bravo", "charlie"});
    // The first note's vector is written again: same count, same dimension.
    ASSERT_TRUE(sql()->execute_script(
        "CREATE TEMP TABLE keep AS SELECT subject_id, namespace, kind, field, embedding_model, embedding FROM " +
        table + " WHERE subject_id = (SELECT MIN(subject_id) FROM " + table + ");" + "DELETE FROM " + table +
        " WHERE subject_id = (SELECT subject_id FROM keep);" + "INSERT INTO " + table +
        " (subject_id, namespace, kind, field, embedding_model, embedding) SELECT * FROM keep;"));
    evict();
    auto outcome = ensure();
    EXPECT_EQ(*outcome, (AnnOutcome{Kind::Built, 3}));
}

TEST_F(MemoryAnn, BadSnapshotsAreRebuilt) {
    remember_all({"alpha", "bravo"});
    const std::string good = stored_document();

    struct Case {
        SqlValue stored;
        const char* warning;  // nullptr: rebuilt silently
    };
    std::string version2 = good;
    // The search text has 11 characters, which is the length replaced, so only the version digit
    // changes.
    version2.replace(version2.find(R"("version":1)"), 11, R"("version":2)");
    const Case cases[] = {
        {SqlValue::blob(SqlBlob{'n', 'o', 't'}), "WARN vantu_pack_memory::ann: corrupt memory Vamana snapshot blob"},
        {SqlValue::text(good), nullptr},
        {SqlValue::blob(SqlBlob(version2.begin(), version2.end())),
         "WARN vantu_pack_memory::ann: corrupt memory Vamana snapshot; rebuilding error=\"internal: snapshot restore: "
         "invalid index file: unsupported Vamana snapshot version: 2\""},
    };
    // Each round overwrites the row and evicts the index, so the cases do not depend on each
    // other. A rebuild must end with the same bytes as the first document, which also requires
    // that building the same corpus again gives the same index.
    for (const Case& c : cases) {
        store_row(c.stored);
        evict();
        std::expected<AnnOutcome, RuntimeError> outcome;
        auto lines = logged([&] { outcome = ensure(); });
        EXPECT_EQ(*outcome, (AnnOutcome{Kind::Built, 2})) << (c.warning ? c.warning : "text");
        std::size_t warnings = 0;
        for (const auto& l : lines) warnings += l.find("WARN") != std::string::npos;
        if (c.warning) {
            EXPECT_TRUE(has_line(lines, c.warning)) << (lines.empty() ? "" : lines[0]);
            EXPECT_EQ(warnings, 1U);
        } else {
            EXPECT_EQ(warnings, 0U);
        }
        EXPECT_EQ(stored_document(), good);
    }
}

// The copied row has a valid vector but an id that is not a UUID. The table holds 3 rows, and the
// build reports 2 instead of failing.
TEST_F(MemoryAnn, UnusableCorpusRowsAreSkipped) {
    auto ids = remember_all({"alpha", "bravo"});
    ASSERT_TRUE(sql()->execute(SqlStatement{
        "INSERT INTO " + table +
            " (subject_id, namespace, kind, field, embedding_model, embedding) SELECT 'not-a-uuid', namespace, kind, "
            "field, embedding_model, embedding FROM " +
            table + " LIMIT 1",
        {},
        std::nullopt}));
    evict();
    auto outcome = ensure();
    EXPECT_EQ(*outcome, (AnnOutcome{Kind::Built, 2}));
}

TEST_F(MemoryAnn, RememberDuringABuildIsNotLost) {
    std::atomic<int> builds{0};
    // Only the first build adds a note. A remember leads to another build, so adding one each time
    // would keep the builds going.
    after_build_ = [&] {
        // The first background build sees a remember land before it is installed.
        if (builds++ == 0) remember({{"content", "echo"}});
    };
    remember_all({"alpha"});
    // The hook refers to the local counter, so it is cleared once remember_all has waited for the
    // worker.
    after_build_ = {};
    EXPECT_GE(builds.load(), 2);
    auto hits = pack_->ann()->search(ann_key("local", model), testing::axis('e'), 1);
    ASSERT_TRUE(hits && *hits) << "index not loaded";
    EXPECT_EQ((**hits)[0].score, 1.0F);
    EXPECT_NE(stored_document().find(R"("vector_count":2)"), std::string::npos);
}

TEST_F(MemoryAnn, BurstOfRemembersRunsOneBuildAtATime) {
    std::atomic<bool> first{true};
    // Holding up the first load for 300 ms lets other remembers arrive while a build is under way.
    // exchange returns true only once, so later loads are not slowed.
    before_load_ = [&] {
        if (first.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    for (int i = 0; i < 20; ++i) remember({{"content", std::string(1, static_cast<char>('a' + i)) + " memory"}});
    pack_->wait_for_background_work();
    EXPECT_EQ(most_in_flight_.load(), 1);
    // Requests that arrive during a build are merged: 20 remembers may cause at most 3 loads, yet
    // the last snapshot has to hold all 20 vectors.
    EXPECT_LE(loads().size(), 3U);
    EXPECT_FALSE(pack_->ann()->is_warming(ann_key("local", model)));
    EXPECT_NE(stored_document().find(R"("vector_count":20)"), std::string::npos);
}

// A recall's build hands its snapshot to the pack's worker; a store whose
// wait for the writer runs out is tried again until it lands. Here the
// in-memory database's one connection is held, without a turn, past the
// 5 s wait of the first try.
TEST_F(MemoryAnn, ASnapshotStoreWhoseWaitForTheWriterRunsOutIsTriedAgain) {
    RuntimeConfig in_memory = config("unused.db");
    in_memory.db_path = ":memory:";
    in_memory.embedding_model = testing::kAxisModel;
    open_runtime(in_memory, [](EmbeddingModel) { return std::make_shared<testing::AxisProvider>(); });
    remember_all({"alpha", "bravo", "charlie"});
    ASSERT_TRUE(sql()->execute(SqlStatement{"DELETE FROM retrieval_snapshots", {}, std::nullopt}));
    evict();

    // The worker logs while this thread polls the lines, so both sides take the mutex.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    auto retried = [&] {
        std::lock_guard lock(lines_mutex);
        return std::ranges::any_of(lines, [](const std::string& l) { return l.find("trying again") != l.npos; });
    };
    set_log_filter("debug");
    set_log_sink([&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });

    // The worker waits in a load (which reads nothing) while the build's
    // store is queued behind it and the connection is taken.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fail_loads_ = true;
    // set_value throws if called twice, so a single load may run while this hook is set.
    before_load_ = [&] {
        entered.set_value();
        released.wait();
    };
    pack_->schedule_memory_ann_warm("other", model);
    // The worker has to be inside the load first; otherwise it could take up the store before the
    // connection is held.
    entered.get_future().wait();
    // Calls ensure_ann directly: the fixture's ensure would wait for the worker, which is blocked
    // until `release` is set below.
    auto outcome = ensure_ann(*rt_, *pack_->ann(), "local", model);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, (AnnOutcome{Kind::Built, 3}));
    {
        // Taken before the worker is released, so the store finds the one connection in use. It
        // goes back at the end of this block, once a retry was logged or a minute has passed, and
        // a later try can then succeed.
        auto held = rt_->storage().pool->acquire_reader();
        ASSERT_TRUE(held);
        release.set_value();
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!retried() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pack_->wait_for_background_work();
    // Removed before `lines` and its mutex go out of scope, as the sink refers to both.
    set_log_sink({});
    set_log_filter("warn");
    before_load_ = {};
    EXPECT_TRUE(retried());
    EXPECT_NE(stored_document().find(R"("vector_count":3)"), std::string::npos);
}

}  // namespace
}  // namespace vantu::memory
