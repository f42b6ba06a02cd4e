// The steps of the task verbs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::gtd {

// gtd.assign: checks everything, creates the task note, links its dependencies.
std::expected<nlohmann::json, RuntimeError> handle_assign(const Runtime& runtime, std::string_view ns,
                                                          const nlohmann::json& params);
// gtd.transition
std::expected<nlohmann::json, RuntimeError> handle_transition(const Runtime& runtime, std::string_view ns,
                                                              const nlohmann::json& params);
// gtd.next, gtd.tasks, gtd.complete
std::expected<nlohmann::json, RuntimeError> handle_next(const Runtime& runtime, std::string_view ns,
                                                        const nlohmann::json& params);
std::expected<nlohmann::json, RuntimeError> handle_tasks(const Runtime& runtime, std::string_view ns,
                                                         const nlohmann::json& params);
std::expected<nlohmann::json, RuntimeError> handle_complete(const Runtime& runtime, std::string_view ns,
                                                            const nlohmann::json& params);

// Refuses a move that the lifecycle does not allow from `current` (not
// terminal): "cannot transition from {current} to {target}; allowed from
// ...".
std::expected<void, RuntimeError> check_move(std::string_view current, std::string_view target);

// Compare-and-set of a task's properties on its stored `$.status` (a
// missing or non-text status compares as "inbox"), through the namespace's
// note store; the count of changed rows (0 or 1).
std::expected<std::uint64_t, RuntimeError> atomic_transition(const Runtime& runtime, std::string_view ns,
                                                             const Uuid& id, std::string_view expected,
                                                             std::int64_t updated_at, const nlohmann::json& properties);
// The compare-and-set of a move from `from` to `to` and its audit row, in one
// write unit: when the audit row cannot be written the move is taken back and
// the audit failure returned. When the stored status changed meanwhile, the
// task is read again and the move is refused: terminal-state text, else
// "{verb}: task {short} changed from expected state {from} to {now}; retry
// with fresh state".
std::expected<void, RuntimeError> move_task(const Runtime& runtime, std::string_view ns, std::string_view id_text,
                                            const Uuid& id, std::string_view from, std::string_view to,
                                            std::int64_t updated_at, const nlohmann::json& properties,
                                            const std::optional<std::string>& note, std::string_view verb);
// Creates the audit table and index when missing; failures are logged.
void ensure_lifecycle_audit_schema(const Runtime& runtime);
// Appends one audit row; a failure is returned as an internal error.
std::expected<void, RuntimeError> write_lifecycle_audit(const Runtime& runtime, const Uuid& id,
                                                        const std::optional<std::string>& note, std::string_view from,
                                                        std::string_view to, std::string_view ns);

}  // namespace vantu::gtd
