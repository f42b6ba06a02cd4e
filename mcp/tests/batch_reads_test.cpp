// Batches of slow operations on the real server: its operations wait for
// each other's connections without failing, also when the database has a
// single reader (a server started on one processor opens one), when several
// requests are in flight at once, and on the in-memory database, whose one
// connection serves reads and writes.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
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

// The test server started with this thread held to `count` processors (or
// all it has, when fewer), which the server inherits: it opens one reader per
// processor.
std::unique_ptr<McpSession> server_on_processors(const std::string& db, int count = 1) {
    cpu_set_t all;
    CPU_ZERO(&all);
    EXPECT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, &some);
        ++taken;
    }
    EXPECT_EQ(::sched_setaffinity(0, sizeof(some), &some), 0);
    auto session = vantu::mcp::testing::started_session(
        McpProcessOptions{.program = VANTU_MCP_BIN, .args = {"--db", db, "--pack", "testkg", "--no-embed"}});
    ::sched_setaffinity(0, sizeof(all), &all);
    return session;
}

// The operations of a reply that failed, the first of them reported.
int failed_entries(const json& entries, const std::string& label) {
    if (!entries.is_array()) {
        ADD_FAILURE() << label << ": no reply entries: " << entries.dump();
        return -1;
    }
    int failed = 0;
    for (const json& e : entries) {
        if (e.value("ok", false)) continue;
        if (failed++ == 0) ADD_FAILURE() << label << ": " << e.dump();
    }
    return failed;
}

std::filesystem::path batch_reads_dir() { return vantu::mcp::testing::new_test_folder("batch-reads"); }

}  // namespace

// 100 reads that each hold a reader for 100 ms: were they all to wait for the
// one reader at once, many would wait longer than the pool's 5 s and fail
// with "Pool exhausted". Every one is answered, on a database file and on the
// in-memory database (whose reads take the writer).
TEST(BatchReads, HundredSlowReadsAreAllAnswered) {
    const auto dir = batch_reads_dir();
    struct Case {
        std::string db;
        int hold_ms;
    } cases[] = {{(dir / "reads.db").string(), 100}, {":memory:", 10}};
    for (const auto& c : cases) {
        auto server = server_on_processors(c.db);
        json ops = json::array();
        for (int i = 0; i < 100; ++i) ops.push_back({{"tool", "test.slow_read"}, {"args", {{"ms", c.hold_ms}}}});
        const json entries = server->request(ops.dump());
        ASSERT_TRUE(entries.is_array()) << c.db;
        ASSERT_EQ(entries.size(), 100u) << c.db;
        EXPECT_EQ(failed_entries(entries, c.db), 0);
    }
    std::filesystem::remove_all(dir);
}

// Requests in flight at once share the server's one reader. Eight requests
// of 100 reads each start with a read that holds the reader for 900 ms: the
// last of those waits behind the other seven for more than the pool's 5 s,
// yet every read is answered.
TEST(BatchReads, RequestsInFlightTogetherAreAllAnswered) {
    const auto dir = batch_reads_dir();
    auto server = server_on_processors((dir / "together.db").string());
    json ops = json::array();
    for (int i = 0; i < 100; ++i) ops.push_back({{"tool", "test.slow_read"}, {"args", {{"ms", i == 0 ? 900 : 1}}}});
    std::vector<json> replies(8);
    {
        std::vector<std::jthread> clients;
        for (json& reply : replies) clients.emplace_back([&] { reply = server->request(ops.dump()); });
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(failed_entries(replies[i], "request " + std::to_string(i)), 0);
        EXPECT_EQ(replies[i].size(), 100u);
    }
    std::filesystem::remove_all(dir);
}

// On the in-memory database one connection serves the reads and the write
// group of a batch. While another request's 40 reads of 200 ms each hold it
// in turn (8 s in all), a batch of 70 reads and 30 writes arrives: its writes
// wait behind those reads, and every operation of both is answered.
TEST(BatchReads, MixedBatchInMemoryWaitsBehindReadsWithoutFailing) {
    auto server = server_on_processors(":memory:", 2);
    json reads = json::array();
    for (int i = 0; i < 40; ++i) reads.push_back({{"tool", "test.slow_read"}, {"args", {{"ms", 200}}}});
    json mixed = json::array();
    for (int i = 0; i < 100; ++i) {
        if (i % 10 < 3)
            mixed.push_back({{"tool", "test.slow_write"}, {"args", {{"ms", 1}}}});
        else
            mixed.push_back({{"tool", "test.slow_read"}, {"args", {{"ms", 10}}}});
    }
    json first, second;
    {
        std::jthread reading([&] { first = server->request(reads.dump()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        second = server->request(mixed.dump());
    }
    EXPECT_EQ(failed_entries(first, "reads"), 0);
    EXPECT_EQ(failed_entries(second, "mixed"), 0);
    EXPECT_EQ(second.size(), 100u);
}
