// The `update` verb: patches one entity, note or edge of the caller's
// namespace in place.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/record_json.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/try.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;
using namespace json_record;

// Null or a number; null is kept so that it can clear the field.
std::optional<std::string> nullable_number(const json& value) {
    // Returning nothing means that the value is accepted; a returned text is the complaint about
    // it.
    if (value.is_null() || value.is_number()) return std::nullopt;
    return invalid_type(value, kF64);
}

// Indexes into kUpdateFields, whose rows must stand in the same order; a slot added here needs its
// row at the same position there.
enum Slot : std::size_t {
    kId,
    kKind,
    kName,
    kDescription,
    kContent,
    kSalience,
    kDecayFactor,
    kProperties,
    kTags,
    kRelation,
    kWeight,
    kEntityKind,
};

// `name` and `description` keep null (it clears a field on some substrates);
// `salience` and `decay_factor` keep null as well (it clears them).
constexpr Field kUpdateFields[] = {
    {"id", FieldType::Text, Presence::Required},
    {"kind", FieldType::Text},
    {"name", FieldType::Any, Presence::Defaulted},
    {"description", FieldType::Any, Presence::Defaulted},
    {"content", FieldType::Text},
    {"salience", FieldType::Any, Presence::Defaulted, nullable_number},
    {"decay_factor", FieldType::Any, Presence::Defaulted, nullable_number},
    {"properties", FieldType::Any},
    {"tags", FieldType::TextList},
    {"relation", FieldType::Text},
    {"weight", FieldType::F64},
    {"entity_kind", FieldType::Any},
};
constexpr RecordSpec kUpdateSpec{"UpdateParams", kUpdateFields};

RuntimeError update_invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

// Turns the three states into nested optionals: an empty outer one leaves the field alone, a
// filled outer one holding an empty inner one clears it, and both filled set it. Returning
// `std::optional<T>()` rather than nullopt is what keeps clearing apart from leaving alone.
template <class T>
std::optional<std::optional<T>> as_patch(const NullablePatch& p) {
    switch (p.state) {
        case NullablePatch::State::Absent: return std::nullopt;
        case NullablePatch::State::Clear: return std::optional<T>();
        case NullablePatch::State::Set: return std::optional<T>(p.value);
    }
    // Reached only by a state outside the enumerators, and treated as no change.
    return std::nullopt;
}

// Absent: unchanged; null: cleared; a number: set.
std::optional<std::optional<double>> number_patch(const json* value) {
    // The pointer is null when the field was not given, and that has to be told apart from a JSON
    // null, which is tested next because `get<double>` throws on it. Other non-numbers were
    // already refused by nullable_number.
    if (!value) return std::nullopt;
    if (value->is_null()) return std::optional<double>();
    return std::optional<double>(value->get<double>());
}

// Loads the entity before building the patch, so that an unknown id or a wrong kind is reported
// ahead of a malformed name or description. From the record it takes name, description, properties
// and tags.
std::expected<json, RuntimeError> update_entity_record(const Runtime& rt, std::string_view ns, const Record& p,
                                                       const Uuid& id, const std::optional<std::string>& granular) {
    auto entity = get_entity(rt, ns, id);
    if (!entity) return std::unexpected(std::move(entity.error()));
    // An entity of another kind than the one asked for is reported as not found, with the id as
    // the caller wrote it; without a granular kind any entity will do.
    if (granular && entity->kind != *granular)
        return std::unexpected(RuntimeError::not_found("entity " + *p.text(kId)));

    EntityPatch patch;
    // A null name is skipped like an absent one, so an entity's name can be replaced but not
    // cleared through this path.
    if (const json* name = p.raw(kName); name && !name->is_null()) {
        if (!name->is_string())
            return std::unexpected(update_invalid(fmt::format("{} must be a string, got: {}", "name", name->dump())));
        patch.name = name->get<std::string>();
    }
    // Unlike the name, the description can be cleared, so its parsed state goes through as_patch
    // to keep null apart from absent.
    auto description = parse_description_patch(p.raw(kDescription));
    if (!description) return std::unexpected(std::move(description.error()));
    patch.description = as_patch<std::string>(*description);
    patch.properties = p.any(kProperties);
    patch.tags = p.texts(kTags);

    auto updated = update_entity(rt, ns, id, patch);
    if (!updated) return std::unexpected(std::move(updated.error()));
    auto doc = entity_json(*updated);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return render_record_timestamps(std::move(*doc));
}

// Patches the note; a note whose kind has a hook is checked and patched with
// the hook's steps in one write unit.
std::expected<Note, RuntimeError> patch_with_hook(const Runtime& rt, std::string_view ns, NotePatch patch,
                                                  const NoteKindHook* hook) {
    // With no hook there are no extra steps to keep together, so the patch is applied directly.
    if (!hook) return patch_note(rt, ns, patch);
    return rt.write_unit([&](const Runtime& tx) -> std::expected<Note, RuntimeError> {
        VANTU_LET(store, tx.note_store(ns));
        // Read again inside the unit through `tx`, because the caller's copy was read before the
        // unit began; existence and namespace are therefore checked again as well.
        auto stored = store->get_note(patch.id);
        if (!stored) return std::unexpected(RuntimeError(stored.error()));
        if (!*stored || (*stored)->namespace_ != ns)
            return std::unexpected(RuntimeError::not_found("note " + format_uuid(patch.id)));
        // Runs before the patch is applied, so an error from the hook ends the unit before
        // patch_note is called.
        VANTU_TRY(hook->before_update(tx, **stored, patch.properties));
        VANTU_LET(updated, patch_note(tx, ns, patch));
        // `stored` still holds the note as it was before the patch, so the hook can compare the
        // old and new states.
        VANTU_TRY(hook->after_update(tx, **stored, updated));
        return updated;
    });
}

