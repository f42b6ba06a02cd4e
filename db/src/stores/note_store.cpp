/*
 * Stores and queries notes in one SQLite table. Writes turn a note into ordered statement values
 * and run through run_write or write_value; reads prepare SQL with placeholders and run through
 * read_value with open_note_reader, and a row reader then picks the columns by position. Soft
 * deletion sets deleted_at, and the updates and queries spelled out here match rows where it is
 * NULL, while an upsert by id overwrites it. The open function ensures the schema before it hands
 * out a store.
 */
#include "vantu/db/note_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "stores/batch.hpp"
#include "stores/frame.hpp"
#include "stores/note_rows.hpp"
#include "stores/queries.hpp"
#include "vantu/db/openers.hpp"

namespace vantu {

namespace {

using stores::OperationContext;

// On a known id every other column takes the new value, NULLs included. Writing a note without
// deleted_at therefore revives a soft-deleted row, and created_at and namespace can change as
// well. The placeholders follow the order in which note_values pushes its values, so the two must
// change together.
constexpr const char* kUpsertNote =
    "INSERT INTO notes (id, namespace, kind, status, name, content, salience, decay_factor, expires_at, "
    "properties, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13) ON CONFLICT(id) DO UPDATE SET namespace = excluded.namespace, kind = excluded.kind, "
    "status = excluded.status, name = excluded.name, content = excluded.content, salience = excluded.salience, "
    "decay_factor = excluded.decay_factor, expires_at = excluded.expires_at, properties = excluded.properties, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at";

// The NULL test keeps the first deletion time: a second delete matches no row. Unlike mark_merged,
// this leaves updated_at as it was.
constexpr const char* kSoftDeleteNote =
    "UPDATE notes SET status = 'deleted', deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL";

OperationContext note_op(std::string_view name) { return {StorageCapability::Notes, name}; }

// An absent number is stored as NULL, not 0, so read_note_row can give back an empty optional.
SqlValue opt_real(std::optional<double> v) { return v ? SqlValue::real(*v) : SqlValue::null(); }
SqlValue opt_int(std::optional<std::int64_t> v) { return v ? SqlValue::integer(*v) : SqlValue::null(); }

// The thirteen statement values of a note, in column order.
std::expected<std::vector<SqlValue>, ErrorSource> note_values(Note note) {
    // Stays default-constructed when the note has no properties. Text is made up front so that a
    // JSON failure returns before the note's strings are moved out.
    SqlValue properties;
    if (note.properties) {
        auto text = stores::compact_json(*note.properties);
        if (!text) return std::unexpected(text.error());
        properties = SqlValue::text(std::move(*text));
    }
    // Position decides the column: the first value binds to ?1 (id) and the last to ?13
    // (deleted_at). A value pushed out of order would land in the wrong column.
    std::vector<SqlValue> v;
    v.reserve(13);
    // The lookups by id in this store format the uuid with the same function, so comparing ids as
    // text finds the row written here.
    v.push_back(SqlValue::text(format_uuid(note.id)));
    v.push_back(SqlValue::text(std::move(note.namespace_)));
    v.push_back(SqlValue::text(std::move(note.kind)));
    v.push_back(SqlValue::text(std::move(note.status)));
    v.push_back(SqlValue::text_or_null(note.name));
    v.push_back(SqlValue::text(std::move(note.content)));
    v.push_back(opt_real(note.salience));
    v.push_back(opt_real(note.decay_factor));
    v.push_back(opt_int(note.expires_at));
    v.push_back(std::move(properties));
    v.push_back(SqlValue::integer(note.created_at));
    v.push_back(SqlValue::integer(note.updated_at));
    v.push_back(opt_int(note.deleted_at));
    return v;
}

// Drops the count of changed rows and passes on just success or failure. Both upsert_note and
// upsert_notes call it with the connection their callback received.
std::expected<void, ErrorSource> write_note(sqlite3* db, const std::vector<SqlValue>& values) {
    auto r = stores::execute(db, kUpsertNote, values);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The given text follows the table name directly, so it must begin with a space. The fixed column
// list is what lets read_note_row read the result by position.
std::string select_notes(std::string_view rest) {
    return fmt::format("SELECT {} FROM notes{}", stores::kNoteColumns, rest);
}

}  // namespace

std::span<const std::string_view> task_listing_indexes() { return stores::kTaskListingIndexes; }

// Compare-and-set on one text property: the whole properties column is replaced if the property
// still equals expected. The test and the write are one UPDATE, so no other writer can slip
// between them. A result of 0 does not tell an unknown id from a deleted note or a changed value.
// The new text is bound as given, without a JSON check here.
std::expected<std::uint64_t, StorageError> SqliteNoteStore::replace_properties_if(
    const Uuid& id, std::string_view property, std::string_view expected, std::string properties,
    std::int64_t updated_at, std::optional<std::string_view> absent_as) {
    const std::vector<SqlValue> values{
        SqlValue::text(std::move(properties)), SqlValue::integer(updated_at),
        SqlValue::text(format_uuid(id)),       SqlValue::text("$." + std::string(property)),
        SqlValue::text(std::string(expected)), absent_as ? SqlValue::text(std::string(*absent_as)) : SqlValue::null()};
    return stores::write_value<std::uint64_t>(
        backend_, note_op("replace_properties_if"), [&](sqlite3* db) -> std::expected<std::uint64_t, ErrorSource> {
            auto changed = stores::execute(db,
                                           "UPDATE notes SET properties = ?1, updated_at = ?2 WHERE id = ?3 AND "
                                           "CASE WHEN json_type(properties, ?4) = 'text' THEN json_extract(properties, "
                                           "?4) ELSE ?6 END = ?5 AND deleted_at IS NULL",
                                           values);
            if (!changed) return std::unexpected(changed.error());
            return static_cast<std::uint64_t>(*changed);
        });
}

// Merges members into the stored properties and returns the merged object, or an empty optional
// when no row met the conditions. Members not named keep their values. Arguments are checked and
// the SQL is finished before the write begins, so a bad key never reaches the database.
std::expected<std::optional<nlohmann::json>, StorageError> SqliteNoteStore::set_properties_if(
    const Uuid& id, std::string_view namespace_, const nlohmann::json& members, std::int64_t updated_at,
    const std::optional<std::pair<std::string, std::string>>& unless) {
    stores::Where where;
    // COALESCE lets a note with NULL properties start from an empty object; json_set on NULL would
    // give NULL and lose the new members.
    std::string set = "json_set(COALESCE(properties, '{}')";
    // An empty object would still stamp updated_at while setting nothing, and items() on an array
    // would offer its indexes as keys.
    if (!members.is_object() || members.empty())
        return std::unexpected(StorageError::invalid_input(StorageCapability::Notes, "set_properties_if",
                                                           "the members to set must be a non-empty object"));
    // The key "status" with value "done" binds the path "$.status" and the text "\"done\""; json()
    // makes SQLite store that as a JSON value instead of a string holding JSON. A dot in a key
    // goes down a level, so "a.b" addresses member b of a.
    for (const auto& [key, value] : members.items()) {
        const std::string path = "$." + key;
        if (auto valid = stores::validate_note_json_path(path); !valid) return std::unexpected(valid.error());
        auto text = stores::compact_json(value);
        if (!text) return std::unexpected(stores::driver_error(note_op("set_properties_if"), std::move(text.error())));
        set += fmt::format(", {}, json({})", where.add(SqlValue::text(path)), where.add(SqlValue::text(*text)));
    }
    set += ")";
    // C++ leaves the order of the add calls among these arguments open, so the numbers may vary,
    // but each placeholder comes from the call that stored its value. The doubled braces print as
    // '{}'. The type test turns away properties that are not an object, where json_set would
    // change nothing and the update would still look successful.
    std::string sql = fmt::format(
        "UPDATE notes SET properties = {}, updated_at = {} WHERE id = {} AND namespace = {} AND deleted_at IS NULL "
        "AND json_type(COALESCE(properties, '{{}}')) = 'object'",
        set, where.add(SqlValue::integer(updated_at)), where.add(SqlValue::text(format_uuid(id))),
        where.add(SqlValue::text(std::string(namespace_))));
    // IS NOT treats NULL as an ordinary value, so a note lacking the property is still updated.
    // With "!=" the comparison would give NULL and block it. For the pair "status" and "done", a
    // note already done is skipped.
    if (unless) {
        const std::string path = "$." + unless->first;
        if (auto valid = stores::validate_note_json_path(path); !valid) return std::unexpected(valid.error());
        sql += fmt::format(" AND json_extract(properties, {}) IS NOT {}", where.add(SqlValue::text(path)),
                           where.add(SqlValue::text(unless->second)));
    }
    // RETURNING yields the properties as this statement left them, so no second read is needed
    // that might see a later write.
    sql += " RETURNING properties";
    return stores::write_value<std::optional<nlohmann::json>>(
        backend_, note_op("set_properties_if"),
        [&](sqlite3* db) -> std::expected<std::optional<nlohmann::json>, ErrorSource> {
            auto rows = stores::query_rows<std::string>(db, sql, where.params, stores::read_text_column);
            if (!rows) return std::unexpected(rows.error());
            // No row means the id is unknown, belongs to another namespace, is deleted, holds
            // properties that are not an object, or met the unless condition. The caller gets the
            // same empty result for each.
            if (rows->empty()) return std::optional<nlohmann::json>{};
            auto parsed = stores::parse_json_column(rows->front(), 0);
            if (!parsed) return std::unexpected(parsed.error());
            return std::optional<nlohmann::json>(std::move(*parsed));
        });
}

// Runs one statement unless an urgency listing names several statuses; then it calls itself once
// per status and merges the parts. Those inner calls carry a single status, so they skip the merge
// branch and the recursion stops there.
std::expected<std::vector<Note>, StorageError> SqliteNoteStore::query_tasks(std::string_view namespace_,
                                                                            const TaskQuery& query, PageRequest page) {
    using Order = TaskQuery::Order;
    // Each status of an urgency listing is read on its own, in index order,
    // and the lists are merged: one statement over several statuses would
    // sort every matching task.
    if (query.order == Order::Urgency && query.statuses.size() > 1) {
        // The requested page could come entirely from one status, so each list must reach its end.
        // For offset 20 and limit 10, up to 30 notes are read per status, and places 20 to 29 of
        // the merged list are kept.
        const std::uint64_t wanted = page.offset + page.limit;
        std::vector<Note> merged;
        for (const auto& status : query.statuses) {
            // The copy keeps the assignee, priority and excluded statuses, so each part obeys the
            // same filters as the whole query.
            TaskQuery one = query;
            one.statuses = {status};
            // Each part starts at offset 0, because the offset counts places in the merged list.
            // The limit is capped at 4294967295 so that the cast cannot wrap to a small number.
            auto part = query_tasks(namespace_, one,
                                    PageRequest{0, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                       wanted, std::numeric_limits<std::uint32_t>::max()))});
            if (!part) return std::unexpected(std::move(part.error()));
            for (auto& n : *part) merged.push_back(std::move(n));
        }
        // Repeats the ORDER BY of the single statement: rank, newest first, then id. If the two
        // differed, the parts would be cut by one order and paged by another, and notes could go
        // missing or repeat between pages.
        std::ranges::stable_sort(merged, [](const Note& a, const Note& b) {
            const int ra = stores::task_priority_rank(a.properties);
            const int rb = stores::task_priority_rank(b.properties);
            if (ra != rb) return ra < rb;
            if (a.created_at != b.created_at) return a.created_at > b.created_at;
            return a.id < b.id;
        });
        // Must come before the erase, as an iterator moved past the end is undefined behavior.
        if (page.offset >= merged.size()) return std::vector<Note>{};
        merged.erase(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(page.offset));
        if (merged.size() > page.limit) merged.resize(page.limit);
        return merged;
    }
    auto where = stores::task_where_clause(namespace_, query);
    // The final id settles ties in created_at, so that successive pages split the rows the same
    // way. The rank expression is the text used by the urgency indexes; writing it differently
    // here could cost the index and force a sort.
    const std::string order = query.order == Order::Urgency
                                  ? fmt::format(" ORDER BY {}, created_at DESC, id", stores::kTaskPriorityRank)
                                  : std::string(" ORDER BY created_at DESC, id");
    // The window text goes after ORDER BY, and it is added before the statement binds
    // where.params.
    std::string window = stores::add_window(where, page);
    const std::string sql = select_notes(where.sql + order + window);
    return stores::read_value<std::vector<Note>>(backend_, note_op("query_tasks"), open_note_reader, [&](sqlite3* db) {
        return stores::query_rows<Note>(db, sql, where.params, stores::read_note_row);
    });
}

