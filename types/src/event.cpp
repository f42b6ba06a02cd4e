/*
 * Creates events with a fresh id and creation time, and checks the weight of a proposed edge.
 */
#include "vantu/types/event.hpp"

#include <cmath>

#include "vantu/types/text.hpp"

namespace vantu {

// Fields not assigned here, such as the actor, keep the defaults of Event.
Event new_event(std::string namespace_, std::string_view verb, EventKind kind, SubstrateKind substrate) {
    Event e;
    e.id = new_uuid_v4();
    e.namespace_ = std::move(namespace_);
    e.verb = std::string(verb);
    e.kind = kind;
    e.substrate = substrate;
    e.created_at = now_micros();
    return e;
}

Event new_event_with_actor(std::string_view namespace_, std::string_view verb, std::string_view actor, EventKind kind) {
    Event e = new_event(std::string(namespace_), verb, kind, SubstrateKind::Entity);
    e.actor = std::string(actor);
    return e;
}

// The result is the error message: nullopt means the weight is accepted, which includes a missing
// one.
std::optional<std::string> check_add_edge_weight(std::optional<float> weight) {
    if (!weight) return std::nullopt;
    const float w = *weight;
    // NaN has to be caught here, because both comparisons of the range check are false for it.
    if (!std::isfinite(w)) return "ProposalChangeset AddEdge weight must be finite, got " + format_f32(w);
    if (w < 0.0f || w > 1.0f) return "ProposalChangeset AddEdge weight must be in [0.0, 1.0], got " + format_f32(w);
    return std::nullopt;
}

}  // namespace vantu
