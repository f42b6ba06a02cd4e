/*
 * Checks the parsers that turn raw verb parameters into typed values: kinds, relations,
 * strategies, patches, ids and event filters. No runtime or store is involved; the registered
 * kinds are passed in as an argument, so a test can also use an empty set. Parsers return either a
 * value or an error, and `err` turns the error into text for comparison. Event filters take two
 * steps: the raw json must first pass `deserialize_list_params`, and only its result goes to
 * `parse_event_filters`.
 */
#include "vantu/pack_kg/params.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantu/pack_kg/list_params.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;
using S = KindParam::Substrate;

// Gives "<ok>" for a success, so input that was wrongly accepted shows up as a readable mismatch
// instead of an access to a missing error.
template <class T>
std::string err(const std::expected<T, RuntimeError>& r) {
    return r ? "<ok>" : r.error().to_string();
}

TEST(KgParams, KindParameter) {
    const auto kinds = builtin_registered_kinds();
    struct Case {
        std::string text;
        KindParam want;
    };
    // Input is trimmed and case is ignored. A substrate word alone leaves the specific kind empty,
    // while a specific kind also decides the substrate: "task" gives a note. Aliases are stored
    // under their main name, so "paper" becomes "document", "skill" becomes "resource" and "svc"
    // becomes "service".
    const Case cases[] = {
        {"Entity ", {S::Entity, std::nullopt}},
        {"paper", {S::Entity, "document"}},
        {"skill", {S::Entity, "resource"}},
        {"INSIGHT", {S::Note, "insight"}},
        {"task", {S::Note, "task"}},
        {"svc", {S::Entity, "service"}},
        {"Proposal", {S::Proposal, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto r = parse_kind_param(c.text, kinds);
        // Must stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.want) << c.text;
    }
    // With nothing registered only the five substrate words remain, so "task" is refused here
    // although it passed above.
    EXPECT_EQ(err(parse_kind_param("task", RegisteredKinds{})),
              "invalid input: unknown kind task; valid: edge | entity | event | note | proposal");
    // The message repeats the input untrimmed, which is why two spaces precede "Widget". The valid
    // words are sorted, mix substrates with specific kinds, and leave out aliases such as "paper".
    EXPECT_EQ(err(parse_kind_param(" Widget", kinds)),
              "invalid input: unknown kind  Widget; valid: artifact | concept | dataset | decision | document | edge | "
              "entity | event | insight | memory | message | note | observation | org | person | project | proposal | "
              "question | reference | resource | scheduled_event | service | task");
}

TEST(KgParams, GranularKindsAndReconciliation) {
    const auto kinds = builtin_registered_kinds();
    EXPECT_EQ(parse_entity_kind_param("svc", kinds), "service");
    EXPECT_EQ(parse_entity_kind_param("runbook", kinds), "resource");
    // Only entity kinds are offered here; "task" and the other note kinds are listed by the note
    // parser below.
    EXPECT_EQ(err(parse_entity_kind_param("gizmo", kinds)),
              "invalid input: unknown entity_kind gizmo; valid: artifact | concept | dataset | document | org | person "
              "| project | resource | service");
    EXPECT_EQ(err(parse_note_kind_param("idea", kinds)),
              "invalid input: unknown note_kind idea; valid: decision | insight | memory | message | observation | "
              "question | reference | scheduled_event | task");

    EXPECT_EQ(reconcile_entity_kind("concept", "concept", kinds).value(), "concept");
    // Aliases are resolved before the comparison: "paper" becomes "document", so the two values
    // agree.
    EXPECT_EQ(reconcile_entity_kind("document", "paper", kinds).value(), "document");
    // Giving neither value is no error; the result is simply no kind filter.
    EXPECT_EQ(reconcile_entity_kind(std::nullopt, std::nullopt, kinds).value(), std::nullopt);
    EXPECT_EQ(err(reconcile_entity_kind("concept", "document", kinds)),
              "invalid input: kind=concept contradicts entity_kind=document; pick one");
    // When only the specific parameter is given, its value is used.
    EXPECT_EQ(reconcile_note_kind(std::nullopt, "question", kinds).value(), "question");
}

TEST(KgParams, RelationsEventKindsAndStrategies) {
    // Hyphen, missing separator and upper case all lead to the same relation.
    for (auto text : {"depends-on", "dependson", "DEPENDS_ON"})
        EXPECT_EQ(parse_relation_param(text), EdgeRelation::DependsOn);
    EXPECT_EQ(err(parse_relation_param("likes")),
              "invalid input: unknown relation likes; valid: contains | part_of | instance_of | extends | variant_of | "
              "introduced_by | supersedes | derived_from | precedes | depends_on | enables | implements | "
              "competes_with | composed_with | annotates");
    // Event kinds must be written in snake case. The error also carries the message of an inner
    // parser, so only the start of the text is compared.
    EXPECT_EQ(parse_event_kind_param("proposal_created"), EventKind::ProposalCreated);
    EXPECT_TRUE(err(parse_event_kind_param("ProposalCreated"))
                    .starts_with("invalid input: unknown event_kind ProposalCreated: unknown event_kind: "));

    // Strategies need the exact word: neither "Union" nor " append" with a leading space is
    // accepted, whereas kinds are trimmed and matched in any case.
    EXPECT_EQ(parse_merge_strategy("union"), MergeStrategy::Union);
    EXPECT_EQ(err(parse_merge_strategy("Union")),
              "invalid input: unknown strategy Union; use prefer_into | prefer_from | union");
    EXPECT_EQ(err(parse_content_strategy(" append")),
              "invalid input: unknown content_strategy  append; use append | prefer_into | prefer_from");
    EXPECT_EQ(reject_event_mutation().to_string(),
              "invalid input: events are immutable \u2014 create/update/delete are not permitted");
}

TEST(KgParams, PatchesAndMetadata) {
    // The patch parsers take a pointer so that three inputs stay apart: a null pointer means the
    // field was absent, a pointer to json null clears it, and a pointer to a string sets it.
    const json five = 5, null = nullptr, text = "x";
    EXPECT_EQ(err(parse_description_patch(&five)), "invalid input: description must be null or a string, got: 5");
    EXPECT_EQ(err(parse_nullable_string(&five, "name")), "invalid input: name must be null or a string, got: 5");
    EXPECT_EQ(parse_description_patch(&null)->state, NullablePatch::State::Clear);
    EXPECT_EQ(parse_description_patch(nullptr)->state, NullablePatch::State::Absent);
    EXPECT_EQ(parse_description_patch(&text)->value, "x");

    // Metadata has to be an object only when a dependency kind must be stored in it. Without one,
    // the next check passes the array through unchanged.
    EXPECT_EQ(err(check_metadata_object(json::array(), "runtime")), "invalid input: metadata must be a JSON object");
    EXPECT_EQ(check_metadata_object(json::array(), std::nullopt).value(), json::array());
    // Missing metadata is created to hold the dependency kind.
    EXPECT_EQ(check_metadata_object(std::nullopt, "build").value(), (json{{"dependency_kind", "build"}}));
    // A `dependency_kind` already in the metadata wins over the separate parameter, so "own" is
    // kept.
    EXPECT_EQ(check_metadata_object(json{{"dependency_kind", "own"}}, "build").value(),
              (json{{"dependency_kind", "own"}}));
}

TEST(KgParams, IdentifiersAndEventFilters) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Braces, upper case, the urn prefix and missing hyphens are all accepted, and formatting
    // returns the plain lower-case form.
    for (const std::string& form : {std::string("{67E55044-10B1-426F-9247-BB680E5FE0C8}"), "urn:uuid:" + id,
                                    std::string("67e5504410b1426f9247bb680e5fe0c8")}) {
        EXPECT_EQ(format_uuid(parse_uuid_any(form).value()), id) << form;
    }
    EXPECT_TRUE(err(parse_parent_id("abc")).starts_with("invalid input: invalid parent_id abc: "));
    EXPECT_EQ(parse_parent_id(std::nullopt).value(), std::nullopt);

    // Fills many filters at once, with input that still needs cleaning: a padded upper-case
    // substrate, an upper-case outcome and an id in braces.
    auto params = deserialize_list_params({{"kind", "event"},
                                           {"substrate", " NOTE"},
                                           {"outcome", "DENIED"},
                                           {"verb", "create"},
                                           {"verbs", {"link"}},
                                           {"event_kinds", {"audit", "link_created"}},
                                           {"observed", {"{" + id + "}"}},
                                           {"since", 5},
                                           {"actor", "me"}});
    ASSERT_TRUE(params) << params.error();
    auto f = parse_event_filters(*params);
    ASSERT_TRUE(f) << err(f);
    // The single `verb` and the list `verbs` are joined, with the single value first.
    EXPECT_EQ(f->verbs, (std::vector<std::string>{"create", "link"}));
    EXPECT_EQ(f->substrates, std::vector<SubstrateKind>{SubstrateKind::Note});
    EXPECT_EQ(f->outcome, EventOutcome::Denied);
    EXPECT_EQ(f->kinds, (std::vector<EventKind>{EventKind::Audit, EventKind::LinkCreated}));
    EXPECT_EQ(f->observed_ids.size(), 1u);
    // `since` ends up as the lower time bound `created_after`.
    EXPECT_EQ(f->created_after, 5);
    EXPECT_EQ(f->actors, std::vector<std::string>{"me"});

    struct Case {
        json args;
        std::string prefix;
    };
    // The first case has two faults and reports the substrate, which shows that it is checked
    // before the outcome. For id lists the message names only the bad element, not the valid one
    // beside it.
    const Case refusals[] = {
        {{{"kind", "event"}, {"substrate", "edge"}, {"outcome", "nope"}},
         "invalid input: unknown substrate edge; valid: note | entity | event"},
        {{{"kind", "event"}, {"outcome", "nope"}},
         "invalid input: unknown outcome nope; valid: success | denied | error"},
        {{{"kind", "event"}, {"session_id", "zz"}}, "invalid input: invalid session_id zz: "},
        {{{"kind", "event"}, {"observed", {id, "bad"}}}, "invalid input: invalid observed id bad: "},
        {{{"kind", "event"}, {"selected", {"bad"}}}, "invalid input: invalid selected id bad: "},
    };
    for (const auto& c : refusals) {
        auto p = deserialize_list_params(c.args);
        // Reading the raw params succeeds in each case; the refusal must come from the filter
        // parser.
        ASSERT_TRUE(p);
        EXPECT_TRUE(err(parse_event_filters(*p)).starts_with(c.prefix)) << err(parse_event_filters(*p));
    }
}

TEST(KgParams, RequiredValues) {
    // A value that is present passes through unchanged, as "n" does below, while a missing entity
    // kind or relation becomes an error that tells the caller what to supply. A missing note kind
    // is no error and falls back to "observation".
    EXPECT_EQ(err(err_entity_kind_required(std::nullopt)),
              "invalid input: kind=entity requires a specific kind: either "
              "kind=<concept|document|dataset|project|person|org|artifact|service> directly, or kind=entity + "
              "entity_kind=<\u2026>");
    EXPECT_EQ(err(err_link_relation_required(std::nullopt)),
              "invalid input: link requires relation (or links for bulk)");
    EXPECT_EQ(err_entity_name_required("n"), "n");
    EXPECT_EQ(default_note_kind(std::nullopt), "observation");
}

}  // namespace
}  // namespace vantu::kg
