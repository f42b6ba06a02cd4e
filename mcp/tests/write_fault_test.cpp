// Writes under faults, over the real protocol on a database file: servers
// killed at random moments, creates whose embedding fails, two servers
// writing at once, and many servers writing the same file.

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/folder.hpp"
#include "support/mcp_process.hpp"
#include "support/timing.hpp"
#include "vantu/db/vector_extension.hpp"

using nlohmann::json;
using vantu::mcp::testing::McpProcess;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::median_ms;

namespace {

namespace fs = std::filesystem;
using WriteFaultClock = std::chrono::steady_clock;

constexpr const char* kHashedModel = "all-minilm-l6-v2";
// The table in which the tests look up the vectors of kHashedModel; the two constants have to
// change together.
constexpr const char* kHashedVectors = "vec_all_minilm_l6_v2";

// Each test gets a folder with one database path that all its servers share. The tests drive the
// servers over the protocol, then open the file themselves through count and ids to see what was
// really stored.
class WriteFaultTest : public vantu::mcp::testing::FolderTest {
protected:
    // The base class is constructed before db_, so dir_ is already set when the path is formed.
    WriteFaultTest() : FolderTest("write-fault"), db_(dir_ / "graph.db") {}
    // count and ids open the file inside the test process and also query vector tables, so the
    // extension is registered here before any such connection is made.
    void SetUp() override { vantu::register_vector_extension(); }

    // A server on the database file, with a home folder and working folder of
    // its own (no configuration file, no model files).
    McpProcessOptions server_options(bool hashed_embedder, std::vector<std::string> extra = {}) const {
        McpProcessOptions options;
        options.program = hashed_embedder ? VANTU_MCP_BIN : VANTU_MCP_REAL_BIN;
        options.args = {"--db", db_.string(), "--pack", "kg"};
        // A further --pack in extra comes on top of kg: the standard error test calls
        // memory.remember and create on the same server.
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.cwd = dir_;
        options.env = vantu::mcp::testing::server_env(
            dir_, hashed_embedder ? std::optional<std::string>(kHashedModel) : std::nullopt);
        return options;
    }

