/*
 * Exercises knowledge.compose, which gathers atoms from domain members and direct references and
 * returns them as JSON along with a markdown briefing. The tests fill the store through the upsert
 * calls, then use raw SQL for states such as deprecated, deleted or malformed rows. Without a
 * model the briefing keeps the order of collection and scores each atom 1; with the hash model it
 * ranks by similarity to the query. Expected replies and messages are mostly compared in full, so
 * the markdown layout and the error wording are part of the contract.
 */
#include <gtest/gtest.h>

#include "knowledge_fixture.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

class KnowledgeComposeTest : public KnowledgeTest {
public:
    // Atoms a (description and content), b (name only), c (content only,
    // empty description) and the domain "one" listing b, a, b.
    void seed() {
        ok("knowledge.upsert_atoms",
           json{{"atoms",
                 {{{"slug", "a"}, {"name", "Alpha"}, {"description", "About alpha"}, {"content", "Alpha body."}},
                  {{"slug", "b"}, {"name", "Beta"}},
                  {{"slug", "c"}, {"name", "Gamma"}, {"description", ""}, {"content", "Gamma body."}}}}});
        // With b ahead of a, member order differs from slug order, and the second b is a repeat
        // that compose has to drop. The briefing tests below depend on both.
        ok("knowledge.upsert_domains",
           json{{"domains", {{{"slug", "one"}, {"name", "Domain One"}, {"members", {"b", "a", "b"}}}}}});
    }
    // Keeps the order of the reply and does not sort, so comparing the result also checks the
    // ranking.
    static std::vector<std::string> slugs(const json& reply) {
        std::vector<std::string> out;
        for (const auto& a : reply["data"]["atoms"]) out.push_back(a["slug"]);
        return out;
    }
};

TEST_F(KnowledgeComposeTest, BriefingWithoutModelKeepsCollectionOrder) {
    seed();
    const std::string a_id = atom_column("a", "id");
    const std::string one_id = text("SELECT id FROM knowledge_domains WHERE slug = 'one'");
    // The domain is named once by slug and once by id, with a blank entry between them that is
    // skipped. The references collected are b, a, b, b, a, b, then c and a; keeping the first
    // occurrence of each leaves b, a, c.
    auto reply =
        ok("knowledge.compose",
           json{{"domain_ids", {"one", " ", one_id}}, {"atom_ids", {" c ", "", a_id}}, {"query", "  what \n"}});
    // Beta has neither description nor content, so its section ends after the score. The footer
    // names the domain twice because, unlike atoms, repeated domains are not merged.
    EXPECT_EQ(reply["data"]["markdown"],
              "# Knowledge Briefing\n\nQuery: what\n"
              "\n## Beta\n\nSource: b\nScore: 1.0000\n"
              "\n## Alpha\n\nSource: a\nScore: 1.0000\n\nAbout alpha\n\nAlpha body.\n"
              "\n## Gamma\n\nSource: c\nScore: 1.0000\n\nGamma body.\n"
              "\n---\n\nDomains: Domain One, Domain One\n");
    const json domain = {{"id", one_id}, {"name", "Domain One"}, {"slug", "one"}};
    // Comparing the whole object also catches an additional or missing key. The markdown is copied
    // from the reply because its text was already checked above.
    EXPECT_EQ(reply, (json{{"data",
                            {{"atoms",
                              {{{"id", atom_column("b", "id")}, {"name", "Beta"}, {"score", 1.0}, {"slug", "b"}},
                               {{"id", a_id}, {"name", "Alpha"}, {"score", 1.0}, {"slug", "a"}},
                               {{"id", atom_column("c", "id")}, {"name", "Gamma"}, {"score", 1.0}, {"slug", "c"}}}},
                             {"count", 3},
                             {"domains", {domain, domain}},
                             {"markdown", reply["data"]["markdown"]},
                             {"query", "what"}}},
                           {"status", "ok"}}));

    // Only atom_ids: no footer; a deprecated atom takes part.
    exec("UPDATE knowledge_atoms SET status = 'deprecated' WHERE slug = 'b'");
    auto direct = ok("knowledge.compose", json{{"atom_ids", {"b"}}, {"query", "q"}});
    EXPECT_EQ(direct["data"]["markdown"], "# Knowledge Briefing\n\nQuery: q\n\n## Beta\n\nSource: b\nScore: 1.0000\n");
    // The key stays present as an empty array when no domain was asked for.
    EXPECT_EQ(direct["data"]["domains"], json::array());

    // Domains without members give the empty result.
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "none"}, {"name", "None"}}}}});
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "blank"}, {"name", "Blank"}}}}});
    exec("UPDATE knowledge_domains SET members = '' WHERE slug = 'blank'");
    // The empty result drops the query line from the markdown and leaves domains empty although
    // two were named, yet still returns the trimmed query. Comparing the dumped text fixes the
    // exact serialised form.
    EXPECT_EQ(ok("knowledge.compose", json{{"domain_ids", {"none", "blank"}}, {"query", " q "}}).dump(),
              R"({"data":{"atoms":[],"count":0,"domains":[],"markdown":"# Knowledge Briefing\n\nNo atoms found.",)"
              R"("query":"q"},"status":"ok"})");
}

