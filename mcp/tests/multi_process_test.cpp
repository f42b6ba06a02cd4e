// Several server processes on one database file, as several agents run them:
// what one process acknowledged is seen by the others and by a process
// started afterwards, and a write of one waits behind about one write
// transaction of another.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../inference/tests/bert_test_model.hpp"
#include "support/folder.hpp"
#include "support/mcp_process.hpp"
#include "support/timing.hpp"
#include "support/mcp_session.hpp"

using nlohmann::json;
using vantu::mcp::testing::McpProcess;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::median_ms;

namespace {

// A one-layer encoder 384 wide (the width of the small models), written into
// the model cache `cache` under `name`, as the cache holds models.
void write_test_model(const std::filesystem::path& cache, const char* name) {
    vantu::bert_test::Shape shape;
    shape.hidden = 384;
    shape.heads = 4;
    shape.intermediate = 32;
    shape.layers = 1;
    vantu::bert_test::ModelDir model(shape);
    model.write_all();
    std::filesystem::create_directories(cache);
    std::filesystem::copy(model.path(), cache / name, std::filesystem::copy_options::recursive);
}

class MultiProcessTest : public vantu::mcp::testing::FolderTest {
protected:
    MultiProcessTest() : FolderTest("multi") {}

    // A started and initialised server on the shared file; with a model
    // cache it embeds with the model found there.
    std::unique_ptr<McpProcess> server(std::vector<std::string> packs = {"kg", "brain"},
                                       const std::filesystem::path& model_cache = {},
                                       const std::filesystem::path& stderr_file = {},
                                       const std::vector<std::string>& extra_args = {}) {
        McpProcessOptions options{.args = {"--db", (dir_ / "shared.db").string()}, .stderr_file = stderr_file};
        options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
        if (model_cache.empty())
            options.args.push_back("--no-embed");
        else
            options.env = {{"QUARVEL_MODEL_CACHE", model_cache.string()}, {"VANTU_RECALL_PROFILE", "1"}};
        for (const auto& p : packs) options.args.insert(options.args.end(), {"--pack", p});
        auto process = std::make_unique<McpProcess>(options);
        EXPECT_TRUE(process->started());
        EXPECT_TRUE(process->initialize());
        return process;
    }

