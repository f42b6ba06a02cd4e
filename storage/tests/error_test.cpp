/*
 * Pins down the exact wording of storage and database errors and how an error keeps the one that
 * caused it. The first tests are tables pairing a built error with its expected text, so a change
 * of wording shows up as a failed row. The last test builds a chain, from SQLite error to database
 * error to storage error to an outer storage error, and checks both lookup by type and the
 * combined message.
 */
#include <gtest/gtest.h>

#include "vantu/storage/error.hpp"

namespace vantu {
namespace {

using Cap = StorageCapability;

TEST(StorageErrorTest, CapabilityNames) {
    // Matched with `names` by position, so both lists must keep the same order and length, and the
    // loop bound of 8 must change with them.
    const Cap all[] = {Cap::Sql,    Cap::Notes,   Cap::Entities, Cap::Graph,
                       Cap::Events, Cap::Vectors, Cap::Sparse,   Cap::Text};
    const char* names[] = {"Sql", "Notes", "Entities", "Graph", "Events", "Vectors", "Sparse", "Text"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(to_string(all[i]), names[i]);
}

TEST(StorageErrorTest, DisplayTexts) {
    const struct {
        StorageError error;
        const char* text;
    } cases[] = {
        {StorageError::not_found(Cap::Notes, "note", "abc"), "Notes resource not found: note (abc)"},
        {StorageError::already_exists(Cap::Entities, "entity", "k"), "Entities resource already exists: entity (k)"},
        {StorageError::conflict(Cap::Graph, "link", "cycle"), "conflict in Graph during link: cycle"},
        {StorageError::invalid_input(Cap::Notes, "query_notes_filtered", "bad path"),
         "invalid input for Notes during query_notes_filtered: bad path"},
        // Operation after a colon, message in parentheses.
        {StorageError::unsupported(Cap::Sparse, "search", "no index"),
         "unsupported operation for Sparse: search (no index)"},
        {StorageError::pool("reader", "gone"), "pool failure during reader: gone"},
        // Only the operation, no colon.
        {StorageError::timeout("pool_writer.execute"), "timeout during pool_writer.execute"},
        {StorageError::transaction("commit", "connection already consumed"),
         "sql transaction failure during commit: connection already consumed"},
        {StorageError::serialization(Cap::Events, "bad json"), "serialization failure in Events: bad json"},
        {StorageError::index_maintenance(Cap::Text, "rebuild"), "index maintenance failure in Text: rebuild"},
        {StorageError::driver(Cap::Sql, "pool_reader.query_row", SqliteError::from_code(1, "no such table: t")),
         "backend driver error in Sql during pool_reader.query_row: no such table: t"},
        {StorageError::driver(Cap::Sql, "pool_writer.execute",
                              DbError::invalid_data("timed out after 5s waiting for sqlite writer connection")),
         "backend driver error in Sql during pool_writer.execute: invalid data: timed out after 5s waiting for "
         "sqlite writer connection"},
    };
    // EXPECT rather than ASSERT, so one wrong text doesn't hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StorageErrorTest, DbErrorDisplayTexts) {
    const struct {
        DbError error;
        // Owns its text, unlike the table above, because the io row joins its expected text at run
        // time from the platform's own message.
        std::string text;
    } cases[] = {
        {DbError::from_sqlite(
             SqliteError::from_code(5, "Pool exhausted: no reader available after 5s (max_readers=8)")),
         "sqlite error: Pool exhausted: no reader available after 5s (max_readers=8)"},
        // Without a driver message the code and its description stand in.
        {DbError::from_sqlite(SqliteError::from_code(18)),
         "sqlite error: Error code 18: String or BLOB exceeds size limit"},
        {DbError::invalid_data("x"), "invalid data: x"},
        {DbError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "io error: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
        // An empty message still ends with the colon and blank.
        {DbError::migration(17, ""), "migration v17 failed: "},
        {DbError::migration(1, "boom"), "migration v1 failed: boom"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StorageErrorTest, SourcesAreKeptAndReachable) {
    auto db = DbError::from_sqlite(SqliteError::from_code(2067, "UNIQUE constraint failed: t.id"));
    // ASSERT ends the test here if the source is empty, before the next line dereferences it.
    ASSERT_TRUE(db.source());
    EXPECT_EQ(db.source()->to_string(), "UNIQUE constraint failed: t.id");
    // Neither of these wraps another error, so there is no source to reach.
    EXPECT_FALSE(DbError::migration(3, "x").source());
    EXPECT_FALSE(DbError::invalid_data("x").source());

    auto err = StorageError::driver(Cap::Notes, "upsert_note", db);
    const DbError* inner = err.source.get<DbError>();
    ASSERT_NE(inner, nullptr);
    // Built from extended code 2067, yet the primary code is kept: 2067 = 8 * 256 + 19, and the
    // low byte 19 is SQLite's constraint failure.
    EXPECT_EQ(inner->sqlite.code, 19);
    // Lookup by type matches only the directly held error; the SQLite error sits one level further
    // down, inside the DbError.
    EXPECT_EQ(err.source.get<SqliteError>(), nullptr);

    // A storage error can itself be the source of another.
    auto outer = StorageError::driver(Cap::Sql, "outer", err);
    // Each level puts its own prefix before the text of its source, so the innermost SQLite
    // message comes last.
    EXPECT_EQ(outer.to_string(),
              "backend driver error in Sql during outer: backend driver error in Notes during upsert_note: "
              "sqlite error: UNIQUE constraint failed: t.id");
    // The debug form names the variant and quotes its field, unlike the display text, which would
    // be "timeout during op".
    EXPECT_EQ(StorageError::timeout("op").debug(), "Timeout { operation: \"op\" }");
}

}  // namespace
}  // namespace vantu
