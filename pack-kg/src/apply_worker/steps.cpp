#include "steps.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "undo.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_merge.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/storage/entity_store.hpp"

namespace vantu::kg::apply {
namespace {

using Ids = std::vector<Uuid>;
using StepResult = std::expected<Ids, RuntimeError>;

// Counts one more new entry, or refuses when the budget has none left.
std::expected<void, RuntimeError> take_budget(WriteBudget& budget) {
    if (budget.max_new_entries && budget.used + 1 > *budget.max_new_entries)
        return std::unexpected(
            RuntimeError(RuntimeError::WriteBudgetExceeded{*budget.max_new_entries, budget.used + 1}));
    if (budget.max_new_entries) ++budget.used;
    return {};
}

// Lets the journal copy what a write may touch before it happens.
template <class Copy>
std::expected<void, RuntimeError> journal(StepContext& ctx, Copy&& copy) {
    if (!ctx.journal) return {};
    return copy(*ctx.journal);
}

StepResult add_entity(const change::AddEntity& c, StepContext& ctx) {
    auto kind = add_entity_kind(c.entity.kind);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (auto ok = take_budget(ctx.budget); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = journal(ctx, [&](UndoJournal& j) { return j.new_entity(*kind, c.entity.name); }); !ok)
        return std::unexpected(std::move(ok.error()));
    auto created = create_entity(ctx.runtime, ctx.ns,
                                 NewEntity{std::move(*kind), c.entity.name, std::nullopt, c.entity.description,
                                           c.entity.properties, c.entity.tags});
    if (!created) return std::unexpected(std::move(created.error()));
    return Ids{created->id};
}

StepResult update_entity_step(const change::UpdateEntity& c, StepContext& ctx) {
    if (auto ok = journal(ctx, [&](UndoJournal& j) { return j.entity_update(c.id); }); !ok)
        return std::unexpected(std::move(ok.error()));
    EntityPatch patch{c.patch.name, c.patch.description, c.patch.properties, c.patch.tags};
    if (auto updated = update_entity(ctx.runtime, ctx.ns, c.id, patch); !updated)
        return std::unexpected(std::move(updated.error()));
    return Ids{};
}

StepResult add_edge(const change::AddEdge& c, StepContext& ctx) {
    if (auto ok = journal(ctx, [&](UndoJournal& j) { return j.edge(c.source, c.target, c.relation); }); !ok)
        return std::unexpected(std::move(ok.error()));
    const double weight = c.weight ? static_cast<double>(*c.weight) : 1.0;
    auto edge = upsert_edge(ctx.runtime, ctx.ns, c.source, c.target, c.relation, weight, std::nullopt);
    if (!edge) return std::unexpected(std::move(edge.error()));
    return Ids{edge->id};
}

StepResult add_note(const change::AddNote& c, StepContext& ctx) {
    auto kind = parse_note_kind_param(c.note.kind, ctx.kinds);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (auto ok = take_budget(ctx.budget); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = journal(ctx, [&](UndoJournal& j) { return j.new_note(*kind, c.note.content); }); !ok)
        return std::unexpected(std::move(ok.error()));
    auto created = create_note(ctx.runtime, ctx.ns, std::move(*kind), c.note.name, c.note.content, std::nullopt,
                               c.note.properties, {});
    if (!created) return std::unexpected(std::move(created.error()));
    return Ids{created->id};
}

StepResult merge_entities(const change::MergeEntities& c, StepContext& ctx) {
    if (auto ok = journal(ctx, [&](UndoJournal& j) { return j.entity_merge(c.into, c.from); }); !ok)
        return std::unexpected(std::move(ok.error()));
    auto merged = merge_entity(ctx.runtime, ctx.ns, c.into, c.from, vantu::MergeStrategy::PreferInto, false);
    if (!merged) return std::unexpected(std::move(merged.error()));
    return Ids{};
}

StepResult supersede_entity(const change::SupersedeEntity& c, StepContext& ctx) {
    if (auto ok = journal(ctx, [&](UndoJournal& j) { return j.edge(c.new_id, c.old_id, EdgeRelation::Supersedes); });
        !ok)
        return std::unexpected(std::move(ok.error()));
    auto edge = upsert_edge(ctx.runtime, ctx.ns, c.new_id, c.old_id, EdgeRelation::Supersedes, 1.0, std::nullopt);
    if (!edge) return std::unexpected(std::move(edge.error()));
    return Ids{};
}

StepResult compound(const change::Compound& c, StepContext& ctx) {
    Ids created;
    for (const ProposalChangeset& inner : c.steps) {
        auto ids = apply_step(inner, ctx);
        if (!ids) return std::unexpected(std::move(ids.error()));
        created.insert(created.end(), ids->begin(), ids->end());
    }
    return created;
}

// The walk of `check_changeset`, with the entities merged away so far.
class Preflight {
public:
    explicit Preflight(const StepContext& ctx) : ctx_(ctx) {}

