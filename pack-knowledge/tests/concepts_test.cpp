/*
 * Drives knowledge.learn, which stores a concept as an entity, and knowledge.topic, which lists
 * concepts or searches them by query. A domain given to learn is normalised and also added as a
 * tag, and topic's domain filter matches tags without regard to case. Concepts share the entities
 * table with other kinds, so topic has to leave those out. The last test opens a model, which
 * turns a blank query from an empty result into an error.
 */
#include <gtest/gtest.h>

#include "knowledge_fixture.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

using ConceptsTest = KnowledgeTest;

TEST_F(ConceptsTest, LearnRegistersAConcept) {
    // Name and domain are trimmed and the domain is also lower-cased, while the content becomes
    // the description with its blanks intact.
    auto r = ok("knowledge.learn", json{{"name", "  Entropy  "},
                                        {"content", " measure "},
                                        {"domain", "  Information Theory "},
                                        {"tags", {"Information Theory", "x"}}});
    EXPECT_EQ(r.size(), 8u);
    EXPECT_EQ(r["name"], "Entropy");
    EXPECT_EQ(r["description"], " measure ");
    EXPECT_EQ(r["domain"], "information theory");
    // The normalised domain is appended because tags are compared by exact case: "Information
    // Theory" does not count as "information theory".
    EXPECT_EQ(r["tags"], json::array({"Information Theory", "x", "information theory"}));
    EXPECT_EQ(r["kind"], "concept");
    EXPECT_EQ(r["namespace"], "local");
    EXPECT_EQ(r["id"], r["full_id"].get<std::string>().substr(0, 8));
    // Reads the entity back from the store, since the reply alone would not prove that it was
    // saved. Both stored and the value inside it can be empty, so both are checked before the
    // double dereference.
    auto stored = (*rt_->entity_store("local"))->get_entity(*parse_uuid(r["full_id"].get<std::string>()));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->properties, (json{{"domain", "information theory"}}));

    // Learning a known name creates a second entity and does not update the first. The domain x is
    // already among the tags, so it is not added again.
    auto again = ok("knowledge.learn", json{{"name", "Entropy"}, {"domain", "x"}, {"tags", {"x"}}});
    EXPECT_NE(again["full_id"], r["full_id"]);
    EXPECT_EQ(again["tags"], json::array({"x"}));
    // A blank domain is treated as absent: it is returned as null and adds no tag.
    auto blank_domain = ok("knowledge.learn", json{{"name", "B"}, {"domain", "  "}, {"description", ""}});
    EXPECT_EQ(blank_domain["domain"], nullptr);
    EXPECT_EQ(blank_domain["tags"], json::array());
    EXPECT_EQ(blank_domain["description"], "");
    // Parameters may also come as an array in field order; the second element is the content,
    // which ends up as the description.
    EXPECT_EQ(ok("knowledge.learn", json::array({"Positional", "d"}))["description"], "d");
}

