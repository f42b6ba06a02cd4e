/*
 * Pins the spellings that the enum parsers accept, the exact text of their errors, the weight
 * check for added edges and the defaults of new events. The parsers differ on purpose in how
 * lenient they are, so each has its own test with accepted and refused input. The error texts list
 * the valid names in order, so renaming or reordering a value shows up here.
 */
#include <gtest/gtest.h>

#include "vantu/types/enums.hpp"
#include "vantu/types/event.hpp"

namespace vantu {
namespace {

TEST(Enums, NamesRoundTripThroughParsers) {
    // The loop bound below is a literal, so this fails when a kind is added and keeps the loop
    // from missing it. The casts rely on values that run from 0 without gaps.
    ASSERT_EQ(event_kind_names().size(), 26u);
    for (std::size_t i = 0; i < 26; ++i) {
        auto k = static_cast<EventKind>(i);
        EXPECT_EQ(*event_kind_from_str(as_str(k)), k);
    }
    ASSERT_EQ(edge_relation_names().size(), 15u);
    for (std::size_t i = 0; i < 15; ++i) {
        auto r = static_cast<EdgeRelation>(i);
        EXPECT_EQ(*edge_relation_from_str(as_str(r)), r);
    }
    // Eight is the number of names in the valid list that the entity kind test expects.
    for (std::size_t i = 0; i < 8; ++i) {
        auto k = static_cast<EntityKind>(i);
        EXPECT_EQ(*entity_kind_from_str(as_str(k)), k);
    }
    EXPECT_EQ(as_str(EventKind::ProposalWithdrawn), "proposal_withdrawn");
    EXPECT_EQ(as_str(EventKind::ProfileResolutionRecommended), "profile_resolution_recommended");
    EXPECT_EQ(as_str(EventOutcome::Denied), "denied");
}

TEST(Enums, EventKindParser) {
    EXPECT_EQ(*event_kind_from_str(" Entity_Created "), EventKind::EntityCreated);
    // The literal is split because the A of AUDIT is a hex digit and would be read as part of the
    // `\x83` escape.
    EXPECT_EQ(*event_kind_from_str("\xe2\x80\x83"
                                   "AUDIT\n"),
              EventKind::Audit);  // em space
    // A hyphen does not stand for an underscore here, unlike in edge relations.
    auto bad = event_kind_from_str("entity-created");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().domain, "event_kind");
    EXPECT_EQ(bad.error().value, "entity-created");
    EXPECT_TRUE(
        bad.error().to_string().starts_with("unknown event_kind: entity-created. Valid: audit | recall_executed | "));
    EXPECT_TRUE(bad.error().to_string().ends_with(" | proposal_withdrawn"));
}

TEST(Enums, EdgeRelationParser) {
    // Case and the separator do not matter, and a separator may be absent or even a non-ASCII
    // letter.
    for (const char* in : {"Part-Of", "part of", "PARTOF", "part_of", "part\xc3\xa4of"}) {
        auto r = edge_relation_from_str(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, EdgeRelation::PartOf) << in;
    }
    EXPECT_EQ(*edge_relation_from_str("con tains"), EdgeRelation::Contains);
    EXPECT_EQ(*edge_relation_from_str("Depends-On"), EdgeRelation::DependsOn);
    EXPECT_EQ(*edge_relation_from_str("composedWith"), EdgeRelation::ComposedWith);
    // Leniency ends at a doubled underscore after a leading space. The message repeats the input
    // untouched, hence the two spaces after the colon.
    auto bad = edge_relation_from_str(" Part__Of");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "unknown edge_relation:  Part__Of. Valid: contains | part_of | instance_of | extends | variant_of | "
              "introduced_by | supersedes | derived_from | precedes | depends_on | enables | implements | "
              "competes_with | composed_with | annotates");
}

