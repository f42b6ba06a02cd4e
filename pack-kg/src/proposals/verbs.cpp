/*
 * Handles the propose, review and withdraw verbs. Each handler reads its parameters through a
 * record spec, checks them, builds an event and hands it with the row change to the helpers in
 * projection_rows. Review and withdraw first resolve the id and read the proposer and status,
 * which gives precise error messages; the update then repeats the status test, because another
 * caller may act in between. An approval goes one step further and runs the apply worker once the
 * review has been recorded.
 */
#include "vantu/pack_kg/proposals.hpp"

#include <fmt/format.h>

#include "../kg_text.hpp"
#include "projection_rows.hpp"
#include "vantu/pack_kg/apply_worker.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/pack_kg/projection.hpp"
#include "vantu/pack_kg/proposal.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::kg {

namespace {

using json = nlohmann::json;
using namespace json_record;

RuntimeError proposal_bad_params(const std::string& message) {
    return RuntimeError::invalid_input("bad params: " + message);
}

// The JSON text of a value, or the writer's message.
std::expected<std::string, std::string> checked_dump(const json& value) {
    // nlohmann's dump throws on strings that are not valid UTF-8. The handlers drop the returned
    // text and use the call only to learn, before anything is written, whether the payload can be
    // serialized.
    try {
        return value.dump();
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A proposal event: substrate entity, aggregate "proposal" and the proposal id.
Event proposal_event(std::string_view namespace_, std::string_view verb, std::string_view actor, EventKind kind,
                     const Uuid& id, json payload) {
    Event event = new_event_with_actor(namespace_, verb, actor, kind);
    event.payload = std::move(payload);
    event.aggregate_kind = "proposal";
    // The aggregate id is the proposal's id, so the created, reviewed and withdrawn events of one
    // proposal share it.
    event.aggregate_id = id;
    return event;
}

// ------------------------------------------------------------------ propose

constexpr Field kProposeFields[] = {
    {"title", FieldType::Text, Presence::Required},
    {"description", FieldType::Text, Presence::Required},
    {"changeset", FieldType::Any, Presence::Required},
    {"reviewers", FieldType::TextList, Presence::Defaulted},
    {"expiry", FieldType::I64},
    {"parent_id", FieldType::Text},
};
// The handler fetches fields by their position in the table, such as text(0) for the title and
// text(5) for parent_id. Reordering or inserting entries means changing those numbers too.
constexpr RecordSpec kProposeSpec{"ProposeParams", kProposeFields};

// ------------------------------------------------------------------- review

constexpr Field kReviewFields[] = {
    {"proposal_id", FieldType::Text, Presence::Required},
    {"decision", FieldType::Text, Presence::Required},
    {"comment", FieldType::Text},
    {"max_new_entries", FieldType::U64},
};
// Read by position in handle_review, with max_new_entries at index 3; it matters only when the
// decision is an approval.
constexpr RecordSpec kReviewSpec{"ReviewParams", kReviewFields};

// Expects text already folded by fold_kind_text and maps it to the canonical word, the new status
// and the two count steps. Both spellings of request_changes give the same result, with neither
// count raised. The views in the result point at string literals, so they outlive `folded`.
std::optional<ReviewChange> match_decision(std::string_view folded) {
    if (folded == "approve") return ReviewChange{"approve", "approved", 1, 0};
    if (folded == "reject") return ReviewChange{"reject", "rejected", 0, 1};
    if (folded == "comment") return ReviewChange{"comment", "", 0, 0};
    if (folded == "request_changes" || folded == "requestchanges")
        return ReviewChange{"request_changes", "changes_requested", 0, 0};
    return std::nullopt;
}

// ----------------------------------------------------------------- withdraw

constexpr Field kWithdrawFields[] = {
    {"proposal_id", FieldType::Text, Presence::Required},
    {"rationale", FieldType::Text},
};
// Read by position in handle_withdraw: 0 is the proposal id and 1 the optional rationale.
constexpr RecordSpec kWithdrawSpec{"WithdrawParams", kWithdrawFields};

}  // namespace

std::expected<json, RuntimeError> handle_propose(const Runtime& runtime, const DispatchContext& ctx,
                                                 const json& params) {
    auto r = read_record(kProposeSpec, params);
    if (!r) return std::unexpected(proposal_bad_params(r.error()));
    // The dereference relies on read_record having refused a record that lacks a field marked
    // Required.
    const std::string title = *r->text(0);
    const std::string description = *r->text(1);
    if (title.empty()) return std::unexpected(RuntimeError::invalid_input("propose requires a non-empty 'title'"));
    if (description.empty())
        return std::unexpected(RuntimeError::invalid_input("propose requires a non-empty 'description'"));

    // The change set is parsed before any write, so a malformed one is reported as invalid input
    // and leaves no proposal behind.
    auto changeset = changeset_from_value(*r->raw(2));
    if (!changeset) return std::unexpected(RuntimeError::invalid_input("invalid changeset: " + changeset.error()));

    const Uuid id = new_uuid_v4();
    auto parent = parse_parent_id(r->text(5));
    if (!parent) return std::unexpected(parent.error());
    // A parent is optional, but a given one must have a row in the caller's own namespace; one
    // that lives in another namespace is reported as not found.
    if (*parent) {
        auto exists = proposal_exists(runtime, **parent, ctx.namespace_);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists)
            return std::unexpected(RuntimeError::invalid_input(
                fmt::format("parent_id {} not found; it must reference an existing proposal", format_uuid(**parent))));
    }

    // The row stores this signed value while the event payload holds its unsigned form: an expiry
    // of -1 stays -1 in the row and becomes 18446744073709551615 in the payload.
    const std::optional<std::int64_t> expiry = r->i64(4);
    ProposalCreatedPayload payload;
    payload.proposal_id = id;
    payload.proposer = ctx.actor.id;
    payload.title = title;
    payload.description = description;
    payload.changeset = std::move(*changeset);
    payload.reviewers = r->texts(3).value_or(std::vector<std::string>{});
    // The payload keeps the same 64 bits read as an unsigned number.
    if (expiry) payload.expiry = static_cast<std::uint64_t>(*expiry);
    payload.parent_id = *parent;
    json payload_json = serialize_proposal_created_payload(payload);
    // Must come before payload_json is moved into the event below, and before created_and_emit, so
    // that a payload that cannot be serialized stops the verb with nothing stored.
    if (auto text = checked_dump(payload_json); !text)
        return std::unexpected(RuntimeError::internal("serialize proposal payload: " + text.error()));

    const Event event = proposal_event(ctx.namespace_, "propose", ctx.actor.id, EventKind::ProposalCreated, id,
                                       std::move(payload_json));
    // The row takes only the title, proposer and expiry from the request; the description, change
    // set, reviewers and parent are kept in the event's payload.
    if (auto done = created_and_emit(runtime, event, ctx.namespace_, id, ctx.actor.id, title, expiry); !done)
        return std::unexpected(done.error());

    json out = json::object();
    out["proposal_id"] = format_uuid(id);
    out["status"] = "open";
    out["proposer"] = ctx.actor.id;
    out["title"] = title;
    return out;
}

std::expected<json, RuntimeError> handle_review(const Runtime& runtime, const DispatchContext& ctx,
                                                const json& params) {
    auto r = read_record(kReviewSpec, params);
    if (!r) return std::unexpected(proposal_bad_params(r.error()));
    const std::string input = *r->text(0);
    const std::string decision_text = *r->text(1);
    const std::optional<std::string> comment = r->text(2);
    const std::optional<std::uint64_t> max_new_entries = r->u64(3);

    // Resolved before the decision is checked, so a bad or ambiguous id is reported first even
    // when the decision is unknown as well.
    auto id = resolve_proposal_prefix(runtime, input, ctx.namespace_);
    if (!id) return std::unexpected(id.error());
    const std::string& reviewer = ctx.actor.id;

    const std::string folded = fold_kind_text(decision_text);
    const auto change = match_decision(folded);
    if (!change)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("unknown decision {}; valid: approve | reject | comment | request_changes", folded)));

    // A full UUID passes the resolver unchecked, so this read is where a proposal that does not
    // exist is noticed.
    auto gate = read_proposal_gate(runtime, "proposals_open.get", *id, ctx.namespace_);
    if (!gate) return std::unexpected(gate.error());
    if (!*gate) return std::unexpected(RuntimeError::not_found("proposal " + input));
    const std::string& status = (*gate)->status;
    // 'applying' is not in this list. A decision on such a proposal is turned away later by the
    // update's own status test, while a comment goes through.
    if (status == "approved" || status == "rejected" || status == "withdrawn" || status == "applied")
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("proposal {} is already {} and cannot be reviewed", input, status)));
    // Only approval is barred: proposers may still comment on, reject or request changes to their
    // own proposal. The actor "local" is exempt and may approve what it proposed.
    if (change->decision == "approve" && reviewer == (*gate)->proposer && reviewer != "local")
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("self-approval is forbidden: proposer {} cannot approve their own proposal", reviewer)));

    json payload = json::object();
    payload["proposal_id"] = format_uuid(*id);
    payload["reviewer"] = reviewer;
    payload["decision"] = change->decision;
    payload["comment"] = comment ? json(*comment) : json(nullptr);
    if (auto text = checked_dump(payload); !text)
        return std::unexpected(RuntimeError::internal("serialize review payload: " + text.error()));
    const Event event =
        proposal_event(ctx.namespace_, "review", reviewer, EventKind::ProposalReviewed, *id, std::move(payload));
    // A comment carries no new status, so the reply repeats the one read above, which may have
    // changed since.
    const std::string reply_status = change->status.empty() ? status : std::string(change->status);

    auto recorded = reviewed_and_emit(runtime, event, ctx.namespace_, *id, *change);
    if (!recorded) return std::unexpected(recorded.error());
    // The gate let this review through, yet the update matched no row, so the status moved in
    // between. No event was written either. Comments are left out because their update does not
    // test the status.
    if (!*recorded && !change->status.empty())
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "proposal {} status changed concurrently; review was not recorded \u2014 the proposal may have been "
            "withdrawn or approved by another reviewer simultaneously",
            input)));

    ApplyOutcome outcome;
    // By now the approval and its event are written; applying the change set is a separate step
    // with its own outcome. For other decisions `outcome` stays as constructed, and the reply
    // below leaves out the apply fields when its error text is empty.
    if (change->decision == "approve") {
        const ProposalApplyWorker worker(runtime.clone());
        auto applied = worker.apply(ctx.namespace_, runtime, *id, max_new_entries);
        if (!applied) return std::unexpected(applied.error());
        outcome = std::move(*applied);
    }

    json out = json::object();
    // Echoes the caller's own spelling, while the event and the row hold the canonical word:
    // "requestchanges" comes back as sent but is stored as "request_changes".
    out["decision"] = decision_text;
    out["proposal_id"] = format_uuid(*id);
    out["reviewer"] = reviewer;
    // After an approval that applied without an error text this stays "approved", and the reply
    // has no "applied" key.
    out["status"] = reply_status;
    // A refused change set: nothing of it was applied, and the reply says so.
    if (!outcome.error.empty()) {
        out["applied"] = false;
        out["error"] = outcome.error;
        // Replaces "approved" with the status the worker reports, so the reply does not claim an
        // approval that no longer stands.
        out["status"] = outcome.status;
        if (outcome.status == "open")
            out["note"] =
                "The approval was recorded but its change set was not applied: nothing of it was written. The "
                "proposal is open again: approve it to try again, or reject or withdraw it to end it.";
    }
    return out;
}

