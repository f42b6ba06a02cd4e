#pragma once

// Per-call openers of the edge and event stores of a namespace on the
// runtime's storage.

#include <expected>
#include <memory>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu::ops {

std::expected<std::shared_ptr<GraphStore>, RuntimeError> graph_store(const Runtime& rt, std::string_view ns);
std::expected<std::shared_ptr<EventStore>, RuntimeError> event_store(const Runtime& rt, std::string_view ns);

}  // namespace vantu::ops