    // The result of the request's one operation; a failure is reported.
    static json one(McpProcess& process, const std::string& ops) {
        static std::atomic<int> next_id{1};
        const int id = next_id++;
        json call{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params", {{"name", "request"}, {"arguments", {{"ops", ops}, {"presentation", "verbose"}}}}}};
        if (!process.send(call)) {
            ADD_FAILURE() << "server gone: " << ops;
            return json();
        }
        auto reply = process.reply();
        if (!reply || !reply->contains("result")) {
            ADD_FAILURE() << ops << ": " << (reply ? reply->dump() : std::string("no reply"));
            return json();
        }
        json text = json::parse((*reply)["result"]["content"][0]["text"].get<std::string>());
        json entry = text.contains("results") ? text["results"][0] : text;
        EXPECT_EQ(entry.value("ok", false), true) << ops << ": " << entry.dump();
        return entry.value("result", json());
    }

    // `servers` processes send `rounds` useful ratings of one entity each, all
    // at once; every process, and one started afterwards, shows all of them.
    void expect_every_rating_counted(std::size_t servers, std::size_t rounds) {
        std::vector<std::unique_ptr<McpProcess>> running;
        for (std::size_t i = 0; i < servers; ++i) running.push_back(server());
        const std::string target = one(*running[0], R"(create(kind="concept", name="rated target"))").value("id", "");
        ASSERT_FALSE(target.empty());
        // Each process has loaded its copy of the brain state before the others
        // write.
        for (auto& s : running) one(*s, R"(brain.profile(profile_id="balanced-recall-v1"))");

        std::vector<std::thread> clients;
        for (auto& s : running) {
            clients.emplace_back([&target, rounds, process = s.get()] {
                for (std::size_t r = 0; r < rounds; ++r)
                    one(*process, "brain.feedback(target_id=\"" + target + "\", signal=\"useful\")");
            });
        }
        for (auto& c : clients) c.join();

        // A profile made through one process is kept by a rating through
        // another, whose copy did not have it.
        one(*running.back(), R"(brain.create_profile(name="shared-v1"))");
        one(*running[0], "brain.feedback(target_id=\"" + target + "\", signal=\"useful\")");
        const std::size_t total = servers * rounds + 1;
        auto expect_all = [&](McpProcess& process, const std::string& who) {
            const json profile = one(process, R"(brain.profile(profile_id="balanced-recall-v1"))");
            EXPECT_EQ(profile.value("total_events", 0U), total) << who;
            const json& snapshot = profile["state_snapshot"];
            EXPECT_EQ(snapshot.value("total_events", 0U), total) << who;
            EXPECT_EQ(snapshot["entity_posteriors"][target]["alpha"], json(1.0 + static_cast<double>(total)))
                << who << ": " << snapshot["entity_posteriors"].dump();
            EXPECT_EQ(one(process, R"(brain.profile(profile_id="shared-v1"))").value("id", ""), "shared-v1") << who;
        };
        for (std::size_t i = 0; i < running.size(); ++i) expect_all(*running[i], "running server " + std::to_string(i));
        running.clear();
        auto fresh = server();
        expect_all(*fresh, "fresh server");
    }
};

}  // namespace

TEST_F(MultiProcessTest, BrainFeedbackOfEveryProcessIsKept) {
    for (std::size_t servers : {2U, 4U}) {
        SCOPED_TRACE(std::to_string(servers) + " servers");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        expect_every_rating_counted(servers, 12);
    }
}

TEST_F(MultiProcessTest, MemoryWrittenThroughAnotherProcessIsFoundByTheLoadedIndex) {
    // The one model the memories are embedded with (another registered model
    // has no files here).
    constexpr const char* kModel = "all-minilm-l6-v2";
    const auto cache = dir_ / "models";
    write_test_model(cache, kModel);
    const auto a_log = dir_ / "a.log";
    auto a = server({"kg", "memory"}, cache, a_log);
    auto b = server({"kg", "memory"}, cache);

    for (const char* text : {"green tea in the morning", "black coffee at night", "a walk by the river"})
        one(*a, std::string("memory.remember(content=\"") + text + "\", embedding_model=\"" + kModel + "\")");
    // The vector side of A answers from its loaded index (built on the first
    // recall or by the background load after the writes).
    auto vector_ids = [&](McpProcess& process, const std::string& query) {
        std::vector<std::string> ids;
        for (const auto& hit :
             one(process, "memory.recall(query=\"" + query + "\", fusion_strategy=\"vector_only\", embedding_model=\"" +
                              kModel + "\", limit=10)"))
            ids.push_back(hit.value("note_id", ""));
        return ids;
    };
    auto last_route = [&] {
        std::ifstream in(a_log);
        std::string line, route;
        while (std::getline(in, line))
            if (auto at = line.find(R"("route":")"); at != std::string::npos)
                route = line.substr(at + 9, line.find('"', at + 9) - at - 9);
        return route;
    };
    for (int i = 0; i < 50 && last_route() != "ann"; ++i) {
        vector_ids(*a, "tea");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(last_route(), "ann");

    const std::string written =
        one(*b, std::string(R"(memory.remember(content="zebra crossing near the old mill", embedding_model=")") +
                    kModel + "\")")
            .value("note_id", "");
    ASSERT_FALSE(written.empty());
    const auto found = vector_ids(*a, "zebra crossing near the old mill");
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(written.starts_with(found.front()) || found.front().starts_with(written))
        << written << " not first in " << json(found).dump();
    EXPECT_EQ(last_route(), "ann");
}

namespace {

// What one namespace wrote: two entities, a note, a memory and an edge.
struct CaseRecords {
    std::string ns;
    std::string rocket;  // the entity named "rocket ..."
    std::set<std::string> entities, notes, memories, edges;
};

// `field` of a reply (empty when the reply is no object).
std::string field_of(const json& reply, const char* field) {
    return reply.is_object() ? reply.value(field, "") : std::string();
}

// The ids of a reply's hits (`field` of each element), as a set.
std::set<std::string> ids_in(const json& hits, const char* field = "id") {
    std::set<std::string> out;
    if (hits.is_array())
        for (const auto& h : hits) out.insert(h.value(field, ""));
    return out;
}

}  // namespace

// Namespaces whose names differ only in letter case live side by side on one
// file (their text tables are one table in SQLite's eyes): each writes
// entities, notes, memories and links, and its searches, recalls and lists
// show its own records only. Once through one server per namespace, once
// through one server naming the namespace in each operation; with and
// without embeddings.
TEST_F(MultiProcessTest, NamespacesDifferingOnlyInLetterCaseKeepTheirOwnRecords) {
    // Test encoders in place of the models that entities and notes are
    // embedded with.
    const auto cache = dir_ / "models";
    for (const char* model : {"all-minilm-l6-v2", "paraphrase-multilingual-minilm-l12-v2"})
        write_test_model(cache, model);
    for (bool embed : {false, true}) {
        // Each namespace writes, the other writes, then both read; `op` runs
        // one operation of namespace `ns` (0 or 1).
        auto exercise = [&](const std::vector<std::string>& names,
                            const std::function<json(std::size_t, const std::string&)>& op) {
            std::vector<CaseRecords> records;
            for (std::size_t i = 0; i < names.size(); ++i) {
                CaseRecords r{names[i]};
                const std::string who = "of " + names[i];
                auto made = [&](const std::string& ops, const char* field = "id") {
                    return field_of(op(i, ops), field);
                };
                const std::string a = made("create(kind=\"concept\", name=\"rocket " + who + "\")");
                const std::string b = made("create(kind=\"concept\", name=\"orbit " + who + "\")");
                r.rocket = a;
                r.entities = {a, b};
                r.notes = {
                    made("create(kind=\"note\", content=\"rocket launch ok " + who + "\", annotates=[\"" + a + "\"])")};
                r.memories = {made("memory.remember(content=\"rocket memory ok " + who + "\")", "note_id")};
                r.edges = {made("link(source_id=\"" + a + "\", target_id=\"" + b + "\", relation=\"extends\")")};
                for (const auto* set : {&r.entities, &r.notes, &r.memories, &r.edges})
                    EXPECT_FALSE(set->contains("")) << names[i];
                records.push_back(std::move(r));
            }
            for (std::size_t i = 0; i < records.size(); ++i) {
                const CaseRecords& r = records[i];
                SCOPED_TRACE(r.ns);
                // The hits of `ops`: all among `own`, and `wanted` among them.
                auto expect_hits = [&](const std::string& ops, const std::set<std::string>& own,
                                       const std::set<std::string>& wanted, const char* field = "id") {
                    const std::set<std::string> hits = ids_in(op(i, ops), field);
                    EXPECT_TRUE(std::ranges::includes(own, hits)) << ops << ": " << json(hits).dump();
                    EXPECT_TRUE(std::ranges::includes(hits, wanted)) << ops << ": " << json(hits).dump();
                };
                std::set<std::string> own_notes = r.notes;
                own_notes.insert(r.memories.begin(), r.memories.end());
                // "of" and "ok" are short: they are found through the short-word table.
                expect_hits(R"(search(kind="entity", query="rocket of"))", r.entities, {r.rocket});
                expect_hits(R"(search(kind="entity", query="of"))", r.entities, r.entities);
                expect_hits(R"(search(kind="note", query="rocket"))", own_notes, own_notes);
                expect_hits(R"(search(kind="note", query="ok"))", own_notes, own_notes);
                expect_hits(R"(memory.recall(query="rocket memory"))", own_notes, r.memories, "note_id");
                EXPECT_EQ(ids_in(op(i, R"(list(kind="edge", relations=["extends"]))")), r.edges);
                EXPECT_EQ(ids_in(op(i, R"(list(kind="entity"))")), r.entities);
            }
        };

        const std::filesystem::path model_cache = embed ? cache : std::filesystem::path();
        const auto fresh_file = [&] {
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(dir_ / ("shared.db" + std::string(suffix)));
        };
        {
            SCOPED_TRACE(embed ? "two servers, embedding" : "two servers");
            fresh_file();
            std::vector<std::unique_ptr<McpProcess>> servers;
            for (const char* ns : {"Acme", "acme"})
                servers.push_back(server({"kg", "memory"}, model_cache, {}, {"--namespace", ns}));
            exercise({"Acme", "acme"}, [&](std::size_t i, const std::string& ops) { return one(*servers[i], ops); });
        }
        {
            // The lower-case namespace first, through the namespace argument
            // of each call.
            SCOPED_TRACE(embed ? "one server, embedding" : "one server");
            fresh_file();
            auto shared = server({"kg", "memory"}, model_cache);
            const std::vector<std::string> names{"acme", "Acme"};
            exercise(names, [&](std::size_t i, const std::string& ops) {
                return one(*shared, ops.substr(0, ops.size() - 1) + ", namespace=\"" + names[i] + "\")");
            });
        }
    }
}

namespace {

using vantu::mcp::testing::McpSession;

std::string create_batch(const std::string& tag) {
    std::string ops = "[";
    for (int i = 0; i < 100; ++i)
        ops +=
            (i ? ", " : "") + std::string("create(kind=\"concept\", name=\"") + tag + " " + std::to_string(i) + "\")";
    return ops + "]";
}

}  // namespace

// A write waits behind about one other request's write transaction, whether
// the other client shares the server or runs its own server on the file.
// The bound is loose (three batches) so that a busy machine does not fail
// it; bench/write_fairness_bench.cpp reports the figures.
TEST_F(MultiProcessTest, LinkWaitsBehindAboutOneBatch) {
    auto options = [this] {
        return McpProcessOptions{.args = {"--db", (dir_ / "shared.db").string(), "--pack", "kg", "--no-embed"}};
    };
    McpSession a(options());
    ASSERT_TRUE(a.started());
    std::vector<std::string> ids;
    for (int round = 0; round < 2; ++round) {
        json created;
        a.timed(create_batch("node " + std::to_string(round)), &created);
        ASSERT_TRUE(created.is_array());
        for (const auto& e : created) ids.push_back(e["result"].value("id", ""));
    }
    int offset = 0;
    auto link_ops = [&] {
        ++offset;
        std::string links;
        for (std::size_t i = 0; i < 100; ++i)
            links +=
                (i ? "," : "") +
                json{{"source_id", ids[i]}, {"target_id", ids[(i + 1 + offset) % ids.size()]}, {"relation", "enables"}}
                    .dump();
        return "link(links=[" + links + "])";
    };
    auto link_p50 = [&](McpSession* load, std::vector<double>* batches) {
        std::atomic<bool> stop{false};
        std::thread loader;
        if (load != nullptr) {
            loader = std::thread([&] {
                for (int n = 0; !stop; ++n) batches->push_back(load->timed(create_batch("load " + std::to_string(n))));
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<double> v;
        for (int s = 0; s < 5; ++s) {
            json entries;
            v.push_back(a.timed(link_ops(), &entries));
            EXPECT_EQ(entries[0].value("ok", false), true) << entries.dump();
        }
        stop = true;
        if (loader.joinable()) loader.join();
        return median_ms(v);
    };

    const double quiet = link_p50(nullptr, nullptr);
    std::vector<double> same_batches;
    const double same = link_p50(&a, &same_batches);
    McpSession b(options());
    ASSERT_TRUE(b.started());
    std::vector<double> other_batches;
    const double other = link_p50(&b, &other_batches);
    EXPECT_LE(same, quiet + 3 * median_ms(same_batches) + 50) << "quiet " << quiet << " ms";
    EXPECT_LE(other, quiet + 3 * median_ms(other_batches) + 50) << "quiet " << quiet << " ms";
}

// One process keeps two write chains in flight, each holding the database's
// write lock for 5.5 s; another sends single creates one after another. Each
// create waits for the lock and succeeds: its process's audit writer, which
// waits for the same lock, waits its turn beside the creates rather than
// holding the writer connection they wait for.
TEST_F(MultiProcessTest, CreatesWaitBehindAnotherProcessesLongWritesWithoutTimingOut) {
    vantu::mcp::testing::McpSession holder(McpProcessOptions{
        .program = VANTU_MCP_BIN,
        .args = {"--db", (dir_ / "shared.db").string(), "--pack", "kg", "--pack", "testslow", "--no-embed"}});
    ASSERT_TRUE(holder.started());
    auto creator = server({"kg"});
    std::atomic<bool> stop{false};
    std::vector<std::jthread> chains;
    for (int c = 0; c < 2; ++c) {
        chains.emplace_back([&, c] {
            for (int n = 0; !stop; ++n) {
                const json entries = holder.request("create(kind=\"concept\", name=\"B " + std::to_string(c) + "." +
                                                    std::to_string(n) + "\") | test.slow_write(ms=5500)");
                EXPECT_TRUE(entries.is_array() && entries.size() == 2 && entries[1].value("ok", false))
                    << entries.dump();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 6; ++i) one(*creator, "create(kind=\"concept\", name=\"A create " + std::to_string(i) + "\")");
    stop = true;
}
