/*
 * Builds the verb registry from a set of packs and answers queries about their verbs, kinds,
 * rules, hooks and schemas. The build step checks names and requirements, sorts the packs so that
 * each follows those it requires, then checks note kinds and verbs and indexes every verb by name.
 * The queries walk the packs in that sorted order, so it decides which pack wins and in what
 * sequence schema plans run. The index holds raw pointers into the packs, which the registry keeps
 * alive through shared ownership.
 */
#include "vantu/runtime/registry.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "vantu/db/pool.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

constexpr std::string_view kLogTarget = "vantu_runtime::pack";

constexpr std::string_view kInternalNote =
    "This is an internal subhandler. Calling it via the MCP request surface returns permission denied. It can only "
    "be invoked by internal runtime callers.";

bool contains(std::span<const std::string_view> list, std::string_view item) {
    return std::ranges::find(list, item) != list.end();
}

// Depth-first search for a cycle among the stuck packs, starting at `start`.
// `requires_of[i]` lists the positions of the loaded packs that pack i needs.
std::vector<std::size_t> find_cycle(std::size_t start, const std::vector<std::vector<std::size_t>>& requires_of,
                                    const std::vector<bool>& stuck) {
    std::vector<bool> visited(stuck.size(), false);
    std::vector<std::size_t> path;
    std::vector<std::size_t> cycle;
    auto visit = [&](auto&& self, std::size_t node) -> bool {
        // Has to precede the visited test: a node on the current path is also marked visited, and
        // the cycle would go unnoticed.
        if (auto on = std::ranges::find(path, node); on != path.end()) {
            cycle.assign(on, path.end());
            cycle.push_back(node);
            return true;
        }
        if (visited[node]) return false;
        visited[node] = true;
        path.push_back(node);
        for (std::size_t req : requires_of[node]) {
            if (stuck[req] && self(self, req)) return true;
        }
        path.pop_back();
        return false;
    };
    visit(visit, start);
    return cycle;
}

}  // namespace

// Leaves the pack list empty for the caller to fill. The gate is set because build refuses
// settings without one.
DispatchSettings default_dispatch_settings() {
    DispatchSettings settings;
    settings.default_namespace = "local";
    settings.gate = std::make_shared<AllowAllGate>();
    return settings;
}

