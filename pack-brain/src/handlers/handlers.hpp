// The handlers of the brain verbs. Each receives the state of the call's
// namespace (already loaded by the dispatcher) and reads its arguments
// strictly before it takes the namespace lock.
#pragma once

#include <nlohmann/json.hpp>

#include "vantu/pack_brain/brain_pack.hpp"

namespace vantu::brain {

struct BrainCall {
    const Runtime& runtime;
    const std::string& ns;
    NamespaceBrain& brain;
    const nlohmann::json& params;
};

VerbResult handle_state(const BrainCall& call);
VerbResult handle_config(const BrainCall& call);
VerbResult handle_events(const BrainCall& call);
VerbResult handle_profiles(const BrainCall& call);
VerbResult handle_profile(const BrainCall& call);
VerbResult handle_create_profile(const BrainCall& call);
VerbResult handle_activate(const BrainCall& call);
VerbResult handle_deactivate(const BrainCall& call);
VerbResult handle_archive(const BrainCall& call);
VerbResult handle_reset(const BrainCall& call);
VerbResult handle_resolve(const BrainCall& call);
VerbResult handle_bind(const BrainCall& call);
VerbResult handle_unbind(const BrainCall& call);
VerbResult handle_bindings(const BrainCall& call);
VerbResult handle_feedback(const BrainCall& call);
VerbResult handle_auto_feedback(const BrainCall& call);

}  // namespace vantu::brain
