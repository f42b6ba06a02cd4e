/*
 * Keeps a stack of row copies taken before writes and uses it to put the tables back. The
 * recording methods each open the stores concerned, copy the rows matching a condition through
 * copy_rows and push one Entry through record. undo walks the entries from newest to oldest; for
 * each, restore swaps the rows in one batch and then refresh_indexes repairs the search entries.
 * The condition and its parameters are kept with the copies, because the same selection has to run
 * again at undo time.
 */
#include "undo.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg::apply {
namespace {

constexpr std::string_view kLogTarget = "vantu_pack_kg::apply_worker::worker";

SqlValue text(std::string v) { return SqlValue::text(std::move(v)); }
SqlValue id_text(const Uuid& id) { return SqlValue::text(format_uuid(id)); }

// Only tests that the store opens and lets the handle go; a failure ends the recording before a
// row is read or an entry is pushed.
template <class Opened>
std::expected<void, RuntimeError> opened(Opened store) {
    if (!store) return std::unexpected(std::move(store.error()));
    return {};
}

std::vector<std::string> row_ids(const std::vector<SqlRow>& rows) {
    std::vector<std::string> ids;
    // Rows whose id is missing or not text are passed over, so the result can be shorter than the
    // input.
    for (const SqlRow& row : rows)
        if (const SqlValue* v = row.get("id"); v && v->as_text()) ids.push_back(*v->as_text());
    return ids;
}

// Puts one copied row back as it was.
SqlStatement reinsert(const std::string& table, const SqlRow& row) {
    // Names and values come from the row itself, so every copied column goes back. Columns id and
    // name give "(id, name) VALUES (?1, ?2)"; each slot number is taken before its push, hence the
    // + 1. OR REPLACE covers a row that no longer meets the condition, and so outlived the delete,
    // but still holds the same key.
    std::vector<std::string> columns, slots;
    std::vector<SqlValue> values;
    for (const auto& [name, value] : row.columns) {
        columns.push_back(name);
        slots.push_back(fmt::format("?{}", slots.size() + 1));
        values.push_back(value);
    }
    return SqlStatement{fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", table, fmt::join(columns, ", "),
                                    fmt::join(slots, ", ")),
                        std::move(values), "apply_worker.undo.reinsert"};
}

// The events a write recorded about one record: entity updates and merges.
constexpr const char* kWriteEvents =
    "SELECT id FROM events WHERE namespace = ?1 AND kind IN ('entity_updated', 'entity_merged') AND target_id = ?2 "
    "AND created_at >= ?3";

}  // namespace

std::expected<UndoJournal::RowSet, RuntimeError> UndoJournal::copy_rows(std::string table, std::string where,
                                                                        std::vector<SqlValue> params) const {
    auto reader = runtime_.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(std::move(reader.error())));
    // The statement gets its own copy of the parameters, since the originals move into the RowSet
    // below for use by restore.
    auto rows = (*reader)->query_all(
        SqlStatement{fmt::format("SELECT * FROM {} WHERE {}", table, where), params, "apply_worker.undo.copy"});
    if (!rows) return std::unexpected(RuntimeError(std::move(rows.error())));
    return RowSet{std::move(table), std::move(where), std::move(params), std::move(*rows)};
}

std::expected<void, RuntimeError> UndoJournal::record(std::vector<RowSet> sets, std::optional<Uuid> event_target) {
    // The time is taken before the write, so events the write records fall at or after it, while
    // earlier events about the same record are kept.
    entries_.push_back(Entry{std::move(sets), event_target, now_micros()});
    return {};
}

std::expected<void, RuntimeError> UndoJournal::new_entity(std::string_view kind, std::string_view name) {
    if (auto ok = opened(runtime_.entity_store(ns_)); !ok) return ok;
    // The new id is not known yet, so kind and name stand in for it. If one entity already matches
    // and the write adds a second, undo deletes both and puts the first back. The kind must be
    // spelled as the row stores it, because the comparison is on exact text.
    auto set = copy_rows("entities", "namespace = ?1 AND kind = ?2 AND name = ?3",
                         {text(ns_), text(std::string(kind)), text(std::string(name))});
    if (!set) return std::unexpected(std::move(set.error()));
    return record({std::move(*set)}, std::nullopt);
}

