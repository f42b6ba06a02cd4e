/*
 * Changes stored entities, notes and edges in a database file and compares the returned values
 * with what the stores, the text index and the event log then hold. To see whether an update
 * re-indexed, a test overwrites the text row with the body "sentinel" and looks whether it
 * survives. The edge fixtures extend the entity fixture with an opened runtime and two entities.
 * Edge rows are mostly put in through the store directly, which lets a test fix their timestamps.
 * Where two edges would share endpoints and relation, the tests tell a fold into the existing row
 * from a refusal.
 */
#include <map>
#include <fmt/format.h>
#include <thread>

#include <gtest/gtest.h>

#include "ops_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr EmbeddingModel kUpdateModel = EmbeddingModel::BgeSmallEnV15;

class Curation : public ::testing::Test {
protected:
    // The two variants use separate files, so a test that opens both does not see the data of one
    // in the other. The provider factory is passed in either case, but the configuration names a
    // model only for model.db.
    Runtime open(bool with_model = true) {
        RuntimeConfig config = testing::bare_config();
        config.db_path = dir_.path() / (with_model ? "model.db" : "plain.db");
        if (with_model) config.embedding_model = kUpdateModel;
        auto rt = bootstrap_store(
            config, [](EmbeddingModel m) { return std::make_shared<testing::DimensionedFakeProvider>(m); });
        EXPECT_TRUE(rt) << rt.error().to_string();
        return std::move(*rt);
    }

    // The entity starts with the property a = 1 and the tag "t", which later expectations rely on:
    // patching in b = 2 must give a and b together.
    static Entity entity(const Runtime& rt, std::string name, std::optional<std::string> description = std::nullopt,
                         std::string ns = "local") {
        NewEntity e;
        e.kind = "concept";
        e.name = std::move(name);
        e.description = std::move(description);
        e.properties = json{{"a", 1}};
        e.tags = {"t"};
        auto made = create_entity(rt, ns, std::move(e));
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        return *made;
    }

    // Overwrites the entity's text row so that a later re-index shows.
    static void mark_text_row(const Runtime& rt, const Entity& e) {
        TextDocument doc;
        doc.subject_id = e.id;
        doc.kind = SubstrateKind::Entity;
        doc.body = "sentinel";
        doc.namespace_ = e.namespace_;
        // ASSERT_TRUE returns from this helper and not from the calling test, which goes on with
        // the failure recorded. It also requires the helper to return void.
        ASSERT_TRUE((*rt.entity_text_store(e.namespace_))->fts_upsert(doc));
    }

    static std::optional<TextDocument> text_row(const Runtime& rt, const Entity& e) {
        // Two layers: the lookup itself must succeed, and the optional inside it is empty when the
        // entity has no text row.
        auto doc = (*rt.entity_text_store(e.namespace_))->fts_get(e.namespace_, e.id);
        EXPECT_TRUE(doc);
        return *doc;
    }

    // Called only for a runtime opened with a model; the round without one skips the count.
    static std::uint64_t vector_count(const Runtime& rt) {
        auto count = (*rt.vector_store_for("local"))->vec_count();
        EXPECT_TRUE(count);
        return *count;
    }

    // The statement must take the identifier as its one parameter, bound in text form. An empty
    // optional means that no row matched, which the fold test uses to show that an edge is gone.
    static std::optional<SqlRow> row(const Runtime& rt, const std::string& sql, const Uuid& id) {
        auto reader = rt.sql_access()->reader();
        EXPECT_TRUE(reader);
        auto r = (*reader)->query_row({sql, {SqlValue::text(format_uuid(id))}});
        EXPECT_TRUE(r);
        return *r;
    }

    // A base class member, so it is destroyed after the rt_ of the derived edge fixtures, and the
    // directory outlasts the runtime that has its database open.
    TempDir dir_;
};

