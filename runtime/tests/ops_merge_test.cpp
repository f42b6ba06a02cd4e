/*
 * Checks that merging two entities or two notes leaves one survivor with the combined data and
 * retires the other. The tests create records through the operations, plant edges straight in the
 * graph store, run the merge and then inspect every place it touches: rows, edges, text index,
 * vectors under both models and the event log. Refused merges and dry runs must leave the records
 * as they were. The closing tests cover the choice of name and description by strategy and the
 * helpers for tags and merge history.
 */
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ops_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_merge.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr EmbeddingModel kModel = EmbeddingModel::BgeSmallEnV15;
constexpr EmbeddingModel kSecond = EmbeddingModel::ParaphraseMultilingualMiniLmL12V2;

// Sets up its own runtime with two registered models, since a merge has to clean up vectors under
// models other than the primary one too.
class Merge : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the helpers can dereference rt_
    // without checking it.
    void SetUp() override {
        RuntimeConfig config = testing::bare_config();
        config.db_path = dir_.path() / "merge.db";
        config.embedding_model = kModel;
        config.additional_embedding_models = {kSecond};
        auto rt = bootstrap_store(
            config, [](EmbeddingModel m) { return std::make_shared<testing::DimensionedFakeProvider>(m); });
        ASSERT_TRUE(rt) << rt.error().to_string();
        rt_.emplace(std::move(*rt));
    }

    Entity entity(std::string name, std::vector<std::string> tags = {}, std::string kind = "concept",
                  std::string ns = "local", std::optional<json> properties = std::nullopt) {
        NewEntity e;
        e.kind = std::move(kind);
        e.name = std::move(name);
        e.tags = std::move(tags);
        e.properties = std::move(properties);
        auto made = create_entity(*rt_, ns, std::move(e));
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        return *made;
    }

    // Writes to the graph store directly instead of calling the upsert_edge operation, so the link
    // rules do not apply. That lets tests plant edges the operation would refuse or reorder: an
    // entity as the source of annotates, a symmetric edge with its ends in either order, or an
    // edge that is already deleted. The id is chosen here so that a test can follow the row
    // through a merge.
    GraphEdge edge(Uuid source, Uuid target, EdgeRelation relation, double weight = 0.5, bool deleted = false) {
        GraphEdge e;
        e.namespace_ = "local";
        e.id = new_uuid_v4();
        e.source_id = source;
        e.target_id = target;
        e.relation = relation;
        e.weight = weight;
        e.created_at = e.updated_at = 100;
        if (deleted) e.deleted_at = 200;
        EXPECT_TRUE((*rt_->graph_store("local"))->upsert_edge(e));
        return e;
    }

    // (source, target, weight, deleted) of an edge row, none when it is gone.
    struct EdgeState {
        std::string source, target;
        double weight;
        bool deleted;
        bool operator==(const EdgeState&) const = default;
    };
    // Reads the table with plain SQL, so a soft-deleted edge still comes back, with deleted set.
    // An empty result therefore means that the row itself is gone, which is a stronger statement
    // than "deleted".
    std::optional<EdgeState> state(const Uuid& id) {
        auto reader = rt_->sql_access()->reader();
        auto r = (*reader)->query_row({"SELECT source_id, target_id, weight, deleted_at FROM graph_edges WHERE id = ?1",
                                       {SqlValue::text(format_uuid(id))}});
        EXPECT_TRUE(r);
        if (!*r) return std::nullopt;
        const SqlRow& row = **r;
        return EdgeState{*row[0].as_text(), *row[1].as_text(), *row[2].as_float(), !row[3].is_null()};
    }

    // Counts the vectors of one model. Tests compare counts from before and after a merge, or
    // count the records that should be left.
    std::uint64_t vectors(EmbeddingModel model = kModel) {
        return *(*rt_->vector_store_for_model("local", model))->vec_count();
    }

    Note note(std::string kind, std::optional<std::string> name, std::string content, std::optional<double> salience,
              std::optional<json> properties = std::nullopt, std::string ns = "local") {
        auto made = create_note(*rt_, ns, std::move(kind), std::move(name), std::move(content), salience,
                                std::move(properties), {});
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        return *made;
    }

    // A note retired by a merge comes back empty here, which is how the tests tell the loser from
    // the survivor.
    std::optional<Note> live_note(const Uuid& id) { return *(*rt_->note_store("local"))->get_note(id); }

    TempDir dir_;
    std::optional<Runtime> rt_;
};

