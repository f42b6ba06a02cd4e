/*
 * Merges one record into another, for entities and notes, and reports the outcome as JSON.
 * Argument names are first folded to one name per field, then read by slot into a plain struct.
 * The handler resolves both ids, parses the kind and both strategies, and dispatches on the
 * substrate; edges, events and proposals are refused. Existence and kind are checked before the
 * runtime merge is called, and the same path serves a dry run, whose flag is passed down and
 * repeated in the report.
 */
#include <array>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_merge.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;
using namespace json_record;

// These values index kMergeParamFields and the record read with it, so both lists must keep the
// same order.
enum MergeSlot : std::size_t {
    kMergeInto,
    kMergeFrom,
    kMergeKind,
    kMergeStrategy,
    kMergeContent,
    kMergeDryRun,
    kMergeVerbose
};

constexpr Field kMergeParamFields[] = {
    {"into_id", FieldType::Text},  {"from_id", FieldType::Text},          {"kind", FieldType::Text},
    {"strategy", FieldType::Text}, {"content_strategy", FieldType::Text}, {"dry_run", FieldType::Bool},
    {"verbose", FieldType::Bool},
};
constexpr RecordSpec kMergeParamSpec{"MergeParams", kMergeParamFields};

// Every accepted argument name with the field it stands for.
struct NameOf {
    // The spelling a caller may use, paired with the field it is stored under. That field must be
    // a name in kMergeParamFields, because read_record sees just the folded names.
    std::string_view name;
    std::string_view field;
};
// The direction is fixed here: target_id and winner_id name the into side, loser_id and source_id
// the from side. A new field needs an entry here as well as in kMergeParamFields, or it is refused
// as unknown.
constexpr NameOf kNames[] = {
    {"into_id", "into_id"}, {"target_id", "into_id"}, {"winner_id", "into_id"},
    {"from_id", "from_id"}, {"loser_id", "from_id"},  {"source_id", "from_id"},
    {"kind", "kind"},       {"strategy", "strategy"}, {"content_strategy", "content_strategy"},
    {"dry_run", "dry_run"}, {"verbose", "verbose"},
};

// The arguments with every other accepted name replaced by its field's own;
// a field given under two names is a duplicate.
std::expected<json, std::string> fold_aliases(const json& params) {
    // Anything but an object is passed on untouched, leaving read_record to judge it.
    if (!params.is_object()) return params;
    json out = json::object();
    for (const auto& [key, value] : params.items()) {
        const NameOf* hit = nullptr;
        // The match is exact, letter case included. Names in the table are distinct, so running on
        // after a hit cannot change it.
        for (const NameOf& n : kNames)
            if (n.name == key) hit = &n;
        if (!hit) {
            // The message lists the accepted spellings, aliases included, not just the field
            // names.
            std::array<std::string_view, std::size(kNames)> names;
            for (std::size_t i = 0; i < names.size(); ++i) names[i] = kNames[i].name;
            return std::unexpected(fmt::format("unknown field `{}`, expected {}", key, expected_names(names)));
        }
        const std::string field(hit->field);
        // Giving into_id and winner_id together fails with "duplicate field `into_id`", even when
        // both hold the same value. Without the test the later one would silently replace the
        // earlier.
        if (out.contains(field)) return std::unexpected(fmt::format("duplicate field `{}`", field));
        out[field] = value;
    }
    return out;
}

// The optional texts stay empty when not given, because handle_merge chooses their defaults;
// dry_run gets its default while reading.
struct MergeParams {
    std::string into_id;
    std::string from_id;
    std::optional<std::string> kind;
    std::optional<std::string> strategy;
    std::optional<std::string> content_strategy;
    bool dry_run = false;
};

// Errors are bare texts, to which handle_merge adds the "bad params" prefix. Folding must come
// first, since the record spec does not know the aliases.
std::expected<MergeParams, std::string> read_merge_params(const json& params) {
    auto folded = fold_aliases(params);
    if (!folded) return std::unexpected(folded.error());
    auto r = read_record(kMergeParamSpec, *folded);
    if (!r) return std::unexpected(r.error());
    // The dereferences of the two ids below depend on this check. The message uses the field's own
    // name, so a call lacking loser_id is told that from_id is missing.
    for (MergeSlot required : {kMergeInto, kMergeFrom})
        if (!r->has(required))
            return std::unexpected(fmt::format("missing field `{}`", kMergeParamFields[required].name));
    return MergeParams{*r->text(kMergeInto),    *r->text(kMergeFrom),   r->text(kMergeKind),
                       r->text(kMergeStrategy), r->text(kMergeContent), r->boolean(kMergeDryRun).value_or(false)};
}

// Two enums share this name, one in this namespace and one in the runtime's. Mapping case by case
// means their numeric values need not agree; a value outside the listed cases falls back to
// PreferInto.
vantu::MergeStrategy runtime_strategy(MergeStrategy s) {
    switch (s) {
        case MergeStrategy::PreferInto: return vantu::MergeStrategy::PreferInto;
        case MergeStrategy::PreferFrom: return vantu::MergeStrategy::PreferFrom;
        case MergeStrategy::Union: return vantu::MergeStrategy::Union;
    }
    return vantu::MergeStrategy::PreferInto;
}

