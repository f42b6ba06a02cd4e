/*
 * Tests the life of the vector graph over knowledge atoms: building it, storing it as a snapshot,
 * loading it again and refusing it once it is out of date. The usual path is to open the index
 * runtime, upsert atoms and call index, which embeds them; ensure_ann, the background warming or
 * the pack's warmup then puts a graph into the AnnState, where ann_query finds it. Warming returns
 * before its work is done, so a test has to call wait_for_background_work before it looks at the
 * result.
 */
#include <condition_variable>

#include <gtest/gtest.h>

#include "vamana_fixture.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;
using Kind = AnnOutcome::Kind;

// Matched for lines that must appear and for lines that must not. If the logger's name changes,
// this has to follow, or the checks for silence would pass without testing anything.
constexpr std::string_view kVamanaLog = "vantu_pack_knowledge::knowledge::vamana";

TEST_F(VamanaTest, WarmingLoadsInTheBackground) {
    open_index_runtime();
    upsert({atom("a", {{"content", "apples"}}), atom("b", {{"content", "bananas"}}), atom("c")});
    index();
    // Spells the text as atom "b" is embedded, its name, a blank line and its content, so the two
    // vectors agree and the score below is 1.
    const std::vector<float> query = embed("Name b\n\nbananas");

    // With no graph loaded the query returns no value at once, and does not build or wait.
    EXPECT_FALSE(ann_query(ann(), "local", model(), query, 2));
    ensure_vamana_warming(*rt_, "local", ann());
    ann().wait_for_background_work();
    auto hits = ann_query(ann(), "local", model(), query, 2);
    ASSERT_TRUE(hits && hits->size() == 2);
    EXPECT_EQ(format_uuid((*hits)[0].id), id_of("b"));
    EXPECT_FLOAT_EQ((*hits)[0].score, 1.0F);
    // The index call did not ask for a graph, so this snapshot was stored by the background load.
    EXPECT_FALSE(stored_snapshot().empty());

    // A query of another length: an empty list and one warning.
    std::optional<std::vector<KnowledgeAnnHit>> failed;
    auto lines = logged([&] { failed = ann_query(ann(), "local", model(), std::vector<float>{1, 0}, 2); });
    // A value holding an empty list means that the search failed, while no value means that no
    // graph is loaded.
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->empty());
    EXPECT_TRUE(has_line(lines, std::string("WARN ") + std::string(kVamanaLog) + ": vamana ANN search failed"));
}

