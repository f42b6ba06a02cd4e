// The brain pack "brain": Bayesian feedback profiles for recall, with 17
// verbs to rate results, manage profiles and their bindings, and inspect the
// state. Requires the "kg" pack. Each namespace has its own brain state,
// loaded on its first brain call (see persist.hpp).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "vantu/pack_brain/persist.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::brain {

// The 17 verbs in table order (brain.state, brain.config and brain.events and
// brain.emit are internal).
std::span<const VerbDef> brain_verbs();

class BrainPack final : public Pack {
public:
    explicit BrainPack(Runtime runtime) : runtime_(std::move(runtime)) {}

    std::string_view name() const override { return "brain"; }
    std::span<const VerbDef> verbs() const override { return brain_verbs(); }
    std::span<const std::string_view> requires_() const override;
    const Runtime& runtime() const override { return runtime_; }

    const BrainNamespaces& namespaces() const { return namespaces_; }

private:
    Runtime runtime_;
    BrainNamespaces namespaces_;
};

const PackFactory& brain_pack_factory();
// Adds the brain factory to the process-wide registration list (once).
void register_brain_pack();

}  // namespace vantu::brain
