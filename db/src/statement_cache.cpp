/*
 * Keeps idle prepared statements in a multimap per connection, keyed by their SQL text. prepare
 * moves one out or compiles a new one, the caller holds it until release stores or finalises it,
 * and forget empties the connection's list. One mutex guards the lists of all connections, while
 * compiling and finalising happen outside it.
 */
#include "statement_cache.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantu::stmt_cache {

namespace {

// Idle statements a connection keeps; statements of texts built per call
// (lists of ids) beyond it are finalised instead.
constexpr std::size_t kIdlePerConnection = 96;

struct IdleStatements {
    std::unordered_multimap<std::string, sqlite3_stmt*> by_text;
};

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<sqlite3*, IdleStatements>& idle_lists() {
    // Never destroyed, so a connection closed during static destruction still finds the map.
    static auto* lists = new std::unordered_map<sqlite3*, IdleStatements>();
    return *lists;
}

}  // namespace

int prepare(sqlite3* db, std::string_view sql, sqlite3_stmt** out) {
    *out = nullptr;
    {
        std::lock_guard lock(cache_mutex());
        auto list = idle_lists().find(db);
        if (list != idle_lists().end()) {
            auto it = list->second.by_text.find(std::string(sql));
            if (it != list->second.by_text.end()) {
                *out = it->second;
                // Taken out while in use, so two overlapping users of one text get separate
                // statements; both may come back, hence the multimap.
                list->second.by_text.erase(it);
                return SQLITE_OK;
            }
        }
    }
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, out, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(*out);
        *out = nullptr;
    }
    return rc;
}

void release(sqlite3_stmt* stmt) {
    if (!stmt) return;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3* db = sqlite3_db_handle(stmt);
    const char* text = sqlite3_sql(stmt);
    {
        std::lock_guard lock(cache_mutex());
        auto& list = idle_lists()[db];
        // With 96 statements idle, the next one falls through to sqlite3_finalize.
        if (text && list.by_text.size() < kIdlePerConnection) {
            list.by_text.emplace(text, stmt);
            return;
        }
    }
    sqlite3_finalize(stmt);
}

void forget(sqlite3* db) {
    std::vector<sqlite3_stmt*> dropped;
    {
        std::lock_guard lock(cache_mutex());
        auto list = idle_lists().find(db);
        if (list == idle_lists().end()) return;
        for (auto& [text, stmt] : list->second.by_text) dropped.push_back(stmt);
        idle_lists().erase(list);
    }
    for (sqlite3_stmt* stmt : dropped) sqlite3_finalize(stmt);
}

}  // namespace vantu::stmt_cache
