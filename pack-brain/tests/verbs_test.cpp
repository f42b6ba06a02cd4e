/*
 * Drives the brain verbs through the pack registry and pins their replies, their exact error texts
 * and what they leave in the database. The fixture's `ok` and `fail` send one verb with its
 * arguments and an optional namespace, `note` supplies feedback targets, and `count` and `exec` go
 * to the tables directly. Calls inside a test build on each other, so a reordered or added call
 * shifts later counts, weights and row positions. The persistence tests also call `reopen`, after
 * which state has to come back from the snapshot row plus the logged events that the snapshot
 * lacks.
 */
#include <set>
#include <thread>

#include "brain_fixture.hpp"

namespace vantu::brain {
namespace {

using nlohmann::json;

TEST(BrainPackSurface, VerbTableAndFactory) {
    const auto verbs = brain_verbs();
    // Fatal check, because the indexing of entries 0 and 16 further down would run past a shorter
    // table.
    ASSERT_EQ(verbs.size(), 17u);
    std::vector<std::string_view> internal;
    for (const auto& v : verbs)
        if (v.visibility == Visibility::Subhandler) internal.push_back(v.name);
    // The comparison covers order as well as membership: the subhandler verbs must appear in the
    // table in this sequence.
    EXPECT_EQ(internal, (std::vector<std::string_view>{"brain.state", "brain.config", "brain.events", "brain.emit"}));
    EXPECT_EQ(verbs[0].name, "brain.state");
    EXPECT_EQ(verbs[16].name, "brain.emit");
    EXPECT_EQ(brain_pack_factory().name(), "brain");
    ASSERT_EQ(brain_pack_factory().requires_().size(), 1u);
    EXPECT_EQ(brain_pack_factory().requires_()[0], "kg");
}

using BrainVerbs = BrainTest;

// Verb lookup is exact. A different letter case, a name without the `brain.` prefix and a name
// with one letter too many are all refused, and the refused name is repeated unchanged in the
// error.
TEST_F(BrainVerbs, NamesOutsideTheTableAreRefused) {
    // Takes the last registered pack and calls it directly, bypassing the registry's own routing.
    // The name check stops the test if the registration order ever changes.
    const Pack& pack = *registry_->packs().back();
    ASSERT_EQ(pack.name(), "brain");
    const DispatchContext ctx{"local", default_actor()};
    for (const char* verb : {"brain.State", "state", "brain.states"}) {
        auto r = pack.dispatch(verb, json::object(), *registry_, ctx);
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().to_string(), std::string("invalid input: brain pack does not handle verb ") + verb);
    }
    // The same direct call with the exact name succeeds, so the refusals above come from the names
    // and not from the way the pack is called.
    EXPECT_TRUE(pack.dispatch("brain.state", json::object(), *registry_, ctx));
}

TEST_F(BrainVerbs, NewNamespaceStateConfigAndProfiles) {
    // The array argument has no meaning for this verb and must be ignored rather than refused.
    const json state = ok("brain.state", json::array({1, 2}));
    EXPECT_EQ(state["profiles"].size(), 1u);
    EXPECT_EQ(state["profiles"]["balanced-recall-v1"]["lifecycle"], "active");
    // These are the two parameters of a Beta distribution. The config figures below follow from
    // them: the mean is 7 / (7 + 3) = 0.7.
    EXPECT_EQ(state["balanced_recall"]["relevance"], (json{{"alpha", 7.0}, {"beta", 3.0}}));
    EXPECT_EQ(state["bindings"], json::array());
    EXPECT_EQ(state["profile_states"], json::object());

    const json config = ok("brain.config");
    EXPECT_DOUBLE_EQ(config["recall::relevance_weight"]["mean"].get<double>(), 0.7);
    // Variance of a Beta distribution is alpha * beta / ((alpha + beta)^2 * (alpha + beta + 1)),
    // here 21 / (100 * 11) = 21 / 1100.
    EXPECT_DOUBLE_EQ(config["recall::relevance_weight"]["variance"].get<double>(), 21.0 / 1100.0);
    EXPECT_DOUBLE_EQ(config["recall::salience_weight"]["mean"].get<double>(), 0.2);
    EXPECT_DOUBLE_EQ(config["recall::temporal_weight"]["mean"].get<double>(), 0.1);
    const json one = ok("brain.config", {{"parameter", "recall::relevance_weight"}});
    EXPECT_EQ(one["alpha"], 7.0);
    EXPECT_EQ(one["parameter"], "recall::relevance_weight");
    // Parameter names are matched with their case. The error lists the valid names, so a new
    // parameter changes this text.
    EXPECT_EQ(fail("brain.config", {{"parameter", "RECALL::RELEVANCE_WEIGHT"}}),
              "not found: parameter RECALL::RELEVANCE_WEIGHT; valid: recall::relevance_weight, "
              "recall::salience_weight, recall::temporal_weight");

    const json profiles = ok("brain.profiles");
    EXPECT_EQ(profiles["count"], 1);
    // A listing leaves the snapshot out of each profile entry.
    EXPECT_FALSE(profiles["profiles"][0].contains("state_snapshot"));
    EXPECT_EQ(ok("brain.profiles", {{"lifecycle", "inactive"}})["count"], 0);
    // A lifecycle filter with the wrong case is an error, whereas a valid one that matches nothing
    // gives a count of 0.
    EXPECT_EQ(fail("brain.profiles", {{"lifecycle", "Active"}}),
              "invalid input: invalid lifecycle Active; expected one of 'active', 'inactive', 'archived'");
    // The built-in profile has no section posteriors, and the field is present as null. The call
    // also shows that `id` is accepted in place of `profile_id`.
    EXPECT_TRUE(ok("brain.profile", {{"id", "balanced-recall-v1"}})["section_posteriors"].is_null());
}

TEST_F(BrainVerbs, ParameterTexts) {
    // Each case pairs a verb and its arguments with the full error text. An unknown field is
    // reported before a missing one. With two unknown fields the one named is `alpha`, although
    // `zeta` is written first, because a `json` object iterates in key order. The priority
    // 3000000000 is refused for exceeding the i32 maximum of 2147483647. The positional form of
    // bind needs all five elements, even those that may be left out of an object.
    const std::pair<std::pair<const char*, json>, const char*> cases[] = {
        {{"brain.activate", {{"profile_id", "p"}, {"extra", 1}}},
         "invalid input: unknown field `extra`, expected `profile_id`"},
        {{"brain.profile", {{"x", 1}}}, "invalid input: unknown field `x`, expected `profile_id` or `id`"},
        {{"brain.profile", json::object()}, "invalid input: missing field `profile_id`"},
        {{"brain.reset", {{"id", "x"}}}, "invalid input: brain.reset: unknown field `id`, expected `profile_id`"},
        {{"brain.resolve", json::object()}, "invalid input: missing field `consumer_kind`"},
        {{"brain.resolve", {{"consumer_kind", nullptr}}}, "invalid input: invalid type: null, expected a string"},
        {{"brain.events", {{"limit", -1}}}, "invalid input: invalid value: integer `-1`, expected u32"},
        {{"brain.events", {{"limit", "ten"}}}, "invalid input: invalid type: string \"ten\", expected u32"},
        {{"brain.events", {{"limit", 2.5}}}, "invalid input: invalid type: floating point `2.5`, expected u32"},
        {{"brain.bind", {{"profile_id", "balanced-recall-v1"}, {"priority", 3000000000LL}}},
         "invalid input: invalid value: integer `3000000000`, expected i32"},
        {{"brain.bind", json::array({"balanced-recall-v1"})},
         "invalid input: invalid length 1, expected struct BindParams with 5 elements"},
        {{"brain.feedback", {{"zeta", 1}, {"alpha", 1}}},
         "invalid input: unknown field `alpha`, expected one of `target_id`, `signal`, `served_by_profile_id`, "
         "`section_signals`"},
        {{"brain.activate", json("p")}, "invalid input: invalid type: string \"p\", expected struct LifecycleParams"},
    };
    for (const auto& [call_args, message] : cases) EXPECT_EQ(fail(call_args.first, call_args.second), message);
    // Positional form; records that skip unknown members.
    EXPECT_EQ(ok("brain.activate", json::array({"balanced-recall-v1"}))["lifecycle"], "active");
    // Unlike the strict records above, this verb takes an unknown member without complaint and
    // still answers.
    EXPECT_EQ(ok("brain.bindings", {{"extra", 1}})["count"], 0);
}

TEST_F(BrainVerbs, ProfileLifecycleAndReset) {
    // Names are created out of order, and one carries spaces that must be trimmed before it
    // becomes the profile identifier.
    for (const char* name : {"b", "a-2", "  a "}) ok("brain.create_profile", {{"name", name}});
    json listed = ok("brain.profiles");
    std::vector<std::string> ids;
    for (const auto& p : listed["profiles"]) ids.push_back(p["id"]);
    // The listing is sorted by identifier, not by creation. "b" precedes "balanced-recall-v1"
    // because a prefix sorts before any longer text that begins with it.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "a-2", "b", "balanced-recall-v1"}));

    const json created = ok("brain.create_profile", {{"name", "k1"}, {"consumer_kind", " recall "}});
    // Only the name is trimmed on creation. The consumer kind comes back with its surrounding
    // spaces, although the checks below look at its trimmed form.
    EXPECT_EQ(created, (json{{"created", true},
                             {"profile_id", "k1"},
                             {"consumer_kind", " recall "},
                             {"lifecycle", "inactive"},
                             {"description", "User-created profile: k1"}}));
    // The prior limits are strict at both ends: alpha = 0 fails because it must be positive, and
    // 99 + 1 = 100 fails because the sum must stay below 100. A wildcard padded with spaces is
    // still recognised as the wildcard.
    const std::pair<json, const char*> refusals[] = {
        {{{"name", "   "}}, "invalid input: name must not be empty or whitespace-only"},
        {{{"name", "my profile"}},
         "invalid input: name my profile is invalid; profile IDs must match [a-zA-Z0-9-]+ (alphanumeric and hyphens "
         "only)"},
        {{{"name", "x"}, {"consumer_kind", " * "}},
         "invalid input: consumer_kind '*' is the wildcard sentinel and is not permitted for profile creation; "
         "provide a specific operation kind (e.g. \"recall\", \"search\")"},
        {{{"name", "x"}, {"consumer_kind", " "}}, "invalid input: consumer_kind must not be empty or whitespace"},
        {{{"name", "k1"}}, "invalid input: profile k1 already exists"},
        {{{"name", "x"}, {"seed_priors", {{"section_posteriors", {{"overview", {{"alpha", 0}, {"beta", 1}}}}}}}},
         "invalid input: alpha and beta must be positive for section overview; got alpha=0, beta=1"},
        {{{"name", "x"}, {"seed_priors", {{"section_posteriors", {{"overview", {{"alpha", 99}, {"beta", 1}}}}}}}},
         "invalid input: alpha + beta must be below 100 for section overview; got alpha=99, beta=1"},
    };
    for (const auto& [args, message] : refusals) EXPECT_EQ(fail("brain.create_profile", args), message);

    // When both spellings are given, `profile_id` wins and the nonexistent `id` is not looked up.
    const json shown = ok("brain.profile", {{"profile_id", "k1"}, {"id", "nope"}});
    // A created profile starts with a posterior for each of ten sections, even when no seed priors
    // are passed.
    ASSERT_EQ(shown["section_posteriors"].size(), 10u);
    EXPECT_EQ(shown["section_posteriors"]["operational_guidance"]["alpha"], 6.0);
    EXPECT_TRUE(shown["section_posteriors"]["overview"].contains("weight"));

    // An active profile has to be deactivated before it can be archived. The calls that follow
    // walk k1 through active, inactive and archived, and then show that neither activation nor
    // reset leads out of the archived state.
    EXPECT_EQ(fail("brain.archive", {{"profile_id", "balanced-recall-v1"}}),
              "invalid input: profile balanced-recall-v1 is active; deactivate it before archiving");
    EXPECT_EQ(ok("brain.activate", {{"profile_id", "k1"}})["lifecycle"], "active");
    EXPECT_EQ(ok("brain.deactivate", {{"profile_id", "k1"}})["lifecycle"], "inactive");
    EXPECT_EQ(ok("brain.archive", {{"profile_id", "k1"}})["lifecycle"], "archived");
    EXPECT_EQ(fail("brain.activate", {{"profile_id", "k1"}}),
              "invalid input: profile k1 is archived; archive is terminal and no transition is permitted");
    EXPECT_EQ(fail("brain.reset", {{"profile_id", "k1"}}),
              "invalid input: profile k1 is archived; archive is terminal and reset is not permitted");
    EXPECT_EQ(fail("brain.deactivate", {{"profile_id", "ghost"}}), "not found: profile ghost");

    EXPECT_EQ(ok("brain.reset")["exploration_epoch"], 1);
    // The epoch is 1 again here, so the reset without a profile just before did not advance the
    // counter of b.
    EXPECT_EQ(ok("brain.reset", {{"profile_id", "b"}}),
              (json{{"reset", true}, {"profile_id", "b"}, {"exploration_epoch", 1}}));
    // Only k1 was archived. The refused attempt on the built-in profile must not have changed its
    // lifecycle.
    EXPECT_EQ(ok("brain.profiles", {{"lifecycle", "archived"}})["count"], 1);
}

TEST_F(BrainVerbs, BindingsAndResolution) {
    // With no bindings at all, the recall kind still resolves to the built-in profile, while
    // search below resolves to nothing.
    EXPECT_EQ(ok("brain.resolve", {{"consumer_kind", "recall"}}), (json{{"resolved_profile_id", "balanced-recall-v1"},
                                                                        {"lifecycle", "active"},
                                                                        {"requested_consumer_kind", "recall"},
                                                                        {"matched_consumer_kind", "recall"}}));
    EXPECT_EQ(fail("brain.resolve", {{"consumer_kind", "search"}}),
              "not found: no profile resolved for consumer_kind=search");
    // Dimensions left out of a bind become wildcards, so this one row serves every consumer kind.
    // That is why search resolves right afterwards, with "*" reported as the matched kind.
    EXPECT_EQ(ok("brain.bind", {{"profile_id", "balanced-recall-v1"}}), (json{{"bound", true},
                                                                              {"profile_id", "balanced-recall-v1"},
                                                                              {"actor", "*"},
                                                                              {"namespace", "*"},
                                                                              {"consumer_kind", "*"}}));
    EXPECT_EQ(ok("brain.resolve", {{"consumer_kind", "search"}})["matched_consumer_kind"], "*");
    // An asterisk is allowed only as the whole value. Inside a longer value it is refused, so no
    // value can be taken for a pattern.
    EXPECT_EQ(fail("brain.bind", {{"profile_id", "balanced-recall-v1"}, {"actor", "a*b"}}),
              "invalid input: actor: '*' is reserved as the wildcard sentinel and cannot appear inside a real value");
    EXPECT_EQ(fail("brain.bind", {{"profile_id", "ghost"}}), "not found: profile ghost");

    ok("brain.create_profile", {{"name", "p1"}});
    ok("brain.create_profile", {{"name", "p2"}});
    ok("brain.bind", {{"profile_id", "p1"}, {"actor", "bob"}, {"consumer_kind", "recall"}});
    // Same actor, namespace and consumer kind as the p1 row before it, so this bind replaces that
    // row instead of adding a second.
    ok("brain.bind", {{"profile_id", "p2"}, {"actor", "bob"}, {"consumer_kind", "recall"}, {"priority", -3}});
    // An empty actor is a concrete value and not the wildcard. If it were folded into "*", it
    // would overwrite the first row and leave two rows instead of three.
    ok("brain.bind", {{"profile_id", "p1"}, {"actor", ""}});
    json rows = ok("brain.bindings")["bindings"];
    // Five binds have been tried in this namespace with valid arguments for distinct or repeated
    // keys, and three rows remain: the wildcard row, the one for bob and the one for the empty
    // actor.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["profile_id"], "p2");
    EXPECT_EQ(rows[1]["priority"], -3);
    // Confirms the replacement: p1 no longer holds a row for bob.
    EXPECT_EQ(ok("brain.bindings", {{"profile_id", "p1"}, {"actor", "bob"}})["count"], 0);
    // An inactive profile is served through its row; a concrete actor wins.
    EXPECT_EQ(ok("brain.resolve", {{"consumer_kind", "recall"}, {"actor", "bob"}})["resolved_profile_id"], "p2");

    // A null filter counts as absent, so this call has no filter and is refused instead of
    // removing every binding.
    EXPECT_EQ(fail("brain.unbind", {{"profile_id", nullptr}}),
              "invalid input: unbind requires at least one filter; pass profile_id, actor, namespace, or "
              "consumer_kind");
    EXPECT_EQ(ok("brain.unbind", {{"actor", "nobody"}}), (json{{"unbound", 0}}));
    // In a filter "*" is compared literally. It removes the one row whose actor is the wildcard
    // and leaves the rows for bob and the empty actor.
    EXPECT_EQ(ok("brain.unbind", {{"actor", "*"}}), (json{{"unbound", 1}}));
    EXPECT_EQ(ok("brain.bindings")["count"], 2);

    // A namespace argument names the namespace whose state holds the row.
    ok("brain.bind", {{"profile_id", "balanced-recall-v1"}, {"consumer_kind", "search"}}, "team");
    // The row records "team" itself rather than the wildcard that a bind without a namespace
    // argument stores.
    EXPECT_EQ(ok("brain.bindings", json::object(), "team")["bindings"][0]["namespace"], "team");
    EXPECT_EQ(ok("brain.bindings", {{"consumer_kind", "search"}})["count"], 0);
}

TEST_F(BrainVerbs, FeedbackRepliesRowsAndRefusals) {
    const std::string target = note();
    // The target is sent back in upper case and in braces to show that other written forms are
    // accepted. The reply must carry the canonical form that `note` returned.
    std::string upper = target;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const json reply = ok("brain.feedback", {{"target_id", "{" + upper + "}"}, {"signal", "useful"}});
    EXPECT_EQ(reply["emitted"], true);
    EXPECT_EQ(reply["target_id"], target);
    EXPECT_EQ(reply["verb"], "brain.feedback");
    EXPECT_EQ(reply["signal"], "useful");
    // `brain.emit` takes the same arguments but reports and logs itself as `brain.feedback`.
    EXPECT_EQ(ok("brain.emit", {{"target_id", target}, {"signal", "wrong"}})["verb"], "brain.feedback");

    const json state = ok("brain.state");
    // The salience prior is alpha 2 and beta 8. "useful" adds 1 to alpha and "wrong" adds 1 to
    // beta, which gives 3 and 9. The posterior of the target starts at 1 and 1, so the same two
    // events bring it to 2 and 2.
    EXPECT_EQ(state["balanced_recall"]["salience"], (json{{"alpha", 3.0}, {"beta", 9.0}}));
    EXPECT_EQ(state["balanced_recall"]["entity_posteriors"][target], (json{{"alpha", 2.0}, {"beta", 2.0}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM brain_event_log WHERE namespace = 'local'"), 2);

    const json events = ok("brain.events");
    ASSERT_EQ(events["count"], 2);
    // Events are listed newest first, so index 0 is the "wrong" signal sent last.
    const json& newest = events["events"][0];
    EXPECT_EQ(newest["verb"], "brain.feedback");
    EXPECT_EQ(newest["payload"], (json{{"signal", "wrong"}}));
    EXPECT_GE(newest["duration_us"].get<std::int64_t>(), 1);
    // A limit of 0 is honoured as zero rows and is not read as a missing limit.
    EXPECT_EQ(ok("brain.events", {{"limit", 0}})["count"], 0);
    EXPECT_EQ(ok("brain.events", {{"limit", 1}})["count"], 1);

    ok("brain.create_profile", {{"name", "k"}});
    const json with_sections = ok("brain.feedback", {{"target_id", target},
                                                     {"signal", "useful"},
                                                     {"served_by_profile_id", "k"},
                                                     {"section_signals", {{"overview", "useful"}}}});
    const json k = ok("brain.profile", {{"profile_id", "k"}});
    // Only the event that names k as its serving profile is credited to it. The two earlier events
    // in the namespace do not count.
    EXPECT_EQ(k["total_events"], 1);
    EXPECT_EQ(k["section_posteriors"]["overview"]["alpha"], 3.0);

    const std::pair<json, std::string> refusals[] = {
        {{{"target_id", "nope"}, {"signal", "useful"}},
         "invalid input: invalid target_id: expected UUID: 32 hex chars or 36 with hyphens"},
        {{{"target_id", target}, {"signal", "Useful"}},
         "invalid input: unknown signal Useful; valid: useful | not_useful | wrong | explicit_positive | "
         "explicit_negative | implicit_positive | implicit_negative | correction"},
        {{{"target_id", "0123abcd-0000-4000-8000-00000000000f"}, {"signal", "useful"}},
         "not found: target_id 0123abcd-0000-4000-8000-00000000000f not found in namespace local"},
        {{{"target_id", target}, {"signal", "useful"}, {"served_by_profile_id", "ghost"}},
         "not found: serving profile ghost not found in profile registry"},
    };
    for (const auto& [args, message] : refusals) EXPECT_EQ(fail("brain.feedback", args), message);
    ok("brain.archive", {{"profile_id", "k"}});
    // The serving profile must be usable as well as known: an archived one is refused with a
    // different error from an unknown one.
    EXPECT_EQ(fail("brain.feedback", {{"target_id", target}, {"signal", "useful"}, {"served_by_profile_id", "k"}}),
              "invalid input: serving profile k is archived; feedback cannot credit archived profiles");
    // The target exists, but in the local namespace. Lookup must not reach across namespaces.
    EXPECT_EQ(fail("brain.feedback", {{"target_id", target}, {"signal", "useful"}}, "other"),
              "not found: target_id " + target + " not found in namespace other");
    // Counts rows over all namespaces: two plain events and one with sections. None of the
    // refusals may leave a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM brain_event_log"), 3);
}

TEST_F(BrainVerbs, AutoFeedback) {
    const std::string target = note();
    // Empty results end the call early with a normal reply, before the signal is checked, so
    // "bogus" passes unnoticed. The query is checked earlier still, as the next case shows.
    EXPECT_EQ(ok("brain.auto_feedback", {{"query", "q"}, {"results", json::array()}, {"signal", "bogus"}}),
              (json{{"emitted", false}, {"reason", "no_results"}, {"verb", "brain.auto_feedback"}}));
    // U+3000 is the ideographic space. Blank checking must cover Unicode whitespace and not just
    // ASCII.
    EXPECT_EQ(fail("brain.auto_feedback", {{"query", " \u3000"}, {"results", json::array()}}),
              "invalid input: auto_feedback: `query` must not be empty");
    std::string prefix = target.substr(0, 8);
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first result becomes the target, found here through an upper-case prefix of 8 digits.
    // The second identifier is malformed but is not looked up, although it still counts towards
    // `result_count`.
    const json reply =
        ok("brain.auto_feedback",
           {{"query", "q"}, {"results", json::array({{{"note_id", prefix}, {"score", 1}}, {{"note_id", "x"}}})}});
    EXPECT_EQ(reply["target_id"], target);
    EXPECT_EQ(reply["signal"], "implicit_positive");
    EXPECT_EQ(reply["verb"], "brain.auto_feedback");
    EXPECT_EQ(reply["feedback_verb"], "brain.feedback");
    EXPECT_EQ(reply["result_count"], 2);
    // Without a signal the verb uses `implicit_positive`, which weighs half as much as "useful":
    // 2.0 + 0.5 = 2.5.
    EXPECT_EQ(ok("brain.state")["balanced_recall"]["salience"]["alpha"], 2.5);

    // Each result needs a `note_id`, even those after the first that are never used. Seven digits
    // are too few for a prefix, while nine are searched for and simply match nothing.
    const std::pair<json, std::string> refusals[] = {
        {{{"query", "q"}, {"results", json::array({{{"note_id", target}}, {{"score", 1}}})}},
         "invalid input: missing field `note_id`"},
        {{{"query", "q"}, {"results", json::array({{{"note_id", "1234567"}}})}},
         "invalid input: auto_feedback: invalid note_id 1234567; expected full UUID or 8-char hex prefix"},
        {{{"query", "q"}, {"results", json::array({{{"note_id", "ffffffff0"}}})}},
         "invalid input: auto_feedback: no record matches note_id prefix: ffffffff0"},
        {{{"query", "q"}, {"results", json::array({{{"note_id", "0123abcd-0000-4000-8000-00000000000f"}}})}},
         "not found: target_id 0123abcd-0000-4000-8000-00000000000f not found in namespace local"},
        {{{"query", "q"}, {"results", json::array({{{"note_id", target}}})}, {"signal", "great"}},
         "invalid input: unknown signal great; valid: useful | not_useful | wrong | explicit_positive | "
         "explicit_negative | implicit_positive | implicit_negative | correction"},
    };
    for (const auto& [args, message] : refusals) EXPECT_EQ(fail("brain.auto_feedback", args), message);
}

using BrainPersistence = BrainTest;

TEST_F(BrainPersistence, LoggedFeedbackAndChangesSurviveARestart) {
    const std::string target = note();
    for (const char* signal : {"useful", "useful", "not_useful"})
        ok("brain.feedback", {{"target_id", target}, {"signal", signal}});
    ok("brain.create_profile", {{"name", "kept"}});
    ok("brain.bind", {{"profile_id", "kept"}, {"actor", "bob"}});
    // Sent after the profile and binding changes, so the reload has to combine stored changes with
    // feedback logged later.
    ok("brain.feedback", {{"target_id", target}, {"signal", "useful"}});
    const json before = ok("brain.state");
    reopen();
    const json after = ok("brain.state");
    // Compares the whole state document, so a field lost or rounded on the way through storage
    // fails here. For salience, three "useful" and one "not_useful" turn 2 and 8 into 5 and 9.
    EXPECT_EQ(after, before);
    EXPECT_EQ(after["balanced_recall"]["salience"], (json{{"alpha", 5.0}, {"beta", 9.0}}));
    EXPECT_EQ(after["balanced_recall"]["total_events"], 4);
    EXPECT_EQ(after["profiles"]["kept"]["lifecycle"], "inactive");
    EXPECT_EQ(after["bindings"].size(), 1u);

    // Three events without any snapshot row are all replayed.
    for (int i = 0; i < 3; ++i) ok("brain.feedback", {{"target_id", note("fresh")}, {"signal", "useful"}}, "fresh");
    EXPECT_EQ(count("SELECT COUNT(*) FROM brain_profile_snapshots WHERE namespace = 'fresh'"), 0);
    reopen();
    // With no snapshot to start from, replay begins at the prior: 2 + 3 = 5.
    EXPECT_EQ(ok("brain.state", json::object(), "fresh")["balanced_recall"]["salience"]["alpha"], 5.0);
}

TEST_F(BrainPersistence, EveryFifthEventRewritesTheSnapshotAndReplayIsByLogRow) {
    const std::string target = note();
    for (int i = 0; i < 7; ++i) ok("brain.feedback", {{"target_id", target}, {"signal", "useful"}});
    // Seven events pass the fifth-event mark once, so the snapshot covers five and the last two
    // exist only in the log.
    EXPECT_EQ(count("SELECT COUNT(*) FROM brain_profile_snapshots"), 1);
    // A clock stepped back: log rows older than the snapshot's time are still
    // replayed when the snapshot does not include them.
    exec("UPDATE brain_event_log SET created_at = 0");
    reopen();
    // Five events from the snapshot plus two replayed make 7, and alpha is 2 + 7 = 9. Selecting by
    // time would drop the last two and give 5, while replaying the whole log on top would give 12.
    EXPECT_EQ(ok("brain.state")["balanced_recall"]["total_events"], 7);
    EXPECT_EQ(ok("brain.state")["balanced_recall"]["salience"]["alpha"], 9.0);
}

TEST_F(BrainPersistence, ACorruptSnapshotFailsOnlyItsNamespace) {
    ok("brain.create_profile", {{"name", "p"}}, "bad");
    ok("brain.create_profile", {{"name", "p"}}, "good");
    // Edits the stored JSON as text, so it depends on the exact way the snapshot is serialised. If
    // that spelling changes, the replacement finds nothing and the expected errors below do not
    // appear.
    exec(
        "UPDATE brain_profile_snapshots SET snapshot_json = replace(snapshot_json, "
        "'\"relevance\":{\"alpha\":7.0', '\"relevance\":{\"alpha\":0.0') WHERE namespace = 'bad'");
    // State already loaded would hide the edit, so the registry has to load from the table again.
    reopen();
    const std::string message =
        "internal: brain persistence snapshot invariant violation: balanced_recall.relevance: BetaPosterior: alpha "
        "must be finite and positive, got 0";
    EXPECT_EQ(fail("brain.profiles", json::object(), "bad"), message);
    EXPECT_EQ(fail("brain.state", json::object(), "bad"), message);
    EXPECT_EQ(ok("brain.profiles", json::object(), "good")["count"], 2);
    // There is no `reopen` before this call, yet the error changes. A failed load is therefore not
    // remembered, and the next call reads the row again. A blob in the text column is reported as
    // a missing column.
    exec("UPDATE brain_profile_snapshots SET snapshot_json = X'7B7D' WHERE namespace = 'bad'");
    EXPECT_EQ(fail("brain.profiles", json::object(), "bad"),
              "internal: brain persistence load snapshot: missing snapshot_json column");
    exec("UPDATE brain_profile_snapshots SET snapshot_json = '{}' WHERE namespace = 'bad'");
    // Only the start of the text is compared, which leaves the rest of the parser's position
    // unpinned.
    EXPECT_TRUE(
        fail("brain.profiles", json::object(), "bad")
            .starts_with("internal: brain persistence deserialize snapshot: missing field `profiles` at line 1"));
}

TEST_F(BrainPersistence, UnreadableLogRowsAreSkipped) {
    const std::string target = note();
    ok("brain.feedback", {{"target_id", target}, {"signal", "useful"}});
    // One payload is not JSON and the other has a kind that is not recognised. Both sit between
    // two good events, so replay must step over them and carry on to the later row.
    exec(
        "INSERT INTO brain_event_log (profile_id, namespace, event_kind, payload, created_at) VALUES "
        "('balanced-recall-v1', 'local', 'brain.feedback', 'not json', 1), "
        "('balanced-recall-v1', 'local', 'brain.feedback', '{\"kind\":\"Feedback_Explicit\"}', 2)");
    ok("brain.feedback", {{"target_id", target}, {"signal", "useful"}});
    reopen();
    EXPECT_EQ(ok("brain.state")["balanced_recall"]["total_events"], 2);
}

TEST_F(BrainPersistence, ConcurrentNamespacesNeverShareState) {
    const std::string a = note("ns-a");
    const std::string b = note("ns-b");
    // ASSERT_TRUE returns from the enclosing function, which must return void. On a failure it
    // ends this thread's loop, not the test, so both joins are still reached.
    auto run = [&](const std::string& ns, const std::string& target, const char* signal) {
        for (int i = 0; i < 20; ++i) {
            auto r = call("brain.feedback", {{"target_id", target}, {"signal", signal}}, ns);
            ASSERT_TRUE(r) << r.error().to_string();
        }
    };
    std::thread ta(run, "ns-a", a, "useful");
    std::thread tb(run, "ns-b", b, "not_useful");
    ta.join();
    tb.join();
    auto check = [&](const std::string& ns, const std::string& target, json salience) {
        const json s = ok("brain.state", json::object(), ns);
        EXPECT_EQ(s["balanced_recall"]["salience"], salience) << ns;
        EXPECT_EQ(s["balanced_recall"]["entity_posteriors"].size(), 1u) << ns;
        EXPECT_TRUE(s["balanced_recall"]["entity_posteriors"].contains(target)) << ns;
    };
    // Twenty events on each side move exactly one parameter: 2 + 20 = 22 in one namespace and 8 +
    // 20 = 28 in the other. An event that crossed over would change both results.
    check("ns-a", a, {{"alpha", 22.0}, {"beta", 8.0}});
    check("ns-b", b, {{"alpha", 2.0}, {"beta", 28.0}});
    // Repeats the checks on reloaded state, since rows could be mixed up in storage even when the
    // state in memory was right.
    reopen();
    check("ns-a", a, {{"alpha", 22.0}, {"beta", 8.0}});
    check("ns-b", b, {{"alpha", 2.0}, {"beta", 28.0}});
}

TEST_F(BrainPersistence, AChangeWhoseUnitRollsBackIsNotKept) {
    auto scope = WriteScope::begin(*rt_->storage().pool);
    ASSERT_TRUE(scope);
    // Dispatching with this runtime makes the creation part of the open unit, so it stands or
    // falls with the scope.
    const Runtime bound = rt_->in_scope(**scope);
    auto created = registry_->dispatch("brain.create_profile", {{"name", "gone"}}, &bound);
    ASSERT_TRUE(created) << created.error().to_string();
    (*scope)->rollback();
    // Destroys the scope before the next calls, which run outside the unit.
    scope->reset();
    // The profile must be gone from the state held in memory as well as from the tables, because
    // there is no `reopen` in between.
    EXPECT_EQ(fail("brain.profile", {{"profile_id", "gone"}}), "not found: profile gone");
    EXPECT_EQ(ok("brain.profiles")["count"], 1);
}

}  // namespace
}  // namespace vantu::brain
