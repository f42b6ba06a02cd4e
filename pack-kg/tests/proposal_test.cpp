/*
 * Checks how proposal changesets and proposal payloads are read from JSON and written back.
 * Reading gives a typed value or an error string, and the error texts are compared whole, so their
 * wording is part of what is tested. Writing brings the accepted spellings into one normal form,
 * and reading that form again must give an equal value. Changesets are handled as json values,
 * while the created payload is read from text, so malformed text is covered there too.
 */
#include "vantu/pack_kg/proposal.hpp"

#include <gtest/gtest.h>

namespace vantu::kg {
namespace {

using nlohmann::json;

// The letters in this id make a change of case visible when it is read and written back.
constexpr const char* kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kB = "00000000-0000-4000-8000-000000000001";

std::string read_error(const json& value) {
    auto r = changeset_from_value(value);
    return r ? "<ok>" : r.error();
}

// Builds an edge step that is valid apart from the given weight, so a test can spoil one field at
// a time. A null weight is accepted, which makes `edge(nullptr)` the neutral starting point.
json edge(json weight) {
    return {{"kind", "add_edge"}, {"source", kA}, {"target", kB}, {"relation", "part_of"}, {"weight", weight}};
}

TEST(KgChangeset, ReaderMessages) {
    const std::string relations =
        "one of `contains`, `part_of`, `instance_of`, `extends`, `variant_of`, `introduced_by`, `supersedes`, "
        "`derived_from`, `precedes`, `depends_on`, `enables`, `implements`, `competes_with`, `composed_with`, "
        "`annotates`";
    json deep = json::array({edge(1.5)});
    // The right side copies `deep` before the assignment replaces it, so the bad edge ends up
    // inside two nested compounds. Its error is expected without any path or prefix.
    deep = {{"kind", "compound"}, {"steps", json::array({{{"kind", "compound"}, {"steps", deep}}})}};
    json bad_relation = edge(nullptr);
    bad_relation["relation"] = "PART_OF";
    // Eight characters are enough to name a record elsewhere, but a changeset needs the full id.
    json short_id = edge(nullptr);
    short_id["source"] = "67e55044";
    // The text keeps its 36 characters with the first hyphen one place late, so the length check
    // passes and the error comes from the characters.
    json hyphen_misplaced = edge(nullptr);
    hyphen_misplaced["source"] = "67e550441-0b1-426f-9247-bb680e5fe0c8";
    struct Case {
        json value;
        std::string message;
    };
    // Weights are held in single precision: 1e39 is above its maximum of about 3.4e38 and turns
    // into inf, so it is refused as not finite rather than out of range. An integer `kind` is
    // refused at the top level, while inside a compound it is read as an index, where 9 exceeds
    // the seven variants. Steps and drafts may also be arrays, and the reported length leaves out
    // the variant name: "merge_entities" with one id has length 1.
    const Case cases[] = {
        {{{"kind", "add_entity"}}, "missing field `entity`"},
        {json::object(), "missing field `kind`"},
        {json::array(), "missing field `kind`"},
        {"add_entity", "invalid type: string \"add_entity\", expected internally tagged enum ProposalChangesetRaw"},
        {{{"kind", "Add_Entity"}},
         "unknown variant `Add_Entity`, expected one of `add_entity`, `update_entity`, `add_edge`, `add_note`, "
         "`merge_entities`, `supersede_entity`, `compound`"},
        {{{"kind", 0}}, "invalid type: integer `0`, expected variant identifier"},
        {edge(1.5), "ProposalChangeset AddEdge weight must be in [0.0, 1.0], got 1.5"},
        {edge(2), "ProposalChangeset AddEdge weight must be in [0.0, 1.0], got 2"},
        {edge(1e39), "ProposalChangeset AddEdge weight must be finite, got inf"},
        {deep, "ProposalChangeset AddEdge weight must be in [0.0, 1.0], got 1.5"},
        {bad_relation, "unknown variant `PART_OF`, expected " + relations},
        {short_id, "expected UUID: 32 hex chars or 36 with hyphens"},
        {hyphen_misplaced, "invalid hex character in UUID"},
        {{{"kind", "add_entity"}, {"entity", {{"kind", "concept"}, {"name", "n"}, {"tags", nullptr}}}},
         "invalid type: null, expected a sequence"},
        {{{"kind", "add_entity"}, {"entity", "x"}}, "invalid type: string \"x\", expected struct EntityDraft"},
        {{{"kind", "compound"}, {"steps", {{{"kind", 9}}}}},
         "invalid value: integer `9`, expected variant index 0 <= i < 7"},
        {{{"kind", "compound"}, {"steps", 1}}, "invalid type: integer `1`, expected a sequence"},
        {json::array({"merge_entities", kA}),
         "invalid length 1, expected struct variant ProposalChangesetRaw::MergeEntities with 2 elements"},
        {json::array({"add_note", json::array({"observation"})}),
         "invalid length 1, expected struct NoteDraft with 4 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.value), c.message) << c.value.dump();
}

TEST(KgChangeset, WritesBackWhatItReads) {
    // Both ends of the range are allowed, as are negative zero and null.
    for (json weight : {json(-0.0), json(0), json(1), json(nullptr)}) EXPECT_EQ(read_error(edge(weight)), "<ok>");

    // Mixes the accepted spellings: `kind` after `steps`, the index 6 for `compound` (the last of
    // seven, counted from 0), an edge as an array, ids in upper case or without hyphens, and a
    // relation as an object with a null value.
    auto c = changeset_from_value(json::parse(R"({"steps": [
        {"kind": "add_entity", "entity": {"kind": "concept", "name": "n", "properties": "p"}},
        {"kind": 6, "steps": [{"kind": "add_note", "note": {"kind": "insight", "content": "c"}},
                              ["add_edge", "67E55044-10B1-426F-9247-BB680E5FE0C8", "00000000000040008000000000000001",
                               {"contains": null}, 0.8]]},
        {"kind": "update_entity", "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
         "patch": {"description": null, "name": null}},
        {"kind": "merge_entities", "into": "67e55044-10b1-426f-9247-bb680e5fe0c8",
         "from": "00000000-0000-4000-8000-000000000001", "extra": 1}
    ], "kind": "compound"})"));
    ASSERT_TRUE(c) << c.error();
    // Counts added entities and notes, including nested ones. Here that is one of each; the edge,
    // the update and the merge add nothing.
    EXPECT_EQ(count_new_entries(*c), 2u);
    const json written = serialize_changeset(*c);
    // Comparing text rather than json also fixes the sorted keys and the number format. The weight
    // 0.8 shows its single-precision value, 0.800000011920929. In the patch a null description is
    // kept, since it clears the field, while a null name is dropped, and so is the unknown
    // `extra`.
    EXPECT_EQ(
        written.dump(),
        R"({"kind":"compound","steps":[{"entity":{"kind":"concept","name":"n","properties":"p"},"kind":"add_entity"},)"
        R"({"kind":"compound","steps":[{"kind":"add_note","note":{"content":"c","kind":"insight"}},)"
        R"({"kind":"add_edge","relation":"contains","source":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
        R"("target":"00000000-0000-4000-8000-000000000001","weight":0.800000011920929}]},)"
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","kind":"update_entity","patch":{"description":null}},)"
        R"({"from":"00000000-0000-4000-8000-000000000001","into":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
        R"("kind":"merge_entities"}]})");
    EXPECT_EQ(changeset_from_value(written), *c);

    // A compound without steps is valid and counts as no new entries.
    auto empty = changeset_from_value({{"steps", json::array()}, {"kind", "compound"}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(count_new_entries(*empty), 0u);
    EXPECT_EQ(serialize_changeset(*empty), (json{{"kind", "compound"}, {"steps", json::array()}}));
    EXPECT_EQ(serialize_changeset(*changeset_from_value(edge(nullptr)))["weight"], nullptr);
}

TEST(KgProposalPayload, ReadAndWrite) {
    // Holds the fields without the outer braces and without `reviewers`, so each case can add its
    // own ending.
    const std::string base = std::string(R"("proposal_id":")") + kA +
                             R"(","proposer":"me","title":"t","description":"d",)"
                             R"("changeset":{"kind":"merge_entities","into":")" +
                             kA + R"(","from":")" + kB + R"("})";
    auto p = deserialize_proposal_created_payload("{" + base + R"(,"reviewers":[],"extra":{}})");
    ASSERT_TRUE(p) << p.error();
    const json written = serialize_proposal_created_payload(*p);
    EXPECT_EQ(written["expiry"], nullptr);
    EXPECT_EQ(written["parent_id"], nullptr);
    EXPECT_FALSE(written.contains("extra"));
    // Five fields come from `base`, then `reviewers`, `expiry` and `parent_id`. The two optional
    // ones are written as null when absent, and `extra` is gone.
    EXPECT_EQ(written.size(), 8u);
    // The written text contains those nulls, so this also shows that null and absent read as the
    // same value.
    EXPECT_EQ(deserialize_proposal_created_payload(written.dump()).value(), *p);

