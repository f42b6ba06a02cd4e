// Applies the change set of an approved proposal: claims the proposal,
// runs its steps through the runtime operations, records the outcome as a
// `proposal_applied` event and moves the proposal to "applied".
//
// The steps, the outcome event and the move to "applied" are one write unit:
// other requests see all of the change set or none of it, and a failing step
// leaves nothing of the change set behind. The failed outcome event and the
// return of the proposal to "approved" are written after that unit rolled
// back. Of concurrent applications of one proposal only the one whose claim
// ("approved" to "applying") changes the row goes on.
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
    std::expected<void, RuntimeError> apply(std::string_view namespace_, const Runtime& caller, const Uuid& proposal_id,
                                            std::optional<std::uint64_t> max_new_entries) const;

private:
    Runtime runtime_;
    Runtime projection_;
};

}  // namespace vantu::kg
