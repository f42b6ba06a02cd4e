/*
 * Runs the entity store against a real database and checks both what it returns and what it leaves
 * in the columns. Tests build entities in memory, write them through the store, then read them
 * back through it or look at the raw row with SQL, which also serves to plant damaged values and
 * failing triggers. The parameterised tests run once on a file and once in memory. A final test
 * covers refusals and timeouts that depend on how the store reaches its connections.
 */
#include <gtest/gtest.h>

#include <set>

#include "store_fixture.hpp"
#include "vantu/db/entity_store.hpp"

using namespace vantu;
using store_test::DbKind;
using store_test::TestDb;

namespace {

// Each call gets a new id, so two entities with the same name are still separate rows. Both
// timestamps start equal.
Entity make_entity(std::string name, std::int64_t created_at = 1000, std::string ns = "local",
                   std::string kind = "concept", std::vector<std::string> tags = {}) {
    Entity e;
    e.id = new_uuid_v4();
    e.namespace_ = std::move(ns);
    e.kind = std::move(kind);
    e.name = std::move(name);
    e.tags = std::move(tags);
    e.created_at = created_at;
    e.updated_at = created_at;
    return e;
}

// Drops order and duplicates, so callers that care about either need a further check, such as the
// total.
std::set<std::string> entity_names(const std::vector<Entity>& entities) {
    std::set<std::string> out;
    for (const auto& e : entities) out.insert(e.name);
    return out;
}

class EntityStoreTest : public ::testing::TestWithParam<DbKind> {
protected:
    void SetUp() override {
        auto opened = SqliteEntityStore::open(db.backend, "local");
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        store = *opened;
    }
    // Stops only this helper on failure; the test that called it carries on with the failure
    // recorded.
    void put(const Entity& e) {
        auto r = store->upsert_entity(e);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    // Reads the raw row whether or not it is soft-deleted. The col text is pasted into the SELECT,
    // so it may be a whole expression, and SQL NULL comes back as the text NULL.
    std::string column(const Entity& e, const std::string& col) {
        return db.scalar("SELECT " + col + " FROM entities WHERE id = '" + format_uuid(e.id) + "'");
    }

    // Declared before the store so that it is destroyed after it.
    TestDb db{GetParam()};
    std::shared_ptr<EntityStore> store;
};

TEST_P(EntityStoreTest, RoundTripAndStoredForms) {
    // The quote and the backslash need escaping in the stored JSON, which the raw column check
    // below confirms.
    Entity full = make_entity("Graph theory", 5, "team", "concept", {"say \"hi\"", "back\\slash"});
    full.entity_type = "field";
    full.description = "edges and nodes";
    full.properties = nlohmann::json{{"b", 1}, {"a", 2}};
    full.deleted_at.reset();
    full.merged_into = new_uuid_v4();
    full.merge_event_id = new_uuid_v4();
    put(full);
    // The first star unwraps the result, the second the optional that is empty when no entity is
    // found.
    EXPECT_EQ(**store->get_entity(full.id), full);
    EXPECT_EQ(column(full, "tags"), R"(["say \"hi\"","back\\slash"])");
    // The object was built with b first; nlohmann::json keeps its keys sorted, so the stored text
    // begins with a.
    EXPECT_EQ(column(full, "properties"), R"({"a":2,"b":1})");
    EXPECT_EQ(column(full, "merged_into"), format_uuid(*full.merged_into));

    // Unset optional fields are stored as NULL, whereas an empty tag list is stored as an empty
    // JSON array.
    Entity bare = make_entity("bare");
    put(bare);
    EXPECT_EQ(column(bare, "tags"), "[]");
    EXPECT_EQ(column(bare, "merged_into IS NULL AND merge_event_id IS NULL AND properties IS NULL"), "1");
    EXPECT_EQ(**store->get_entity(bare.id), bare);