std::expected<std::vector<std::string>, StorageError> SqliteNoteStore::ids_with_prefix(std::string_view namespace_,
                                                                                       std::string_view id_start,
                                                                                       std::uint32_t limit) {
    return stores::read_value<std::vector<std::string>>(
        backend_, note_op("ids_with_prefix"), open_note_reader, [&](sqlite3* db) {
            return stores::ids_in_prefix_range(db, "notes", true, false, namespace_, id_start, limit);
        });
}

std::expected<std::shared_ptr<NoteStore>, DbError> SqliteNoteStore::open(const StoreBackend& backend,
                                                                         std::string_view namespace_) {
    // A schema failure returns here, so no store is made on a database that is not ready for it.
    if (auto ensured = ensure_note_store_schema(backend, namespace_); !ensured) {
        return std::unexpected(std::move(ensured.error()));
    }
    return std::make_shared<SqliteNoteStore>(backend);
}

std::expected<void, StorageError> SqliteNoteStore::upsert_note(Note note) {
    // Conversion happens before the write starts, so a note whose properties cannot be serialized
    // fails without touching the database.
    auto values = note_values(std::move(note));
    if (!values) return std::unexpected(stores::driver_error(note_op("upsert_note"), std::move(values.error())));
    return stores::run_write(backend_, note_op("upsert_note"), [&](sqlite3* db) { return write_note(db, *values); });
}