std::expected<VerbRegistry, RuntimeError> VerbRegistry::build(DispatchSettings settings) {
    if (!settings.gate) return std::unexpected(RuntimeError::internal("dispatch settings carry no gate"));
    PackList& packs = settings.packs;
    const std::size_t n = packs.size();

    // 1. Unique names.
    std::unordered_map<std::string_view, std::size_t> position;
    // Indexes in position, dependents, requires_of and unmet all refer to this incoming order,
    // until the packs are moved in step 6.
    for (std::size_t i = 0; i < n; ++i) {
        auto [it, fresh] = position.emplace(packs[i]->name(), i);
        if (!fresh) {
            return std::unexpected(RuntimeError::PackRedeclared{std::string(packs[i]->name()), it->second, i});
        }
    }

    // 2-3. Requirements: edges from each required pack to its dependents.
    std::vector<std::vector<std::size_t>> dependents(n);
    std::vector<std::vector<std::size_t>> requires_of(n);
    std::vector<std::size_t> unmet(n, 0);
    std::vector<MissingPackDependency> missing;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::string_view req : packs[i]->requires_()) {
            if (auto it = position.find(req); it != position.end()) {
                dependents[it->second].push_back(i);
                requires_of[i].push_back(it->second);
                // A requirement listed twice is counted twice here, but it is also entered twice
                // in dependents, so the count still reaches zero.
                ++unmet[i];
            } else {
                missing.push_back({std::string(packs[i]->name()), std::string(req)});
            }
        }
    }
    // All unmet requirements are gathered before reporting. A single one has its own error type,
    // while several are returned together.
    if (missing.size() == 1) return std::unexpected(RuntimeError(std::move(missing.front())));
    if (missing.size() > 1) return std::unexpected(RuntimeError(MissingPackDependencies{std::move(missing)}));

    // 4. Breadth-first topological order.
    std::vector<std::size_t> order;
    order.reserve(n);
    std::deque<std::size_t> queue;
    // Seeding in incoming order keeps that order among packs without requirements. For A needing
    // C, then B, then C, the queue starts as B, C and the result is B, C, A.
    for (std::size_t i = 0; i < n; ++i) {
        if (unmet[i] == 0) queue.push_back(i);
    }
    while (!queue.empty()) {
        const std::size_t i = queue.front();
        queue.pop_front();
        order.push_back(i);
        for (std::size_t d : dependents[i]) {
            // A pack is queued only when its last requirement has been placed, so it enters the
            // order exactly once.
            if (--unmet[d] == 0) queue.push_back(d);
        }
    }

    // 5. Cycle.
    if (order.size() < n) {
        // Packs never reached are either on a cycle or depend on one. Each still has a stuck
        // requirement, so a search from the first of them is bound to run into a cycle.
        std::vector<bool> stuck(n, true);
        for (std::size_t i : order) stuck[i] = false;
        const auto start = static_cast<std::size_t>(std::ranges::find(stuck, true) - stuck.begin());
        CircularPackDependency err;
        for (std::size_t i : find_cycle(start, requires_of, stuck)) err.cycle.emplace_back(packs[i]->name());
        return std::unexpected(RuntimeError(std::move(err)));
    }

    // 6. Reorder.
    PackList ordered;
    ordered.reserve(n);
    // This empties the entries of packs, so later steps must read from ordered. The pack objects
    // themselves are not copied.
    for (std::size_t i : order) ordered.push_back(std::move(packs[i]));

    // 7. Note kinds claimed once.
    std::unordered_map<std::string_view, std::string_view> kind_owner;
    for (const auto& pack : ordered) {
        for (std::string_view kind : pack->note_kinds()) {
            auto [it, fresh] = kind_owner.emplace(kind, pack->name());
            // A pack may list the same kind twice; only a claim by a different pack is an error.
            if (!fresh && it->second != pack->name()) {
                return std::unexpected(RuntimeError::invalid_input("duplicate note kind " + std::string(kind) +
                                                                   ": claimed by both " + std::string(it->second) +
                                                                   " and " + std::string(pack->name())));
            }
        }
    }

    // 8. Public verbs declared once (also within one table).
    std::unordered_map<std::string_view, std::string_view> verb_owner;
    for (const auto& pack : ordered) {
        for (const VerbDef& verb : pack->verbs()) {
            // Non-public verbs are exempt from the collision check, so their names may repeat
            // across packs.
            if (verb.visibility != Visibility::Public) continue;
            auto [it, fresh] = verb_owner.emplace(verb.name, pack->name());
            if (!fresh) {
                return std::unexpected(RuntimeError::VerbCollision{std::string(verb.name), std::string(it->second),
                                                                   std::string(pack->name())});
            }
        }
    }

    // 9. A handler on every entry; the index keeps the first entry of a name.
    std::unordered_map<std::string_view, Found> index;
    for (const auto& pack : ordered) {
        for (const VerbDef& verb : pack->verbs()) {
            if (verb.handler == nullptr) {
                return std::unexpected(RuntimeError::internal("verb " + std::string(verb.name) + " of pack " +
                                                              std::string(pack->name()) + " has no handler"));
            }
            // Stores the address of the table entry, so verbs() must return a view of storage that
            // lives as long as the pack, not of a temporary.
            index.emplace(verb.name, Found{pack.get(), &verb});
        }
    }

    VerbRegistry registry;
    registry.verb_index_ = std::move(index);
    registry.default_namespace_ = std::move(settings.default_namespace);
    // Moving the list leaves the pack objects where they are, so the pointers in the index stay
    // valid. Copies of the registry share this one list.
    registry.packs_ = std::make_shared<const PackList>(std::move(ordered));
    registry.gate_ = std::move(settings.gate);
    registry.audit_store_ = std::move(settings.audit_store);
    return registry;
}

std::vector<PublicVerb> VerbRegistry::public_verbs() const {
    std::vector<PublicVerb> out;
    for (const auto& pack : packs()) {
        for (const VerbDef& verb : pack->verbs()) {
            if (verb.visibility == Visibility::Public) out.push_back({pack->name(), &verb});
        }
    }
    return out;
}

std::optional<VerbRegistry::Found> VerbRegistry::find_verb(std::string_view verb) const {
    const auto it = verb_index_.find(verb);
    if (it == verb_index_.end()) return std::nullopt;
    return it->second;
}