TEST_F(VamanaTest, OneLoadPerKeyAtATime) {
    std::atomic<int> loads{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    // Counts the loads and holds each at a gate before doing the real work, so that the requests
    // below arrive while a load is still unfinished.
    auto counting = [&](const Runtime& rt, std::string_view ns, std::string_view m, AnnState& state) {
        ++loads;
        most = std::max(most.load(), ++in_flight);
        {
            std::unique_lock lock(gate_mutex);
            // The condition lets a load that begins after the opening pass straight through.
            gate.wait(lock, [&] { return open; });
        }
        auto outcome = ensure_ann(rt, state, ns, m);
        --in_flight;
        return outcome;
    };

    {  // Without a default model nothing starts.
        KnowledgeAnn idle(counting);
        ensure_vamana_warming(*rt_, "local", idle);
        idle.wait_for_background_work();
        EXPECT_EQ(loads, 0);
    }

    open_index_runtime();
    upsert({atom("a"), atom("b")});
    index();
    KnowledgeAnn local(counting);
    // Ten requests for two keys, all made while the gate is shut.
    for (int i = 0; i < 5; ++i) {
        ensure_vamana_warming(*rt_, "local", local);
        ensure_vamana_warming(*rt_, "other", local);
    }
    {
        // The flag changes under the mutex, so a loader cannot miss the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    // Also needed because the loader refers to local variables of this test.
    local.wait_for_background_work();
    // The peak is taken over both keys, so loads of different keys do not overlap either.
    EXPECT_EQ(most, 1);
    EXPECT_LE(loads, 4);  // each key: one load, at most one more asked for while it ran
    EXPECT_TRUE(local.state().has_index(key()));
    EXPECT_FALSE(local.state().is_warming(key()));

    // Loaded: nothing starts. Nothing to load ("other"): each call starts a load again.
    const int before = loads;
    ensure_vamana_warming(*rt_, "local", local);
    ensure_vamana_warming(*rt_, "other", local);
    // Without this wait the next call could meet a load still running and not start one of its
    // own. The sum is none for "local" and two for "other".
    local.wait_for_background_work();
    ensure_vamana_warming(*rt_, "other", local);
    local.wait_for_background_work();
    EXPECT_EQ(loads, before + 2);
    EXPECT_FALSE(local.state().has_index(key("other")));
}

TEST_F(VamanaTest, StoredSnapshotIsReusedWhileTheAtomVectorsStayTheSame) {
    open_index_runtime();
    upsert({atom("a"), atom("b")});
    // With this option the index call builds and stores the graph itself, over the two atoms.
    EXPECT_EQ(index({{"rebuild_ann", true}})["ann_vectors"], 2);
    // Each call starts from an empty state, so the graph can come only from the stored snapshot or
    // from a new build. A failed load returns a default outcome for the caller to compare.
    auto load = [&](std::vector<std::string>* lines = nullptr) {
        AnnState fresh(kKnowledgeAnn);  // as after a restart
        std::expected<AnnOutcome, RuntimeError> outcome;
        auto logged_lines = logged([&] { outcome = ensure_ann(*rt_, fresh, "local", model()); });
        if (lines) *lines = logged_lines;
        EXPECT_TRUE(outcome) << outcome.error().to_string();
        return outcome ? *outcome : AnnOutcome{};
    };

    std::vector<std::string> lines;
    EXPECT_EQ(load(&lines), AnnOutcome{Kind::LoadedSnapshot});
    EXPECT_FALSE(has_line(lines, kVamanaLog));

    // A vector of another field in the same table leaves the fingerprint alone.
    auto vectors = rt_->vector_store_for("local");
    ASSERT_TRUE(vectors);
    ASSERT_TRUE((*vectors)->vec_insert(new_uuid_v4(), SubstrateKind::Note, "local", "note.content", {embed("n")}));
    EXPECT_EQ(load(), AnnOutcome{Kind::LoadedSnapshot});

    // An atom vector written again makes the snapshot stale; the rebuild is stored.
    ASSERT_TRUE((*vectors)->vec_insert(*parse_uuid(id_of("a")), SubstrateKind::Entity, "local", "knowledge.atom",
                                       {embed("other text")}));
    // Still two vectors, since the one of "a" was replaced. A fingerprint made of the count alone
    // would not have noticed the change.
    EXPECT_EQ(load(&lines), (AnnOutcome{Kind::Built, 2}));
    EXPECT_TRUE(has_line(lines, "INFO " + std::string(kVamanaLog) +
                                    ": stale Vamana snapshot rejected (fingerprint mismatch); rebuilding"));
    EXPECT_EQ(load(), AnnOutcome{Kind::LoadedSnapshot});

    // A snapshot that fails its restore is rebuilt with a warning; bytes that
    // are no snapshot at all are rebuilt silently.
    std::string version2 = stored_snapshot();
    // Swaps one digit at the same length and leaves the rest of the document whole, so the version
    // alone causes the refusal.
    version2.replace(version2.find(R"("version":1)"), 11, R"("version":2)");
    put_snapshot(snapshot_key(), "vamana", version2);
    EXPECT_EQ(load(&lines), (AnnOutcome{Kind::Built, 2}));
    EXPECT_TRUE(has_line(lines, "WARN " + std::string(kVamanaLog) +
                                    ": corrupt Vamana snapshot; rebuilding error=\"internal: snapshot restore: invalid "
                                    "index file: unsupported Vamana snapshot version: 2\""));
    put_snapshot(snapshot_key(), "vamana", "not a snapshot");
    EXPECT_EQ(load(&lines), (AnnOutcome{Kind::Built, 2}));
    EXPECT_FALSE(has_line(lines, kVamanaLog));
    // The rebuild also replaced the unusable bytes with a good snapshot.
    EXPECT_EQ(load(), AnnOutcome{Kind::LoadedSnapshot});
}

TEST_F(VamanaTest, GraphBuiltBeforeAnIndexCallIsNeverInstalledAfterIt) {
    open_index_runtime();
    upsert({atom("a", {{"content", "apples"}})});
    index();
    AnnState& state = ann().state();
    // The callback runs inside ensure_ann, after the build and before the graph is installed.
    // Indexing "b" at that moment makes the finished graph, which knows only "a", out of date.
    auto outcome = ensure_ann(*rt_, state, "local", model(), [&] {
        upsert({atom("b", {{"content", "bananas"}})});
        index();
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AnnOutcome{Kind::DiscardedStaleBuild});
    // The stale graph must reach neither memory nor the snapshot table, or later queries would
    // miss "b".
    EXPECT_FALSE(state.has_index(key()));
    EXPECT_TRUE(stored_snapshot().empty());

    // A discarded build is no lasting failure: the next load sees both atoms.
    ensure_vamana_warming(*rt_, "local", ann());
    ann().wait_for_background_work();
    auto hits = ann_query(ann(), "local", model(), embed("Name b\n\nbananas"), 1);
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ(format_uuid((*hits)[0].id), id_of("b"));
}

TEST_F(VamanaTest, OldNeedleIsFoundThroughTheGraph) {
    // The needle shares no word with the query, so the table supplies vectors that put the two
    // close together.
    const std::string needle_body = "Name needle\n\nzebra quartz lantern";
    const std::string query = "where did the expedition leave its maps";
    auto table = std::make_shared<testing::HashEmbedderTable>();
    (*table)[needle_body] = {0, 0, 0, 0, 0, 1};
    (*table)[query] = {0, 0, 0, 0, 0, 1, 0.2F};
    open_index_runtime(table);
    upsert({atom("needle", {{"content", "zebra quartz lantern"}})});
    std::vector<json> fillers;
    // The fillers repeat words of the query and are written after the needle, so a match by words
    // or by age would prefer them.
    for (int i = 0; i < 40; ++i)
        fillers.push_back(atom("filler-" + std::to_string(i),
                               {{"content", "the expedition maps volume " + std::to_string(i) + " and its leave"}}));
    upsert(fillers);
    index();

    ensure_vamana_warming(*rt_, "local", ann());
    ann().wait_for_background_work();
    auto hits = ann_query(ann(), "local", model(), embed(query), 5);
    ASSERT_TRUE(hits && !hits->empty());
    EXPECT_EQ(format_uuid((*hits)[0].id), id_of("needle"));
    // The vectors (1, 0) and (1, 0.2) on the two axes in use have a cosine of 1 / sqrt(1.04),
    // about 0.98.
    EXPECT_GT((*hits)[0].score, 0.95F);
}

TEST_F(VamanaTest, WarmupLoadsEveryStoredGraph) {
    open_index_runtime();
    upsert({atom("a")});
    upsert({atom("b")}, "team");
    index({{"rebuild_ann", true}});
    index({{"rebuild_ann", true}}, "team");
    const std::string document = stored_snapshot();
    // Two rows whose keys cannot be used; warmup has to pass over them and still load the two good
    // ones.
    put_snapshot("local::vamana::", "vamana", document);                      // no model
    put_snapshot("not a namespace::vamana::" + model(), "vamana", document);  // not a namespace
    AnnState& state = ann().state();
    // Clears both graphs from memory, so that has_index below can be true only through warmup.
    state.invalidate_namespace("local");
    state.invalidate_namespace("team");

    pack().warmup();
    // Checked before any wait: the graphs are in place when warmup returns.
    EXPECT_TRUE(state.has_index(key()));
    EXPECT_TRUE(state.has_index(key("team")));
    ann().wait_for_background_work();  // the embedder warm
}

}  // namespace
}  // namespace vantu::knowledge
