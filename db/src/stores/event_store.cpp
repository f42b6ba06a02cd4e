/*
 * Appends, reads and counts events by handing lambdas to the read and write frames, which pick the
 * connection and turn a lambda's error into a StorageError under the operation's name. Appends run
 * inside a transaction, and queries and counts build their condition with the same filter
 * function. The lambdas capture arguments by reference, which works because the frame runs them on
 * the calling thread before it returns.
 */
#include "vantu/db/event_store.hpp"

#include <fmt/format.h>

#include "stores/event_rows.hpp"
#include "stores/frame.hpp"
#include "stores/queries.hpp"
#include "stores/transaction.hpp"
#include "vantu/db/openers.hpp"

namespace vantu {

namespace {

stores::OperationContext event_op(std::string_view name) { return {StorageCapability::Events, name}; }

// `rest` is joined directly to the table name, so it must be empty or start with a space.
std::string select_events(std::string_view rest) {
    return fmt::format("SELECT {} FROM events{}", stores::kEventColumns, rest);
}

}  // namespace

std::expected<std::shared_ptr<EventStore>, DbError> SqliteEventStore::open(const StoreBackend& backend,
                                                                           std::string_view namespace_) {
    // The store keeps the namespace this call returns, not the caller's argument.
    auto ns = ensure_event_store_schema(backend, namespace_);
    if (!ns) return std::unexpected(std::move(ns.error()));
    return std::make_shared<SqliteEventStore>(backend, std::move(*ns));
}

std::expected<void, StorageError> SqliteEventStore::append_event(Event event) {
    return stores::run_write(backend_, event_op("append_event"), [&](sqlite3* db) {
        // insert_event_rows needs its caller to hold a transaction; without one, a failing
        // observation insert could leave the event row behind.
        return stores::in_transaction(db, [&] { return stores::insert_event_rows(db, event); });
    });
}

std::expected<BatchWriteSummary, StorageError> SqliteEventStore::append_events(std::vector<Event> events) {
    return stores::write_value<BatchWriteSummary>(
        backend_, event_op("append_events"), [&](sqlite3* db) -> std::expected<BatchWriteSummary, ErrorSource> {
            auto r = stores::in_transaction(db, [&]() -> std::expected<void, ErrorSource> {
                for (const Event& event : events) {
                    if (auto w = stores::insert_event_rows(db, event); !w) return w;
                }
                return {};
            });
            if (!r) return std::unexpected(r.error());
            // Reached only when no insert failed, so both counts are the batch size: three events
            // give 3, 3 and 0.
            return BatchWriteSummary{{}, events.size(), events.size(), 0};
        });
}

// The opener is called only outside a scope, for a standalone store whose pool is in memory or has
// no readers.
std::expected<std::optional<Event>, StorageError> SqliteEventStore::get_event(const Uuid& id) {
    return stores::read_value<std::optional<Event>>(
        backend_, event_op("get_event"), open_event_reader, [&](sqlite3* db) {
            // An id stored under another namespace finds nothing.
            return stores::query_first<Event>(db, select_events(" WHERE namespace = ?1 AND id = ?2"),
                                              {SqlValue::text(namespace_), SqlValue::text(format_uuid(id))},
                                              stores::read_event_row);
        });
}

std::expected<Page<Event>, StorageError> SqliteEventStore::query_events(const EventFilter& filter, PageRequest page) {
    return stores::read_value<Page<Event>>(
        backend_, event_op("query_events"), open_event_reader,
        [&](sqlite3* db) -> std::expected<Page<Event>, ErrorSource> {
            auto where = stores::event_filter_where_clause(db, namespace_, filter);
            if (!where) return std::unexpected(where.error());
            // Local to the lambda, because the frame may run a read a second time after a schema
            // change, and the count must then start afresh.
            std::optional<std::uint64_t> total;
            if (page.with_total) {
                // Counted without the page's window, so the total covers all matching events and
                // not just this page.
                auto counted = stores::count_rows(db, "SELECT COUNT(*) FROM events" + where->sql, where->params);
                if (!counted) return std::unexpected(counted.error());
                total = *counted;
            }
            // The schema is checked again for the page statement.
            auto rows_where = stores::event_filter_where_clause(db, namespace_, filter);
            if (!rows_where) return std::unexpected(rows_where.error());
            std::string window = stores::add_window(*rows_where, page);
            // Events can share a created_at; the id as second key gives them a fixed order from
            // one page to the next.
            auto items = stores::query_rows<Event>(
                db, select_events(rows_where->sql + " ORDER BY created_at DESC, id DESC" + window), rows_where->params,
                stores::read_event_row);
            if (!items) return std::unexpected(items.error());
            return Page<Event>{std::move(*items), total};
        });
}

std::expected<std::uint64_t, StorageError> SqliteEventStore::count_events(const EventFilter& filter) {
    return stores::read_value<std::uint64_t>(backend_, event_op("count_events"), open_event_reader,
                                             [&](sqlite3* db) -> std::expected<std::uint64_t, ErrorSource> {
                                                 auto where = stores::event_filter_where_clause(db, namespace_, filter);
                                                 if (!where) return std::unexpected(where.error());
                                                 return stores::count_rows(
                                                     db, "SELECT COUNT(*) FROM events" + where->sql, where->params);
                                             });
}

std::expected<std::vector<std::string>, StorageError> SqliteEventStore::ids_with_prefix(std::string_view id_start,
                                                                                        std::uint32_t limit) {
    return stores::read_value<std::vector<std::string>>(
        backend_, event_op("ids_with_prefix"), open_event_reader, [&](sqlite3* db) {
            return stores::ids_in_prefix_range(db, "events", false, false, namespace_, id_start, limit);
        });
}

}  // namespace vantu
