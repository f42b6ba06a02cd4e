/*
 * Writes a row and reads it back through sql_access, once with pooled handles and once with
 * standalone ones on a database file.
 */
#include "test_support.hpp"
#include "vantu/db/bridge.hpp"
#include "vantu/db/pool.hpp"

namespace vantu {
namespace {

TEST(DbSmokeTest, WriteAndReadThroughEveryHandleKind) {
    testing::TempDir dir;
    for (bool standalone : {false, true}) {
        PoolConfig config;
        if (standalone) config.path = dir.file("smoke.db");
        auto pool = Pool::open(config);
        ASSERT_TRUE(pool) << pool.error().to_string();
        auto access = sql_access(*pool, standalone);
        auto writer = access->writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->execute_script("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"));
        auto n = (*writer)->execute({"INSERT INTO t(v) VALUES (?1)", {SqlValue::text("x")}, {}});
        ASSERT_TRUE(n) << n.error().to_string();
        EXPECT_EQ(*n, 1u);
        // The writer handle is still alive here, so a reader must be available beside it and see
        // the inserted row.
        auto reader = access->reader();
        ASSERT_TRUE(reader);
        auto v = (*reader)->query_scalar({"SELECT v FROM t", {}, {}});
        ASSERT_TRUE(v) << v.error().to_string();
        // The outer result says the query worked, the inner one that it found a row.
        ASSERT_TRUE(*v);
        EXPECT_EQ(**v, SqlValue::text("x"));
    }
}

}  // namespace
}  // namespace vantu
