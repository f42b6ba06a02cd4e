/*
 * Covers the verbs that list, fetch, delete, count, dispute and cite knowledge, pinning reply
 * fields, error texts and the order of the checks behind them. Atoms and domains are made with the
 * upsert verbs, and raw SQL then sets statuses, times or ids to reach the state a test needs. The
 * dispute tests follow two records that must agree: the status of each section and the
 * dispute_count in the atom's properties. Citing works on graph entities instead, which the test
 * puts into the entity store before it links them.
 */
#include <gtest/gtest.h>

#include "knowledge_fixture.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

using KnowledgeVerbsTest = KnowledgeTest;

// Keeps the order of the reply, so comparing the result checks the sorting as well as the content.
std::vector<std::string> slugs(const json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["results"]) out.push_back(r["slug"]);
    return out;
}

TEST_F(KnowledgeVerbsTest, ListPagesNewestFirstAndFiltersStatus) {
    for (int i = 0; i < 5; ++i) {
        ok("knowledge.upsert_atoms", json{{"atoms", {atom("a" + std::to_string(i))}}});
        // Sets the times 0 to 4 by hand, so the expected order does not depend on how fast the
        // clock moves between inserts.
        exec("UPDATE knowledge_atoms SET created_at = " + std::to_string(i) + " WHERE slug = 'a" + std::to_string(i) +
             "'");
    }
    exec("UPDATE knowledge_atoms SET status = 'deprecated' WHERE slug = 'a4'");
    exec("UPDATE knowledge_atoms SET status = 'reviewed' WHERE slug = 'a3'");
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "d"}, {"name", "D"}}}}});
    // The tag resembles the domain marker but is not equal to it, so this atom must still be
    // listed as an ordinary one.
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("lookalike", {{"tags", {"TYPE:DOMAIN-ish"}}})}}});
    // Older than all the others, which puts it at the end of the list.
    exec("UPDATE knowledge_atoms SET created_at = -1 WHERE slug = 'lookalike'");

    auto all = ok("knowledge.list", json::object());
    // Without a status filter the deprecated "a4" is hidden, and the mirror atom of domain "d" is
    // not listed either. That leaves a0 to a3 and the lookalike, the 5 in total.
    EXPECT_EQ(slugs(all), (std::vector<std::string>{"a3", "a2", "a1", "a0", "lookalike"}));
    EXPECT_EQ(all["limit"], 20);
    EXPECT_EQ(all["offset"], 0);
    EXPECT_EQ(all["total"], 5);
    // Pins the number of fields in an atom entry, so adding a field to the reply means changing
    // this.
    EXPECT_EQ(all["results"][0].size(), 15u);
    EXPECT_EQ(all["results"][0]["kind"], "atom");

    // A limit of 0 is raised to 1, and the offset skips "a3". At the other end a limit is cut to
    // 500.
    auto one = ok("knowledge.list", json{{"limit", 0}, {"offset", 1}});
    EXPECT_EQ(slugs(one), std::vector<std::string>{"a2"});
    EXPECT_EQ(one["limit"], 1);
    EXPECT_EQ(ok("knowledge.list", json{{"limit", 10000}})["limit"], 500);
    auto past = ok("knowledge.list", json{{"offset", 50}});
    EXPECT_TRUE(past["results"].empty());
    // The total counts the matching rows, not the page, so it holds even when the offset lies past
    // the end.
    EXPECT_EQ(past["total"], 5);

    // Naming a status replaces the default that hides deprecated atoms.
    EXPECT_EQ(slugs(ok("knowledge.list", json{{"status", "deprecated"}})), std::vector<std::string>{"a4"});
    // In a list of statuses the number is ignored and the text is trimmed.
    EXPECT_EQ(slugs(ok("knowledge.list", json{{"status", {"reviewed", 5, " deprecated "}}})),
              (std::vector<std::string>{"a4", "a3"}));
    // An explicit exclusion also replaces the default one, so the deprecated "a4" comes back into
    // view.
    EXPECT_EQ(slugs(ok("knowledge.list", json{{"exclude_status", "draft"}})), (std::vector<std::string>{"a4", "a3"}));
    // When the same status is both asked for and excluded, the request wins.
    EXPECT_EQ(slugs(ok("knowledge.list", json{{"status", "reviewed"}, {"exclude_status", "reviewed"}})),
              std::vector<std::string>{"a3"});
    // Blank filters count as not given, so the default applies again and the total is 5 as before.
    EXPECT_EQ(ok("knowledge.list", json{{"status", "  "}, {"exclude_status", " "}})["total"], 5);

    // The status filter has no effect on domains: "d" is a draft and is found all the same.
    auto domains = ok("knowledge.list", json{{"type", "domain"}, {"status", "deprecated"}});
    EXPECT_EQ(domains["total"], 1);
    EXPECT_EQ(domains["results"][0].size(), 10u);
    EXPECT_EQ(domains["results"][0]["kind"], "domain");
    // Type names must match in case.
    EXPECT_EQ(fail("knowledge.list", json{{"type", "Atom"}}), "invalid input: unknown type Atom; valid: atom | domain");
    EXPECT_EQ(fail("knowledge.list", json{{"limit", -1}}),
              "invalid input: bad params: invalid value: integer `-1`, expected u64");
    // The array form; a row that does not read is counted but not shown.
    EXPECT_EQ(ok("knowledge.list", json::array({"atom", 2}))["limit"], 2);
    exec("UPDATE knowledge_atoms SET id = 'not-a-uuid' WHERE slug = 'a0'");
    auto broken = ok("knowledge.list", json::object());
    EXPECT_EQ(broken["total"], 5);
    EXPECT_EQ(broken["results"].size(), 4u);
}

