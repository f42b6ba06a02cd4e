/*
 * Checks what the SQL layer promises about binding values, reading rows, running statements,
 * batches and scripts, and reporting errors. The fixture opens a new pool with an empty table t
 * for each test and sends most statements through one pool writer. Results are often nested: the
 * outer layer tells whether the call worked, the inner one whether there was a row. Some tests
 * also lock the pool's writer to look at the connection itself. The UTF-8 test stands apart and
 * calls sanitize_utf8 directly.
 */
#include "test_support.hpp"
#include "vantu/db/bridge.hpp"
#include "vantu/db/exec.hpp"
#include "vantu/db/pool.hpp"

namespace vantu {
namespace {

// Statement semantics on a pool-backed writer over the in-memory database.
class SqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = Pool::open({});
        ASSERT_TRUE(pool);
        pool_ = *pool;
        writer_ = make_pool_writer(pool_);
        // UNIQUE on v gives the tests an easy way to make a statement fail, and an index for the
        // query plan test. With no declared type, v stores values as they are bound.
        ASSERT_TRUE(writer_->execute_script("CREATE TABLE t(id INTEGER PRIMARY KEY, v UNIQUE);"));
    }
    // The function returns a value, so it cannot use ASSERT; on a failure it records one and
    // returns -1, which no real count equals.
    std::int64_t count() {
        auto n = writer_->query_scalar({"SELECT COUNT(*) FROM t", {}, {}});
        EXPECT_TRUE(n && *n);
        return n && *n && (*n)->as_integer() ? *(*n)->as_integer() : -1;
    }

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<SqlWriter> writer_;
};

TEST_F(SqlTest, BindingRoundTrips) {
    auto id = parse_uuid("123E4567E89B12D3A456426614174000");
    ASSERT_TRUE(id);
    // Each `in` is bound and must come back as `out`, with `type` as SQLite's typeof. SQLite has
    // no boolean, JSON, UUID or time type, so these return as integers or text. The first
    // timestamp is 1 s plus 1999 ns, or 1000001.999 microseconds, and the fraction is dropped to
    // give 1000001; -1 ns rounds down to -1, not to 0.
    const struct {
        SqlValue in;
        SqlValue out;
        const char* type;
    } cases[] = {
        {SqlValue::null(), SqlValue::null(), "null"},
        {SqlValue::boolean(true), SqlValue::integer(1), "integer"},
        {SqlValue::boolean(false), SqlValue::integer(0), "integer"},
        {SqlValue::integer(INT64_MIN), SqlValue::integer(INT64_MIN), "integer"},
        {SqlValue::real(1.5), SqlValue::real(1.5), "real"},
        {SqlValue::text(""), SqlValue::text(""), "text"},
        {SqlValue::text("h\xC3\xA9"), SqlValue::text("h\xC3\xA9"), "text"},
        {SqlValue::blob({}), SqlValue::blob({}), "blob"},
        {SqlValue::blob({0, 255}), SqlValue::blob({0, 255}), "blob"},
        {SqlValue::json({{"b", 1}, {"a", {1, "x"}}}), SqlValue::text(R"({"a":[1,"x"],"b":1})"), "text"},
        {SqlValue::uuid(*id), SqlValue::text("123e4567-e89b-12d3-a456-426614174000"), "text"},
        {SqlValue::timestamp(SqlTimestamp(std::chrono::seconds(1) + std::chrono::nanoseconds(1999))),
         SqlValue::integer(1'000'001), "integer"},
        // Before the epoch the microseconds round down.
        {SqlValue::timestamp(SqlTimestamp(std::chrono::nanoseconds(-1))), SqlValue::integer(-1), "integer"},
    };
    for (const auto& c : cases) {
        // Both uses of ?1 share one bound value, so the type reported is that of the value
        // returned.
        auto row = writer_->query_row({"SELECT ?1 AS v, typeof(?1) AS t", {c.in}, {}});
        ASSERT_TRUE(row && *row) << c.in.debug();
        EXPECT_EQ(*(*row)->get("v"), c.out) << c.in.debug();
        EXPECT_EQ(*(*row)->get("t"), SqlValue::text(c.type)) << c.in.debug();
    }
}

