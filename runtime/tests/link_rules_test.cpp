/*
 * Checks the rules that decide which edges may join two records and what metadata those edges
 * carry. Endpoint kinds and a relation are tested against the fixed base list or against a
 * supplied list of rules. The dependency_kind key is first filled in with a default and then, by a
 * separate function, checked, and a last test covers records of another namespace. The records are
 * built in memory with only their kind set, so no store is opened.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantu/runtime/link_rules.hpp"

namespace vantu {
namespace {

using json = nlohmann::json;
using R = EdgeRelation;

// Direction counts as well as the kinds: org contains service is allowed, service contains org is
// not.
TEST(BaseAllowlist, AllowsExactlyItsTriples) {
    // The count catches rows added or dropped that no case below covers, so a deliberate change to
    // the list must change this number too.
    EXPECT_EQ(base_allowlist().size(), 47u);
    struct Case {
        const char* source;
        R relation;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"person", R::InstanceOf, "concept", true},  // through the "*" row
        {"resource", R::InstanceOf, "concept", true}, {"concept", R::InstanceOf, "person", false},
        {"service", R::InstanceOf, "project", true},  {"Concept", R::Contains, "concept", false},  // case matters
        {"concept", R::Contains, "concept", true},    {"org", R::Contains, "service", true},
        {"service", R::Contains, "org", false},       {"artifact", R::DependsOn, "service", true},
        {"project", R::DependsOn, "service", false},  {"dataset", R::Supersedes, "dataset", true},
        {"*", R::Supersedes, "dataset", false},  // "*" is a pattern, not a kind
        {"concept", R::IntroducedBy, "person", true}, {"concept", R::Annotates, "concept", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base_allowlist_allows(c.source, c.relation, c.target), c.allowed)
            << c.source << " " << as_str(c.relation) << " " << c.target;
}

// Checks the data and the lookup separately: no row carries Annotates, and the lookup refuses it
// for the endpoints of each row as well.
TEST(BaseAllowlist, HasNoRowForAnnotates) {
    for (const AllowlistRow& row : base_allowlist()) {
        EXPECT_NE(row.relation, R::Annotates);
        EXPECT_FALSE(base_allowlist_allows(row.source, R::Annotates, row.target));
    }
}

// The other members keep their defaults, which is enough here because the rules compare the record
// type, its kind and the relation.
Entity entity_of(const char* kind) {
    Entity e;
    e.kind = kind;
    return e;
}

Note note_of(const char* kind) {
    Note n;
    n.kind = kind;
    return n;
}

// A rule matches when the relation is equal and both endpoints agree in record type and kind, in
// the rule's direction. One matching rule is enough.
TEST(EdgeRules, MatchSubstrateKindAndRelation) {
    // The task rule stands last, behind another PartOf rule, so its match below shows that the
    // search goes on past a rule that fits only in part.
    const std::vector<EdgeRule> kg = {
        {EdgeEndpoint::entity("person"), EdgeEndpoint::entity("org"), R::PartOf},
        {EdgeEndpoint::entity("person"), EdgeEndpoint::entity("org"), R::InstanceOf},
        {EdgeEndpoint::entity("org"), EdgeEndpoint::entity("org"), R::DependsOn},
        {EdgeEndpoint::note("task"), EdgeEndpoint::entity("org"), R::PartOf},
    };
    const std::optional<ResolvedRecord> person = ResolvedRecord(entity_of("person"));
    const std::optional<ResolvedRecord> org = ResolvedRecord(entity_of("org"));
    // Has the same kind text as the person entity, so only the record type can tell the two apart.
    const std::optional<ResolvedRecord> person_note = ResolvedRecord(note_of("person"));
    const std::optional<ResolvedRecord> task = ResolvedRecord(note_of("task"));
    const std::optional<ResolvedRecord> event = ResolvedRecord(Event{});
    // A lookup that found nothing can take two forms, a record holding monostate or an empty
    // optional, and both must be refused.
    const std::optional<ResolvedRecord> missing = ResolvedRecord(std::monostate{});

    EXPECT_TRUE(matches_edge_rules(kg, R::PartOf, person, org));
    EXPECT_FALSE(matches_edge_rules(kg, R::Contains, person, org));
    EXPECT_FALSE(matches_edge_rules(kg, R::PartOf, org, person));
    EXPECT_FALSE(matches_edge_rules(kg, R::PartOf, person_note, org));  // a note, not an entity
    EXPECT_TRUE(matches_edge_rules(kg, R::PartOf, task, org));
    // An empty rule list allows nothing.
    EXPECT_FALSE(matches_edge_rules({}, R::PartOf, person, org));
    // Each value is tried as source and as target beside a partner that fits the first rule, so
    // the refusal can only come from the value itself.
    for (const auto& gone : {event, missing, std::optional<ResolvedRecord>()}) {
        EXPECT_FALSE(matches_edge_rules(kg, R::PartOf, gone, org));
        EXPECT_FALSE(matches_edge_rules(kg, R::PartOf, person, gone));
    }
}

// The default is chosen from both kinds: service to dataset gives data, service to service gives
// runtime. A value already under the key is kept whatever its type, so 7 stays and is left for
// check_dependency_kind to refuse. Missing metadata becomes an object only if the pair has a
// default; project to service has none, so it stays absent.
TEST(DependencyKind, DefaultsAreAddedOnlyToObjectsWithoutTheKey) {
    struct Case {
        const char* source;
        const char* target;
        std::optional<json> metadata;
        std::optional<json> expected;
    };
    // Absent metadata and a JSON null are different inputs: the first may be replaced by a new
    // object, while the second is a value that is not an object and comes back unchanged, like the
    // array and the text.
    const Case cases[] = {
        {"service", "dataset", std::nullopt, json{{"dependency_kind", "data"}}},
        {"service", "dataset", json{{"dependency_kind", "build"}}, json{{"dependency_kind", "build"}}},
        {"service", "dataset", json{{"dependency_kind", 7}}, json{{"dependency_kind", 7}}},
        {"service", "service", json{{"why", "x"}}, json{{"dependency_kind", "runtime"}, {"why", "x"}}},
        {"project", "project", json::object(), json{{"dependency_kind", "build"}}},
        {"artifact", "project", std::nullopt, json{{"dependency_kind", "tooling"}}},
        {"service", "artifact", std::nullopt, json{{"dependency_kind", "artifact"}}},
        {"project", "service", std::nullopt, std::nullopt},  // no default
        {"project", "service", json{{"a", 1}}, json{{"a", 1}}},
        {"service", "service", json::array({1, 2}), json::array({1, 2})},
        {"service", "service", json(nullptr), json(nullptr)},
        {"service", "service", json("text"), json("text")},
    };
    for (const Case& c : cases) {
        auto got = parse_dependency_kind(c.source, c.target, c.metadata);
        EXPECT_EQ(got, c.expected) << c.source << "->" << c.target << " " << (c.metadata ? c.metadata->dump() : "-");
    }
}

// The key is accepted only on depends_on edges, and its value must be one of the five listed
// strings in exact case, so "Data" fails. Metadata without the key passes for other relations too,
// including an array that merely contains the word, because an array has no keys.
TEST(DependencyKind, CheckTexts) {
    // Wraps any JSON value under the key, so wrong types such as 3 and null can be tried as easily
    // as strings.
    const auto with = [](json v) { return std::optional<json>(json{{"dependency_kind", std::move(v)}}); };
    struct Case {
        R relation;
        std::optional<json> metadata;
        const char* error;  // null when accepted
    };
    const Case cases[] = {
        {R::PartOf, with("build"), "invalid input: dependency_kind is only valid on depends_on edges (got part_of)"},
        {R::DependsOn, with("Data"),
         "invalid input: unknown dependency_kind Data; valid: build | runtime | data | artifact | tooling"},
        {R::DependsOn, with(3), "invalid input: dependency_kind must be a string"},
        {R::DependsOn, with(nullptr), "invalid input: dependency_kind must be a string"},
        {R::PartOf, json{{"other", 1}}, nullptr},
        {R::PartOf, json::array({"dependency_kind"}), nullptr},
        {R::PartOf, std::nullopt, nullptr},
        {R::DependsOn, with("data"), nullptr},
        {R::DependsOn, with("tooling"), nullptr},
    };
    for (const Case& c : cases) {
        auto got = check_dependency_kind(c.relation, c.metadata);
        if (c.error) {
            // Asserted because the next lines read the error, which exists only when the check has
            // failed.
            ASSERT_FALSE(got) << c.error;
            EXPECT_EQ(got.error().kind(), RuntimeError::Kind::InvalidInput);
            EXPECT_EQ(got.error().to_string(), c.error);
        } else {
            EXPECT_TRUE(got) << got.error().to_string();
        }
    }
}

// Names are compared exactly, so "local" and "Local" are different namespaces. The refusal has the
// kind NotFound, so code that branches on the kind handles it like a missing record.
TEST(SameNamespace, OtherNamespacesReadAsNotFound) {
    EXPECT_TRUE(check_same_namespace("team:a", "team:a"));
    auto refused = check_same_namespace("local", "Local");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::NotFound);
    // The words appear twice because the display form puts "not found: " before a message that
    // itself begins with them.
    EXPECT_EQ(refused.error().to_string(), "not found: not found in this namespace");
}

}  // namespace
}  // namespace vantu
