#pragma once

// The SqlAccess handed out to packs and runtime operations. On a database
// file every reader, writer and transaction owns a connection of its own; on
// the in-memory database they borrow the pool's connections and transactions
// are refused.

#include <memory>

#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"

namespace vantu {

class SqlBridge final : public SqlAccess {
public:
    SqlBridge(std::shared_ptr<Pool> pool, bool standalone) : pool_(std::move(pool)), standalone_(standalone) {}

    SqlResult<std::unique_ptr<SqlReader>> reader() override;
    SqlResult<std::unique_ptr<SqlWriter>> writer() override;
    SqlResult<std::unique_ptr<SqlTransaction>> begin_tx(TxMode mode) override;

    const std::shared_ptr<Pool>& pool() const { return pool_; }
    bool standalone() const { return standalone_; }

private:
    std::shared_ptr<Pool> pool_;
    bool standalone_;
};

// Handles that borrow the pool's connections for each operation.
std::unique_ptr<SqlReader> make_pool_reader(std::shared_ptr<Pool> pool);
std::unique_ptr<SqlWriter> make_pool_writer(std::shared_ptr<Pool> pool);

// Standalone connections for one handle: read-only, or read-write without
// creating the file; busy timeout and 64 MiB page cache set, no memory map.
// Refused for the in-memory database.
SqlResult<Connection> open_reader(const Pool& pool);
SqlResult<Connection> open_writer(const Pool& pool);

// What the runtime hands out when asked for SQL access: a new bridge over its
// pool with its `standalone` flag.
std::shared_ptr<SqlAccess> sql_access(std::shared_ptr<Pool> pool, bool standalone);

}  // namespace vantu
