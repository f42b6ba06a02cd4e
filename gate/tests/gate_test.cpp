/*
 * Tests the gate types from the bottom up: requests, error texts, obligation JSON and value rules,
 * then check_fail_closed on top of them. Two gates drive the checks, the one that allows
 * everything and a stub that returns a preset answer. Warnings are observed by replacing the
 * process-wide log sink, which the last test must put back when it is done.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantu/gate/gate.hpp"
#include "vantu/types/log.hpp"

namespace vantu {
namespace {

using VK = GateValidationError::Kind;

// The second request has an empty actor and namespace, which create accepts, to show that this
// gate does not look at its input. Going through check_fail_closed must leave the answer
// unchanged.
TEST(Gate, AllowAllAllowsEverythingWithoutObligations) {
    AllowAllGate gate;
    EXPECT_EQ(gate.name(), "AllowAllGate");
    EXPECT_EQ(gate.debug_string(), "AllowAllGate");
    const GateRequest requests[] = {
        GateRequest::create_fixed(GateActor::default_actor(), "local", "authorize"),
        *GateRequest::create({"", ""}, "", "kg.create"),
    };
    for (const GateRequest& r : requests) {
        auto d = gate.check(r);
        ASSERT_TRUE(d.has_value());
        EXPECT_TRUE(d->allowed());
        EXPECT_EQ(d->as_str(), "allow");
        EXPECT_TRUE(d->obligations.empty());
        EXPECT_EQ(check_fail_closed(gate, r), GateDecision::allow());
    }
}

// The verb is the only thing create refuses. Optional parts start out absent and args starts as
// null, so callers fill them in afterwards.
TEST(Gate, RequestRefusesEmptyVerb) {
    auto r = GateRequest::create(GateActor::default_actor(), "local", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VK::EmptyVerb);
    auto ok = GateRequest::create(GateActor::default_actor(), "local", "brain.state");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->args.is_null());
    EXPECT_FALSE(ok->session_id || ok->timestamp);
    // The death test runs the call in a child process and matches its error output, so stopping
    // the process doesn't end the test run.
    EXPECT_DEATH(GateRequest::create_fixed(GateActor::default_actor(), "local", ""),
                 "GateRequest::new: verb must not be empty");
}

TEST(Gate, ErrorTexts) {
    // The validation rows check two steps at once: the prefix added by GateError and the text
    // taken from the nested GateValidationError.
    const std::pair<GateError, std::string> cases[] = {
        {GateError::policy("p"), "policy error: p"},
        {GateError::evaluation("e"), "evaluation error: e"},
        {GateError::internal("i"), "internal gate error: i"},
        {GateError::invalid({VK::EmptyActorKind}), "validation error: actor kind must not be empty"},
        {GateError::invalid({VK::EmptyActorId}), "validation error: actor id must not be empty"},
        {GateError::invalid({VK::EmptyVerb}), "validation error: verb must not be empty"},
        {GateError::invalid({VK::EmptyDenyReason}), "validation error: deny reason must not be empty"},
        {GateError::invalid({VK::ZeroRateLimitWindow}), "validation error: rate limit window_secs must be > 0"},
        {GateError::invalid({VK::ZeroRateLimitMax}), "validation error: rate limit max must be > 0"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// The expected strings fix the key order, so they need ordered_json.
TEST(Gate, ObligationJson) {
    EXPECT_EQ(nlohmann::ordered_json(Obligation::audit("pii")).dump(), R"({"kind":"audit","tag":"pii"})");
    EXPECT_EQ(nlohmann::ordered_json(Obligation::rate_limit(60, 10)).dump(),
              R"({"kind":"rate_limit","window_secs":60,"max":10})");
    // Only the outer object keeps insertion order. The custom value is stored as plain json, which
    // sorts its keys, so b then a comes out as a then b.
    EXPECT_EQ(nlohmann::ordered_json(Obligation::custom({{"b", 1}, {"a", nullptr}})).dump(),
              R"({"kind":"custom","value":{"a":null,"b":1}})");
    // Compared as a value instead of as text, since plain json doesn't keep "kind" in front.
    nlohmann::json plain = Obligation::rate_limit(1, 2);
    EXPECT_EQ(plain, (nlohmann::json{{"kind", "rate_limit"}, {"window_secs", 1}, {"max", 2}}));
}

TEST(Gate, ValueRules) {
    EXPECT_EQ(validate(GateActor{"", "x"})->kind, VK::EmptyActorKind);
    EXPECT_EQ(validate(GateActor{"user", ""})->kind, VK::EmptyActorId);
    EXPECT_FALSE(validate(GateActor::default_actor()));
    EXPECT_EQ(validate(GateDecision::deny(""))->kind, VK::EmptyDenyReason);
    // Both numbers break a rule, and the window is the one reported.
    EXPECT_EQ(validate(GateDecision::allow({Obligation::rate_limit(0, 0)}))->kind, VK::ZeroRateLimitWindow);
    // The valid audit is passed over and the search goes on to the second obligation, whose window
    // of 5 is fine but whose maximum is 0.
    EXPECT_EQ(validate(GateDecision::allow({Obligation::audit("a"), Obligation::rate_limit(5, 0)}))->kind,
              VK::ZeroRateLimitMax);
    // A null custom value is allowed, as custom obligations have no value rule.
    EXPECT_FALSE(validate(GateDecision::allow({Obligation::rate_limit(5, 1), Obligation::custom(nullptr)})));
}

// A gate whose answer is fixed by the test.
class FixedGate final : public Gate {
public:
    // Takes a decision or an error, so one stub can play a working gate, a failing one and one
    // that gives an invalid answer.
    explicit FixedGate(std::expected<GateDecision, GateError> answer) : answer_(std::move(answer)) {}
    std::string debug_string() const override { return "FixedGate"; }
    // Returns a copy, so the stored answer is still there for another call.
    std::expected<GateDecision, GateError> check(const GateRequest&) const override { return answer_; }
    std::string_view name() const override { return "FixedGate"; }

private:
    std::expected<GateDecision, GateError> answer_;
};

// Covers both ways to fail, an error from the gate and an answer that breaks a value rule, next to
// answers that must pass through untouched and unlogged.
TEST(Gate, FailsClosedAndWarns) {
    std::vector<std::string> lines;
    // The sink gets a view of the line, so the text is copied into a string before it is kept.
    set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
    const GateRequest req = GateRequest::create_fixed(GateActor::default_actor(), "team", "kg.delete");

    struct Case {
        std::expected<GateDecision, GateError> answer;
        GateDecision expected;
        bool warns;
    };
    // An ordinary denial keeps its own reason and logs nothing. An evaluation error "timeout"
    // becomes the reason "evaluation error: timeout", and a denial with an empty reason is
    // replaced by one that names the broken rule.
    const Case cases[] = {
        {GateDecision::deny("no writes"), GateDecision::deny("no writes"), false},
        {GateDecision::allow({Obligation::audit("t")}), GateDecision::allow({Obligation::audit("t")}), false},
        {std::unexpected(GateError::evaluation("timeout")), GateDecision::deny("evaluation error: timeout"), true},
        {GateDecision::deny(""), GateDecision::deny("validation error: deny reason must not be empty"), true},
        {GateDecision::allow({Obligation::rate_limit(0, 1)}),
         GateDecision::deny("validation error: rate limit window_secs must be > 0"), true},
    };
    for (const Case& c : cases) {
        // Lines are counted per case, so those of the case before must go first.
        lines.clear();
        FixedGate gate(c.answer);
        EXPECT_EQ(check_fail_closed(gate, req), c.expected);
        // Must stop the test on a mismatch, because lines[0] is read below.
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            // Searches within the line, so whatever the logger writes before the level or after
            // the verb doesn't matter.
            EXPECT_NE(
                lines[0].find(" WARN vantu_gate::gate: gate check failed (fail-closed) gate=FixedGate verb=kg.delete"),
                std::string::npos)
                << lines[0];
        }
    }
    // The sink refers to the local lines vector, so it must not outlive this test.
    set_log_sink(nullptr);
}

}  // namespace
}  // namespace vantu
