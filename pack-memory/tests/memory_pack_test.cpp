// The pack object: its static answers, its verb table, the verbs it leaves to
// later stages, the query-embedding cache and the warm-up.
#include <gtest/gtest.h>

#include "memory_fixture.hpp"
#include "vantu/types/log.hpp"

namespace vantu::memory {
namespace {

using nlohmann::json;

class MemoryPackTest : public MemoryDispatchTest {};

TEST_F(MemoryPackTest, StaticAnswers) {
    // Reading through a const reference also checks that these getters can be called on a const
    // pack.
    const MemoryPack& pack = *pack_;
    EXPECT_EQ(pack.name(), "memory");
    // Copied into vectors so that the comparison is by content, element by element.
    EXPECT_EQ(std::vector<std::string_view>(pack.note_kinds().begin(), pack.note_kinds().end()),
              std::vector<std::string_view>{"memory"});
    EXPECT_EQ(std::vector<std::string_view>(pack.requires_().begin(), pack.requires_().end()),
              std::vector<std::string_view>{"kg"});
    EXPECT_EQ(memory_pack_factory().name(), "memory");
    EXPECT_EQ(memory_pack_factory().requires_().size(), 1u);
    EXPECT_TRUE(pack.entity_kinds().empty());
    EXPECT_TRUE(pack.edge_rules().empty());
    EXPECT_TRUE(pack.lifecycles().empty());
    EXPECT_EQ(pack.hook_for("memory"), nullptr);
    // The snapshot table of its indexes.
    ASSERT_EQ(pack.schema_plan().statements.size(), 1u);
    // Only the start of the statement is compared, so the columns can change without touching this
    // test.
    EXPECT_TRUE(pack.schema_plan().statements[0].starts_with("CREATE TABLE IF NOT EXISTS retrieval_snapshots"));
    EXPECT_EQ(pack.recall_config(), RecallConfig{});
}

TEST_F(MemoryPackTest, VerbTable) {
    const auto verbs = memory_verbs();
    const std::vector<std::string_view> names = {
        "memory.remember",    "memory.recall",        "memory.recall_embed", "memory.recall_candidates",
        "memory.recall_fuse", "memory.recall_rerank", "memory.recall_score"};
    ASSERT_EQ(verbs.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The order is part of the check: the visibility rule splits the table at index 2, and the
        // later lines take remember as verbs[0] and recall as verbs[1].
        EXPECT_EQ(verbs[i].name, names[i]);
        EXPECT_EQ(verbs[i].visibility, i < 2 ? Visibility::Public : Visibility::Subhandler) << names[i];
        // The equality works both ways: content and query must be required, and a parameter with
        // another name, such as tag_mode, must be optional.
        for (const auto& p : verbs[i].params)
            EXPECT_EQ(p.required, p.name == "content" || p.name == "query") << names[i] << " " << p.name;
    }
    EXPECT_EQ(verbs[0].category, VerbCategory::Commissive);
    EXPECT_EQ(verbs[0].params.size(), 7u);
    EXPECT_EQ(verbs[1].params.size(), 14u);
    EXPECT_EQ(verbs[1].params.back().name, "tag_mode");
    // Only the two public verbs reach the catalogue.
    std::vector<std::string_view> public_memory;
    // The registry lists the verbs of both packs, so those of kg are filtered out by pack name.
    for (const auto& v : registry_->public_verbs())
        if (v.pack == "memory") public_memory.push_back(v.verb->name);
    EXPECT_EQ(public_memory, (std::vector<std::string_view>{"memory.remember", "memory.recall"}));
}

TEST_F(MemoryPackTest, VerbsOutsideTheTableAreRefused) {
    // Names match exactly. A capital letter or a trailing space is not normalised, and the error
    // repeats the name as given, space included.
    for (const char* verb : {"memory.forget", "Memory.recall", "memory.recall_score "}) {
        auto r = call(verb, json::object());
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().to_string(), std::string("invalid input: memory pack does not handle verb ") + verb);
    }
}

TEST(QueryEmbeddingCache, EvictsTheLeastRecentlyUsedPair) {
    QueryEmbeddingCache cache;
    // Fills the cache to the 512 entries checked below, with q0 the oldest and q511 the newest.
    for (int i = 0; i < 512; ++i) cache.put("m", "q" + std::to_string(i), {float(i)});
    ASSERT_TRUE(cache.get("m", "q0"));  // q0 is now the most recent; q1 the oldest
    // The 513th pair pushes one out. By order of insertion that would be q0; by last use it is q1,
    // because of the lookup above.
    cache.put("m", "new", {1.0f});
    EXPECT_EQ(cache.size(), 512u);
    EXPECT_FALSE(cache.get("m", "q1"));
    EXPECT_EQ(cache.get("m", "q0"), std::vector<float>{0.0f});
    // A stored key is replaced in place; the same query under another model
    // is another entry.
    cache.put("m", "q0", {7.0f});
    EXPECT_EQ(cache.get("m", "q0"), std::vector<float>{7.0f});
    // A cache keyed by the query alone would return 7 here.
    EXPECT_FALSE(cache.get("other", "q0"));
    cache.put("other", "q0", {8.0f});
    EXPECT_EQ(cache.get("other", "q0"), std::vector<float>{8.0f});
    EXPECT_EQ(cache.get("m", "q0"), std::vector<float>{7.0f});
}

TEST(AnnOutcome, DebugForm) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((AnnOutcome{AnnOutcome::Kind::Built, 12}.debug()), "Built { vectors: 12 }");
    EXPECT_EQ((AnnOutcome{AnnOutcome::Kind::DiscardedStaleBuild}.debug()), "DiscardedStaleBuild");
}

