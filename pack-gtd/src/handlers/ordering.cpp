/*
 * Ranks tasks by comparing priority, creation time and identifier in turn until one differs, and
 * sorts lists of note pointers by that rule.
 */
#include "vantu/pack_gtd/ordering.hpp"

#include <algorithm>
#include <string>

#include "vantu/types/text.hpp"

namespace vantu::gtd {

int priority_rank(const std::optional<nlohmann::json>& properties) {
    if (!properties || !properties->is_object()) return 2;
    auto it = properties->find("priority");
    if (it == properties->end() || !it->is_string()) return 2;
    const std::string p = ascii_lower(it->get_ref<const std::string&>());
    if (p == "p0") return 0;
    if (p == "p1") return 1;
    if (p == "p3") return 3;
    return 2;
}

std::weak_ordering compare_tasks(const Note& a, const Note& b) {
    if (auto c = priority_rank(a.properties) <=> priority_rank(b.properties); c != 0) return c;
    // The operands are swapped to put newer tasks first: with `a` created at 200 and `b` at 100,
    // 100 <=> 200 gives less, so `a` is listed first.
    if (auto c = b.created_at <=> a.created_at; c != 0) return c;
    return a.id.bytes <=> b.id.bytes;
}

void sort_tasks(std::vector<const Note*>& tasks) {
    // The comparison dereferences each pointer, so the list must not contain null.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Note* a, const Note* b) { return compare_tasks(*a, *b) < 0; });
}

}  // namespace vantu::gtd