    struct Case {
        std::string text;
        std::string message;
    };
    // `reviewers` is required and null does not stand in for an empty list. A negative expiry has
    // the right type but a bad value, while a fraction has the wrong type. An array is read by
    // position, so in `[1]` the number takes the place of the proposal id, which must be a string.
    const Case cases[] = {
        {"{" + base + "}", "missing field `reviewers`"},
        {"{" + base + R"(,"reviewers":null})", "invalid type: null, expected a sequence"},
        {R"({"proposer":"me"})", "missing field `proposal_id`"},
        {"{" + base + R"(,"reviewers":[],"expiry":-1})", "invalid value: integer `-1`, expected u64"},
        {"{" + base + R"(,"reviewers":[],"expiry":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {"[1]", "invalid type: integer `1`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct ProposalCreatedPayload"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_proposal_created_payload(c.text);
        EXPECT_EQ(r ? "<ok>" : r.error(), c.message) << c.text;
    }
    EXPECT_TRUE(deserialize_proposal_created_payload("{" + base + R"(,"reviewers":[],"expiry":0})"));
    // Text after the closing brace is refused, even if it is a valid object of its own.
    EXPECT_FALSE(deserialize_proposal_created_payload("{" + base + R"(,"reviewers":[]} {})"));

    // A missing reason is written as null rather than left out; comparing the whole object checks
    // that the key is there.
    const json withdrawn = serialize_withdraw_payload({*parse_uuid(kA), "me", std::nullopt});
    EXPECT_EQ(withdrawn, (json{{"by", "me"}, {"proposal_id", kA}, {"reason", nullptr}}));
}

}  // namespace
}  // namespace vantu::kg