TEST_F(KnowledgeVerbsTest, GetFindsAtomsAndDomainsByIdAndSlug) {
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a", {{"properties", {{"k", 1}}}, {"tags", {"t"}}})}}});
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "d"}, {"name", "D"}, {"members", {"a"}}}}}});
    const std::string atom_id = atom_column("a", "id");
    // Read from the atoms table, since the mirror carries the id of its domain. The same value
    // could therefore name either record.
    const std::string domain_id = atom_column("d", "id");

    auto by_id = ok("knowledge.get", json{{"id", " " + atom_id + " "}});
    EXPECT_EQ(by_id["slug"], "a");
    EXPECT_EQ(by_id["properties"], (json{{"k", 1}}));
    EXPECT_EQ(by_id["tags"], json::array({"t"}));
    EXPECT_EQ(by_id["status"], "draft");
    EXPECT_EQ(by_id["source_uri"], nullptr);
    // One parameter takes an id or a slug.
    EXPECT_EQ(ok("knowledge.get", json{{"id", "a"}})["id"], atom_id);
    // The domain's id gives its mirror atom; its slug gives the domain.
    EXPECT_EQ(ok("knowledge.get", json{{"id", domain_id}})["kind"], "atom");
    auto domain = ok("knowledge.get", json{{"id", "d"}});
    EXPECT_EQ(domain["kind"], "domain");
    EXPECT_EQ(domain["members"], json::array({"a"}));
    // Identifiers in other written forms are taken as identifiers, then as slugs.
    std::string upper = atom_id;
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(fail("knowledge.get", json{{"id", upper}}), "not found: atom or domain not found: " + upper);
    // The message repeats the trimmed input, so nothing follows the colon for a blank id.
    EXPECT_EQ(fail("knowledge.get", json{{"id", "  "}}), "not found: atom or domain not found: ");
    ok("knowledge.delete_atoms", json{{"ids", {"a"}}});
    EXPECT_EQ(fail("knowledge.get", json{{"id", "a"}}), "not found: atom or domain not found: a");
    // Spoils the mirror's id and removes the domain row, so the slug "d" now leads to an atom row
    // that cannot be read. Here that is an internal error, while the list verb leaves such a row
    // out.
    exec("UPDATE knowledge_atoms SET id = 'x' WHERE slug = 'd'");
    exec("DELETE FROM knowledge_domains");
    EXPECT_EQ(fail("knowledge.get", json{{"id", "d"}}), "internal: atom row parse failed");
}

