// Requests against a database file: reading verbs never wait for the writer,
// and the write operations of a batch or chain share one transaction in
// which a failing operation takes back only its own writes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "vantu/db/pool.hpp"
#include "vantu/mcp/server.hpp"
#include "vantu/mcp/startup.hpp"
#include "support/folder.hpp"

using nlohmann::json;
using namespace vantu;
using namespace vantu::mcp;

namespace {

class FileServerTest : public vantu::mcp::testing::FolderTest {
protected:
    FileServerTest() : FolderTest("group") {}
    void SetUp() override {
        RuntimeConfig config;
        config.default_namespace = "local";
        config.gate = std::make_shared<AllowAllGate>();
        config.db_path = dir_ / "graph.db";
        auto runtime = bootstrap_store(std::move(config));
        ASSERT_TRUE(runtime) << runtime.error().to_string();
        runtime_.emplace(std::move(*runtime));
        register_builtin_packs();
        auto server = McpServer::build(*runtime_, {"kg"});
        ASSERT_TRUE(server) << server.error().to_string();
        server_ = std::move(*server);
    }

    json run(const std::string& ops) {
        auto text = request_tool_call(*server_, RequestParams{ops, std::string("verbose"), std::nullopt});
        EXPECT_TRUE(text) << ops;
        return text ? json::parse(*text) : json();
    }
    std::string create(const std::string& name) {
        json reply = run("create(kind=\"concept\", name=\"" + name + "\")");
        EXPECT_EQ(reply["results"][0]["ok"], true) << reply.dump();
        return reply["results"][0]["result"].value("id", "");
    }
    std::int64_t count_entities() {
        json reply = run("stats()");
        return reply["results"][0]["result"].value("entities", -1);
    }

    std::optional<Runtime> runtime_;
    std::unique_ptr<McpServer> server_;
};

TEST_F(FileServerTest, ReadingVerbsAnswerWhileTheWriterIsHeldElsewhere) {
    const std::string a = create("alpha service");
    const std::string b = create("beta service");
    json linked = run("link(source_id=\"" + a + "\", target_id=\"" + b + "\", relation=\"part_of\")");
    ASSERT_EQ(linked["results"][0]["ok"], true) << linked.dump();

    // Another connection holds the database's write lock, and this process's
    // writer connection is taken too: a read that touched either would wait
    // out the 30 s busy timeout or the 5 s acquire timeout and fail.
    // The audit rows of the verbs above are written first (asking for the
    // event store waits for them), so that no write of this process is
    // pending when the lock is taken.
    ASSERT_TRUE(runtime_->event_store("local"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "graph.db").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);  // the audit writer may be committing
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; INSERT INTO _schema_migrations SELECT * FROM _schema_migrations "
                           "WHERE 0",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto writer = runtime_->storage().pool->lock_writer();
    ASSERT_TRUE(writer);

    const auto started = std::chrono::steady_clock::now();
    for (const std::string ops :
         {"get(id=\"" + a + "\")", std::string("search(kind=\"entity\", query=\"service\")"),
          std::string("search(kind=\"note\", query=\"service\")"), std::string("list(kind=\"entity\")"),
          "neighbors(id=\"" + a + "\")", "traverse(roots=[\"" + a + "\"], max_depth=2)", std::string("stats()"),
          "[get(id=\"" + a + "\"), get(id=\"" + b + "\"), list(kind=\"entity\")]"}) {
        json reply = run(ops);
        for (const json& entry : reply["results"]) EXPECT_EQ(entry["ok"], true) << ops << ": " << reply.dump();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

    writer->unlock();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

TEST_F(FileServerTest, AFailingWriteInABatchTakesBackOnlyItself) {
    json reply = run(R"([create(kind="concept", name="one"), create(kind="no-such-kind", name="two"),
                         create(kind="concept", name="three")])");
    ASSERT_EQ(reply["results"].size(), 3u);
    EXPECT_EQ(reply["results"][0]["ok"], true);
    EXPECT_EQ(reply["results"][1]["ok"], false);
    EXPECT_EQ(reply["results"][2]["ok"], true);
    EXPECT_EQ(reply["summary"], (json{{"aborted", 0}, {"failed", 1}, {"succeeded", 2}, {"total", 3}}));
    EXPECT_EQ(count_entities(), 2);

    // The refusal reads exactly as the same operation alone.
    json alone = run(R"(create(kind="no-such-kind", name="two"))");
    EXPECT_EQ(alone["results"][0]["error"], reply["results"][1]["error"]);
}

TEST_F(FileServerTest, AChainSeesItsOwnWritesAndKeepsTheStepsBeforeAFailure) {
    json reply = run(R"(create(kind="concept", name="first") | get(id=$prev.id) |
                        link(source_id=$prev.id, target_id="00000000-0000-4000-8000-000000000000", relation="part_of") |
                        create(kind="concept", name="never"))");
    ASSERT_EQ(reply["results"].size(), 4u) << reply.dump();
    EXPECT_EQ(reply["results"][0]["ok"], true);
    EXPECT_EQ(reply["results"][1]["ok"], true) << reply.dump();
    EXPECT_EQ(reply["results"][1]["result"]["name"], "first");
    EXPECT_EQ(reply["results"][2]["ok"], false);
    EXPECT_EQ(reply["results"][3]["aborted"], true);
    EXPECT_EQ(count_entities(), 1);
}

}  // namespace
