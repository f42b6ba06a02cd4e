/*
 * Reads and writes rows of `proposals_open` and pairs each write with the event that reports it.
 * Reads use a reader of their own before the write unit starts, so their answer can be out of date
 * when the write runs. Updates that change the status therefore test it again in their WHERE
 * clause, and the number of changed rows tells whether they still applied. change_and_emit appends
 * the event only when exactly one row changed, so an update that came too late leaves no event.
 */
#include "projection_rows.hpp"

#include <fmt/format.h>

#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/pack_kg/projection.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {

namespace {

// Copies the label into the statement, so the caller's view need not outlive the call.
SqlStatement statement(std::string sql, std::vector<SqlValue> params, std::string_view label) {
    return SqlStatement{std::move(sql), std::move(params), std::string(label)};
}

// Keeps three results apart: an error when the reader or the query fails, an empty optional when
// no row matches, and the row itself. Callers must test both layers before they use the row.
std::expected<std::optional<SqlRow>, RuntimeError> query_row(const Runtime& runtime, SqlStatement st) {
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(reader.error()));
    auto row = (*reader)->query_row(std::move(st));
    if (!row) return std::unexpected(RuntimeError(row.error()));
    return std::move(*row);
}

// The projection change and, when it changed exactly one row, the event, as
// one unit; true when both were written.
std::expected<bool, RuntimeError> change_and_emit(const Runtime& runtime, SqlStatement change, const Event& event) {
    // Both the writer and the event store are taken from `tx`, not from `runtime`; that is what
    // ties the row change and the event to the same unit.
    return runtime.write_unit([&](const Runtime& tx) -> std::expected<bool, RuntimeError> {
        auto writer = tx.sql_access()->writer();
        if (!writer) return std::unexpected(RuntimeError(writer.error()));
        auto changed = (*writer)->execute(std::move(change));
        if (!changed) return std::unexpected(RuntimeError(changed.error()));
        // Zero changed rows means the WHERE clause matched nothing, for example because the status
        // has moved on. That is an answer and not an error, so it returns before the event store
        // is opened.
        if (*changed != 1) return false;
        // The store is chosen by the event's own namespace while the statement carries the one it
        // was given, so callers must build both from the same namespace.
        auto events = tx.event_store(event.namespace_);
        if (!events) return std::unexpected(std::move(events.error()));
        if (auto appended = (*events)->append_event(event); !appended)
            return std::unexpected(RuntimeError(appended.error()));
        return true;
    });
}

}  // namespace

std::string row_text(const SqlRow& row, std::string_view column, std::string_view fallback) {
    const SqlValue* v = row.get(column);
    // A missing column and a value that is not text both end as a null pointer here, and so both
    // take the fallback.
    const std::string* t = v ? v->as_text() : nullptr;
    return t ? *t : std::string(fallback);
}

std::expected<Uuid, RuntimeError> resolve_proposal_prefix(const Runtime& runtime, std::string_view input,
                                                          std::string_view namespace_) {
    // A full UUID is returned without a look at the table, so success does not prove that the
    // proposal exists. The review and withdraw verbs find that out when they read the gate.
    if (auto full = parse_uuid_any(input)) return *full;
    if (!is_hex_prefix(input))
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("invalid proposal_id {}: must be a full UUID or 8-char hex prefix", input)));
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(reader.error()));
    // LIMIT 2 is enough to tell no match, one match and several apart without fetching them all.
    // The namespace condition keeps proposals of other namespaces from making a prefix ambiguous.
    auto rows = (*reader)->query_all(
        statement("SELECT proposal_id FROM proposals_open WHERE proposal_id LIKE ?1 AND namespace = ?2 LIMIT 2",
                  {SqlValue::text(std::string(input) + "%"), SqlValue::text(std::string(namespace_))},
                  "proposals_open.resolve_prefix"));
    if (!rows) return std::unexpected(RuntimeError(rows.error()));
    if (rows->empty())
        return std::unexpected(RuntimeError::not_found(fmt::format("no proposal matches prefix: {}", input)));
    if (rows->size() > 1)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("ambiguous proposal prefix {}: matches multiple proposals; use full UUID", input)));
    const std::string stored = row_text((*rows)[0], "proposal_id", "");
    auto id = parse_uuid(stored);
    if (!id) return std::unexpected(RuntimeError::internal("stored proposal_id is invalid: " + id.error().to_string()));
    return *id;
}

std::expected<std::optional<ProposalGate>, RuntimeError> read_proposal_gate(const Runtime& runtime,
                                                                            std::string_view label, const Uuid& id,
                                                                            std::string_view namespace_) {
    auto row = query_row(runtime,
                         statement("SELECT proposer, status FROM proposals_open WHERE proposal_id = ?1 AND "
                                   "namespace = ?2",
                                   {SqlValue::text(format_uuid(id)), SqlValue::text(std::string(namespace_))}, label));
    if (!row) return std::unexpected(row.error());
    // No row is a successful read with an empty optional; the verbs turn it into their own
    // not-found error.
    if (!*row) return std::optional<ProposalGate>{};
    return ProposalGate{row_text(**row, "proposer", ""), row_text(**row, "status", "open")};
}

