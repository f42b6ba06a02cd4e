// Pack operations that need the runtime handle itself.

#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu {

// Uses the factories registered at the time of the call. The list stays in a local variable
// because the overload below only receives a span over it.
std::expected<void, PackLoadError> instantiate_packs(const std::vector<std::string>& requested, Runtime runtime,
                                                     PackList& out) {
    const auto factories = registered_pack_factories();
    return instantiate_packs(requested, std::move(runtime), out, factories);
}

std::expected<void, PackLoadError> instantiate_packs(const std::vector<std::string>& requested, Runtime runtime,
                                                     PackList& out, std::span<const PackFactory* const> factories) {
    auto chosen = resolve_pack_factories(requested, factories);
    // Resolution finishes before the first pack is created, so a failure here leaves the output
    // list untouched.
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // Packs are appended after whatever the list already holds, each created with its own clone of
    // the runtime handle.
    for (const PackFactory* factory : *chosen) out.push_back(factory->create(runtime.clone()));
    return {};
}

// Checks for a gate first because the call below dereferences it; a missing gate is an internal
// error, not a refusal.
std::expected<DispatchContext, RuntimeError> authorize(const Runtime& runtime, std::string_view namespace_) {
    if (!runtime.config().gate) return std::unexpected(RuntimeError::internal("gate error: no gate configured"));
    return authorize(*runtime.config().gate, namespace_);
}

}  // namespace vantu
