// Reads and compare-and-set writes of `proposals_open` rows for the proposal
// verbs. Every statement matches the proposal id together with the caller's
// namespace.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/types/event.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
struct SqlRow;
}  // namespace vantu

namespace vantu::kg {

// The text of the first column of that name, else `fallback`.
std::string row_text(const SqlRow& row, std::string_view column, std::string_view fallback);

// The columns a verb checks before it writes: a proposer that is not text
// reads as "", a status that is not text as "open".
struct ProposalGate {
    std::string proposer;
    std::string status;
};

std::expected<std::optional<ProposalGate>, RuntimeError> read_proposal_gate(const Runtime& runtime,
                                                                            std::string_view label, const Uuid& id,
                                                                            std::string_view namespace_);

// How a review changes the row.
struct ReviewChange {
    std::string_view decision;  // canonical word, stored as `last_decision`
    std::string_view status;    // new status; empty for a comment
    int approvals = 0;
    int rejections = 0;
};

// The review's row update and its event in one transaction; true when the
// update changed the row (and so the event was written).
std::expected<bool, RuntimeError> reviewed_and_emit(const Runtime& runtime, const Event& event,
                                                    std::string_view namespace_, const Uuid& id,
                                                    const ReviewChange& change);

// The withdrawal's row update and its event in one transaction; true when
// the proposal's status allowed it.
std::expected<bool, RuntimeError> withdrawn_and_emit(const Runtime& runtime, const Event& event,
                                                     std::string_view namespace_, const Uuid& id);

// The new row in status "open" and its creation event in one transaction.
std::expected<void, RuntimeError> created_and_emit(const Runtime& runtime, const Event& event,
                                                   std::string_view namespace_, const Uuid& id,
                                                   std::string_view proposer, std::string_view title,
                                                   std::optional<std::int64_t> expiry);

// The row of that exact id in the namespace exists.
std::expected<bool, RuntimeError> proposal_exists(const Runtime& runtime, const Uuid& id, std::string_view namespace_);

}  // namespace vantu::kg
