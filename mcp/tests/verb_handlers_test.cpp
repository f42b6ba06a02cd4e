/*
 * Checks that verbs reach their handlers and that a throwing handler costs only its own operation.
 * One test builds a server from five built-in packs on an in-memory runtime and dispatches each of
 * their verbs straight through the registry. The other registers a small probe pack whose handlers
 * answer or throw, and sends whole batches and chains to it through run_ops. Both register their
 * packs before McpServer::build asks for them by name.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vantu/mcp/server.hpp"
#include "vantu/mcp/startup.hpp"
#include "vantu/runtime/registry.hpp"

using nlohmann::json;
using namespace vantu;
using namespace vantu::mcp;

namespace {

// A runtime on the in-memory database, without embedding models.
Runtime in_memory_runtime() {
    RuntimeConfig config;
    config.default_namespace = "local";
    config.gate = std::make_shared<AllowAllGate>();
    auto runtime = bootstrap_store(std::move(config));
    // Thrown rather than asserted, because the ASSERT macros of GoogleTest work only in functions
    // that return void.
    if (!runtime) throw std::runtime_error(runtime.error().to_string());
    return std::move(*runtime);
}

// A call without n answers 0 instead of throwing, so only the two throwing probes can fail by
// exception.
VerbResult probe_answer_handler(const Pack&, VerbCall call) { return json{{"n", call.params.value("n", 0)}}; }
VerbResult probe_throw_handler(const Pack&, VerbCall) { throw std::runtime_error("probe exploded"); }
// An int is not a std::exception, so a catch of that type alone would let it through; this needs a
// catch-all.
VerbResult probe_throw_other_handler(const Pack&, VerbCall) { throw 7; }

// ProbePack::verbs hands out a span over this array, so it needs static storage to outlive every
// pack built on it.
constexpr VerbDef kProbeVerbs[] = {
    {"probe.ok", "Answers with its n", {}, VerbCategory::Assertive, Visibility::Public, &probe_answer_handler},
    {"probe.throw", "Throws", {}, VerbCategory::Assertive, Visibility::Public, &probe_throw_handler},
    {"probe.throw_other",
     "Throws a non-exception",
     {},
     VerbCategory::Assertive,
     Visibility::Public,
     &probe_throw_other_handler},
};

class ProbePack final : public Pack {
public:
    explicit ProbePack(Runtime runtime) : runtime_(std::move(runtime)) {}
    std::string_view name() const override { return "probe"; }
    std::span<const VerbDef> verbs() const override { return kProbeVerbs; }
    const Runtime& runtime() const override { return runtime_; }

private:
    Runtime runtime_;
};

class ProbeFactory final : public PackFactory {
public:
    std::string_view name() const override { return "probe"; }
    std::unique_ptr<Pack> create(Runtime runtime) const override {
        return std::make_unique<ProbePack>(std::move(runtime));
    }
};

json run_ops(McpServer& server, const std::string& ops) {
    // A request refused as a whole is recorded as a failure and gives a null json, so the size
    // checks of the callers fail next.
    auto text = request_tool_call(server, RequestParams{ops, std::nullopt, std::nullopt});
    EXPECT_TRUE(text) << ops;
    return text ? json::parse(*text) : json();
}

// Compared as a whole object, so an extra or missing key in the error also fails the test, while
// the order of the keys does not matter.
json internal_error(const std::string& message) {
    return json{{"code", nullptr}, {"details", nullptr}, {"kind", "internal"}, {"message", message}};
}

}  // namespace

TEST(VerbHandlers, EveryBuiltInVerbReachesItsHandler) {
    register_builtin_packs();
    auto server = McpServer::build(in_memory_runtime(), {"kg", "gtd", "comm", "memory", "schedule"});
    ASSERT_TRUE(server) << server.error().to_string();
    const VerbRegistry& registry = (*server)->registry();

    std::size_t verbs = 0;
    for (const auto& pack : registry.packs()) {
        for (const VerbDef& def : pack->verbs()) {
            ++verbs;
            EXPECT_NE(def.handler, nullptr) << pack->name() << " " << def.name;
            const auto found = registry.find_verb(def.name);
            ASSERT_TRUE(found) << def.name;
            // Compares addresses, not names: if two packs declared the same verb name, the lookup
            // would give one definition for both and fail here.
            EXPECT_EQ(found->verb, &def) << def.name;
            EXPECT_EQ(found->pack, pack.get()) << def.name;

            // Arguments no verb accepts in full: each answers from its own
            // handler, with a result or its own refusal.
            auto reply = registry.dispatch(def.name, json::object());
            // With empty arguments some verbs can succeed; for the others only the two refusals
            // that come from outside a handler count as failures.
            if (reply) continue;
            const std::string text = reply.error().to_string();
            EXPECT_EQ(text.find("unknown verb"), std::string::npos) << def.name << ": " << text;
            EXPECT_EQ(text.find("pack does not handle verb"), std::string::npos) << def.name << ": " << text;
        }
    }
    // The sum is 37. It keeps the loop from passing on an empty or shortened registry, and must
    // change when one of these packs gains or loses a verb.
    EXPECT_EQ(verbs, 16u + 5u + 5u + 7u + 4u);
}

TEST(VerbHandlers, AThrowingOpIsThatOpsErrorInABatch) {
    // Static, so that the factory lives until the program ends and stays valid however long the
    // registration lasts.
    static const ProbeFactory factory;
    register_pack(factory);
    auto server = McpServer::build(in_memory_runtime(), {"probe"});
    ASSERT_TRUE(server) << server.error().to_string();
    McpServer& s = **server;

    const json batch = run_ops(s, "[probe.ok(n=1), probe.throw(), probe.ok(n=2), probe.throw_other(), probe.ok(n=3)]");
    ASSERT_EQ(batch["results"].size(), 5u) << batch.dump();
    for (int i : {0, 2, 4}) {
        EXPECT_EQ(batch["results"][i]["ok"], true) << batch.dump();
        // The good operations stand at 0, 2 and 4 and were sent n of 1, 2 and 3: for index 4, 4 /
        // 2 + 1 = 3.
        EXPECT_EQ(batch["results"][i]["result"]["n"], i / 2 + 1);
    }
    EXPECT_EQ(batch["results"][1], (json{{"error", internal_error("verb \"probe.throw\" failed: probe exploded")},
                                         {"ok", false},
                                         {"tool", "probe.throw"}}));
    EXPECT_EQ(batch["results"][3]["error"], internal_error("verb \"probe.throw_other\" failed: unknown exception"));
    EXPECT_EQ(batch["summary"], (json{{"aborted", 0}, {"failed", 2}, {"succeeded", 3}, {"total", 5}}));

    // In a chain the throwing op fails and the rest is aborted.
    const json chain = run_ops(s, "probe.ok(n=1) | probe.throw() | probe.ok(n=$prev.n)");
    ASSERT_EQ(chain["results"].size(), 3u) << chain.dump();
    EXPECT_EQ(chain["results"][0]["result"]["n"], 1);
    EXPECT_EQ(chain["results"][1]["error"], internal_error("verb \"probe.throw\" failed: probe exploded"));
    // An aborted step carries no error of its own, and the summary counts it apart from the failed
    // one: 1 succeeded, 1 failed, 1 aborted.
    EXPECT_EQ(chain["results"][2], (json{{"aborted", true}, {"ok", false}, {"tool", "probe.ok"}}));
    EXPECT_EQ(chain["summary"], (json{{"aborted", 1}, {"failed", 1}, {"succeeded", 1}, {"total", 3}}));

    // The server goes on answering.
    const json after = run_ops(s, "probe.ok(n=9)");
    EXPECT_EQ(after["results"][0]["result"]["n"], 9) << after.dump();
}