// Lists public verbs only, so the message does not reveal internal subhandlers. The caller's text
// is shortened first because it can have any length.
RuntimeError VerbRegistry::unknown_verb(std::string_view verb) const {
    std::string text = "unknown verb ";
    text += cut_long_text(verb);
    text += "; available: ";
    bool first = true;
    for (const PublicVerb& pv : public_verbs()) {
        if (!first) text += ", ";
        first = false;
        text += pv.verb->name;
    }
    return RuntimeError::invalid_input(std::move(text));
}

// Internal subhandlers can be described as well; they get extra fields saying that they cannot be
// called through MCP.
std::expected<nlohmann::json, RuntimeError> VerbRegistry::describe_verb(std::string_view verb) const {
    const auto found = find_verb(verb);
    if (!found) return std::unexpected(unknown_verb(verb));
    const VerbDef& def = *found->verb;
    nlohmann::json params = nlohmann::json::array();
    for (const ParamDef& p : def.params) {
        params.push_back(
            {{"name", p.name}, {"type", p.type}, {"required", p.required}, {"description", p.description}});
    }
    nlohmann::json out = {{"verb", verb},
                          {"pack", found->pack->name()},
                          {"description", def.description},
                          {"category", as_str(def.category)},
                          {"params", std::move(params)}};
    if (def.visibility == Visibility::Subhandler) {
        out["visibility"] = "internal";
        out["callable_via_mcp"] = false;
        out["note"] = kInternalNote;
    }
    return out;
}

// Rules are concatenated in pack order without removing duplicates.
std::vector<EdgeRule> VerbRegistry::collect_edge_rules() const {
    std::vector<EdgeRule> out;
    for (const auto& pack : packs()) {
        const auto rules = pack->edge_rules();
        out.insert(out.end(), rules.begin(), rules.end());
    }
    return out;
}

namespace {

template <class KindsOf>
std::vector<std::string_view> unique_kinds(const PackList& packs, KindsOf kinds_of) {
    std::vector<std::string_view> out;
    std::unordered_set<std::string_view> seen;
    for (const auto& pack : packs) {
        for (std::string_view kind : kinds_of(*pack)) {
            // insert reports whether the kind is new, so the first occurrence fixes its place in
            // the result.
            if (seen.insert(kind).second) out.push_back(kind);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string_view> VerbRegistry::registered_note_kinds() const {
    return unique_kinds(packs(), [](const Pack& p) { return p.note_kinds(); });
}

std::vector<std::string_view> VerbRegistry::registered_entity_kinds() const {
    return unique_kinds(packs(), [](const Pack& p) { return p.entity_kinds(); });
}

// A pack is asked only for kinds it declares as note or entity kinds. If it declares the kind but
// returns no hook, the search goes on to the next pack.
std::shared_ptr<const NoteKindHook> VerbRegistry::hook_for_kind(std::string_view kind) const {
    for (const auto& pack : packs()) {
        if (!contains(pack->note_kinds(), kind) && !contains(pack->entity_kinds(), kind)) continue;
        if (auto hook = pack->hook_for(kind)) return hook;
    }
    return nullptr;
}

std::vector<SchemaPlan> VerbRegistry::collect_schema_plans() const {
    std::vector<SchemaPlan> out;
    out.reserve(packs().size());
    for (const auto& pack : packs()) out.push_back(pack->schema_plan());
    return out;
}

// Plans run in dependency order, so a pack's statements come after those of the packs it requires.
// A failure is logged and the loop moves on, so one broken plan does not stop the others, and the
// caller gets no error.
void VerbRegistry::apply_schema_plans(Pool& pool) const {
    for (const SchemaPlan& plan : collect_schema_plans()) {
        if (plan.statements.empty()) continue;
        const std::vector<std::string> statements(plan.statements.begin(), plan.statements.end());
        if (auto done = run_statements_on_writer(pool, statements); !done) {
            log_warn(kLogTarget, "failed to apply pack schema plan at startup (non-fatal)",
                     {{"pack", plan.pack}, {"error", done.error().to_string()}});
        }
    }
}

// An absent optional means that no such pack is loaded, whereas an empty span means that the pack
// requires nothing.
std::optional<std::span<const std::string_view>> pack_requires_by_name(const VerbRegistry& registry,
                                                                       std::string_view name) {
    for (const auto& pack : registry.packs()) {
        if (pack->name() == name) return pack->requires_();
    }
    return std::nullopt;
}

}  // namespace vantu
