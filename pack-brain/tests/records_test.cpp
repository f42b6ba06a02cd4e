/*
 * Pins the JSON text of brain snapshots, profiles, bindings and event log entries: values are
 * written, compared as text, read back and compared again. small_state and feedback_record build
 * the inputs, and the case tables pair inputs with the message expected for them. Writers give one
 * fixed spelling, while readers also take positional arrays, unknown keys and other spellings of
 * ids and times. Reader errors carry a line and column. The range check on posteriors is a
 * separate step, run by validate_snapshot on a snapshot already in memory.
 */
#include "vantu/pack_brain/records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vantu::brain {
namespace {

using nlohmann::json;

// Dereferenced with no check, so the literal has to stay a well-formed UUID. Its letters let the
// reader test spell it in upper case and still find this key.
const Uuid kEntity = *parse_uuid("0123abcd-0000-4000-8000-00000000000f");

// Input for the byte-for-byte test, so nothing in it comes from the clock or a random id. A value
// changed here needs the same change in the expected text.
BrainState small_state() {
    BrainState s;
    ProfileRecord p;
    p.id = "balanced-recall-v1";
    p.description = "d";
    p.consumer_kind = "recall";
    p.state_class = "Bayesian";
    p.lifecycle = ProfileLifecycle::Active;
    p.created_at = UtcTime{1740830400, 250000000};  // 2025-03-01T12:00:00.250Z
    // The keys go in as b, a and come out as a, b, because nlohmann::json objects keep their keys
    // sorted.
    p.state_snapshot = json{{"b", 1}, {"a", nullptr}};
    p.total_events = 3;
    p.exploration_epoch = 1;
    s.profiles[p.id] = p;
    s.balanced_recall = BalancedRecallState::at_priors(10);
    s.balanced_recall.entity_posteriors[kEntity] = {2, 1.5};
    // Filled by hand to stay in step with entity_posteriors. The order list has no counterpart in
    // the expected text.
    s.balanced_recall.entity_order.push_back(kEntity);
    s.balanced_recall.total_events = 3;
    s.balanced_recall.exploration_epoch = 1;
    s.bindings.push_back(ProfileBinding{"*", "ns", "recall", "balanced-recall-v1", -5, UtcTime{1740830400, 0}});
    SectionPosteriorState sec;
    // Posteriors and priors hold different sections, and each map is written as it stands, with no
    // section filled in. The counters are untouched, so the 0 and 50 in the text are defaults.
    sec.posteriors[SectionType::CoreModel] = {4, 2};
    sec.priors[SectionType::Overview] = {0.1, 1e-7};
    s.section_states["k"] = sec;
    return s;
}

TEST(SnapshotText, SmallStateByteForByte) {
    // Record fields keep a fixed order that is not alphabetical. Doubles keep a decimal point, so
    // 7 is written 7.0, while counters are bare integers. A time with zero nanoseconds has no
    // fraction, and 250000000 nanoseconds become .250.
    const std::string want =
        R"({"profiles":{"balanced-recall-v1":{"id":"balanced-recall-v1","description":"d","consumer_kind":"recall",)"
        R"("state_class":"Bayesian","lifecycle":"active","created_at":"2025-03-01T12:00:00.250Z",)"
        R"("state_snapshot":{"a":null,"b":1},"total_events":3,"exploration_epoch":1}},)"
        R"("balanced_recall":{"relevance":{"alpha":7.0,"beta":3.0},"salience":{"alpha":2.0,"beta":8.0},)"
        R"("temporal":{"alpha":1.0,"beta":9.0},"entity_posteriors":{"0123abcd-0000-4000-8000-00000000000f":)"
        R"({"alpha":2.0,"beta":1.5}},"total_events":3,"exploration_epoch":1},"profile_states":{},)"
        R"("bindings":[{"actor":"*","namespace":"ns","consumer_kind":"recall","profile_id":"balanced-recall-v1",)"
        R"("priority":-5,"created_at":"2025-03-01T12:00:00Z"}],"section_states":{"k":{"posteriors":{"core_model":)"
        R"({"alpha":4.0,"beta":2.0}},"priors":{"overview":{"alpha":0.1,"beta":1e-07}},"total_events":0,)"
        R"("exploration_epoch":50}}})";
    EXPECT_EQ(write_snapshot_text(small_state()), want);
    EXPECT_EQ(write_snapshot_text(small_state().snapshot()), want);
    // The log id goes last: the expected text loses its closing brace, then gains the id and a new
    // brace. Without the argument the key is left out, not written as null.
    EXPECT_EQ(write_snapshot_text(small_state(), 42), want.substr(0, want.size() - 1) + R"(,"event_log_id":42})");
}

TEST(SnapshotText, WriteReadRoundTrip) {
    BrainState s = BrainState::make();
    s.profiles["p"] = default_recall_profile();
    s.profiles["p"].id = "p";
    s.profiles["p"].state_snapshot.reset();
    s.profile_states["p"] = BalancedRecallState::at_priors(10);
    // 0.1 + 0.2 is 0.30000000000000004 as a double. A writer that rounded to 15 digits would give
    // 0.3 and fail the exact comparison below.
    s.profile_states["p"].entity_posteriors[new_uuid_v4()] = {0.1 + 0.2, 1.0 / 3.0};
    s.section_states["p"] = default_section_state();
    s.bindings.push_back(ProfileBinding{"a", "*", "*", "p", 2147483647, utc_now()});
    const std::string text = write_snapshot_text(s, 7);
    auto back = read_snapshot_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->snapshot, s.snapshot());
    EXPECT_EQ(back->event_log_id, 7);
    EXPECT_FALSE(read_snapshot_text(write_snapshot_text(s))->event_log_id);
}

