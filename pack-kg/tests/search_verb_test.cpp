/*
 * Runs the search verb from end to end: each test creates records through the create verb,
 * searches them and compares the titles in rank order. Covered are the filters applied to entity
 * hits, the weighting and hiding of notes, the matching of short and punctuated words, and the
 * limit on query length. Several stored records are decoys that resemble a match, so an expected
 * list also says what must stay out. The property comparison is tested directly at the end,
 * without a store.
 */
#include "kg_fixture.hpp"
#include "vantu/pack_kg/handlers.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class SearchVerb : public KgDispatchTest {
protected:
    // A failed call is recorded as a test failure and yields an empty list, so the comparison that
    // follows still runs.
    std::vector<std::string> titles(json params) {
        auto r = call("search", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<std::string> out;
        if (r)
            for (const auto& hit : *r) out.push_back(hit["title"]);
        return out;
    }
    // ASSERT_TRUE returns from this helper alone, so a test goes on after a failed create and its
    // later expectations fail as well.
    void add(json params) { ASSERT_TRUE(call("create", std::move(params))); }
};

TEST_F(SearchVerb, EntityHitsWithPostFiltersAndRefusals) {
    // The three entities differ in just what the filters look at: the tag "rust" against
    // "rustacean", and the property "a" as the integer 1, the float 1.0 and the string "1".
    add({{"kind", "concept"},
         {"name", "rust borrow"},
         {"tags", {"rust"}},
         {"properties", {{"a", 1}, {"b", 2}}},
         {"skip_dedup_check", true}});
    add({{"kind", "concept"},
         {"name", "rust lifetimes"},
         {"tags", {"rustacean"}},
         {"properties", {{"a", 1.0}}},
         {"skip_dedup_check", true}});
    add({{"kind", "person"}, {"name", "rust fan"}, {"properties", {{"a", "1"}}}, {"skip_dedup_check", true}});

    auto all = call("search", {{"kind", "entity"}, {"query", "rust"}});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    const auto& hit = (*all)[0];
    // Object keys come out sorted, so this compares the complete set of five fields. An added
    // field would fail the check too.
    EXPECT_EQ(std::vector<std::string>({"entity_kind", "id", "score", "snippet", "title"}), [&] {
        std::vector<std::string> k;
        for (auto& [key, v] : hit.items()) k.push_back(key);
        return k;
    }());
    // A specific entity kind can be given directly as the search kind and narrows the hits to it.
    EXPECT_EQ(titles({{"kind", "person"}, {"query", "rust"}}), std::vector<std::string>{"rust fan"});
    // Tags are compared whole and without regard to case: "RUST" finds "rust" but not "rustacean".
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"tags", {"RUST"}}}),
              std::vector<std::string>{"rust borrow"});
    // The integer 1 matches neither 1.0 nor "1", so one of the three entities is left.
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"properties", {{"a", 1}}}}),
              std::vector<std::string>{"rust borrow"});
    // A properties filter that is not an object filters nothing, so the limit of 2 alone decides
    // the count.
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"properties", "x"}, {"limit", 2}}).size(), 2u);
    // The minimum score drops every hit when set out of reach and none when it is negative.
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"min_score", 1e9}}).size(), 0u);
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", "rust"}, {"min_score", -1}}).size(), 3u);

    EXPECT_EQ(
        fail("search", {{"kind", "edge"}, {"query", "x"}}),
        "invalid input: search does not support kind=edge \u2014 use `list(kind=\"edge\", ...)` for edge browsing");
    EXPECT_EQ(
        fail("search", {{"kind", "entity"}, {"query", "x"}, {"limit", 2.5}}).rfind("invalid input: bad params: ", 0),
        0u);
    EXPECT_EQ(fail("search", {{"kind", "concept"}, {"query", "x"}, {"entity_kind", "person"}}),
              "invalid input: kind=concept contradicts entity_kind=person; pick one");
}

