/*
 * Sends atom and domain upserts through the verb interface and then reads the tables with SQL, so
 * that both the reply and the stored rows are pinned. A domain is checked in two places: its own
 * row in knowledge_domains and a mirror row in knowledge_atoms that shares its id. Two kinds of
 * refusal are kept apart: a list rejected as a whole writes nothing, while an item rejected in its
 * turn leaves the items before it stored. Error texts and JSON replies are compared exactly, so a
 * change of wording or of a reply field must be made here too.
 */
#include <gtest/gtest.h>

#include "knowledge_fixture.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

using UpsertTest = KnowledgeTest;

// Three items but two slugs: "a" creates, "  a " trims to the same slug and updates, "b" creates.
// That gives created 2, updated 1, and total 3, which counts the items sent and not the rows
// stored.
TEST_F(UpsertTest, CountsCreatesAndUpdatesInOrder) {
    auto r = ok("knowledge.upsert_atoms", json{{"atoms", {atom("a"), atom("  a "), atom("b")}}});
    EXPECT_EQ(r.dump(), R"({"created":2,"total":3,"updated":1})");
    EXPECT_EQ(atom_column("a", "COUNT(*)"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM knowledge_atoms"), "2");
}

// These errors must come before the first write, which the row count of 0 near the end confirms.
TEST_F(UpsertTest, RefusesBadListsBeforeWriting) {
    EXPECT_EQ(fail("knowledge.upsert_atoms", json{{"atoms", json::array()}}),
              "invalid input: atoms list must not be empty");
    json many = json::array();
    // The indexes 0 to 5000 make 5001 atoms, one over the limit.
    for (int i = 0; i < 5001; ++i) many.push_back(atom("s" + std::to_string(i)));
    EXPECT_EQ(fail("knowledge.upsert_atoms", json{{"atoms", many}}), "invalid input: max 5000 atoms per request");
    // A good atom stands before the malformed one and still must not be stored: the whole list is
    // parsed before writing starts.
    EXPECT_EQ(fail("knowledge.upsert_atoms", json{{"atoms", {atom("x"), json{{"slug", "y"}}}}}),
              "invalid input: bad params: missing field `name`");
    EXPECT_EQ(fail("knowledge.upsert_atoms", json{{"atoms", nullptr}}),
              "invalid input: bad params: invalid type: null, expected a sequence");
    EXPECT_EQ(text("SELECT COUNT(*) FROM knowledge_atoms"), "0");
    // One atom less makes exactly 5000, which the limit still admits.
    many.erase(many.begin());
    EXPECT_EQ(ok("knowledge.upsert_atoms", json{{"atoms", many}})["created"], 5000);
}

// A blank slug is found only when its item has its turn, unlike a missing field. The error
// therefore does not mean that nothing changed: "a" and "b" are already stored.
TEST_F(UpsertTest, BlankSlugKeepsTheAtomsBeforeIt) {
    EXPECT_EQ(fail("knowledge.upsert_atoms", json{{"atoms", {atom("a"), atom("b"), atom(" \t")}}}),
              "invalid input: atom slug must not be empty");
    EXPECT_EQ(text("SELECT group_concat(slug) FROM (SELECT slug FROM knowledge_atoms ORDER BY slug)"), "a,b");
}

TEST_F(UpsertTest, UpdatesReplaceFieldsAndFollowTheStatusRules) {
    // The first version fills the optional fields, so that the next upsert can show what becomes
    // of them when they are left out.
    ok("knowledge.upsert_atoms", json{{"atoms",
                                       {atom("a", {{"description", "d"},
                                                   {"content", "body"},
                                                   {"tags", {"x", "y"}},
                                                   {"properties", {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}},
                                                   {"source_uri", "  /docs/a.md "},
                                                   {"source_type", "   "}})}}});
    EXPECT_EQ(atom_column("a", "tags"), R"(["x","y"])");
    // Object keys are stored sorted at both levels: "a" before "b" and "y" before "z", though they
    // were sent the other way round.
    EXPECT_EQ(atom_column("a", "properties"), R"({"a":{"y":2,"z":1},"b":1})");
    // Source fields are trimmed, and one that is blank after trimming is stored as null.
    EXPECT_EQ(atom_column("a", "source_uri"), "/docs/a.md");
    EXPECT_EQ(atom_column("a", "source_type"), "<null>");
    EXPECT_EQ(atom_column("a", "status"), "draft");

    // An upsert replaces the fields and does not merge them: what is left out falls back to null,
    // an empty body or an empty tag list. Setting finalized also lifts a draft to reviewed.
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a", {{"finalized", true}})}}});
    EXPECT_EQ(atom_column("a", "status"), "reviewed");
    EXPECT_EQ(atom_column("a", "finalized"), "1");
    EXPECT_EQ(atom_column("a", "description"), "<null>");
    EXPECT_EQ(atom_column("a", "content"), "");
    EXPECT_EQ(atom_column("a", "tags"), "[]");
    EXPECT_EQ(atom_column("a", "properties"), "<null>");

    // Leaving out finalized clears the flag but does not take the status back to draft. A blank
    // name is kept as it is, whereas a blank slug is refused.
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a", {{"name", "   "}})}}});
    EXPECT_EQ(atom_column("a", "status"), "reviewed");
    EXPECT_EQ(atom_column("a", "finalized"), "0");
    EXPECT_EQ(atom_column("a", "name"), "   ");

    // Finalizing lifts a draft only; a deprecated atom stays deprecated.
    exec("UPDATE knowledge_atoms SET status = 'deprecated' WHERE slug = 'a'");
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a", {{"finalized", true}})}}});
    EXPECT_EQ(atom_column("a", "status"), "deprecated");

    ok("knowledge.upsert_atoms", json{{"atoms", {atom("n", {{"finalized", true}})}}});
    EXPECT_EQ(atom_column("n", "status"), "reviewed");
}

// Deletion marks the row and keeps it. The next upsert of the slug clears the mark and keeps the
// id, yet counts as created, and the status starts again at draft although the old atom was
// finalized.
TEST_F(UpsertTest, ReusingADeletedSlugRevivesTheRow) {
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("a", {{"content", "old"}, {"finalized", true}})}}});
    const std::string id = atom_column("a", "id");
    EXPECT_EQ(ok("knowledge.delete_atoms", json{{"ids", {"a"}}})["deleted"], 1);
    auto r = ok("knowledge.upsert_atoms", json{{"atoms", {atom("a", {{"content", "new"}})}}});
    EXPECT_EQ(r.dump(), R"({"created":1,"total":1,"updated":0})");
    EXPECT_EQ(atom_column("a", "id"), id);
    EXPECT_EQ(atom_column("a", "deleted_at"), "<null>");
    EXPECT_EQ(atom_column("a", "content"), "new");
    EXPECT_EQ(atom_column("a", "status"), "draft");
    EXPECT_EQ(text("SELECT COUNT(*) FROM fts_knowledge WHERE fts_knowledge MATCH 'new'"), "1");
    EXPECT_EQ(ok("knowledge.get", json{{"id", "a"}})["content"], "new");
}