std::expected<json, RuntimeError> handle_withdraw(const Runtime& runtime, const DispatchContext& ctx,
                                                  const json& params) {
    auto r = read_record(kWithdrawSpec, params);
    if (!r) return std::unexpected(proposal_bad_params(r.error()));
    const std::string input = *r->text(0);
    const std::optional<std::string> rationale = r->text(1);

    auto id = resolve_proposal_prefix(runtime, input, ctx.namespace_);
    if (!id) return std::unexpected(id.error());
    const std::string& actor = ctx.actor.id;

    auto gate = read_proposal_gate(runtime, "proposals_open.get_for_withdraw", *id, ctx.namespace_);
    if (!gate) return std::unexpected(gate.error());
    if (!*gate) return std::unexpected(RuntimeError::not_found("proposal " + input));
    // Checked before the status, so another actor gets this refusal whatever state the proposal is
    // in. There is no exemption for "local" here, unlike self-approval.
    if ((*gate)->proposer != actor)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("only the original proposer {} may withdraw this proposal", (*gate)->proposer)));
    const std::string& status = (*gate)->status;
    // 'rejected' is missing from this list but present in the update's, so withdrawing a rejected
    // proposal fails further down with the more general message.
    if (status == "withdrawn" || status == "applying" || status == "applied")
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("proposal {} is already {} and cannot be withdrawn", input, status)));

    json payload = serialize_withdraw_payload(ProposalWithdrawnPayload{*id, actor, rationale});
    if (auto text = checked_dump(payload); !text) return std::unexpected(err_serialize_withdraw_payload(text.error()));
    const Event event =
        proposal_event(ctx.namespace_, "withdraw", actor, EventKind::ProposalWithdrawn, *id, std::move(payload));

    auto recorded = withdrawn_and_emit(runtime, event, ctx.namespace_, *id);
    if (!recorded) return std::unexpected(recorded.error());
    // Reached when the status changed after the gate was read, or when it was 'rejected' all
    // along; the row stays as it was and no event exists.
    if (!*recorded)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("proposal {} is already in a terminal or in-flight state and cannot be withdrawn", input)));

    json out = json::object();
    out["by"] = actor;
    out["proposal_id"] = format_uuid(*id);
    out["status"] = "withdrawn";
    return out;
}

}  // namespace vantu::kg
