// The frame in which every record-store operation runs: the connection it
// works on, how that connection is taken and given back, and how every
// failure becomes a `StorageError` under the operation's fixed name.
//
// There is no asynchronous runtime: the statement work runs inline on the
// calling thread. The work gets one open connection and returns its value or
// the driver's error; it never takes, releases, opens or closes a connection.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "vantu/db/connection.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/storage/error.hpp"

namespace vantu::stores {

// Opens a read-only connection of the store's own (refusing an in-memory pool).
using ReaderOpener = std::expected<Connection, StorageError> (*)(const Pool&);

using ConnWork = std::function<std::expected<void, ErrorSource>(sqlite3*)>;

struct OperationContext {
    StorageCapability capability;
    std::string_view operation;
};

// Runs `work` on a connection to read with. With a scope: the scope's
// connection. With `standalone` clear it takes a
// pooled reader (the writer, without time limit, in a pool without readers).
// With `standalone` set: an in-memory pool is refused through `opener`; a file
// pool with reader connections lends one of them (each statement sees the
// latest committed state, and reads never wait for the writer lock); a file
// pool without readers opens a connection through `opener` for this read.
std::expected<void, StorageError> run_read(const StoreBackend& backend, OperationContext op, ReaderOpener opener,
                                           const ConnWork& work);

// Runs `work` on the pool's writer, taken with the pool's acquire timeout, or
// inside the backend's scope as a savepoint of its own. Every write of every
// store runs here: there are no other writer connections.
std::expected<void, StorageError> run_write(const StoreBackend& backend, OperationContext op, const ConnWork& work);

// The driver error of an operation.
StorageError driver_error(OperationContext op, ErrorSource source);

// Adapts a work returning std::expected<T, ErrorSource> to a `ConnWork` that
// leaves the value in `out`.
template <class T, class F>
ConnWork capture_into(std::optional<T>& out, F& work) {
    return [&out, &work](sqlite3* db) -> std::expected<void, ErrorSource> {
        auto v = work(db);
        if (!v) return std::unexpected(std::move(v.error()));
        out.emplace(std::move(*v));
        return {};
    };
}

template <class T>
std::expected<T, StorageError> captured(std::expected<void, StorageError> r, std::optional<T>& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*out);
}

// Typed forms of the two frames: `work` returns std::expected<T, ErrorSource>.
template <class T, class F>
std::expected<T, StorageError> read_value(const StoreBackend& backend, OperationContext op, ReaderOpener opener,
                                          F&& work) {
    std::optional<T> out;
    return captured(run_read(backend, op, opener, capture_into(out, work)), out);
}

template <class T, class F>
std::expected<T, StorageError> write_value(const StoreBackend& backend, OperationContext op, F&& work) {
    std::optional<T> out;
    return captured(run_write(backend, op, capture_into(out, work)), out);
}

}  // namespace vantu::stores