// A domain upsert rewrites the name of its deleted mirror without reviving it. The text index has
// to stay in step with a row that changes while it is marked deleted.
TEST_F(UpsertTest, ChangingADeletedMirrorKeepsTheTextIndexSound) {
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "ml"}, {"name", "Machine learning"}}}}});
    ok("knowledge.delete_atoms", json{{"ids", {"ml"}}});
    ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "ml"}, {"name", "Deep learning"}}}}});
    EXPECT_NE(atom_column("ml", "deleted_at"), "<null>");
    EXPECT_EQ(atom_column("ml", "name"), "Deep learning");
    // This special insert stores no text: it makes the full-text module verify its index and
    // answer with an error if the index is inconsistent.
    exec("INSERT INTO fts_knowledge(fts_knowledge) VALUES('integrity-check')");
    // Both names hold the word "learning", so an entry left behind by either one would show up in
    // the last query.
    exec("DELETE FROM knowledge_atoms WHERE slug = 'ml'");
    exec("INSERT INTO fts_knowledge(fts_knowledge) VALUES('integrity-check')");
    EXPECT_EQ(text("SELECT COUNT(*) FROM fts_knowledge WHERE fts_knowledge MATCH 'learning'"), "0");
}

TEST_F(UpsertTest, DomainsKeepATaggedMirrorAtom) {
    auto r = ok("knowledge.upsert_domains",
                json{{"domains", {{{"slug", " ml "}, {"name", " Machine learning "}, {"tags", {"x"}}}}}});
    EXPECT_EQ(r.dump(), R"({"created":1,"total":1,"updated":0})");
    // The slug was sent with blanks around it and is found here in its trimmed form.
    const std::string id = text("SELECT id FROM knowledge_domains WHERE slug = 'ml'");
    EXPECT_EQ(text("SELECT tags FROM knowledge_domains WHERE id = ?1", {SqlValue::text(id)}), R"(["x","type:domain"])");
    EXPECT_EQ(text("SELECT members FROM knowledge_domains WHERE id = ?1", {SqlValue::text(id)}), "[]");
    // The two rows differ on purpose: the domain starts as draft while its mirror is reviewed and
    // finalized.
    EXPECT_EQ(text("SELECT status FROM knowledge_domains WHERE id = ?1", {SqlValue::text(id)}), "draft");
    EXPECT_EQ(atom_column("ml", "id"), id);
    EXPECT_EQ(atom_column("ml", "name"), "Machine learning");
    EXPECT_EQ(atom_column("ml", "tags"), R"(["x","type:domain"])");
    EXPECT_EQ(atom_column("ml", "properties"), R"({"members":[]})");
    EXPECT_EQ(atom_column("ml", "status"), "reviewed");
    EXPECT_EQ(atom_column("ml", "finalized"), "1");

    // Lowers the mirror by hand, so that the reviewed status below can come only from the second
    // upsert.
    exec("UPDATE knowledge_atoms SET status = 'draft' WHERE slug = 'ml'");
    r = ok(
        "knowledge.upsert_domains",
        json{{"domains",
              {{{"slug", "ml"}, {"name", "ML"}, {"tags", {"type:domain", "Type:Domain"}}, {"members", {"a", "b"}}}}}});
    EXPECT_EQ(r.dump(), R"({"created":0,"total":1,"updated":1})");
    EXPECT_EQ(atom_column("ml", "id"), id);
    EXPECT_EQ(atom_column("ml", "status"), "reviewed");
    // The marker tag is already in the list and is not added again; the spelling with capitals is
    // kept beside it.
    EXPECT_EQ(atom_column("ml", "tags"), R"(["type:domain","Type:Domain"])");
    EXPECT_EQ(atom_column("ml", "properties"), R"({"members":["a","b"]})");
    EXPECT_EQ(text("SELECT members FROM knowledge_domains WHERE id = ?1", {SqlValue::text(id)}), R"(["a","b"])");

    EXPECT_EQ(fail("knowledge.upsert_domains", json{{"domains", json::array()}}),
              "invalid input: domains list must not be empty");
    // Slug and name are both blank here, and the slug is the one reported, as it is checked first.
    EXPECT_EQ(fail("knowledge.upsert_domains", json{{"domains", {{{"slug", " "}, {"name", " "}}}}}),
              "invalid input: domain slug must not be empty");
    EXPECT_EQ(fail("knowledge.upsert_domains", json{{"domains", {{{"slug", "d"}, {"name", " "}}}}}),
              "invalid input: domain name must not be empty");
}