TEST_F(SqlTest, ParameterCountIsNotCompared) {
    // A missing element reads as NULL.
    auto v = writer_->query_scalar({"SELECT ?1", {}, {}});
    // The call worked and there is a row; the value in it is NULL.
    ASSERT_TRUE(v && *v);
    EXPECT_TRUE((*v)->is_null());
    // An element past the highest parameter is a range error.
    auto r =
        writer_->query_all({"SELECT ?1, ?2", {SqlValue::integer(1), SqlValue::integer(2), SqlValue::integer(3)}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Driver);
    EXPECT_EQ(r.error().operation, "pool_writer.query_all");
    ASSERT_NE(r.error().source.get<SqliteError>(), nullptr);
    // The driver's own error stays reachable inside the storage error, so callers can test its
    // code.
    EXPECT_EQ(r.error().source.get<SqliteError>()->code, SQLITE_RANGE);
    // Host-parameter limit of every connection.
    EXPECT_TRUE(writer_->query_row({"SELECT ?32766", {}, {}}));
    // 32766 is the highest number a parameter may have, so one more makes the statement itself
    // invalid.
    EXPECT_FALSE(writer_->query_row({"SELECT ?32767", {}, {}}));
}

TEST_F(SqlTest, RowsAndColumns) {
    // Invalid UTF-8 in a TEXT column is replaced; duplicate names are kept in order.
    auto row = writer_->query_row({"SELECT CAST(x'61ff62' AS TEXT) AS a, 2 AS a, NULL", {}, {}});
    ASSERT_TRUE(row && *row);
    ASSERT_EQ((*row)->size(), 3u);
    // The byte FF between a and b becomes U+FFFD. The literal is in two pieces because a b
    // straight after \xBD would be read as another hex digit.
    EXPECT_EQ((**row)[0], SqlValue::text("a\xEF\xBF\xBD"
                                         "b"));
    EXPECT_EQ((*row)->columns[1].first, "a");
    // With two columns named a, a lookup by name finds the first; the second can be reached only
    // by its position.
    EXPECT_EQ(*(*row)->get("a"), (**row)[0]);
    EXPECT_TRUE((**row)[2].is_null());

    const char* five = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT i FROM n";
    // The query yields 1 to 5; query_row takes the first row, and the rest are not an error.
    auto first = writer_->query_row({five, {}, {}});
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first)[0], SqlValue::integer(1));
    auto all = writer_->query_all({five, {}, {}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 5u);

    // Finding no row is a success with an empty inner value, not an error.
    auto none = writer_->query_row({"SELECT 1 WHERE 0", {}, {}});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto scalar_none = writer_->query_scalar({"SELECT 1 WHERE 0", {}, {}});
    ASSERT_TRUE(scalar_none);
    EXPECT_FALSE(*scalar_none);

    // The lookup uses the index behind UNIQUE, which already holds v, so the table itself is not
    // read: a covering index.
    auto plan = writer_->explain_query_plan({"SELECT v FROM t WHERE v = ?1", {SqlValue::integer(1)}, {}});
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->empty());
    ASSERT_NE(plan->front().get("detail"), nullptr);
    EXPECT_NE(plan->front().get("detail")->as_text()->find("USING COVERING INDEX"), std::string::npos);
}

// Bytes that begin a valid sequence but are cut short count as one error: E2 82 gives one
// replacement. Where the second byte can never follow the first, each byte counts alone: ED A0 80
// gives three and F4 90 80 80 gives four.
TEST(Utf8Test, MaximalInvalidSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xE2\x82"
         "a",
         r + "a"},                    // truncated three-byte sequence
        {"\xF0\x9F\x98", r},          // truncated at the end
        {"\xC0\x80", r + r},          // overlong lead byte, lone continuation
        {"\xED\xA0\x80", r + r + r},  // surrogate
        {"\x80\x80"
         "x",
         r + r + "x"},
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.out);
}

