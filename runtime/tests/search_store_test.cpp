/*
 * Checks which tables the full-text and vector stores open and how requests for unknown or unset
 * models are refused. The fixture bootstraps a file database with one primary and one additional
 * model; its helpers turn an opened store into a short string, so that a test compares names and
 * dimensions in a single line. Full-text tables follow the namespace, vector tables follow the
 * model.
 */
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "vantu/db/sqlite_fts_store.hpp"
#include "vantu/db/sqlite_vec_store.hpp"

namespace vantu {
namespace {

using testing::bare_config;
using testing::FakeProvider;
using testing::TempDir;

class SearchStores : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use rt_
    // without checking it.
    void SetUp() override {
        RuntimeConfig config = bare_config();
        config.db_path = dir_.path() / "graph.db";
        config.embedding_model = EmbeddingModel::BgeSmallEnV15;
        config.additional_embedding_models = {EmbeddingModel::Qwen3Embedding0_6B};
        auto rt = bootstrap_store(config);
        ASSERT_TRUE(rt) << rt.error().to_string();
        rt_.emplace(std::move(*rt));
    }

    static std::string fts_table(const std::expected<std::shared_ptr<TextSearch>, RuntimeError>& store) {
        EXPECT_TRUE(store) << store.error().to_string();
        if (!store) return {};
        // The openers return the abstract interface; the cast reaches the SQLite class, which
        // knows its table name.
        auto fts = std::dynamic_pointer_cast<SqliteFtsStore>(*store);
        return fts ? fts->table() : std::string("<not an FTS store>");
    }

    // "table/model/dimension" of a vector store.
    static std::string vec_shape(const std::expected<std::shared_ptr<VectorStore>, RuntimeError>& store) {
        // A refused store fails the test here but returns an empty string, so the caller goes on
        // to its remaining checks.
        EXPECT_TRUE(store) << store.error().to_string();
        if (!store) return {};
        auto vec = std::dynamic_pointer_cast<SqliteVecStore>(*store);
        if (!vec) return "<not a vector store>";
        return vec->table() + "/" + vec->embedding_model() + "/" + std::to_string(vec->dimensions());
    }

    TempDir dir_;
    // Optional because the runtime exists only after SetUp. Declared after dir_, so it is
    // destroyed before the directory object.
    std::optional<Runtime> rt_;
};

TEST_F(SearchStores, FullTextTablesAreNamedAfterTheNamespace) {
    EXPECT_EQ(fts_table(rt_->note_text_store("local")), "fts_notes_local");
    EXPECT_EQ(fts_table(rt_->entity_text_store("local")), "fts_entities_local");
    // Characters that do not fit a table name become underscores: "team:alpha-1" turns into
    // team_alpha_1.
    EXPECT_EQ(fts_table(rt_->note_text_store("team:alpha-1")), "fts_notes_team_alpha_1");
    EXPECT_EQ(fts_table(rt_->entity_text_store("team:alpha-1")), "fts_entities_team_alpha_1");
    // The two bytes are one character, é, and give one underscore after the prefix "fts_notes_",
    // not two.
    EXPECT_EQ(fts_table(rt_->note_text_store("\xC3\xA9")), "fts_notes__");
}

TEST_F(SearchStores, VectorTablesAreNamedAfterTheModel) {
    EXPECT_EQ(vec_shape(rt_->vector_store_for_model("local", EmbeddingModel::BgeSmallEnV15)),
              "vec_bge_small_en_v1_5/bge-small-en-v1.5/384");
    EXPECT_EQ(vec_shape(rt_->vector_store_for_model("local", EmbeddingModel::Qwen3Embedding0_6B)),
              "vec_qwen3_embedding_0_6b/qwen3-embedding-0.6b/1024");
    // Uses the primary model. The namespace is not part of the table name, so "team:a" and "local"
    // get the same table.
    EXPECT_EQ(vec_shape(rt_->vector_store_for("team:a")), "vec_bge_small_en_v1_5/bge-small-en-v1.5/384");
    // The name is looked up without regard to case or underscores, and the store carries the
    // canonical spelling.
    EXPECT_EQ(vec_shape(rt_->vector_store_for_model_name("local", "Qwen3_Embedding_0.6B")),
              "vec_qwen3_embedding_0_6b/qwen3-embedding-0.6b/1024");

    // A registry key outside the catalogue opens its own table with its provider's dimension.
    rt_->embedders()->insert("custom-model", std::make_shared<FakeProvider>(EmbeddingModel::BgeBaseEnV15));
    // The dimension 768 comes from the provider, which was built for BgeBaseEnV15; the name alone
    // could not supply it.
    EXPECT_EQ(vec_shape(rt_->vector_store_for_model_name("local", "custom-model")),
              "vec_custom_model/custom-model/768");

    // The first name is a catalogue model that was not configured, the second is unknown
    // altogether; both get the same refusal.
    for (const char* name : {"bge-large-en-v1.5", "nothing"}) {
        auto refused = rt_->vector_store_for_model_name("local", name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), std::string("unknown embedding model: ") + name);
    }
    auto blank = rt_->vector_store_for_model("", EmbeddingModel::BgeSmallEnV15);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), RuntimeError::Kind::Sqlite);
}

// Does without the fixture, which always configures a primary model.
TEST(SearchStoresWithoutModel, PrimaryVectorStoreIsUnconfigured) {
    auto rt = bootstrap_store(bare_config());
    ASSERT_TRUE(rt);
    auto refused = rt->vector_store_for("local");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "unconfigured: embedding_model is not set");
}

}  // namespace
}  // namespace vantu
