// The server's own writes outside a request's write group, on a database
// file, while another request holds the writer far longer than the wait for
// the writer connection allows: the snapshot of an index built by a recall or
// by a background load is stored once the writer is free, never dropped, and
// reads that have to write (the first use of a namespace opens its tables)
// wait their turn rather than fail.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/folder.hpp"
#include "support/mcp_session.hpp"

using nlohmann::json;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::McpSession;

namespace {

namespace fs = std::filesystem;

constexpr const char* kBackgroundModel = "all-minilm-l6-v2";
// Longer than the 5 s a thread waits for the writer connection.
constexpr int kLongWriteMs = 7000;

class BackgroundWritesTest : public vantu::mcp::testing::FolderTest {
protected:
    BackgroundWritesTest() : FolderTest("background"), db_(dir_ / "graph.db") {}

    // The test server on the file with the packs that keep indexes, and the
    // hashing embedder as its one model.
    std::unique_ptr<McpSession> start_server() const {
        McpProcessOptions options;
        options.program = VANTU_MCP_BIN;
        options.args = {"--db",   db_.string(), "--pack",    "kg",     "--pack",
                        "memory", "--pack",     "knowledge", "--pack", "testslow"};
        options.cwd = dir_;
        options.env = vantu::mcp::testing::server_env(dir_, kBackgroundModel);
        return vantu::mcp::testing::started_session(options);
    }

    // Runs one statement on the file with a connection of the test's own.
    void exec_on_file(const std::string& sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Whether the snapshot row of the key is stored.
    bool snapshot_stored(const std::string& key) const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        sqlite3_stmt* st = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM retrieval_snapshots WHERE namespace = ?1", -1, &st, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 1;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return found;
    }

    // Waits (at most a minute) for the background work to store the row.
    bool snapshot_stored_in_time(const std::string& key) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            if (snapshot_stored(key)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    const fs::path db_;
};

// Every entry of a reply succeeded; the first failure is reported.
void expect_all_ok(const json& entries, const std::string& label) {
    ASSERT_TRUE(entries.is_array()) << label << ": " << entries.dump();
    for (const json& e : entries) EXPECT_EQ(e.value("ok", false), true) << label << ": " << e.dump();
}

std::string memory_snapshot_key() { return std::string("local::memory_vamana::") + kBackgroundModel; }
std::string knowledge_snapshot_key() { return std::string("local::vamana::") + kBackgroundModel; }

}  // namespace

// A recall that finds no index builds one and answers with it; storing its
// snapshot needs the writer, which another request holds for 7 s. The recall
// answers before that request ends, and the snapshot is stored after it.
TEST_F(BackgroundWritesTest, RecallBuildingAnIndexDuringALongWriteAnswersAtOnceAndTheSnapshotIsStored) {
    {
        auto first = start_server();
        json remembers = json::array();
        for (int i = 0; i < 12; ++i)
            remembers.push_back(
                {{"tool", "memory.remember"}, {"args", {{"content", "harbour lantern note " + std::to_string(i)}}}});
        expect_all_ok(first->request(remembers.dump()), "remember");
    }
    // As after a restart with no snapshot: the next recall builds the index.
    exec_on_file("DELETE FROM retrieval_snapshots");

    auto server = start_server();
    // The recall's tables are opened inside a write group, which reads
    // exactly and builds no index.
    expect_all_ok(server->request("memory.recall(query=\"lantern\") | test.slow_write(ms=1)"), "open");
    ASSERT_FALSE(snapshot_stored(memory_snapshot_key()));

    std::atomic<bool> write_answered{false};
    json written;
    std::jthread writer([&] {
        written = server->request("test.slow_write(ms=" + std::to_string(kLongWriteMs) + ")");
        write_answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const json recalled = server->request("memory.recall(query=\"harbour lantern\")");
    EXPECT_FALSE(write_answered) << "the recall waited for the other request's write";
    expect_all_ok(recalled, "recall");
    ASSERT_TRUE(recalled.is_array() && !recalled.empty());
    EXPECT_FALSE(recalled[0]["result"].empty()) << recalled.dump();
    writer.join();
    expect_all_ok(written, "slow write");

    EXPECT_TRUE(snapshot_stored_in_time(memory_snapshot_key()));
}

// Reads that write before they read (tables of a namespace used for the
// first time, made while the other reads of the batch read theirs) and a
// search whose graph is loaded and stored in the background, all while
// another request holds the writer for 7 s: every read answers, and the
// graph's snapshot is stored.
TEST_F(BackgroundWritesTest, ReadsAndBackgroundLoadsDuringALongWriteWaitTheirTurn) {
    auto server = start_server();
    json setup = json::array();
    setup.push_back({{"tool", "knowledge.upsert_atoms"},
                     {"args",
                      {{"atoms",
                        {{{"slug", "harbour"}, {"name", "Harbour"}, {"content", "Boats rest in the harbour."}},
                         {{"slug", "lantern"}, {"name", "Lantern"}, {"content", "A lantern lights the quay."}},
                         {{"slug", "tide"}, {"name", "Tide"}, {"content", "The tide turns twice a day."}}}}}}});
    expect_all_ok(server->request(setup.dump()), "upsert");
    const json indexed = server->request("knowledge.index()");
    expect_all_ok(indexed, "index");
    ASSERT_GT(indexed[0]["result"].value("indexed", 0), 0) << indexed.dump();
    ASSERT_FALSE(snapshot_stored(knowledge_snapshot_key()));

    json written;
    std::jthread writer([&] { written = server->request("test.slow_write(ms=" + std::to_string(kLongWriteMs) + ")"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    json reads = json::array();
    reads.push_back({{"tool", "knowledge.search"}, {"args", {{"query", "lantern on the quay"}}}});
    reads.push_back(
        {{"tool", "search"}, {"args", {{"kind", "note"}, {"query", "lantern"}, {"namespace", "fresh-graph"}}}});
    reads.push_back({{"tool", "memory.recall"}, {"args", {{"query", "lantern"}, {"namespace", "fresh-memory"}}}});
    reads.push_back({{"tool", "knowledge.list"}, {"args", {{"namespace", "fresh-knowledge"}}}});
    expect_all_ok(server->request(reads.dump()), "reads");
    writer.join();
    expect_all_ok(written, "slow write");

    EXPECT_TRUE(snapshot_stored_in_time(knowledge_snapshot_key()));
}