TEST_F(Merge, EntityRefusals) {
    const Entity a = entity("a"), b = entity("b"), person = entity("p", {}, "person");
    const Entity foreign = entity("f", {}, "concept", "elsewhere");
    const Entity gone = entity("g");
    // A soft delete leaves the row in the table, so the refusal below shows that a merge treats a
    // deleted entity as absent.
    ASSERT_TRUE((*rt_->entity_store("local"))->delete_entity(gone.id, DeleteMode::Soft));
    struct Case {
        Uuid into, from;
        std::string error;
    };
    // The last case puts the foreign entity on the into side, so the namespace is enforced for the
    // survivor as well as for the loser.
    const Case cases[] = {
        {a.id, a.id, "invalid input: cannot merge an entity into itself"},
        {a.id, person.id,
         fmt::format("invalid input: cannot merge entities of different kinds: into={} (concept), from={} (person); "
                     "merge requires both entities to share the same kind",
                     format_uuid(a.id), format_uuid(person.id))},
        {a.id, gone.id, "not found: not found in this namespace"},
        {foreign.id, b.id, "not found: not found in this namespace"},
    };
    for (const Case& c : cases) {
        auto merged = merge_entity(*rt_, "local", c.into, c.from, MergeStrategy::PreferInto, false);
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error().to_string(), c.error);
    }
    // b was the loser of the last refused merge and must still be readable.
    EXPECT_TRUE(get_entity(*rt_, "local", b.id));
}