// The tag "type:domainish" merely begins like the marker, so a prefix match would take this atom
// for a mirror and overwrite the notes.
TEST_F(UpsertTest, ADomainNeverOverwritesAnOrdinaryAtom) {
    ok("knowledge.upsert_atoms",
       json{{"atoms", {atom("ml", {{"content", "my notes"}, {"tags", {"type:domainish"}}})}}});
    EXPECT_EQ(fail("knowledge.upsert_domains",
                   json{{"domains", {{{"slug", "ok"}, {"name", "Ok"}}, {{"slug", "ml"}, {"name", "ML"}}}}}),
              "invalid input: domain slug \"ml\" is already taken by an atom that is not a domain");
    // The domain before it stays; nothing of the refused one is written.
    EXPECT_EQ(text("SELECT group_concat(slug) FROM knowledge_domains"), "ok");
    EXPECT_EQ(atom_column("ml", "content"), "my notes");
    // A deleted ordinary atom still holds its slug.
    ok("knowledge.delete_atoms", json{{"ids", {"ml"}}});
    EXPECT_NE(fail("knowledge.upsert_domains", json{{"domains", {{{"slug", "ml"}, {"name", "ML"}}}}}).find("taken"),
              std::string::npos);
    // A leftover mirror (its domain row gone) is taken over.
    exec("DELETE FROM knowledge_domains WHERE slug = 'ok'");
    // Counted as created because the domain row is new, even though the mirror atom was there
    // before.
    EXPECT_EQ(ok("knowledge.upsert_domains", json{{"domains", {{{"slug", "ok"}, {"name", "Ok again"}}}}})["created"],
              1);
    EXPECT_EQ(atom_column("ok", "name"), "Ok again");
    EXPECT_EQ(text("SELECT COUNT(*) FROM knowledge_domains WHERE slug = 'ok'"), "1");
}

// The trigger lets the domain row of "bad" through and stops the mirror insert that follows, so
// the domain row has to be rolled back. "good" was finished earlier in the same call and keeps
// both of its rows.
TEST_F(UpsertTest, AFailingMirrorWriteTakesBackItsDomainRow) {
    exec(
        "CREATE TRIGGER refuse_mirror BEFORE INSERT ON knowledge_atoms WHEN new.slug = 'bad' BEGIN "
        "SELECT RAISE(ABORT, 'mirror refused'); END");
    const std::string err =
        fail("knowledge.upsert_domains",
             json{{"domains", {{{"slug", "good"}, {"name", "G"}}, {{"slug", "bad"}, {"name", "B"}}}}});
    EXPECT_TRUE(err.starts_with("internal: upsert_domains atom mirror insert: ")) << err;
    EXPECT_NE(err.find("mirror refused"), std::string::npos) << err;
    EXPECT_EQ(text("SELECT group_concat(slug) FROM knowledge_domains"), "good");
    EXPECT_EQ(atom_column("good", "status"), "reviewed");
}

}  // namespace
}  // namespace vantu::knowledge