    // A properties text that is a bare number reads back as that JSON number.
    db.exec("UPDATE entities SET properties = '5' WHERE id = '" + format_uuid(bare.id) + "'");
    EXPECT_EQ((*store->get_entity(bare.id))->properties, nlohmann::json(5));
}

TEST_P(EntityStoreTest, UpsertMovesAndRevivesAndKeepsReferencingRows) {
    // Detects an upsert that deletes and inserts again: the cascade would remove the child row and
    // the count at the end would be 0 instead of 1.
    db.exec("CREATE TABLE entity_children (entity_id TEXT REFERENCES entities(id) ON DELETE CASCADE)");
    Entity e = make_entity("e", 1, "old", "concept", {"x"});
    e.merged_into = new_uuid_v4();
    put(e);
    db.exec("INSERT INTO entity_children VALUES ('" + format_uuid(e.id) + "')");
    // Changes the stored row, not the local e, whose deleted_at stays unset. Writing a copy of e
    // later therefore revives the entity.
    ASSERT_TRUE(*store->delete_entity(e.id, DeleteMode::Soft));
    EXPECT_FALSE(store->get_entity(e.id)->has_value());

    Entity moved = e;
    moved.namespace_ = "new";
    moved.tags = {};
    // An upsert must also clear columns: the earlier merged_into may not survive when the new
    // value is unset.
    moved.merged_into.reset();
    put(moved);
    EXPECT_EQ(**store->get_entity(e.id), moved);
    // The row has changed namespace and was not copied, so the old one is now empty.
    EXPECT_EQ(*store->count_entities("old", {}), 0u);
    EXPECT_EQ(*store->count_entities("new", {}), 1u);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM entity_children"), "1");
}

TEST_P(EntityStoreTest, BatchCountsAFailingEntityAndCommitsTheOthers) {
    // ABORT undoes the failing statement alone and leaves the transaction open, so the batch can
    // go on with the entities after it.
    db.exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON entities WHEN NEW.kind = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'bad entity refused'); END");
    // An empty batch succeeds with all counts at zero.
    EXPECT_EQ(*store->upsert_entities({}), (BatchWriteSummary{"", 0, 0, 0}));
    Entity a = make_entity("a"), b = make_entity("b", 1, "local", "bad"), c = make_entity("c");
    // Of the three, b is refused: attempted 3, affected 2, failed 1. The position in the middle
    // shows that c is still written.
    auto r = store->upsert_entities({a, b, c});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->attempted, 3u);
    EXPECT_EQ(r->affected, 2u);
    EXPECT_EQ(r->failed, 1u);
    EXPECT_NE(r->first_error.find("bad entity refused"), std::string::npos);
    EXPECT_EQ(*store->count_entities("local", {}), 2u);

    // ROLLBACK ends the whole transaction, so there is nothing left to continue in and the batch
    // must fail as a whole.
    db.exec(
        "CREATE TRIGGER roll_back BEFORE INSERT ON entities WHEN NEW.kind = 'fatal' "
        "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END");
    auto stopped = store->upsert_entities({make_entity("d"), make_entity("e", 1, "local", "fatal"), make_entity("f")});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().operation, "upsert_entities");
    // Still a and c: the entity d, written before the fatal one, went with the rollback.
    EXPECT_EQ(*store->count_entities("local", {}), 2u);
}

TEST_P(EntityStoreTest, DeleteModes) {
    // Belongs to another namespace than the one the store was opened with, yet the deletes below
    // find it, as they go by id.
    Entity e = make_entity("e", 1, "elsewhere");
    put(e);
    // An unknown id is not an error; the result is false for nothing deleted.
    EXPECT_FALSE(*store->delete_entity(new_uuid_v4(), DeleteMode::Soft));
    ASSERT_TRUE(*store->delete_entity(e.id, DeleteMode::Soft));
    std::string first = column(e, "deleted_at");
    EXPECT_NE(first, "NULL");
    // A soft delete sets deleted_at and leaves updated_at alone.
    EXPECT_EQ(column(e, "updated_at"), "1");
    // Deleting softly again changes nothing, so the first deletion time is kept.
    EXPECT_FALSE(*store->delete_entity(e.id, DeleteMode::Soft));
    EXPECT_EQ(column(e, "deleted_at"), first);
    // A hard delete still finds a row that is already soft-deleted.
    EXPECT_TRUE(*store->delete_entity(e.id, DeleteMode::Hard));
    EXPECT_FALSE(*store->delete_entity(e.id, DeleteMode::Hard));
}