TEST_F(Merge, EntityMergeMovesEdgesAndRetiresTheLoser) {
    // With PreferInto the survivor wins conflicts: x stays 1 and only y is taken over, so
    // properties_merged is 1. Of the loser's tags only c is new, and its repetition counts once,
    // so tags_unioned is 1.
    const Entity s = entity("survivor", {"a", "b"}, "concept", "local", json{{"x", 1}});
    const Entity l = entity("loser", {"b", "c", "c"}, "concept", "local", json{{"x", 2}, {"y", 3}});
    const Entity t = entity("t"), u = entity("u"), v = entity("v"), w = entity("w");
    const Entity n = entity("note-like");

    // Moving the loser's end of this edge to the survivor would make it point from s to s. The
    // merge removes it instead, together with the annotation that targets it.
    const GraphEdge loop = edge(l.id, s.id, EdgeRelation::DependsOn);
    const GraphEdge on_loop = edge(n.id, loop.id, EdgeRelation::Annotates);
    // mine and theirs become the same source, target and relation once the loser is replaced. Only
    // one may remain, and the annotation on theirs needs a new target.
    const GraphEdge mine = edge(s.id, t.id, EdgeRelation::DependsOn, 0.1);
    const GraphEdge theirs = edge(l.id, t.id, EdgeRelation::DependsOn, 0.8);
    const GraphEdge on_theirs = edge(n.id, theirs.id, EdgeRelation::Annotates);
    const GraphEdge rival = edge(u.id, l.id, EdgeRelation::CompetesWith);
    // The next four edges cover duplicates with deleted members: a live survivor edge against a
    // deleted loser edge, then two deleted ones.
    const GraphEdge live_mine = edge(s.id, v.id, EdgeRelation::Enables, 0.3);
    const GraphEdge dead_theirs = edge(l.id, v.id, EdgeRelation::Enables, 0.9, true);
    const GraphEdge dead_mine = edge(s.id, w.id, EdgeRelation::Enables, 0.3, true);
    const GraphEdge dead_theirs2 = edge(l.id, w.id, EdgeRelation::Enables, 0.9, true);
    // Vectors under the second model too, as a re-embedding under it leaves them.
    auto second = *rt_->vector_store_for_model("local", kSecond);
    // Creating an entity does not write a vector under the second model, so both are inserted by
    // hand. Without them the check on kSecond would have nothing to remove.
    for (const Entity* e : {&s, &l})
        ASSERT_TRUE(second->vec_insert(e->id, SubstrateKind::Entity, "local", "entity.body",
                                       {Vector(model_dimensions(kSecond), 0.5f)}));
    const std::uint64_t vectors_before = vectors(), second_before = vectors(kSecond);

    // A dry run reports without writing and still records the event.
    auto dry = merge_entity(*rt_, "local", s.id, l.id, MergeStrategy::PreferInto, true);
    // The dry run already computes the tag result but reports 0 for edges, because none were
    // moved. The loser and the loop edge are still there afterwards.
    ASSERT_TRUE(dry) << dry.error().to_string();
    EXPECT_EQ(dry->edges_rewired, 0u);
    EXPECT_EQ(dry->tags_unioned, 1u);
    EXPECT_TRUE(get_entity(*rt_, "local", l.id));
    EXPECT_TRUE(state(loop.id));

    auto merged = merge_entity(*rt_, "local", s.id, l.id, MergeStrategy::PreferInto, false);
    ASSERT_TRUE(merged) << merged.error().to_string();
    // Five edges touch the loser, yet the reported count is 2. The whole object is compared, so an
    // extra or missing key fails too.
    EXPECT_EQ(merge_outcome_json(*merged), (json{{"kept_id", format_uuid(s.id)},
                                                 {"removed_id", format_uuid(l.id)},
                                                 {"edges_rewired", 2},
                                                 {"properties_merged", 1},
                                                 {"tags_unioned", 1},
                                                 {"content_appended", false}}));

    // The loop and its annotation are gone.
    EXPECT_FALSE(state(loop.id));
    EXPECT_FALSE(state(on_loop.id));
    // The duplicate collapsed into the survivor's edge, which took the weight and the annotation.
    EXPECT_FALSE(state(theirs.id));
    // The larger of 0.1 and 0.8 is kept, under the id of the survivor's edge.
    EXPECT_EQ(state(mine.id)->weight, 0.8);
    EXPECT_EQ(state(on_theirs.id)->target, format_uuid(mine.id));
    // Symmetric relation: smaller id first.
    std::string lo = format_uuid(u.id), hi = format_uuid(s.id);
    // The loser was the target of this edge, but after the merge the survivor may be either end,
    // since the random ids decide the order. The formatted ids have to sort as the stored ones do
    // for this to hold.
    if (hi < lo) std::swap(lo, hi);
    EXPECT_EQ(state(rival.id), (EdgeState{lo, hi, 0.5, false}));
    // Deleted edges of the loser never overwrite or revive the survivor's.
    EXPECT_FALSE(state(dead_theirs.id));
    // The weight stays 0.3: the larger-weight rule seen above does not apply when the loser's edge
    // is deleted, even though that one has 0.9.
    EXPECT_EQ(state(live_mine.id), (EdgeState{format_uuid(s.id), format_uuid(v.id), 0.3, false}));
    EXPECT_FALSE(state(dead_theirs2.id));
    EXPECT_TRUE(state(dead_mine.id)->deleted);

    auto kept = get_entity(*rt_, "local", s.id);
    ASSERT_TRUE(kept);
    // The survivor's tags come first in their own order, then the new ones from the loser.
    EXPECT_EQ(kept->tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(kept->properties, (json{{"x", 1}, {"y", 3}}));
    EXPECT_EQ(kept->created_at, s.created_at);
    EXPECT_FALSE(get_entity(*rt_, "local", l.id));
    // get_entity no longer returns the loser, but its row remains and points to the survivor and
    // to the merge event. Plain SQL is needed to read it.
    auto row = (*rt_->sql_access()->reader())
                   ->query_row({"SELECT merged_into, merge_event_id FROM entities WHERE id = ?1",
                                {SqlValue::text(format_uuid(l.id))}});
    EXPECT_EQ(*(**row)[0].as_text(), format_uuid(s.id));
    const std::string merge_event = *(**row)[1].as_text();

    auto text = *rt_->entity_text_store("local");
    EXPECT_FALSE(*text->fts_get("local", l.id));
    EXPECT_EQ((*text->fts_get("local", s.id))->tags, kept->tags);
    EXPECT_EQ(vectors(), vectors_before - 1);
    // The loser's vector is gone under every registered model; the survivor's stays.
    EXPECT_EQ(vectors(kSecond), second_before - 1);
    auto reader = rt_->sql_access()->reader();
    // The lower count does not tell whose vector was removed, so the survivor's is looked up by
    // its subject id.
    auto left = (*reader)->query_row(
        {"SELECT COUNT(*) FROM vec_" + vector_table_key(model_name(kSecond)) + " WHERE subject_id = ?1",
         {SqlValue::text(format_uuid(s.id))}});
    EXPECT_EQ(*(**left)[0].as_integer(), 1);

    EventFilter filter;
    filter.kinds = {EventKind::EntityMerged};
    auto events = list_events(*rt_, "local", filter, 0, 10);
    ASSERT_TRUE(events);
    // Two events exist because the dry run recorded one as well.
    ASSERT_EQ(events->items.size(), 2u);
    std::vector<json> payloads = {events->items[0].payload, events->items[1].payload};
    const json real = {{"into_id", format_uuid(s.id)},
                       {"from_id", format_uuid(l.id)},
                       {"policy", "prefer_into"},
                       {"edges_rewired", 2}};
    // Either order of the events is accepted. The payload with edges_rewired 2 identifies the real
    // merge, and its id must be the one stored in the retired row.
    EXPECT_TRUE(payloads[0] == real || payloads[1] == real);
    // The retired entity names the event of its merge.
    const Event& merge_ev = payloads[0] == real ? events->items[0] : events->items[1];
    EXPECT_EQ(format_uuid(merge_ev.id), merge_event);
}

TEST_F(Merge, NoteRefusals) {
    const Note a = note("fact", "a", "A", std::nullopt), idea = note("idea", "i", "I", std::nullopt);
    const Note foreign = note("fact", "f", "F", std::nullopt, std::nullopt, "elsewhere");
    struct Case {
        Uuid into, from;
        std::string error;
    };
    const Case cases[] = {
        {a.id, a.id, "invalid input: cannot merge a note into itself"},
        {a.id, foreign.id, "not found: not found in this namespace"},
        {a.id, new_uuid_v4(), "not found: not found in this namespace"},
    };
    for (const Case& c : cases) {
        auto merged =
            merge_notes(*rt_, "local", c.into, c.from, MergeStrategy::PreferInto, ContentStrategy::Append, false);
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error().to_string(), c.error);
    }
    auto kinds = merge_notes(*rt_, "local", a.id, idea.id, MergeStrategy::PreferInto, ContentStrategy::Append, false);
    ASSERT_FALSE(kinds);
    // Unlike the entity merge, which reports differing kinds as invalid input, the note merge
    // reports them with the Sqlite kind, so the text is only searched for within the message.
    EXPECT_EQ(kinds.error().kind(), RuntimeError::Kind::Sqlite);
    EXPECT_NE(kinds.error().to_string().find("cannot merge notes of different kinds: fact vs idea"), std::string::npos);
    EXPECT_EQ(live_note(a.id)->content, "A");
    EXPECT_TRUE(live_note(idea.id));
}

