/*
 * Checks the path of a verb call through VerbRegistry::dispatch: the empty-verb and help answers,
 * the namespace argument, the gate's decision, the audit record with its log line, and then the
 * verb lookup and the handler. Most tests build a Fixture, a registry over one pack whose gate and
 * event store can be replaced. They call a verb and compare the reply with what the gate was
 * asked, what the store received and what the pack ran. Later tests build registries from other
 * packs, or check the audit JSON and authorize without a registry.
 */
#include <gtest/gtest.h>

#include <map>

#include "test_packs.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/db/event_store.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

using namespace vantu::testing;
using nlohmann::json;

// Keeps appended events in memory; can be told to fail every append.
class MemoryEventStore final : public EventStore {
public:
    // Read on each append, so a test can switch it on after the registry has been built; the
    // Fixture and the registry share the same store object.
    bool fail = false;
    // In order of arrival, which lets tests match the n-th record to the n-th audited call.
    std::vector<Event> events;

    // A failing append returns before the push, so events keeps only what was reported as stored.
    std::expected<void, StorageError> append_event(Event event) override {
        if (fail) return std::unexpected(StorageError::timeout("append_event"));
        events.push_back(std::move(event));
        return {};
    }
    // The remaining overrides succeed with empty results whatever was appended. Tests read the
    // events member directly, and the one that needs real queries uses SqliteEventStore.
    std::expected<BatchWriteSummary, StorageError> append_events(std::vector<Event>) override { return {}; }
    std::expected<std::optional<Event>, StorageError> get_event(const Uuid&) override { return std::nullopt; }
    std::expected<Page<Event>, StorageError> query_events(const EventFilter&, PageRequest) override { return {}; }
    std::expected<std::uint64_t, StorageError> count_events(const EventFilter&) override { return 0; }
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view, std::uint32_t) override {
        return std::vector<std::string>{};
    }
};

// Gives the same prepared answer to each check, be it a decision or an error, and notes which verb
// was asked about. An empty list of verbs therefore proves that a call was settled before the
// gate.
class ScriptedGate final : public Gate {
public:
    explicit ScriptedGate(std::expected<GateDecision, GateError> answer) : answer_(std::move(answer)) {}
    std::string debug_string() const override { return "ScriptedGate"; }
    std::expected<GateDecision, GateError> check(const GateRequest& request) const override {
        asked.push_back(request.verb);
        return answer_;
    }
    std::string_view name() const override { return "ScriptedGate"; }
    // Mutable because check is const in the Gate interface but has to record the call.
    mutable std::vector<std::string> asked;

private:
    std::expected<GateDecision, GateError> answer_;
};

// Only notes.scan uses this. A verb that declares the namespace parameter keeps it in its params,
// while for the others dispatch takes it out; NamespaceArgument compares the two.
constexpr ParamDef kNamespaceParam[] = {{"namespace", "string", "where to look", false}};

// A registry over the single pack "notes" with two public verbs under that prefix, one internal
// verb and "fail", whose handler reports an error. Tests reach the pack and the store from outside
// while the registry works with them.
struct Fixture {
    std::shared_ptr<MemoryEventStore> store = std::make_shared<MemoryEventStore>();
    // Does not own the pack: the registry does, so this pointer is good only while the registry
    // lives.
    const TestPack* notes = nullptr;
    std::optional<VerbRegistry> registry;

    // A given audit_store takes the place of the member store, whose events then stay empty. With
    // with_store false neither is handed over and the settings keep their default.
    explicit Fixture(std::shared_ptr<const Gate> gate = std::make_shared<AllowAllGate>(), bool with_store = true,
                     std::shared_ptr<EventStore> audit_store = nullptr) {
        auto p = std::make_unique<TestPack>(
            PackSpec{.name = "notes",
                     .verbs = {verb("notes.put"), verb("notes.scan", Visibility::Public, kNamespaceParam),
                               verb("notes.inner", Visibility::Subhandler), verb("fail")}});
        // Must be taken before p is moved into the settings, since p is null afterwards.
        notes = p.get();
        DispatchSettings settings = default_dispatch_settings();
        // No test passes this name itself, so "home" in a reply or a record shows that the default
        // was applied.
        settings.default_namespace = "home";
        settings.gate = std::move(gate);
        if (with_store) settings.audit_store = audit_store ? audit_store : store;
        settings.packs.push_back(std::move(p));
        auto built = VerbRegistry::build(std::move(settings));
        if (!built) ADD_FAILURE() << built.error().to_string();
        registry.emplace(std::move(*built));
    }

