// Pools and backends over a temporary database file or an in-memory database
// for the record store tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/db/schema.hpp"

namespace store_test {

enum class DbKind { File, Memory };

inline std::string kind_name(const ::testing::TestParamInfo<DbKind>& info) {
    return info.param == DbKind::File ? "File" : "Memory";
}

// A fresh database: a file in its own temporary folder (standalone backend) or
// an in-memory one (pooled backend), as the runtime would open them.
class TestDb {
public:
    explicit TestDb(DbKind kind, std::chrono::milliseconds acquire_timeout = std::chrono::seconds(5)) {
        vantu::PoolConfig config;
        config.acquire_timeout = acquire_timeout;
        config.max_readers = 2;
        if (kind == DbKind::File) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "vantu-store-XXXXXX").string();
            dir_ = mkdtemp(tmpl.data());
            config.path = dir_ / "store.db";
        }
        auto pool = vantu::Pool::open(config);
        if (!pool) {
            ADD_FAILURE() << pool.error().to_string();
            return;
        }
        backend.pool = *pool;
        backend.standalone = kind == DbKind::File;
    }
    ~TestDb() {
        backend.pool.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Runs SQL on the pool's writer (setup of triggers, tables, damaged rows).
    void exec(const std::string& sql) const {
        auto guard = backend.pool->lock_writer();
        ASSERT_TRUE(guard.has_value());
        char* err = nullptr;
        if (sqlite3_exec(guard->connection(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
            sqlite3_free(err);
        }
    }

    // First column of the first row, as text ("NULL" for NULL, "<none>" without a row).
    std::string scalar(const std::string& sql) const {
        auto guard = backend.pool->lock_writer();
        if (!guard) return "<no writer>";
        sqlite3_stmt* stmt = nullptr;
        std::string out = "<none>";
        if (sqlite3_prepare_v2(guard->connection(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(guard->connection());
            return out;
        }
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            auto* t = sqlite3_column_text(stmt, 0);
            out = t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        sqlite3_finalize(stmt);
        return out;
    }

    vantu::StoreBackend backend;

private:
    std::filesystem::path dir_;
};

using WriterHeld = vantu::testing::WriterHeld;

}  // namespace store_test
