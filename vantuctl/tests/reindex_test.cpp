// `reindex` of the real program over a database file, embedding with a tiny
// deterministic BERT model placed as model files in a temporary model cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "../../inference/tests/bert_test_model.hpp"
#include "ctl_harness.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu::ctl_test {
namespace {

// The tests seed a database through an in-process Runtime, then run the reindex command on the
// same file as a separate process. They check the JSON report, the log text on standard error, and
// the vectors that the still-open Runtime then sees. The fixture owns the home directory, the
// model cache and the Runtime, so each test starts from its own database. Expected reports are
// compared whole, apart from the elapsed time.
constexpr const char* kModel = "all-minilm-l6-v2";

// A model cache holding a one-layer encoder of the catalogue model's width.
class ModelCache {
public:
    // The encoder has to match the catalogue model's width of 384, while the other sizes can stay
    // tiny to keep the run fast. The width must divide evenly among the heads: 384 / 4 gives 96
    // per head.
    ModelCache() {
        bert_test::Shape shape;
        shape.hidden = 384;
        shape.heads = 4;
        shape.intermediate = 32;
        shape.layers = 1;
        bert_test::ModelDir model(shape);
        model.write_all();
        // The copy goes into a subdirectory named after the model, so root() is the cache
        // directory and not the model's own. It also puts the files in dir_, which lives as long
        // as the fixture, unlike the local ModelDir.
        fs::copy(model.path(), dir_.path() / kModel, fs::copy_options::recursive);
    }
    std::string root() const { return dir_.path().string(); }

private:
    TempDir dir_;
};

class ReindexFixture : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so the tests and helpers can
    // use runtime_ without checking it for null.
    void SetUp() override {
        db_ = ctl_.home() / "graph.db";
        RuntimeConfig config = RuntimeConfig::defaults();
        config.db_path = db_;
        auto rt = bootstrap_store(std::move(config));
        ASSERT_TRUE(rt) << rt.error().to_string();
        runtime_ = std::make_unique<Runtime>(std::move(*rt));
    }

    Uuid add_entity(const std::string& ns, const std::string& name, std::optional<std::string> description = {},
                    bool deleted = false) {
        Entity e;
        e.id = new_uuid_v4();
        e.namespace_ = ns;
        e.kind = "concept";
        e.name = name;
        e.description = std::move(description);
        e.created_at = e.updated_at = 1'700'000'000'000'000;
        // Deletion is a timestamp on a row that stays in the table, so reindex has to filter such
        // records out itself.
        if (deleted) e.deleted_at = e.created_at;
        EXPECT_TRUE(runtime_->entity_text_store(ns));  // the namespace's tables, as the server makes them
        auto store = runtime_->entity_store(ns);
        // The && stops before the dereference when the store could not be opened, so that case is
        // a failed expectation and not a crash.
        EXPECT_TRUE(store && (*store)->upsert_entity(e));
        return e.id;
    }

    void add_note(const std::string& ns, std::optional<std::string> name, const std::string& content) {
        Note n;
        n.id = new_uuid_v4();
        n.namespace_ = ns;
        n.kind = "memory";
        n.status = "active";
        n.name = std::move(name);
        n.content = content;
        n.created_at = n.updated_at = 1'700'000'000'000'000;
        EXPECT_TRUE(runtime_->note_text_store(ns));
        auto store = runtime_->note_store(ns);
        EXPECT_TRUE(store && (*store)->upsert_note(n));
    }

    std::uint64_t vector_count(const std::string& ns) {
        auto store = runtime_->vector_store_for_model_name(ns, kModel);
        EXPECT_TRUE(store) << store.error().to_string();
        auto n = (*store)->vec_count();
        return n ? *n : 0;
    }

    // Reads through its own SQLite connection. If the table does not exist, the query fails and
    // the list stays empty.
    std::vector<std::string> snapshot_keys() {
        sqlite3* raw = nullptr;
        sqlite3_open(db_.c_str(), &raw);
        std::vector<std::string> keys;
        sqlite3_exec(
            raw, "SELECT namespace FROM retrieval_snapshots ORDER BY namespace",
            [](void* out, int, char** values, char**) {
                // SQLite passes the fourth argument of sqlite3_exec, here &keys, back as out.
                // Returning 0 keeps the rows coming; any other value would abort the query.
                static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
                return 0;
            },
            &keys, nullptr);
        sqlite3_close(raw);
        return keys;
    }

