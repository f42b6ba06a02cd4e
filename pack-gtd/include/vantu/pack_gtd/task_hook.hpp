// The hook of note kind "task" for tasks made with the graph's `create` verb:
// the task checks and rewrites before the note is stored, `depends_on` edges
// after; and the lifecycle rules for status changes made with `update`. The
// namespace is the request's, which the graph's `create` puts into the
// arguments.
#pragma once

#include "vantu/runtime/pack.hpp"

namespace vantu::gtd {

class TaskHook final : public NoteKindHook {
public:
    std::string debug_name() const override { return "TaskHook"; }
    std::expected<void, RuntimeError> validate(const Runtime& runtime, nlohmann::json& args) const override;
    std::expected<void, RuntimeError> after_create(const Runtime& runtime, const Uuid& id,
                                                   const nlohmann::json& args) const override;
    // A graph `update` that changes a task's status follows the lifecycle:
    // the status is normalised and the move refused where `gtd.transition`
    // would refuse it (a move to "done" also stamps `completed_at`); a move
    // is audited in the update's write unit.
    std::expected<void, RuntimeError> before_update(const Runtime& runtime, const Note& stored,
                                                    std::optional<nlohmann::json>& properties) const override;
    std::expected<void, RuntimeError> after_update(const Runtime& runtime, const Note& before,
                                                   const Note& after) const override;
};

}  // namespace vantu::gtd
