// Search and the duplicate check with an embedding model configured: the
// vector half of the ranking, with a deterministic embedding service.
#include "../../runtime/tests/axis_embedder.hpp"
#include "kg_fixture.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class VectorSearch : public KgDispatchTest {
public:
    void SetUp() override {
        KgDispatchTest::SetUp();
        RuntimeConfig model = config("model.db");
        model.embedding_model = testing::kAxisModel;
        open_runtime(model, [](EmbeddingModel) { return std::make_shared<testing::AxisProvider>(); });
    }

    std::string create(json params) {
        auto r = call("create", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? (*r)["id"].get<std::string>() : "";
    }
    std::vector<std::string> ids(json params) {
        auto r = call("search", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<std::string> out;
        if (r)
            for (const auto& hit : *r) out.push_back(hit["id"]);
        return out;
    }
};

TEST_F(VectorSearch, NotesWithoutTextMatchAreFoundByTheirVectors) {
    const std::string pear = create({{"kind", "note"}, {"content", "pear harvest"}});
    const std::string apple = create({{"kind", "note"}, {"content", "apple harvest"}});
    // No trigram of the query occurs in either note: only the vectors rank,
    // and the query embeds along the pear note's axis.
    const auto hits = ids({{"kind", "note"}, {"query", "pzzz"}});
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0], pear);
    // Text and vector agree on the apple note for this query.
    const auto both = ids({{"kind", "note"}, {"query", "apple harvest"}});
    ASSERT_FALSE(both.empty());
    EXPECT_EQ(both[0], apple);
}

TEST_F(VectorSearch, EntityHitsFromVectorsAloneAreTitledByName) {
    const std::string plum = create({{"kind", "concept"}, {"name", "plum"}, {"description", "stone fruit"}});
    create({{"kind", "concept"}, {"name", "quince"}, {"skip_dedup_check", true}});
    auto r = call("search", {{"kind", "entity"}, {"query", "pzzz"}});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0]["id"], plum);
    EXPECT_EQ((*r)[0]["title"], "plum");
    EXPECT_EQ((*r)[0]["snippet"], "stone fruit");
}

}  // namespace
}  // namespace vantu::kg
