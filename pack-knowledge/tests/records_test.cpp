/*
 * Tests the pure parts of the pack without a database: turning SQL rows into atoms and domains and
 * those into JSON, building body text and status filters, and reading verb parameters into typed
 * inputs. Rows are built by hand, so a column can be absent, NULL or of the wrong type. Row
 * readers are lenient with broken JSON text but strict with ids and required columns. Parameter
 * readers take each struct as an object or as an array by position, and on failure return the
 * exact message that callers see after "bad params: ".
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/records.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

SqlRow record_row(std::vector<std::pair<std::string, SqlValue>> columns) { return SqlRow{std::move(columns)}; }

// Content, description, the timestamps and the other optional columns are left out on purpose, so
// that reading the row has to supply their defaults.
SqlRow atom_row(SqlValue id, SqlValue tags, SqlValue properties, SqlValue finalized) {
    return record_row({{"id", std::move(id)},
                       {"namespace", SqlValue::text("local")},
                       {"slug", SqlValue::text("s")},
                       {"name", SqlValue::text("N")},
                       {"tags", std::move(tags)},
                       {"properties", std::move(properties)},
                       {"finalized", std::move(finalized)}});
}

TEST(KnowledgeRecords, RowsReadWithDefaultsAndShowTheirJson) {
    // The id has no hyphens and mixed case, and must come out in lower case with hyphens. The tags
    // column keeps valid JSON of any shape, here an object, and the text "null" becomes a JSON
    // null. A finalized value of 2 reads as false, while 1 below reads as true.
    auto a = Atom::from_row(atom_row(SqlValue::text("0123456789ABCDEF0123456789abcdef"), SqlValue::text(R"({"x":1})"),
                                     SqlValue::text("null"), SqlValue::integer(2)));
    ASSERT_TRUE(a);
    const json j = atom_to_json(*a);
    EXPECT_EQ(j.dump(), R"({"content":"","created_at":0,"description":null,"finalized":false,)"
                        R"("id":"01234567-89ab-cdef-0123-456789abcdef","kind":"atom","name":"N","namespace":"local",)"
                        R"("properties":null,"slug":"s","source_type":null,"source_uri":null,"status":null,)"
                        R"("tags":{"x":1},"updated_at":0})");
    // Tags that don't parse as JSON become an empty array and don't fail the row.
    auto b = Atom::from_row(atom_row(SqlValue::text("01234567-89ab-cdef-0123-456789abcdef"), SqlValue::text("not json"),
                                     SqlValue::null(), SqlValue::integer(1)));
    ASSERT_TRUE(b);
    EXPECT_EQ(atom_to_json(*b)["tags"], json::array());
    EXPECT_TRUE(b->finalized);
    // A malformed id fails the whole row, and so does a row that has an id but lacks the other
    // required columns.
    EXPECT_FALSE(
        Atom::from_row(atom_row(SqlValue::text("nope"), SqlValue::null(), SqlValue::null(), SqlValue::null())));
    EXPECT_FALSE(Atom::from_row(record_row({{"id", SqlValue::text("01234567-89ab-cdef-0123-456789abcdef")}})));

    auto d = Domain::from_row(record_row({{"id", SqlValue::text("{01234567-89ab-cdef-0123-456789abcdef}")},
                                          {"namespace", SqlValue::text("n")},
                                          {"slug", SqlValue::text("d")},
                                          {"name", SqlValue::integer(1)}}));
    EXPECT_FALSE(d);
    // The urn:uuid: form of an id is accepted and printed in the plain form. Unparsable members
    // fall back to an empty list, as tags do. The status column may be present, but the domain's
    // JSON doesn't show it.
    d = Domain::from_row(record_row({{"id", SqlValue::text("urn:uuid:01234567-89ab-cdef-0123-456789abcdef")},
                                     {"namespace", SqlValue::text("n")},
                                     {"slug", SqlValue::text("d")},
                                     {"name", SqlValue::text("D")},
                                     {"members", SqlValue::text("oops")},
                                     {"status", SqlValue::text("draft")}}));
    ASSERT_TRUE(d);
    EXPECT_EQ(domain_to_json(*d).dump(),
              R"({"created_at":0,"description":null,"id":"01234567-89ab-cdef-0123-456789abcdef","kind":"domain",)"
              R"("members":[],"name":"D","namespace":"n","slug":"d","tags":[],"updated_at":0})");
}

TEST(KnowledgeRecords, TextHelpers) {
    EXPECT_EQ(tags_json_text(std::nullopt), "[]");
    EXPECT_EQ(tags_json_text(std::vector<std::string>{}), "[]");
    EXPECT_EQ(tags_json_text(std::vector<std::string>{"a b", "q\"t"}), R"(["a b","q\"t"])");
    // Name, description and content are joined by a blank line, and empty or absent parts are
    // skipped together with their separator. An empty name and description thus give "C", not
    // "\n\n\n\nC".
    Atom a;
    a.name = "N";
    a.content = "C";
    EXPECT_EQ(atom_body_text(a), "N\n\nC");
    a.description = "";
    a.name = "";
    EXPECT_EQ(atom_body_text(a), "C");
    a.description = "D";
    EXPECT_EQ(atom_body_text(a), "D\n\nC");
}

TEST(KnowledgeRecords, StatusFilterClauses) {
    const json blank = "  ";
    const json mixed = json::array({"draft", 5, " "});
    const json number = 3;
    // A null pointer stands for an absent parameter. Absent, blank and wrongly typed values all
    // give an empty list, not an error, and in an array only the usable strings are kept: "draft",
    // 5 and " " leave "draft".
    EXPECT_TRUE(parse_status_list(nullptr).empty());
    EXPECT_TRUE(parse_status_list(&blank).empty());
    EXPECT_TRUE(parse_status_list(&number).empty());
    EXPECT_EQ(parse_status_list(&mixed), std::vector<std::string>{"draft"});

    // The last argument is the number of the first free placeholder, so the clause can follow a
    // query that already uses ?1 to ?3. Statuses to include win over the one to exclude: "x" is
    // not in the clause and not bound.
    auto one = status_filter_clause({"draft"}, std::string("x"), 4);
    EXPECT_EQ(one.sql, " AND status = ?4");
    EXPECT_EQ(one.params, std::vector<std::string>{"draft"});
    auto two = status_filter_clause({"a", "b"}, std::nullopt, 4);
    EXPECT_EQ(two.sql, " AND status IN (?4,?5)");
    // The excluded status is trimmed before it is bound. The IS NULL test is needed because
    // comparing NULL with != is not true in SQL, and rows without a status would drop out.
    auto excluded = status_filter_clause({}, std::string(" draft "), 2);
    EXPECT_EQ(excluded.sql, " AND (status IS NULL OR status != ?2)");
    EXPECT_EQ(excluded.params, std::vector<std::string>{"draft"});
    // A blank exclusion falls back to hiding 'deprecated'. That status is written into the SQL
    // itself, so it takes no placeholder.
    EXPECT_EQ(status_filter_clause({}, std::string("  "), 2).sql, " AND (status IS NULL OR status != 'deprecated')");
    EXPECT_TRUE(status_filter_clause({}, std::nullopt, 2).params.empty());
}

TEST(KnowledgeInputs, AtomAndDomainListsReadObjectsAndArrays) {
    // An empty description stays an empty string, distinct from an absent one, while null tags and
    // a null finalized count as absent. The reader passes a large chunk_size through unchanged and
    // ignores the unknown member.
    auto p = read_upsert_atoms_params(
        json::parse(R"({"namespace":"x","chunk_size":999999,"atoms":[{"slug":"","name":"N","description":"","extra":1,)"
                    R"("properties":"text","tags":null,"finalized":null}]})"));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->atoms.size(), 1u);
    EXPECT_EQ(p->atoms[0].description, "");
    EXPECT_EQ(p->atoms[0].properties, json("text"));
    EXPECT_FALSE(p->atoms[0].tags);
    EXPECT_FALSE(p->atoms[0].finalized);
    EXPECT_EQ(p->chunk_size, 999999u);

    // Both levels use the array form: the outer array is atoms and then chunk_size, the inner one
    // slug and then name. Trailing optional members may be left out.
    auto positional = read_upsert_atoms_params(json::parse(R"([[["s","N"]],10])"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->atoms[0].slug, "s");
    EXPECT_FALSE(positional->atoms[0].content);
    EXPECT_EQ(positional->chunk_size, 10u);

    struct Case {
        const char* input;
        const char* message;
    };
    // A missing required member is named in the object form, but in the array form it shows as a
    // wrong length. For whole numbers, -1 has the right type and a bad value, while 2.5 is already
    // the wrong type. An array that is too long is refused, not cut.
    const Case cases[] = {
        {R"({})", "missing field `atoms`"},
        {R"([])", "invalid length 0, expected struct UpsertAtomsParams with 2 elements"},
        {R"({"atoms":[{"slug":5,"name":"n"}]})", "invalid type: integer `5`, expected a string"},
        {R"({"atoms":[{"slug":"s","name":"n","tags":"t"}]})", "invalid type: string \"t\", expected a sequence"},
        {R"({"atoms":[{"slug":"s","name":"n","finalized":1}]})", "invalid type: integer `1`, expected a boolean"},
        {R"({"atoms":[],"chunk_size":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"atoms":[],"chunk_size":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"atoms":[["s","n",null,null,null,null,null,null,null,null]]})",
         "invalid length 10, expected fewer elements in array"},
        {R"({"atoms":["s"]})", "invalid type: string \"s\", expected struct AtomInput"},
        {R"(3)", "invalid type: integer `3`, expected struct UpsertAtomsParams"},
    };
    for (const auto& c : cases) {
        auto r = read_upsert_atoms_params(json::parse(c.input));
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.message) << c.input;
    }
    EXPECT_TRUE(read_upsert_atoms_params(json::parse(R"({"atoms":[]})")));

    // The brackets stand, from the outside in, for the parameters, the list of domains and one
    // domain.
    auto domains = read_upsert_domains_params(json::parse(R"([[["d","D",null,["t"],["a"]]]])"));
    ASSERT_TRUE(domains) << domains.error();
    EXPECT_EQ(domains->domains[0].members, std::vector<std::string>{"a"});
    EXPECT_EQ(read_upsert_domains_params(json::parse(R"({"domains":[{"slug":"d"}]})")).error(), "missing field `name`");
    EXPECT_EQ(read_upsert_domains_params(json::parse(R"([[["d"]]])")).error(),
              "invalid length 1, expected struct DomainInput with 5 elements");
}

TEST(KnowledgeInputs, FoldCandidatesAndSectionUpdates) {
    // By position a candidate is id, score, size and then the optional members. An integer score
    // is accepted as a float and a negative one is allowed. Content may be any JSON value, but
    // null counts as absent.
    auto c = read_fold_candidates(json::parse(
        R"([{"id":"a","score":1,"size":3},{"id":"b","score":0.1,"size":0,"content":{"text":"x"},"snippet":1},)"
        R"(["c",0.7,12],{"id":"d","score":-2,"size":1,"content":null,"category":"k","information_gain":0.5}])"));
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->size(), 4u);
    EXPECT_EQ((*c)[0].score, 1.0f);
    EXPECT_FALSE((*c)[0].content);
    EXPECT_EQ((*c)[1].score, 0.1f);
    EXPECT_EQ((*c)[1].content, (json{{"text", "x"}}));
    EXPECT_EQ((*c)[2].size, 12u);
    EXPECT_FALSE((*c)[3].content);
    EXPECT_EQ((*c)[3].category, "k");
    EXPECT_EQ((*c)[3].information_gain, 0.5f);

    struct Case {
        const char* input;
        const char* message;
    };
    // The first case lacks both id and score, and the message names id, so missing members are
    // reported in declaration order. A number inside a string is not converted.
    const Case bad_candidates[] = {
        {R"([{"size":1}])", "missing field `id`"},
        {R"([{"id":"a","size":1}])", "missing field `score`"},
        {R"([{"id":"a","score":"0.5","size":1}])", "invalid type: string \"0.5\", expected f32"},
        {R"([{"id":"a","score":1,"size":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"id":"a","score":1,"size":2.5}])", "invalid type: floating point `2.5`, expected u64"},
        {R"([["a",0.7]])", "invalid length 2, expected struct FoldCandidate with 6 elements"},
        {R"({"id":"a"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& bc : bad_candidates) {
        auto r = read_fold_candidates(json::parse(bc.input));
        ASSERT_FALSE(r) << bc.input;
        EXPECT_EQ(r.error(), bc.message) << bc.input;
    }

    // The sort order is signed, so -3 is valid, and it stays unset when left out. A null heading
    // reads as absent, whereas null for the required content is an error.
    auto s = read_section_updates(
        json::parse(R"([{"section_type":"overview","content":"x","heading":null},["examples","y","H",-3]])"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE((*s)[0].heading);
    EXPECT_FALSE((*s)[0].sort_order);
    EXPECT_EQ((*s)[1].sort_order, -3);
    EXPECT_EQ(read_section_updates(json::parse(R"([{"section_type":"o","content":null}])")).error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(read_section_updates(json::parse(R"([{"section_type":"o","content":"c","sort_order":1.5}])")).error(),
              "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(read_section_updates(json::parse(R"([{"content":"c"}])")).error(), "missing field `section_type`");

    auto weights = read_category_weights(json::parse(R"({"b":2,"a":0.5})"));
    // The outer check is for a successful read and the inner one for weights being present. Null
    // input succeeds without weights, so callers must test both.
    ASSERT_TRUE(weights && *weights);
    // The weights are ordered by key, not by input order: "b" is written first, yet "a" comes
    // first.
    EXPECT_EQ((**weights).begin()->first, "a");
    EXPECT_FALSE(*read_category_weights(json()));
    EXPECT_EQ(read_category_weights(json::parse(R"({"a":"x"})")).error(), "invalid type: string \"x\", expected f32");
    EXPECT_EQ(read_category_weights(json::parse("[1]")).error(), "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace vantu::knowledge
