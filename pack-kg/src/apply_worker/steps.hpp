// Carrying out the steps of a proposal's change set through the runtime
// operations, within a write budget of new entities and notes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "vantu/pack_kg/params.hpp"
#include "vantu/pack_kg/proposal.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::kg::apply {

// Entities and notes one application may create; `used` only grows.
struct WriteBudget {
    std::optional<std::uint64_t> max_new_entries;
    std::uint64_t used = 0;
};

// What every step of one application shares.
struct StepContext {
    const Runtime& runtime;
    std::string_view ns;
    const RegisteredKinds& kinds;  // the note kinds add_note accepts
    WriteBudget& budget;
};

// The note kinds registered on the caller's runtime, or those of the
// built-in packs when the runtime registers none.
RegisteredKinds caller_kinds(const Runtime& caller);

// The canonical entity kind of an add_entity step, or the step's refusal.
std::expected<std::string, RuntimeError> add_entity_kind(std::string_view kind);

// Applies one step (a compound step applies its inner steps in order and
// stops at the first error). Gives the ids of the entities, edges and notes
// written, in the order written. The steps write through `ctx.runtime`; run
// them inside one write unit to make the change set all or nothing.
std::expected<std::vector<Uuid>, RuntimeError> apply_step(const ProposalChangeset& step, StepContext& ctx);

}  // namespace vantu::kg::apply
