// Raw SQLite connections and small query helpers for the schema tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace schema_test {

// An in-memory (or file) database with foreign keys on and the vec0 module loaded.
class RawDb {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so problems are
    // recorded with ADD_FAILURE and construction goes on.
    explicit RawDb(const std::string& path = ":memory:") {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open failed";
        exec("PRAGMA foreign_keys=ON");
        // SQLite refuses to load extensions until this is switched on for the connection.
        sqlite3_enable_load_extension(db_, 1);
        char* err = nullptr;
        if (sqlite3_load_extension(db_, VANTU_VEC_SO, "sqlite3_vec_init", &err) != SQLITE_OK) {
            ADD_FAILURE() << "vec0: " << (err ? err : "?");
            // SQLite allocated the message, so its own free function must release it.
            sqlite3_free(err);
        }
    }
    // The destructor closes the handle, so a copy would close it a second time. This also rules
    // out moving; pass a reference.
    RawDb(const RawDb&) = delete;
    ~RawDb() { sqlite3_close(db_); }
    sqlite3* get() const { return db_; }
    // Lets a RawDb be passed straight to functions that take a sqlite3*, such as run_migrations.
    operator sqlite3*() const { return db_; }

    // Runs every statement in the text and stops at the first that fails. An error fails the
    // running test but does not throw, so the caller carries on.
    void exec(const std::string& sql) const {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
            sqlite3_free(err);
        }
    }

    // Every row of a query, each value rendered as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) const {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        // Compiles only the first statement of the text. On an error SQLite leaves stmt null, so
        // returning early leaks nothing.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // The pointer is good only until the next step or finalize, so the text is copied
                // into the row at once.
                auto* t = sqlite3_column_text(stmt, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        // Needed before the destructor runs: sqlite3_close refuses to close a connection that
        // still has statements.
        sqlite3_finalize(stmt);
        return out;
    }

    // First column of every row.
    std::vector<std::string> column(const std::string& sql) const {
        std::vector<std::string> out;
        for (auto& r : rows(sql)) out.push_back(r.at(0));
        return out;
    }

    std::string scalar(const std::string& sql) const {
        auto r = rows(sql);
        return r.empty() ? std::string("<none>") : r.at(0).at(0);
    }

    std::vector<std::string> columns_of(const std::string& table) const {
        // Ordering by cid gives the columns in table order, ready to compare with the lists below.
        // A table that does not exist gives an empty list.
        return column("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    }

    bool has_object(const std::string& type, const std::string& name) const {
        // rows() renders values as text, so the count is compared with the string "1".
        return scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='" + type + "' AND name='" + name + "'") == "1";
    }

private:
    sqlite3* db_ = nullptr;
};

// Column orders shared by migrated tables and those the store constructors make.
inline const std::vector<std::string> kNoteColumns = {
    "id",           "namespace",  "kind",       "status",     "name",       "content",   "salience",
    "decay_factor", "expires_at", "properties", "created_at", "updated_at", "deleted_at"};
inline const std::vector<std::string> kEdgeColumns = {"namespace",  "id",       "source_id",     "target_id",
                                                      "relation",   "weight",   "created_at",    "updated_at",
                                                      "deleted_at", "metadata", "target_backend"};
inline const std::vector<std::string> kObservationColumns = {"event_id", "entity_id", "referent_kind", "role",
                                                             "position"};

}  // namespace schema_test
