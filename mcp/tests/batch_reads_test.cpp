// A batch of slow reads on the real server: its operations wait for each
// other's reader connections without failing, also when the database has a
// single reader (a server started on one processor opens one).

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/mcp_session.hpp"

using nlohmann::json;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::McpSession;

namespace {

// The test server started with this thread held to one processor, which the
// server inherits: it opens one reader per processor.
std::unique_ptr<McpSession> server_on_one_processor(const std::string& db) {
    cpu_set_t all;
    CPU_ZERO(&all);
    EXPECT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &all)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    EXPECT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    auto session = std::make_unique<McpSession>(
        McpProcessOptions{.program = VANTU_MCP_BIN, .args = {"--db", db, "--pack", "testkg", "--no-embed"}});
    ::sched_setaffinity(0, sizeof(all), &all);
    EXPECT_TRUE(session->started());
    return session;
}

}  // namespace

// 100 reads that each hold a reader for 100 ms: were they all to wait for the
// one reader at once, many would wait longer than the pool's 5 s and fail
// with "Pool exhausted". Every one is answered, on a database file and on the
// in-memory database (whose reads take the writer).
TEST(BatchReads, HundredSlowReadsAreAllAnswered) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vantu-batch-reads-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::string db;
        int hold_ms;
    } cases[] = {{(dir / "reads.db").string(), 100}, {":memory:", 10}};
    for (const auto& c : cases) {
        auto server = server_on_one_processor(c.db);
        json ops = json::array();
        for (int i = 0; i < 100; ++i) ops.push_back({{"tool", "test.slow_read"}, {"args", {{"ms", c.hold_ms}}}});
        const json entries = server->request(ops.dump());
        ASSERT_TRUE(entries.is_array()) << c.db;
        ASSERT_EQ(entries.size(), 100u) << c.db;
        int failed = 0;
        for (const json& e : entries) {
            if (e.value("ok", false)) continue;
            if (failed++ == 0) ADD_FAILURE() << c.db << ": " << e.dump();
        }
        EXPECT_EQ(failed, 0) << c.db;
    }
    std::filesystem::remove_all(dir);
}
