/*
 * Opens and settles disputes over a single section of an atom. Both handlers resolve the atom
 * reference to an id, parse the section type, and then change the section's status and the atom's
 * dispute counter in one write unit. A status update that touches no row fails the unit before the
 * counter is reached, which keeps the counter in step with the status changes.
 */
#include "../handlers.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/section_type.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

using FT = jr::FieldType;
using PR = jr::Presence;

// Both tables are read by position, with atom_id at 0 and section_type at 1; index 2 is the reason
// here and the resolution in the adjudicate table.
constexpr jr::Field kChallengeFields[] = {
    {"atom_id", FT::Text, PR::Required},
    {"section_type", FT::Text, PR::Required},
    {"reason", FT::Text, PR::Optional},
};
constexpr jr::Field kAdjudicateFields[] = {
    {"atom_id", FT::Text, PR::Required},
    {"section_type", FT::Text, PR::Required},
    {"resolution", FT::Text, PR::Required},
};
constexpr jr::RecordSpec kChallengeSpec{"ChallengeParams", kChallengeFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kAdjudicateSpec{"AdjudicateParams", kAdjudicateFields, jr::UnknownKeys::Ignore};

// Reports an unknown section type as the caller's mistake, passing on the parser's own message.
std::expected<SectionType, RuntimeError> dispute_section_type(const std::string& text) {
    auto parsed = parse_section_type(text);
    if (!parsed) return std::unexpected(RuntimeError::invalid_input(std::move(parsed.error())));
    return *parsed;
}

}  // namespace

// Turns an id or slug into the id of a live atom. Text that parses as a UUID is looked up only as
// an id, and a lookup without a match becomes a not-found error, so callers that get a value hold
// an existing atom's id.
std::expected<std::string, RuntimeError> resolve_atom_id(const Runtime& runtime, std::string_view ns,
                                                         std::string_view atom_ref) {
    const std::string_view key = trim_unicode_whitespace(atom_ref);
    const bool by_id = parse_uuid_any_form(key).has_value();
    auto id = KnowledgeStore(runtime).live_atom_id(ns, key, by_id,
                                                   by_id ? "resolve_atom_id by id" : "resolve_atom_id by slug");
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return std::unexpected(RuntimeError::not_found("atom not found: " + quoted_input(key)));
    return **id;
}

VerbResult handle_challenge(const Pack&, VerbCall call) {
    auto params = read_params(kChallengeSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    const std::string& ns = call.ctx.namespace_;
    auto atom_id = resolve_atom_id(call.runtime, ns, *params->text(0));
    if (!atom_id) return std::unexpected(std::move(atom_id.error()));
    auto type = dispute_section_type(*params->text(1));
    if (!type) return std::unexpected(std::move(type.error()));
    // The section and the atom's counter change together or not at all.
    auto done = call.runtime.write_unit([&](const Runtime& rt) -> std::expected<void, RuntimeError> {
        // Built on the runtime handed to the unit, not on call.runtime, so that both writes belong
        // to that unit.
        KnowledgeStore store(rt);
        auto changed = store.challenge_section(*atom_id, as_str(*type), "challenge section status");
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Zero changed rows must be an error: returning success would go on to raise the counter
        // for a section that did not change.
        if (*changed == 0)
            return std::unexpected(RuntimeError::invalid_input("section not found, already disputed, or deprecated"));
        return store.add_dispute_count(ns, *atom_id, +1, "challenge dispute_count increment");
    });
    if (!done) return std::unexpected(std::move(done.error()));
    // The reason is only echoed in the reply; neither write above receives it.
    const auto reason = params->text(2);
    return json{
        {"atom_id", *atom_id}, {"reason", reason ? json(*reason) : json(nullptr)}, {"section_type", as_str(*type)}};
}

VerbResult handle_adjudicate(const Pack&, VerbCall call) {
    auto params = read_params(kAdjudicateSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    // Case and outer white space are ignored, so " Accept " is taken as "accept", and the reply
    // shows the normalised form.
    const std::string resolution = ascii_lower(trim_unicode_whitespace(*params->text(2)));
    if (resolution != "accept" && resolution != "reject")
        return std::unexpected(RuntimeError::invalid_input("resolution must be \"accept\" or \"reject\""));
    const std::string& ns = call.ctx.namespace_;
    auto atom_id = resolve_atom_id(call.runtime, ns, *params->text(0));
    if (!atom_id) return std::unexpected(std::move(atom_id.error()));
    auto type = dispute_section_type(*params->text(1));
    if (!type) return std::unexpected(std::move(type.error()));
    // Accepting marks the section verified and rejecting marks it reviewed. The check above leaves
    // only these two cases, so the else branch can only mean "reject".
    const std::string new_status = resolution == "accept" ? "verified" : "reviewed";
    auto done = call.runtime.write_unit([&](const Runtime& rt) -> std::expected<void, RuntimeError> {
        KnowledgeStore store(rt);
        auto changed = store.settle_section(*atom_id, as_str(*type), new_status, "adjudicate section status");
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Stops a repeated adjudication from lowering the counter again: once the section has left
        // the disputed state no row changes, and the unit fails before the decrement.
        if (*changed == 0)
            return std::unexpected(RuntimeError::invalid_input("section not found or not in disputed state"));
        return store.add_dispute_count(ns, *atom_id, -1, "adjudicate dispute_count decrement");
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return json{
        {"atom_id", *atom_id}, {"new_status", new_status}, {"resolution", resolution}, {"section_type", as_str(*type)}};
}

}  // namespace vantu::knowledge
