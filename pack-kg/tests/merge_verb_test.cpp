/*
 * Runs the `merge` verb through the dispatcher and checks its refusals, its report and the state
 * it leaves behind. Records are made with `create` and `link`, merged, then read back with `get`
 * and `list`, so the tests see what a caller would see. A merge keeps the `into` record, folds the
 * `from` record into it and moves its edges over; a dry run reports but must leave both records as
 * they were. Each test also counts the `entity_merged` events, because entity merges, note merges
 * and refusals differ there.
 */
#include <fmt/format.h>

#include "kg_fixture.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class MergeVerb : public KgDispatchTest {
protected:
    // Returns the new record's id. On failure it records the error and gives an empty string
    // instead of reading a result that is not there.
    std::string create(json params) {
        auto r = call("create", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? (*r)["id"].get<std::string>() : std::string();
    }
    // A failed merge gives a null json, which can never equal a report, so the caller's comparison
    // fails as well.
    json merge(json params) {
        auto r = call("merge", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    // Any failure of `get` counts as not live, whatever its reason.
    bool live(const std::string& id) { return call("get", {{"id", id}}).has_value(); }
    json get(const std::string& id) {
        auto r = call("get", {{"id", id}});
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    // Builds the complete expected reply. It is compared as a whole object, so a missing or
    // additional field in the reply fails the test too. The three counts are given in the order
    // edges, properties, tags.
    json report(const std::string& kept, const std::string& removed, int edges, int properties, int tags, bool appended,
                bool dry_run) {
        return {{"kept_id", kept},        {"removed_id", removed},
                {"edges_rewired", edges}, {"properties_merged", properties},
                {"tags_unioned", tags},   {"content_appended", appended},
                {"dry_run", dry_run}};
    }
};

// The records cover the ways a pair can fail to fit: `a` and `b` share a kind, `p` is an entity of
// another kind, `n` and `q` are notes of different kinds, and `foreign` lives in another
// namespace.
TEST_F(MergeVerb, RefusalsWriteNothing) {
    const std::string a = create({{"kind", "concept"}, {"name", "Alpha"}});
    const std::string b = create({{"kind", "concept"}, {"name", "Beta"}});
    const std::string p = create({{"kind", "person"}, {"name", "Pat"}});
    const std::string n = create({{"kind", "observation"}, {"content", "seen"}});
    const std::string q = create({{"kind", "insight"}, {"content", "thought"}});
    const std::string foreign = "22222222-0000-4000-8000-000000000001";
    entity(foreign, "Gamma", 1, "remote");

    // Each case pairs params with the full error text. Aliases count as the same field, so
    // `into_id` together with `target_id` is a duplicate. An unresolved name is reported as
    // `entity not found` with that name, while a full id of the wrong substrate or namespace gives
    // `not found in this namespace`. A specific kind such as concept or insight must fit both
    // records, and the message names the id that does not.
    const std::pair<json, std::string> cases[] = {
        {{{"from_id", b}}, "invalid input: bad params: missing field `into_id`"},
        {{{"into_id", a}}, "invalid input: bad params: missing field `from_id`"},
        {{{"into_id", a}, {"target_id", a}, {"from_id", b}}, "invalid input: bad params: duplicate field `into_id`"},
        {{{"into_id", a}, {"loser_id", b}, {"source_id", b}}, "invalid input: bad params: duplicate field `from_id`"},
        {{{"into_id", a}, {"from_id", b}, {"policy", "union"}},
         "invalid input: bad params: unknown field `policy`, expected one of `into_id`, `target_id`, `winner_id`, "
         "`from_id`, `loser_id`, `source_id`, `kind`, `strategy`, `content_strategy`, `dry_run`, `verbose`"},
        {{{"into_id", a}, {"from_id", b}, {"dry_run", "yes"}},
         "invalid input: bad params: invalid type: string \"yes\", expected a boolean"},
        {{{"into_id", a}, {"from_id", b}, {"strategy", "Union"}},
         "invalid input: unknown strategy Union; use prefer_into | prefer_from | union"},
        {{{"into_id", a}, {"from_id", b}, {"content_strategy", "merge"}},
         "invalid input: unknown content_strategy merge; use append | prefer_into | prefer_from"},
        {{{"into_id", a}, {"from_id", b}, {"kind", "edge"}}, "invalid input: merge(kind=\"edge\") is unsupported"},
        {{{"into_id", a}, {"from_id", b}, {"kind", "event"}},
         "invalid input: events are immutable \u2014 create/update/delete are not permitted"},
        {{{"into_id", a}, {"from_id", b}, {"kind", "proposal"}},
         "invalid input: proposal events are immutable and cannot be merged"},
        // Identifiers resolve before the kind is read.
        {{{"into_id", "Nobody"}, {"from_id", b}, {"kind", "nonsense"}}, "not found: entity not found: Nobody"},
        {{{"into_id", a}, {"from_id", a}}, "invalid input: cannot merge an entity into itself"},
        {{{"into_id", a}, {"from_id", p}},
         fmt::format("invalid input: cannot merge entities of different kinds: into={} (concept), from={} (person)", a,
                     p)},
        {{{"into_id", p}, {"from_id", a}, {"kind", "concept"}}, "not found: concept " + p},
        {{{"into_id", n}, {"from_id", a}}, "not found: not found in this namespace"},
        {{{"into_id", a}, {"from_id", foreign}}, "not found: not found in this namespace"},
        {{{"into_id", a}, {"from_id", "Gamma"}}, "not found: entity not found: Gamma"},
        {{{"into_id", n}, {"from_id", n}, {"kind", "note"}}, "invalid input: cannot merge a note into itself"},
        {{{"into_id", a}, {"from_id", n}, {"kind", "note"}}, "not found: not found in this namespace"},
        {{{"into_id", q}, {"from_id", n}, {"kind", "insight"}}, "not found: insight " + n},
    };
    for (const auto& [params, text] : cases) EXPECT_EQ(fail("merge", params), text) << params.dump();
    // Both identifiers resolve here, so the unknown kind is reached and reported, unlike in the
    // "Nobody" case above.
    EXPECT_TRUE(fail("merge", {{"into_id", a}, {"from_id", b}, {"kind", "nonsense"}})
                    .starts_with("invalid input: unknown kind nonsense; valid: "));
    // Two notes of different kinds fail in the merge transaction.
    EXPECT_NE(fail("merge", {{"into_id", q}, {"from_id", n}, {"kind", "note"}})
                  .find("cannot merge notes of different kinds: insight vs observation"),
              std::string::npos);

    // After all the refusals, the five local records must still be readable.
    for (const std::string& id : {a, b, p, n, q}) EXPECT_TRUE(live(id)) << id;
    // The foreign entity is read from its own store, since the verbs here work in the local
    // namespace. The arrow unwraps the outer result, and `has_value` then tests for the entity
    // inside it.
    EXPECT_TRUE((*rt_->entity_store("remote"))->get_entity(*parse_uuid(foreign))->has_value());
    EXPECT_EQ(call("list", {{"kind", "event"}, {"event_kind", "entity_merged"}})->size(), 0u);
}

TEST_F(MergeVerb, EntityMergeByAliasesNamesAndPrefixes) {
    // The pair is built to overlap in part: `x` and tag "b" are on both sides, while `y`, tag "c"
    // and the description exist only on the removed entity. A merge should therefore count one
    // property and one tag.
    const std::string kept =
        create({{"kind", "concept"}, {"name", "Graph"}, {"tags", {"a", "b"}}, {"properties", {{"x", 1}}}});
    const std::string gone = create({{"kind", "concept"},
                                     {"name", "Graphs"},
                                     {"description", "plural"},
                                     {"tags", {"b", "c"}},
                                     {"properties", {{"x", 2}, {"y", 3}}}});
    const std::string other = create({{"kind", "concept"}, {"name", "Node"}});
    // This edge starts at the entity that will be removed, so a real merge has to move it to the
    // kept one.
    ASSERT_TRUE(call("link", {{"source_id", gone}, {"target_id", other}, {"relation", "extends"}}));

    // A dry run reports and changes nothing; `verbose` changes nothing either;
    // the positional form carries the fields in order.
    const json expected_dry = report(kept, gone, 0, 1, 1, false, true);
    // The three forms name the pair by case-insensitive names, by aliased ids and by position, and
    // a null strategy is accepted like an omitted one. The dry run foresees the property and tag
    // counts but reports 0 edges, although one edge would move. Each pass adds one event, which
    // makes four with the real merge further down.
    for (const json& params : {json{{"winner_id", "graph"}, {"loser_id", "GRAPHS"}, {"dry_run", true}},
                               json{{"target_id", kept},
                                    {"source_id", gone},
                                    {"dry_run", true},
                                    {"verbose", true},
                                    {"content_strategy", "prefer_from"},
                                    {"strategy", nullptr}},
                               json::array({kept, gone, "entity", "prefer_into", "append", true, false})})
        EXPECT_EQ(merge(params), expected_dry) << params.dump();
    EXPECT_TRUE(live(gone));
    EXPECT_EQ(get(kept)["tags"], json({"a", "b"}));
    // The edge must still start at the entity that was to be removed.
    EXPECT_EQ(call("list", {{"kind", "edge"}, {"source_id", gone}})->size(), 1u);

    // The first eight characters of an id are enough to identify the kept entity. This time the
    // edge is counted: one edge, one property (`y`) and one tag ("c").
    EXPECT_EQ(merge({{"into_id", kept.substr(0, 8)}, {"from_id", gone}, {"kind", "concept"}, {"strategy", "union"}}),
              report(kept, gone, 1, 1, 1, false, false));
    EXPECT_FALSE(live(gone));
    const json survivor = get(kept);
    EXPECT_EQ(survivor["tags"], json({"a", "b", "c"}));
    // Under `union` the kept side wins a conflict, so `x` stays 1 and not 2, while `y` is taken
    // over.
    EXPECT_EQ(survivor["properties"], json({{"x", 1}, {"y", 3}}));
    // The kept entity had no description, so it takes the one from the removed entity.
    EXPECT_EQ(survivor["description"], "plural");
    auto edges = call("list", {{"kind", "edge"}, {"source_id", kept}});
    ASSERT_EQ(edges->size(), 1u);
    // Only the source end of the edge was rewritten; its target is unchanged.
    EXPECT_EQ((*edges)[0]["target_id"], other);
    // One event per merge, dry runs included.
    EXPECT_EQ(call("list", {{"kind", "event"}, {"event_kind", "entity_merged"}})->size(), 4u);
    // The removed entity is no longer live: merging it again is not found.
    EXPECT_EQ(fail("merge", {{"into_id", kept}, {"from_id", gone}}), "not found: not found in this namespace");
}

TEST_F(MergeVerb, NoteMergesByContentStrategy) {
    // `extra` holds the params that vary between cases. `content` is the text expected after the
    // real merge, and `appended` must be reported the same by the dry run and the real one.
    struct Case {
        json extra;
        std::string kept_content, removed_content, content;
        bool appended;
    };
    // Append is the default: the first case names no strategy and gets both texts joined by a
    // `---` separator. The kind may be the general "note" or the specific kind in any case.
    const Case cases[] = {
        {{{"kind", "note"}}, "first", "second", "first\n\n---\n\nsecond", true},
        {{{"kind", "Observation"}, {"content_strategy", "prefer_into"}}, "first", "second", "first", false},
        {{{"kind", "observation"}, {"content_strategy", "prefer_from"}}, "first", "", "", false},
        {{{"kind", "note"}, {"content_strategy", "append"}}, "first", "", "first", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        // Each case needs a fresh pair, because the real merge removes one of the notes.
        const std::string kept = create({{"kind", "observation"}, {"content", c.kept_content}});
        // Only the removed note gets a name, so a name found on the survivor must have come from
        // it.
        const std::string gone = create({{"kind", "observation"}, {"content", c.removed_content}, {"name", "old"}});
        // Part of the note's id goes into the concept name to keep the names of the cases apart.
        const std::string target = create({{"kind", "concept"}, {"name", "Topic " + kept.substr(0, 8)}});
        ASSERT_TRUE(call("link", {{"source_id", gone}, {"target_id", target}, {"relation", "annotates"}}));
        json params = c.extra;
        params["into_id"] = kept;
        params["from_id"] = gone;

        // The same params serve for both runs, so the two calls differ in nothing but this flag.
        params["dry_run"] = true;
        // As with entities, the dry run reports 0 edges where the real merge reports 1, but
        // `content_appended` already has its final value.
        EXPECT_EQ(merge(params), report(kept, gone, 0, 0, 0, c.appended, true));
        EXPECT_TRUE(live(gone));
        EXPECT_EQ(get(kept)["content"], c.kept_content);

        params.erase("dry_run");
        EXPECT_EQ(merge(params), report(kept, gone, 1, 0, 0, c.appended, false));
        EXPECT_FALSE(live(gone));
        const json note = get(kept);
        EXPECT_EQ(note["content"], c.content);
        // The missing name is filled in under each content strategy, even `prefer_into`, since
        // that setting governs the content.
        EXPECT_EQ(note["name"], "old");
        // The survivor records where it came from in its own properties. This entry is not counted
        // as a merged property: the report above says 0.
        EXPECT_EQ(note["properties"]["_merge_history"][0]["merged_from"], gone);
        auto edges = call("list", {{"kind", "edge"}, {"source_id", kept}});
        ASSERT_EQ(edges->size(), 1u);
        EXPECT_EQ((*edges)[0]["target_id"], target);
    }
    // Note merges record no event.
    EXPECT_EQ(call("list", {{"kind", "event"}, {"event_kind", "entity_merged"}})->size(), 0u);
}

}  // namespace
}  // namespace vantu::kg