    // Passes no runtime, so handlers act through the pack's own one, as
    // HandlersActThroughTheGivenRuntime checks.
    std::expected<json, RuntimeError> call(std::string_view verb, json params = json::object()) {
        return registry->dispatch(verb, std::move(params));
    }
};

TEST(Dispatch, AllowedCallIsAuditedAndLogged) {
    Fixture f;
    LogCapture log;
    auto r = f.call("notes.put", {{"text", "hi"}, {"namespace", "team:a"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["namespace"], "team:a");
    EXPECT_EQ((*r)["params"], (json{{"text", "hi"}}));  // undeclared namespace removed
    ASSERT_EQ(f.notes->calls().size(), 1u);
    // The namespace has moved from the params into the context. The call names no actor, which
    // gives the anonymous one with the id "local".
    EXPECT_EQ(f.notes->calls()[0], (DispatchContext{"team:a", {"anonymous", "local"}}));

    ASSERT_EQ(f.store->events.size(), 1u);
    const Event& e = f.store->events[0];
    EXPECT_EQ(e.namespace_, "team:a");
    EXPECT_EQ(e.verb, "notes.put");
    EXPECT_EQ(e.substrate, SubstrateKind::Event);
    EXPECT_EQ(e.actor, "anonymous:local");
    EXPECT_EQ(e.kind, EventKind::Audit);
    EXPECT_EQ(e.outcome, EventOutcome::Success);
    EXPECT_EQ(e.payload_schema_version, 1u);
    EXPECT_EQ(e.duration_us, 0);
    EXPECT_FALSE(e.target_id);
    EXPECT_FALSE(e.session_id);
    EXPECT_FALSE(e.profile_state_version);
    EXPECT_FALSE(e.aggregate_kind);
    EXPECT_FALSE(e.aggregate_id);
    EXPECT_GT(e.created_at, 0);

    const json& p = e.payload;
    std::vector<std::string> keys;
    // nlohmann::json iterates object members in sorted order, so the expected list is
    // alphabetical. deny_reason and session_id are absent because the call was allowed and had no
    // session; JsonForms below shows both.
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"actor", "decision", "gate_impl", "namespace", "obligations", "timestamp",
                                              "verb"}));
    EXPECT_EQ(p["actor"], (json{{"kind", "anonymous"}, {"id", "local"}}));
    EXPECT_EQ(p["decision"], "allow");
    EXPECT_EQ(p["gate_impl"], "AllowAllGate");
    EXPECT_EQ(p["namespace"], "team:a");
    EXPECT_EQ(p["obligations"], json::array());
    EXPECT_EQ(p["verb"], "notes.put");
    const std::string ts = p["timestamp"];
    // A date such as 2023-11-14 fills indexes 0 to 9, which puts the T at index 10. The exact time
    // changes with each run, so only the shape is compared.
    EXPECT_EQ(ts.back(), 'Z');
    EXPECT_EQ(ts[10], 'T');

    const auto lines = log.containing("gate.check");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO vantu_runtime::pack: gate.check audit_event="), std::string::npos) << lines[0];
    // The log holds the record as JSON inside a quoted string, so its inner quotes carry
    // backslashes. The keys follow the record's own order here, not the sorted order of the
    // payload. The search begins at "actor" because the timestamp before it varies.
    EXPECT_NE(lines[0].find(R"("actor\":{\"kind\":\"anonymous\",\"id\":\"local\"},\"namespace\":\"team:a\",)"
                            R"(\"verb\":\"notes.put\",\"decision\":\"allow\",\"obligations\":[],)"
                            R"(\"gate_impl\":\"AllowAllGate\"})"),
              std::string::npos)
        << lines[0];
}

