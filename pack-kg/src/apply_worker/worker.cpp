/*
 * Carries out an approved proposal: apply reads its row, loads the change set from the event that
 * created it, checks the entry limit, claims the row and then runs the steps in one write unit.
 * The row's status is the shared state that keeps concurrent callers apart. It goes from approved
 * to applying to applied, while refused tries to move it back to open when the change set is
 * turned down. Success and refusal both end in an attempt to record a proposal_applied event, but
 * a storage error while reading or claiming the row goes straight back to the caller.
 */
#include "vantu/pack_kg/apply_worker.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "steps.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/proposal.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {
namespace {

constexpr std::string_view kWorkerLogTarget = "vantu_pack_kg::apply_worker::worker";
constexpr std::string_view kApplier = "system:propose-apply";

// ------------------------------------------------------------ the outcome event

struct AppliedOk {
    std::vector<Uuid> created_records;
};
// The count is 0 where emit_failed builds this, because a refused change set either never started
// or was taken back together with its write unit.
struct AppliedFailed {
    std::string error;
    std::uint32_t applied_step_count = 0;
};
using ApplyResult = std::variant<AppliedOk, AppliedFailed>;

// The outcome is the single key of the object: {"success": {"created_records": [...]}} or
// {"failed": {"applied_step_count": 0, "error": "..."}}. Ids keep the order in which the steps
// returned them.
nlohmann::json result_json(const ApplyResult& result) {
    if (const auto* ok = std::get_if<AppliedOk>(&result)) {
        nlohmann::json ids = nlohmann::json::array();
        for (const Uuid& id : ok->created_records) ids.push_back(format_uuid(id));
        return {{"success", {{"created_records", std::move(ids)}}}};
    }
    const auto& failed = std::get<AppliedFailed>(result);
    return {{"failed", {{"applied_step_count", failed.applied_step_count}, {"error", failed.error}}}};
}

// Records the outcome of one application as a `proposal_applied` event. Never
// fails the caller: a failure is logged and the event is lost.
void emit_proposal_applied(const Runtime& rt, std::string_view ns, const Uuid& proposal_id, const ApplyResult& result) {
    const std::string id = format_uuid(proposal_id);
    nlohmann::json payload = {{"proposal_id", id},
                              {"applied_at", now_micros()},
                              {"applied_by", std::string(kApplier)},
                              {"result", result_json(result)}};
    // A trial run whose text is thrown away. nlohmann::json throws from dump when a string is not
    // valid UTF-8, and an error text carried in the payload could hold one, so the exception is
    // met here and not while the event is being stored.
    try {
        (void)payload.dump();
    } catch (const nlohmann::json::exception& e) {
        log_warn(kWorkerLogTarget, "ProposalApplyWorker: failed to serialize ProposalAppliedPayload",
                 {{"proposal_id", id}, {"error", e.what()}});
        return;
    }
    Event event = new_event(std::string(ns), "propose-apply", EventKind::ProposalApplied, SubstrateKind::Entity);
    event.actor = std::string(kApplier);
    event.payload = std::move(payload);
    event.aggregate_kind = "proposal";
    event.aggregate_id = proposal_id;

    // The store is opened through rt, so the caller's choice of runtime decides whether the event
    // belongs to a write unit: apply passes tx on success, refused passes runtime_.
    auto store = rt.event_store(ns);
    if (!store) {
        log_warn(kWorkerLogTarget, "ProposalApplyWorker: could not get event store to emit ProposalApplied",
                 {{"proposal_id", id}});
        return;
    }
    if (auto appended = (*store)->append_event(std::move(event)); !appended)
        log_warn(kWorkerLogTarget, "ProposalApplyWorker: failed to emit ProposalApplied event (non-fatal)",
                 {{"proposal_id", id}, {"error", appended.error().to_string()}});
}

void emit_failed(const Runtime& rt, std::string_view ns, const Uuid& proposal_id, const RuntimeError& error) {
    emit_proposal_applied(rt, ns, proposal_id, AppliedFailed{error.to_string(), 0});
}

// ------------------------------------------------------------ the proposal row

std::string column_text(const SqlRow& row, std::string_view name) {
    // A missing column and a value that is not text both read as an empty string. That equals no
    // status word, so apply treats such a row as not approved.
    const SqlValue* v = row.get(name);
    const std::string* text = v ? v->as_text() : nullptr;
    return text ? *text : std::string();
}

std::int64_t column_integer(const SqlRow& row, std::string_view name) {
    const SqlValue* v = row.get(name);
    const std::int64_t* number = v ? v->as_integer() : nullptr;
    return number ? *number : 0;
}

// One status move of the proposal's row, guarded by the status it leaves.
SqlStatement status_move(std::string_view label, std::string_view to, std::string_view from, const std::string& id,
                         std::string_view ns) {
    // The two status words are formatted into the statement text, so they must stay fixed words
    // chosen in this file; the id and namespace are bound instead. The bound list must keep the
    // order time, id, namespace to match ?1, ?2 and ?3. With the old status in the WHERE clause,
    // the update changes no row once another caller has moved it.
    return SqlStatement{fmt::format("UPDATE proposals_open SET status = '{}', updated_at = ?1 WHERE proposal_id = ?2 "
                                    "AND namespace = ?3 AND status = '{}'",
                                    to, from),
                        {SqlValue::integer(now_micros()), SqlValue::text(id), SqlValue::text(std::string(ns))},
                        std::string(label)};
}

// The number handed back is the count of changed rows, which callers compare with 1. A 0 means
// that the row no longer had the expected status; it is not reported as an error here.
SqlResult<std::uint64_t> run_status_move(const Runtime& rt, SqlStatement statement) {
    auto writer = rt.sql_access()->writer();
    if (!writer) return std::unexpected(std::move(writer.error()));
    return (*writer)->execute(std::move(statement));
}

// The change set of the proposal, from the newest `proposal_created` event
// that names it.
std::expected<ProposalChangeset, RuntimeError> load_changeset(const Runtime& rt, std::string_view ns,
                                                              const Uuid& proposal_id) {
    auto store = rt.event_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    EventFilter filter;
    filter.kinds = {EventKind::ProposalCreated};
    filter.proposal_id = proposal_id;
    // A page of one from offset 0 yields the newest event only as long as query_events lists the
    // newest first.
    auto page = (*store)->query_events(filter, PageRequest{0, 1});
    if (!page) return std::unexpected(RuntimeError(std::move(page.error())));
    if (page->items.empty())
        return std::unexpected(
            RuntimeError::not_found("ProposalCreated event not found for proposal_id " + format_uuid(proposal_id)));
    auto payload = deserialize_proposal_created_payload(page->items.front().payload.dump());
    if (!payload)
        return std::unexpected(
            RuntimeError::internal("failed to deserialize ProposalCreated payload: " + payload.error()));
    return std::move(payload->changeset);
}

}  // namespace

