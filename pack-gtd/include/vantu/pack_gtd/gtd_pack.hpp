// The task pack "gtd": notes of kind `task` whose status moves through a
// fixed lifecycle, with priorities, assignees, due dates, `depends_on` edges
// between tasks and an append-only audit table of status changes.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::gtd {

// The five verbs in table order.
std::span<const VerbDef> gtd_verbs();

// The lifecycle of task notes: 23 allowed moves, none out of done/cancelled.
const NoteLifecycle& task_lifecycle();

// The two statements that create the audit table and its index.
std::span<const std::string_view> audit_schema_statements();

class GtdPack final : public Pack {
public:
    explicit GtdPack(Runtime runtime) : runtime_(std::move(runtime)) {}

    std::string_view name() const override { return "gtd"; }
    std::span<const std::string_view> note_kinds() const override;
    std::span<const VerbDef> verbs() const override { return gtd_verbs(); }
    std::span<const EdgeRule> edge_rules() const override;
    std::span<const std::string_view> requires_() const override;
    std::span<const NoteLifecycle> lifecycles() const override;
    // A TaskHook for exactly "task"; nothing for any other kind text.
    std::shared_ptr<const NoteKindHook> hook_for(std::string_view kind) const override;
    // The audit table and its index, then the indexes of task listings.
    SchemaPlan schema_plan() const override;
    const Runtime& runtime() const override { return runtime_; }
    // "gtd pack does not handle verb {verb as a quoted text}"
    RuntimeError unhandled(std::string_view verb) const override;

private:
    Runtime runtime_;
};

const PackFactory& gtd_pack_factory();
// Adds the gtd factory to the process-wide registration list (once).
void register_gtd_pack();

}  // namespace vantu::gtd
