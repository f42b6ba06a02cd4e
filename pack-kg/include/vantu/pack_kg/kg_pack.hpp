// The knowledge-graph pack "kg": entities, notes, typed weighted edges,
// events and change proposals of a namespace, offered as sixteen verbs with
// bare names.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::kg {

// The sixteen verbs in table order.
std::span<const VerbDef> kg_verbs();

class KgPack final : public Pack {
public:
    explicit KgPack(Runtime runtime) : runtime_(std::move(runtime)) {}

    std::string_view name() const override { return "kg"; }
    std::span<const std::string_view> note_kinds() const override;
    std::span<const std::string_view> entity_kinds() const override;
    std::span<const VerbDef> verbs() const override { return kg_verbs(); }
    std::span<const EdgeRule> edge_rules() const override;
    // Embeds a fixed text so that the default model is loaded; failures are dropped.
    void warmup() const override;
    // `create`: the entity's body text (name and description) or the note's
    // content.
    std::vector<std::string> texts_to_embed(std::string_view verb, const nlohmann::json& args) const override;
    const Runtime& runtime() const override { return runtime_; }

private:
    Runtime runtime_;
};

const PackFactory& kg_pack_factory();
// Adds the kg factory to the process-wide registration list (once).
void register_kg_pack();

}  // namespace vantu::kg