TEST(Enums, EntityKindParser) {
    // Synonyms map to one kind, whatever their case or outer white space.
    const std::pair<const char*, EntityKind> ok[] = {
        {"Paper", EntityKind::Document},    {"CRATE", EntityKind::Project},     {" lab ", EntityKind::Org},
        {"organisation", EntityKind::Org},  {"svc", EntityKind::Service},       {"art", EntityKind::Artifact},
        {"benchmark", EntityKind::Dataset}, {"researcher", EntityKind::Person},
    };
    for (const auto& [in, kind] : ok) EXPECT_EQ(*entity_kind_from_str(in), kind) << in;
    const std::string valid = ". Valid: concept | document | dataset | project | person | org | artifact | service";
    // This parser's message shows the normalized input: "Resource" appears in lower case, and
    // white space alone appears as nothing.
    EXPECT_EQ(entity_kind_from_str("Resource").error().to_string(), "unknown entity_kind: resource" + valid);
    EXPECT_EQ(entity_kind_from_str(" \t ").error().to_string(), "unknown entity_kind: " + valid);
}

TEST(Enums, SubstrateKindParser) {
    EXPECT_EQ(*substrate_kind_from_str("note"), SubstrateKind::Note);
    EXPECT_EQ(*substrate_kind_from_str("Note"), SubstrateKind::Note);
    EXPECT_EQ(*substrate_kind_from_str("Event"), SubstrateKind::Event);
    // Only the lower-case and capitalized spellings pass; nothing is trimmed.
    for (const char* in : {"NOTE", " note", "entities"}) {
        auto bad = substrate_kind_from_str(in);
        ASSERT_FALSE(bad) << in;
        EXPECT_EQ(bad.error().to_string(),
                  std::string("unknown substrate_kind: ") + in + ". Valid: note | entity | event");
    }
}

TEST(Events, AddEdgeWeightCheck) {
    // An empty text means the weight is accepted. Both bounds are included, and -0.0 passes
    // because it compares equal to 0. NaN and the infinities get the message about finiteness, not
    // the one about the range.
    const std::pair<std::optional<float>, std::string> cases[] = {
        {std::nullopt, ""},
        {0.0f, ""},
        {-0.0f, ""},
        {1.0f, ""},
        {0.25f, ""},
        {1.5f, "ProposalChangeset AddEdge weight must be in [0.0, 1.0], got 1.5"},
        {2.0f, "ProposalChangeset AddEdge weight must be in [0.0, 1.0], got 2"},
        {-0.1f, "ProposalChangeset AddEdge weight must be in [0.0, 1.0], got -0.1"},
        {std::nanf(""), "ProposalChangeset AddEdge weight must be finite, got NaN"},
        {INFINITY, "ProposalChangeset AddEdge weight must be finite, got inf"},
        {-INFINITY, "ProposalChangeset AddEdge weight must be finite, got -inf"},
    };
    for (const auto& [w, text] : cases) {
        EXPECT_EQ(check_add_edge_weight(w).value_or(""), text);
    }
}

TEST(Events, ConstructorsFillDefaults) {
    Event a = new_event("ns", "delete", EventKind::NoteDeleted, SubstrateKind::Note);
    // Same arguments as above, so a differing `id` can only come from the constructor.
    Event b = new_event("ns", "delete", EventKind::NoteDeleted, SubstrateKind::Note);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.namespace_, "ns");
    EXPECT_EQ(a.actor, "");
    EXPECT_EQ(a.outcome, EventOutcome::Success);
    EXPECT_EQ(a.payload, nlohmann::json::object());
    EXPECT_EQ(a.payload_schema_version, 1u);
    EXPECT_FALSE(a.target_id || a.session_id || a.aggregate_kind || a.aggregate_id || a.profile_state_version);
    // The bound is in microseconds; a time in milliseconds or seconds would be far below it.
    EXPECT_GT(a.created_at, 1'700'000'000'000'000);
    // Not strictly less, as both calls may fall within the same microsecond.
    EXPECT_LE(a.created_at, b.created_at);

    Event c = new_event_with_actor("ns", "propose", "agent-7", EventKind::ProposalCreated);
    EXPECT_EQ(c.actor, "agent-7");
    // No substrate was passed, so this is the default.
    EXPECT_EQ(c.substrate, SubstrateKind::Entity);
    EXPECT_EQ(c.kind, EventKind::ProposalCreated);
}

}  // namespace
}  // namespace vantu