TEST_F(ConceptsTest, LearnTakesTheNameFromTheContent) {
    struct Case {
        std::string content, name;
    };
    const std::string sixty(60, 'a');
    // A name taken from content is trimmed and holds at most 60 characters, ending at a whole word
    // where possible. In the second case kappa ends at character 56 and lambda would reach 63, so
    // lambda is dropped. A first word longer than 60 is cut hard. The limit counts characters and
    // not bytes: the last result has 60 characters in 61 bytes.
    const Case cases[] = {
        {"  three short words \n", "three short words"},
        {"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu",
         "alpha beta gamma delta epsilon zeta eta theta iota kappa"},
        // The 61st character is a blank: the word ending at the 60th is still dropped.
        {std::string(55, 'b') + " cccc dddd", std::string(55, 'b')},
        {sixty + "bbb more", sixty},
        {std::string(30, 'x') + "\xc3\xa9" + std::string(40, 'y'),
         std::string(30, 'x') + "\xc3\xa9" + std::string(29, 'y')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ok("knowledge.learn", json{{"content", c.content}})["name"], c.name) << c.content;
    EXPECT_EQ(ok("knowledge.learn", json{{"name", " "}, {"content", "from content"}})["name"], "from content");
    const std::string long_name(200, 'n');
    // The 60-character limit applies only to names derived from content; an explicit name of 200
    // characters is kept whole.
    EXPECT_EQ(ok("knowledge.learn", json{{"name", long_name}})["name"], long_name);

    EXPECT_EQ(fail("knowledge.learn", json{{"name", "  "}}),
              "invalid input: name must not be empty (provide 'name' or 'content')");
    EXPECT_EQ(fail("knowledge.learn", json{{"title", "x"}}),
              "invalid input: bad params: unknown field `title`, expected one of `name`, `content`, `description`, "
              "`domain`, `tags`");
    // content and description are two names for one field, so giving both is a duplicate.
    EXPECT_EQ(fail("knowledge.learn", json{{"content", "a"}, {"description", "b"}}),
              "invalid input: bad params: duplicate field `description`");
    // As content and description share a position, an array has four places: name, description,
    // domain and tags. The inner braces build the array ["d"] for the tags, and "e" is one element
    // too many.
    EXPECT_EQ(fail("knowledge.learn", json::array({"a", "b", "c", {"d"}, "e"})),
              "invalid input: bad params: invalid length 5, expected fewer elements in array");
    EXPECT_EQ(fail("knowledge.learn", json{{"tags", "x"}, {"name", "n"}}),
              "invalid input: bad params: invalid type: string \"x\", expected a sequence");
}

TEST_F(ConceptsTest, TopicListsByDomainAndSearchesByQuery) {
    auto learn = [&](const std::string& name, const std::string& description, json tags) {
        return ok("knowledge.learn", json{{"name", name}, {"description", description}, {"tags", tags}});
    };
    learn("Entropy", "disorder of a system", {"PHYSICS"});
    learn("Enthalpy", "heat content", {"physics"});
    learn("Bayes rule", "posterior from prior", {"statistics"});
    // This entity has the query word in its name but is changed to another kind, so it must appear
    // in neither the listing nor the search.
    entity("44444444-0000-4000-8000-000000000004", "Entropy document", 5);
    exec("UPDATE entities SET kind = 'document' WHERE id = '44444444-0000-4000-8000-000000000004'");

    auto all = ok("knowledge.topic", json::object());
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(all["items"][0]["name"], "Bayes rule");
    EXPECT_EQ(all["items"][0].size(), 5u);
    // The filter is trimmed and ignores case, so it finds the tags "PHYSICS" and "physics" alike.
    auto physics = ok("knowledge.topic", json{{"domain", "  Physics "}});
    EXPECT_EQ(physics["total"], 2);
    // total counts the matches before the limit is applied, so it stays 3 when no items are
    // returned.
    auto none = ok("knowledge.topic", json{{"limit", 0}});
    EXPECT_TRUE(none["items"].empty());
    EXPECT_EQ(none["total"], 3);
    EXPECT_EQ(ok("knowledge.topic", json{{"domain", "  "}, {"limit", 250}})["total"], 3);

    auto found = ok("knowledge.topic", json{{"query", "Entropy"}});
    ASSERT_GE(found["items"].size(), 1u);
    EXPECT_EQ(found["items"][0]["name"], "Entropy");
    EXPECT_TRUE(found["items"][0].contains("score"));
    EXPECT_GT(found["items"][0]["score"].get<double>(), 0.5);
    for (const auto& item : found["items"]) EXPECT_NE(item["name"], "Entropy document");
    // The domain filter also narrows a search: Entropy matches the query but has no statistics
    // tag.
    EXPECT_EQ(ok("knowledge.topic", json{{"query", "Entropy"}, {"domain", "statistics"}})["total"], 0);
    // Without a model a blank query finds nothing, whereas leaving the query out lists all
    // concepts.
    auto blank = ok("knowledge.topic", json{{"query", "  "}});
    EXPECT_TRUE(blank["items"].empty());
    EXPECT_EQ(blank["total"], 0);

    EXPECT_EQ(fail("knowledge.topic", json{{"limit", -1}}),
              "invalid input: bad params: invalid value: integer `-1`, expected u32");
    EXPECT_TRUE(fail("knowledge.topic", json{{"topic", "x"}})
                    .starts_with("invalid input: bad params: unknown field `topic`, expected one of `domain`"));
}

TEST_F(ConceptsTest, TopicQueryWithAModelNeedsText) {
    open_with_axis_model();
    ok("knowledge.learn", json{{"name", "Entropy"}});
    // With a model open, the same blank query is refused instead of giving an empty result.
    EXPECT_EQ(fail("knowledge.topic", json{{"query", " "}}), "invalid input: query_text must not be empty");
    EXPECT_EQ(ok("knowledge.topic", json{{"query", "Entropy"}})["items"][0]["name"], "Entropy");
}

}  // namespace
}  // namespace vantu::knowledge