std::expected<BatchWriteSummary, StorageError> SqliteNoteStore::upsert_notes(std::vector<Note> notes) {
    return stores::write_value<BatchWriteSummary>(backend_, note_op("upsert_notes"), [&](sqlite3* db) {
        return stores::write_batch(db, notes.size(), [&](std::size_t i) -> std::expected<void, ErrorSource> {
            // Moves the strings out of the note, so this callback relies on write_batch asking for
            // each index once; a second call would bind whatever the move left behind.
            auto values = note_values(std::move(notes[i]));
            if (!values) return std::unexpected(values.error());
            return write_note(db, *values);
        });
    });
}

std::expected<std::optional<Note>, StorageError> SqliteNoteStore::get_note(const Uuid& id) {
    std::string id_text = format_uuid(id);
    return stores::read_value<std::optional<Note>>(backend_, note_op("get_note"), open_note_reader, [&](sqlite3* db) {
        return stores::query_by_id<Note>(db, "notes", stores::kNoteColumns, id_text, stores::read_note_row);
    });
}

// Merging away a note is recorded as a soft deletion, with ?1 used twice so that deleted_at and
// updated_at carry the same time. Returns false for an unknown or already deleted id, whose first
// deletion time stays.
std::expected<bool, StorageError> SqliteNoteStore::mark_merged(const Uuid& id, std::int64_t at) {
    return stores::write_value<bool>(backend_, note_op("mark_merged"), [&](sqlite3* db) -> std::expected<bool, ErrorSource> {
        auto changed = stores::execute(db,
                                       "UPDATE notes SET status = 'deleted', deleted_at = ?1, updated_at = ?1 "
                                       "WHERE id = ?2 AND deleted_at IS NULL",
                                       {SqlValue::integer(at), SqlValue::text(format_uuid(id))});
        if (!changed) return std::unexpected(changed.error());
        return *changed > 0;
    });
}