    // One value of a query on the file (0 when its table does not exist).
    std::int64_t count(const std::string& sql) const {
        sqlite3* db = nullptr;
        // Opened read-only, so that a check neither creates a missing file nor changes what it is
        // measuring.
        EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        std::int64_t n = 0;
        // A missing table makes the prepare fail and leaves n at 0. Any other error, and a query
        // that gives no row, fails the test through the message check below.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        else
            EXPECT_NE(std::string(sqlite3_errmsg(db)).find("no such table"), std::string::npos)
                << sql << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    // The ids of a query's first column.
    std::set<std::string> ids(const std::string& sql) const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        std::set<std::string> out;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
        // The check of st ends the loop at once after a failed prepare. The selected column must
        // not be NULL, since its text goes straight into a string.
        while (st && sqlite3_step(st) == SQLITE_ROW)
            out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    const fs::path db_;
};

// One `request` call; its parsed verbose reply, or none when the server
// answered nothing (it was killed) or answered with a protocol error.
std::optional<json> write_fault_request(McpProcess& server, int id, const std::string& ops,
                                        std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    if (!server.send(
            json{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params", {{"name", "request"}, {"arguments", {{"ops", ops}, {"presentation", "verbose"}}}}}}))
        return std::nullopt;
    // A wait that runs out also ends as none. An operation that fails inside an answered request
    // does not: it shows in the results and the summary of the reply.
    auto answer = server.reply(wait);
    if (!answer || !answer->contains("result")) return std::nullopt;
    // The tool's reply is JSON carried as text inside the protocol's JSON, hence the second parse.
    return json::parse((*answer)["result"]["content"][0]["text"].get<std::string>());
}

// The name is pasted in unescaped, so callers must pass text without quotes or backslashes. A name
// of Ada gives create(kind="concept", name="Ada").
std::string entity_create(const std::string& name) { return R"(create(kind="concept", name=")" + name + "\")"; }
std::string note_create(const std::string& text) { return R"(create(kind="note", content=")" + text + "\")"; }

// The ids of the successful results of a reply.
std::vector<std::string> created_ids(const json& reply) {
    // Keeps the order of the operations but skips failed ones, so a position matches its operation
    // only when nothing in the request failed.
    std::vector<std::string> out;
    for (const json& r : reply["results"])
        if (r.value("ok", false)) out.push_back(r["result"].value("id", ""));
    return out;
}

}  // namespace

// Each round starts a server on the file the previous kill left, writes until the server dies, and
// notes the ids that were answered. The file is then compared with those ids and with its own
// indexes.
TEST_F(WriteFaultTest, KilledServersLeaveEveryRecordIndexedAndEveryAcknowledgedWrite) {
    // Seeded afresh on each run, so the kills fall at different moments from run to run.
    std::mt19937 rng(std::random_device{}());
    std::set<std::string> acknowledged_entities, acknowledged_notes;
    int kills = 0, request_id = 0;
    const auto deadline = WriteFaultClock::now() + std::chrono::minutes(2);
    for (int round = 0; round < 24 && WriteFaultClock::now() < deadline; ++round) {
        McpProcess server(server_options(true));
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(server.initialize()) << "round " << round << ": the server did not start on the killed file";
        // The kill is armed once the first write is answered, so that every
        // round writes however slow the machine is.
        const auto kill_after = std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 700)(rng));
        std::thread killer;
        // The loop has no count: it ends when a request gets no reply, which is normally the kill
        // taking effect.
        for (int i = 0;; ++i) {
            // Reaching i == 1 means that write 0 was answered. If it was not, the thread is never
            // started, and the joinable check after the loop reports that.
            if (i == 1)
                killer = std::thread([&server, kill_after] {
                    std::this_thread::sleep_for(kill_after);
                    server.signal(SIGKILL);
                });
            const std::string tag = std::to_string(round) + "-" + std::to_string(i);
            std::string ops;
            // Requests 2, 5, 8 and so on are batches of 100, so a kill can land inside a long
            // transaction as well as in a single write.
            const bool batch = i % 3 == 2;
            if (batch) {
                ops = "[";
                for (int k = 0; k < 100; ++k) {
                    const std::string item = tag + "-" + std::to_string(k);
                    ops += (k ? ", " : "") + (k % 2 ? note_create("batch note " + item + " about rivers")
                                                    : entity_create("batch entity " + item));
                }
                ops += "]";
            } else {
                // By the parity of i: 0 is an entity, 1 a note, 2 a batch, 3 a note, 4 an entity,
                // 5 a batch.
                ops = i % 2 ? note_create("single note " + tag + " about hills") : entity_create("single " + tag);
            }
            auto reply = write_fault_request(server, ++request_id, ops, std::chrono::seconds(30));
            // An unanswered request may or may not have been committed, so its ids are not added
            // to the acknowledged sets.
            if (!reply) break;
            ASSERT_EQ((*reply)["summary"]["failed"], 0) << reply->dump().substr(0, 500);
            const auto made = created_ids(*reply);
            for (std::size_t k = 0; k < made.size(); ++k) {
                // Mirrors how the operations were built: odd positions of a batch, or odd single
                // requests, are notes. It relies on no operation having failed, which was asserted
                // just above.
                const bool is_note = batch ? k % 2 == 1 : i % 2 == 1;
                (is_note ? acknowledged_notes : acknowledged_entities).insert(made[k]);
            }
        }
        ASSERT_TRUE(killer.joinable()) << "round " << round << ": the first write was not answered";
        // The thread holds a reference to server, so it must end before the server goes out of
        // scope at the end of the round.
        killer.join();
        ++kills;
    }
    // 24 rounds are planned, but the two minute limit may cut them short; fewer than 20 kills
    // would prove too little.
    EXPECT_GE(kills, 20);

