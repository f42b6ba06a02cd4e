/*
 * Opens stores through bootstrap_store and open_store_for_engines on real SQLite databases, on
 * disk or in memory, and checks what the resulting Runtime offers. The tests start from
 * bare_config() and add just the path or models they need, then read the outcome back through SQL,
 * the model registry or the note, event and graph stores. Several of them go through clone() to
 * show that handles share one database and one set of registries, while the configuration is
 * copied.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "runtime_fixture.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
namespace {

using testing::bare_config;
using testing::TempDir;

// A value that is not text becomes a visible marker, so a wrong column type shows up as a mismatch
// in the compared map.
std::string text_of(const SqlValue& v) { return v.as_text() ? *v.as_text() : std::string("<not text>"); }

// engine_name -> (model_id, key_version, dim, status) of every `_embedding_models` row.
std::map<std::string, std::vector<std::string>> model_rows(const Runtime& rt) {
    // Goes through the runtime's own SQL access, so it also works for an in-memory database, which
    // no second connection from outside could see.
    auto reader = rt.sql_access()->reader();
    EXPECT_TRUE(reader) << reader.error().to_string();
    auto rows = (*reader)->query_all(
        {"SELECT engine_name, model_id, key_version, dim, status FROM _embedding_models", {}, std::nullopt});
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::map<std::string, std::vector<std::string>> out;
    // Keyed by engine_name, so the comparison does not depend on the order in which SQLite returns
    // the rows.
    for (const SqlRow& row : *rows)
        out[text_of(row[0])] = {text_of(row[1]), text_of(row[2]), std::to_string(*row[3].as_integer()),
                                text_of(row[4])};
    return out;
}

TEST(Bootstrap, CreatesMissingDirectoriesAndRegistersTheConfiguredModels) {
    TempDir dir;
    RuntimeConfig config = bare_config();
    // Neither "a" nor "b" exists yet; bootstrap_store has to create both levels before SQLite can
    // create the file.
    config.db_path = dir.path() / "a" / "b" / "graph.db";
    config.embedding_model = EmbeddingModel::AllMiniLmL6V2;
    // The primary is repeated among the additional models. It must still give one row in the table
    // and one key in the registry.
    config.additional_embedding_models = {EmbeddingModel::ParaphraseMultilingualMiniLmL12V2,
                                          EmbeddingModel::AllMiniLmL6V2};

    auto rt = bootstrap_store(config);
    // The streamed error() is evaluated only when the check fails, which matters because error()
    // may not be read on a std::expected that holds a value.
    ASSERT_TRUE(rt) << rt.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(*config.db_path));
    EXPECT_TRUE(rt->storage().file_backed);
    EXPECT_EQ(rt->default_model_name(), "all-minilm-l6-v2");

    // The values are model_id, key_version, dim and status, in the order in which model_rows
    // stores them.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"all-minilm-l6-v2", {"sentence-transformers/all-MiniLM-L6-v2", "v2", "384", "active"}},
        {"paraphrase-multilingual-minilm-l12-v2",
         {"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "v2", "384", "active"}},
    };
    EXPECT_EQ(model_rows(*rt), expected);
    auto keys = rt->registered_embedding_models();
    // Sorted first, so the test does not tie the registry to an order of its keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"all-minilm-l6-v2", "paraphrase-multilingual-minilm-l12-v2"}));

    // The schema is current: the migration record is there.
    auto reader = rt->sql_access()->reader();
    ASSERT_TRUE(reader);
    auto version = (*reader)->query_scalar({"SELECT MAX(version) FROM _schema_migrations", {}, std::nullopt});
    // The first condition covers a failed query, the second a missing value; the next line
    // dereferences both levels.
    ASSERT_TRUE(version && *version);
    // The highest migration number, to be raised here whenever a migration is added.
    EXPECT_EQ(*(*version)->as_integer(), 23);
}

TEST(Bootstrap, OpeningForEnginesMigratesButNeitherCreatesDirectoriesNorWritesModels) {
    TempDir dir;
    RuntimeConfig config = bare_config();
    config.db_path = dir.path() / "missing" / "graph.db";
    config.embedding_model = EmbeddingModel::BgeSmallEnV15;

    // SQLite creates a missing file but not a missing directory, so opening fails here. The check
    // after it makes sure that the failed attempt left no directory behind.
    auto refused = open_store_for_engines(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::Sqlite);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

    // Same configuration, but now the parent directory exists and only the file is missing.
    config.db_path = dir.path() / "graph.db";
    auto rt = open_store_for_engines(config);
    ASSERT_TRUE(rt) << rt.error().to_string();
    // The model is in the runtime's registry although no row is written for it; the rest of the
    // test checks the database side.
    EXPECT_EQ(rt->registered_embedding_models(), std::vector<std::string>{"bge-small-en-v1.5"});
    auto reader = rt->sql_access()->reader();
    ASSERT_TRUE(reader);
    auto migrated = (*reader)->query_scalar({"SELECT COUNT(*) FROM _schema_migrations", {}, std::nullopt});
    ASSERT_TRUE(migrated && *migrated);
    EXPECT_GT(*(*migrated)->as_integer(), 0);
    // Looks the table up in sqlite_master first, because selecting from a table that does not
    // exist would fail. Either outcome is accepted, as long as no model row is present.
    auto table = (*reader)->query_scalar(
        {"SELECT COUNT(*) FROM sqlite_master WHERE name = '_embedding_models'", {}, std::nullopt});
    ASSERT_TRUE(table && *table);
    if (*(*table)->as_integer() > 0) EXPECT_TRUE(model_rows(*rt).empty());
}

TEST(Bootstrap, WithoutPrimaryModelTheAdditionalModelsAreStillServed) {
    // No path is set, so this runs on an in-memory database.
    RuntimeConfig config = bare_config();
    config.additional_embedding_models = {EmbeddingModel::BgeBaseEnV15};
    auto rt = bootstrap_store(config);
    ASSERT_TRUE(rt) << rt.error().to_string();
    // An empty name stands for having no default model; an additional model is not promoted to
    // that role.
    EXPECT_EQ(rt->default_model_name(), "");
    EXPECT_EQ(rt->registered_embedding_models(), std::vector<std::string>{"bge-base-en-v1.5"});
    EXPECT_EQ(model_rows(*rt).count("bge-base-en-v1.5"), 1u);

    // A configuration without any model is valid and still opens a store.
    auto none = bootstrap_store(bare_config());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->registered_embedding_models().empty());
}

TEST(Bootstrap, InMemoryDatabaseIsOneDatabaseForEveryHandle) {
    // An empty path, ":memory:" and no path at all must behave alike. The element type is spelled
    // out because it cannot be deduced from a mix of string literals and nullptr.
    for (const char* path : std::initializer_list<const char*>{"", ":memory:", nullptr}) {
        RuntimeConfig config = bare_config();
        // The null entry leaves db_path unset; a path must not be built from a null pointer.
        if (path) config.db_path = std::filesystem::path(path);
        auto rt = bootstrap_store(config);
        ASSERT_TRUE(rt) << rt.error().to_string();
        EXPECT_FALSE(rt->storage().file_backed);
        // A further plain in-memory connection would open its own empty database, so the pool
        // holds no separate readers.
        EXPECT_EQ(rt->storage().pool->reader_count(), 0u);

        auto access = rt->sql_access();
        // This writer stays alive to the end of the loop body, so getting a reader below must work
        // while a writer handle is held.
        auto writer = access->writer();
        ASSERT_TRUE(writer) << writer.error().to_string();
        ASSERT_TRUE((*writer)->execute_script("CREATE TABLE t(x); INSERT INTO t VALUES (41);"));
        // A reader of another clone sees what the writer wrote.
        auto reader = rt->clone().sql_access()->reader();
        ASSERT_TRUE(reader);
        auto x = (*reader)->query_scalar({"SELECT x + 1 FROM t", {}, std::nullopt});
        ASSERT_TRUE(x) << x.error().to_string();
        // The writer stored 41 and the query adds 1. A reader with a database of its own would not
        // even find the table.
        EXPECT_EQ(*(*x)->as_integer(), 42);
        // Transactions need a database file.
        EXPECT_FALSE(access->begin_tx({}));
    }
}

TEST(Runtime, ClonesShareEdgeRulesAndRegistries) {
    auto rt = bootstrap_store(bare_config());
    ASSERT_TRUE(rt);
    // Taken before the rules are set, so finding them here later proves sharing and not copying at
    // the time of the clone.
    const Runtime first = rt->clone();
    EXPECT_TRUE(first.edge_rules().empty());
    const std::vector<EdgeRule> rules = {
        {EdgeEndpoint::entity("person"), EdgeEndpoint::entity("org"), EdgeRelation::PartOf}};
    rt->set_edge_rules(rules);
    EXPECT_EQ(first.edge_rules(), rules);
    EXPECT_EQ(rt->clone().edge_rules(), rules);
    // These compare pointers: registry, pool and gate are the same objects in both handles.
    EXPECT_EQ(first.embedders(), rt->embedders());
    EXPECT_EQ(first.storage().pool, rt->storage().pool);
    EXPECT_EQ(first.config().gate, rt->config().gate);
    // The configuration itself is a copy.
    EXPECT_NE(&first.config(), &rt->config());
}

TEST(Runtime, KindChecks) {
    auto rt = bootstrap_store(bare_config());
    ASSERT_TRUE(rt);
    // No kinds have been registered with this runtime, so any kind passes, even the empty one.
    for (const char* kind : {"note", "anything", ""}) {
        EXPECT_TRUE(rt->check_note_kind(kind));
        EXPECT_TRUE(rt->check_entity_kind(kind));
    }

    // The first argument is only the label used in messages, not a valid kind. That is why
    // check("note") fails below with "unknown note kind note", followed by the valid kinds in the
    // order given.
    const KindRegistry notes("note", {"task", "memory"});
    EXPECT_TRUE(notes.check("memory"));
    auto refused = notes.check("note");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().to_string(), "invalid input: unknown note kind note; valid: task, memory");
    // Kinds are compared with case, so "Person" does not match "person".
    auto case_differs = KindRegistry("entity", {"person"}).check("Person");
    ASSERT_FALSE(case_differs);
    EXPECT_EQ(case_differs.error().to_string(), "invalid input: unknown entity kind Person; valid: person");
}

TEST(Runtime, StoreOpenersShareTheDatabaseAndRefuseBlankNamespaces) {
    // Declared before the runtime and the stores, so it is destroyed after them.
    TempDir dir;
    RuntimeConfig config = bare_config();
    config.db_path = dir.path() / "graph.db";
    auto rt = bootstrap_store(config);
    ASSERT_TRUE(rt) << rt.error().to_string();

    auto notes = rt->note_store("team:alpha-1");
    ASSERT_TRUE(notes) << notes.error().to_string();
    Note note;
    note.id = new_uuid_v4();
    note.namespace_ = "team:alpha-1";
    note.kind = "observation";
    note.status = "active";
    note.content = "kept";
    ASSERT_TRUE((*notes)->upsert_note(note));
    // A store opened through a clone reads the same rows.
    auto again = rt->clone().note_store("team:alpha-1");
    ASSERT_TRUE(again);
    auto read = (*again)->get_note(note.id);
    // The read is checked twice, once for an error and once for a missing row, before the content
    // is used.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->content, "kept");

    auto entities = rt->entity_store("local");
    EXPECT_TRUE(entities) << entities.error().to_string();

    auto events = rt->event_store("team:alpha-1");
    ASSERT_TRUE(events) << events.error().to_string();
    // new_event fills in the id by which the event is read back below.
    Event event = new_event("team:alpha-1", "create", EventKind::Audit, SubstrateKind::Note);
    ASSERT_TRUE((*events)->append_event(event));
    auto event_again = rt->clone().event_store("team:alpha-1");
    ASSERT_TRUE(event_again);
    auto read_event = (*event_again)->get_event(event.id);
    ASSERT_TRUE(read_event && *read_event);
    EXPECT_EQ((*read_event)->verb, "create");

    auto graph = rt->graph_store("team:alpha-1");
    ASSERT_TRUE(graph) << graph.error().to_string();
    GraphEdge edge;
    edge.namespace_ = "team:alpha-1";
    edge.id = new_uuid_v4();
    // Both ends are fresh ids without an entity behind them; upsert_edge stores the edge without
    // requiring that they exist.
    edge.source_id = new_uuid_v4();
    edge.target_id = new_uuid_v4();
    edge.relation = EdgeRelation::PartOf;
    ASSERT_TRUE((*graph)->upsert_edge(edge));
    auto graph_again = rt->clone().graph_store("team:alpha-1");
    ASSERT_TRUE(graph_again);
    auto read_edge = (*graph_again)->get_edge(edge.id);
    ASSERT_TRUE(read_edge && *read_edge);
    EXPECT_EQ((*read_edge)->relation, EdgeRelation::PartOf);

    // A namespace of blanks counts as empty. The refusal comes when the store is opened, before
    // any row is touched, and the message names the kind of store.
    for (const char* blank : {"", "  "}) {
        auto n = rt->note_store(blank);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().to_string(), "sqlite: invalid data: notes namespace must be non-empty");
        auto e = rt->entity_store(blank);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().to_string(), "sqlite: invalid data: entities namespace must be non-empty");
        auto ev = rt->event_store(blank);
        ASSERT_FALSE(ev);
        EXPECT_EQ(ev.error().to_string(), "sqlite: invalid data: events namespace must be non-empty");
        auto g = rt->graph_store(blank);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().to_string(), "sqlite: invalid data: graph namespace must be non-empty");
    }
}

}  // namespace
}  // namespace vantu