TEST_F(Merge, NoteMergeCombinesAndRetiresTheLoser) {
    // The properties are an array on purpose. The merge history needs an object to live in, so the
    // merge has to wrap this value.
    const Note s = note("fact", "kept", "A", 0.2, json::array({1}));
    Note l = note("fact", std::nullopt, "B", 0.7);
    l.expires_at = 5'000;
    // The note() helper takes no expiry, so it is set by writing the changed note back through the
    // store.
    ASSERT_TRUE((*rt_->note_store("local"))->upsert_note(l));
    const Entity t = entity("t");
    const GraphEdge link = edge(l.id, t.id, EdgeRelation::Annotates);
    // The two notes have vectors under both models, while the entity t has one only under the
    // primary: 2 here and 3 below.
    ASSERT_EQ(vectors(kSecond), 2u);
    ASSERT_EQ(vectors(kModel), 3u);

    auto dry = merge_notes(*rt_, "local", s.id, l.id, MergeStrategy::PreferFrom, ContentStrategy::Append, true);
    ASSERT_TRUE(dry) << dry.error().to_string();
    EXPECT_EQ(dry->edges_rewired, 0u);
    EXPECT_EQ(live_note(s.id)->content, "A");
    EXPECT_TRUE(live_note(l.id));

    auto merged = merge_notes(*rt_, "local", s.id, l.id, MergeStrategy::PreferFrom, ContentStrategy::Append, false);
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(merge_outcome_json(*merged), (json{{"kept_id", format_uuid(s.id)},
                                                 {"removed_id", format_uuid(l.id)},
                                                 {"edges_rewired", 1},
                                                 {"properties_merged", 0},
                                                 {"tags_unioned", 0},
                                                 {"content_appended", true}}));

    auto kept = live_note(s.id);
    ASSERT_TRUE(kept);
    // The survivor's content comes first even under PreferFrom; the strategy does not change the
    // order of an append.
    EXPECT_EQ(kept->content, "A\n\n---\n\nB");
    // The loser has no name, so PreferFrom falls back to the survivor's instead of clearing it.
    EXPECT_EQ(kept->name, "kept");
    EXPECT_EQ(kept->salience, 0.7);
    EXPECT_EQ(kept->expires_at, 5'000);
    EXPECT_EQ(kept->created_at, s.created_at);
    ASSERT_TRUE(kept->properties);
    // The array moves unchanged under _value, next to the new history key.
    EXPECT_EQ((*kept->properties)["_value"], json::array({1}));
    const json& history = (*kept->properties)["_merge_history"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["merged_from"], format_uuid(l.id));
    // The history spells the strategy "PreferFrom", whereas the entity merge event uses the form
    // "prefer_into". Code that reads both has to expect both spellings.
    EXPECT_EQ(history[0]["strategy"], "PreferFrom");
    EXPECT_EQ(history[0]["content_strategy"], "Append");
    EXPECT_TRUE(history[0]["merged_at"].is_number_integer());

    EXPECT_FALSE(live_note(l.id));
    // The loser's annotation now starts from the survivor, under the same edge id.
    EXPECT_EQ(state(link.id)->source, format_uuid(s.id));
    auto text = *rt_->note_text_store("local");
    EXPECT_FALSE(*text->fts_get("local", l.id));
    EXPECT_EQ((*text->fts_get("local", s.id))->body, "A\n\n---\n\nB");
    // The loser's vectors are gone under every model, not only the primary one.
    EXPECT_EQ(vectors(kModel), 2u);  // the survivor and the entity
    EXPECT_EQ(vectors(kSecond), 1u);

    // A second merge appends its history entry after the first; an empty loser content appends nothing.
    const Note third = note("fact", "third", "", std::nullopt);
    auto again = merge_notes(*rt_, "local", s.id, third.id, MergeStrategy::PreferInto, ContentStrategy::Append, false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->content_appended);
    // Assigning to kept replaces the object that history refers into, so the reference has to be
    // taken anew below.
    kept = live_note(s.id);
    EXPECT_EQ(kept->content, "A\n\n---\n\nB");
    const json& both = (*kept->properties)["_merge_history"];
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["merged_from"], format_uuid(l.id));
    EXPECT_EQ(both[1]["merged_from"], format_uuid(third.id));
}