TEST(PropertyMerge, StrategiesAndCounts) {
    const json into = {{"a", 1}, {"b", {{"x", 1}}}};
    const json from = {{"b", {{"y", 2}}}, {"c", nullptr}};
    struct Case {
        MergeStrategy strategy;
        json expected;
        std::uint64_t count;
    };
    // The counts fit added keys, nested ones included. PreferFrom replaces b as a whole and adds
    // c, which gives 1; Union adds y inside b and then c, which gives 2; PreferInto leaves b alone
    // and adds c, again 1. The null of c is carried over as a value and does not delete a key.
    const Case cases[] = {
        {MergeStrategy::PreferFrom, {{"a", 1}, {"b", {{"y", 2}}}, {"c", nullptr}}, 1},
        {MergeStrategy::Union, {{"a", 1}, {"b", {{"x", 1}, {"y", 2}}}, {"c", nullptr}}, 2},
        {MergeStrategy::PreferInto, {{"a", 1}, {"b", {{"x", 1}}}, {"c", nullptr}}, 1},
    };
    for (const Case& c : cases) {
        auto [merged, count] = merge_property_maps(into, from, c.strategy);
        EXPECT_EQ(merged, c.expected) << static_cast<int>(c.strategy);
        EXPECT_EQ(count, c.count) << static_cast<int>(c.strategy);
    }
    // With one side absent the other is taken over whole: p and q count as 2, a value that is not
    // an object counts as 1. Two absent sides stay absent.
    EXPECT_EQ(merge_property_maps(std::nullopt, json{{"p", 1}, {"q", 2}}, MergeStrategy::Union).second, 2u);
    EXPECT_EQ(merge_property_maps(std::nullopt, json(5), MergeStrategy::Union), std::pair(std::optional(json(5)), 1ul));
    EXPECT_EQ(merge_property_maps(into, std::nullopt, MergeStrategy::PreferFrom).first, into);
    EXPECT_EQ(merge_property_maps(std::nullopt, std::nullopt, MergeStrategy::PreferFrom).first, std::nullopt);
    // A non-object patch replaces the stored value only when the patch wins.
    EXPECT_EQ(merge_properties(into, json::array({1}), MergeStrategy::PreferFrom), std::pair(json::array({1}), 1ul));
    EXPECT_EQ(merge_properties(into, json::array({1}), MergeStrategy::Union), std::pair(into, 0ul));
}