TEST(SnapshotText, ReaderFillsAcceptsAndSkips) {
    const std::string recall =
        R"({"relevance":[7,3],"salience":{"beta":8,"alpha":2},"temporal":{"alpha":1,"beta":9,"x":[]},)"
        R"("entity_posteriors":{"{0123ABCD-0000-4000-8000-00000000000F}":{"alpha":1,"beta":1},)"
        R"("urn:uuid:0123abcd-0000-4000-8000-0000000000aa":[2,2]},"total_events":0,"exploration_epoch":0})";
    // The unknown version key and the outer spaces are ignored. profile_states and section_states
    // are absent and become empty maps, whereas absent bindings are an error in ReaderMessages.
    auto read =
        read_snapshot_text(R"( {"version":3,"profiles":{},"balanced_recall":)" + recall + R"(,"bindings":[]} )");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->snapshot.profile_states.empty());
    EXPECT_TRUE(read->snapshot.section_states.empty());
    EXPECT_EQ(read->snapshot.balanced_recall.salience, (BetaPosterior{2, 8}));
    EXPECT_EQ(read->snapshot.balanced_recall.entity_posteriors.at(kEntity), (BetaPosterior{1, 1}));
    const std::string written = write_snapshot_text(read->snapshot);
    EXPECT_NE(written.find(R"("profile_states":{})"), std::string::npos);
    EXPECT_NE(written.find(R"("0123abcd-0000-4000-8000-00000000000f":{"alpha":1.0,"beta":1.0})"), std::string::npos);

    // Positional form: the fifth value may be left off.
    auto positional = read_snapshot_text("[{}," + recall + ",{},[]]");
    // The four values are profiles, balanced_recall, profile_states and bindings, in the order the
    // writer uses; section_states is the one left off.
    ASSERT_TRUE(positional) << positional.error();
}

