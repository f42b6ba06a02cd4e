// The real server on a database file while another process holds the
// database's write lock for longer than a busy wait (30 s): when its input
// ends it exits within one busy wait and a few seconds, with a background
// index load pending or with a full audit queue, and counts in its log every
// audit event it could not write; a create sent meanwhile waits for the lock
// once, not behind the audit writer's wait as well. The file passes the
// administrator's check afterwards.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/folder.hpp"
#include "support/mcp_session.hpp"

using nlohmann::json;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::McpSession;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The server's wait for another process's lock.
constexpr auto kBusyWait = std::chrono::seconds(30);
// What an exit or an answer may take beyond one busy wait.
constexpr auto kFewSeconds = std::chrono::seconds(8);
constexpr const char* kLockedModel = "all-minilm-l6-v2";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The write lock of a database file, held by a connection of this process
// (another process to the server) from construction until release().
class WriteLockHolder {
public:
    explicit WriteLockHolder(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
        sqlite3_busy_timeout(db_, 30000);
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLockHolder() {
        release();
        sqlite3_close(db_);
    }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    bool held() const { return held_; }
    void release() {
        if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        held_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

class LockedExitTest : public vantu::mcp::testing::FolderTest {
protected:
    LockedExitTest() : FolderTest("locked-exit"), db_(dir_ / "graph.db") {}

    std::unique_ptr<McpSession> start_server(std::vector<std::string> packs, bool embed) const {
        McpProcessOptions options;
        options.program = VANTU_MCP_BIN;
        options.args = {"--db", db_.string()};
        for (const std::string& pack : packs) options.args.insert(options.args.end(), {"--pack", pack});
        if (!embed) options.args.push_back("--no-embed");
        options.cwd = dir_;
        options.env = vantu::mcp::testing::server_env(
            dir_, embed ? std::optional<std::string>(kLockedModel) : std::optional<std::string>());
        options.stderr_file = dir_ / "stderr.log";
        return vantu::mcp::testing::started_session(options);
    }

    std::string log_text() const {
        std::ifstream in(dir_ / "stderr.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The sum of the counts of the lines that log audit events as lost.
    std::uint64_t audit_events_logged_lost() const {
        static const std::regex lost("audit event store write failed[^\\n]*? events=(\\d+)");
        const std::string text = log_text();
        std::uint64_t sum = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), lost), end; it != end; ++it)
            sum += std::stoull((*it)[1].str());
        return sum;
    }

    std::int64_t count_rows(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 30000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }

    // Waits (at most 30 s) until the query counts `n` rows.
    bool rows_reach(const std::string& sql, std::int64_t n) const {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (count_rows(sql) != n) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void exec_on_file(const std::string& sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    // The administrator's check of the file and SQLite's own.
    void expect_file_sound() const {
        const std::string command = std::string(VANTUCTL_BIN) + " db check --db " + db_.string() + " 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        EXPECT_EQ(::pclose(pipe), 0) << output;
        EXPECT_NE(output.find("\"current\":true"), std::string::npos) << output;

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    const fs::path db_;
};

void expect_all_ok(const json& entries, const std::string& label) {
    ASSERT_TRUE(entries.is_array()) << label << ": " << entries.dump();
    for (const json& e : entries) EXPECT_EQ(e.value("ok", false), true) << label << ": " << e.dump();
}

// A search after a restart finds no stored graph and starts loading one in
// the background; the load needs the writer for the namespace's vector table,
// which another process holds. The server's input ends: the load gives up,
// the audit events get one last try, and the server exits in time, saying
// how many events it could not write.
TEST_F(LockedExitTest, ExitsWithinOneBusyWaitWithABackgroundLoadPending) {
    {
        auto first = start_server({"kg", "knowledge"}, true);
        json atoms = json::array();
        const std::vector<std::string> words = {"table near the window", "стол у окна", "窗边的桌子",
                                                "طاولة قرب النافذة", "harbour lantern"};
        for (int i = 0; i < 60; ++i)
            atoms.push_back({{"slug", "atom-" + std::to_string(i)},
                             {"name", "Atom " + std::to_string(i)},
                             {"content", words[static_cast<std::size_t>(i) % words.size()] + " " + std::to_string(i)}});
        expect_all_ok(
            first->request(json::array({{{"tool", "knowledge.upsert_atoms"}, {"args", {{"atoms", atoms}}}}}).dump()),
            "upsert");
        expect_all_ok(first->request("knowledge.index()"), "index");
    }
    // As after a restart with no stored graph: the next search loads one.
    exec_on_file("DELETE FROM retrieval_snapshots");

    auto server = start_server({"kg", "knowledge"}, true);
    WriteLockHolder lock(db_);
    ASSERT_TRUE(lock.held());
    const auto asked = Clock::now();
    expect_all_ok(server->request(R"([knowledge.search(query="table near"), stats(), stats()])"), "search");
    EXPECT_LT(seconds_since(asked), 10.0) << "the search waited for the lock";
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto closed = Clock::now();
    EXPECT_EQ(server->finish(), 0);
    EXPECT_LT(seconds_since(closed), std::chrono::duration<double>(kBusyWait + kFewSeconds).count()) << log_text();
    lock.release();

    // The three audit events were not written, and the log says so.
    EXPECT_EQ(count_rows("SELECT count(*) FROM events WHERE verb IN ('knowledge.search', 'stats')"), 0);
    EXPECT_EQ(audit_events_logged_lost(), 3u) << log_text();
    expect_file_sound();
}

// Reads queue audit events, so the audit writer keeps trying for the lock
// another process holds; a create sent meanwhile waits for that lock once
// (SQLite's busy wait), not behind the audit writer's wait as well, and
// answers, done or refused with SQLite's message, within a busy wait and a
// few seconds. The events are written once the lock is free.
TEST_F(LockedExitTest, AWriteMeetsAnotherProcessesLockOnceNotBehindTheAuditWriter) {
    auto server = start_server({"kg"}, false);
    expect_all_ok(server->request("stats()"), "first");  // the default namespace's tables exist
    ASSERT_TRUE(rows_reach("SELECT count(*) FROM events WHERE verb = 'stats'", 1));
    WriteLockHolder lock(db_);
    ASSERT_TRUE(lock.held());
    for (int i = 0; i < 3; ++i) expect_all_ok(server->request("[stats(), stats()]"), "reads");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the audit writer is trying

    const auto asked = Clock::now();
    const json created = server->request(R"(create(kind="concept", name="made while locked"))");
    const double took = seconds_since(asked);
    lock.release();
    EXPECT_LT(took, std::chrono::duration<double>(kBusyWait + kFewSeconds).count());
    ASSERT_TRUE(created.is_array() && created.size() == 1) << created.dump();
    if (!created[0].value("ok", false)) {
        EXPECT_NE(created[0].dump().find("database is locked"), std::string::npos) << created[0].dump();
    }

    EXPECT_EQ(server->finish(), 0);
    EXPECT_EQ(count_rows("SELECT count(*) FROM events WHERE verb = 'stats'"), 7) << log_text();
    EXPECT_EQ(audit_events_logged_lost(), 0u) << log_text();
    expect_file_sound();
}

// With the lock held throughout, more audit events come than the queue
// keeps: those beyond its cap are dropped as they come and those queued at
// exit after the last try; the counts in the log add up to every event sent.
TEST_F(LockedExitTest, EveryAuditEventNotWrittenIsCountedInTheLog) {
    auto server = start_server({"kg"}, false);
    expect_all_ok(server->request("stats()"), "first");
    ASSERT_TRUE(rows_reach("SELECT count(*) FROM events WHERE verb = 'stats'", 1));
    WriteLockHolder lock(db_);
    ASSERT_TRUE(lock.held());

    constexpr int kRequests = 1100;
    constexpr int kPerRequest = 100;
    std::string batch = "[";
    for (int i = 0; i < kPerRequest; ++i) batch += i == 0 ? "stats()" : ", stats()";
    batch += "]";
    for (int r = 0; r < kRequests; ++r) {
        const json entries = server->request(batch);
        ASSERT_TRUE(entries.is_array() && entries.size() == kPerRequest) << r;
    }

    const auto closed = Clock::now();
    EXPECT_EQ(server->finish(), 0);
    EXPECT_LT(seconds_since(closed), std::chrono::duration<double>(kBusyWait + kFewSeconds).count());
    lock.release();

    const std::int64_t sent = std::int64_t{kRequests} * kPerRequest + 1;
    const std::int64_t stored = count_rows("SELECT count(*) FROM events WHERE verb = 'stats'");
    ASSERT_EQ(stored, 1);
    EXPECT_EQ(static_cast<std::int64_t>(audit_events_logged_lost()), sent - stored) << log_text().substr(0, 4000);
    EXPECT_NE(log_text().find("dropped_at_cap_in_all="), std::string::npos) << log_text().substr(0, 4000);
    expect_file_sound();
}

}  // namespace