TEST_P(EntityStoreTest, Filters) {
    Entity abc = make_entity("abc", 1, "local", "concept", {"graph"});
    // As a LIKE wildcard the underscore in the prefix a_c would also match abc; as a literal it
    // matches this name alone.
    Entity a_c = make_entity("a_cdef", 2, "local", "person", {"GRAPH", "Été"});
    Entity pct = make_entity("50% off", 3, "local", "concept", {"été"});
    pct.entity_type = "offer";
    Entity back = make_entity("a\\b", 4, "local", "concept");
    // Shares its name and tag with abc but lies in another namespace. Should it leak into a
    // result, the set of names would not show it, but the total and the count would.
    Entity other = make_entity("abc", 5, "other", "concept", {"graph"});
    for (const auto& e : {abc, a_c, pct, back, other}) put(e);
    // Starts with abc and is soft-deleted, so the prefix and id cases would find it if deleted
    // rows were not left out.
    Entity gone = make_entity("abc gone", 6);
    put(gone);
    ASSERT_TRUE(*store->delete_entity(gone.id, DeleteMode::Soft));

    struct Case {
        std::string label;
        EntityFilter filter;
        std::set<std::string> expected;
    };
    auto prefix = [](std::string p) {
        EntityFilter f;
        f.name_prefix = std::move(p);
        return f;
    };
    auto named = [](std::string n) {
        EntityFilter f;
        f.name_equal = std::move(n);
        return f;
    };
    // One matching tag is enough. Case is ignored beyond ASCII too: ÉTÉ finds both Été and été,
    // which SQLite's built-in case folding does not do.
    auto tags = [](std::vector<std::string> t) {
        EntityFilter f;
        f.tags = std::move(t);
        return f;
    };
    EntityFilter ids;
    ids.ids = {abc.id, other.id, gone.id};
    EntityFilter kinds;
    // The capital in Concept makes it match nothing, since kinds are compared exactly.
    kinds.kinds = {"person", "Concept"};
    EntityFilter types;
    types.entity_types = {"offer"};
    // The prefix alone would give abc, a_cdef and a\b; the kind then removes a_cdef, which is a
    // person.
    EntityFilter combined = prefix("A");
    combined.kinds = {"concept"};

    std::vector<Case> cases = {
        {"empty filter", {}, {"abc", "a_cdef", "50% off", "a\\b"}},
        {"ids", ids, {"abc"}},
        {"kinds exact", kinds, {"a_cdef"}},
        {"entity types", types, {"50% off"}},
        {"underscore is literal", prefix("a_c"), {"a_cdef"}},
        {"percent is literal", prefix("50%"), {"50% off"}},
        {"backslash is literal", prefix("a\\"), {"a\\b"}},
        {"prefix ignores ASCII case", prefix("ABC"), {"abc"}},
        {"name ignores ASCII case", named("ABC"), {"abc"}},
        {"name is whole", named("a_c"), {}},
        {"name wildcards are literal", named("50%"), {}},
        {"empty prefix", prefix(""), {"abc", "a_cdef", "50% off", "a\\b"}},
        {"tags ignore case", tags({"Graph"}), {"abc", "a_cdef"}},
        {"non-ASCII capital", tags({"ÉTÉ"}), {"a_cdef", "50% off"}},
        {"any listed tag", tags({"none", "été"}), {"a_cdef", "50% off"}},
        {"conditions combine", combined, {"abc", "a\\b"}},
    };
    for (const auto& c : cases) {
        // The window is offset 0 and limit 50, wide enough for every match, so the total, the
        // count and the number of names must agree.
        auto page = store->query_entities("local", c.filter, {0, 50, true});
        ASSERT_TRUE(page.has_value()) << c.label << ": " << page.error().to_string();
        EXPECT_EQ(entity_names(page->items), c.expected) << c.label;
        EXPECT_EQ(page->total, c.expected.size()) << c.label;
        EXPECT_EQ(*store->count_entities("local", c.filter), c.expected.size()) << c.label;
    }
}

TEST_P(EntityStoreTest, PagesNewestFirst) {
    // Creation times run from 10 to 13, so the order is e3, e2, e1, e0. Skipping one and taking
    // two gives e2 and e1.
    for (int i = 0; i < 4; ++i) put(make_entity("e" + std::to_string(i), 10 + i));
    auto page = store->query_entities("local", {}, {1, 2, true});
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->items[0].name, "e2");
    EXPECT_EQ(page->items[1].name, "e1");
    EXPECT_EQ(page->total, 4u);
    // A limit of zero and an offset past the end both give no items, but the total still counts
    // all four.
    for (PageRequest window : {PageRequest{0, 0, true}, PageRequest{10, 2, true}}) {
        auto w = store->query_entities("local", {}, window);
        EXPECT_TRUE(w->items.empty());
        EXPECT_EQ(w->total, 4u);
    }
}