TEST_F(Curation, UpdateListsChangedFieldsAndReindexesOnlyOnTextChanges) {
    Runtime rt = open();
    struct Case {
        const char* what;
        EntityPatch patch;
        std::vector<std::string> changed;
        std::optional<std::string> body;  // the re-indexed body, none when not re-indexed
    };
    // The entity "alpha" has no description. A field is listed as changed once the patch sets it,
    // even to the same value, but re-indexing needs a difference: "alpha" onto "alpha" keeps the
    // sentinel. An empty description does differ from none, so it re-indexes although the
    // resulting body is "alpha" again.
    const std::vector<Case> cases = {
        {"empty", {}, {}, std::nullopt},
        {"same name", {.name = "alpha"}, {"name"}, std::nullopt},
        {"null description on none", {.description = std::optional<std::string>()}, {"description"}, std::nullopt},
        {"empty description on none", {.description = std::optional<std::string>("")}, {"description"}, "alpha"},
        {"properties and tags",
         {.properties = json{{"b", 2}}, .tags = std::vector<std::string>{"x", "x"}},
         {"properties", "tags"},
         std::nullopt},
        {"all",
         {.name = "beta",
          .description = std::optional<std::string>("d"),
          .properties = json{{"a", 9}},
          .tags = std::vector<std::string>{}},
         {"name", "description", "properties", "tags"},
         "beta d"},
    };
    std::map<std::string, Entity> written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Entity before = entity(rt, "alpha");
        mark_text_row(rt, before);
        auto updated = update_entity(rt, "local", before.id, c.patch);
        ASSERT_TRUE(updated) << updated.error().to_string();
        EXPECT_EQ(text_row(rt, before)->body, c.body.value_or("sentinel"));
        EXPECT_GE(updated->updated_at, before.updated_at);
        EXPECT_EQ(updated->created_at, before.created_at);

        auto stored = (*rt.entity_store("local"))->get_entity(before.id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, *updated);
        written[c.what] = *updated;

        EventFilter filter;
        filter.kinds = {EventKind::EntityUpdated};
        auto events = list_events(rt, "local", filter, 0, 100);
        ASSERT_TRUE(events);
        std::vector<Event> mine;
        // The cases share one log, so the events are narrowed to this entity. Exactly one must
        // remain, for the empty patch as well, whose changed_fields is an empty list.
        for (const Event& ev : events->items)
            if (ev.target_id == before.id) mine.push_back(ev);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].payload,
                  (json{{"id", format_uuid(before.id)}, {"namespace", "local"}, {"changed_fields", c.changed}}));
    }
    EXPECT_EQ(written["all"].properties, (json{{"a", 9}}));
    EXPECT_EQ(written["all"].name, "beta");
    // Properties merge key by key: b = 2 joins the stored a = 1, and in the case "all" the 9
    // replaces the 1. Tags are replaced as a whole list, and duplicates in it stay.
    EXPECT_EQ(written["properties and tags"].properties, (json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(written["properties and tags"].tags, (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(written["null description on none"].description, std::nullopt);
}

TEST_F(Curation, UpdateRefusesDeletedAndForeignEntities) {
    Runtime rt = open(false);
    const Entity gone = entity(rt, "gone");
    // A soft-deleted entity is reported by its identifier as not found. One that lives in another
    // namespace gets a different message below, without the identifier.
    ASSERT_TRUE((*rt.entity_store("local"))->delete_entity(gone.id, DeleteMode::Soft));
    auto deleted = update_entity(rt, "local", gone.id, {.name = "x"});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().to_string(), "not found: entity " + format_uuid(gone.id));

    const Entity other = entity(rt, "other", std::nullopt, "elsewhere");
    auto foreign = update_entity(rt, "local", other.id, {.name = "x"});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().to_string(), "not found: not found in this namespace");
    EXPECT_EQ((*(*rt.entity_store("elsewhere"))->get_entity(other.id))->name, "other");
}

TEST_F(Curation, ConcurrentPatchesOfOneEntityKeepBothFields) {
    Runtime rt = open(false);
    const Entity e = entity(rt, "n0");
    // Each thread raises its own field from 1 to 15, so the end state is known whatever the
    // interleaving. An update that wrote back an entity read before the other thread's commit
    // would restore an older name or tag, and "n15" or "15" could then be missing.
    std::thread names([&] {
        for (int i = 1; i <= 15; ++i) ASSERT_TRUE(update_entity(rt, "local", e.id, {.name = "n" + std::to_string(i)}));
    });
    std::thread tags([&] {
        for (int i = 1; i <= 15; ++i)
            ASSERT_TRUE(update_entity(rt, "local", e.id, {.tags = std::vector<std::string>{std::to_string(i)}}));
    });
    names.join();
    tags.join();
    auto stored = get_entity(rt, "local", e.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "n15");
    EXPECT_EQ(stored->tags, (std::vector<std::string>{"15"}));
}

TEST_F(Curation, IndexesFollowThePrimaryModelOnly) {
    for (bool with_model : {true, false}) {
        SCOPED_TRACE(with_model);
        Runtime rt = open(with_model);
        const Entity e = entity(rt, "alpha", "");
        // An empty description adds no separator, so the body is "alpha" without a trailing space.
        EXPECT_EQ(entity_body_text(e.name, e.description), "alpha");
        ASSERT_TRUE(update_entity(rt, "local", e.id, {.name = "beta"}));
        EXPECT_EQ(text_row(rt, e)->title, "beta");
        if (with_model) {
            // One vector after a create and a rename: the update does not pile up a second one for
            // the same entity.
            EXPECT_EQ(vector_count(rt), 1u);
        }
        // Removal must also succeed without a model, where the text row is the only index entry to
        // check.
        ASSERT_TRUE(remove_entity_from_indexes(rt, "local", e.id));
        EXPECT_FALSE(text_row(rt, e).has_value());
        if (with_model) {
            EXPECT_EQ(vector_count(rt), 0u);
        }
    }
}

TEST_F(Curation, NoteReindexWritesContentRowAndVector) {
    Runtime rt = open();
    auto note = create_note(rt, "local", "fact", std::string("title"), "old", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(note) << note.error().to_string();
    note->content = "new content";
    // update_note takes the whole note and indexes the content alone as the body, with the name in
    // the title. create_note joins name and content in the body, so a named note can have a
    // differently built body after an update.
    ASSERT_TRUE(update_note(rt, "local", *note));
    auto doc = (*rt.note_text_store("local"))->fts_get("local", note->id);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->body, "new content");
    EXPECT_EQ((*doc)->title, "title");
    EXPECT_TRUE((*doc)->tags.empty());
}

// ---------------------------------------------------------------- edge update

class EdgeUpdateTx : public Curation {
protected:
    void SetUp() override {
        rt_ = open(false);
        a_ = entity(*rt_, "a").id;
        b_ = entity(*rt_, "b").id;
        // Puts the smaller identifier into a_. Symmetric relations end up with the smaller one as
        // source, so the expected endpoints can be written as a_ to b_ whatever identifiers the
        // two entities got.
        if (format_uuid(b_) < format_uuid(a_)) std::swap(a_, b_);
    }

    // Writes through the store and not through the runtime's upsert_edge. The small created value,
    // 100 or 7, later shows whose created_at a fold has kept, and a fresh updated_at stands out
    // against it.
    GraphEdge edge(Uuid source, Uuid target, EdgeRelation relation, std::int64_t created = 100) {
        GraphEdge e;
        e.namespace_ = "local";
        e.id = new_uuid_v4();
        e.source_id = source;
        e.target_id = target;
        e.relation = relation;
        e.weight = 0.5;
        e.created_at = e.updated_at = created;
        EXPECT_TRUE((*rt_->graph_store("local"))->upsert_edge(e));
        return e;
    }

    // The values differ from those that edge() writes, such as weight 0.9 against 0.5, so a field
    // that was taken over can be recognised. The endpoints are a_ and b_ whatever e holds. The
    // last member is the connection pool, since update_edge_blocking is not given the Runtime.
    EdgeUpdate patch_of(const GraphEdge& e, EdgeRelation relation) {
        return {"local",
                format_uuid(e.id),
                format_uuid(a_),
                format_uuid(b_),
                std::string(as_str(relation)),
                0.9,
                std::string(R"({"k":1})"),
                std::string("remote"),
                rt_->storage().pool};
    }

    // The tests address the columns by position: 1 weight, 2 metadata, 3 target_backend, 4
    // deleted_at, 5 created_at, 6 updated_at, 7 target_id. A new column therefore belongs at the
    // end of the list.
    std::optional<SqlRow> edge_row(const Uuid& id) {
        return row(*rt_,
                   "SELECT id, weight, metadata, target_backend, deleted_at, created_at, updated_at, target_id "
                   "FROM graph_edges WHERE id = ?1",
                   id);
    }

    // Optional because the runtime is opened in SetUp, after the fixture has been constructed.
    std::optional<Runtime> rt_;
    Uuid a_, b_;
};

TEST_F(EdgeUpdateTx, InPlaceWhenTheKeyIsFree) {
    const GraphEdge e = edge(a_, b_, EdgeRelation::CompetesWith);
    auto result = update_edge_blocking(patch_of(e, EdgeRelation::CompetesWith));
    ASSERT_TRUE(result) << result.error().to_string();
    // No identifier means that the row was changed in place; a fold returns the identifier of the
    // surviving row. The key is held here by the edge itself, which does not count as a clash.
    EXPECT_EQ(*result, std::nullopt);
    auto stored = edge_row(e.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*(*stored)[1].as_float(), 0.9);
    EXPECT_EQ(*(*stored)[2].as_text(), R"({"k":1})");
    EXPECT_TRUE((*stored)[3].is_null());  // the target backend is only taken over by a fold
    // edge() had written 100, so a value this large shows that the call set a new timestamp.
    EXPECT_GT(*(*stored)[6].as_integer(), 1'000'000'000'000'000);

    // A row that vanished meanwhile updates nothing and still commits.
    EdgeUpdate missing = patch_of(e, EdgeRelation::CompetesWith);
    missing.id = format_uuid(new_uuid_v4());
    // The target has to be new as well as the id. With the old endpoints the key would belong to
    // e, and the call would meet another row holding it instead of finding nothing.
    missing.target_id = format_uuid(new_uuid_v4());
    auto none = update_edge_blocking(missing);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST_F(EdgeUpdateTx, FoldsOntoTheRowHoldingTheKeyAndMovesAnnotations) {
    for (bool survivor_deleted : {false, true}) {
        SCOPED_TRACE(survivor_deleted);
        // Created at 7, against the default 100 of the patched edge: the 7 read back below proves
        // that the survivor keeps its own created_at.
        const GraphEdge existing = edge(a_, b_, EdgeRelation::ComposedWith, 7);
        if (survivor_deleted) ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(existing.id, DeleteMode::Soft));
        const GraphEdge patched = edge(a_, b_, EdgeRelation::DependsOn);
        const Uuid note = entity(*rt_, "n").id;
        const GraphEdge annotation = edge(note, patched.id, EdgeRelation::Annotates);

        // Asks for the relation that the existing edge already has between a_ and b_, so two rows
        // would share one key. The survivor takes weight, metadata and target backend from the
        // patch, loses its deletion mark if it had one, and the patched row disappears.
        auto result = update_edge_blocking(patch_of(patched, EdgeRelation::ComposedWith));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(*result, format_uuid(existing.id));
        EXPECT_FALSE(edge_row(patched.id).has_value());
        auto kept = edge_row(existing.id);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*(*kept)[1].as_float(), 0.9);
        EXPECT_EQ(*(*kept)[2].as_text(), R"({"k":1})");
        EXPECT_EQ(*(*kept)[3].as_text(), "remote");
        EXPECT_TRUE((*kept)[4].is_null());
        EXPECT_EQ(*(*kept)[5].as_integer(), 7);
        // The annotation pointed at the patched edge, which is gone now. Without the move its
        // target would no longer exist.
        auto moved = edge_row(annotation.id);
        ASSERT_TRUE(moved);
        EXPECT_EQ(*(*moved)[7].as_text(), format_uuid(existing.id));
        // Frees the key for the next round. A soft delete would not do, since a deleted row still
        // takes part in a fold, as the second round shows.
        ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(existing.id, DeleteMode::Hard));
        ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(annotation.id, DeleteMode::Hard));
    }
}