std::expected<void, RuntimeError> UndoJournal::new_note(std::string_view kind, std::string_view content) {
    if (auto ok = opened(runtime_.note_store(ns_)); !ok) return ok;
    auto set = copy_rows("notes", "namespace = ?1 AND kind = ?2 AND content = ?3",
                         {text(ns_), text(std::string(kind)), text(std::string(content))});
    if (!set) return std::unexpected(std::move(set.error()));
    return record({std::move(*set)}, std::nullopt);
}

std::expected<void, RuntimeError> UndoJournal::edge(const Uuid& source, const Uuid& target, EdgeRelation relation) {
    if (auto ok = opened(runtime_.graph_store(ns_)); !ok) return ok;
    // Both directions: symmetric relations are stored in either order.
    auto set = copy_rows("graph_edges",
                         "namespace = ?1 AND relation = ?4 AND ((source_id = ?2 AND target_id = ?3) OR "
                         "(source_id = ?3 AND target_id = ?2))",
                         {text(ns_), id_text(source), id_text(target), text(std::string(as_str(relation)))});
    if (!set) return std::unexpected(std::move(set.error()));
    return record({std::move(*set)}, std::nullopt);
}

std::expected<void, RuntimeError> UndoJournal::entity_update(const Uuid& id) {
    if (auto ok = opened(runtime_.entity_store(ns_)); !ok) return ok;
    auto set = copy_rows("entities", "namespace = ?1 AND id = ?2", {text(ns_), id_text(id)});
    if (!set) return std::unexpected(std::move(set.error()));
    return record({std::move(*set)}, id);
}

std::expected<void, RuntimeError> UndoJournal::entity_merge(const Uuid& into, const Uuid& from) {
    if (auto ok = opened(runtime_.entity_store(ns_)); !ok) return ok;
    if (auto ok = opened(runtime_.graph_store(ns_)); !ok) return ok;
    // Both copies share these parameters, so ?2 and ?3 mean the same two entities in either
    // condition.
    std::vector<SqlValue> params = {text(ns_), id_text(into), id_text(from)};
    auto entities = copy_rows("entities", "namespace = ?1 AND id IN (?2, ?3)", params);
    if (!entities) return std::unexpected(std::move(entities.error()));
    // The edges of both entities and the edges that annotate those edges.
    const std::string touching = "(source_id IN (?2, ?3) OR target_id IN (?2, ?3))";
    auto edges = copy_rows("graph_edges",
                           fmt::format("namespace = ?1 AND ({0} OR target_id IN (SELECT id FROM graph_edges WHERE "
                                       "namespace = ?1 AND {0}))",
                                       touching),
                           params);
    if (!edges) return std::unexpected(std::move(edges.error()));
    return record({std::move(*entities), std::move(*edges)}, into);
}