// Runs the same path against a real store, to show that the fields survive being written and read
// back.
TEST(Dispatch, AuditRowInTheSqliteEventStore) {
    auto pool = open_default_pool();
    ASSERT_TRUE(pool);
    auto store = SqliteEventStore::open(StoreBackend{*pool, false}, "team:a");
    ASSERT_TRUE(store) << store.error().to_string();
    Fixture f(std::make_shared<AllowAllGate>(), true, *store);
    const std::string target = "123e4567-e89b-42d3-a456-426614174000";
    ASSERT_TRUE(f.call("notes.put", {{"namespace", "team:a"}, {"target_id", target}}));
    // No such verb exists, yet the call leaves a row: the audit comes before the lookup.
    EXPECT_FALSE(f.call("notes.nothing", {{"namespace", "team:a"}}));

    auto page = (*store)->query_events(EventFilter{}, PageRequest{0, 10});
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->items.size(), 2u);
    std::map<std::string, Event> by_verb;
    // Indexed by verb so that the checks do not depend on the order in which the query returns the
    // rows.
    for (const Event& e : page->items) by_verb[e.verb] = e;
    const Event& put = by_verb.at("notes.put");
    EXPECT_EQ(put.actor, "anonymous:local");
    EXPECT_EQ(put.substrate, SubstrateKind::Event);
    EXPECT_EQ(put.kind, EventKind::Audit);
    EXPECT_EQ(put.outcome, EventOutcome::Success);
    ASSERT_TRUE(put.target_id);
    EXPECT_EQ(format_uuid(*put.target_id), target);
    EXPECT_EQ(put.payload["verb"], "notes.put");
    EXPECT_EQ(put.payload["namespace"], "team:a");
    EXPECT_FALSE(by_verb.at("notes.nothing").target_id);
}

TEST(Dispatch, TargetIdOnlyForValidUuidText) {
    const std::string id = "123e4567-e89b-42d3-a456-426614174000";
    // Each case pairs the params with the target expected in the record. Upper-case text without
    // dashes is accepted and comes back in the dashed lower-case form, while other text, a number
    // or a member with another name gives no target and still lets the call succeed.
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {{{"target_id", id}}, id},
        {{{"target_id", "123E4567E89B42D3A456426614174000"}}, id},
        {{{"target_id", "not-a-uuid"}}, std::nullopt},
        {{{"target_id", 12}}, std::nullopt},
        {{{"id", id}}, std::nullopt},
    };
    for (const auto& [params, expected] : cases) {
        // A new Fixture for each case keeps the store at exactly one event.
        Fixture f;
        ASSERT_TRUE(f.call("notes.put", params));
        ASSERT_EQ(f.store->events.size(), 1u);
        const auto& got = f.store->events[0].target_id;
        EXPECT_EQ(got ? std::optional(format_uuid(*got)) : std::nullopt, expected) << params.dump();
    }
    // The array contains a valid UUID but has no target_id member, so nothing is found.
    EXPECT_FALSE(audit_target_id(json::array({id})));
}

TEST(Dispatch, UnknownVerbsAndFailingHandlersAreAudited) {
    Fixture f;
    auto unknown = f.call("notes.missing");
    // notes.inner is left out of the list because it is a Subhandler and not a public verb.
    EXPECT_EQ(unknown.error().to_string(),
              "invalid input: unknown verb notes.missing; available: notes.put, notes.scan, fail");
    auto failed = f.call("fail");
    EXPECT_EQ(failed.error().to_string(), "internal: handler failed");
    ASSERT_EQ(f.store->events.size(), 2u);
    EXPECT_EQ(f.store->events[0].verb, "notes.missing");
    // The outcome tells what the gate decided, not how the call ended, so an unknown verb that the
    // gate allowed counts as Success.
    EXPECT_EQ(f.store->events[0].outcome, EventOutcome::Success);
    EXPECT_EQ(f.store->events[1].verb, "fail");

    // A name longer than any verb is named cut in its middle, never whole:
    // in the error, asking for help, in both forms of the audit record and
    // in the gate's log line.
    const std::string huge = "head" + std::string(std::size_t{1} << 20, 'v') + "tail";
    const std::string named = cut_long_text(huge);
    // The input has 1,048,584 characters: 1,048,576 times v plus four at each end. This limit
    // proves that the name was really cut before the comparisons below rely on it.
    ASSERT_LT(named.size(), 2048u);
    LogCapture log;
    const std::string refusal = "invalid input: unknown verb " + named + "; available: notes.put, notes.scan, fail";
    EXPECT_EQ(f.call(huge).error().to_string(), refusal);
    EXPECT_EQ(f.call(huge, {{"help", true}}).error().to_string(), refusal);
    // The two earlier calls and the first call with the long name make three records. The help
    // request adds none.
    ASSERT_EQ(f.store->events.size(), 3u);
    EXPECT_EQ(f.store->events[2].verb, named);
    EXPECT_EQ(f.store->events[2].payload["verb"], named);
    const auto lines = log.containing("gate.check");
    // One line only, because the capture began after the first two calls and help does not reach
    // the gate.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(named), std::string::npos);
    // The name takes less than 2048 characters, so this limit leaves room for the rest of the
    // record but not for a second full-length copy of the input.
    EXPECT_LT(lines[0].size(), 4096u);
}