    // The environment variable points the child process at the fixture's tiny model.
    Outcome reindex(std::vector<std::string> extra) {
        std::vector<std::string> args = {"reindex", "--db", db_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return ctl_.run(args, {.env = {{"QUARVEL_MODEL_CACHE", cache_.root()}}});
    }

    static nlohmann::json report(const Outcome& o) {
        EXPECT_EQ(o.status, 0) << o.err;
        auto j = nlohmann::json::parse(o.out);
        // The elapsed time differs from run to run. With it gone the rest can be compared as a
        // whole object, so an extra or missing key fails the test too.
        j.erase("elapsed_ms");
        return j;
    }

    static nlohmann::json counts(std::uint64_t entities, std::uint64_t notes, std::uint64_t errors,
                                 nlohmann::json model = kModel) {
        return {{"entities_processed", entities},
                {"notes_processed", notes},
                {"model_used", model},
                {"errors_skipped", errors}};
    }

    // Members are destroyed in reverse order, so runtime_ goes first, before the cache and the Ctl
    // whose home directory holds the database file. Keep runtime_ last.
    Ctl ctl_;
    ModelCache cache_;
    fs::path db_;
    std::unique_ptr<Runtime> runtime_;
};

TEST_F(ReindexFixture, EmbedsLiveRecordsOfOneNamespace) {
    add_entity("team_a", "vector index", "approximate search");
    add_entity("team_a", "quick fox", "");               // the name alone
    add_entity("team_a", "x", std::string(40000, 'a'));  // cut to 32768 bytes before embedding
    add_entity("team_a", "   ", std::string(" \t"));     // blank: neither embedded nor counted
    add_entity("team_a", "gone", std::nullopt, /*deleted=*/true);
    add_note("team_a", std::nullopt, "hello world");
    add_note("team_a", std::string(""), "a cat sat on the mat");
    add_entity("beta", "other namespace");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    // Four keys, of which one must go. An underscore matches any single character in an SQL LIKE
    // pattern, so teamXa catches a prefix match that forgets to escape it. The beta key belongs to
    // another namespace, and the memory_vamana key has a different middle part.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE IF NOT EXISTS retrieval_snapshots (namespace TEXT PRIMARY KEY, snapshot TEXT);"
                           "INSERT INTO retrieval_snapshots VALUES ('team_a::vamana::m', '{}'), "
                           "('teamXa::vamana::m', '{}'), ('beta::vamana::m', '{}'), "
                           "('team_a::memory_vamana::m', '{}')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    Outcome run = reindex({"--namespace", "team_a", "--log", "vantuctl::reindex=info"});
    EXPECT_EQ(report(run), counts(3, 2, 0));
    EXPECT_NE(run.err.find("invalidated Vamana snapshots after reindex deleted=1 namespace=team_a"), std::string::npos)
        << run.err;
    // Three entities and two notes make five vectors; the blank and the deleted entity add none.
    EXPECT_EQ(vector_count("team_a"), 5u);
    EXPECT_EQ(vector_count("beta"), 0u);
    // The order is SQLite's default byte order, in which 'X' sorts before '_', so teamXa comes
    // ahead of team_a.
    EXPECT_EQ(snapshot_keys(),
              (std::vector<std::string>{"beta::vamana::m", "teamXa::vamana::m", "team_a::memory_vamana::m"}));

    // Again, in batches clamped to 1 record: the vectors are replaced, not added.
    EXPECT_EQ(report(reindex({"--namespace", "team_a", "--batch-size", "0"})), counts(3, 2, 0));
    EXPECT_EQ(vector_count("team_a"), 5u);

    // Only what has no vector yet.
    add_entity("team_a", "new one");
    EXPECT_EQ(report(reindex({"--namespace", "team_a", "--keep-existing"})), counts(1, 0, 0));
    // The five earlier vectors stay and the new entity adds the sixth.
    EXPECT_EQ(vector_count("team_a"), 6u);

    Outcome human = reindex({"--namespace", "beta", "--human"});
    EXPECT_EQ(human.status, 0);
    // The elapsed milliseconds sit in the middle of the text, so only the parts before and after
    // them are compared.
    EXPECT_EQ(human.out.rfind("Reindex complete: 1 entities, 0 notes (0 errors skipped) in ", 0), 0u) << human.out;
    EXPECT_TRUE(human.out.ends_with("ms\nModel: all-minilm-l6-v2\n"));
}

TEST_F(ReindexFixture, BatchesAreClampedTo500) {
    // More records than the embedding service takes in one call: an unclamped
    // batch would fail as a whole.
    ASSERT_TRUE(runtime_->entity_text_store("bulk"));
    auto store = runtime_->entity_store("bulk");
    ASSERT_TRUE(store);
    std::vector<Entity> many;
    for (int i = 0; i < 1001; ++i) {
        Entity e;
        e.id = new_uuid_v4();
        e.namespace_ = "bulk";
        e.kind = "concept";
        e.name = "record " + std::to_string(i);
        many.push_back(std::move(e));
    }
    ASSERT_TRUE((*store)->upsert_entities(std::move(many)));
    // The size given is the largest 32-bit unsigned value. Clamped to 500, the 1001 records go
    // through as 500, 500 and 1, so the run covers two full batches and a short last one.
    EXPECT_EQ(report(reindex({"--namespace", "bulk", "--batch-size", "4294967295"})), counts(1001, 0, 0));
    EXPECT_EQ(vector_count("bulk"), 1001u);
}

TEST_F(ReindexFixture, FailuresAreCountedNotFatal) {
    add_entity("team_a", "one");
    add_entity("team_a", "two");
    // A model the runtime has not registered: every batch fails to embed.
    Outcome unknown = reindex({"--namespace", "team_a", "--model", "bge-small-en-v1.5"});
    // Both entities count as skipped and none as processed, yet report() still demands exit status
    // 0. The model named is the one requested, even though it embedded nothing.
    EXPECT_EQ(report(unknown), counts(0, 0, 2, "bge-small-en-v1.5"));
    EXPECT_NE(unknown.err.find("WARN vantuctl::reindex: entity embed_batch failed error="), std::string::npos)
        << unknown.err;

    // An empty namespace still reports, and the snapshot table's absence is no failure.
    EXPECT_EQ(report(reindex({"--namespace", "empty", "--model", ""})), counts(0, 0, 0));
}

}  // namespace
}  // namespace vantu::ctl_test