TEST_F(SqlTest, Execute) {
    auto n = writer_->execute({"INSERT INTO t(v) VALUES (?1), (?2)", {SqlValue::integer(1), SqlValue::integer(2)}, {}});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    // Only the first statement of the text runs.
    ASSERT_TRUE(writer_->execute({"INSERT INTO t(v) VALUES (3); INSERT INTO t(v) VALUES (4)", {}, {}}));
    // Two rows from the first call and one from the second; the value 4 was never inserted.
    EXPECT_EQ(count(), 3);

    // A statement that returns rows is refused by execute, even though it is valid SQL.
    auto rows = writer_->execute({"SELECT * FROM t", {}, {}});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().to_string(),
              "backend driver error in Sql during pool_writer.execute: Execute returned results - did you mean to "
              "call query?");
    auto dup = writer_->execute({"INSERT INTO t(v) VALUES (1)", {}, {}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(),
              "backend driver error in Sql during pool_writer.execute: UNIQUE constraint failed: t.v");
}

TEST_F(SqlTest, WriterBatchIsAllOrNothing) {
    auto empty = writer_->execute_batch({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);

    auto ok =
        writer_->execute_batch({{"INSERT INTO t(v) VALUES (1)", {}, {}}, {"INSERT INTO t(v) VALUES (2), (3)", {}, {}}});
    ASSERT_TRUE(ok);
    // The count is the sum over the batch: one row, then two.
    EXPECT_EQ(*ok, 3u);

    // 10 goes in, then 1 collides with the row from the batch above. The insert of 10 must be
    // undone and 11 never tried, so the count stays at 3.
    auto bad = writer_->execute_batch({{"INSERT INTO t(v) VALUES (10)", {}, {}},
                                       {"INSERT INTO t(v) VALUES (1)", {}, {}},
                                       {"INSERT INTO t(v) VALUES (11)", {}, {}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().operation, "pool_writer.execute_batch");
    EXPECT_EQ(bad.error().source.to_string(), "UNIQUE constraint failed: t.v");
    EXPECT_EQ(count(), 3);
    // The connection is back in autocommit mode.
    auto w = pool_->lock_writer();
    // Nonzero means no transaction is open; one left open would swallow the writes of whoever uses
    // this connection next.
    EXPECT_NE(sqlite3_get_autocommit(w->connection()), 0);
}

TEST_F(SqlTest, ScriptKeepsWhatRanBeforeAFailure) {
    EXPECT_TRUE(writer_->execute_script(""));
    EXPECT_TRUE(writer_->execute_script("-- nothing but a comment"));
    // Unlike a batch, a script is not undone. The first insert stays, the SELECT is allowed and
    // its rows dropped, the second insert of 1 fails, and 2 is never reached, leaving one row.
    auto r = writer_->execute_script(
        "INSERT INTO t(v) VALUES (1); SELECT * FROM t; INSERT INTO t(v) VALUES (1); "
        "INSERT INTO t(v) VALUES (2);");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation, "pool_writer.execute_script");
    EXPECT_EQ(count(), 1);

    // The statement-by-statement runner used by the standalone handles.
    auto w = pool_->lock_writer();
    EXPECT_TRUE(sql_execute_script(w->connection(), "  "));
    auto s = sql_execute_script(w->connection(),
                                "INSERT INTO t(v) VALUES (5); SELECT 1; INSERT INTO t(v) VALUES (5);"
                                " INSERT INTO t(v) VALUES (6)");
    ASSERT_FALSE(s);
    // The 1 from the first script and the 5 from this one make two rows; 6 came after the failure.
    // The count runs on the connection that w already holds.
    auto n = sql_query_row(w->connection(), {"SELECT COUNT(*) FROM t", {}, {}});
    EXPECT_EQ((**n)[0], SqlValue::integer(2));
}

}  // namespace
}  // namespace vantu