TEST(SnapshotText, ReaderMessages) {
    const std::string recall =
        R"({"relevance":{"alpha":7,"beta":3},"salience":{"alpha":2,"beta":8},"temporal":{"alpha":1,"beta":9},)"
        R"("entity_posteriors":{},"total_events":0,"exploration_epoch":0})";
    // Swaps the first match of replace_from in the good recall text and wraps the result in a
    // snapshot. The fragment must occur there: otherwise find gives npos and std::string::replace
    // throws std::out_of_range.
    auto with_recall = [&](std::string replace_from, std::string replace_to) {
        std::string r = recall;
        r.replace(r.find(replace_from), replace_from.size(), replace_to);
        return R"({"profiles":{},"balanced_recall":)" + r + R"(,"bindings":[]})";
    };
    // Stops inside the open profile object, so a case can supply its own lifecycle and must add
    // the closing braces.
    const std::string profile_prefix =
        R"({"profiles":{"p":{"id":"p","description":"","consumer_kind":"r","state_class":"B",)";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"profiles":{},"balanced_recall":)" + recall + "}", "missing field `bindings` at line 1 column "},
        {"{\"profiles\":{},\n\"profiles\":{}}", "duplicate field `profiles` at line 2 column 10"},
        {with_recall(R"("alpha":7,"beta":3)", R"("alpha":7,"alpha":3)"), "duplicate field `alpha` at line 1 column "},
        {with_recall(R"("alpha":7,"beta":3)", R"("alpha":7)"), "missing field `beta` at line 1 column "},
        {with_recall(R"("alpha":7,)", R"("alpha":null,)"), "invalid type: null, expected f64 at line 1 column "},
        {with_recall(R"("alpha":7,)", R"("alpha":1e400,)"), "number overflow"},
        {with_recall(R"("total_events":0)", R"("total_events":-1)"),
         "invalid value: integer `-1`, expected u64 at line 1 column "},
        {with_recall(R"("total_events":0)", R"("total_events":2.5)"),
         "invalid type: floating point `2.5`, expected u64 at line 1 column "},
        {with_recall(R"("entity_posteriors":{})", R"("entity_posteriors":{"nope":{"alpha":1,"beta":1}})"),
         "UUID parsing failed: "},
        {with_recall(R"({"alpha":7,"beta":3})", "[7]"),
         "invalid length 1, expected struct BetaPosterior with 2 elements at line 1 column "},
        {R"({"profiles":{},"balanced_recall":7,"bindings":[]})",
         "invalid type: integer `7`, expected struct BalancedRecallSnapshot at line 1 column "},
        {R"({"profiles":[],"balanced_recall":)" + recall + R"(,"bindings":[]})",
         "invalid type: sequence, expected a map at line 1 column "},
        {"[{}]", "invalid length 1, expected struct BrainStateSnapshot with 5 elements at line 1 column 4"},
        {R"({"profiles":{},"balanced_recall":)" + recall +
             R"(,"bindings":[],"section_states":{"p":{"posteriors":{"Overview":[1,1]},"priors":{},)"
             R"("total_events":0,"exploration_epoch":0}}})",
         "unknown variant `Overview`, expected one of `overview`, `core_model`, `boundary_conditions`, `formalism`, "
         "`operational_guidance`, `examples`, `failure_modes`, `expert_lens`, `references`, `other` at line 1 "
         "column "},
        {profile_prefix +
             R"("lifecycle":"paused","created_at":"2025-03-01T12:00:00Z","total_events":0,)"
             R"("exploration_epoch":0}},"balanced_recall":)" +
             recall + R"(,"bindings":[]})",
         "unknown variant `paused`, expected one of `defined`, `registered`, `active`, `inactive`, `archived` at "
         "line 1 column "},
        {R"({"profiles":{},"balanced_recall":)" + recall + R"(,"bindings":[]} x)", "syntax error"},
    };
    for (const auto& c : cases) {
        auto r = read_snapshot_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
        // Checked apart from the message because some cases, such as number overflow and syntax
        // error, do not spell out a position.
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

// JSON has no infinity, so a non-finite parameter becomes null, which the reader refuses where it
// expects a number. Text written from such a state cannot be restored.
TEST(SnapshotText, NonFiniteIsWrittenAsNullAndNotReadBack) {
    BrainState s = BrainState::make();
    s.balanced_recall.salience.alpha = std::numeric_limits<double>::infinity();
    const std::string text = write_snapshot_text(s);
    EXPECT_NE(text.find(R"("salience":{"alpha":null,"beta":8.0})"), std::string::npos);
    EXPECT_FALSE(read_snapshot_text(text));
    // A json float holding infinity prints as null but is still a number in memory, so is_null
    // asks for a real null in the tree.
    EXPECT_TRUE(snapshot_value(s)["balanced_recall"]["salience"]["alpha"].is_null());
}

TEST(SnapshotValidation, NamesTheFirstInvalidPosterior) {
    struct Case {
        const char* name;
        void (*spoil)(BrainStateSnapshot&);
        const char* message;
    };
    // Messages name sections by enumerator, such as CoreModel, not by the core_model of the JSON
    // text. Infinity is greater than zero, so finiteness has to be tested as well as sign.
    const Case cases[] = {
        {"valid", [](BrainStateSnapshot&) {}, nullptr},
        {"alpha zero", [](BrainStateSnapshot& s) { s.balanced_recall.relevance.alpha = 0; },
         "balanced_recall.relevance: BetaPosterior: alpha must be finite and positive, got 0"},
        {"negative beta", [](BrainStateSnapshot& s) { s.balanced_recall.temporal.beta = -1; },
         "balanced_recall.temporal: BetaPosterior: beta must be finite and positive, got -1"},
        {"alpha named first",
         [](BrainStateSnapshot& s) {
             s.balanced_recall.salience = {-1.5, std::nan("")};
         },
         "balanced_recall.salience: BetaPosterior: alpha must be finite and positive, got -1.5"},
        {"entity",
         [](BrainStateSnapshot& s) {
             s.balanced_recall.entity_posteriors[kEntity] = {1, std::nan("")};
         },
         "balanced_recall.entity_posteriors[0123abcd-0000-4000-8000-00000000000f]: BetaPosterior: beta must be "
         "finite and positive, got NaN"},
        {"profile state",
         [](BrainStateSnapshot& s) { s.profile_states["p"].salience.alpha = std::numeric_limits<double>::infinity(); },
         "profile_states[p].salience: BetaPosterior: alpha must be finite and positive, got inf"},
        {"section posterior before prior",
         [](BrainStateSnapshot& s) {
             // Empty priors fill each section with {2, 2}, so the next two lines spoil entries
             // that already exist. Both a prior and a posterior are bad, and the posterior must be
             // the one reported.
             s.section_states["p"] = section_state_from_priors({});
             s.section_states["p"].priors[SectionType::Overview].alpha = 0;
             s.section_states["p"].posteriors[SectionType::CoreModel].beta = -1;
         },
         "section_states[p].posteriors[CoreModel]: BetaPosterior: beta must be finite and positive, got -1"},
        {"section prior",
         [](BrainStateSnapshot& s) {
             s.section_states["p"] = section_state_from_priors({});
             s.section_states["p"].priors[SectionType::ExpertLens].alpha = 0;
         },
         "section_states[p].priors[ExpertLens]: BetaPosterior: alpha must be finite and positive, got 0"},
    };
    for (const auto& c : cases) {
        BrainStateSnapshot s = BrainState::make().snapshot();
        c.spoil(s);
        auto message = validate_snapshot(s);
        if (c.message == nullptr) {
            EXPECT_FALSE(message) << c.name;
        } else {
            ASSERT_TRUE(message) << c.name;
            EXPECT_EQ(*message, c.message) << c.name;
        }
    }
    // A positive subnormal is valid.
    BrainStateSnapshot s = BrainState::make().snapshot();
    // denorm_min is the smallest double above zero, about 4.9e-324, so the bound is zero itself
    // and not a small threshold.
    s.balanced_recall.relevance.alpha = std::numeric_limits<double>::denorm_min();
    EXPECT_FALSE(validate_snapshot(s));
}

TEST(ProfileAndBindingText, WriteReadAndForms) {
    ProfileRecord p = default_recall_profile();
    // 123456700 nanoseconds is not a whole number of microseconds, so the fraction takes nine
    // digits, trailing zeros included.
    p.created_at = UtcTime{1740830400, 123456700};
    const std::string text = write_profile_text(p);
    EXPECT_TRUE(text.starts_with(R"({"id":"balanced-recall-v1","description":)")) << text;
    EXPECT_NE(text.find(R"("created_at":"2025-03-01T12:00:00.123456700Z")"), std::string::npos);
    EXPECT_EQ(read_profile_text(text), p);

    ProfileRecord none = p;
    none.state_snapshot.reset();
    EXPECT_NE(write_profile_text(none).find(R"("state_snapshot":null)"), std::string::npos);
    // state_snapshot may be left out and reads as unset, while the missing total_events further
    // down is an error. The lifecycle object with a null value reads like the plain string
    // archived, and 13:00 at +01:00 is stored as 12:00 UTC.
    auto missing = read_profile_text(
        R"({"id":"x","description":"","consumer_kind":"","state_class":"","lifecycle":{"archived":null},)"
        R"("created_at":"2025-03-01T13:00:00+01:00","total_events":0,"exploration_epoch":0,"note":[1]})");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->state_snapshot);
    EXPECT_EQ(missing->lifecycle, ProfileLifecycle::Archived);
    EXPECT_EQ(format_utc_time(missing->created_at), "2025-03-01T12:00:00Z");
    auto no_events = read_profile_text(R"({"id":"x","description":"","consumer_kind":"","state_class":"",)"
                                       R"("lifecycle":"active","created_at":"2025-03-01T12:00:00Z",)"
                                       R"("exploration_epoch":0})");
    ASSERT_FALSE(no_events);
    EXPECT_TRUE(no_events.error().starts_with("missing field `total_events` at line 1 column ")) << no_events.error();

    const ProfileBinding b{"*", "ns", "recall", "p", -5, UtcTime{1740830400, 250000000}};
    EXPECT_EQ(write_binding_text(b), R"({"actor":"*","namespace":"ns","consumer_kind":"recall","profile_id":"p",)"
                                     R"("priority":-5,"created_at":"2025-03-01T12:00:00.250Z"})");
    EXPECT_EQ(read_binding_text(write_binding_text(b)), b);
    EXPECT_EQ(read_binding_text(R"(["*","ns","recall","p",-5,"2025-03-01T12:00:00.250Z"])"), b);
    // 2147483648 is one above the signed 32-bit maximum, and is refused instead of wrapping to a
    // negative priority.
    auto too_big = read_binding_text(R"(["*","ns","recall","p",2147483648,"2025-03-01T12:00:00Z"])");
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(too_big.error().starts_with("invalid value: integer `2147483648`, expected i32")) << too_big.error();
    auto short_form = read_binding_text(R"(["*","ns"])");
    ASSERT_FALSE(short_form);
    EXPECT_TRUE(short_form.error().starts_with("invalid length 2, expected struct ProfileBinding with 6 elements"));

    // A json object dumps its keys alphabetically, while write_binding_text keeps field order, so
    // the two texts hold the same data but differ in bytes.
    EXPECT_EQ(binding_value(b).dump(),
              R"({"actor":"*","consumer_kind":"recall","created_at":"2025-03-01T12:00:00.250Z",)"
              R"("namespace":"ns","priority":-5,"profile_id":"p"})");
    // items() refers to the json it is called on, so the value is kept in a variable that outlives
    // the loop.
    const json value = snapshot_value(BrainState::make());
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"balanced_recall", "bindings", "profile_states", "profiles",
                                              "section_states"}));
}

