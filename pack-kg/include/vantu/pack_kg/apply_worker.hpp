// Applies the change set of an approved proposal: claims the proposal,
// runs its steps through the runtime operations, records the outcome as a
// `proposal_applied` event and moves the proposal to "applied".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::kg {

class ProposalApplyWorker {
public:
    explicit ProposalApplyWorker(Runtime runtime);

    // Fails only when the proposal's row cannot be read or the claim cannot
    // be written; every other outcome is reported by the event and the log.
    // `caller` supplies the registered note kinds.
    std::expected<void, RuntimeError> apply(std::string_view namespace_, const Runtime& caller,
                                            const Uuid& proposal_id,
                                            std::optional<std::uint64_t> max_new_entries) const;

private:
    Runtime runtime_;
    Runtime projection_;
};

}  // namespace vantu::kg
