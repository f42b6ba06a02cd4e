/*
 * Checks and normalises verb arguments, turning loose text into kinds, ids, relations, patches and
 * event filters, or into an invalid-input error that quotes the text and often lists the valid
 * choices. Kind parsing tries the built-in vocabulary first and then the kinds passed in
 * RegisteredKinds, which come from a registry or a built-in list. The reconcile functions then
 * settle a granular kind against a separate entity_kind or note_kind, and the err_ functions
 * insist on values that must be present by then. Nothing here keeps state between calls.
 */
#include "vantu/pack_kg/params.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kg_text.hpp"
#include "vantu/pack_kg/list_params.hpp"
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/registry.hpp"

namespace vantu::kg {

namespace {

RuntimeError params_invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

bool contains(const std::vector<std::string>& list, std::string_view t) {
    return std::find(list.begin(), list.end(), t) != list.end();
}

// Sorting comes first because std::unique drops only adjacent repeats, and the lists joined by
// callers may overlap. The names "note", "edge", "note" give "edge | note". The vector is taken by
// value, so the caller's order is untouched.
std::string sorted_list(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return join(names, " | ");
}

// Tests presence only, so an empty string counts as given and passes.
std::expected<std::string, RuntimeError> required(std::optional<std::string> value, std::string_view text) {
    if (!value) return std::unexpected(params_invalid(std::string(text)));
    return std::move(*value);
}

std::expected<std::optional<std::string>, RuntimeError> reconcile(
    const std::optional<std::string>& granular, const std::optional<std::string>& text, std::string_view param,
    std::expected<std::string, RuntimeError> (*parse)(std::string_view, const RegisteredKinds&),
    const RegisteredKinds& kinds) {
    // With no separate text the granular kind stands as it is, even if that too is absent; whether
    // one is needed is for a later check to decide.
    if (!text) return granular;
    auto k = parse(*text, kinds);
    if (!k) return std::unexpected(k.error());
    if (!granular) return std::optional<std::string>(std::move(*k));
    // The comparison uses the parsed name, so differences of spelling that the parser evens out
    // are no conflict. A granular "task" agrees with " Task " when task is registered, while
    // concept against person ends in the error below.
    if (*granular == *k) return granular;
    return std::unexpected(params_invalid(fmt::format("kind={} contradicts {}={}; pick one", *granular, param, *k)));
}

std::expected<Uuid, RuntimeError> parse_listed_id(std::string_view text, std::string_view what) {
    auto id = parse_uuid_any(text);
    if (!id)
        return std::unexpected(params_invalid(fmt::format("invalid {} {}: {}", what, text, id.error().to_string())));
    return *id;
}

}  // namespace

// Serves where no registry is at hand. The four kinds added by hand are not part of KG_NOTE_KINDS,
// so this list must be extended when another pack's note kind should be recognised without a
// registry.
RegisteredKinds builtin_registered_kinds() {
    RegisteredKinds kinds;
    for (auto k : KG_ENTITY_KINDS) kinds.entity_kinds.emplace_back(k);
    for (auto k : KG_NOTE_KINDS) kinds.note_kinds.emplace_back(k);
    for (auto k : {"task", "memory", "message", "scheduled_event"}) kinds.note_kinds.emplace_back(k);
    return kinds;
}

// Takes just what the registry reports and adds no built-ins. The names are copied, so the result
// does not depend on the registry afterwards.
RegisteredKinds registered_kinds(const VerbRegistry& registry) {
    RegisteredKinds kinds;
    for (auto k : registry.registered_entity_kinds()) kinds.entity_kinds.emplace_back(k);
    for (auto k : registry.registered_note_kinds()) kinds.note_kinds.emplace_back(k);
    return kinds;
}

std::expected<KindParam, RuntimeError> parse_kind_param(std::string_view text, const RegisteredKinds& kinds) {
    using S = KindParam::Substrate;
    // Used for the substrate words and the registered kinds. The vocabulary parsers further down
    // get the raw text and do their own matching.
    const std::string t = fold_kind_text(text);
    // The five substrate words are tested before anything else, so a registered kind that shares
    // one of these names cannot hide it. They carry no granular kind, which leaves room for
    // entity_kind or note_kind to supply one.
    if (t == "entity") return KindParam{S::Entity, std::nullopt};
    if (t == "note") return KindParam{S::Note, std::nullopt};
    if (t == "edge") return KindParam{S::Edge, std::nullopt};
    if (t == "event") return KindParam{S::Event, std::nullopt};
    if (t == "proposal") return KindParam{S::Proposal, std::nullopt};
    if (auto k = entity_kind_from_str(text)) return KindParam{S::Entity, std::string(as_str(*k))};
    // The parser yields an index into KG_ENTITY_KINDS, and the name is taken from that table, so
    // the caller sees the canonical spelling and not the one typed.
    if (auto k = parse_kg_entity_kind(text)) return KindParam{S::Entity, std::string(KG_ENTITY_KINDS[*k])};
    if (auto k = parse_kg_note_kind(text)) return KindParam{S::Note, std::string(KG_NOTE_KINDS[*k])};
    // Entity kinds are looked up before note kinds, so a name registered as both is read as an
    // entity. Registered names are compared with the folded text and therefore match only if they
    // were registered trimmed and in lower case.
    if (contains(kinds.entity_kinds, t)) return KindParam{S::Entity, t};
    if (contains(kinds.note_kinds, t)) return KindParam{S::Note, t};
    // The lists from both substrates are pooled with the five words; sorted_list then removes
    // repeats before they reach the message.
    std::vector<std::string> valid = {"entity", "note", "edge", "event", "proposal"};
    valid.insert(valid.end(), kinds.entity_kinds.begin(), kinds.entity_kinds.end());
    valid.insert(valid.end(), kinds.note_kinds.begin(), kinds.note_kinds.end());
    return std::unexpected(
        params_invalid(fmt::format("unknown kind {}; valid: {}", text, sorted_list(std::move(valid)))));
}

std::expected<std::string, RuntimeError> parse_entity_kind_param(std::string_view text, const RegisteredKinds& kinds) {
    // Follows the entity steps of parse_kind_param in the same order, so one text gives the same
    // kind whether it arrives as kind or as entity_kind. A change to one needs the same change in
    // the other, or reconcile would report conflicts that are not there.
    if (auto k = entity_kind_from_str(text)) return std::string(as_str(*k));
    if (auto k = parse_kg_entity_kind(text)) return std::string(KG_ENTITY_KINDS[*k]);
    const std::string t = fold_kind_text(text);
    if (contains(kinds.entity_kinds, t)) return t;
    return std::unexpected(
        params_invalid(fmt::format("unknown entity_kind {}; valid: {}", text, sorted_list(kinds.entity_kinds))));
}

std::expected<std::string, RuntimeError> parse_note_kind_param(std::string_view text, const RegisteredKinds& kinds) {
    // Mirrors the note steps of parse_kind_param, and has no enum step because that one exists for
    // entities alone.
    if (auto k = parse_kg_note_kind(text)) return std::string(KG_NOTE_KINDS[*k]);
    const std::string t = fold_kind_text(text);
    if (contains(kinds.note_kinds, t)) return t;
    return std::unexpected(
        params_invalid(fmt::format("unknown note_kind {}; valid: {}", text, sorted_list(kinds.note_kinds))));
}

std::expected<std::optional<std::string>, RuntimeError> reconcile_entity_kind(
    const std::optional<std::string>& granular, const std::optional<std::string>& text, const RegisteredKinds& kinds) {
    return reconcile(granular, text, "entity_kind", parse_entity_kind_param, kinds);
}

std::expected<std::optional<std::string>, RuntimeError> reconcile_note_kind(const std::optional<std::string>& granular,
                                                                            const std::optional<std::string>& text,
                                                                            const RegisteredKinds& kinds) {
    return reconcile(granular, text, "note_kind", parse_note_kind_param, kinds);
}

std::expected<EdgeRelation, RuntimeError> parse_relation_param(std::string_view text) {
    auto r = edge_relation_from_str(text);
    if (!r)
        return std::unexpected(
            params_invalid(fmt::format("unknown relation {}; valid: {}", text, join(edge_relation_names(), " | "))));
    return *r;
}

std::string relation_name(EdgeRelation relation) { return std::string(as_str(relation)); }

std::expected<EventKind, RuntimeError> parse_event_kind_param(std::string_view text) {
    auto k = event_kind_from_str(text);
    if (!k)
        return std::unexpected(params_invalid(fmt::format("unknown event_kind {}: {}", text, k.error().to_string())));
    return *k;
}

std::expected<MergeStrategy, RuntimeError> parse_merge_strategy(std::string_view text) {
    // Strategies are matched exactly, with no trimming or folding, so "Union" is refused although
    // kinds written that loosely are accepted.
    if (text == "prefer_into") return MergeStrategy::PreferInto;
    if (text == "prefer_from") return MergeStrategy::PreferFrom;
    if (text == "union") return MergeStrategy::Union;
    return std::unexpected(
        params_invalid(fmt::format("unknown strategy {}; use prefer_into | prefer_from | union", text)));
}

std::expected<ContentStrategy, RuntimeError> parse_content_strategy(std::string_view text) {
    if (text == "append") return ContentStrategy::Append;
    if (text == "prefer_into") return ContentStrategy::PreferInto;
    if (text == "prefer_from") return ContentStrategy::PreferFrom;
    return std::unexpected(
        params_invalid(fmt::format("unknown content_strategy {}; use append | prefer_into | prefer_from", text)));
}

std::expected<NullablePatch, RuntimeError> parse_nullable_string(const nlohmann::json* value, std::string_view field) {
    // A null pointer and a JSON null are different things here: the pointer means the key was not
    // sent and gives a default patch, while JSON null asks to clear the field. An empty string is
    // a value like any other and gives Set with empty text.
    if (!value) return NullablePatch{};
    if (value->is_null()) return NullablePatch{NullablePatch::State::Clear, {}};
    if (value->is_string()) return NullablePatch{NullablePatch::State::Set, value->get<std::string>()};
    return std::unexpected(params_invalid(fmt::format("{} must be null or a string, got: {}", field, value->dump())));
}

std::expected<NullablePatch, RuntimeError> parse_description_patch(const nlohmann::json* value) {
    return parse_nullable_string(value, "description");
}

std::expected<std::optional<nlohmann::json>, RuntimeError> check_metadata_object(
    std::optional<nlohmann::json> metadata, const std::optional<std::string>& dependency_kind) {
    // Without a dependency_kind the metadata goes through as it came, absent or of any type; the
    // object check belongs to the merge below.
    if (!dependency_kind) return metadata;
    nlohmann::json object = metadata ? std::move(*metadata) : nlohmann::json::object();
    if (!object.is_object()) return std::unexpected(params_invalid("metadata must be a JSON object"));
    // A key already in the metadata wins over the separate argument. {"a": 1} with "blocks"
    // becomes {"a": 1, "dependency_kind": "blocks"}, but {"dependency_kind": "x"} stays unchanged.
    if (!object.contains("dependency_kind")) object["dependency_kind"] = *dependency_kind;
    return std::optional<nlohmann::json>(std::move(object));
}

// Returns the bare error, so a caller whose result is a std::expected has to wrap it in
// std::unexpected.
RuntimeError reject_event_mutation() {
    return params_invalid("events are immutable \u2014 create/update/delete are not permitted");
}

std::expected<Uuid, UuidParseError> parse_uuid_any(std::string_view text) {
    // 38 is the 36 characters of a hyphenated UUID plus two braces, so substr(1, 36) is exactly
    // the inside.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_uuid(text.substr(1, 36));
    // 45 is the nine characters of "urn:uuid:" plus 36. The prefix is lower-cased before
    // comparison, so "URN:UUID:" works too; any other text of this length falls through to
    // parse_uuid, which reports the error.
    if (text.size() == 45) {
        std::string prefix(text.substr(0, 9));
        for (char& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (prefix == "urn:uuid:") return parse_uuid(text.substr(9));
    }
    return parse_uuid(text);
}

std::expected<std::optional<Uuid>, RuntimeError> parse_parent_id(const std::optional<std::string>& text) {
    // A missing parent is a normal case and yields an empty optional; only text that fails to
    // parse is an error.
    if (!text) return std::optional<Uuid>{};
    auto id = parse_uuid_any(*text);
    if (!id)
        return std::unexpected(params_invalid(fmt::format("invalid parent_id {}: {}", *text, id.error().to_string())));
    return std::optional<Uuid>(*id);
}

// Parses one id despite the plural name; parse_event_filters calls it for each element, and the
// wording passed on tells the user which list held the bad one.
std::expected<Uuid, RuntimeError> parse_observed_ids(std::string_view text) {
    return parse_listed_id(text, "observed id");
}

std::expected<Uuid, RuntimeError> parse_selected_ids(std::string_view text) {
    return parse_listed_id(text, "selected id");
}

// The first bad value ends the function, and the partly filled filter is discarded with it.
std::expected<EventListFilter, RuntimeError> parse_event_filters(const ListParams& params) {
    EventListFilter f;
    // The singular and plural forms add up instead of replacing each other: verb "get" with verbs
    // ["list"] gives get, list. Repeats are kept. The event_kind pair below works the same way.
    if (params.verb) f.verbs.push_back(*params.verb);
    if (params.verbs) f.verbs.insert(f.verbs.end(), params.verbs->begin(), params.verbs->end());
    if (params.substrate) {
        auto s = substrate_kind_from_str(fold_kind_text(*params.substrate));
        if (!s)
            return std::unexpected(
                params_invalid(fmt::format("unknown substrate {}; valid: note | entity | event", *params.substrate)));
        f.substrates.push_back(*s);
    }
    if (params.outcome) {
        // Folded first, so " Denied " is accepted, but the error quotes the text as the user sent
        // it.
        const std::string t = fold_kind_text(*params.outcome);
        if (t == "success")
            f.outcome = EventOutcome::Success;
        else if (t == "denied")
            f.outcome = EventOutcome::Denied;
        else if (t == "error")
            f.outcome = EventOutcome::Error;
        else
            return std::unexpected(
                params_invalid(fmt::format("unknown outcome {}; valid: success | denied | error", *params.outcome)));
    }
    if (params.event_kind) {
        auto k = parse_event_kind_param(*params.event_kind);
        if (!k) return std::unexpected(k.error());
        f.kinds.push_back(*k);
    }
    if (params.event_kinds) {
        for (const auto& text : *params.event_kinds) {
            auto k = parse_event_kind_param(text);
            if (!k) return std::unexpected(k.error());
            f.kinds.push_back(*k);
        }
    }
    if (params.session_id) {
        auto id = parse_listed_id(*params.session_id, "session_id");
        if (!id) return std::unexpected(id.error());
        f.session_id = *id;
    }
    if (params.observed) {
        for (const auto& text : *params.observed) {
            auto id = parse_observed_ids(text);
            if (!id) return std::unexpected(id.error());
            f.observed_ids.push_back(*id);
        }
    }
    if (params.selected) {
        for (const auto& text : *params.selected) {
            auto id = parse_selected_ids(text);
            if (!id) return std::unexpected(id.error());
            f.selected_ids.push_back(*id);
        }
    }
    if (params.actor) f.actors.push_back(*params.actor);
    // Both bounds are copied without comparing them, so a since later than until is not refused
    // here.
    f.created_after = params.since;
    f.created_before = params.until;
    return f;
}

// Despite its name this succeeds when a value is present and hands it back; the error arises only
// for an absent one. The next four functions work alike and differ only in their message.
std::expected<std::string, RuntimeError> err_entity_kind_required(std::optional<std::string> value) {
    return required(std::move(value),
                    "kind=entity requires a specific kind: either "
                    "kind=<concept|document|dataset|project|person|org|artifact|service> directly, or "
                    "kind=entity + entity_kind=<\u2026>");
}

std::expected<std::string, RuntimeError> err_entity_name_required(std::optional<std::string> value) {
    return required(std::move(value), "kind=entity requires 'name'");
}

std::expected<std::string, RuntimeError> err_note_content_required(std::optional<std::string> value) {
    return required(std::move(value), "kind=note requires 'content'");
}

std::expected<std::string, RuntimeError> err_link_target_required(std::optional<std::string> value) {
    return required(std::move(value), "link requires target_id (or links for bulk)");
}

std::expected<std::string, RuntimeError> err_link_relation_required(std::optional<std::string> value) {
    return required(std::move(value), "link requires relation (or links for bulk)");
}

// An absent kind is no error for notes, unlike entities, which must name one. Text that is present
// is returned unchanged, even if empty.
std::string default_note_kind(std::optional<std::string> value) { return value ? std::move(*value) : "observation"; }

// This and the two functions below report internal errors, not invalid input, because they concern
// data the program itself produced and the caller could not mend by changing the arguments.
RuntimeError err_serialize_withdraw_payload(std::string_view error) {
    return RuntimeError::internal(fmt::format("serialize withdraw payload: {}", error));
}

RuntimeError err_reserialize_proposal_payload(std::string_view error) {
    return RuntimeError::internal(fmt::format("failed to re-serialize ProposalCreatedPayload: {}", error));
}

RuntimeError err_surviving_id_parse(std::string_view error) {
    return RuntimeError::internal(fmt::format("update_edge: surviving id parse failed: {}", error));
}

}  // namespace vantu::kg
