// The hook of note kind "task" for tasks made with the graph's `create` verb:
// the task checks and rewrites before the note is stored, `depends_on` edges
// after.
#pragma once

#include "vantu/runtime/pack.hpp"

namespace vantu::gtd {

class TaskHook final : public NoteKindHook {
public:
    std::string debug_name() const override { return "TaskHook"; }
    std::expected<void, RuntimeError> validate(const Runtime& runtime, nlohmann::json& args) const override;
    std::expected<void, RuntimeError> after_create(const Runtime& runtime, const Uuid& id,
                                                   const nlohmann::json& args) const override;
};

}  // namespace vantu::gtd