std::expected<bool, StorageError> SqliteNoteStore::delete_note(const Uuid& id, DeleteMode mode) {
    std::string id_text = format_uuid(id);
    // One flag picks both the operation name and the kind of deletion, so the reported name
    // matches what was run.
    bool soft = mode == DeleteMode::Soft;
    return stores::write_value<bool>(backend_, note_op(soft ? "delete_note_soft" : "delete_note_hard"), [&](sqlite3* db) {
        return stores::delete_by_id(db, "notes", kSoftDeleteNote, soft, id_text);
    });
}

std::expected<Page<Note>, StorageError> SqliteNoteStore::query_notes(std::string_view namespace_,
                                                                     const std::optional<std::string>& kind,
                                                                     PageRequest page) {
    // Built outside the callback and moved away inside it, so the callback can be run with a full
    // clause just once.
    stores::Where where = stores::note_where_clause(namespace_, kind);
    return stores::read_value<Page<Note>>(backend_, note_op("query_notes"), open_note_reader, [&](sqlite3* db) {
        return stores::query_page<Note>(db, "notes", stores::kNoteColumns, std::move(where), stores::kNewestFirst, page,
                                        stores::read_note_row);
    });
}

// Pages by key instead of offset: pass the last id received as after to get the next batch. Notes
// added or removed before that id do not shift the following pages, as they would with an offset.
std::expected<std::vector<Note>, StorageError> SqliteNoteStore::notes_after(std::string_view namespace_,
                                                                            const std::optional<Uuid>& after,
                                                                            std::uint32_t limit) {
    // Numbered placeholders let LIMIT keep ?2 although it stands last in the text. The cursor is
    // ?3 and is bound just when its condition is added, so the values match the placeholders in
    // both forms.
    std::vector<SqlValue> params{SqlValue::text(std::string(namespace_)), SqlValue::integer(limit)};
    std::string sql =
        std::string("SELECT ") + stores::kNoteColumns + " FROM notes WHERE namespace = ?1 AND deleted_at IS NULL";
    if (after) {
        sql += " AND id > ?3";
        params.push_back(SqlValue::text(format_uuid(*after)));
    }
    sql += " ORDER BY id LIMIT ?2";
    return stores::read_value<std::vector<Note>>(backend_, note_op("notes_after"), open_note_reader, [&](sqlite3* db) {
        return stores::query_rows<Note>(db, sql, params, stores::read_note_row);
    });
}

