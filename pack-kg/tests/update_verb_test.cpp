/*
 * Runs the update verb through the dispatcher against two local entities and one note, with edges
 * added where a test needs them. The tests compare the returned JSON with the exact refusal texts,
 * and look behind the answer at stored rows, text index bodies and the changed_fields of update
 * events. Between them they cover refusals, patches to entities, notes and edges, and the border
 * between namespaces. Events are read back newest first, so the order of updates inside a test
 * decides the expected lists.
 */
#include "kg_fixture.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/text_search.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

// The ids are fixed because their order matters: a sorts before b, which the symmetric edge test
// relies on. The note's id starts with eight digits that neither entity shares, so those digits
// alone can name it.
class UpdateVerb : public KgDispatchTest {
protected:
    const std::string a = "22222222-0000-4000-8000-000000000001";
    const std::string b = "22222222-0000-4000-8000-000000000002";
    const std::string n = "33333333-0000-4000-8000-000000000003";
    // Not created in SetUp; only the namespace test adds an entity under this id, in "remote".
    const std::string far = "22222222-0000-4000-8000-000000000004";

    // The base set-up has to run first, because the rows below go into the runtime it prepares.
    void SetUp() override {
        KgDispatchTest::SetUp();
        entity(a, "Alpha", 1);
        entity(b, "Beta", 2);
        note(n);
    }

