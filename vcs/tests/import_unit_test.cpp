// import_kg writes an archive as one unit: a refusal part-way leaves nothing.
#include <gtest/gtest.h>

#include "vantu/storage/entity_store.hpp"
#include "vantu/vcs/portability.hpp"

namespace vantu::vcs {
namespace {

// Builds an archive of two entities and two edges, one edge with a weight out of range, and
// imports it into a store bootstrapped with no database path and no embedding model. The refused
// import must leave no entity behind. With the bad edge popped, the same archive is imported twice
// and then exported to count its rows. One runtime and one archive serve all steps, so the refusal
// must come first: after a successful import, looking up entity a would find it.
TEST(ImportKg, AllOrNothing) {
    RuntimeConfig config = RuntimeConfig::defaults();
    config.db_path.reset();
    config.embedding_model.reset();
    auto runtime = bootstrap_store(std::move(config));
    ASSERT_TRUE(runtime) << runtime.error().to_string();

    KgArchive archive;
    const Uuid a = new_uuid_v4();
    const Uuid b = new_uuid_v4();
    archive.entities.push_back(
        ExportedEntity{a, "concept", std::nullopt, "A", std::nullopt, std::nullopt, {}, 1000, 1000});
    archive.entities.push_back(
        ExportedEntity{b, "concept", std::nullopt, "B", std::nullopt, std::nullopt, {}, 1000, 1000});
    archive.edges.push_back(ExportedEdge{new_uuid_v4(), a, b, EdgeRelation::Enables, 0.5});
    // Weight 1.5 is above the 1.0 limit and causes the refusal; it is pushed last so that
    // pop_back() below removes this edge and keeps the valid one.
    archive.edges.push_back(ExportedEdge{new_uuid_v4(), a, b, EdgeRelation::Extends, 1.5});

    auto refused = import_kg(*runtime, archive, "unit");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid input: edge weight must be finite and in [0.0, 1.0], got 1.5");
    auto store = runtime->entity_store("unit");
    ASSERT_TRUE(store);
    // The outer star unwraps the lookup result, so this checks for an absent entity and not for a
    // failed lookup.
    EXPECT_FALSE(*(*store)->get_entity(a));  // the entities written before the refusal are gone

    archive.edges.pop_back();
    auto summary = import_kg(*runtime, archive, "unit");
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->entities_imported, 2u);
    EXPECT_EQ(summary->edges_imported, 1u);
    auto again = import_kg(*runtime, archive, "unit");  // the same archive twice: the same rows
    EXPECT_EQ(again->edges_imported, 1u);
    auto exported = export_kg(*runtime, "unit");
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->entities.size(), 2u);
    EXPECT_EQ(exported->edges.size(), 1u);

    // The trailing space alone makes the format differ: the comparison does not trim.
    archive.format = "vantu-kg ";
    EXPECT_EQ(import_kg(*runtime, archive, "unit").error().to_string(),
              "invalid input: unsupported archive format vantu-kg ; expected \"vantu-kg\"");
}

}  // namespace
}  // namespace vantu::vcs