// The clone has to be taken before the argument is moved away. Members are initialised in
// declaration order, so runtime_ must stay declared ahead of projection_.
ProposalApplyWorker::ProposalApplyWorker(Runtime runtime)
    : runtime_(runtime.clone()), projection_(std::move(runtime)) {}

// Ends a failed attempt: records the failure, then tries to reopen the row. The caller must pass
// the status that the row holds at that moment, "approved" before the claim and "applying" after
// it, or the guarded update matches nothing.
ApplyOutcome ProposalApplyWorker::refused(std::string_view ns, const Uuid& proposal_id, std::string_view from,
                                          const RuntimeError& error) const {
    const std::string id = format_uuid(proposal_id);
    emit_failed(runtime_, ns, proposal_id, error);
    // The outcome starts with the status being left and turns to "open" once the update reports
    // one changed row, so a failed or missed reopen still shows in the result.
    ApplyOutcome out{false, error.to_string(), std::string(from)};
    auto reopened =
        run_status_move(projection_, status_move("projection_worker.proposals_open.reopen", "open", from, id, ns));
    if (!reopened)
        log_warn(kWorkerLogTarget,
                 fmt::format("ProposalApplyWorker: failed to reopen the proposal after a refused change set — "
                             "proposal may be stuck in '{}'",
                             from),
                 {{"proposal_id", id}, {"error", reopened.error().to_string()}});
    else if (*reopened == 1)
        out.status = "open";
    return out;
}