// Checks that the note exists, belongs to the namespace and has the requested kind, then builds
// the patch and hands it to patch_with_hook. The read is also needed to learn the stored kind,
// which selects the hook.
std::expected<json, RuntimeError> update_note_record(const Runtime& rt, std::string_view ns, const Record& p,
                                                     const Uuid& id, const std::optional<std::string>& granular,
                                                     const HookLookup& hooks) {
    auto store = rt.note_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto note = (*store)->get_note(id);
    if (!note) return std::unexpected(RuntimeError(note.error()));
    // A note of another namespace is as absent as a missing one.
    if (!*note || (*note)->namespace_ != ns || (granular && (*note)->kind != *granular))
        return std::unexpected(RuntimeError::not_found("note " + *p.text(kId)));

    // For a note a null name is not skipped as it is for an entity: the parsed state goes through
    // as_patch, where Clear empties the field.
    auto name = parse_nullable_string(p.raw(kName), "name");
    if (!name) return std::unexpected(std::move(name.error()));
    NotePatch patch;
    patch.id = id;
    patch.name = as_patch<std::string>(*name);
    patch.content = p.text(kContent);
    patch.salience = number_patch(p.raw(kSalience));
    patch.decay_factor = number_patch(p.raw(kDecayFactor));
    patch.properties = p.any(kProperties);

    // The hook is chosen by the stored kind, as the caller may have given none. An empty lookup
    // means no hook, and this local keeps the hook alive while patch_with_hook uses the bare
    // pointer.
    const auto hook = hooks ? hooks((*note)->kind) : nullptr;
    auto updated = patch_with_hook(rt, ns, std::move(patch), hook.get());
    if (!updated) return std::unexpected(std::move(updated.error()));
    auto doc = note_json(*updated);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return render_record_timestamps(std::move(*doc));
}

// Does no read of its own and leaves finding the edge to update_edge. The `properties` parameter
// is stored as the edge's metadata.
std::expected<json, RuntimeError> update_edge_record(const Runtime& rt, std::string_view ns, const Record& p,
                                                     const Uuid& id) {
    EdgePatch patch;
    // The relation is parsed before update_edge is called, so an unknown name fails without
    // touching the edge; an absent one leaves `patch.relation` unset.
    if (auto text = p.text(kRelation)) {
        auto relation = parse_relation_param(*text);
        if (!relation) return std::unexpected(std::move(relation.error()));
        patch.relation = *relation;
    }
    patch.weight = p.f64(kWeight);
    patch.metadata = p.any(kProperties);
    auto updated = update_edge(rt, ns, id, patch);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return edge_json(*updated);
}

}  // namespace

// Validates the parameters, resolves the id, settles the kind and dispatches to the function for
// that substrate. Proposals and events are refused, but only after the id has been resolved, so a
// bad id is reported first.
std::expected<json, RuntimeError> handle_update(const Runtime& runtime, std::string_view namespace_, const json& params,
                                                const RegisteredKinds& kinds, const HookLookup& hooks) {
    auto p = read_record(kUpdateSpec, params);
    if (!p) return std::unexpected(update_invalid("bad params: " + p.error()));
    // Tested before the kind or the id is looked at, so the refusal applies whichever substrate
    // the record belongs to.
    if (p->has(kEntityKind))
        return std::unexpected(update_invalid(
            "entity_kind is immutable; to change kind, delete then re-create the entity, or use merge() if this is a "
            "deduplication correction"));
    std::optional<KindParam> kind;
    if (auto text = p->text(kKind)) {
        auto parsed = parse_kind_param(*text, kinds);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        kind = std::move(*parsed);
    }
    const std::string id_text = *p->text(kId);
    auto id = resolve_record_id(runtime, namespace_, id_text);
    if (!id) return std::unexpected(std::move(id.error()));
    // Without an explicit kind, the record behind the id decides the substrate. An explicit kind
    // is taken at its word here, and the entity and note functions compare its granular part with
    // the stored record.
    if (!kind) {
        auto inferred = infer_record_kind(runtime, namespace_, id_text, *id);
        if (!inferred) return std::unexpected(std::move(inferred.error()));
        kind = std::move(*inferred);
    }
    switch (kind->substrate) {
        case KindParam::Substrate::Entity: return update_entity_record(runtime, namespace_, *p, *id, kind->granular);
        case KindParam::Substrate::Note: return update_note_record(runtime, namespace_, *p, *id, kind->granular, hooks);
        case KindParam::Substrate::Edge: return update_edge_record(runtime, namespace_, *p, *id);
        case KindParam::Substrate::Proposal:
            return std::unexpected(
                update_invalid("proposal events are immutable \u2014 use `withdraw` to rescind a proposal"));
        case KindParam::Substrate::Event: return std::unexpected(reject_event_mutation());
    }
    // The cases above all return, so this is reached only by a value outside the enumerators; it
    // is refused in the same way as an event.
    return std::unexpected(reject_event_mutation());
}

}  // namespace vantu::kg