TEST_P(EntityStoreTest, DeletedIdsAndLabelsOfListedEntities) {
    Entity live = make_entity("live"), gone = make_entity("gone"), other_live = make_entity("o-live", 1, "other"),
           other_gone = make_entity("o-gone", 1, "other", "person");
    for (const Entity& e : {live, gone, other_live, other_gone}) put(e);
    ASSERT_TRUE(*store->delete_entity(gone.id, DeleteMode::Soft));
    ASSERT_TRUE(*store->delete_entity(other_gone.id, DeleteMode::Soft));

    // More ids than one statement binds, the known ones at both ends.
    std::vector<Uuid> ids = {gone.id, live.id};
    // Makes 1104 ids with the four known ones, so results from the first and the last statement
    // have to be joined.
    for (int i = 0; i < 1100; ++i) ids.push_back(new_uuid_v4());
    ids.push_back(other_gone.id);
    ids.push_back(other_live.id);

    struct Case {
        const char* name;
        std::vector<Uuid> ids;
        std::set<Uuid> deleted;        // whatever the namespace
        std::set<std::string> labels;  // of namespace "local": "name/kind/deleted"
    };
    const Case cases[] = {
        {"no ids", {}, {}, {}},
        {"unknown ids", {new_uuid_v4(), new_uuid_v4()}, {}, {}},
        {"mixed", ids, {gone.id, other_gone.id}, {"live/concept/0", "gone/concept/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto deleted = store->deleted_entity_ids(c.ids);
        ASSERT_TRUE(deleted) << deleted.error().to_string();
        // Compared as sets because the order of the returned ids is not part of the check.
        EXPECT_EQ(std::set<Uuid>(deleted->begin(), deleted->end()), c.deleted);
        // Takes a namespace, unlike the call above, and reports soft-deleted entities with a flag
        // instead of hiding them.
        auto labels = store->entity_labels("local", c.ids);
        ASSERT_TRUE(labels) << labels.error().to_string();
        std::set<std::string> shown;
        for (const RecordLabel& l : *labels)
            shown.insert(l.name.value_or("?") + "/" + l.kind + "/" + (l.deleted ? "1" : "0"));
        EXPECT_EQ(shown, c.labels);
    }
}

TEST_P(EntityStoreTest, UndecodableColumnsFailTheRead) {
    Entity e = make_entity("e");
    put(e);
    std::string id = format_uuid(e.id);
    // The first text is valid JSON but holds numbers, not strings; the second is not JSON. The
    // inner quotes belong to the SQL literal.
    for (std::string tags : {"'[1,2]'", "'not json'"}) {
        db.exec("UPDATE entities SET tags = " + tags + " WHERE id = '" + id + "'");
        // One unreadable row fails the whole query; it is not skipped.
        auto r = store->query_entities("local", {}, {0, 10});
        ASSERT_FALSE(r.has_value()) << tags;
        EXPECT_NE(r.error().to_string().find("Conversion error from type Text at index: 7"), std::string::npos)
            << r.error().to_string();
        EXPECT_EQ(r.error().operation, "query_entities");
    }
    // The tags are repaired in the same update, so that the error can come from merged_into alone.
    db.exec("UPDATE entities SET tags = '[]', merged_into = 'abc' WHERE id = '" + id + "'");
    auto bad_merge = store->get_entity(e.id);
    ASSERT_FALSE(bad_merge.has_value());
    EXPECT_NE(bad_merge.error().to_string().find("index: 11, invalid length: found 3"), std::string::npos)
        << bad_merge.error().to_string();
}

// Runs each parameterised test above on both kinds of database.
INSTANTIATE_TEST_SUITE_P(Db, EntityStoreTest, ::testing::Values(DbKind::File, DbKind::Memory), store_test::kind_name);

TEST(EntityStoreFrame, WriterTimeoutAndInMemoryRefusal) {
    // The short writer timeout reappears in the message expected below.
    TestDb db(DbKind::Memory, std::chrono::milliseconds(30));
    ASSERT_TRUE(SqliteEntityStore::open(db.backend, "local").has_value());
    // Built directly, with the flag that asks for standalone connections, which a database in
    // memory cannot give.
    SqliteEntityStore store(StoreBackend{db.backend.pool, true});
    EXPECT_EQ(store.get_entity(new_uuid_v4()).error().to_string(),
              "pool failure during entity_reader: in-memory databases do not support standalone connections");
    EXPECT_EQ(store.count_entities("local", {}).error().message,
              "in-memory databases do not support standalone connections");
    // Keeps the writer busy until the test ends, so both writes below time out.
    store_test::WriterHeld held(*db.backend.pool);
    // The write fails on the timeout, not on the refusal the reads met, so it waits for the pool's
    // writer even with the standalone flag set.
    EXPECT_EQ(store.upsert_entity(make_entity("x")).error().to_string(),
              "backend driver error in Entities during upsert_entity: invalid data: timed out after 30ms waiting for "
              "sqlite writer connection");
    EXPECT_EQ(store.delete_entity(new_uuid_v4(), DeleteMode::Hard).error().operation, "delete_entity_hard");
}

}  // namespace