TEST_F(KnowledgeVerbsTest, DeleteCountsRowsAndLeavesTheTextIndex) {
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a", {{"content", "zebra stripes"}}), atom("b")}}});
    EXPECT_EQ(text("SELECT COUNT(*) FROM fts_knowledge WHERE fts_knowledge MATCH 'zebra'"), "1");
    // The first id deletes the atom, " a " trims to the same slug and finds it already deleted,
    // and "missing" matches nothing: 1 deleted out of 3 requested. The additional cascade
    // parameter is accepted.
    auto r = ok("knowledge.delete_atoms", json{{"ids", {"a", " a ", "missing"}}, {"cascade", true}});
    EXPECT_EQ(r.dump(), R"({"deleted":1,"requested":3})");
    // The row is only marked deleted, but its words must leave the text index at once.
    EXPECT_EQ(text("SELECT COUNT(*) FROM fts_knowledge WHERE fts_knowledge MATCH 'zebra'"), "0");
    // Deleting an atom again is no error and counts as 0.
    EXPECT_EQ(ok("knowledge.delete_atoms", json{{"ids", {"a"}}})["deleted"], 0);
    EXPECT_EQ(ok("knowledge.delete_atoms", json{{"ids", {atom_column("b", "id")}}})["deleted"], 1);
    EXPECT_EQ(fail("knowledge.delete_atoms", json{{"ids", json::array()}}), "invalid input: ids must not be empty");
    EXPECT_EQ(fail("knowledge.delete_atoms", json::object()), "invalid input: bad params: missing field `ids`");
}

TEST_F(KnowledgeVerbsTest, StatsCountsLiveOrdinaryAtoms) {
    // With no atoms both coverages are 0.0; the division by the number of atoms must not take
    // place.
    auto empty = ok("knowledge.stats", json::object());
    EXPECT_EQ(empty.dump(), R"({"embedding_coverage":0.0,"eval_coverage":0.0,"namespace":"local","total_atoms":0,)"
                            R"("total_domains":0,"total_events":0})");
    ok("knowledge.upsert_atoms", json{{"atoms",
                                       {atom("a", {{"finalized", true}}), atom("b"), atom("c"), atom("gone"),
                                        atom("odd", {{"tags", {"TYPE:DOMAIN-ish"}}})}}});
    exec("UPDATE knowledge_atoms SET status = 'deprecated' WHERE slug = 'b'");
    ok("knowledge.delete_atoms", json{{"ids", {"gone"}}});
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "d"}, {"name", "D"}}}}});
    auto s = ok("knowledge.stats", json::object());
    // Counts a, c, the deprecated b and the oddly tagged atom. The deleted atom and the mirror of
    // "d" are left out.
    EXPECT_EQ(s["total_atoms"], 4);
    EXPECT_EQ(s["total_domains"], 1);
    // Of the four counted atoms only "a" is finalized, giving 1 / 4. The mirror is finalized too
    // and would change the ratio if it were counted.
    EXPECT_DOUBLE_EQ(s["eval_coverage"].get<double>(), 0.25);
    EXPECT_EQ(s["embedding_coverage"], 0.0);
    EXPECT_EQ(ok("knowledge.stats", json::object(), "other")["namespace"], "other");
}

TEST_F(KnowledgeVerbsTest, StatsEmbeddingCoverageCountsAtomVectorsOfThePrimaryModel) {
    open_with_axis_model();
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a"), atom("b"), atom("c"), atom("d"), atom("gone")}}});
    auto vectors = rt_->vector_store_for("local");
    ASSERT_TRUE(vectors) << vectors.error().to_string();
    // Vectors are written directly to the store, so the test decides which atoms are covered: "d"
    // gets none, and "gone" gets one before it is deleted.
    for (std::string slug : {"a", "b", "c", "gone"}) {
        ASSERT_TRUE((*vectors)->vec_insert(*parse_uuid(atom_column(slug, "id")), SubstrateKind::Entity, "local",
                                           "knowledge.atom", {testing::axis(1)}));
    }
    ok("knowledge.delete_atoms", json{{"ids", {"gone"}}});
    // Three of the four live atoms have a vector. Counting the vector of the deleted atom as well
    // would give 1.0.
    EXPECT_DOUBLE_EQ(ok("knowledge.stats", json::object())["embedding_coverage"].get<double>(), 0.75);
    EXPECT_EQ(ok("knowledge.stats", json::object(), "other")["embedding_coverage"], 0.0);
}