    // A last start on the file, then nothing runs on it.
    {
        // The file left by the last kill must open once more, and a clean exit here means that the
        // checks below read a file no server is using.
        McpProcess server(server_options(true));
        ASSERT_TRUE(server.initialize());
        ASSERT_EQ(server.finish(), 0);
    }
    const auto entities = ids("SELECT id FROM entities");
    const auto notes = ids("SELECT id FROM notes");
    // Without enough records the index checks below would pass with nothing to look at.
    EXPECT_GT(entities.size(), 100u);
    EXPECT_GT(notes.size(), 100u);
    // Checked in one direction only: the file may hold more than was acknowledged, since a write
    // can be committed just before the kill and its answer lost.
    for (const auto& id : acknowledged_entities) EXPECT_TRUE(entities.contains(id)) << "acknowledged entity " << id;
    for (const auto& id : acknowledged_notes) EXPECT_TRUE(notes.contains(id)) << "acknowledged note " << id;
    // Counts entities that have no row in the text index; a record stored without its index entry
    // would show up here.
    EXPECT_EQ(count("SELECT count(*) FROM entities e WHERE NOT EXISTS (SELECT 1 FROM fts_entities_local t "
                    "WHERE t.subject_id = e.id)"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM notes n WHERE NOT EXISTS (SELECT 1 FROM fts_notes_local t "
                    "WHERE t.subject_id = n.id)"),
              0);
    // Entities and notes share one vector table, so a single set of subject ids serves both.
    const auto vectored = ids(std::string("SELECT subject_id FROM ") + kHashedVectors);
    std::size_t without_vector = 0;
    for (const auto* set : {&entities, &notes})
        for (const auto& id : *set) without_vector += vectored.contains(id) ? 0 : 1;
    EXPECT_EQ(without_vector, 0u);
}

TEST_F(WriteFaultTest, AFailingEmbeddingLeavesNothingBehind) {
    // No model files: every create answers the embedding error.
    {
        McpProcess server(server_options(false));
        ASSERT_TRUE(server.initialize());
        int id = 0;
        // Repeating the same creates shows that a failed one leaves nothing behind that changes
        // the next answer.
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (const std::string& ops : {entity_create("Ada"), note_create("a remark about Ada")}) {
                auto reply = write_fault_request(server, ++id, ops);
                ASSERT_TRUE(reply.has_value()) << ops;
                EXPECT_EQ((*reply)["results"][0]["ok"], false) << reply->dump();
                EXPECT_NE((*reply)["results"][0].dump().find("embedding"), std::string::npos) << reply->dump();
            }
        }
        EXPECT_EQ(server.finish(), 0);
    }
    // A working model, and a text over its limit.
    {
        McpProcess server(server_options(true));
        ASSERT_TRUE(server.initialize());
        // One word of 40,000 letters. The embedder itself works on this server, so the refusal
        // must come from the length of the text.
        const std::string too_long(40'000, 'x');
        int id = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (const std::string& ops : {entity_create(too_long), note_create(too_long)}) {
                auto reply = write_fault_request(server, ++id, ops);
                ASSERT_TRUE(reply.has_value());
                EXPECT_EQ((*reply)["results"][0]["ok"], false) << reply->dump().substr(0, 300);
                EXPECT_NE((*reply)["results"][0].dump().find("too long"), std::string::npos)
                    << reply->dump().substr(0, 300);
            }
        }
        // Each server is finished before the tables are counted, so nothing is still writing to
        // the file.
        EXPECT_EQ(server.finish(), 0);
    }
    // count also gives 0 for a table that does not exist, so it does not matter whether a table
    // was made at startup or not at all.
    for (const char* table : {"entities", "notes", "fts_entities_local", "fts_notes_local", kHashedVectors,
                              "vec_paraphrase_multilingual_minilm_l12_v2"})
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
}