TEST(Dispatch, HelpAnswersWithoutGateOrAudit) {
    // A gate that denies makes the test strict: had help asked it, the answer would have been a
    // refusal.
    auto gate = std::make_shared<ScriptedGate>(GateDecision::deny("closed"));
    Fixture f(gate);
    auto help = f.call("notes.inner", {{"help", true}});
    ASSERT_TRUE(help) << help.error().to_string();
    // Help also describes a verb that the list of available verbs hides, and reports Subhandler as
    // "internal".
    EXPECT_EQ((*help)["visibility"], "internal");
    EXPECT_EQ((*help)["pack"], "notes");
    EXPECT_EQ(f.call("nope", {{"help", true}}).error().to_string(),
              "invalid input: unknown verb nope; available: notes.put, notes.scan, fail");
    EXPECT_TRUE(gate->asked.empty());
    EXPECT_TRUE(f.store->events.empty());
    EXPECT_TRUE(f.notes->calls().empty());

    // Anything but the JSON value true runs the verb (here: to the gate's denial).
    for (const json& flag : {json(false), json("true"), json(1)}) {
        EXPECT_EQ(f.call("notes.put", {{"help", flag}}).error().to_string(),
                  "permission denied for verb notes.put: closed");
    }
    // One question for each of the three flags above; the two help requests before them added
    // nothing.
    EXPECT_EQ(gate->asked.size(), 3u);
}

TEST(Dispatch, DenialIsAuditedAndRefused) {
    auto gate = std::make_shared<ScriptedGate>(GateDecision::deny("quota spent"));
    Fixture f(gate);
    LogCapture log;
    EXPECT_EQ(f.call("notes.put").error().to_string(), "permission denied for verb notes.put: quota spent");
    // The refusal stops the call before the handler, but the record below is written all the same.
    EXPECT_TRUE(f.notes->calls().empty());
    ASSERT_EQ(f.store->events.size(), 1u);
    const Event& e = f.store->events[0];
    EXPECT_EQ(e.outcome, EventOutcome::Denied);
    // The call gave no namespace, so the record carries the Fixture's default.
    EXPECT_EQ(e.namespace_, "home");
    EXPECT_EQ(e.payload["decision"], "deny");
    EXPECT_EQ(e.payload["deny_reason"], "quota spent");
    EXPECT_EQ(e.payload["gate_impl"], "ScriptedGate");
    EXPECT_EQ(log.containing("gate.check").size(), 1u);
}

TEST(Dispatch, FailingGateDeniesTheCall) {
    // Here check returns an error instead of a decision, as a gate does that cannot reach a
    // verdict.
    auto gate = std::make_shared<ScriptedGate>(std::unexpected(GateError::evaluation("policy file unreadable")));
    Fixture f(gate);
    LogCapture log;
    // The gate's error text takes the place of the deny reason, so the caller sees a permission
    // error and not an internal one.
    EXPECT_EQ(f.call("notes.put").error().to_string(),
              "permission denied for verb notes.put: evaluation error: policy file unreadable");
    EXPECT_TRUE(f.notes->calls().empty());
    // This line is what sets a broken gate apart from an ordinary denial, since the outcome in the
    // store is Denied for both.
    EXPECT_EQ(log.containing("gate check failed (fail-closed)").size(), 1u);
    ASSERT_EQ(f.store->events.size(), 1u);
    EXPECT_EQ(f.store->events[0].outcome, EventOutcome::Denied);
}

TEST(Dispatch, ObligationsOfAnAllowReachThePayload) {
    // The arguments of rate_limit are the window in seconds and then the maximum: 60 and 5 come
    // back as window_secs 60 and max 5. The comparison is between JSON values, so the order of
    // members does not matter.
    auto gate =
        std::make_shared<ScriptedGate>(GateDecision::allow({Obligation::audit("pii"), Obligation::rate_limit(60, 5)}));
    Fixture f(gate);
    ASSERT_TRUE(f.call("notes.put"));
    EXPECT_EQ(f.store->events.at(0).payload["obligations"],
              json::parse(R"([{"kind":"audit","tag":"pii"},{"kind":"rate_limit","max":5,"window_secs":60}])"));
}

