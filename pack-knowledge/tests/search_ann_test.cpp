// The search and suggest verbs with a loaded nearest-neighbour graph: an old
// atom that the term side cannot reach is recovered through the graph, the
// graph's hits pass the same filters as term hits, and the re-rank orders by
// similarity to the query.
#include <gtest/gtest.h>

#include "vamana_fixture.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

class SearchWithGraphTest : public VamanaTest {
public:
    json results(std::string_view verb, json params) {
        auto r = ok(verb, std::move(params));
        EXPECT_EQ(r["status"], "ok");
        return r["data"]["results"];
    }
    std::vector<std::string> slugs(json params) {
        std::vector<std::string> out;
        for (const auto& h : results("knowledge.search", std::move(params))) out.push_back(h["slug"]);
        return out;
    }
    // Loads the namespace's graph in the background and waits for it.
    void warm() {
        ensure_vamana_warming(*rt_, "local", ann());
        ann().wait_for_background_work();
        ASSERT_TRUE(ann().state().has_index(key()));
    }
};

TEST_F(SearchWithGraphTest, OldNeedleBeyondTheNewestAtomsIsRecoveredThroughTheGraph) {
    // The query's words stand apart in the needle, so the full-text phrase
    // finds nothing and the term side scores only the 2000 newest atoms,
    // which the needle, written first, is not among.
    const std::string query = "glacier compass";
    const std::string body = "Name needle\n\nthe glacier moved slowly past the old compass";
    auto table = std::make_shared<testing::HashEmbedderTable>();
    (*table)[body] = {0, 0, 0, 1};
    (*table)[query] = {0, 0, 0, 1, 0.1F};
    (*table)["Name needle "] = {0, 0, 0, 1};
    open_index_runtime(table);
    upsert({atom("needle", {{"content", "the glacier moved slowly past the old compass"}})});
    for (int batch = 0; batch < 5; ++batch) {
        std::vector<json> fillers;
        for (int i = 0; i < 420; ++i)
            fillers.push_back(atom("filler-" + std::to_string(batch) + "-" + std::to_string(i),
                                   {{"content", "river stone " + std::to_string(batch * 1000 + i)}}));
        upsert(fillers);
    }
    // The graph holds the needle and a few fillers: small enough to be
    // searched exhaustively, so the result does not rest on approximation.
    json ids = json::array({"needle"});
    for (int i = 0; i < 40; ++i) ids.push_back("filler-4-" + std::to_string(i));
    index({{"ids", ids}});

    const json params = {{"query", query}, {"min_score", 0.01}};
    EXPECT_EQ(slugs(params), std::vector<std::string>{});  // the graph is not loaded yet
    ann().wait_for_background_work();                      // the search started its load
    ASSERT_TRUE(ann().state().has_index(key()));
    const auto found = slugs(params);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], "needle");
}

TEST_F(SearchWithGraphTest, GraphHitsPassTheTermFiltersAndTheStatusStep) {
    auto table = std::make_shared<testing::HashEmbedderTable>();
    (*table)["Name near\n\nunrelated words"] = {1};
    (*table)["pointer"] = {1};
    open_index_runtime(table);
    upsert({atom("near", {{"content", "unrelated words"}})});
    ok("knowledge.upsert_domains", {{"domains", {{{"slug", "topic"}, {"name", "Topic"}}}}});
    index();
    warm();

    // Nothing matches the words: the atoms come from the graph alone, the
    // nearest fused to 1.0, which the status step makes 1.0 / 2 * 0.8 for a
    // draft (the reviewed domain mirror, second in the graph, ends above it).
    auto hits = results("knowledge.search", {{"query", "pointer"}, {"min_score", 0.01}, {"rerank", false}});
    const auto near = std::ranges::find_if(hits, [](const json& h) { return h["slug"] == "near"; });
    ASSERT_NE(near, hits.end()) << hits.dump();
    EXPECT_EQ((*near)["kind"], "atom");
    EXPECT_FLOAT_EQ((*near)["score"].get<float>(), 0.4F);
    EXPECT_TRUE((*near)["tags"].is_string());  // the stored text of a row loaded after fusion

    // A graph hit is held to the type, status and excluded status asked for.
    for (const json& filter :
         {json{{"type", "domain"}}, json{{"status", json::array({"verified"})}}, json{{"exclude_status", "draft"}}}) {
        json params = {{"query", "pointer"}, {"min_score", 0.01}};
        params.update(filter);
        for (const auto& h : results("knowledge.search", params)) EXPECT_NE(h["slug"], "near") << filter.dump();
    }
    // Suggestion answers domains only, whatever the graph ranks first.
    for (const auto& d : results("knowledge.suggest", {{"query", "pointer"}})) EXPECT_EQ(d["name"], "Topic");
}

TEST_F(SearchWithGraphTest, RerankOrdersEqualTermHitsBySimilarity) {
    auto table = std::make_shared<testing::HashEmbedderTable>();
    (*table)["apple tart"] = {1, 0};
    (*table)["Name b-far "] = {0, 1};
    (*table)["Name a-close "] = {0.2F, 1};
    (*table)["Name z-match "] = {1, 0.1F};
    open_index_runtime(table);
    for (const char* slug : {"a-close", "b-far", "z-match"}) upsert({atom(slug, {{"content", "apple tart recipe"}})});

    // Equal term scores: slug order without the re-rank, similarity with it.
    EXPECT_EQ(slugs({{"query", "apple tart"}, {"rerank", false}}),
              (std::vector<std::string>{"a-close", "b-far", "z-match"}));
    const auto reranked = slugs({{"query", "apple tart"}});
    ASSERT_EQ(reranked.size(), 3u);
    EXPECT_EQ(reranked[0], "z-match");
    EXPECT_EQ(reranked[2], "b-far");
}

}  // namespace
}  // namespace vantu::knowledge