// The writes of one request are one transaction, so a request of another
// server waits for at most about the one batch that holds the file's lock.
TEST_F(WriteFaultTest, ALinkWaitsForAtMostAboutOneBatchOfAnotherServer) {
    // Both servers run without embedding, so the times measure the writing and the wait for the
    // lock, not the model.
    McpProcess loader(server_options(false, {"--no-embed"}));
    ASSERT_TRUE(loader.initialize());
    McpProcess linker(server_options(false, {"--no-embed"}));
    ASSERT_TRUE(linker.initialize());

    // 100 entities; try t links i -> i + t + 1, so no two tries make the same edge.
    constexpr int kNodes = 100, kTries = 5;
    std::string nodes = "[";
    for (int i = 0; i < kNodes; ++i) nodes += (i ? ", " : "") + entity_create("node " + std::to_string(i));
    auto made = write_fault_request(linker, 1, nodes + "]");
    ASSERT_TRUE(made.has_value());
    const auto node_ids = created_ids(*made);
    // timed_link indexes node_ids up to 99, so a short list must stop the test here.
    ASSERT_EQ(node_ids.size(), static_cast<std::size_t>(kNodes));
    int request_id = 1;
    // Sends 100 links as one request and returns its time. Targets wrap around: in try 9, node 95
    // links to (95 + 9 + 1) % 100 = 5. The offsets run from 1 to 10, so no node is linked to
    // itself.
    auto timed_link = [&](int attempt) {
        std::string links;
        for (int i = 0; i < 100; ++i) {
            links += std::string(i ? "," : "") + R"({"source_id":")" + node_ids[i] + R"(","target_id":")" +
                     node_ids[(i + attempt + 1) % kNodes] + R"(","relation":"extends"})";
        }
        const auto started = WriteFaultClock::now();
        auto reply = write_fault_request(linker, ++request_id, "link(links=[" + links + "])");
        // Taken before the reply is checked, so the checks do not count towards the time.
        const double ms = std::chrono::duration<double, std::milli>(WriteFaultClock::now() - started).count();
        EXPECT_TRUE(reply.has_value());
        if (reply) EXPECT_EQ((*reply)["summary"]["failed"], 0) << reply->dump().substr(0, 300);
        return ms;
    };

    std::vector<double> quiet, loaded, batches;
    // The loader is started but idle here, so these tries give the time of a link without
    // competition.
    for (int t = 0; t < kTries; ++t) quiet.push_back(timed_link(t));

    std::atomic<bool> stop{false};
    // Atomic because the main thread reads it while the load runs. The batches vector has no lock:
    // only the load thread fills it, and it is read after the join.
    std::atomic<int> batch_count{0};
    std::thread load([&] {
        int id = 1000;
        // The cap of 2000 batches ends the load even if stop is never set.
        while (!stop.load() && batch_count.load() < 2000) {
            std::string ops = "[";
            for (int k = 0; k < 100; ++k) {
                // Uses id before it is raised for the request, so the first batch has tags 1000-0
                // to 1000-99 and is sent as request 1001; no two batches share a name.
                const std::string tag = std::to_string(id) + "-" + std::to_string(k);
                ops += (k ? ", " : "") + (k % 2 ? note_create("load note " + tag) : entity_create("load " + tag));
            }
            const auto started = WriteFaultClock::now();
            auto reply = write_fault_request(loader, ++id, ops + "]");
            batches.push_back(std::chrono::duration<double, std::milli>(WriteFaultClock::now() - started).count());
            if (!reply || (*reply)["summary"]["failed"] != 0) break;
            batch_count.fetch_add(1);
        }
    });
    while (batch_count.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Goes on from try 5 to 9, because repeating tries 0 to 4 would link pairs that already exist.
    for (int t = kTries; t < 2 * kTries; ++t) {
        loaded.push_back(timed_link(t));
        // For t from 5 to 9 the pauses are 35, 42, 49, 6 and 13 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(t * 7 % 50));  // at different points of a batch
    }
    stop.store(true);
    load.join();
    // With five tries the median is the third smallest time, so a single slow or fast try does not
    // decide the result.
    const double quiet_ms = median_ms(quiet), loaded_ms = median_ms(loaded);
    RecordProperty("quiet_ms", std::to_string(quiet_ms));
    RecordProperty("loaded_ms", std::to_string(loaded_ms));
    // Allows one batch of waiting plus twice the quiet time for the link itself: with 10 ms quiet
    // and batches of 40 ms, up to 60 ms passes.
    EXPECT_LE(loaded_ms, 2 * quiet_ms + median_ms(batches))
        << "link of 100 edges: " << quiet_ms << " ms quiet, " << loaded_ms
        << " ms while another server writes batches of " << median_ms(batches) << " ms";
    EXPECT_EQ(loader.finish(), 0);
    EXPECT_EQ(linker.finish(), 0);
}