// Works like runtime_strategy, with Append as the fallback, which is also what handle_merge uses
// when no content strategy is given.
vantu::ContentStrategy runtime_content(ContentStrategy s) {
    switch (s) {
        case ContentStrategy::Append: return vantu::ContentStrategy::Append;
        case ContentStrategy::PreferInto: return vantu::ContentStrategy::PreferInto;
        case ContentStrategy::PreferFrom: return vantu::ContentStrategy::PreferFrom;
    }
    return vantu::ContentStrategy::Append;
}

// A record of the wrong kind is reported as not found, under the kind that was asked for.
RuntimeError not_of_kind(const std::string& kind, const Uuid& id) {
    return RuntimeError::not_found(fmt::format("{} {}", kind, format_uuid(id)));
}

// The live entity of the namespace, of the given kind when one is given.
std::expected<Entity, RuntimeError> load_merge_entity(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                      const std::optional<std::string>& kind) {
    auto entity = get_entity(rt, ns, id);
    if (!entity) return std::unexpected(std::move(entity.error()));
    // Without a requested kind an entity of any kind passes, which is why merge_entities compares
    // the two kinds itself.
    if (kind && entity->kind != *kind) return std::unexpected(not_of_kind(*kind, id));
    return entity;
}

// Succeeds only for a note of the namespace, of the given kind when one is given.
std::expected<void, RuntimeError> check_in_namespace(const Runtime& rt, std::string_view ns, const Uuid& id,
                                                     const std::optional<std::string>& kind) {
    auto found = resolve_substrate(rt, ns, id);
    if (!found) return std::unexpected(std::move(found.error()));
    // The id may resolve to a record of another substrate. The pointer is then null and the answer
    // is not found rather than a type error.
    const Note* note = std::get_if<Note>(&*found);
    if (!note) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
    if (kind && note->kind != *kind) return std::unexpected(not_of_kind(*kind, id));
    return {};
}

std::expected<MergeOutcome, RuntimeError> merge_entities(const Runtime& rt, std::string_view ns, const Uuid& into,
                                                         const Uuid& from, const std::optional<std::string>& kind,
                                                         MergeStrategy strategy, bool dry_run) {
    auto kept = load_merge_entity(rt, ns, into, kind);
    if (!kept) return std::unexpected(std::move(kept.error()));
    auto removed = load_merge_entity(rt, ns, from, kind);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Matters when no kind was requested, since the loads then accept any kind. With one
    // requested, both entities already have it and this cannot fail.
    if (kept->kind != removed->kind)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("cannot merge entities of different kinds: into={} ({}), from={} ({})", format_uuid(into),
                        kept->kind, format_uuid(from), removed->kind)));
    return merge_entity(rt, ns, into, from, runtime_strategy(strategy), dry_run);
}

}  // namespace

std::expected<nlohmann::json, RuntimeError> handle_merge(const Runtime& runtime, std::string_view namespace_,
                                                         const nlohmann::json& params, const RegisteredKinds& kinds) {
    auto p = read_merge_params(params);
    if (!p) return std::unexpected(RuntimeError::invalid_input("bad params: " + p.error()));
    auto into = resolve_record_id(runtime, namespace_, p->into_id);
    if (!into) return std::unexpected(std::move(into.error()));
    auto from = resolve_record_id(runtime, namespace_, p->from_id);
    if (!from) return std::unexpected(std::move(from.error()));
    // Without a kind the merge is taken to be between entities, so merging notes requires a kind
    // that names them.
    auto kind = parse_kind_param(p->kind.value_or("entity"), kinds);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto strategy = parse_merge_strategy(p->strategy.value_or("prefer_into"));
    if (!strategy) return std::unexpected(std::move(strategy.error()));
    // Parsed before the substrate is chosen, so an invalid content strategy fails an entity merge
    // too, although just the note merge uses the value.
    auto content = parse_content_strategy(p->content_strategy.value_or("append"));
    if (!content) return std::unexpected(std::move(content.error()));

    // Starts out as an error so that a substrate value matched by no case below ends in an
    // internal error instead of an empty success.
    std::expected<MergeOutcome, RuntimeError> outcome = std::unexpected(RuntimeError::internal("merge: no substrate"));
    switch (kind->substrate) {
        // The ids were resolved above, so an edge merge with an id that does not resolve reports
        // that error and not this refusal.
        case KindParam::Substrate::Edge:
            return std::unexpected(RuntimeError::invalid_input("merge(kind=\"edge\") is unsupported"));
        case KindParam::Substrate::Event: return std::unexpected(reject_event_mutation());
        case KindParam::Substrate::Proposal:
            return std::unexpected(RuntimeError::invalid_input("proposal events are immutable and cannot be merged"));
        case KindParam::Substrate::Entity:
            outcome = merge_entities(runtime, namespace_, *into, *from, kind->granular, *strategy, p->dry_run);
            break;
        case KindParam::Substrate::Note:
            // Both notes are checked before merge_notes runs, the into side first. If a specific
            // kind was given, each of the two must have it.
            for (const Uuid& id : {*into, *from})
                if (auto ok = check_in_namespace(runtime, namespace_, id, kind->granular); !ok)
                    return std::unexpected(std::move(ok.error()));
            outcome = merge_notes(runtime, namespace_, *into, *from, runtime_strategy(*strategy),
                                  runtime_content(*content), p->dry_run);
            break;
    }
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    json report = merge_outcome_json(*outcome);
    // Repeated in the report so that a caller can tell a preview from a merge that was carried
    // out.
    report["dry_run"] = p->dry_run;
    return report;
}

}  // namespace vantu::kg
