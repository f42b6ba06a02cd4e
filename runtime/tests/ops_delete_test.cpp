/*
 * Tests the deletion of notes and edges, looking at the rows, indexed text, vectors and events
 * left behind as well as at the result. The result has three forms: true when something was
 * deleted, false when there was nothing to delete, and an error. Each test opens the runtime
 * through the fixture before it creates any records. A completed deletion is expected to leave
 * exactly one event, and a refused or repeated one none.
 */
#include "ops_fixture.hpp"

namespace vantu {
namespace {

using testing::OpsTest;

// A failed read is reported and gives an empty list, so the size assertion in the calling test
// stops it before it indexes an event.
std::vector<Event> events_of(const Runtime& rt, const std::string& ns) {
    auto page = list_events(rt, ns, EventFilter{}, 0, 100);
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->items : std::vector<Event>{};
}

// The payload is compared whole, so an extra key fails as well. The namespace in it is fixed, so
// this fits only deletions made in "local".
void expect_event(const Event& e, EventKind kind, SubstrateKind substrate, const Uuid& id, bool hard) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.verb, "delete");
    EXPECT_EQ(e.substrate, substrate);
    EXPECT_EQ(e.outcome, EventOutcome::Success);
    EXPECT_EQ(e.target_id, std::optional<Uuid>(id));
    EXPECT_EQ(e.payload, (nlohmann::json{{"id", format_uuid(id)}, {"namespace", "local"}, {"hard", hard}}));
}

TEST_F(OpsTest, SoftNoteDeletionKeepsEdgesAndDropsIndex) {
    // Two models are opened so that the deletion has to clear the note from both vector tables,
    // not just from that of the main model.
    Runtime& rt = open(EmbeddingModel::BgeSmallEnV15, {EmbeddingModel::AllMiniLmL6V2});
    const Note target = note("local", "target");
    const Note n = note("local", "gone", {target.id});

    // Another namespace is refused; a missing id gives false; neither writes an event.
    EXPECT_EQ(delete_note(rt, "other", n.id, false).error().to_string(), "not found: not found in this namespace");
    EXPECT_EQ(delete_note(rt, "local", new_uuid_v4(), true), false);

    EXPECT_EQ(delete_note(rt, "local", n.id, false), true);
    EXPECT_EQ(rows("SELECT status FROM notes WHERE id = '" + format_uuid(n.id) + "' AND deleted_at IS NOT NULL"),
              (std::vector<std::vector<std::string>>{{"Text(\"deleted\")"}}));
    // The annotation edge from the deleted note to its target stays live after a soft deletion.
    EXPECT_EQ(rows("SELECT id FROM graph_edges WHERE deleted_at IS NULL").size(), 1u);
    EXPECT_FALSE(note_text("local", n.id));
    EXPECT_EQ(vectors("vec_bge_small_en_v1_5").size(), 1u);
    EXPECT_EQ(vectors("vec_all_minilm_l6_v2").size(), 1u);

    // A note that is already soft-deleted counts as absent, even when a hard deletion is asked
    // for.
    EXPECT_EQ(delete_note(rt, "local", n.id, true), false);
    const auto events = events_of(rt, "local");
    // One event for four calls: the refusal, the missing id and the repeated deletion wrote none.
    ASSERT_EQ(events.size(), 1u);
    expect_event(events[0], EventKind::NoteDeleted, SubstrateKind::Note, n.id, false);
}

TEST_F(OpsTest, HardNoteDeletionRemovesEdgesIncludingSelfLoop) {
    Runtime& rt = open(EmbeddingModel::BgeSmallEnV15);
    const Note other = note("local", "other");
    const Note n = note("local", "n", {other.id});
    // With the edge made along with the note there are now four: n to other, other to n, n to n,
    // and other to other. The first three touch n, so only the last may survive.
    ASSERT_TRUE(upsert_edge(rt, "local", other.id, n.id, EdgeRelation::Annotates, 1.0, std::nullopt));
    ASSERT_TRUE(upsert_edge(rt, "local", n.id, n.id, EdgeRelation::Annotates, 1.0, std::nullopt));
    ASSERT_TRUE(upsert_edge(rt, "local", other.id, other.id, EdgeRelation::Annotates, 1.0, std::nullopt));

    EXPECT_EQ(delete_note(rt, "local", n.id, true), true);
    EXPECT_TRUE(rows("SELECT id FROM notes WHERE id = '" + format_uuid(n.id) + "'").empty());
    EXPECT_EQ(rows("SELECT id FROM graph_edges").size(), 1u);
    EXPECT_FALSE(note_text("local", n.id));
    EXPECT_EQ(vectors("vec_bge_small_en_v1_5").size(), 1u);
    const auto events = events_of(rt, "local");
    ASSERT_EQ(events.size(), 1u);
    expect_event(events[0], EventKind::NoteDeleted, SubstrateKind::Note, n.id, true);
}

TEST_F(OpsTest, EdgeDeletionTakesItsAnnotationsForGood) {
    Runtime& rt = open(std::nullopt);
    const Entity a = entity("local", "project", "a");
    const Entity b = entity("local", "project", "b");
    auto edge = upsert_edge(rt, "local", a.id, b.id, EdgeRelation::Contains, 0.5, std::nullopt);
    ASSERT_TRUE(edge) << edge.error().to_string();
    const Note remark = note("local", "about the edge", {edge->id});

    // The edge store of another namespace does not see the edge at all.
    EXPECT_EQ(delete_edge(rt, "other", edge->id, false), false);
    EXPECT_EQ(delete_edge(rt, "local", edge->id, false), true);
    // The query has no filter, yet one row comes back: the edge itself is only marked as deleted,
    // while the annotation edge from the remark is removed outright, even though the deletion was
    // soft.
    EXPECT_EQ(rows("SELECT deleted_at = updated_at FROM graph_edges"),
              (std::vector<std::vector<std::string>>{{"Integer(1)"}}));
    EXPECT_EQ(delete_edge(rt, "local", edge->id, true), false);

    const auto events = events_of(rt, "local");
    ASSERT_EQ(events.size(), 1u);
    // The event of an edge is filed under the Entity substrate, with the edge's own id as target.
    // The removed annotation gets no event of its own.
    expect_event(events[0], EventKind::EdgeDeleted, SubstrateKind::Entity, edge->id, false);
    EXPECT_TRUE(get_entity(rt, "local", a.id));
    (void)remark;
}

TEST_F(OpsTest, FailedEventWriteIsReportedAfterTheDeletion) {
    Runtime& rt = open(std::nullopt);
    const Note n = note("local", "n");
    // The trigger makes inserts into events fail and leaves the other tables writable, so the
    // deletion itself can go through.
    execute("CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no events'); END");
    auto failed = delete_note(rt, "local", n.id, false);
    ASSERT_FALSE(failed);
    // rfind with position 0 is a prefix test; the rest of the text comes from the failed write and
    // is not pinned.
    EXPECT_EQ(failed.error().to_string().rfind("internal: delete_note: event store write failed: ", 0), 0u)
        << failed.error().to_string();
    // False shows that the note was already gone although the first call returned an error: the
    // deletion is not undone when its event cannot be written, so a caller must not take that
    // error to mean the note still exists.
    EXPECT_EQ(delete_note(rt, "local", n.id, false), false);
}

}  // namespace
}  // namespace vantu