TEST_F(WriteFaultTest, ManyServersOnOneFileKeepEveryWrite) {
    for (const int processes : {4, 8}) {
        // Each number of processes starts from an empty database. The -wal and -shm files go too,
        // since SQLite would otherwise find the leftovers of the old database beside the new one.
        // Removing a file that is not there is no error.
        fs::remove(db_);
        fs::remove(db_.string() + "-wal");
        fs::remove(db_.string() + "-shm");
        // The file is made once before the writers start, as a user's first run would.
        {
            McpProcess first(server_options(false, {"--no-embed"}));
            ASSERT_TRUE(first.initialize());
            ASSERT_EQ(first.finish(), 0);
        }
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        // One slot per writer, sized before the threads start: each thread writes only its own
        // slot, so no lock is needed.
        std::vector<std::string> first_failure(processes);
        for (int p = 0; p < processes; ++p) {
            // p is captured by value, since the loop changes it while the threads run.
            writers.emplace_back([&, p] {
                McpProcess server(server_options(false, {"--no-embed"}));
                if (!server.initialize()) {
                    failures.fetch_add(1);
                    first_failure[p] = "did not start";
                    return;
                }
                for (int i = 0; i < 1000; ++i) {
                    // Each pair of requests shares a tag: for writer 0, i = 0 makes entity 0-0 and
                    // i = 1 note 0-0, up to 0-499 for i = 998 and 999. That is 500 of each kind
                    // per writer.
                    const std::string tag = std::to_string(p) + "-" + std::to_string(i / 2);
                    auto reply = write_fault_request(
                        server, i + 1, i % 2 ? note_create("note " + tag) : entity_create("entity " + tag));
                    if (!reply || (*reply)["summary"]["failed"] != 0) {
                        failures.fetch_add(1);
                        // Keeps the first failure only, as later ones may just follow from it; the
                        // writer carries on, and failures counts them all.
                        if (first_failure[p].empty()) first_failure[p] = reply ? reply->dump() : "no answer";
                    }
                }
                if (server.finish() != 0) failures.fetch_add(1);
            });
        }
        for (auto& w : writers) w.join();
        EXPECT_EQ(failures.load(), 0) << processes << " processes";
        for (const auto& f : first_failure) EXPECT_EQ(f, "") << processes << " processes";
        // 4 writers give 2000 rows and 8 give 4000. A lost write lowers the count and one applied
        // twice raises it, even if every reply reported success.
        EXPECT_EQ(count("SELECT count(*) FROM entities"), processes * 500) << processes << " processes";
        EXPECT_EQ(count("SELECT count(*) FROM notes"), processes * 500) << processes << " processes";
    }
}

