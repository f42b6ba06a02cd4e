#pragma once

// The SqlAccess handed out to packs and runtime operations. Readers borrow the
// pool's readers for each operation (a database file without readers opens a
// read-only connection of the handle's own), writers the pool's writer; a
// bridge bound to a write scope runs everything on the scope's connection.
// Transactions own a connection of their own and are refused on the
// in-memory database.

#include <memory>

#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"

namespace vantu {

class WriteScope;

class SqlBridge final : public SqlAccess {
public:
    SqlBridge(std::shared_ptr<Pool> pool, bool standalone, WriteScope* scope = nullptr)
        : pool_(std::move(pool)), standalone_(standalone), scope_(scope) {}

    SqlResult<std::unique_ptr<SqlReader>> reader() override;
    SqlResult<std::unique_ptr<SqlWriter>> writer() override;
    SqlResult<std::unique_ptr<SqlTransaction>> begin_tx(TxMode mode) override;

    const std::shared_ptr<Pool>& pool() const { return pool_; }
    bool standalone() const { return standalone_; }

private:
    std::shared_ptr<Pool> pool_;
    bool standalone_;
    WriteScope* scope_;
};

// Handles that borrow the pool's connections for each operation.
// With a scope: the scope's connection for every operation.
std::unique_ptr<SqlReader> make_pool_reader(std::shared_ptr<Pool> pool, WriteScope* scope = nullptr);
std::unique_ptr<SqlWriter> make_pool_writer(std::shared_ptr<Pool> pool, WriteScope* scope = nullptr);

// Standalone connections for one handle: read-only, or read-write without
// creating the file; busy timeout and 64 MiB page cache set, no memory map.
// Refused for the in-memory database.
SqlResult<Connection> open_reader(const Pool& pool);
SqlResult<Connection> open_writer(const Pool& pool);

// What the runtime hands out when asked for SQL access: a new bridge over its
// pool with its `standalone` flag.
std::shared_ptr<SqlAccess> sql_access(std::shared_ptr<Pool> pool, bool standalone, WriteScope* scope = nullptr);

}  // namespace vantu