TEST_F(SearchVerb, NotesWeightedBySalienceWithSupersededHidden) {
    // All three notes have the same content, so the text alone gives little to separate them, and
    // the salience of 1.0 has to bring "salient" to the top.
    auto plain = call("create", {{"kind", "note"}, {"content", "graph theory basics"}, {"name", "plain"}});
    auto salient =
        call("create", {{"kind", "note"}, {"content", "graph theory basics"}, {"name", "salient"}, {"salience", 1.0}});
    ASSERT_TRUE(plain && salient);
    // Created without a name, so its title in the results is the note kind in brackets.
    add({{"kind", "decision"}, {"content", "graph theory basics"}});
    const auto ranked = titles({{"kind", "note"}, {"query", "graph theory"}});
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0], "salient");
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph theory"}, {"note_kind", "decision"}}),
              std::vector<std::string>{"[decision]"});
    // The limit must be applied after the weighting, otherwise a less salient note could take the
    // single place.
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph"}, {"limit", 1}}), std::vector<std::string>{"salient"});

    // A note that a newer one supersedes is hidden unless asked for.
    ASSERT_TRUE(
        call("link", {{"source_id", (*salient)["id"]}, {"target_id", (*plain)["id"]}, {"relation", "supersedes"}}));
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph theory"}, {"note_kind", "observation"}}),
              std::vector<std::string>{"salient"});
    EXPECT_EQ(titles({{"kind", "note"}, {"query", "graph theory"}, {"include_superseded", true}}).size(), 3u);
    EXPECT_EQ(fail("search", {{"kind", "insight"}, {"query", "x"}, {"note_kind", "decision"}}),
              "invalid input: kind=insight contradicts note_kind=decision; pick one");
}

// Names with punctuation, words with punctuation inside them and words
// shorter than three characters, as agents type them.
TEST_F(SearchVerb, FindsExactNamesPunctuatedWordsAndShortWords) {
    for (const char* name : {"api-gateway", "api gateway docs", "v1.2", "ci/cd", "gateway"})
        add({{"kind", "concept"}, {"name", name}, {"skip_dedup_check", true}});
    add({{"kind", "concept"}, {"name", "language runtime"}, {"tags", {"Go"}}, {"skip_dedup_check", true}});
    add({{"kind", "concept"}, {"name", "assistant"}, {"tags", {"ai", "q2"}}, {"skip_dedup_check", true}});
    add({{"kind", "concept"}, {"name", "dotnet"}, {"tags", {"C#"}}, {"skip_dedup_check", true}});
    // A decoy for the query "Go": both the name and the tag begin with those letters, but neither
    // is that word.
    add({{"kind", "concept"}, {"name", "gopher"}, {"tags", {"golang"}}, {"skip_dedup_check", true}});
    add({{"kind", "note"}, {"name", "tokens"}, {"content", "the Go service refreshes them in C# clients"}});
    add({{"kind", "note"}, {"name", "roadmap"}, {"content", "AI plans for Q2, then UI work"}});
    add({{"kind", "note"}, {"name", "storage"}, {"content", "a write-ahead log keeps c++ writes safe"}});
    add({{"kind", "note"}, {"name", "diary"}, {"content", "alice's notes on the release"}});
    // Another decoy, with "go" inside "good", "algorithm" and "gophers", and with "writeahead"
    // written as one word.
    add({{"kind", "note"}, {"name", "algorithms"}, {"content", "a good algorithm for gophers, writeahead style"}});

    struct Case {
        std::string kind;
        std::string query;
        std::vector<std::string> titles;  // in rank order
    };
    const std::vector<Case> cases = {
        // An exact name comes first, in any case; multi-word queries work as before.
        {"entity", "api-gateway", {"api-gateway"}},
        {"entity", "gateway", {"gateway", "api-gateway", "api gateway docs"}},
        {"entity", "API-Gateway", {"api-gateway"}},
        {"entity", "api gateway", {"api-gateway", "api gateway docs"}},
        {"entity", "v1.2", {"v1.2"}},
        {"entity", "ci/cd", {"ci/cd"}},
        // Short words match whole tags, never a part of a longer one.
        {"entity", "Go", {"language runtime"}},
        {"entity", "AI", {"assistant"}},
        {"entity", "q2", {"assistant"}},
        {"entity", "C#", {"dotnet"}},
        {"note", "write-ahead", {"storage"}},
        {"note", "c++", {"storage"}},
        {"note", "alice's", {"diary"}},
        {"note", "Go", {"tokens"}},
        {"note", "C#", {"tokens"}},
        {"note", "go service", {"tokens"}},
        {"note", "AI", {"roadmap"}},
        {"note", "Q2", {"roadmap"}},
        {"note", "ui work", {"roadmap"}},
        {"note", "go gophers", {}},
        {"note", "zz", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles({{"kind", c.kind}, {"query", c.query}}), c.titles) << c.kind << " " << c.query;
    }
    auto exact = call("search", {{"kind", "entity"}, {"query", "API-GATEWAY"}});
    // The hit is indexed right after this, so an empty result has to stop the test here.
    ASSERT_TRUE(exact && !exact->empty());
    EXPECT_GT((*exact)[0]["score"].get<double>(), 0.5);  // the exact-title bonus
}