// A client that never reads the server's standard error while every request
// logs: the server keeps answering (the log lines that do not fit are dropped
// and counted), another server on the same file keeps writing meanwhile, and
// the count of dropped lines is written once standard error is read again.
TEST_F(WriteFaultTest, AnUnreadStandardErrorStallsNoWriter) {
    McpProcessOptions unread = server_options(false, {"--no-embed", "--pack", "memory", "--log", "info"});
    // Standard error goes to a pipe that is left unread until all requests are done, so it fills
    // up while the server is still logging.
    unread.capture_stderr = true;
    McpProcess logged(unread);
    ASSERT_TRUE(logged.initialize());
    McpProcess other(server_options(false, {"--no-embed", "--pack", "memory"}));
    ASSERT_TRUE(other.initialize());

    std::atomic<bool> done{false};
    std::atomic<int> other_writes{0};
    // A plain string without a lock: the second thread writes it, and it is read only after the
    // join.
    std::string other_failure;
    std::thread second([&] {
        // Runs until the logging server's requests are over, and for at least 50 writes even if
        // they finish early.
        for (int i = 0; !done.load() || i < 50; ++i) {
            auto reply =
                write_fault_request(other, i + 1, note_create("other " + std::to_string(i)), std::chrono::seconds(20));
            if (!reply || (*reply)["summary"]["failed"] != 0) {
                other_failure = reply ? reply->dump().substr(0, 300) : "no answer";
                return;
            }
            other_writes.fetch_add(1);
            // Paced, so that the file is free for the logging server most of the time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // 500 requests of five remembers and five creates, each logged with its
    // audit event: about 1.5 MB of log, more than the queue and the pipe hold.
    constexpr int kRequests = 500, kPairs = 5;
    int answered = 0;
    std::string failure;
    // Stops at the first failed request, so that a stalled server costs one wait of 20 seconds and
    // not 500 of them.
    for (int i = 0; i < kRequests && failure.empty(); ++i) {
        std::string ops = "[";
        for (int k = 0; k < kPairs; ++k) {
            const std::string tag = std::to_string(i) + "-" + std::to_string(k);
            ops += (k ? ", " : "") + std::string("memory.remember(content=\"remembered ") + tag + "\"), " +
                   entity_create("entity " + tag);
        }
        auto reply = write_fault_request(logged, i + 1, ops + "]", std::chrono::seconds(20));
        if (!reply || (*reply)["summary"]["failed"] != 0)
            failure = reply ? reply->dump().substr(0, 300) : "no answer";
        else
            ++answered;
    }
    // Must come before the join, because the second thread's loop does not end until done is set.
    done.store(true);
    second.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(other_failure, "");

    // Reading standard error again brings the lines that fitted and the count
    // of those that did not.
    std::string log_text;
    const auto give_up = WriteFaultClock::now() + std::chrono::seconds(30);
    // Ends when the count of dropped lines has arrived, when the pipe closes, or after 30 seconds.
    // Chunks are gathered in one string, so text split between two reads is still found.
    while (log_text.find(" dropped=") == std::string::npos && WriteFaultClock::now() < give_up) {
        pollfd p{logged.stderr_fd(), POLLIN, 0};
        // Waits at most a second at a time, so that the deadline is looked at again instead of
        // blocking in read on a silent pipe.
        if (::poll(&p, 1, 1000) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(logged.stderr_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        log_text.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_NE(log_text.find(" WARN vantu::log: log lines dropped"), std::string::npos) << log_text.size() << " bytes";
    // An ordinary audit line must have come through as well, so the log was not dropped as a
    // whole.
    EXPECT_NE(log_text.find("gate.check"), std::string::npos);
    EXPECT_EQ(logged.finish(), 0);
    EXPECT_EQ(other.finish(), 0);
    // 500 requests with 5 creates each make 2500 entities; the other server adds none, since it
    // writes notes only.
    EXPECT_EQ(count("SELECT count(*) FROM entities"), kRequests * kPairs);
    // Remembered texts are stored as notes: 500 times 5 is 2500, plus one for each acknowledged
    // write of the other server.
    EXPECT_EQ(count("SELECT count(*) FROM notes"), kRequests * kPairs + other_writes.load());
}
