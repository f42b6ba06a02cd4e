// A fault inside a function that SQLite calls fails the statement that called
// it, and the connection answers the next statement. The fault here is an
// allocation that fails, at each allocation of the statement's functions in
// turn: this program's operator new can be told to throw.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/casefold.hpp"
#include "test_support.hpp"
#include "vantu/db/connection.hpp"
#include "vantu/db/fts_fold.hpp"

namespace {

// The allocations of this thread left before the one that throws; -1 for
// none that throws.
thread_local long fault_test_allocations_left = -1;
thread_local bool fault_test_fired = false;

}  // namespace

void* operator new(std::size_t size) {
    if (fault_test_allocations_left == 0) {
        fault_test_allocations_left = -1;
        fault_test_fired = true;
        throw std::bad_alloc();
    }
    if (fault_test_allocations_left > 0) --fault_test_allocations_left;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vantu {
namespace {

// The statement's first row, as texts, with the allocation `fail_at` of its
// functions throwing (none when absent); its error code instead when it fails.
struct FaultTestRow {
    int rc = SQLITE_OK;
    bool fired = false;
    std::vector<std::string> values;
};

FaultTestRow fault_test_step(sqlite3* db, const std::string& sql, const std::string& words,
                             std::optional<long> fail_at) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_text(st, 1, words.data(), static_cast<int>(words.size()), SQLITE_TRANSIENT);
    fault_test_fired = false;
    fault_test_allocations_left = fail_at.value_or(-1);
    FaultTestRow row;
    row.rc = sqlite3_step(st);
    fault_test_allocations_left = -1;
    row.fired = fault_test_fired;
    if (row.rc == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            row.values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    }
    sqlite3_finalize(st);
    return row;
}

TEST(SqlFunctionFault, AFailedAllocationFailsOnlyItsStatement) {
    testing::TempDir dir;
    auto conn = open_connection(dir.file("faults.db").string(), kWriterOpenFlags);
    ASSERT_TRUE(conn);
    sqlite3* db = conn->get();
    ASSERT_EQ(stores::register_case_fold(db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize='trigram');"
                           "INSERT INTO t VALUES ('The Ⱥ title', 'ȺȺȺȺ abc. By the river stone, abc again')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The excerpt, the whole-word check of two words (which folds the texts
    // whole) and the case folding, all on one row.
    const std::string_view texts[] = {"title", "body"};
    const std::string sql = "SELECT vantu_snippet(t, 1, '[', ']', '...', 8), " + fts_held_call(1, texts) +
                            ", vantu_casefold(title) FROM t WHERE t MATCH 'abc'";
    const std::string words = fts_held_words({"ⱥⱥⱥ", "RIVER"}, false);
    const FaultTestRow whole = fault_test_step(db, sql, words, std::nullopt);
    ASSERT_EQ(whole.rc, SQLITE_ROW) << sqlite3_errmsg(db);
    ASSERT_EQ(whole.values, (std::vector<std::string>{"ȺȺȺȺ [abc]. ...", "1", "the ⱥ title"}));

    // Inside a transaction, as the reads of a request's write group run: a
    // failed statement leaves the transaction and its writes in place.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; CREATE TABLE kept(x); INSERT INTO kept VALUES (1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    long fail_at = 0;
    for (;; ++fail_at) {
        const FaultTestRow row = fault_test_step(db, sql, words, fail_at);
        if (!row.fired) {
            EXPECT_EQ(row.values, whole.values);
            break;
        }
        EXPECT_EQ(row.rc, SQLITE_ERROR) << "allocation " << fail_at;
        EXPECT_EQ(sqlite3_get_autocommit(db), 0) << "allocation " << fail_at;
        EXPECT_EQ(fault_test_step(db, sql, words, std::nullopt).values, whole.values) << "allocation " << fail_at;
    }
    EXPECT_GT(fail_at, 5);  // the functions allocate, so the sweep reached into each
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(fault_test_step(db, "SELECT count(*) FROM kept WHERE ?1 IS NOT NULL", "", std::nullopt).values,
              (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace vantu