    std::expected<void, RuntimeError> check(const ProposalChangeset& step) {
        return std::visit([&](const auto& c) { return check_one(c); }, step.change);
    }

private:
    bool gone(const Uuid& id) const { return std::find(gone_.begin(), gone_.end(), id) != gone_.end(); }

    std::expected<void, RuntimeError> check_one(const change::AddEntity& c) {
        auto kind = add_entity_kind(c.entity.kind);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return ctx_.runtime.check_entity_kind(*kind);
    }
    std::expected<void, RuntimeError> check_one(const change::AddNote& c) {
        auto kind = parse_note_kind_param(c.note.kind, ctx_.kinds);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return ctx_.runtime.check_note_kind(*kind);
    }
    std::expected<void, RuntimeError> check_one(const change::UpdateEntity& c) {
        auto store = ctx_.runtime.entity_store(ctx_.ns);
        if (!store) return std::unexpected(std::move(store.error()));
        auto found = (*store)->get_entity(c.id);
        if (!found) return std::unexpected(RuntimeError(std::move(found.error())));
        if (!*found || gone(c.id)) return std::unexpected(RuntimeError::not_found("entity " + format_uuid(c.id)));
        return check_same_namespace((*found)->namespace_, ctx_.ns);
    }
    std::expected<void, RuntimeError> link(const Uuid& source, const Uuid& target, EdgeRelation relation) {
        for (const auto& [id, role] : {std::pair{source, "source"}, std::pair{target, "target"}})
            if (gone(id))
                return std::unexpected(
                    RuntimeError::not_found(fmt::format("link {} {} not found in namespace", role, format_uuid(id))));
        return validate_link(ctx_.runtime, ctx_.ns, source, target, relation);
    }
    std::expected<void, RuntimeError> check_one(const change::AddEdge& c) { return link(c.source, c.target, c.relation); }
    std::expected<void, RuntimeError> check_one(const change::SupersedeEntity& c) {
        return link(c.new_id, c.old_id, EdgeRelation::Supersedes);
    }
    std::expected<void, RuntimeError> check_one(const change::MergeEntities& c) {
        if (c.into == c.from) return std::unexpected(RuntimeError::invalid_input("cannot merge an entity into itself"));
        for (const Uuid& id : {c.into, c.from}) {
            if (gone(id)) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
            if (auto found = get_entity(ctx_.runtime, ctx_.ns, id); !found)
                return std::unexpected(std::move(found.error()));
        }
        gone_.push_back(c.from);
        return {};
    }
    std::expected<void, RuntimeError> check_one(const change::Compound& c) {
        for (const ProposalChangeset& inner : c.steps)
            if (auto ok = check(inner); !ok) return ok;
        return {};
    }

    const StepContext& ctx_;
    std::vector<Uuid> gone_;
};

}  // namespace

std::expected<void, RuntimeError> check_changeset(const ProposalChangeset& changeset, const StepContext& ctx) {
    return Preflight(ctx).check(changeset);
}

RegisteredKinds caller_kinds(const Runtime& caller) {
    std::vector<std::string> notes = caller.note_kinds().names();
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
    return std::string(as_str(*parsed));
}

std::expected<std::vector<Uuid>, RuntimeError> apply_step(const ProposalChangeset& step, StepContext& ctx) {
    return std::visit(
        [&](const auto& c) -> StepResult {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, change::AddEntity>) return add_entity(c, ctx);
            else if constexpr (std::is_same_v<T, change::UpdateEntity>) return update_entity_step(c, ctx);
            else if constexpr (std::is_same_v<T, change::AddEdge>) return add_edge(c, ctx);
            else if constexpr (std::is_same_v<T, change::AddNote>) return add_note(c, ctx);
            else if constexpr (std::is_same_v<T, change::MergeEntities>) return merge_entities(c, ctx);
            else if constexpr (std::is_same_v<T, change::SupersedeEntity>) return supersede_entity(c, ctx);
            else return compound(c, ctx);
        },
        step.change);
}

}  // namespace vantu::kg::apply
