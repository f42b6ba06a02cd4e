#include "undo.hpp"

namespace vantu::kg::apply {

void UndoJournal::before(const ProposalChangeset&) {}
void UndoJournal::undo() {}

}  // namespace vantu::kg::apply
