// Applies the change set of an approved proposal: claims the proposal,
// runs its steps through the runtime operations, records the outcome as a
// `proposal_applied` event and moves the proposal to "applied".
//
// The steps, the outcome event and the move to "applied" are one write unit:
// other requests see all of the change set or none of it, and a failing step
// leaves nothing of the change set behind. A change set that is refused (it
// cannot be loaded, it exceeds the write budget or a step fails) gets a
// failed outcome event, written after that unit rolled back, and its proposal
// moves back to "open": reviews may approve it again (which tries the change
// set again) or end it by a rejection or a withdrawal. Of concurrent
// applications of one proposal only the one whose claim ("approved" to
// "applying") changes the row goes on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::kg {

// What one `apply` call did with the change set.
struct ApplyOutcome {
    bool applied = false;  // the whole change set is in the graph
    std::string error;     // why it was refused; empty when applied or when nothing was tried
    std::string status;    // the proposal's status as the call left it; empty when the call did not touch it

    friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

class ProposalApplyWorker {
public:
    explicit ProposalApplyWorker(Runtime runtime);

    // Fails only when the proposal's row cannot be read or the claim cannot
    // be written. A proposal that is not approved (or has a rejection), or
    // that another call claimed first, is left alone: nothing tried, no error.
    // `caller` supplies the registered note kinds.
    std::expected<ApplyOutcome, RuntimeError> apply(std::string_view namespace_, const Runtime& caller,
                                                    const Uuid& proposal_id,
                                                    std::optional<std::uint64_t> max_new_entries) const;

private:
    // Records the refusal, moves the proposal from `from` back to "open".
    ApplyOutcome refused(std::string_view ns, const Uuid& proposal_id, std::string_view from,
                         const RuntimeError& error) const;

    Runtime runtime_;
    Runtime projection_;
};

}  // namespace vantu::kg
