/*
 * Carries out one step of a proposal's change set as a write to the graph and hands back the ids
 * of what it created. apply_step picks the helper for the step's alternative; a compound step
 * calls apply_step again for each inner step, so every nesting level works on the same StepContext
 * and draws on the same budget. Creating an entity or a note runs in the order kind check, budget,
 * write, while the other writes leave the budget alone. Helpers pass errors on and take nothing
 * back themselves.
 */
#include "steps.hpp"

#include <utility>

#include <fmt/format.h>

#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_merge.hpp"
#include "vantu/runtime/ops_update.hpp"

namespace vantu::kg::apply {
namespace {

using Ids = std::vector<Uuid>;
using StepResult = std::expected<Ids, RuntimeError>;

// Counts one more new entry, or refuses when the budget has none left.
std::expected<void, RuntimeError> take_budget(WriteBudget& budget) {
    // The check looks one entry ahead: with a limit of 3 and 3 used, 4 > 3 refuses, the error
    // carries 3 and 4, and `used` stays at 3. A limit of 0 refuses the first entry.
    if (budget.max_new_entries && budget.used + 1 > *budget.max_new_entries)
        return std::unexpected(
            RuntimeError(RuntimeError::WriteBudgetExceeded{*budget.max_new_entries, budget.used + 1}));
    if (budget.max_new_entries) ++budget.used;
    return {};
}

StepResult add_entity(const change::AddEntity& c, StepContext& ctx) {
    auto kind = add_entity_kind(c.entity.kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Runs after the kind check, so a refused kind costs nothing, but before the write, so a
    // creation that then fails has still used up its entry.
    if (auto ok = take_budget(ctx.budget); !ok) return std::unexpected(std::move(ok.error()));
    auto created = create_entity(ctx.runtime, ctx.ns,
                                 NewEntity{std::move(*kind), c.entity.name, std::nullopt, c.entity.description,
                                           c.entity.properties, c.entity.tags});
    if (!created) return std::unexpected(std::move(created.error()));
    return Ids{created->id};
}

StepResult update_entity_step(const change::UpdateEntity& c, StepContext& ctx) {
    EntityPatch patch{c.patch.name, c.patch.description, c.patch.properties, c.patch.tags};
    if (auto updated = update_entity(ctx.runtime, ctx.ns, c.id, patch); !updated)
        return std::unexpected(std::move(updated.error()));
    // An update creates no record, so success is an empty list.
    return Ids{};
}

StepResult add_edge(const change::AddEdge& c, StepContext& ctx) {
    const double weight = c.weight ? static_cast<double>(*c.weight) : 1.0;
    auto edge = upsert_edge(ctx.runtime, ctx.ns, c.source, c.target, c.relation, weight, std::nullopt);
    if (!edge) return std::unexpected(std::move(edge.error()));
    return Ids{edge->id};
}

StepResult add_note(const change::AddNote& c, StepContext& ctx) {
    auto kind = parse_note_kind_param(c.note.kind, ctx.kinds);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (auto ok = take_budget(ctx.budget); !ok) return std::unexpected(std::move(ok.error()));
    auto created = create_note(ctx.runtime, ctx.ns, std::move(*kind), c.note.name, c.note.content, std::nullopt,
                               c.note.properties, {});
    if (!created) return std::unexpected(std::move(created.error()));
    return Ids{created->id};
}

StepResult merge_entities_step(const change::MergeEntities& c, StepContext& ctx) {
    auto merged = merge_entity(ctx.runtime, ctx.ns, c.into, c.from, vantu::MergeStrategy::PreferInto, false);
    if (!merged) return std::unexpected(std::move(merged.error()));
    return Ids{};
}

StepResult supersede_entity(const change::SupersedeEntity& c, StepContext& ctx) {
    // Supersession is stored as an edge from the new entity to the old one; swapping the two ids
    // would reverse its meaning.
    auto edge = upsert_edge(ctx.runtime, ctx.ns, c.new_id, c.old_id, EdgeRelation::Supersedes, 1.0, std::nullopt);
    if (!edge) return std::unexpected(std::move(edge.error()));
    return Ids{};
}

StepResult compound(const change::Compound& c, StepContext& ctx) {
    Ids created;
    for (const ProposalChangeset& inner : c.steps) {
        auto ids = apply_step(inner, ctx);
        // The ids gathered so far are dropped here, but the writes behind them have already been
        // made. With a limit of 2 and three AddNote steps, two notes are written before the third
        // is refused.
        if (!ids) return std::unexpected(std::move(ids.error()));
        created.insert(created.end(), ids->begin(), ids->end());
    }
    return created;
}

}  // namespace

RegisteredKinds caller_kinds(const Runtime& caller) {
    std::vector<std::string> notes = caller.note_kinds().names();
    // The note kinds alone decide: a runtime with entity kinds but no note kinds still gets the
    // built-in set as a whole.
    if (notes.empty()) return builtin_registered_kinds();
    return RegisteredKinds{caller.entity_kinds().names(), std::move(notes)};
}

std::expected<std::string, RuntimeError> add_entity_kind(std::string_view kind) {
    auto parsed = entity_kind_from_str(kind);
    if (!parsed)
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "AddEntity: unknown entity_kind {}; valid: concept | document | dataset | project | person | org | "
            "artifact | service",
            kind)));
    // Going through the parsed value turns each accepted spelling into the one canonical name.
    return std::string(as_str(*parsed));
}

std::expected<std::vector<Uuid>, RuntimeError> apply_step(const ProposalChangeset& step, StepContext& ctx) {
    return std::visit(
        [&](const auto& c) -> StepResult {
            using T = std::decay_t<decltype(c)>;
            // The branches are chosen at compile time. The last one takes whatever is left, so a
            // new alternative needs its own branch above it, or it is handed to compound, which
            // expects a Compound.
            if constexpr (std::is_same_v<T, change::AddEntity>)
                return add_entity(c, ctx);
            else if constexpr (std::is_same_v<T, change::UpdateEntity>)
                return update_entity_step(c, ctx);
            else if constexpr (std::is_same_v<T, change::AddEdge>)
                return add_edge(c, ctx);
            else if constexpr (std::is_same_v<T, change::AddNote>)
                return add_note(c, ctx);
            else if constexpr (std::is_same_v<T, change::MergeEntities>)
                return merge_entities_step(c, ctx);
            else if constexpr (std::is_same_v<T, change::SupersedeEntity>)
                return supersede_entity(c, ctx);
            else
                return compound(c, ctx);
        },
        step.change);
}

}  // namespace vantu::kg::apply
