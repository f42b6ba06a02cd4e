/*
 * Checks that each opener in one shared table gives a standalone connection for a pool, or the
 * exact error text expected. The tests loop over that table, so a new row is covered by all of
 * them. They run against an in-memory pool, a database file, and a file deleted after its pool
 * opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "schema_fixture.hpp"
#include "test_support.hpp"
#include "vantu/db/openers.hpp"
#include "vantu/db/pool.hpp"

namespace {

using Opener = std::function<std::expected<vantu::Connection, vantu::StorageError>(const vantu::Pool&)>;

struct Named {
    Opener open;
    // Operation name within the refusal text, also used to label failed assertions with the opener
    // at fault.
    std::string refused_operation;
    std::string failed_open;  // display prefix of a failed open
    // Whether an INSERT through the connection must succeed; false in every current row.
    bool writes;
};

const std::vector<Named>& openers() {
    static const std::vector<Named> all = {
        {vantu::open_note_reader, "note_reader", "backend driver error in Notes during open_note_reader: ", false},
        {vantu::open_entity_reader, "entity_reader",
         "backend driver error in Entities during open_entity_reader: ", false},
        {vantu::open_event_reader, "event_reader", "backend driver error in Events during open_event_reader: ", false},
        {vantu::open_graph_reader, "graph_reader", "backend driver error in Graph during open_graph_reader: ", false},
    };
    return all;
}

TEST(StoreOpeners, InMemoryPoolIsRefused) {
    auto pool = vantu::open_default_pool();
    ASSERT_TRUE(pool) << pool.error().to_string();
    for (const auto& o : openers()) {
        auto r = o.open(**pool);
        ASSERT_FALSE(r) << o.refused_operation;
        // For the first row this is "pool failure during note_reader: " followed by the fixed
        // reason.
        EXPECT_EQ(r.error().to_string(), "pool failure during " + o.refused_operation +
                                             ": in-memory databases do not support standalone connections");
    }
}

TEST(StoreOpeners, FileConnectionsHaveTheStoreProfileAndTheirAccessMode) {
    vantu::testing::TempDir dir;
    vantu::PoolConfig config;
    config.path = dir.file("o.db");
    config.busy_timeout = std::chrono::milliseconds(1500);
    config.max_readers = 1;
    auto pool = vantu::Pool::open(config);
    ASSERT_TRUE(pool) << pool.error().to_string();
    {
        // The table must exist first: without it the INSERT below would fail on any connection and
        // prove nothing about access mode.
        schema_test::RawDb raw(config.path->string());
        raw.exec("CREATE TABLE t (x INTEGER)");
    }
    for (const auto& o : openers()) {
        auto conn = o.open(**pool);
        ASSERT_TRUE(conn) << conn.error().to_string();
        sqlite3* db = conn->get();
        auto scalar = [&](const char* sql) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
            sqlite3_step(stmt);
            auto v = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
            return v;
        };
        // SQLite keeps both settings per connection, not in the file, so each opened connection
        // has to be asked.
        EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1) << o.refused_operation;
        EXPECT_EQ(scalar("PRAGMA synchronous"), 1) << o.refused_operation;  // NORMAL
        int rc = sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
        EXPECT_EQ(rc == SQLITE_OK, o.writes) << o.refused_operation << ": " << sqlite3_errmsg(db);
    }
}

TEST(StoreOpeners, MissingFileIsNotCreated) {
    vantu::testing::TempDir dir;
    vantu::PoolConfig config;
    config.path = dir.file("gone.db");
    config.wal = false;
    auto pool = vantu::Pool::open(config);
    ASSERT_TRUE(pool) << pool.error().to_string();
    // Removed only once the pool is open, so the failure comes from the opener and not from
    // Pool::open.
    std::filesystem::remove(*config.path);
    for (const auto& o : openers()) {
        auto r = o.open(**pool);
        ASSERT_FALSE(r) << o.refused_operation;
        EXPECT_EQ(r.error().to_string(), o.failed_open + "unable to open database file");
        // Checked after each opener, since a file created by one would change what the next one
        // meets.
        EXPECT_FALSE(std::filesystem::exists(*config.path)) << o.refused_operation;
    }
}

}  // namespace