// ---------------------------------------------------------------- note patch

TEST_F(Curation, NotePatchReindexesOnlyWhenNameOrContentChanges) {
    Runtime rt = open(false);
    auto made = create_note(rt, "local", "fact", std::string("title"), "body", 0.5, json{{"a", 0}, {"b", 2}}, {});
    ASSERT_TRUE(made) << made.error().to_string();
    const Note before = *made;
    auto text = *rt.note_text_store("local");
    const auto mark = [&] {
        TextDocument doc;
        doc.subject_id = before.id;
        doc.kind = SubstrateKind::Note;
        doc.body = "sentinel";
        doc.namespace_ = "local";
        ASSERT_TRUE(text->fts_upsert(doc));
    };
    const auto body = [&] { return (*text->fts_get("local", before.id))->body; };
    struct Case {
        const char* what;
        NotePatch patch;
        std::string body;  // "sentinel" when the note was not re-indexed
    };
    // The cases build on each other on one note, so their order matters. Clearing the name
    // re-indexes with the body "changed", left by the case before; clearing it again alters
    // nothing and the sentinel stays. An optional that is set but empty clears its field, whereas
    // a field absent from the patch is left alone.
    const std::vector<Case> cases = {
        {"same content", {.content = "body"}, "sentinel"},
        {"numbers and properties",
         {.salience = std::optional<double>(), .decay_factor = 0.0, .properties = json{{"a", 1}}},
         "sentinel"},
        {"new content", {.content = "changed"}, "changed"},
        {"cleared name", {.name = std::optional<std::string>()}, "changed"},
        {"name cleared again", {.name = std::optional<std::string>()}, "sentinel"},
    };
    // Copied, because the table is const and the note's identifier still has to go into the patch.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.patch.id = before.id;
        auto patched = patch_note(rt, "local", c.patch);
        ASSERT_TRUE(patched) << patched.error().to_string();
        EXPECT_EQ(body(), c.body);
        EXPECT_EQ(*(*(*rt.note_store("local"))->get_note(before.id)), *patched);
    }
    auto stored = *(*(*rt.note_store("local"))->get_note(before.id));
    // The patched a = 1 replaced the stored 0 and left b = 2 alone.
    EXPECT_EQ(stored.properties, (json{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(stored.salience, std::nullopt);
    EXPECT_EQ(stored.decay_factor, 0.0);
    EXPECT_EQ(stored.name, std::nullopt);
    EXPECT_EQ(stored.created_at, before.created_at);
    EXPECT_EQ(stored.kind, before.kind);
    EXPECT_EQ(stored.status, before.status);

    // Refusals write nothing; another namespace's note is not found.
    auto refused = patch_note(rt, "local", {.id = before.id, .content = "x", .salience = 1.5});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid input: salience must be a finite value in [0.0, 1.0]; got 1.5");
    EXPECT_EQ((*(*rt.note_store("local"))->get_note(before.id))->content, "changed");
    auto foreign = create_note(rt, "elsewhere", "fact", std::nullopt, "far", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(foreign);
    auto other = patch_note(rt, "local", {.id = foreign->id, .content = "x"});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(), "not found: not found in this namespace");
    EXPECT_EQ((*(*rt.note_store("elsewhere"))->get_note(foreign->id))->content, "far");
    const Uuid missing = new_uuid_v4();
    // An unknown identifier is named in the message, while the note of another namespace above
    // gets the wording without one.
    EXPECT_EQ(patch_note(rt, "local", {.id = missing}).error().to_string(), "not found: note " + format_uuid(missing));
}

// ---------------------------------------------------------------- edge patch

class EdgePatchTest : public EdgeUpdateTx {
protected:
    // Gives the changed_fields of the recorded edge updates, newest first, and checks on the way
    // that the payload's id is the event's own target.
    std::vector<json> edge_events() {
        EventFilter filter;
        filter.kinds = {EventKind::EdgeUpdated};
        auto events = list_events(*rt_, "local", filter, 0, 100);
        EXPECT_TRUE(events);
        std::vector<json> out;
        for (const Event& e : events->items) {
            EXPECT_EQ(e.payload["id"], format_uuid(*e.target_id));
            out.push_back(e.payload["changed_fields"]);
        }
        return out;
    }
    // Returns "succeeded" for an accepted patch, so a missing refusal shows up as a text mismatch
    // and no error is read from a successful result.
    std::string error(const Uuid& id, const EdgePatch& patch) {
        auto r = update_edge(*rt_, "local", id, patch);
        return r ? "succeeded" : r.error().to_string();
    }
    // Dereferences both the result and the optional inside it, so the edge must exist.
    GraphEdge stored(const Uuid& id) { return **(*rt_->graph_store("local"))->get_edge(id); }
};

TEST_F(EdgePatchTest, PatchesInPlaceAndRecordsTheChangedFields) {
    const GraphEdge e = edge(a_, b_, EdgeRelation::Contains);
    auto weighted = update_edge(*rt_, "local", e.id, {.weight = 1.0});
    ASSERT_TRUE(weighted) << weighted.error().to_string();
    EXPECT_EQ(weighted->id, e.id);
    EXPECT_EQ(weighted->weight, 1.0);
    EXPECT_GT(weighted->updated_at, e.updated_at);
    EXPECT_EQ(*weighted, stored(e.id));

    ASSERT_TRUE(update_edge(*rt_, "local", e.id, {.metadata = json{{"a", 1}}}));
    ASSERT_TRUE(update_edge(*rt_, "local", e.id, {.metadata = json{{"b", 2}}, .relation = EdgeRelation::PartOf}));
    auto both = update_edge(*rt_, "local", e.id, {.weight = 0.0, .relation = EdgeRelation::Extends});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->relation, EdgeRelation::Extends);
    // Metadata is replaced as a whole: b = 2 took the place of a = 1. The properties of entities
    // and notes merge instead.
    EXPECT_EQ(both->metadata, (json{{"b", 2}}));
    EXPECT_EQ(both->created_at, e.created_at);
    // Read from the last update to the first. Metadata is not listed among the changed fields: the
    // patch with metadata alone gives an empty array, and the one with metadata and relation names
    // just the relation.
    EXPECT_EQ(edge_events(), (std::vector<json>{{"relation", "weight"}, {"relation"}, json::array(), {"weight"}}));

    // Checks in order: not found, relation, weight; a refusal writes nothing.
    const Uuid missing = new_uuid_v4();
    EXPECT_EQ(error(missing, {.weight = 2.0}), "not found: edge " + format_uuid(missing));
    // Both relation and weight are bad here, and the message about the annotates source shows that
    // the relation is checked first.
    const std::string refused = error(e.id, {.weight = 2.0, .relation = EdgeRelation::Annotates});
    EXPECT_NE(refused.find("annotates source"), std::string::npos) << refused;
    EXPECT_EQ(error(e.id, {.weight = 1.5}), "invalid input: edge weight must be a finite value in [0.0, 1.0]; got 1.5");
    EXPECT_EQ(stored(e.id), *both);
    EXPECT_EQ(edge_events().size(), 4u);

    // Deleted edges and edges of another namespace are not found.
    ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(e.id, DeleteMode::Soft));
    EXPECT_EQ(error(e.id, {.weight = 0.5}), "not found: edge " + format_uuid(e.id));
    const Uuid x = entity(*rt_, "x", std::nullopt, "elsewhere").id;
    const Uuid y = entity(*rt_, "y", std::nullopt, "elsewhere").id;
    auto foreign = upsert_edge(*rt_, "elsewhere", x, y, EdgeRelation::Extends, 0.5, std::nullopt);
    ASSERT_TRUE(foreign);
    // An edge of another namespace gets the same message as a missing one, unlike entities and
    // notes, which have a wording of their own for that.
    EXPECT_EQ(error(foreign->id, {.weight = 1.0}), "not found: edge " + format_uuid(foreign->id));
    EXPECT_EQ((**(*rt_->graph_store("elsewhere"))->get_edge(foreign->id)).weight, 0.5);
}