TEST_F(KnowledgeVerbsTest, ChallengeAndAdjudicateMoveSectionsAndTheCounter) {
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a")}}});
    const std::string id = atom_column("a", "id");
    // One section for each starting case: a draft and a verified one that can be disputed, and a
    // deprecated one that cannot.
    section(id, "formalism", "draft");
    section(id, "examples", "verified");
    section(id, "overview", "deprecated");
    // Needs no filter because the test keeps a single atom.
    auto count = [&] { return text("SELECT json_extract(properties, '$.dispute_count') FROM knowledge_atoms"); };

    // "Theorems" is accepted as another name for formalism, whatever its case, and the reply gives
    // the stored name.
    auto r = ok("knowledge.challenge", json{{"atom_id", "a"}, {"section_type", "Theorems"}});
    EXPECT_EQ(r.dump(), R"({"atom_id":")" + id + R"(","reason":null,"section_type":"formalism"})");
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(fail("knowledge.challenge", json{{"atom_id", "a"}, {"section_type", "formalism"}}),
              "invalid input: section not found, already disputed, or deprecated");
    EXPECT_EQ(fail("knowledge.challenge", json{{"atom_id", "a"}, {"section_type", "overview"}}),
              "invalid input: section not found, already disputed, or deprecated");
    // Neither refusal may touch the counter, or it would no longer match the one disputed section.
    EXPECT_EQ(count(), "1");
    // The atom may be named by its id too, and the reason is returned with its blanks untouched.
    r = ok("knowledge.challenge", json{{"atom_id", id}, {"section_type", "examples"}, {"reason", " wrong "}});
    EXPECT_EQ(r["reason"], " wrong ");
    EXPECT_EQ(count(), "2");

    // The resolution is trimmed and lowercased. Accept sets the section to verified and takes one
    // off the counter, from 2 to 1.
    r = ok("knowledge.adjudicate", json{{"atom_id", "a"}, {"section_type", "examples"}, {"resolution", " Accept "}});
    EXPECT_EQ(r.dump(),
              R"({"atom_id":")" + id + R"(","new_status":"verified","resolution":"accept","section_type":"examples"})");
    EXPECT_EQ(count(), "1");
    // Reject leads to reviewed and does not restore the earlier status: this section was a draft
    // before the challenge.
    EXPECT_EQ(ok("knowledge.adjudicate",
                 json{{"atom_id", "a"}, {"section_type", "formalism"}, {"resolution", "reject"}})["new_status"],
              "reviewed");
    EXPECT_EQ(count(), "0");
    EXPECT_EQ(text("SELECT group_concat(section_type || '=' || status) FROM (SELECT * FROM knowledge_sections ORDER "
                   "BY section_type)"),
              "examples=verified,formalism=reviewed,overview=deprecated");
    // A settled section cannot be settled twice, which also keeps the counter from falling again.
    EXPECT_EQ(
        fail("knowledge.adjudicate", json{{"atom_id", "a"}, {"section_type", "examples"}, {"resolution", "accept"}}),
        "invalid input: section not found or not in disputed state");
    EXPECT_EQ(count(), "0");
    // A counter that is already 0 stays 0.
    exec("UPDATE knowledge_sections SET status = 'disputed' WHERE section_type = 'examples'");
    ok("knowledge.adjudicate", json{{"atom_id", "a"}, {"section_type", "examples"}, {"resolution", "reject"}});
    EXPECT_EQ(count(), "0");

    // Order of checks: resolution before the atom, the atom before the type.
    EXPECT_EQ(fail("knowledge.adjudicate", json{{"atom_id", "nope"}, {"section_type", "x"}, {"resolution", "approve"}}),
              "invalid input: resolution must be \"accept\" or \"reject\"");
    // The section type is invalid as well, but the atom is looked up first. The message shows the
    // trimmed slug in quotes.
    EXPECT_EQ(fail("knowledge.challenge", json{{"atom_id", " nope "}, {"section_type", "x"}}),
              "not found: atom not found: \"nope\"");
    EXPECT_TRUE(fail("knowledge.challenge", json{{"atom_id", "a"}, {"section_type", "bogus"}})
                    .starts_with("invalid input: unknown section_type \"bogus\"; valid values: overview, "));
    std::string hex = id;
    // Without its dashes the id is not recognized here, so no atom is found, although the same
    // digits name one.
    std::erase(hex, '-');
    EXPECT_EQ(fail("knowledge.challenge", json{{"atom_id", hex}, {"section_type", "x"}}),
              "not found: atom not found: \"" + hex + "\"");
}

TEST_F(KnowledgeVerbsTest, ChallengeTakesBackTheSectionWhenTheCounterFails) {
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a")}}});
    const std::string id = atom_column("a", "id");
    section(id, "formalism", "draft");
    // Text that is not JSON makes the counter update fail after the section has already been
    // marked as disputed.
    exec("UPDATE knowledge_atoms SET properties = 'not json' WHERE slug = 'a'");
    const std::string err = fail("knowledge.challenge", json{{"atom_id", "a"}, {"section_type", "formalism"}});
    EXPECT_TRUE(err.starts_with("internal: challenge dispute_count increment: ")) << err;
    // The section is back at its old status: the two writes succeed together or not at all, so
    // section and counter cannot drift apart.
    EXPECT_EQ(text("SELECT status FROM knowledge_sections"), "draft");
}

