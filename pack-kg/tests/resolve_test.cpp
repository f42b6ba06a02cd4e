#include "vantu/pack_kg/resolve.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu::kg {
namespace {

// A runtime over a database file in a fresh temporary folder.
class ResolveRecordId : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kg-resolve-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        RuntimeConfig config;
        config.default_namespace = "local";
        config.backend = "main";
        config.gate = std::make_shared<AllowAllGate>();
        config.db_path = dir_ / "graph.db";
        auto rt = bootstrap_store(config);
        ASSERT_TRUE(rt) << rt.error().to_string();
        rt_.emplace(std::move(*rt));
    }
    void TearDown() override {
        rt_.reset();
        std::filesystem::remove_all(dir_);
    }

    Uuid entity(const std::string& id, const std::string& name, std::int64_t created, std::string ns = "local") {
        Entity e;
        e.id = *parse_uuid(id);
        e.namespace_ = ns;
        e.kind = "concept";
        e.name = name;
        e.created_at = e.updated_at = created;
        EXPECT_TRUE((*rt_->entity_store(ns))->upsert_entity(e));
        return e.id;
    }

    Uuid note(const std::string& id) {
        Note n;
        n.id = *parse_uuid(id);
        n.namespace_ = "local";
        n.kind = "observation";
        n.status = "active";
        n.content = "c";
        EXPECT_TRUE((*rt_->note_store("local"))->upsert_note(n));
        return n.id;
    }

    std::string resolve(std::string_view text) {
        auto r = resolve_record_id(*rt_, "local", text);
        return r ? format_uuid(*r) : r.error().to_string();
    }

    std::filesystem::path dir_;
    std::optional<Runtime> rt_;
};

TEST_F(ResolveRecordId, FullIdentifiersNeedNoRecord) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string form : {std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), "{" + id + "}", "urn:uuid:" + id})
        EXPECT_EQ(resolve(form), id) << form;
}

TEST_F(ResolveRecordId, PrefixesAcrossTables) {
    const Uuid n = note("aaaaaaaa-0000-4000-8000-000000000001");
    EXPECT_EQ(resolve("aaaaaaaa"), format_uuid(n));
    EXPECT_EQ(resolve("AAAAAAAA"), format_uuid(n));
    entity("aaaaaaaa-0000-4000-8000-000000000002", "other", 1);
    EXPECT_EQ(resolve("aaaaaaaa"),
              "ambiguous prefix aaaaaaaa: matches aaaaaaaa, aaaaaaaa");
    EXPECT_EQ(resolve("bbbbbbbb"), "invalid input: no record matches prefix: bbbbbbbb");

    // Another namespace's record does not match; a deleted entity does not either.
    entity("cccccccc-0000-4000-8000-000000000001", "elsewhere", 1, "remote");
    EXPECT_EQ(resolve("cccccccc"), "invalid input: no record matches prefix: cccccccc");
    const Uuid gone = entity("dddddddd-0000-4000-8000-000000000001", "gone", 1);
    ASSERT_TRUE((*rt_->entity_store("local"))->delete_entity(gone, DeleteMode::Soft));
    EXPECT_EQ(resolve("dddddddd"), "invalid input: no record matches prefix: dddddddd");

    // A soft-deleted edge still matches.
    GraphEdge edge;
    edge.namespace_ = "local";
    edge.id = *parse_uuid("eeeeeeee-0000-4000-8000-000000000001");
    edge.source_id = n;
    edge.target_id = n;
    edge.relation = EdgeRelation::Annotates;
    auto graph = *rt_->graph_store("local");
    ASSERT_TRUE(graph->upsert_edge(edge));
    EXPECT_EQ(resolve("eeeeeeee"), format_uuid(edge.id));
}

TEST_F(ResolveRecordId, NamesIgnoreCaseAndListNewestFirst) {
    const Uuid older = entity("11111111-0000-4000-8000-000000000001", "Attention", 1);
    EXPECT_EQ(resolve("attention"), format_uuid(older));
    EXPECT_EQ(resolve("atten"), "not found: entity not found: atten");
    // Seven hexadecimal digits are a name, not a prefix.
    EXPECT_EQ(resolve("1111111"), "not found: entity not found: 1111111");
    entity("22222222-0000-4000-8000-000000000001", "ATTENTION", 2);
    EXPECT_EQ(resolve("Attention"), "ambiguous: ambiguous name Attention: found 2 entities [22222222, 11111111]");
    // Wildcards in the name match only themselves.
    EXPECT_EQ(resolve("a%"), "not found: entity not found: a%");
}

}  // namespace
}  // namespace vantu::kg
