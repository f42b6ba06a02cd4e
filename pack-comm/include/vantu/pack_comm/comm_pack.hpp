// The communication pack "comm": messages between agents kept as notes of
// kind "message", with send, inbox, read, reply and thread verbs.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::comm {

// The five verbs in table order.
std::span<const VerbDef> comm_verbs();

class CommPack final : public Pack {
public:
    explicit CommPack(Runtime runtime) : runtime_(std::move(runtime)) {}

    std::string_view name() const override { return "comm"; }
    std::span<const std::string_view> note_kinds() const override;
    std::span<const VerbDef> verbs() const override { return comm_verbs(); }
    std::span<const std::string_view> requires_() const override;
    SchemaPlan schema_plan() const override;
    const Runtime& runtime() const override { return runtime_; }

private:
    Runtime runtime_;
};

const PackFactory& comm_pack_factory();
// Adds the comm factory to the process-wide registration list (once).
void register_comm_pack();

}  // namespace vantu::comm