std::expected<void, RuntimeError> UndoJournal::restore(const Entry& entry) const {
    auto reader = runtime_.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(std::move(reader.error())));
    // Holds one id list per row set, in the order of entry.sets; the loop after the batch pairs
    // them by index.
    std::vector<std::vector<std::string>> now_ids;
    std::vector<SqlStatement> batch;
    for (const RowSet& set : entry.sets) {
        // The current ids must be read before the delete runs; afterwards the ids of newly created
        // records, whose index entries have to go, could no longer be found.
        auto rows = (*reader)->query_all(SqlStatement{fmt::format("SELECT id FROM {} WHERE {}", set.table, set.where),
                                                      set.params, "apply_worker.undo.current"});
        if (!rows) return std::unexpected(RuntimeError(std::move(rows.error())));
        now_ids.push_back(row_ids(*rows));
        batch.push_back(SqlStatement{fmt::format("DELETE FROM {} WHERE {}", set.table, set.where), set.params,
                                     "apply_worker.undo.clear"});
        for (const SqlRow& row : set.before) batch.push_back(reinsert(set.table, row));
    }
    // Empties the pointer to the reader, so the reader is released before the writer is requested.
    reader->reset();
    if (entry.event_target) {
        // The order must match kWriteEvents: ?1 namespace, ?2 target, ?3 start time.
        const std::vector<SqlValue> params = {text(ns_), id_text(*entry.event_target),
                                              SqlValue::integer(entry.started_at)};
        // Observations go before events, because the subquery finds them through the event rows;
        // in the other order it would select nothing.
        batch.push_back(SqlStatement{fmt::format("DELETE FROM event_observations WHERE event_id IN ({})", kWriteEvents),
                                     params, "apply_worker.undo.observations"});
        batch.push_back(SqlStatement{fmt::format("DELETE FROM events WHERE id IN ({})", kWriteEvents), params,
                                     "apply_worker.undo.events"});
    }
    auto writer = runtime_.sql_access()->writer();
    if (!writer) return std::unexpected(RuntimeError(std::move(writer.error())));
    // On failure the function returns before any index is touched.
    if (auto done = (*writer)->execute_batch(std::move(batch)); !done)
        return std::unexpected(RuntimeError(std::move(done.error())));

    for (std::size_t i = 0; i < entry.sets.size(); ++i) {
        // Joins the ids from before and now without duplicates. With A before and A and B now, the
        // list is A, B: A is indexed again from its restored row and B loses its index entries.
        std::vector<std::string> ids = row_ids(entry.sets[i].before);
        for (const std::string& id : now_ids[i])
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        if (auto ok = refresh_indexes(entry.sets[i].table, ids); !ok) return ok;
    }
    return {};
}

// Brings the text rows and vectors of the records in line with their restored
// rows: a live record is indexed again, a record that is gone loses its index
// entries.
std::expected<void, RuntimeError> UndoJournal::refresh_indexes(const std::string& table,
                                                               const std::vector<std::string>& ids) const {
    for (const std::string& text_id : ids) {
        auto id = parse_uuid(text_id);
        if (!id) continue;
        // Edge rows match neither branch, so they need no index work here.
        if (table == "entities") {
            auto live = get_entity(runtime_, ns_, *id);
            if (live) {
                if (auto ok = reindex_entity(runtime_, ns_, *live); !ok) return ok;
            } else if (live.error().kind() != RuntimeError::Kind::NotFound) {
                // Only NotFound may count as gone; treating another read error that way would
                // strip the index entries of a live entity.
                return std::unexpected(std::move(live.error()));
            } else if (auto ok = remove_entity_from_indexes(runtime_, ns_, *id); !ok) {
                return ok;
            }
        } else if (table == "notes") {
            auto notes = runtime_.note_store(ns_);
            if (!notes) return std::unexpected(std::move(notes.error()));
            auto live = (*notes)->get_note(*id);
            if (!live) return std::unexpected(RuntimeError(std::move(live.error())));
            if (*live) continue;  // an older note with the same content, untouched
            auto fts = runtime_.note_text_store(ns_);
            if (!fts) return std::unexpected(std::move(fts.error()));
            if (auto done = (*fts)->fts_delete(ns_, *id); !done) return std::unexpected(RuntimeError(done.error()));
            // Each registered embedding model has its own vector store, so the note's vector is
            // deleted from each of them.
            for (const std::string& model : runtime_.registered_embedding_models()) {
                auto vectors = runtime_.vector_store_for_model_name(ns_, model);
                if (!vectors) return std::unexpected(std::move(vectors.error()));
                if (auto done = (*vectors)->vec_delete(*id); !done)
                    return std::unexpected(RuntimeError(done.error()));
            }
        }
    }
    return {};
}

bool UndoJournal::undo() {
    bool complete = true;
    // Later copies already contain the effect of earlier writes, so the oldest must be restored
    // last. If a name went from A to B to C, the copies hold A and B; undoing newest first gives
    // B, then A, whereas the other order would end at B.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (auto ok = restore(*entry); !ok) {
            complete = false;
            log_warn(kLogTarget, "ProposalApplyWorker: could not take back a write of a failed apply",
                     {{"proposal_id", format_uuid(proposal_id_)}, {"error", ok.error().to_string()}});
        }
    }
    // Failed entries are dropped too, so a second call has nothing to retry and returns true.
    entries_.clear();
    return complete;
}

}  // namespace vantu::kg::apply
