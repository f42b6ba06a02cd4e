// The schedule pack "schedule": reminders and scheduled actions of an agent,
// listed as an agenda and cancelled on request. Nothing fires them.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "vantu/pack_schedule/handlers.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::schedule {

// The four verbs in table order.
std::span<const VerbDef> schedule_verbs();

class SchedulePack final : public Pack {
public:
    explicit SchedulePack(Runtime runtime, Clock clock = system_now)
        : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

    std::string_view name() const override { return "schedule"; }
    std::span<const std::string_view> note_kinds() const override;
    std::span<const VerbDef> verbs() const override { return schedule_verbs(); }
    std::span<const std::string_view> requires_() const override;
    SchemaPlan schema_plan() const override;
    const Runtime& runtime() const override { return runtime_; }
    // "schedule pack does not handle verb {verb as a quoted text}"
    RuntimeError unhandled(std::string_view verb) const override;

    // What the pack's verbs take as the current time.
    const Clock& clock() const { return clock_; }

private:
    Runtime runtime_;
    Clock clock_;
};

const PackFactory& schedule_pack_factory();
// Adds the schedule factory to the process-wide registration list (once).
void register_schedule_pack();

}  // namespace vantu::schedule