TEST_F(SearchVerb, RefusesQueriesLongerThanTheMaximum) {
    struct Case {
        std::size_t chars;
        std::string unit;  // one character, of one or two bytes
        bool refused;
    };
    // The limit counts characters, not bytes: 4096 two-byte characters take 8192 bytes and are
    // still accepted, and 4097 of either width are refused. The refusal gives the length in
    // characters as well.
    for (const auto& c : {Case{4095, "a", false}, Case{4096, "a", false}, Case{4096, "\u00e9", false},
                          Case{4097, "a", true}, Case{4097, "\u00e9", true}, Case{5000, "a", true}}) {
        std::string query;
        for (std::size_t i = 0; i < c.chars; ++i) query += c.unit;
        // Entities and notes are searched separately, so the limit is checked for both.
        for (const char* kind : {"entity", "note"}) {
            auto r = call("search", {{"kind", kind}, {"query", query}});
            const std::string refusal =
                "invalid input: query is " + std::to_string(c.chars) + " characters long; the maximum is 4096";
            if (c.refused)
                EXPECT_EQ(r ? r->dump() : r.error().to_string(), refusal) << kind;
            else
                EXPECT_TRUE(r) << kind << " " << c.chars << ": " << r.error().to_string();
        }
    }

    // A long query made of the words of a stored text finds it; repeated
    // words count once.
    std::string text;
    while (text.size() + 6 + 5 <= 4096) text += "hello ";
    text += "world";
    add({{"kind", "note"}, {"name", "long"}, {"content", text}});
    // The entity carries the text in its description and not in its name, so the long query has to
    // match there.
    add({{"kind", "concept"}, {"name", "long entity"}, {"description", text}, {"skip_dedup_check", true}});
    EXPECT_EQ(titles({{"kind", "note"}, {"query", text}}), std::vector<std::string>{"long"});
    EXPECT_EQ(titles({{"kind", "entity"}, {"query", text}}), std::vector<std::string>{"long entity"});
}

TEST(PropertiesMatch, ComparesValuesWithTheirTypes) {
    const json record = {{"a", 1}, {"b", "x"}};
    EXPECT_TRUE(properties_match(record, {{"a", 1}}));
    // The JSON library's own equality treats 1 and 1.0 as equal, so the matcher has to compare the
    // number types as well.
    EXPECT_FALSE(properties_match(record, {{"a", 1.0}}));
    EXPECT_FALSE(properties_match(record, {{"a", "1"}}));
    // A record without properties fails any filter that asks for a key, but passes an empty one
    // because nothing is asked of it.
    EXPECT_FALSE(properties_match(std::nullopt, {{"a", 1}}));
    EXPECT_TRUE(properties_match(std::nullopt, json::object()));
    // A filter that is not an object sets no condition, which is what lets the search above accept
    // a plain string.
    EXPECT_TRUE(properties_match(record, "a"));
}

}  // namespace
}  // namespace vantu::kg
