/*
 * Pins the fixed tables of the kg vocabulary: entity types, the kind parsers and the relations
 * allowed between kinds. The functions are called directly, without a runtime or storage. Row
 * counts and whole error texts are compared, so an added type, alias or edge rule shows up here
 * and needs its numbers and lists updated.
 */
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/link_rules.hpp"

#include <gtest/gtest.h>

namespace vantu::kg {
namespace {

// Success gives a marker that matches no expected error, so the value is never read as an error.
std::string error_text(const std::expected<std::optional<std::string>, RuntimeError>& r) {
    return r ? "<ok>" : r.error().to_string();
}

// An alias can be looked up with its kind in front, and only under the kind it belongs to: "algo"
// is found for concept but not for document.
TEST(KgVocabulary, RegistryHoldsBareAndQualifiedKeys) {
    const auto& reg = entity_type_registry();
    EXPECT_EQ(reg.rows().size(), 48u);
    EXPECT_EQ(reg.key_count(), 150u);
    EXPECT_TRUE(reg.find("concept:algo"));
    EXPECT_TRUE(reg.find("project:lib"));
    EXPECT_FALSE(reg.find("document:algo"));
}

// Without a type the kind is not checked at all, so "no such kind" passes. With one, surrounding
// spaces and case are ignored and aliases become the canonical name, as "preprint" becomes
// "paper". A type of another kind is refused differently from an unknown one.
TEST(KgVocabulary, EntityTypeValidation) {
    struct Case {
        std::string kind;
        std::optional<std::string> type;
        std::string result;  // canonical name, "" for absent, or the error text
    };
    const Case cases[] = {
        {"no such kind", std::nullopt, ""},
        {"document", " PAPER ", "paper"},
        {"document", "preprint", "paper"},
        {"concept", "MODEL", "model_family"},
        {"document", "BLOG", "blog_post"},
        {"svc", "db", "database"},
        {"concept", "paper",
         "invalid input: entity_type paper belongs to document, not concept; valid types for concept: algorithm | "
         "architecture | design_pattern | mathematical_operation | metric | model_family | objective | research_gap | "
         "technique | theory"},
        {"document", "algo",
         "invalid input: entity_type algo belongs to concept, not document; valid types for document: blog_post | "
         "book | documentation | paper | report | specification | thesis"},
        {"concept", "Widget",
         "invalid input: unknown entity_type Widget for concept; valid: algorithm | architecture | design_pattern | "
         "mathematical_operation | metric | model_family | objective | research_gap | technique | theory"},
        {"person", "widget", "invalid input: unknown entity_type widget for person; valid: (none registered)"},
        {"resource", "tool", "invalid input: unknown entity kind resource"},
        {"skill", "tool", "invalid input: unknown entity kind skill"},
    };
    for (const auto& c : cases) {
        auto r = validate_entity_type(c.kind, c.type);
        if (r) {
            // Names and error texts share one expected field, so a case that is accepted or
            // refused against expectation fails on the comparison.
            EXPECT_EQ(r->value_or(""), c.result) << c.kind;
        } else {
            EXPECT_EQ(error_text(r), c.result) << c.kind;
        }
    }
}

TEST(KgVocabulary, KindParsers) {
    struct Case {
        std::string text;
        std::optional<std::size_t> kind;
    };
    // The numbers are positions, from 0, in the list of valid kinds quoted below: "paper" gives 1
    // for document and "skill" gives 8 for resource. "svc" is refused here, though the type check
    // above accepts it as a kind.
    const Case entity_cases[] = {
        {"TEMPLATE", 8},   {"  skill", 8},        {"atom", 8},           {"Organisation", 5},
        {"researcher", 4}, {"svc", std::nullopt}, {"art", std::nullopt}, {"paper", 1},
    };
    for (const auto& c : entity_cases) {
        auto r = parse_kg_entity_kind(c.text);
        // Turns a refusal into an empty optional, so both outcomes compare with the table.
        EXPECT_EQ(r ? std::optional<std::size_t>(*r) : std::nullopt, c.kind) << c.text;
    }
    // The text quotes the word after trimming and lower-casing, not as it was given.
    EXPECT_EQ(parse_kg_entity_kind(" Svc ").error().to_string(),
              "unknown entity_kind: svc. Valid: concept | document | dataset | project | person | org | artifact | "
              "service | resource");
    EXPECT_EQ(parse_kg_note_kind(" Insight"), 1u);
    EXPECT_FALSE(parse_kg_note_kind("note"));
    EXPECT_FALSE(parse_kg_note_kind("observations"));
}

TEST(KgVocabulary, RelationTable) {
    // The sum covers the base rules and the pack's own, so a row added to either one changes it.
    EXPECT_EQ(base_allowlist().size() + kg_edge_rules().size(), 54u);
    using V = std::vector<std::string>;
    EXPECT_EQ(valid_relations_for("person", "org"), (V{"instance_of", "part_of"}));
    EXPECT_EQ(valid_relations_for("service", "concept"), (V{"enables", "implements", "instance_of"}));
    EXPECT_EQ(valid_relations_for("person", "person"), V{});
    // Kinds compare exactly: only the any-source row matches a capitalised source.
    EXPECT_EQ(valid_relations_for("Concept", "concept"), V{"instance_of"});
    EXPECT_EQ(valid_relations_for("org", "org"), (V{"contains", "depends_on", "enables", "part_of", "precedes"}));

    // The message lists the same relations as the lookup for person and org above; a pair without
    // relations gets a sentence of its own instead of an empty list.
    EXPECT_EQ(invalid_relation_text(EdgeRelation::Extends, "person", "org"),
              "Invalid relation extends for person\u2192org. Valid relations: instance_of, part_of");
    EXPECT_EQ(invalid_relation_text(EdgeRelation::Extends, "person", "person"),
              "Invalid relation extends for person\u2192person. No valid relations exist for person\u2192person in "
              "the current edge rules.");
}

}  // namespace
}  // namespace vantu::kg