class MemoryWarmup : public MemoryDispatchTest {
public:
    // The base sets up first, then the axis model runtime takes its place, so each test starts
    // with a model that can embed what it stores.
    void SetUp() override {
        MemoryDispatchTest::SetUp();
        open_with_axis_model();
    }
};

// By the time of the warm-up the vector table holds three namespaces: "bad ns", "team:a" and
// "local". The first is skipped, which leaves two loads, and both are made to fail.
TEST_F(MemoryWarmup, LoadsEachNamespaceWithVectorsAndLogsFailures) {
    remember({{"content", "one"}}, "local");
    remember({{"content", "two"}}, "team:a");
    // Lets any load started by the two calls finish and be recorded before the table is changed by
    // hand.
    pack_->wait_for_background_work();
    const std::string model(model_name(testing::kAxisModel));
    const std::string table = "vec_" + vector_table_key(model);
    // A stored namespace text that is not a valid namespace is skipped.
    ASSERT_TRUE(sql()->execute(
        SqlStatement{"UPDATE " + table + " SET namespace = 'bad ns' WHERE namespace = 'local'", {}, std::nullopt}));
    // The update moved the only vector of local to the invalid name, so a new memory gives local a
    // vector again.
    remember({{"content", "three"}}, "local");
    pack_->wait_for_background_work();

    std::vector<std::string> lines;
    // The sink refers to the local vector, so it has to be removed again before lines goes out of
    // scope.
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    fail_loads_ = true;
    // Marks where the warm-up loads begin, so loads caused by remember() stay out of the
    // comparison.
    const std::size_t before = loads().size();
    // The log and the list are read right after this call without a wait, so the test relies on
    // warmup() ending its loads before it returns.
    pack_->warmup();
    set_log_sink({});
    auto all = loads();
    std::vector<std::string> warmed(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Sorted so that the test does not depend on the order in which namespaces are warmed.
    std::sort(warmed.begin(), warmed.end());
    EXPECT_EQ(warmed, (std::vector<std::string>{"local/" + model, "team:a/" + model}));
    std::size_t failures = 0;
    for (const auto& l : lines)
        if (l.find("memory ANN warm failed") != std::string::npos) ++failures;
    // One line for each failed load; the skipped namespace adds none.
    EXPECT_EQ(failures, 2u);
}

}  // namespace
}  // namespace vantu::memory
