// Taking back what an application of a change set wrote when one of its
// steps fails, so that a failed application leaves the graph as it found it.
#pragma once

#include <string>
#include <string_view>

#include "vantu/pack_kg/proposal.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::kg::apply {

class UndoJournal {
public:
    UndoJournal(const Runtime& runtime, std::string_view ns) : runtime_(runtime), ns_(ns) {}

    // Called right before a step (not a compound) writes.
    void before(const ProposalChangeset& step);
    // Restores what the steps recorded so far changed, latest first.
    void undo();

private:
    const Runtime& runtime_;
    std::string ns_;
};

}  // namespace vantu::kg::apply