// Only the presence of a row counts, not its status, so a withdrawn or rejected proposal still
// exists for this check.
std::expected<bool, RuntimeError> proposal_exists(const Runtime& runtime, const Uuid& id, std::string_view namespace_) {
    auto row =
        query_row(runtime, statement("SELECT status FROM proposals_open WHERE proposal_id = ?1 AND namespace = ?2",
                                     {SqlValue::text(format_uuid(id)), SqlValue::text(std::string(namespace_))},
                                     "proposals_open.validate_parent_id"));
    if (!row) return std::unexpected(row.error());
    return row->has_value();
}

std::expected<bool, RuntimeError> reviewed_and_emit(const Runtime& runtime, const Event& event,
                                                    std::string_view namespace_, const Uuid& id,
                                                    const ReviewChange& change) {
    const std::int64_t now = now_micros();
    SqlStatement update;
    // A comment decides nothing, so this update leaves the status and the approve and reject
    // counts alone. It has no status condition either, so it still lands if the status changes
    // after the caller's check.
    if (change.status.empty()) {
        update = statement(
            "UPDATE proposals_open SET updated_at = ?1, last_decision = ?2, review_count = review_count + 1 "
            "WHERE proposal_id = ?3 AND namespace = ?4",
            {SqlValue::integer(now), SqlValue::text(std::string(change.decision)), SqlValue::text(format_uuid(id)),
             SqlValue::text(std::string(namespace_))},
            "projection_worker.reviewed_and_emit.comment");
    } else {
        // The status test and the change are one statement, so of two approvals racing on an open
        // row the first sets 'approved' and the second matches no row and yields false.
        // 'changes_requested' is not in the list, so such a proposal can still be reviewed again.
        update = statement(
            "UPDATE proposals_open SET status = ?1, updated_at = ?2, last_decision = ?3, review_count = review_count "
            "+ 1, approve_count = approve_count + ?4, reject_count = reject_count + ?5 WHERE proposal_id = ?6 AND "
            "namespace = ?7 AND status NOT IN ('applied', 'applying', 'withdrawn', 'rejected', 'approved')",
            {SqlValue::text(std::string(change.status)), SqlValue::integer(now),
             SqlValue::text(std::string(change.decision)), SqlValue::integer(change.approvals),
             SqlValue::integer(change.rejections), SqlValue::text(format_uuid(id)),
             SqlValue::text(std::string(namespace_))},
            "projection_worker.reviewed_and_emit.cas");
    }
    return change_and_emit(runtime, std::move(update), event);
}

std::expected<bool, RuntimeError> withdrawn_and_emit(const Runtime& runtime, const Event& event,
                                                     std::string_view namespace_, const Uuid& id) {
    // Unlike the review update, this list does not hold 'approved': an approved proposal can be
    // withdrawn until its status becomes 'applying'.
    return change_and_emit(
        runtime,
        statement(
            "UPDATE proposals_open SET status = 'withdrawn', updated_at = ?1 WHERE proposal_id = ?2 AND namespace = ?3 "
            "AND status NOT IN ('applied', 'applying', 'withdrawn', 'rejected')",
            {SqlValue::integer(now_micros()), SqlValue::text(format_uuid(id)), SqlValue::text(std::string(namespace_))},
            "projection_worker.withdrawn_and_emit.cas"),
        event);
}

std::expected<void, RuntimeError> created_and_emit(const Runtime& runtime, const Event& event,
                                                   std::string_view namespace_, const Uuid& id,
                                                   std::string_view proposer, std::string_view title,
                                                   std::optional<std::int64_t> expiry) {
    // One clock reading serves both times through ?5, so a new row has equal created_at and
    // updated_at. The review counters are not set here; the table must give them a number, since
    // NULL + 1 stays NULL in SQL.
    const std::int64_t now = now_micros();
    auto written =
        change_and_emit(runtime,
                        statement("INSERT INTO proposals_open (proposal_id, namespace, proposer, title, status, "
                                  "created_at, updated_at, expiry) "
                                  "VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?5, ?6)",
                                  {SqlValue::text(format_uuid(id)), SqlValue::text(std::string(namespace_)),
                                   SqlValue::text(std::string(proposer)), SqlValue::text(std::string(title)),
                                   SqlValue::integer(now), expiry ? SqlValue::integer(*expiry) : SqlValue::null()},
                                  "projection_worker.proposals_open.insert"),
                        event);
    if (!written) return std::unexpected(std::move(written.error()));
    // For an insert, unlike the updates, a row that was not written is no normal outcome, so false
    // becomes an internal error.
    if (!*written)
        return std::unexpected(RuntimeError::internal(fmt::format("proposal {} was not recorded", format_uuid(id))));
    return {};
}

}  // namespace vantu::kg
