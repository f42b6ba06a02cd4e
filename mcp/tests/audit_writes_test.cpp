// The audit rows of the real server on a database file while its own long
// writes hold the writer connection: a write chain that runs longer than the
// pool's 5 s wait for the writer, an import held as long, and requests sent
// meanwhile all keep every audit row, and nothing is logged as lost.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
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

class AuditWritesTest : public vantu::mcp::testing::FolderTest {
protected:
    AuditWritesTest() : FolderTest("audit") {}
    void SetUp() override { std::filesystem::create_directories(dir_ / "docs"); }

    std::unique_ptr<McpSession> server() {
        return vantu::mcp::testing::started_session(
            McpProcessOptions{.program = VANTU_MCP_BIN,
                              .args = {"--db", (dir_ / "graph.db").string(), "--pack", "kg", "--pack", "knowledge",
                                       "--pack", "testslow", "--no-embed"},
                              .stderr_file = dir_ / "stderr.log"});
    }

    // How many audit rows each verb has.
    static std::map<std::string, int> audited_verbs(McpSession& session) {
        const json entries = session.request(R"(list(kind="event", event_kind="audit", limit=500))");
        std::map<std::string, int> verbs;
        if (!entries.is_array() || entries.empty() || !entries[0].value("ok", false)) {
            ADD_FAILURE() << entries.dump();
            return verbs;
        }
        for (const json& event : entries[0]["result"]) ++verbs[event.value("verb", "")];
        return verbs;
    }

    std::string log_text() const {
        std::ifstream in(dir_ / "stderr.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

void expect_audited_replies_ok(const json& entries, const std::string& ops) {
    ASSERT_TRUE(entries.is_array()) << ops;
    for (const json& e : entries) EXPECT_TRUE(e.value("ok", false)) << ops << ": " << e.dump();
}

// One chain writes a concept, imports a folder of markdown files and then
// holds its write group for 6.5 s: longer than the pool lets a writer wait.
// Requests sent meanwhile (a read, a write, a batch) wait their turn. Every
// step and every request keeps its audit row.
TEST_F(AuditWritesTest, WritesHeldLongerThanThePoolWaitKeepEveryAuditRow) {
    for (const char* name : {"alpha", "beta", "gamma"}) {
        std::ofstream(dir_ / "docs" / (std::string(name) + ".md"))
            << "# " << name << "\n\nNotes on " << name << " — заметки, 笔记, ملاحظات.\n";
    }
    auto session = server();
    const std::string chain = R"(create(kind="concept", name="CA 0") | knowledge.import(path=")" +
                              (dir_ / "docs").string() + R"(") | test.slow_write(ms=6500))";
    const std::vector<std::string> meanwhile = {R"(search(kind="entity", query="CA 0"))",
                                                R"(create(kind="concept", name="made meanwhile"))",
                                                R"([stats(), create(kind="concept", name="batched meanwhile")])"};
    json chain_reply;
    std::vector<json> replies(meanwhile.size());
    {
        std::vector<std::jthread> clients;
        clients.emplace_back([&] { chain_reply = session->request(chain); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::size_t i = 0; i < meanwhile.size(); ++i)
            clients.emplace_back([&, i] { replies[i] = session->request(meanwhile[i]); });
    }
    expect_audited_replies_ok(chain_reply, chain);
    for (std::size_t i = 0; i < meanwhile.size(); ++i) expect_audited_replies_ok(replies[i], meanwhile[i]);

    const std::map<std::string, int> verbs = audited_verbs(*session);
    EXPECT_EQ(verbs.count("knowledge.import") ? verbs.at("knowledge.import") : 0, 1);
    EXPECT_EQ(verbs.count("test.slow_write") ? verbs.at("test.slow_write") : 0, 1);
    EXPECT_EQ(verbs.count("create") ? verbs.at("create") : 0, 3);
    EXPECT_EQ(verbs.count("search") ? verbs.at("search") : 0, 1);
    EXPECT_EQ(verbs.count("stats") ? verbs.at("stats") : 0, 1);
    session.reset();
    EXPECT_EQ(log_text().find("audit event store write failed"), std::string::npos) << log_text();
}

}  // namespace
