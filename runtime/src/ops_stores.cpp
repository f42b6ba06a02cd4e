#include "ops_stores.hpp"

#include "vantu/db/event_store.hpp"
#include "vantu/db/graph_store.hpp"

namespace vantu::ops {
namespace {

template <class T>
std::expected<std::shared_ptr<T>, RuntimeError> opened(std::expected<std::shared_ptr<T>, DbError> store) {
    if (!store) return std::unexpected(RuntimeError(std::move(store.error())));
    return std::move(*store);
}

}  // namespace

std::expected<std::shared_ptr<GraphStore>, RuntimeError> graph_store(const Runtime& rt, std::string_view ns) {
    return opened(SqliteGraphStore::open(rt.storage().store_backend(), ns));
}

std::expected<std::shared_ptr<EventStore>, RuntimeError> event_store(const Runtime& rt, std::string_view ns) {
    return opened(SqliteEventStore::open(rt.storage().store_backend(), ns));
}

}  // namespace vantu::ops