TEST_F(EdgePatchTest, SymmetricEdgesAreOrderedAndFoldOntoTheirTwin) {
    // Stored with the larger identifier as source: a weight patch reorders it.
    const GraphEdge reversed = edge(a_, b_, EdgeRelation::CompetesWith);
    auto writer = rt_->sql_access()->writer();
    ASSERT_TRUE(writer);
    // SQL reads both right-hand sides from the old row, so this swaps the endpoints without a
    // temporary value.
    ASSERT_TRUE((*writer)->execute({"UPDATE graph_edges SET source_id = target_id, target_id = source_id WHERE id = ?1",
                                    {SqlValue::text(format_uuid(reversed.id))}}));
    // Makes sure that the swap took hold; otherwise the reordering below would pass without having
    // been tested.
    ASSERT_EQ(stored(reversed.id).source_id, b_);
    auto ordered = update_edge(*rt_, "local", reversed.id, {.weight = 0.7});
    ASSERT_TRUE(ordered) << ordered.error().to_string();
    EXPECT_EQ(ordered->source_id, a_);
    EXPECT_EQ(ordered->target_id, b_);
    EXPECT_EQ(stored(reversed.id).source_id, a_);

    // Relabelling onto a symmetric twin, live or deleted, folds into the twin.
    for (bool twin_deleted : {false, true}) {
        SCOPED_TRACE(twin_deleted);
        const GraphEdge twin = edge(a_, b_, EdgeRelation::ComposedWith, 7);
        if (twin_deleted) ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(twin.id, DeleteMode::Soft));
        // As Contains the edge keeps its direction from b_ to a_. Relabelled as ComposedWith its
        // endpoints are put in order, a_ before b_, and that is what makes its key equal to the
        // twin's.
        const GraphEdge x = edge(b_, a_, EdgeRelation::Contains);
        auto folded = update_edge(*rt_, "local", x.id,
                                  {.weight = 0.3, .metadata = json{{"m", 1}}, .relation = EdgeRelation::ComposedWith});
        ASSERT_TRUE(folded) << folded.error().to_string();
        EXPECT_EQ(folded->id, twin.id);
        EXPECT_EQ(folded->source_id, a_);
        EXPECT_EQ(folded->weight, 0.3);
        EXPECT_EQ(folded->metadata, (json{{"m", 1}}));
        EXPECT_EQ(folded->created_at, 7);
        EXPECT_EQ(folded->deleted_at, std::nullopt);
        EXPECT_EQ(*folded, stored(twin.id));
        EXPECT_FALSE((*rt_->graph_store("local"))->get_edge(x.id)->has_value());
        EXPECT_EQ(edge_events().front(), (json{"relation", "weight"}));
        ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(twin.id, DeleteMode::Hard));
    }
}