TEST_F(KnowledgeComposeTest, BriefingWithModelRanksByPositiveSimilarity) {
    // The keys must equal the embedded texts exactly: name, description and content joined by
    // blank lines, with missing or empty parts left out, so Beta embeds as its name alone. The
    // vectors have unit length, so their dot product with {1, 0} is the cosine: Gamma 1, Alpha
    // 0.6, Aardvark 0 and Beta -1.
    auto table = std::make_shared<testing::HashEmbedderTable>();
    (*table)["rank me"] = {1, 0};
    (*table)["Alpha\n\nAbout alpha\n\nAlpha body."] = {0.6F, 0.8F};
    (*table)["Beta"] = {-1, 0};
    (*table)["Gamma\n\nGamma body."] = {1, 0};
    (*table)["Aardvark"] = {0, 1};
    open_with_hash_model(table);
    seed();
    // Aardvark belongs to no domain and enters through atom_ids only. Its cosine of 0 ties with
    // Beta, whose -1 is raised to 0.
    ok("knowledge.upsert_atoms", json{{"atoms", {{{"slug", "aa"}, {"name", "Aardvark"}}}}});

    auto reply =
        ok("knowledge.compose", json{{"domain_ids", {"one"}}, {"atom_ids", {"c", "aa"}}, {"query", "rank me"}});
    EXPECT_EQ(slugs(reply), (std::vector<std::string>{"c", "a", "aa", "b"}));  // 0 and 0 by slug
    // Scores are printed with four decimals, and the raised score of Beta shows as 0.0000 with no
    // minus sign.
    EXPECT_EQ(reply["data"]["markdown"],
              "# Knowledge Briefing\n\nQuery: rank me\n"
              "\n## Gamma\n\nSource: c\nScore: 1.0000\n\nGamma body.\n"
              "\n## Alpha\n\nSource: a\nScore: 0.6000\n\nAbout alpha\n\nAlpha body.\n"
              "\n## Aardvark\n\nSource: aa\nScore: 0.0000\n"
              "\n## Beta\n\nSource: b\nScore: 0.0000\n"
              "\n---\n\nDomains: Domain One\n");
    const double alpha = reply["data"]["atoms"][1]["score"];
    EXPECT_NEAR(alpha, 0.6, 1e-6);
    // Narrowing to float and widening again changes nothing only if the value already fits single
    // precision. The double nearest to 0.6 does not, hence the inequality on the next line.
    EXPECT_EQ(static_cast<double>(static_cast<float>(alpha)), alpha);  // a widened single-precision value
    EXPECT_NE(alpha, 0.6);
    EXPECT_EQ(reply["data"]["atoms"][3]["score"], 0.0);
    EXPECT_EQ(reply["data"]["count"], 4);
}

