/*
 * Opens standalone read connections to the pool's database file, with one entry point for each
 * kind of stored data. The entry points differ just in the names and capability they put into
 * errors; a shared helper takes the path and busy timeout from the pool's config, opens the
 * connection and sets it up. The caller owns the result, which never enters the pool's reader
 * queue.
 */
#include "vantu/db/openers.hpp"

#include "vantu/db/pool.hpp"

namespace vantu {
namespace {

struct StoreOpener {
    const char* refused_operation;  // named in the in-memory refusal
    StorageCapability capability;
    const char* open_operation;  // named when the open itself fails
    int flags;
};

std::expected<Connection, StorageError> open_store_connection(const Pool& pool, const StoreOpener& opener) {
    const auto& config = pool.config();
    // A second connection to an in-memory SQLite database would get an empty database of its own,
    // not the pool's data.
    if (!config.path)
        return std::unexpected(
            StorageError::pool(opener.refused_operation, "in-memory databases do not support standalone connections"));
    auto fail = [&](SqliteError e) {
        return std::unexpected(StorageError::driver(opener.capability, opener.open_operation, std::move(e)));
    };

    auto conn = open_connection(config.path->string(), opener.flags);
    if (!conn) {
        // A plain SQLite error is unwrapped first; other kinds pass on the whole DbError.
        if (conn.error().kind == DbError::Kind::Sqlite) return fail(std::move(conn.error().sqlite));
        return std::unexpected(StorageError::driver(opener.capability, opener.open_operation, std::move(conn.error())));
    }
    // Each step runs only if the one before succeeded, so r keeps the first error. SQLite holds
    // these settings per connection, so those of the pool's connections do not carry over.
    std::expected<void, SqliteError> r = set_busy_timeout(conn->get(), config.busy_timeout);
    if (r) r = set_pragma(conn->get(), "foreign_keys", "ON");
    if (r) r = set_pragma(conn->get(), "synchronous", "NORMAL");
    if (!r) return fail(std::move(r.error()));  // the connection closes with `conn`
    return std::move(*conn);
}

}  // namespace

std::expected<Connection, StorageError> open_note_reader(const Pool& pool) {
    return open_store_connection(pool, {"note_reader", StorageCapability::Notes, "open_note_reader", kReaderOpenFlags});
}

std::expected<Connection, StorageError> open_entity_reader(const Pool& pool) {
    return open_store_connection(
        pool, {"entity_reader", StorageCapability::Entities, "open_entity_reader", kReaderOpenFlags});
}

std::expected<Connection, StorageError> open_event_reader(const Pool& pool) {
    return open_store_connection(pool,
                                 {"event_reader", StorageCapability::Events, "open_event_reader", kReaderOpenFlags});
}

std::expected<Connection, StorageError> open_graph_reader(const Pool& pool) {
    return open_store_connection(pool,
                                 {"graph_reader", StorageCapability::Graph, "open_graph_reader", kReaderOpenFlags});
}

std::expected<Connection, StorageError> open_fts_reader(const Pool& pool) {
    return open_store_connection(pool, {"fts_reader", StorageCapability::Text, "open_fts_reader", kReaderOpenFlags});
}

std::expected<Connection, StorageError> open_vec_reader(const Pool& pool) {
    return open_store_connection(pool, {"vec_reader", StorageCapability::Vectors, "open_vec_reader", kReaderOpenFlags});
}

}  // namespace vantu