// Gives an error for trouble with the row itself, a default outcome when there is nothing to do,
// and a refusal when the change set cannot be applied. Here caller supplies just the registered
// kinds; the writes go through this worker's own runtimes.
std::expected<ApplyOutcome, RuntimeError> ProposalApplyWorker::apply(
    std::string_view namespace_, const Runtime& caller, const Uuid& proposal_id,
    std::optional<std::uint64_t> max_new_entries) const {
    const std::string id = format_uuid(proposal_id);
    const std::string ns(namespace_);

    auto reader = projection_.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(std::move(reader.error())));
    auto row = (*reader)->query_row(SqlStatement{
        "SELECT proposal_id, proposer, status, approve_count, reject_count FROM proposals_open WHERE proposal_id = ?1 "
        "AND namespace = ?2",
        {SqlValue::text(id), SqlValue::text(ns)},
        "projection_worker.proposals_open.get"});
    // Lets go of the reader once the row is read, so that it is not held through the claim and the
    // write unit.
    reader->reset();
    if (!row) return std::unexpected(RuntimeError(std::move(row.error())));
    if (!*row) return ApplyOutcome{};
    // A single rejection stops an approved proposal: with reject_count 0 it goes on, with 1 it
    // ends here without an event or a status change.
    if (column_text(**row, "status") != "approved" || column_integer(**row, "reject_count") >= 1) return ApplyOutcome{};

    auto changeset = load_changeset(runtime_, ns, proposal_id);
    if (!changeset) return refused(ns, proposal_id, "approved", changeset.error());
    // Counting before the claim turns away an oversized change set before a step runs. With a
    // limit of 5, a change set of 5 new entries passes and one of 6 is refused with both numbers
    // in the error.
    if (max_new_entries) {
        const std::uint64_t wanted = count_new_entries(*changeset);
        if (wanted > *max_new_entries)
            return refused(ns, proposal_id, "approved",
                           RuntimeError(RuntimeError::WriteBudgetExceeded{*max_new_entries, wanted}));
    }

    // The status read above may be stale by now, so the update tests it again. If two callers both
    // saw "approved", the first changes one row and the second finds "applying" and changes none,
    // so the steps run once.
    auto claimed = run_status_move(
        projection_, status_move("projection_worker.proposals_open.pre_apply_cas", "applying", "approved", id, ns));
    if (!claimed) return std::unexpected(RuntimeError(std::move(claimed.error())));
    if (*claimed != 1) {
        log_debug(kWorkerLogTarget,
                  "ProposalApplyWorker: pre-apply CAS missed — proposal already in non-approved state (withdrawn or "
                  "applied concurrently); skipping",
                  {{"proposal_id", id}});
        return ApplyOutcome{};
    }

    // The steps, the outcome event and the move to "applied" commit as one
    // unit: a failing step (or commit) takes back everything the change set
    // wrote, and no other request sees any of it before the commit.
    const RegisteredKinds kinds = apply::caller_kinds(caller);
    apply::WriteBudget budget{max_new_entries, 0};
    auto applied = runtime_.write_unit([&](const Runtime& tx) -> std::expected<void, RuntimeError> {
        apply::StepContext ctx{tx, ns, kinds, budget};
        auto created = apply::apply_step(*changeset, ctx);
        if (!created) return std::unexpected(std::move(created.error()));
        // Must go through tx: recorded through runtime_, the success event would not be part of
        // the unit and could outlive a failed commit.
        emit_proposal_applied(tx, ns, proposal_id, AppliedOk{std::move(*created)});
        auto moved =
            run_status_move(tx, status_move("projection_worker.proposals_open.applied", "applied", "applying", id, ns));
        // Neither a failed nor a missed move ends the unit. Both are logged and the lambda still
        // returns success, so the records are kept.
        if (!moved)
            log_warn(kWorkerLogTarget,
                     "ProposalApplyWorker: projection update failed after successful apply (non-fatal)",
                     {{"proposal_id", id}, {"error", moved.error().to_string()}});
        else if (*moved != 1)
            log_warn(kWorkerLogTarget,
                     "ProposalApplyWorker: CAS missed on applied projection update — unexpected; KG mutations "
                     "committed but status may not reflect 'applied'",
                     {{"proposal_id", id}});
        return {};
    });
    if (applied) return ApplyOutcome{true, "", "applied"};
    // The claim was made outside the unit and outlives its rollback, so "applying" is the status
    // to leave. The failure event is written after the unit has ended and is therefore not taken
    // back with the steps.
    return refused(ns, proposal_id, "applying", applied.error());
}

}  // namespace vantu::kg
