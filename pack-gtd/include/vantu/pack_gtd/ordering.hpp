// The order of actionable tasks: most urgent priority first, then newest,
// then the smaller identifier.
#pragma once

#include <compare>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/storage/note.hpp"

namespace vantu::gtd {

// 0..3 for p0..p3 (ASCII case ignored, not trimmed); 2 for anything else.
int priority_rank(const std::optional<nlohmann::json>& properties);

// less: `a` is listed before `b`.
std::weak_ordering compare_tasks(const Note& a, const Note& b);

// Stable sort by `compare_tasks`.
void sort_tasks(std::vector<const Note*>& tasks);

}  // namespace vantu::gtd
