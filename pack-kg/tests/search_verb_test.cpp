#include "kg_fixture.hpp"
#include "vantu/pack_kg/handlers.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class SearchVerb : public KgDispatchTest {
protected:
    std::vector<std::string> titles(json params) {
        auto r = call("search", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<std::string> out;
        if (r)
            for (const auto& hit : *r) out.push_back(hit["title"]);
        return out;
    }
    void add(json params) { ASSERT_TRUE(call("create", std::move(params))); }
};

TEST_F(SearchVerb, EntityHitsWithPostFiltersAndRefusals) {
    add({{"kind", "concept"}, {"name", "rust borrow"}, {"tags", {"rust"}}, {"properties", {{"a", 1}, {"b", 2}}}, {"skip_dedup_check", true}});
    add({{"kind", "concept"}, {"name", "rust lifetimes"}, {"tags", {"rustacean"}}, {"properties", {{"a", 1.0}}}, {"skip_dedup_check", true}});
    add({{"kind", "person"}, {"name", "rust fan"}, {"properties", {{"a", "1"}}}, {"skip_dedup_check", true}});

    auto all = call("search", {{"kind", "entity"}, {"query", "rust"}});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    const auto& hit = (*all)[0];
    EXPECT_EQ(std::vector<std::string>({"entity_kind", "id", "score", "snippet", "title"}),
              [&] { std::vector<std::string> k; for (auto& [key, v] : hit.items()) k.push_back(key); return k; }());
    EXPECT_EQ(titles({{"kind", "person"}, {"query", "rust"}}), std::vector<std::string>{"rust fan"});
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"tags", {"RUST"}}}), std::vector<std::string>{"rust borrow"});
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"properties", {{"a", 1}}}}), std::vector<std::string>{"rust borrow"});
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"properties", "x"}, {"limit", 2}}).size(), 2u);
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"min_score", 1e9}}).size(), 0u);
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"min_score", -1}}).size(), 3u);

    EXPECT_EQ(fail("search", {{"kind", "edge"}, {"query", "x"}}),
              "invalid input: search does not support kind=edge \u2014 use `list(kind=\"edge\", ...)` for edge browsing");
    EXPECT_EQ(fail("search", {{"kind", "entity"}, {"query", "x"}, {"limit", 2.5}}).rfind("invalid input: bad params: ", 0), 0u);
    EXPECT_EQ(fail("search", {{"kind", "concept"}, {"query", "x"}, {"entity_kind", "person"}}),
              "invalid input: kind=concept contradicts entity_kind=person; pick one");
}

TEST_F(SearchVerb, NotesWeightedBySalienceWithSupersededHidden) {
    auto plain = call("create", {{"kind", "note"}, {"content", "graph theory basics"}, {"name", "plain"}});
    auto salient = call("create", {{"kind", "note"}, {"content", "graph theory basics"}, {"name", "salient"}, {"salience", 1.0}});
    ASSERT_TRUE(plain && salient);
    add({{"kind", "decision"}, {"content", "graph theory basics"}});
    const auto ranked = titles({{"kind", "note"}, {"query", "graph theory"}});
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0], "salient");
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph theory"}, {"note_kind", "decision"}}), std::vector<std::string>{"[decision]"});
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph"}, {"limit", 1}}), std::vector<std::string>{"salient"});

    // A note that a newer one supersedes is hidden unless asked for.
    ASSERT_TRUE(call("link", {{"source_id", (*salient)["id"]}, {"target_id", (*plain)["id"]}, {"relation", "supersedes"}}));
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph theory"}, {"note_kind", "observation"}}),
              std::vector<std::string>{"salient"});
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph theory"}, {"include_superseded", true}}).size(), 3u);
    EXPECT_EQ(fail("search", {{"kind", "insight"}, {"query", "x"}, {"note_kind", "decision"}}),
              "invalid input: kind=insight contradicts note_kind=decision; pick one");
}

TEST(PropertiesMatch, ComparesValuesWithTheirTypes) {
    const json record = {{"a", 1}, {"b", "x"}};
    EXPECT_TRUE(properties_match(record, {{"a", 1}}));
    EXPECT_FALSE(properties_match(record, {{"a", 1.0}}));
    EXPECT_FALSE(properties_match(record, {{"a", "1"}}));
    EXPECT_FALSE(properties_match(std::nullopt, {{"a", 1}}));
    EXPECT_TRUE(properties_match(std::nullopt, json::object()));
    EXPECT_TRUE(properties_match(record, "a"));
}

}  // namespace
}  // namespace vantu::kg