TEST_F(EdgePatchTest, RelabellingOntoALiveTwinIsRefusedAndADeletedTwinIsFolded) {
    const GraphEdge twin = edge(a_, b_, EdgeRelation::Extends);
    const GraphEdge e = edge(a_, b_, EdgeRelation::Contains);
    // A live twin of a symmetric relation absorbs the edge, but with Extends the call is refused
    // and the message names both edges. The weight 0.2 in the same patch must not reach the twin,
    // which keeps 0.5.
    EXPECT_EQ(error(e.id, {.weight = 0.2, .relation = EdgeRelation::Extends}),
              fmt::format("invalid input: edge {} already joins {} to {} with relation extends; update or delete that "
                          "edge instead of relabelling {}",
                          format_uuid(twin.id), format_uuid(a_), format_uuid(b_), format_uuid(e.id)));
    EXPECT_EQ(stored(e.id).relation, EdgeRelation::Contains);
    EXPECT_EQ(stored(twin.id).weight, 0.5);
    EXPECT_TRUE(edge_events().empty());

    // The soft-deleted twin still holds the key, so the edge folds into it and makes it live
    // again: the twin's identifier survives and the patched edge's is gone.
    ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(twin.id, DeleteMode::Soft));
    auto folded = update_edge(*rt_, "local", e.id, {.weight = 0.2, .relation = EdgeRelation::Extends});
    ASSERT_TRUE(folded) << folded.error().to_string();
    EXPECT_EQ(folded->id, twin.id);
    EXPECT_EQ(folded->weight, 0.2);
    EXPECT_EQ(folded->deleted_at, std::nullopt);
    EXPECT_FALSE((*rt_->graph_store("local"))->get_edge(e.id)->has_value());
}

