/*
 * Gives the store's enum values their fixed lower-case names.
 */
#include "vantu/storage/event_store.hpp"

namespace vantu {

std::string_view as_str(ReferentKind kind) { return kind == ReferentKind::Note ? "note" : "entity"; }

std::string_view as_str(ObservationRole role) {
    switch (role) {
        case ObservationRole::Candidate: return "candidate";
        case ObservationRole::Selected: return "selected";
        case ObservationRole::Target: return "target";
        case ObservationRole::Signal: return "signal";
    }
    // Reached only by a value outside the cases above, which then reads as target.
    return "target";
}

}  // namespace vantu