// The id is new on each call, so a test that compares events must keep the one it built. Optional
// fields left unset here are written as null.
Event feedback_record() {
    Event e;
    e.id = new_uuid_v4();
    e.namespace_ = "local";
    e.verb = "brain.feedback";
    e.substrate = SubstrateKind::Event;
    e.actor = "brain";
    e.kind = EventKind::FeedbackExplicit;
    // The double braces around overview make an object with one key; a single pair would give a
    // two-element array.
    e.payload = json{{"signal", "useful"}, {"served_by_profile_id", "p"}, {"section_signals", {{"overview", "wrong"}}}};
    e.duration_us = 17;
    e.target_id = kEntity;
    e.created_at = 1740830400123456;
    return e;
}

TEST(EventLogText, WriteAndReadBack) {
    const Event e = feedback_record();
    const std::string text = write_event_text(e);
    EXPECT_TRUE(text.starts_with(R"({"actor":"brain","aggregate_id":null,"aggregate_kind":null,"created_at":)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("target_id":"0123abcd-0000-4000-8000-00000000000f","verb":"brain.feedback"})"))
        << text;
    EXPECT_NE(text.find(R"("payload":{"section_signals":{"overview":"wrong"},"served_by_profile_id":"p",)"
                        R"("signal":"useful"})"),
              std::string::npos);
    // Searches the whole text, string contents included, so no string in feedback_record may
    // contain a space.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(read_event_text(text + " \n"), e);
}

