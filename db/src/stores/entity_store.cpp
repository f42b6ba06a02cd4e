/*
 * Stores entities in a SQLite table and reads them back by id, by filter or in id order. Each
 * operation passes a lambda to a shared read or write runner, which supplies the connection; the
 * lambda builds its statement and reports failures as ErrorSource, and the runner's result carries
 * StorageError. Writes turn an entity into a list of values in column order, and full reads go
 * through the matching row reader. Ids are written and compared as the text of format_uuid, so a
 * lookup has to use that same form. A soft-deleted row stays in the table, and each query decides
 * for itself whether to see it.
 */
#include "vantu/db/entity_store.hpp"

#include "stores/batch.hpp"
#include "stores/casefold.hpp"
#include "stores/entity_rows.hpp"
#include "stores/frame.hpp"
#include "stores/note_rows.hpp"
#include "stores/queries.hpp"
#include "vantu/db/openers.hpp"

namespace vantu {

namespace {

using stores::OperationContext;

// On a known id every other column is overwritten, namespace and deleted_at included. Writing an
// entity without deleted_at over a soft-deleted row therefore makes it live again, and a new
// namespace moves the row. The placeholders follow the order of entity_values; a new column has to
// be added here, there, in kEntityColumns and in read_entity_row.
constexpr const char* kUpsertEntity =
    "INSERT INTO entities (id, namespace, kind, entity_type, name, description, properties, tags, created_at, "
    "updated_at, deleted_at, merged_into, merge_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13) ON CONFLICT(id) DO UPDATE SET namespace = excluded.namespace, kind = excluded.kind, "
    "entity_type = excluded.entity_type, name = excluded.name, description = excluded.description, "
    "properties = excluded.properties, tags = excluded.tags, created_at = excluded.created_at, "
    "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, merged_into = excluded.merged_into, "
    "merge_event_id = excluded.merge_event_id";

// The condition on deleted_at makes a second soft delete change no row, so the time of the first
// one stays.
constexpr const char* kSoftDeleteEntity = "UPDATE entities SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL";

OperationContext entity_op(std::string_view name) { return {StorageCapability::Entities, name}; }

// An absent id is stored as NULL, which the row reader turns back into an empty optional.
SqlValue uuid_or_null(const std::optional<Uuid>& id) {
    return id ? SqlValue::text(format_uuid(*id)) : SqlValue::null();
}

// The thirteen statement values of an entity, in column order.
std::expected<std::vector<SqlValue>, ErrorSource> entity_values(Entity entity) {
    // Both JSON texts are made before the list is built, so a value that cannot be serialized ends
    // the call before anything is written. Without properties this value stays as constructed.
    SqlValue properties;
    if (entity.properties) {
        auto text = stores::compact_json(*entity.properties);
        if (!text) return std::unexpected(text.error());
        properties = SqlValue::text(std::move(*text));
    }
    auto tags = stores::tags_json(entity.tags);
    if (!tags) return std::unexpected(tags.error());
    std::vector<SqlValue> v;
    // Value i of this list belongs to ?{i+1} of kUpsertEntity, from the id at ?1 to merge_event_id
    // at ?13. Swapping two pushes of the same type would still run and put the values into each
    // other's columns.
    v.reserve(13);
    v.push_back(SqlValue::text(format_uuid(entity.id)));
    v.push_back(SqlValue::text(std::move(entity.namespace_)));
    v.push_back(SqlValue::text(std::move(entity.kind)));
    v.push_back(SqlValue::text_or_null(entity.entity_type));
    v.push_back(SqlValue::text(std::move(entity.name)));
    v.push_back(SqlValue::text_or_null(entity.description));
    v.push_back(std::move(properties));
    v.push_back(SqlValue::text(std::move(*tags)));
    v.push_back(SqlValue::integer(entity.created_at));
    v.push_back(SqlValue::integer(entity.updated_at));
    v.push_back(entity.deleted_at ? SqlValue::integer(*entity.deleted_at) : SqlValue::null());
    v.push_back(uuid_or_null(entity.merged_into));
    v.push_back(uuid_or_null(entity.merge_event_id));
    return v;
}

// Drops the count of changed rows, since an insert and an overwrite are both a success here.
std::expected<void, ErrorSource> write_entity(sqlite3* db, const std::vector<SqlValue>& values) {
    auto r = stores::execute(db, kUpsertEntity, values);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The WHERE of a filter, with the case-folding function registered when the
// filter compares tags.
std::expected<stores::Where, ErrorSource> filter_where(sqlite3* db, std::string_view namespace_,
                                                       const EntityFilter& filter) {
    // SQLite resolves function names when it prepares a statement, so the function has to be on
    // this very connection before the filter's text is used. Filters without tags skip the
    // registration.
    if (!filter.tags.empty()) {
        if (int rc = stores::register_case_fold(db); rc != SQLITE_OK) {
            return std::unexpected(stores::sqlite_failure(db, rc));
        }
    }
    return stores::entity_filter_where_clause(namespace_, filter);
}

}  // namespace

std::expected<std::shared_ptr<EntityStore>, DbError> SqliteEntityStore::open(const StoreBackend& backend,
                                                                             std::string_view namespace_) {
    // The schema is ensured before the store exists, so a caller does not get a store whose tables
    // could not be set up. The namespace serves this step only; the store itself is not tied to
    // it, and its methods take the namespace as an argument or go by id.
    if (auto ensured = ensure_entity_store_schema(backend, namespace_); !ensured) {
        return std::unexpected(std::move(ensured.error()));
    }
    return std::make_shared<SqliteEntityStore>(backend);
}

std::expected<void, StorageError> SqliteEntityStore::upsert_entity(Entity entity) {
    // The conversion happens outside the write, so an entity that cannot be serialized is reported
    // without using the backend.
    auto values = entity_values(std::move(entity));
    if (!values) return std::unexpected(stores::driver_error(entity_op("upsert_entity"), std::move(values.error())));
    return stores::run_write(backend_, entity_op("upsert_entity"),
                             [&](sqlite3* db) { return write_entity(db, *values); });
}

std::expected<BatchWriteSummary, StorageError> SqliteEntityStore::upsert_entities(std::vector<Entity> entities) {
    return stores::write_value<BatchWriteSummary>(backend_, entity_op("upsert_entities"), [&](sqlite3* db) {
        return stores::write_batch(db, entities.size(), [&](std::size_t i) -> std::expected<void, ErrorSource> {
            // Moving the entity out works because write_batch asks for each index once. The
            // conversion sits inside the row callback, so an entity that cannot be serialized
            // counts as one failed row and the rest are still written, whereas upsert_entity fails
            // as a whole.
            auto values = entity_values(std::move(entities[i]));
            if (!values) return std::unexpected(values.error());
            return write_entity(db, *values);
        });
    });
}

std::expected<std::optional<Entity>, StorageError> SqliteEntityStore::get_entity(const Uuid& id) {
    std::string id_text = format_uuid(id);
    return stores::read_value<std::optional<Entity>>(
        backend_, entity_op("get_entity"), open_entity_reader, [&](sqlite3* db) {
            // No condition on namespace or deleted_at is passed along here, only the table, the
            // columns and the id.
            return stores::query_by_id<Entity>(db, "entities", stores::kEntityColumns, id_text,
                                               stores::read_entity_row);
        });
}

std::expected<bool, StorageError> SqliteEntityStore::delete_entity(const Uuid& id, DeleteMode mode) {
    std::string id_text = format_uuid(id);
    bool soft = mode == DeleteMode::Soft;
    // The mode picks the operation name used in errors as well as the kind of delete. The soft
    // statement is handed over in both cases, with `soft` telling the helper which way to go.
    return stores::write_value<bool>(
        backend_, entity_op(soft ? "delete_entity_soft" : "delete_entity_hard"),
        [&](sqlite3* db) { return stores::delete_by_id(db, "entities", kSoftDeleteEntity, soft, id_text); });
}

std::expected<bool, StorageError> SqliteEntityStore::mark_merged(const Uuid& id, const Uuid& into,
                                                                 const Uuid& merge_event_id, std::int64_t at) {
    return stores::write_value<bool>(backend_, entity_op("mark_merged"), [&](sqlite3* db) -> std::expected<bool, ErrorSource> {
        // Merging is a soft delete that also records where the entity went: `at` fills both
        // deleted_at and updated_at through the one placeholder ?1. The condition on deleted_at
        // keeps an entity that is already deleted or merged from being pointed at another target.
        auto changed = stores::execute(db,
                                       "UPDATE entities SET deleted_at = ?1, updated_at = ?1, merged_into = ?2, "
                                       "merge_event_id = ?3 WHERE id = ?4 AND deleted_at IS NULL",
                                       {SqlValue::integer(at), SqlValue::text(format_uuid(into)),
                                        SqlValue::text(format_uuid(merge_event_id)), SqlValue::text(format_uuid(id))});
        if (!changed) return std::unexpected(changed.error());
        // False means that no live entity has this id; it does not tell an unknown id from a
        // deleted one.
        return *changed > 0;
    });
}

std::expected<Page<Entity>, StorageError> SqliteEntityStore::query_entities(std::string_view namespace_,
                                                                            const EntityFilter& filter,
                                                                            PageRequest page) {
    return stores::read_value<Page<Entity>>(backend_, entity_op("query_entities"), open_entity_reader,
                                            [&](sqlite3* db) -> std::expected<Page<Entity>, ErrorSource> {
                                                // Built inside the lambda because a tags filter
                                                // needs the connection that will run the query. The
                                                // values travel with the text in `where`, so moving
                                                // it on keeps the two together.
                                                auto where = filter_where(db, namespace_, filter);
                                                if (!where) return std::unexpected(where.error());
                                                return stores::query_page<Entity>(
                                                    db, "entities", stores::kEntityColumns, std::move(*where),
                                                    stores::kNewestFirst, page, stores::read_entity_row);
                                            });
}

std::expected<std::vector<Entity>, StorageError> SqliteEntityStore::entities_after(std::string_view namespace_,
                                                                                   const std::optional<Uuid>& after,
                                                                                   std::uint32_t limit) {
    // The limit takes ?2 although it stands last in the text, so that the optional id can be ?3
    // and the first two numbers hold with or without it.
    std::vector<SqlValue> params{SqlValue::text(std::string(namespace_)), SqlValue::integer(limit)};
    std::string sql =
        std::string("SELECT ") + stores::kEntityColumns + " FROM entities WHERE namespace = ?1 AND deleted_at IS NULL";
    if (after) {
        // Paging goes by key: the caller passes the last id it received and gets the ids that sort
        // after it, compared as text. Unlike an offset, this neither skips nor repeats rows when
        // earlier ones are added or removed between calls. The comparison is strict, so `after`
        // itself does not come back, and it need not exist any more.
        sql += " AND id > ?3";
        params.push_back(SqlValue::text(format_uuid(*after)));
    }
    sql += " ORDER BY id LIMIT ?2";
    return stores::read_value<std::vector<Entity>>(
        backend_, entity_op("entities_after"), open_entity_reader,
        [&](sqlite3* db) { return stores::query_rows<Entity>(db, sql, params, stores::read_entity_row); });
}

std::expected<std::vector<Uuid>, StorageError> SqliteEntityStore::ids_in_other_namespaces(std::string_view namespace_,
                                                                                          std::span<const Uuid> ids) {
    return stores::read_value<std::vector<Uuid>>(
        backend_, entity_op("ids_in_other_namespaces"), open_entity_reader, [&](sqlite3* db) {
            // An id that is in no row gives no result, so the answer holds only ids that exist
            // under another namespace. Soft-deleted rows count too. The text ends with "IN "
            // because the helper has to supply the list of ids.
            return stores::query_ids_in_chunks<Uuid>(
                db, "SELECT id FROM entities WHERE namespace <> ?1 AND id IN ",
                {SqlValue::text(std::string(namespace_))}, ids, "",
                [](const stores::Statement& row) -> std::expected<Uuid, ErrorSource> {
                    auto text = row.text(0);
                    if (!text) return std::unexpected(text.error());
                    return stores::uuid_column(*text);
                });
        });
}

std::expected<std::uint64_t, StorageError> SqliteEntityStore::count_entities(std::string_view namespace_,
                                                                             const EntityFilter& filter) {
    return stores::read_value<std::uint64_t>(
        backend_, entity_op("count_entities"), open_entity_reader,
        [&](sqlite3* db) -> std::expected<std::uint64_t, ErrorSource> {
            auto where = filter_where(db, namespace_, filter);
            if (!where) return std::unexpected(where.error());
            // True only when the namespace is the sole restriction, which lets the helper choose
            // between a count of live rows and a count with the WHERE. Each member that
            // entity_filter_where_clause reads has to be tested here; one left out would make a
            // filtered count pass for a count of the whole namespace.
            const bool whole = filter.ids.empty() && filter.kinds.empty() && filter.entity_types.empty() &&
                               !filter.name_prefix && !filter.name_equal && filter.tags.empty();
            return stores::count_live_or_rows(db, namespace_, "entities", whole, "entities", *where);
        });
}

std::expected<std::vector<Uuid>, StorageError> SqliteEntityStore::deleted_entity_ids(std::span<const Uuid> ids) {
    return stores::read_value<std::vector<Uuid>>(
        backend_, entity_op("deleted_entity_ids"), open_entity_reader, [&](sqlite3* db) {
            // The last text goes behind the list of ids and narrows it to soft-deleted rows. An id
            // that was hard-deleted has no row and is therefore not reported, just like one that
            // never existed. No namespace is asked for.
            return stores::query_ids_in_chunks<Uuid>(
                db, "SELECT id FROM entities WHERE id IN ", {}, ids, " AND deleted_at IS NOT NULL",
                [](const stores::Statement& row) -> std::expected<Uuid, ErrorSource> {
                    auto text = row.text(0);
                    if (!text) return std::unexpected(text.error());
                    return stores::uuid_column(*text);
                });
        });
}

std::expected<std::vector<RecordLabel>, StorageError> SqliteEntityStore::entity_labels(std::string_view namespace_,
                                                                                       std::span<const Uuid> ids) {
    // "+namespace" keeps the planner on the id key rather than the namespace's index.
    return stores::read_value<std::vector<RecordLabel>>(
        backend_, entity_op("entity_labels"), open_entity_reader, [&](sqlite3* db) {
            // deleted_at is selected rather than tested, so soft-deleted entities get a label as
            // well. Ids of other namespaces and unknown ids are left out, so the result can be
            // shorter than `ids` and has to be matched by id, not by position.
            return stores::query_ids_in_chunks<RecordLabel>(
                db, "SELECT id, name, kind, deleted_at FROM entities WHERE +namespace = ?1 AND id IN ",
                {SqlValue::text(std::string(namespace_))}, ids, "", stores::read_label_row);
        });
}

std::expected<std::vector<std::string>, StorageError> SqliteEntityStore::ids_with_prefix(std::string_view namespace_,
                                                                                         std::string_view id_start,
                                                                                         std::uint32_t limit) {
    return stores::read_value<std::vector<std::string>>(
        backend_, entity_op("ids_with_prefix"), open_entity_reader, [&](sqlite3* db) {
            // The start of an id cannot be held in a Uuid, so it is handed on as text without a
            // check here, and the caller gets texts back.
            return stores::ids_in_prefix_range(db, "entities", true, false, namespace_, id_start, limit);
        });
}

}  // namespace vantu
