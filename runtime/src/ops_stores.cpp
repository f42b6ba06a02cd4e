/*
 * Forwards each call straight to the runtime's own opener and returns its store or error
 * unchanged.
 */
#include "ops_stores.hpp"

namespace vantu::ops {

std::expected<std::shared_ptr<GraphStore>, RuntimeError> graph_store(const Runtime& rt, std::string_view ns) {
    return rt.graph_store(ns);
}

std::expected<std::shared_ptr<EventStore>, RuntimeError> event_store(const Runtime& rt, std::string_view ns) {
    return rt.event_store(ns);
}

}  // namespace vantu::ops