TEST(EventLogText, ReaderRules) {
    json base = json::parse(write_event_text(feedback_record()));
    // Each call changes its own copy of base, so the changes of one case do not reach the next.
    auto read_changed = [&](auto change) {
        json v = base;
        change(v);
        return read_event_text(v.dump());
    };
    EXPECT_TRUE(read_changed([](json& v) {
        v.erase("session_id");
        v.erase("profile_state_version");
        v["origin"] = "x";
        v["duration_us"] = -1;
        v["payload"] = nullptr;
    }));
    // payload must be present but may be null: the first case below erases the key and gets a
    // missing field error.
    auto nulled = read_changed([](json& v) { v["payload"] = nullptr; });
    ASSERT_TRUE(nulled);
    EXPECT_TRUE(nulled->payload.is_null());
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* message;
    };
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit integer holds.
    const Case cases[] = {
        {"missing payload", [](json& v) { v.erase("payload"); }, "missing field `payload`"},
        {"capital kind", [](json& v) { v["kind"] = "Feedback_Explicit"; },
         "unknown variant `Feedback_Explicit`, expected one of `audit`, "},
        {"outcome", [](json& v) { v["outcome"] = "ok"; },
         "unknown variant `ok`, expected one of `success`, `denied`, `error`"},
        {"schema version", [](json& v) { v["payload_schema_version"] = 4294967296LL; },
         "invalid value: integer `4294967296`, expected u32"},
        {"target", [](json& v) { v["target_id"] = "nope"; }, "UUID parsing failed: "},
    };
    for (const auto& c : cases) {
        auto r = read_changed(c.change);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.message)) << c.name << ": " << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
    EXPECT_FALSE(read_event_text(write_event_text(feedback_record()) + "x"));
    // The sixteen values do not follow the alphabetical order of the object form: created_at is
    // last here, where the 5 is read.
    auto positional = read_event_text(R"(["0123abcd-0000-4000-8000-00000000000f","n","v","note","a","audit",)"
                                      R"("success",null,1,null,0,null,null,null,null,5])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->created_at, 5);
}

}  // namespace
}  // namespace vantu::brain
