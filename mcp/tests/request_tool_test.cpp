/*
 * Exercises the request tool without a server: request text is parsed, run against an in-memory
 * host, and the JSON reply is compared entry by entry. FakeHost answers verbs with fixed or echoed
 * data and records what reached it, so a test can also prove that a refused operation was never
 * dispatched. CappedHost extends it with a short sleep and a peak counter to measure how many
 * operations overlap. The tests cover parameter decoding, batches, chains joined by "|",
 * presentation modes and the printed text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "vantu/mcp/request_tool.hpp"

using nlohmann::json;
using namespace vantu;
using namespace vantu::mcp;

namespace {

// Verbs: create (returns a record with a long id), get, update, delete, fail,
// echo (returns its arguments), and the internal sub-verb "kg.inner".
class FakeHost : public OpHost {
public:
    // Three answers are possible: internal, public, or nullopt for a name this host does not know.
    // "nosuch" gets nullopt, and its test still expects the same "unknown verb" text that dispatch
    // produces.
    std::optional<bool> verb_is_internal(const std::string& verb) const override {
        if (verb == "kg.inner") return true;
        for (const char* v : {"create", "get", "update", "delete", "fail", "echo", "link"})
            if (verb == v) return false;
        return std::nullopt;
    }
    std::expected<json, json> dispatch(const std::string& verb, const json& args) override {
        {
            // Operations of a batch can run on several threads, so the shared list is appended
            // under the lock. The block ends the lock before the answer is built. The list
            // therefore shows arrival order, which need not be request order.
            std::lock_guard lock(mu);
            calls.push_back(verb);
        }
        // Help is answered before the verb is looked at, so even "kg.inner", which has no branch
        // below, can reply to it.
        if (args.value("help", false) == true) return json{{"verb", verb}};
        if (verb == "create") return json{{"id", "0123456789abcdef"}, {"name", args.value("name", "")}};
        // This error is an object while the unknown-verb error is a plain string; the tests check
        // that each comes back in its entry unchanged in form.
        if (verb == "fail") return std::unexpected(json{{"kind", "invalid_input"}, {"message", "nope"}});
        if (verb == "echo" || verb == "get" || verb == "update" || verb == "delete" || verb == "link") return args;
        return std::unexpected(json("unknown verb " + verb));
    }
    // Agent mode shortens every "id" member to 8 characters.
    json present(const json& value, PresentationMode mode, std::int64_t) const override {
        // Only a string "id" at the top level is cut; nested ids and arrays of records pass
        // through. The edit is made on a copy, so the full result stays intact for later use.
        if (mode != PresentationMode::Agent || !value.is_object()) return value;
        json out = value;
        if (out.contains("id") && out["id"].is_string()) out["id"] = out["id"].get<std::string>().substr(0, 8);
        return out;
    }
    std::mutex mu;
    std::vector<std::string> calls;
};

// Skips parameter decoding and hands already decoded modes to execute_request. The text must
// parse, because the check is non-fatal and the parsed value is dereferenced right after it.
json run_tool(FakeHost& host, const std::string& ops, PresentationMode mode = PresentationMode::Agent,
              std::optional<std::vector<PresentationMode>> per_op = std::nullopt) {
    auto parsed = parse_request(ops);
    EXPECT_TRUE(parsed.has_value()) << ops;
    return execute_request(host, *parsed, mode, per_op);
}

// Arguments follow the alphabetical order of the keys, so summary(0, 2, 1, 3) means two failed and
// one succeeded out of three.
json summary(int aborted, int failed, int succeeded, int total) {
    return json{{"aborted", aborted}, {"failed", failed}, {"succeeded", succeeded}, {"total", total}};
}

}  // namespace

TEST(RequestParams, Decoding) {
    // An unknown member is ignored and a null presentation counts as absent. A null inside the
    // per-operation list stays as an empty entry, so the later entries keep their positions.
    auto ok = decode_request_params(
        json{{"ops", "x()"}, {"extra", 1}, {"presentation", nullptr}, {"presentation_per_op", {nullptr, "verbose"}}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ops, "x()");
    EXPECT_FALSE(ok->presentation);
    ASSERT_TRUE(ok->presentation_per_op);
    EXPECT_EQ(ok->presentation_per_op->size(), 2u);
    EXPECT_FALSE((*ok->presentation_per_op)[0]);

    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json(), "missing field `ops`"},
        {json::object(), "missing field `ops`"},
        {json{{"ops", 1}}, "invalid type: integer `1`, expected a string"},
        {json{{"ops", "a()"}, {"presentation", true}}, "invalid type: boolean `true`, expected a string"},
        {json{{"ops", "a()"}, {"presentation_per_op", "x"}}, "invalid type: string \"x\", expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = decode_request_params(c.args);
        // Stops the test if bad input is accepted, since r.error() may only be read when there is
        // an error.
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(RequestTool, PresentationErrorsAndParseErrorsAreInvalidParams) {
    FakeHost host;
    EXPECT_EQ(parse_presentation(std::nullopt), PresentationMode::Agent);
    EXPECT_EQ(parse_presentation("human"), PresentationMode::Human);
    // Mode names match exactly: neither letter case nor a leading space is forgiven, and the
    // message quotes the input as given.
    EXPECT_EQ(parse_presentation("Agent").error(),
              "unknown presentation mode \"Agent\"; valid values: \"agent\", \"verbose\", \"human\"");
    EXPECT_EQ(parse_presentation(" agent").error(),
              "unknown presentation mode \" agent\"; valid values: \"agent\", \"verbose\", \"human\"");

    // A bad per-op entry fails the call even beyond the number of operations.
    RequestParams p{"echo()", std::nullopt, std::vector<std::optional<std::string>>{"agent", "loud"}};
    auto r = request_tool_call(host, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32602);
    // An empty call list shows that the modes are checked before any operation runs, so a bad one
    // leaves no partial work behind.
    EXPECT_TRUE(host.calls.empty());

    // The request text's error wins over the presentation's.
    auto bad = request_tool_call(host, RequestParams{"", "loud", std::nullopt});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, -32602);
    // Both the empty text and "loud" are invalid, so the message tells which was reported. It is
    // computed from the same empty text, which keeps the test independent of the wording.
    EXPECT_EQ(bad.error().message, display_request_error(parse_request("").error()));
}

TEST(RequestTool, BatchConflictsRefuseEveryOverlappingOp) {
    FakeHost host;
    // Both deletes write "abc", and neither wins by coming first: #0 and #2 are refused, while the
    // get still runs.
    json reply = run_tool(host, "[delete(id=\"abc\"), get(id=\"abc\"), delete(id=\"abc\")]");
    ASSERT_EQ(reply["results"].size(), 3u);
    EXPECT_EQ(reply["results"][0]["error"], "conflict: writes overlap with another op in this batch (op #0)");
    EXPECT_EQ(reply["results"][2]["error"], "conflict: writes overlap with another op in this batch (op #2)");
    EXPECT_EQ(reply["results"][1]["ok"], true);
    EXPECT_EQ(reply["summary"], summary(0, 2, 1, 3));
    EXPECT_EQ(host.calls, std::vector<std::string>{"get"});
}

TEST(RequestTool, BatchRunsEveryOpAndKeepsOrder) {
    FakeHost host;
    std::string ops = "[";
    for (int i = 0; i < 100; ++i) ops += std::string(i ? "," : "") + "echo(n=" + std::to_string(i) + ")";
    json reply = run_tool(host, ops + "]");
    ASSERT_EQ(reply["results"].size(), 100u);
    // Each echo returns its own number, so n equal to i ties every result to its request position,
    // whatever order the operations finished in.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(reply["results"][i]["result"]["n"], i);
    EXPECT_EQ(reply["summary"], summary(0, 0, 100, 100));
}

// A host that lets `at_once` operations of a request run at once and counts
// how many do: "slow" reads and, in its write group, "update" writes each
// take a few milliseconds.
class CappedHost : public FakeHost {
public:
    CappedHost(std::optional<std::size_t> at_once, bool groups) : at_once_(at_once), groups_(groups) {}

    std::optional<std::size_t> operations_at_once() const override { return at_once_; }
    bool verb_writes(const std::string& verb) const override { return groups_ && verb == "update"; }
    // The group keeps a reference to this host, so the host must outlive it. Without groups the
    // answer is null, and verb_writes then reports no verb as a write.
    std::unique_ptr<WriteGroup> begin_writes() override {
        return groups_ ? std::make_unique<SlowGroup>(*this) : nullptr;
    }
    std::expected<json, json> dispatch(const std::string& verb, const json& args) override {
        // "slow" is not among the verbs FakeHost knows, so verb_is_internal gives nullopt for it,
        // and it is handled here without being recorded in calls.
        if (verb != "slow") return FakeHost::dispatch(verb, args);
        return slowly(json{{"read", true}});
    }

    json slowly(json result) {
        // The increment and the read are one atomic step, so the value counts this operation
        // exactly once.
        const int now = ++in_flight;
        // Raises the peak without losing a larger one. A failed exchange reloads seen: with now 3
        // and seen 2, if another thread stores 4 first, seen becomes 4 and the loop ends, leaving
        // 4.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // The sleep holds the operation in flight long enough for others to overlap with it;
        // without it the peak could stay at 1 even when parallel runs are allowed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --in_flight;
        return result;
    }

    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};

private:
    class SlowGroup final : public WriteGroup {
    public:
        explicit SlowGroup(CappedHost& host) : host_(host) {}
        std::expected<json, json> dispatch(const std::string&, const json&) override {
            return host_.slowly(json{{"written", true}});
        }
        std::expected<void, json> commit() override { return {}; }

    private:
        CappedHost& host_;
    };

    std::optional<std::size_t> at_once_;
    bool groups_;
};

// A request never runs more operations at once than its host allows (its
// writes, run in order on the request's own thread, count as one of them);
// the others wait their turn, and every one is answered.
TEST(RequestTool, BatchRunsNoMoreOperationsAtOnceThanTheHostAllows) {
    // The lower bound proves that operations really overlap, the upper one that the cap holds.
    // With a cap of 2 and three writes, the writes take one place and the reads the other, so the
    // peak must be exactly 2.
    struct Case {
        std::optional<std::size_t> at_once;
        int writes;
        int most_at_least;  // that many did run at once
        int most_at_most;
    } cases[] = {
        {1, 0, 1, 1},
        {3, 0, 2, 3},
        {2, 3, 2, 2},
        {std::nullopt, 0, 4, 32},
    };
    for (const auto& c : cases) {
        CappedHost host(c.at_once, c.writes > 0);
        std::string ops = "[";
        for (int i = 0; i < 100; ++i) {
            ops += i ? "," : "";
            // The first operations are the writes, with distinct ids w0, w1 and so on, so that
            // none is refused as a conflict.
            ops += i < c.writes ? "update(id=\"w" + std::to_string(i) + "\")" : "slow()";
        }
        json reply = run_tool(host, ops + "]");
        const std::string label =
            (c.at_once ? std::to_string(*c.at_once) : "no limit") + " with " + std::to_string(c.writes) + " writes";
        EXPECT_EQ(reply["summary"], summary(0, 0, 100, 100)) << label;
        EXPECT_GE(host.most.load(), c.most_at_least) << label;
        EXPECT_LE(host.most.load(), c.most_at_most) << label;
    }
}

TEST(RequestTool, EntryFormsAndPresentation) {
    FakeHost host;
    json reply = run_tool(host,
                          "[create(name=\"a\"), get(id=\"0123456789abcdef\"), fail(), nosuch(), kg.inner(), "
                          "kg.inner(help=true), kg.inner(help=\"true\")]");
    const json& r = reply["results"];
    EXPECT_EQ(r[0], (json{{"ok", true}, {"result", {{"id", "01234567"}, {"name", "a"}}}, {"tool", "create"}}));
    EXPECT_EQ(r[1]["result"]["id"], "0123456789abcdef");  // raw-result verb: never compacted
    EXPECT_EQ(r[2],
              (json{{"error", {{"kind", "invalid_input"}, {"message", "nope"}}}, {"ok", false}, {"tool", "fail"}}));
    EXPECT_EQ(r[3]["error"], "unknown verb nosuch");
    const std::string refusal =
        "permission denied for verb \"kg.inner\": verb 'kg.inner' is an internal subhandler and cannot be invoked "
        "via the MCP request surface";
    EXPECT_EQ(r[4]["error"], refusal);
    EXPECT_EQ(r[5]["result"]["verb"], "kg.inner");
    // Only the boolean true opens an internal verb for help; the string "true" is refused like a
    // plain call.
    EXPECT_EQ(r[6]["error"], refusal);
    // The four failures are fail, nosuch and two of the kg.inner calls; create, get and the help
    // call succeed.
    EXPECT_EQ(reply["summary"], summary(0, 4, 3, 7));

    // Per-operation overrides: null keeps the request's mode.
    json modes = run_tool(host, "[create(), create(), create()]", PresentationMode::Agent,
                          std::vector<PresentationMode>{PresentationMode::Unset, PresentationMode::Human});
    // Two overrides are given for three operations. Unset and the missing third entry both fall
    // back to Agent, so only the middle id stays whole.
    EXPECT_EQ(modes["results"][0]["result"]["id"], "01234567");
    EXPECT_EQ(modes["results"][1]["result"]["id"], "0123456789abcdef");
    EXPECT_EQ(modes["results"][2]["result"]["id"], "01234567");
}

TEST(RequestTool, PrevOutsideChainIsRefusedPerOp) {
    FakeHost host;
    // The JSON form refuses $prev at parse time; the call form keeps it for
    // chains only, so a single op never gets here with one. Build one directly.
    ParsedRequest req;
    RequestOp op{"echo", {}};
    op.args.emplace("x", ArgValue::prev("id"));
    req.ops.push_back(op);
    // The misplaced reference becomes an error in the operation's own entry instead of failing the
    // whole request.
    json reply = execute_request(host, req, PresentationMode::Agent, std::nullopt);
    EXPECT_EQ(reply["results"][0]["error"], "argument \"x\": $prev reference is only valid in chain (|) mode");
}

TEST(RequestTool, ChainSubstitutesFullResultsAndAborts) {
    FakeHost host;
    json reply =
        run_tool(host, "create(name=\"a\") | link(source_id=$prev.id, relation=\"extends\") | fail() | echo()");
    const json& r = reply["results"];
    EXPECT_EQ(r[0]["result"]["id"], "01234567");
    // The link receives all 16 characters although the first entry shows 8: substitution reads the
    // result before it is shortened for display.
    EXPECT_EQ(r[1]["result"]["source_id"], "0123456789abcdef");
    EXPECT_EQ(r[2]["ok"], false);
    EXPECT_EQ(r[3], (json{{"aborted", true}, {"ok", false}, {"tool", "echo"}}));
    // The failing third step ends the chain, so the echo counts as aborted, not as failed.
    EXPECT_EQ(reply["summary"], summary(1, 1, 2, 4));
}

TEST(RequestTool, ChainSubstitutionErrors) {
    // In the third case both paths are missing, yet one error is reported and it names "a",
    // although "b" is written first. In the last, $prev.x passes on the list [1,2], so the second
    // result is a map whose one field is "a".
    struct Case {
        std::string ops;
        std::string message;
    } cases[] = {
        {"echo(a=$prev.id) | echo()", "argument \"a\": $prev reference in non-chain context"},
        {"create() | echo(a=$prev)",
         "argument \"a\": $prev requires a dotted path (e.g. $prev.id) when the prior result is a map. Available "
         "top-level fields: [id, name]"},
        {"create() | echo(b=$prev.nope, a=$prev.missing)",
         "argument \"a\": one or more $prev paths not found in prior result. Available top-level fields: [id, name]"},
        {"echo(x=[1,2]) | echo(a=$prev.x) | echo(a=$prev)",
         "argument \"a\": $prev requires a dotted path (e.g. $prev.id) when the prior result is a map. Available "
         "top-level fields: [a]"},
    };
    for (const auto& c : cases) {
        FakeHost host;
        json reply = run_tool(host, c.ops);
        // Aborted entries carry no "error", so without this flag a chain that reported none at all
        // would pass unnoticed.
        bool found = false;
        for (const auto& e : reply["results"]) {
            if (e.contains("error")) {
                EXPECT_EQ(e["error"], (json{{"kind", "substitution_error"}, {"message", c.message}})) << c.ops;
                found = true;
            }
        }
        EXPECT_TRUE(found) << c.ops;
    }
}

TEST(RequestTool, ReplyPrintingAndCatalog) {
    json doc = {
        {"results", json::array({json{{"ok", true}, {"result", {{"w", 1.0}, {"t", "é\u0001"}}}, {"tool", "x"}}})},
        {"summary", summary(0, 0, 1, 1)}};
    std::string text = print_reply(doc);
    // The search starts at index 2, past "{" and its newline, so it finds the second newline and
    // the comparison covers the first two lines.
    EXPECT_EQ(text.substr(0, text.find('\n', 2) + 1), "{\n  \"results\": [\n");
    // A whole-valued float must keep its decimal point; below, "é" stays as it is while the
    // control character is escaped.
    EXPECT_NE(text.find("\"w\": 1.0"), std::string::npos);
    EXPECT_NE(text.find("\"t\": \"é\\u0001\""), std::string::npos);
    EXPECT_NE(text.find("\"aborted\": 0,\n    \"failed\": 0,\n    \"succeeded\": 1,\n    \"total\": 1"),
              std::string::npos);
    EXPECT_EQ(text.back(), '}');

    const std::string description = request_tool_description();
    EXPECT_TRUE(description.starts_with("Run one or more vantu verbs in a single MCP call.\n\nops syntax:\n"));
    EXPECT_TRUE(description.ends_with("(e.g. create then link with the new entity's id)."));
    // Entries come out sorted by name, "a" before "b.x", and a line break inside a description is
    // kept without indenting the next line.
    EXPECT_EQ(verb_catalog({{"b.x", "two\nlines"}, {"a", "first"}}), "  a \u2014 first\n  b.x \u2014 two\nlines\n");
    EXPECT_EQ(verb_catalog({}), "");
    EXPECT_EQ(request_input_schema()["required"], json::array({"ops"}));
}
