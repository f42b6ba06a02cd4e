// Write units: a unit nested in another takes back only its own part, and the
// operations that write several rows (merges, edge updates) leave nothing
// behind when they fail part-way.
#include <functional>

#include <gtest/gtest.h>

#include "ops_fixture.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_merge.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu {
namespace {

constexpr EmbeddingModel kUnitModel = EmbeddingModel::BgeSmallEnV15;

class WriteUnit : public testing::OpsTest {
protected:
    void SetUp() override { open(kUnitModel); }

    // Rows, text rows and vectors of the database, every column rendered.
    std::string unit_state() {
        std::string out;
        for (const std::string& sql :
             {std::string("SELECT * FROM entities ORDER BY id"), std::string("SELECT * FROM notes ORDER BY id"),
              std::string("SELECT * FROM graph_edges ORDER BY id"), std::string("SELECT * FROM events ORDER BY id"),
              "SELECT subject_id, title, body, metadata FROM " + entity_text_table() + " ORDER BY subject_id",
              "SELECT subject_id, title, body, metadata FROM " + note_text_table() + " ORDER BY subject_id"})
            for (const auto& row : rows(sql)) {
                for (const std::string& col : row) out += col + "|";
                out += "\n";
            }
        for (const std::string& v : vectors(vector_table())) out += v + "\n";
        return out;
    }

    static std::string entity_text_table() { return "fts_" + entities_text_table_key("local"); }
    static std::string note_text_table() { return "fts_" + notes_text_table_key("local"); }
    static std::string vector_table() { return "vec_" + vector_table_key(std::string(model_name(kUnitModel))); }

    std::vector<std::string> note_contents() {
        std::vector<std::string> out;
        for (const auto& row : rows("SELECT content FROM notes ORDER BY content")) out.push_back(row[0]);
        return out;
    }
};

// Inside one unit, a nested unit and a nested operation that fail take back
// only what they wrote; the rest of the outer unit commits.
TEST_F(WriteUnit, NestedFailuresTakeBackOnlyTheirOwnPart) {
    const Entity keep = entity("local", "concept", "keep"), other = entity("local", "concept", "other");
    execute(
        "CREATE TRIGGER refuse_merge_event BEFORE INSERT ON events WHEN NEW.kind = 'entity_merged' BEGIN "
        "SELECT RAISE(ABORT, 'no merge today'); END");
    ASSERT_TRUE(rt_->note_text_store("local"));
    const std::string before = unit_state();

    auto outer = rt_->write_unit([&](const Runtime& tx) -> std::expected<Note, RuntimeError> {
        auto first =
            create_note(tx, "local", "observation", std::nullopt, "written before", std::nullopt, std::nullopt, {});
        if (!first) return first;
        auto inner = tx.write_unit([&](const Runtime& nested) -> std::expected<Note, RuntimeError> {
            auto taken = create_note(nested, "local", "observation", std::nullopt, "taken back", std::nullopt,
                                     std::nullopt, {keep.id});
            if (!taken) return taken;
            return std::unexpected(RuntimeError::internal("inner unit refused"));
        });
        EXPECT_EQ(inner ? std::string("succeeded") : inner.error().to_string(), "internal: inner unit refused");
        // A unit that is the first to write a namespace creates its tables;
        // when it fails they go again, and nothing remembers them.
        auto fresh = tx.write_unit([&](const Runtime& nested) -> std::expected<Note, RuntimeError> {
            auto made =
                create_note(nested, "fresh", "observation", std::nullopt, "gone", std::nullopt, std::nullopt, {});
            if (!made) return made;
            return std::unexpected(RuntimeError::internal("fresh unit refused"));
        });
        EXPECT_FALSE(fresh);
        auto merged = merge_entity(tx, "local", keep.id, other.id, MergeStrategy::PreferInto, false);
        EXPECT_EQ(merged ? std::string("succeeded") : merged.error().to_string(),
                  "internal: merge_entity: event store write failed: backend driver error in Events during "
                  "append_event: no merge today");
        return create_note(tx, "local", "observation", std::nullopt, "written after", std::nullopt, std::nullopt, {});
    });
    ASSERT_TRUE(outer) << outer.error().to_string();

    EXPECT_EQ(note_contents(), (std::vector<std::string>{"Text(\"written after\")", "Text(\"written before\")"}));
    EXPECT_TRUE(rows("SELECT 1 FROM " + note_text_table() + " WHERE body LIKE '%taken back%'").empty());
    EXPECT_EQ(rows("SELECT 1 FROM graph_edges").size(), 0u);
    EXPECT_EQ(vectors(vector_table()).size(), 4u);
    EXPECT_TRUE(create_note(*rt_, "fresh", "observation", std::nullopt, "later", std::nullopt, std::nullopt, {}));
    execute("DELETE FROM notes WHERE namespace = 'fresh'");
    // The merge left both entities as they were.
    execute("DELETE FROM notes");
    execute("DELETE FROM " + note_text_table());
    execute("DELETE FROM " + vector_table() + " WHERE kind = 'note'");
    EXPECT_EQ(unit_state(), before);
}

// Merges and edge updates whose last write fails leave every table as it was.
TEST_F(WriteUnit, FailingMergesAndEdgeUpdatesLeaveNothingBehind) {
    const Entity a = entity("local", "concept", "alpha"), b = entity("local", "concept", "beta");
    const Entity c = entity("local", "concept", "gamma");
    auto ab = upsert_edge(*rt_, "local", a.id, c.id, EdgeRelation::PartOf, 0.5, std::nullopt);
    ASSERT_TRUE(ab);
    ASSERT_TRUE(upsert_edge(*rt_, "local", b.id, c.id, EdgeRelation::Extends, 0.7, std::nullopt));
    const Note kept = note("local", "kept words");
    // A note whose content the embedding service refuses, stored without
    // going through the embedding.
    Note refused = kept;
    refused.id = new_uuid_v4();
    refused.content = "boom";
    ASSERT_TRUE((*rt_->note_store("local"))->upsert_note(refused));
    execute(
        "CREATE TRIGGER refuse_unit_events BEFORE INSERT ON events WHEN NEW.kind IN ('entity_merged', "
        "'edge_updated') BEGIN SELECT RAISE(ABORT, 'not recorded'); END");
    const std::string before = unit_state();

    struct Case {
        const char* what;
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"entity merge, event refused",
         [&] { return bool(merge_entity(*rt_, "local", a.id, b.id, MergeStrategy::PreferFrom, false)); }},
        {"note merge, survivor's text not embeddable",
         [&] {
             return bool(merge_notes(*rt_, "local", kept.id, refused.id, MergeStrategy::PreferInto,
                                     ContentStrategy::PreferFrom, false));
         }},
        {"edge update, event refused",
         [&] {
             return bool(update_edge(*rt_, "local", ab->id, EdgePatch{0.9, std::nullopt, std::nullopt}));
         }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(unit_state(), before) << c.what;
    }
}

}  // namespace
}  // namespace vantu
