/*
 * Checks that sqlite-vec is usable on connections obtained in different ways: a pool's writer, a
 * pool's reader, a standalone writer and the default pool. The first test races twenty
 * registrations before any database is opened, then asks each connection for the extension's
 * version. The second goes further and runs a nearest-neighbour query on a table it creates.
 */
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vantu/db/bridge.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/vector_extension.hpp"

namespace vantu {
namespace {

// Failure is folded into the returned text, so a failed comparison prints the SQL error. No row,
// or a first column that is not text, gives an empty string.
std::string vec_version(sqlite3* db) {
    auto v = sql_query_row(db, {"SELECT vec_version()", {}, {}});
    if (!v) return "error: " + v.error().to_string();
    return *v && (**v)[0].as_text() ? *(**v)[0].as_text() : "";
}

// Each test runs in a process of its own, so these are first registrations.
TEST(VectorExtensionTest, ConcurrentFirstRegistrations) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) threads.emplace_back(register_vector_extension);
    for (auto& t : threads) t.join();
    EXPECT_EQ(vector_extension_error(), std::nullopt);

    testing::TempDir dir;
    PoolConfig config;
    config.path = dir.file("v.db");
    config.max_readers = 2;
    auto pool = Pool::open(config);
    ASSERT_TRUE(pool);
    {
        auto w = (*pool)->lock_writer();
        EXPECT_EQ(vec_version(w->connection()), "v0.1.9");
    }
    auto r = (*pool)->acquire_reader();
    EXPECT_EQ(vec_version(r->connection()), "v0.1.9");
    auto standalone = open_writer(**pool);
    ASSERT_TRUE(standalone);
    EXPECT_EQ(vec_version(standalone->get()), "v0.1.9");
}

TEST(VectorExtensionTest, DefaultPoolHasTheVectorModule) {
    auto pool = open_default_pool();
    ASSERT_TRUE(pool);
    auto writer = make_pool_writer(*pool);
    ASSERT_TRUE(
        writer->execute_script("CREATE VIRTUAL TABLE v USING vec0(embedding float[2]);"
                               "INSERT INTO v(rowid, embedding) VALUES (1, '[1, 0]'), (2, '[0, 1]');"));
    // The query lies nearer to row 2: its squared distance to [0, 1] is 0.01 + 0.01 = 0.02,
    // against 0.81 + 0.81 = 1.62 to [1, 0].
    auto hit = writer->query_scalar({"SELECT rowid FROM v WHERE embedding MATCH ?1 AND k = 1 ORDER BY distance",
                                     {SqlValue::text("[0.1, 0.9]")},
                                     {}});
    ASSERT_TRUE(hit && *hit) << (hit ? "" : hit.error().to_string());
    EXPECT_EQ(**hit, SqlValue::integer(2));
}

}  // namespace
}  // namespace vantu