// Prepares one broken row or bad parameter set for each way compose can fail. Bad input, missing
// references and damaged rows have to stay distinct, as the prefixes "invalid input", "not found"
// and "internal" show.
TEST_F(KnowledgeComposeTest, ErrorsNameTheFault) {
    seed();
    ok("knowledge.upsert_atoms", json{{"atoms", {{{"slug", "gone"}, {"name", "Gone"}}}}});
    ok("knowledge.upsert_domains", json{{"domains",
                                         {{{"slug", "stale"}, {"name", "Stale"}, {"members", {"a", "gone"}}},
                                          {{"slug", "bad"}, {"name", "Bad"}},
                                          {{"slug", "unreadable"}, {"name", "Unreadable"}}}}});
    ok("knowledge.upsert_atoms", json{{"atoms", {{{"slug", "broken"}, {"name", "Broken"}}}}});
    // The row stays in the table with deleted_at set, and the domain stale still lists the slug.
    // Compose must report it as not found instead of leaving it out of the briefing.
    exec("UPDATE knowledge_atoms SET deleted_at = 1 WHERE slug = 'gone'");
    // Rows that no longer read as records are broken stores, never missing ones.
    exec("UPDATE knowledge_atoms SET id = 'not an id' WHERE slug = 'broken'");
    exec("UPDATE knowledge_domains SET id = 'not an id' WHERE slug = 'unreadable'");
    // This is valid JSON with a wrong element type, so the failure comes from reading the members
    // as strings and not from parsing the text.
    exec("UPDATE knowledge_domains SET members = '[\"a\", 1]' WHERE slug = 'bad'");
    // Three respellings of a valid id follow: upper case, in braces and without hyphens. Each must
    // count as an unknown reference, because only the stored spelling matches.
    const std::string a_id = atom_column("a", "id");
    std::string upper = a_id;
    // std::toupper has undefined behaviour for negative values other than EOF, so the character
    // passes through unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string digits;
    for (char ch : a_id)
        if (ch != '-') digits += ch;

    // Blank entries and a null list count as no reference at all. Messages quote the trimmed
    // reference, so " nope " is reported as nope. The slug a exists as an atom but is still not
    // found when given as a domain.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"atom_ids", {"a"}}}, "invalid input: bad params: missing field `query`"},
        {json{{"atom_ids", {"a", 1}}, {"query", "q"}},
         "invalid input: bad params: invalid type: integer `1`, expected a string"},
        {json{{"atom_ids", {"a"}}, {"query", " \t"}}, "invalid input: query must not be empty"},
        {json{{"domain_ids", {" ", ""}}, {"atom_ids", nullptr}, {"query", "q"}},
         "invalid input: domain_ids or atom_ids must be provided"},
        {json{{"query", "q"}}, "invalid input: domain_ids or atom_ids must be provided"},
        {json{{"atom_ids", {upper}}, {"query", "q"}}, "not found: atom not found: " + upper},
        {json{{"atom_ids", {"{" + a_id + "}"}}, {"query", "q"}}, "not found: atom not found: {" + a_id + "}"},
        {json{{"atom_ids", {digits}}, {"query", "q"}}, "not found: atom not found: " + digits},
        {json{{"atom_ids", {"a", " nope "}}, {"query", "q"}}, "not found: atom not found: nope"},
        {json{{"domain_ids", {"one", "nope"}}, {"query", "q"}}, "not found: domain not found: nope"},
        {json{{"domain_ids", {"a"}}, {"query", "q"}}, "not found: domain not found: a"},
        {json{{"domain_ids", {"stale"}}, {"query", "q"}}, "not found: atom not found: gone"},
        {json{{"domain_ids", {"bad"}}, {"query", "q"}},
         "internal: domain bad has invalid members JSON: invalid type: integer `1`, expected a string"},
        {json{{"atom_ids", {"broken"}}, {"query", "q"}}, "internal: atom row parse failed"},
        {json{{"domain_ids", {"unreadable"}}, {"query", "q"}}, "internal: domain row parse failed"},
    };
    for (const auto& [params, want] : cases) EXPECT_EQ(fail("knowledge.compose", params), want) << params.dump();

    exec("UPDATE knowledge_domains SET members = 'nope' WHERE slug = 'bad'");
    // Only the prefix is compared, which leaves the wording of the JSON parser's own message open.
    EXPECT_TRUE(fail("knowledge.compose", json{{"domain_ids", {"bad"}}, {"query", "q"}})
                    .starts_with("internal: domain bad has invalid members JSON: "));
}

TEST_F(KnowledgeComposeTest, AtMostFiveHundredAtomReferencesPerCall) {
    json atoms = json::array();
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) {
        names.push_back("s" + std::to_string(i));
        atoms.push_back(atom(names.back()));
    }
    ok("knowledge.upsert_atoms", json{{"atoms", atoms}});
    // This single domain holds all 500 slugs, so naming it once uses the whole allowance.
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "all"}, {"name", "All"}, {"members", names}}}}});
    const std::string too_many =
        "invalid input: compose takes at most 500 atoms per call (domain members and atom_ids counted together, "
        "repeats included)";

    // Exactly 500 references pass by either route; the limit is inclusive.
    EXPECT_EQ(ok("knowledge.compose", json{{"atom_ids", names}, {"query", "q"}})["data"]["count"], 500);
    EXPECT_EQ(ok("knowledge.compose", json{{"domain_ids", {"all"}}, {"query", "q"}})["data"]["count"], 500);
    // Checked before any lookup: the missing atoms are never reached.
    EXPECT_EQ(fail("knowledge.compose", json{{"atom_ids", std::vector<std::string>(501, "missing")}, {"query", "q"}}),
              too_many);
    // The 500 members plus one direct reference make 501. The extra slug does not exist, so
    // getting the limit message and not "atom not found" shows which check comes first.
    EXPECT_EQ(fail("knowledge.compose", json{{"domain_ids", {"all"}}, {"atom_ids", {"missing"}}, {"query", "q"}}),
              too_many);
    // Naming the domain twice makes 1000 references but only 500 distinct atoms. The refusal shows
    // that counting happens before repeats are dropped.
    EXPECT_EQ(fail("knowledge.compose", json{{"domain_ids", {"all", "all"}}, {"query", "q"}}), too_many);
}

}  // namespace
}  // namespace vantu::knowledge