TEST_F(KnowledgeVerbsTest, CiteLinksAConceptToItsSource) {
    const Uuid concept_id = entity("11111111-aaaa-4aaa-8aaa-000000000001", "Attention", 1);
    // The source has to be of another kind than the concept, as the pair of kinds decides whether
    // the link is allowed.
    Entity doc;
    doc.id = *parse_uuid("22222222-bbbb-4bbb-8bbb-000000000002");
    doc.namespace_ = "local";
    doc.kind = "document";
    doc.name = "Paper";
    ASSERT_TRUE((*rt_->entity_store("local"))->upsert_entity(doc));

    // The first eight hex digits are enough to name the concept, and the reply gives its full id.
    auto first =
        ok("knowledge.cite", json{{"concept_id", "11111111"}, {"source_id", format_uuid(doc.id)}, {"weight", 0.4}});
    EXPECT_EQ(first["concept_id"], format_uuid(concept_id));
    EXPECT_EQ(first["relation"], "introduced_by");
    EXPECT_EQ(first["weight"], 0.4);
    // The short id in the reply is the first 8 characters of the full one.
    EXPECT_EQ(first["id"], first["full_id"].get<std::string>().substr(0, 8));
    // The same pair in other spellings, one in capitals and one without dashes. The edge keeps its
    // id, so citing again updates the link and does not add a second one.
    auto second = ok("knowledge.cite", json{{"concept_id", "11111111-AAAA-4AAA-8AAA-000000000001"},
                                            {"source_id", "22222222BBBB4BBB8BBB000000000002"},
                                            {"weight", 3}});
    EXPECT_EQ(second["full_id"], first["full_id"]);
    // Weights are held between 0 and 1: 3 becomes 1.0, and -0.5 below becomes 0.0.
    EXPECT_EQ(second["weight"], 1.0);
    EXPECT_EQ(second["source_id"], format_uuid(doc.id));
    EXPECT_EQ(
        ok("knowledge.cite", json{{"concept_id", "11111111"}, {"source_id", "22222222"}, {"weight", -0.5}})["weight"],
        0.0);
    // A weight that is left out means 1.0; the 0.0 stored by the previous call is not carried
    // over.
    EXPECT_EQ(ok("knowledge.cite", json{{"concept_id", "11111111"}, {"source_id", "22222222"}})["weight"], 1.0);

    // Seven digits are one short of a prefix. The source is invalid too, but the concept is
    // resolved first.
    EXPECT_EQ(fail("knowledge.cite", json{{"concept_id", "1111111"}, {"source_id", "x"}}),
              "invalid input: invalid UUID (expected full UUID or 8+ hex prefix): \"1111111\"");
    // A partial id that contains a dash is refused even though it is longer than eight characters.
    EXPECT_EQ(fail("knowledge.cite", json{{"concept_id", "11111111-aaaa"}, {"source_id", "x"}}),
              "invalid input: invalid UUID (expected full UUID or 8+ hex prefix): \"11111111-aaaa\"");
    // The prefix is well formed here and simply matches no record, which has its own message.
    EXPECT_EQ(fail("knowledge.cite", json{{"concept_id", "deadbeef"}, {"source_id", "22222222"}}),
              "invalid input: no record matches prefix: \"deadbeef\"");
    // Concept to concept is not an allowed pair.
    entity("33333333-cccc-4ccc-8ccc-000000000003", "Other", 2);
    // Must come before the twin is added, while the prefix 33333333 still names a single entity;
    // otherwise the ambiguity would be reported and not the refused pair.
    EXPECT_NE(fail("knowledge.cite", json{{"concept_id", "11111111"}, {"source_id", "33333333"}})
                  .find("is not in the base endpoint allowlist"),
              std::string::npos);
    // Shares its first eight digits with the entity above, which makes that prefix ambiguous.
    entity("33333333-dddd-4ddd-8ddd-000000000004", "Twin", 3);
    EXPECT_TRUE(fail("knowledge.cite", json{{"concept_id", "33333333"}, {"source_id", "22222222"}})
                    .starts_with("ambiguous prefix 33333333: matches "));
    EXPECT_EQ(fail("knowledge.cite", json{{"concept_id", "11111111"}}),
              "invalid input: bad params: missing field `source_id`");
}

}  // namespace
}  // namespace vantu::knowledge