TEST(Dispatch, NamespaceArgument) {
    Fixture f;
    // Not a string: the default namespace, and the member still leaves.
    auto r = f.call("notes.put", {{"namespace", 7}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["namespace"], "home");
    EXPECT_EQ((*r)["params"], json::object());

    // Declared by the verb: passed on untouched.
    r = f.call("notes.scan", {{"namespace", "team:b"}, {"q", 1}});
    ASSERT_TRUE(r);
    // The namespace is used for the call's context and also stays in the params.
    EXPECT_EQ((*r)["namespace"], "team:b");
    EXPECT_EQ((*r)["params"], (json{{"namespace", "team:b"}, {"q", 1}}));

    // Parameters that are no object go through as they are.
    r = f.call("notes.put", json::array({1, 2}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["params"], json::array({1, 2}));
    // An array cannot hold a namespace member, so the default applies.
    EXPECT_EQ((*r)["namespace"], "home");

    // Invalid text: refused before the gate, nothing audited.
    const std::size_t before = f.store->events.size();
    // In turn: empty text, an empty part between two colons, a space, and nothing after the last
    // colon.
    for (const char* bad : {"", "a::b", "has space", "trailing:"}) {
        auto e = f.call("notes.put", {{"namespace", bad}});
        ASSERT_FALSE(e);
        // The reason is taken from Namespace::parse, so this checks that dispatch passes the
        // parser's message on and does not fix its wording.
        EXPECT_EQ(e.error().to_string(),
                  "invalid input: invalid namespace: " + Namespace::parse(bad).error().to_string());
    }
    // Compared with the earlier count, not with zero, because the three valid calls above were
    // audited.
    EXPECT_EQ(f.store->events.size(), before);
}

TEST(Dispatch, EmptyVerbIsAnErrorNotAnAbort) {
    // The gate would allow the call, so the refusal can only come from the check of the verb
    // itself.
    auto gate = std::make_shared<ScriptedGate>(GateDecision::allow());
    Fixture f(gate);
    // The second form asks for help, which shows that the empty verb is refused ahead of the help
    // answer too.
    for (const json& params : {json::object(), json{{"help", true}}}) {
        auto r = f.call("", params);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid input: verb must not be empty");
    }
    EXPECT_TRUE(gate->asked.empty());
    EXPECT_TRUE(f.store->events.empty());
}

TEST(Dispatch, AuditStoreProblemsNeverFailTheCall) {
    {
        // The Fixture still creates its store, but the registry is not given it, so the list must
        // stay empty.
        Fixture f(std::make_shared<AllowAllGate>(), /*with_store=*/false);
        EXPECT_TRUE(f.call("notes.put"));
        EXPECT_TRUE(f.store->events.empty());
    }
    {
        Fixture f;
        // Set after the registry was built, so the failure appears at the first append.
        f.store->fail = true;
        LogCapture log("warn");
        EXPECT_TRUE(f.call("notes.put"));
        const auto lines = log.containing("audit event store write failed (non-fatal)");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("verb=notes.put"), std::string::npos) << lines[0];
    }
    {
        // A verb that is not valid UTF-8 cannot be written as JSON: null payload,
        // the fixed text in the log, and the call goes on to the lookup.
        Fixture f;
        LogCapture log;
        // The byte 0xff cannot occur in valid UTF-8. The call fails only because no verb has this
        // name, not because of the audit.
        EXPECT_FALSE(f.call("bad\xff"));
        ASSERT_EQ(f.store->events.size(), 1u);
        EXPECT_TRUE(f.store->events[0].payload.is_null());
        EXPECT_EQ(log.containing("failed to serialize AuditEvent for EventStore").size(), 1u);
        EXPECT_EQ(log.containing(R"(audit_event="{\"error\":\"serialize\"}")").size(), 1u);
    }
}

// Handlers that say which of them ran, for which pack and verb.
VerbResult probe_first_handler(const Pack& pack, VerbCall call) {
    return json{{"handler", "first"}, {"pack", pack.name()}, {"verb", call.verb}};
}
// Differs from the first only in the "handler" member, so a reply reveals which function the entry
// was bound to.
VerbResult probe_second_handler(const Pack& pack, VerbCall call) {
    return json{{"handler", "second"}, {"pack", pack.name()}, {"verb", call.verb}};
}

// The handler may be null, as for b.echo below. Such an entry must have received one by the time
// the registry is built, which the next test asserts.
VerbDef probe_verb(std::string_view name, VerbHandler handler, Visibility visibility = Visibility::Public) {
    return VerbDef{name, "a probe", {}, VerbCategory::Assertive, visibility, handler};
}

TEST(Dispatch, EveryEntryReachesItsBoundHandler) {
    DispatchSettings settings = default_dispatch_settings();
    // Pack b is listed first but requires a, so the registry places a before it. That order
    // decides the shared name: shared.step belongs to a, and packs()[1] is b.
    settings.packs =
        packs_of(pack({.name = "b",
                       .requires_ = {"a"},
                       .verbs = {probe_verb("b.one", &probe_second_handler),
                                 probe_verb("shared.step", &probe_second_handler, Visibility::Subhandler),
                                 probe_verb("b.echo", nullptr)}}),
                 pack({.name = "a",
                       .verbs = {probe_verb("a.one", &probe_first_handler), probe_verb("a.two", &probe_second_handler),
                                 probe_verb("shared.step", &probe_first_handler, Visibility::Subhandler)}}));
    auto registry = VerbRegistry::build(std::move(settings));
    ASSERT_TRUE(registry) << registry.error().to_string();

    // Over the whole registry: every entry has a handler, the index answers
    // with the first entry of each name, and dispatch runs that entry's handler.
    std::size_t checked = 0;
    for (const auto& p : registry->packs()) {
        for (const VerbDef& def : p->verbs()) {
            ASSERT_NE(def.handler, nullptr) << def.name;
            // The index points at the pack's own VerbDef and not at a copy, which lets the next
            // check tell two entries of the same name apart by address.
            const auto found = registry->find_verb(def.name);
            ASSERT_TRUE(found) << def.name;
            if (found->verb != &def) continue;  // a later entry of a shared internal name
            EXPECT_EQ(found->pack, p.get());
            auto reply = registry->dispatch(def.name, json::object());
            ASSERT_TRUE(reply) << reply.error().to_string();
            EXPECT_EQ((*reply)["pack"], p->name()) << def.name;
            EXPECT_EQ((*reply)["verb"], def.name);
            ++checked;
        }
    }
    // Six entries are visited, three in each pack. The shared.step of b is skipped because a holds
    // that name, which leaves five.
    EXPECT_EQ(checked, 5u);

    struct Case {
        std::string_view verb;
        std::string_view pack;
        std::string_view handler;
    } cases[] = {
        {"a.one", "a", "first"}, {"a.two", "a", "second"}, {"b.one", "b", "second"}, {"shared.step", "a", "first"}};
    for (const Case& c : cases) {
        auto reply = registry->dispatch(c.verb, json::object());
        ASSERT_TRUE(reply) << c.verb;
        EXPECT_EQ(*reply, (json{{"handler", c.handler}, {"pack", c.pack}, {"verb", c.verb}}));
    }
    // The pack's own entry point runs the same bound handlers.
    const Pack& b = *registry->packs()[1];
    // A pack looks only among its own verbs: b runs its own shared.step, which the registry would
    // have sent to a, and refuses a.one.
    EXPECT_EQ((*b.dispatch("shared.step", json::object(), *registry, {}))["handler"], "second");
    EXPECT_EQ(b.dispatch("a.one", json::object(), *registry, {}).error().to_string(),
              "invalid input: b pack does not handle verb a.one");
}

TEST(Dispatch, HandlersActThroughTheGivenRuntime) {
    Fixture f;
    // A second runtime, used only for its address: the pack notes which runtime each handler was
    // given.
    const Runtime other(RuntimeConfig{}, std::make_shared<RuntimeShared>());
    ASSERT_TRUE(f.call("notes.put"));
    ASSERT_TRUE(f.registry->dispatch("notes.put", json::object(), &other));
    ASSERT_TRUE(f.registry->dispatch("notes.inner", json::object(), nullptr));
    // Leaving the runtime out and passing nullptr both fall back to the pack's own runtime; a
    // given one replaces it for that call alone.
    EXPECT_EQ(f.notes->runtimes(), (std::vector<const Runtime*>{&f.notes->runtime(), &other, &f.notes->runtime()}));
}

// Never added to a registry. It serves as the pack type that a handler is bound for, so that the
// handler meets a pack of a different type.
struct ProbeOtherPack final : public Pack {
    std::string_view name() const override { return "other"; }
    std::span<const VerbDef> verbs() const override { return {}; }
    const Runtime& runtime() const override { return detached_runtime(); }
    // Returns a value that would show up in the reply if the type check let the call through.
    static VerbResult never(const ProbeOtherPack&, VerbCall) { return json("ran"); }
};

TEST(Dispatch, AHandlerBoundForAnotherPackTypeRefusesTheCall) {
    DispatchSettings settings = default_dispatch_settings();
    settings.packs = packs_of(
        pack({.name = "a", .verbs = {probe_verb("a.odd", &pack_handler<ProbeOtherPack, &ProbeOtherPack::never>)}}));
    // The build accepts the mismatch, since the pack's type is compared only when the handler is
    // called.
    auto registry = VerbRegistry::build(std::move(settings));
    ASSERT_TRUE(registry) << registry.error().to_string();
    EXPECT_EQ(registry->dispatch("a.odd", json::object()).error().to_string(),
              "internal: verb a.odd is bound to a handler of another pack type than a");
}

TEST(AuditEvent, JsonForms) {
    GateRequest request = GateRequest::create_fixed(default_actor(), "local", "kg.create");
    request.session_id = "s1";
    const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // Fractions of a second come in groups of three digits: none for a whole second, .120 for 120
    // milliseconds and .120001 for 120,001 microseconds. The base of 1,700,000,000 seconds is
    // 2023-11-14T22:13:20Z.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> stamps = {
        {std::chrono::nanoseconds(0), "2023-11-14T22:13:20Z"},
        {std::chrono::milliseconds(120), "2023-11-14T22:13:20.120Z"},
        {std::chrono::microseconds(120'001), "2023-11-14T22:13:20.120001Z"},
    };
    for (const auto& [offset, text] : stamps) {
        // The cast is needed because the system clock may tick more coarsely than nanoseconds, and
        // such a conversion is not implicit.
        request.timestamp = base + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
        const AuditEvent e = AuditEvent::from_decision(request, GateDecision::deny("no"), "G");
        // The text form keeps a fixed field order with the timestamp first, so it is compared as a
        // string and not as parsed JSON.
        EXPECT_EQ(audit_event_json_text(e),
                  R"({"timestamp":")" + text +
                      R"(","actor":{"kind":"anonymous","id":"local"},"namespace":"local","verb":"kg.create",)"
                      R"("decision":"deny","deny_reason":"no","obligations":[],"gate_impl":"G","session_id":"s1"})");
    }
    const AuditEvent e = AuditEvent::from_decision(request, GateDecision::deny("no"), "G");
    // The value form sorts its keys, also inside actor. The request still has the time of the last
    // case above, hence the six digits.
    EXPECT_EQ(audit_event_json_value(e)->dump(),
              R"({"actor":{"id":"local","kind":"anonymous"},"decision":"deny","deny_reason":"no","gate_impl":"G",)"
              R"("namespace":"local","obligations":[],"session_id":"s1","timestamp":"2023-11-14T22:13:20.120001Z",)"
              R"("verb":"kg.create"})");
}

TEST(Authorize, AsksTheGateAboutAuthorize) {
    auto ctx = authorize(AllowAllGate{}, "team:x");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(*ctx, (DispatchContext{"team:x", {"anonymous", "local"}}));

    ScriptedGate deny(GateDecision::deny("closed"));
    EXPECT_EQ(authorize(deny, "local").error().to_string(), "permission denied for verb authorize: closed");
    // authorize has no verb of its own to ask about, so the gate sees the fixed name "authorize".
    EXPECT_EQ(deny.asked, std::vector<std::string>{"authorize"});

    ScriptedGate broken(std::unexpected(GateError::internal("down")));
    // Unlike dispatch, which turns a gate error into a denial, authorize reports it as an internal
    // error.
    EXPECT_EQ(authorize(broken, "local").error().to_string(), "internal: gate error: internal gate error: down");
    // An allow is not enough: a rate limit with a window of 0 seconds fails validation, and no
    // context is returned.
    ScriptedGate invalid(GateDecision::allow({Obligation::rate_limit(0, 1)}));
    EXPECT_EQ(authorize(invalid, "local").error().to_string(),
              "internal: gate error: validation error: rate limit window_secs must be > 0");
}

}  // namespace
}  // namespace vantu