    // For updates that must succeed. A refusal fails the test but does not end it, and gives null
    // JSON rather than reading a value that is not there.
    json update(json params) {
        auto r = call("update", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    // Makes the edge through the link verb, so the returned document carries the id that later
    // updates use.
    json link(const std::string& source, const std::string& target, const std::string& relation) {
        auto r = call("link", {{"source_id", source}, {"target_id", target}, {"relation", relation}});
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    // The `changed_fields` of the update events of the namespace, newest first.
    std::vector<json> changed_fields(EventKind kind) {
        EventFilter filter;
        filter.kinds = {kind};
        auto events = list_events(*rt_, "local", filter, 0, 100);
        EXPECT_TRUE(events);
        std::vector<json> out;
        for (const Event& e : events->items) out.push_back(e.payload["changed_fields"]);
        return out;
    }
    // Reads the row itself, not the verb's answer. The note must exist: one star opens the call's
    // result, the other the record inside it.
    Note stored_note() { return **(*rt_->note_store("local"))->get_note(*parse_uuid(n)); }
    Entity stored_entity(const std::string& id) { return *get_entity(*rt_, "local", *parse_uuid(id)); }
};

// Sends patches that must be refused, then reads the rows and events to see that nothing was
// stored. Several cases pair a valid field with a bad one, such as content "x" with salience 1.5,
// so a write made field by field would show.
TEST_F(UpdateVerb, RefusalsComeBeforeAnyWrite) {
    const std::string edge_id = link(a, b, "extends")["id"];
    // Expected for an existing id and for "Nobody" alike, which shows that this check comes before
    // the record is looked up.
    const std::string immutable =
        "invalid input: entity_kind is immutable; to change kind, delete then re-create the entity, or use merge() "
        "if this is a deduplication correction";
    // Parameters may also come as an array by position. One id and ten nulls make 11 elements, one
    // short of the 12 fields.
    json eleven = json::array({a});
    for (int i = 0; i < 10; ++i) eleven.push_back(nullptr);
    // The cases go from the shape of the parameters, through immutable kinds and failed lookups,
    // to the values of single fields. A given kind narrows the lookup: "Alpha" exists as a
    // concept, so asking for it as a person finds nothing. Null passes as a description but a
    // number does not, and the limits differ by field: salience and edge weight end at 1.0, while
    // decay_factor is only bounded below.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "invalid input: bad params: missing field `id`"},
        {{{"id", nullptr}}, "invalid input: bad params: invalid type: null, expected a string"},
        {{{"id", a}, {"colour", "red"}},
         "invalid input: bad params: unknown field `colour`, expected one of `id`, `kind`, `name`, `description`, "
         "`content`, `salience`, `decay_factor`, `properties`, `tags`, `relation`, `weight`, `entity_kind`"},
        {{{"id", n}, {"salience", "high"}}, "invalid input: bad params: invalid type: string \"high\", expected f64"},
        {eleven, "invalid input: bad params: invalid length 11, expected struct UpdateParams with 12 elements"},
        {{{"id", a}, {"entity_kind", "person"}}, immutable},
        {{{"id", "Nobody"}, {"entity_kind", "person"}}, immutable},
        {{{"id", a}, {"kind", "event"}},
         "invalid input: events are immutable \u2014 create/update/delete are not permitted"},
        {{{"id", a}, {"kind", "proposal"}},
         "invalid input: proposal events are immutable \u2014 use `withdraw` to rescind a proposal"},
        {{{"id", "Nobody"}}, "not found: entity not found: Nobody"},
        {{{"id", "Alpha"}, {"kind", "person"}}, "not found: entity Alpha"},
        {{{"id", n}, {"kind", "insight"}, {"content", "x"}}, "not found: note " + n},
        {{{"id", a}, {"kind", "note"}}, "not found: note " + a},
        {{{"id", a}, {"name", 42}}, "invalid input: name must be a string, got: 42"},
        {{{"id", a}, {"description", {1}}}, "invalid input: description must be null or a string, got: [1]"},
        {{{"id", n}, {"name", 3}}, "invalid input: name must be null or a string, got: 3"},
        {{{"id", n}, {"content", "x"}, {"salience", 1.5}},
         "invalid input: salience must be a finite value in [0.0, 1.0]; got 1.5"},
        {{{"id", n}, {"content", "x"}, {"decay_factor", -1}},
         "invalid input: decay_factor must be a finite value >= 0.0; got -1"},
        {{{"id", edge_id}, {"weight", 1.5}},
         "invalid input: edge weight must be a finite value in [0.0, 1.0]; got 1.5"},
        {{{"id", edge_id}, {"weight", 2}}, "invalid input: edge weight must be a finite value in [0.0, 1.0]; got 2"},
    };
    for (const auto& [params, text] : cases) EXPECT_EQ(fail("update", params), text) << params.dump();
    // The kind and relation parsers' own refusals.
    EXPECT_EQ(fail("update", {{"id", a}, {"kind", "bogus"}}).rfind("invalid input: unknown kind bogus; valid: ", 0),
              0u);
    // The weight of 0.5 is valid by itself; the edge must still have weight 1.0 below, so the bad
    // relation stops the whole patch.
    EXPECT_EQ(fail("update", {{"id", edge_id}, {"relation", "likes"}, {"weight", 0.5}})
                  .rfind("invalid input: unknown relation ", 0),
              0u);
    // Each kind of record aimed at above still has its first values, and no update event was
    // written for entities or edges.
    EXPECT_EQ(stored_note().content, "c");
    EXPECT_EQ(stored_entity(a).name, "Alpha");
    EXPECT_EQ((**(*rt_->graph_store("local"))->get_edge(*parse_uuid(edge_id))).weight, 1.0);
    EXPECT_TRUE(changed_fields(EventKind::EntityUpdated).empty());
    EXPECT_TRUE(changed_fields(EventKind::EdgeUpdated).empty());

    // entity_kind null is no refusal; an event's id without `kind` is not found.
    EXPECT_EQ(update({{"id", a}, {"entity_kind", nullptr}, {"name", "Alpha2"}})["name"], "Alpha2");
    auto events = call("list", {{"kind", "event"}});
    // Stops here when the list fails or is empty, since the next line takes its first element.
    ASSERT_TRUE(events && !events->empty()) << (events ? events->dump() : events.error().to_string());
    const std::string event_id = (*events)[0]["id"];
    EXPECT_EQ(fail("update", {{"id", event_id}, {"weight", 0.5}}), "not found: " + event_id);
}

// Makes six successful updates to one entity and then compares their events as a single list. An
// added, removed or reordered update has to be matched in that list.
TEST_F(UpdateVerb, EntityPatchListsChangedFields) {
    // The lower-case "alpha" finds the entity named "Alpha", so lookup by name ignores case.
    const json doc = update({{"id", "alpha"}, {"name", "Alpha One"}});
    EXPECT_EQ(doc["id"], a);
    EXPECT_EQ(doc["name"], "Alpha One");
    EXPECT_EQ(doc["kind"], "concept");
    ASSERT_TRUE(doc["updated_at"].is_string());
    EXPECT_NE(doc["updated_at"], doc["created_at"]);

    ASSERT_TRUE(call("update", {{"id", a}, {"description", "first"}}));
    // Null clears a description. Content and weight do not belong to entities and are passed over,
    // even though 9 would be out of range for an edge.
    const json cleared = update({{"id", a}, {"description", nullptr}, {"content", "ignored"}, {"weight", 9}});
    EXPECT_TRUE(cleared["description"].is_null());
    // Null leaves an entity's name as it is, unlike its description, and the unknown relation is
    // not even checked. The update still succeeds and records an event with an empty list.
    update({{"id", a}, {"name", nullptr}, {"relation", "no such relation"}});
    update({{"id", a}, {"kind", "concept"}, {"properties", {{"p", 1}}}, {"tags", {"x", "y"}}});
    // Properties merge by key, so {p: 1} patched with {q: 2} keeps both, while tags are replaced
    // as a whole and an empty array removes them.
    const json merged = update({{"id", a}, {"properties", {{"q", 2}}}, {"tags", json::array()}});
    EXPECT_EQ(merged["properties"], (json{{"p", 1}, {"q", 2}}));
    EXPECT_EQ(merged["tags"], json::array());
    EXPECT_EQ(merged["name"], "Alpha One");
    // Read from the bottom up to follow the calls: name, description set, description cleared,
    // nothing, then properties with tags twice.
    EXPECT_EQ(changed_fields(EventKind::EntityUpdated), (std::vector<json>{{"properties", "tags"},
                                                                           {"properties", "tags"},
                                                                           json::array(),
                                                                           {"description"},
                                                                           {"description"},
                                                                           {"name"}}));
}

// Tells a reindex from a skipped one by planting a false body in the text index: if the body
// survives an update, the note was not indexed again.
TEST_F(UpdateVerb, NotePatchChecksNumbersAndReindexesOnlyOnNewText) {
    auto text = *rt_->note_text_store("local");
    // Overwrites the note's index entry only; the stored note keeps its content. It has to run
    // again before each check, because a reindex replaces the planted body.
    const auto mark = [&] {
        TextDocument doc;
        doc.subject_id = *parse_uuid(n);
        doc.kind = SubstrateKind::Note;
        doc.body = "sentinel";
        doc.namespace_ = "local";
        ASSERT_TRUE(text->fts_upsert(doc));
    };
    const auto body = [&] { return (*text->fts_get("local", *parse_uuid(n)))->body; };

    ASSERT_TRUE(call("update", {{"id", n}, {"properties", {{"a", 0}, {"b", 2}}}}));
    mark();
    // The content equals the stored "c", so the other changes must not touch the index. Salience 1
    // and decay_factor 0 sit on their limits and are given as integers, yet come back as 1.0 and
    // 0.0. The patch {a: 1} over {a: 0, b: 2} gives {a: 1, b: 2}.
    const json same = update({{"id", n},
                              {"kind", "observation"},
                              {"content", "c"},
                              {"salience", 1},
                              {"decay_factor", 0},
                              {"properties", {{"a", 1}}},
                              {"tags", {"t"}},
                              {"weight", 0.1}});
    EXPECT_EQ(body(), "sentinel");
    EXPECT_EQ(same["salience"], 1.0);
    EXPECT_EQ(same["decay_factor"], 0.0);
    EXPECT_EQ(same["properties"], (json{{"a", 1}, {"b", 2}}));
    ASSERT_TRUE(same["updated_at"].is_string());

    // The first eight characters of the id are enough to find the note. Null clears salience, and
    // properties that are not an object replace the old ones instead of merging.
    const json changed = update({{"id", n.substr(0, 8)},
                                 {"content", "new text"},
                                 {"salience", nullptr},
                                 {"properties", "whole"},
                                 {"name", "named"}});
    EXPECT_EQ(body(), "new text");
    EXPECT_TRUE(changed["salience"].is_null());
    EXPECT_EQ(changed["properties"], "whole");
    EXPECT_EQ(changed["name"], "named");
    EXPECT_EQ(changed["kind"], "observation");
    EXPECT_EQ(changed["status"], "active");

    mark();
    // Clearing the name "named" counts as new text, so the body is rebuilt from the content.
    EXPECT_TRUE(update({{"id", n}, {"name", nullptr}})["name"].is_null());
    EXPECT_EQ(body(), "new text");
    mark();
    // The name is already null, so the same patch now changes no text and the planted body stays.
    update({{"id", n}, {"name", nullptr}});
    EXPECT_EQ(body(), "sentinel");
    // Updates to notes write no entity update event.
    EXPECT_TRUE(changed_fields(EventKind::EntityUpdated).empty());
}

// The steps build on each other: the "extends" edge stays live to cause the refusal at the end,
// and the relabelled "contains" edge becomes the twin that "part_of" folds onto.
TEST_F(UpdateVerb, EdgePatchReordersSymmetricEdgesAndFoldsOntoTheirTwin) {
    const json extends = link(a, b, "extends");
    const json weighted = update({{"id", extends["id"]}, {"weight", 0}, {"properties", {{"why", "x"}}}});
    EXPECT_EQ(weighted["id"], extends["id"]);
    EXPECT_EQ(weighted["weight"], 0.0);
    EXPECT_EQ(weighted["metadata"], (json{{"why", "x"}}));
    EXPECT_EQ(weighted["relation"], "extends");

    // Relabelled to a symmetric relation from the larger endpoint: stored smaller first.
    const json contains = link(b, a, "contains");
    // The edge ran from b to a. The new relation has no direction, so its ends are swapped to a
    // and b while the id stays the same.
    const json sym = update({{"id", contains["id"]}, {"relation", "competes_with"}, {"weight", 1}});
    EXPECT_EQ(sym["id"], contains["id"]);
    EXPECT_EQ(sym["source_id"], a);
    EXPECT_EQ(sym["target_id"], b);
    EXPECT_EQ(sym["relation"], "competes_with");

    // Onto a symmetric relation another edge already holds: the other edge carries on.
    const json part = link(a, b, "part_of");
    // The answer carries the twin's id with the weight of this patch, 0.4 in place of 1. The
    // "part_of" edge is gone afterwards, so its id is no longer found.
    const json folded = update({{"id", part["id"]}, {"kind", "edge"}, {"relation", "competes_with"}, {"weight", 0.4}});
    EXPECT_EQ(folded["id"], sym["id"]);
    EXPECT_EQ(folded["weight"], 0.4);
    EXPECT_EQ(fail("update", {{"id", part["id"]}, {"kind", "edge"}, {"weight", 0.5}}),
              "not found: edge " + part["id"].get<std::string>());

    // Onto a non-symmetric relation that a live edge holds: refused, naming that edge.
    EXPECT_EQ(fail("update", {{"id", folded["id"]}, {"relation", "extends"}}),
              "invalid input: edge " + extends["id"].get<std::string>() + " already joins " + a + " to " + b +
                  " with relation extends; update or delete that edge instead of relabelling " +
                  folded["id"].get<std::string>());
    // Three updates succeeded and the two refused ones left no event. The oldest entry names only
    // the weight, although that patch set properties too.
    EXPECT_EQ(changed_fields(EventKind::EdgeUpdated),
              (std::vector<json>{{"relation", "weight"}, {"relation", "weight"}, {"weight"}}));
}

// Ids and names from "remote" must look absent from "local". The wording depends on whether a kind
// was given, and the rows are read back at the end to show they were not altered.
TEST_F(UpdateVerb, RecordsOfAnotherNamespaceAreNotFound) {
    entity(far, "Far", 3, "remote");
    Note remote_note;
    remote_note.id = *parse_uuid("22222222-0000-4000-8000-000000000005");
    remote_note.namespace_ = "remote";
    remote_note.kind = "observation";
    remote_note.status = "active";
    remote_note.content = "far away";
    // Goes straight to the store of "remote", since the update calls under test work on "local".
    ASSERT_TRUE((*rt_->note_store("remote"))->upsert_note(remote_note));
    const std::string remote_note_id = format_uuid(remote_note.id);
    const std::pair<json, std::string> cases[] = {
        {{{"id", far}, {"name", "x"}}, "not found: " + far},
        {{{"id", far}, {"kind", "entity"}, {"name", "x"}}, "not found: not found in this namespace"},
        {{{"id", remote_note_id}, {"content", "x"}}, "not found: " + remote_note_id},
        {{{"id", remote_note_id}, {"kind", "note"}, {"content", "x"}}, "not found: note " + remote_note_id},
        {{{"id", remote_note_id}, {"kind", "edge"}, {"weight", 0.5}}, "not found: edge " + remote_note_id},
        {{{"id", "Far"}, {"name", "x"}}, "not found: entity not found: Far"},
    };
    for (const auto& [params, text] : cases) EXPECT_EQ(fail("update", params), text) << params.dump();
    EXPECT_EQ((*(*rt_->entity_store("remote"))->get_entity(*parse_uuid(far)))->name, "Far");
    EXPECT_EQ((*(*rt_->note_store("remote"))->get_note(remote_note.id))->content, "far away");
}

}  // namespace
}  // namespace vantu::kg