TEST_F(Merge, EntityDescriptionAndNameByStrategy) {
    struct Case {
        MergeStrategy strategy;
        std::string name;
        std::optional<std::string> description;
    };
    // The survivor's description is present but empty. PreferInto keeps it as it is, while Union
    // treats it as a gap and takes the loser's text. Only PreferFrom changes the name.
    const Case cases[] = {
        {MergeStrategy::PreferInto, "s", ""},
        {MergeStrategy::Union, "s", "loser text"},
        {MergeStrategy::PreferFrom, "l", "loser text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(merge_strategy_name(c.strategy));
        NewEntity s{"concept", "s", std::nullopt, std::string(""), std::nullopt, {}};
        NewEntity l{"concept", "l", std::nullopt, std::string("loser text"), std::nullopt, {}};
        const Entity survivor = *create_entity(*rt_, "local", s);
        const Entity loser = *create_entity(*rt_, "local", l);
        ASSERT_TRUE(merge_entity(*rt_, "local", survivor.id, loser.id, c.strategy, false));
        auto kept = get_entity(*rt_, "local", survivor.id);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->name, c.name);
        EXPECT_EQ(kept->description, c.description);
        // The index must follow the merged values. Under Union, name "s" and description "loser
        // text" have to be indexed together, not the survivor's old body.
        auto doc = *(*rt_->entity_text_store("local"))->fts_get("local", survivor.id);
        EXPECT_EQ(doc->body, entity_body_text(c.name, c.description));
    }
}

TEST(MergeHelpers, TagsAndHistory) {
    // Duplicates the survivor already has are kept; only tags coming from the other side are
    // filtered and counted.
    EXPECT_EQ(merge_tags({"a", "a"}, {}), std::pair(std::vector<std::string>{"a", "a"}, 0ul));
    EXPECT_EQ(merge_tags({"a", "b"}, {"b", "c", "c"}), std::pair(std::vector<std::string>{"a", "b", "c"}, 1ul));
    // In the initializers below {entry} and {1} are arrays of one element, because nlohmann::json
    // builds an object only from pairs that start with a string.
    const json entry = {{"merged_from", "x"}};
    EXPECT_EQ(append_merge_history(std::nullopt, entry), (json{{"_merge_history", {entry}}}));
    EXPECT_EQ(append_merge_history(json::array({1}), entry), (json{{"_value", {1}}, {"_merge_history", {entry}}}));
    // An existing history that is not an array is left untouched and the new entry is dropped. An
    // array, as in the next check, gets the entry at its end whatever its elements are.
    EXPECT_EQ(append_merge_history(json{{"_merge_history", "odd"}}, entry), (json{{"_merge_history", "odd"}}));
    EXPECT_EQ(append_merge_history(json{{"_merge_history", {1}}}, entry), (json{{"_merge_history", {1, entry}}}));
}

}  // namespace
}  // namespace vantu
