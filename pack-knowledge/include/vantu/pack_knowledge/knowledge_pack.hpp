// The knowledge pack "knowledge": a curated corpus per namespace of atoms
// (slugged texts with tags, properties, a review status and typed sections)
// and of domains that group atoms, reached through the "knowledge.*" verbs.
// It requires the kg pack. Its tables come from the storage migrations.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::knowledge {

// The 18 verbs in table order.
std::span<const VerbDef> knowledge_verbs();

class KnowledgeAnn;

class KnowledgePack final : public Pack {
public:
    explicit KnowledgePack(Runtime runtime);
    ~KnowledgePack() override;

    std::string_view name() const override { return "knowledge"; }
    std::span<const VerbDef> verbs() const override { return knowledge_verbs(); }
    std::span<const std::string_view> requires_() const override;
    // Start-up SQL: the text index triggers of the atom table.
    SchemaPlan schema_plan() const override;
    const Runtime& runtime() const override { return runtime_; }
    // Loads every stored nearest-neighbour graph of the pack, then the
    // default embedding model in the background.
    void warmup() const override;

    // The pack's nearest-neighbour graphs.
    KnowledgeAnn& ann() const { return *ann_; }

private:
    Runtime runtime_;
    std::shared_ptr<KnowledgeAnn> ann_;
};

const PackFactory& knowledge_pack_factory();
// Adds the knowledge factory to the process-wide registration list (once).
void register_knowledge_pack();

}  // namespace vantu::knowledge