std::expected<Page<Note>, StorageError> SqliteNoteStore::query_notes_filtered(std::string_view namespace_,
                                                                              const NoteFilter& filter,
                                                                              PageRequest page) {
    // Filter and sort paths are pasted into SQL literals, so they have to pass before any text is
    // built. The first bad path ends the call without opening a reader.
    for (const auto& predicate : filter.properties) {
        if (auto valid = stores::validate_note_json_path(predicate.path); !valid) return std::unexpected(valid.error());
    }
    if (filter.sort) {
        if (auto valid = stores::validate_note_json_path(filter.sort->path); !valid) {
            return std::unexpected(valid.error());
        }
    }
    // A sort property takes the place of created_at, and filter.created is then ignored. SQLite
    // ranks NULL lowest, so notes without the property come first ascending and last descending.
    std::string order = filter.sort ? fmt::format(" ORDER BY json_extract(properties, '{}') {}", filter.sort->path,
                                                  sort_direction_sql(filter.sort->direction))
                                    : fmt::format(" ORDER BY created_at {}", sort_direction_sql(filter.created));
    return stores::read_value<Page<Note>>(backend_, note_op("query_notes_filtered"), open_note_reader,
                                          [&](sqlite3* db) -> std::expected<Page<Note>, ErrorSource> {
                                              // Built inside the callback because its failure is
                                              // an ErrorSource, the error type the callback
                                              // returns.
                                              auto where = stores::note_filter_where_clause(namespace_, filter);
                                              if (!where) return std::unexpected(where.error());
                                              return stores::query_page<Note>(db, "notes", stores::kNoteColumns,
                                                                              std::move(*where), order, page,
                                                                              stores::read_note_row);
                                          });
}

std::expected<std::uint64_t, StorageError> SqliteNoteStore::count_notes(std::string_view namespace_,
                                                                        const std::optional<std::string>& kind) {
    stores::Where where = stores::note_where_clause(namespace_, kind);
    return stores::read_value<std::uint64_t>(backend_, note_op("count_notes"), open_note_reader, [&](sqlite3* db) {
        // The flag is true when no kind was given, that is, when the clause holds just the
        // namespace and the deletion test.
        return stores::count_live_or_rows(db, namespace_, "notes", !kind.has_value(), "notes", where);
    });
}

// The result follows no promised order, since the query has no ORDER BY. Unknown and deleted ids
// are simply absent, and an id given twice yields one note, so callers must match notes by id and
// not by position.
std::expected<std::vector<Note>, StorageError> SqliteNoteStore::get_notes_batch(std::span<const Uuid> ids) {
    if (ids.empty()) return std::vector<Note>{};
    std::vector<SqlValue> params;
    params.reserve(ids.size());
    for (const auto& id : ids) params.push_back(SqlValue::text(format_uuid(id)));
    // Unnumbered placeholders bind in order exactly as ?1, ?2, ... would; past
    // SQLite's parameter limit the statement fails with "too many SQL variables".
    std::string marks;
    // Three characters per id is enough: the first mark takes one and the others three, so three
    // ids give "?, ?, ?", 7 of the 9 reserved.
    marks.reserve(ids.size() * 3);
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ", ?" : "?";
    std::string sql = select_notes(fmt::format(" WHERE id IN ({}) AND deleted_at IS NULL", marks));
    return stores::read_value<std::vector<Note>>(backend_, note_op("get_notes_batch"), open_note_reader, [&](sqlite3* db) {
        return stores::query_rows<Note>(db, sql, params, stores::read_note_row);
    });
}

std::expected<std::vector<RecordLabel>, StorageError> SqliteNoteStore::note_labels(std::string_view namespace_,
                                                                                   std::span<const Uuid> ids) {
    // "+namespace" keeps the planner on the id key rather than the namespace's index.
    return stores::read_value<std::vector<RecordLabel>>(
        backend_, note_op("note_labels"), open_note_reader, [&](sqlite3* db) {
            // The namespace stays bound as ?1 while the ids are supplied in chunks after "id IN ".
            // Ids that are deleted or belong to another namespace give no label. The selected
            // columns must keep the order read_label_row expects, and deleted_at is NULL in each
            // row because of the filter.
            return stores::query_ids_in_chunks<RecordLabel>(
                db,
                "SELECT id, name, kind, deleted_at FROM notes WHERE +namespace = ?1 AND deleted_at IS NULL AND id IN ",
                {SqlValue::text(std::string(namespace_))}, ids, "", stores::read_label_row);
        });
}

}  // namespace vantu