TEST_F(EdgePatchTest, ConcurrentPatchesOfOneNoteOrEdgeKeepBothFields) {
    const GraphEdge e = edge(a_, b_, EdgeRelation::Contains);
    auto note = create_note(*rt_, "local", "fact", std::nullopt, "c0", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(note);
    // The two threads patch different fields of the same edge and the same note: weight and
    // content here, metadata and salience in the other. A patch that wrote back values read before
    // the other thread's commit could lose that thread's last change.
    std::thread first([&] {
        for (int i = 1; i <= 15; ++i) {
            ASSERT_TRUE(update_edge(*rt_, "local", e.id, {.weight = i / 100.0}));
            ASSERT_TRUE(patch_note(*rt_, "local", {.id = note->id, .content = "c" + std::to_string(i)}));
        }
    });
    std::thread second([&] {
        for (int i = 1; i <= 15; ++i) {
            ASSERT_TRUE(update_edge(*rt_, "local", e.id, {.metadata = json(i)}));
            ASSERT_TRUE(patch_note(*rt_, "local", {.id = note->id, .salience = i / 100.0}));
        }
    });
    first.join();
    second.join();
    // 15 / 100.0 rounds to the same double as the literal 0.15, so the exact comparison holds.
    EXPECT_EQ(stored(e.id).weight, 0.15);
    EXPECT_EQ(stored(e.id).metadata, json(15));
    auto n = **(*rt_->note_store("local"))->get_note(note->id);
    EXPECT_EQ(n.content, "c15");
    EXPECT_EQ(n.salience, 0.15);
}

}  // namespace
}  // namespace vantu
