// Parsers of the knowledge-graph verbs' parameters: kinds, relations, event
// kinds, merge strategies, nullable patch fields, link metadata, event
// filters, and the fixed refusals every handler shares. Each refusal is the
// runtime's invalid-input error unless stated otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class VerbRegistry;
}

namespace vantu::kg {

struct ListParams;

// The entity and note kinds registered by the loaded packs.
struct RegisteredKinds {
    std::vector<std::string> entity_kinds;
    std::vector<std::string> note_kinds;
};

// The kinds of the seven built-in packs.
RegisteredKinds builtin_registered_kinds();
// The kinds declared by the packs of a registry, in registry order.
RegisteredKinds registered_kinds(const VerbRegistry& registry);

struct KindParam {
    enum class Substrate : std::uint8_t { Entity, Note, Edge, Event, Proposal };
    Substrate substrate = Substrate::Entity;
    std::optional<std::string> granular;  // entity or note kind name

    bool operator==(const KindParam&) const = default;
};

std::expected<KindParam, RuntimeError> parse_kind_param(std::string_view text, const RegisteredKinds& kinds);
std::expected<std::string, RuntimeError> parse_entity_kind_param(std::string_view text, const RegisteredKinds& kinds);
std::expected<std::string, RuntimeError> parse_note_kind_param(std::string_view text, const RegisteredKinds& kinds);
std::expected<std::optional<std::string>, RuntimeError> reconcile_entity_kind(
    const std::optional<std::string>& granular, const std::optional<std::string>& text, const RegisteredKinds& kinds);
std::expected<std::optional<std::string>, RuntimeError> reconcile_note_kind(const std::optional<std::string>& granular,
                                                                            const std::optional<std::string>& text,
                                                                            const RegisteredKinds& kinds);

std::expected<EdgeRelation, RuntimeError> parse_relation_param(std::string_view text);
std::string relation_name(EdgeRelation relation);
std::expected<EventKind, RuntimeError> parse_event_kind_param(std::string_view text);

enum class MergeStrategy : std::uint8_t { PreferInto, PreferFrom, Union };
enum class ContentStrategy : std::uint8_t { Append, PreferInto, PreferFrom };
std::expected<MergeStrategy, RuntimeError> parse_merge_strategy(std::string_view text);
std::expected<ContentStrategy, RuntimeError> parse_content_strategy(std::string_view text);

// A patch field that may be left alone, cleared or set.
struct NullablePatch {
    enum class State : std::uint8_t { Absent, Clear, Set };
    State state = State::Absent;
    std::string value;

    bool operator==(const NullablePatch&) const = default;
};
std::expected<NullablePatch, RuntimeError> parse_description_patch(const nlohmann::json* value);
std::expected<NullablePatch, RuntimeError> parse_nullable_string(const nlohmann::json* value, std::string_view field);

// Adds `dependency_kind` to the link metadata (which must then be an object).
std::expected<std::optional<nlohmann::json>, RuntimeError> check_metadata_object(
    std::optional<nlohmann::json> metadata, const std::optional<std::string>& dependency_kind);

// Always the refusal of changing an event.
RuntimeError reject_event_mutation();

// Record identifiers in the 32-digit, hyphenated, braced and "urn:uuid:" forms.
std::expected<Uuid, UuidParseError> parse_uuid_any(std::string_view text);

std::expected<std::optional<Uuid>, RuntimeError> parse_parent_id(const std::optional<std::string>& text);
std::expected<Uuid, RuntimeError> parse_observed_ids(std::string_view text);
std::expected<Uuid, RuntimeError> parse_selected_ids(std::string_view text);

// Conditions on events read from the event store, and the outcome that the
// `list` verb applies itself.
struct EventListFilter {
    std::vector<Uuid> ids;
    std::vector<EventKind> kinds;
    std::vector<std::string> verbs;
    std::vector<SubstrateKind> substrates;
    std::vector<std::string> actors;
    std::optional<std::int64_t> created_after;   // exclusive
    std::optional<std::int64_t> created_before;  // exclusive
    std::optional<Uuid> session_id;
    std::vector<Uuid> observed_ids;
    std::vector<Uuid> selected_ids;
    std::optional<Uuid> proposal_id;
    std::optional<EventOutcome> outcome;
};
std::expected<EventListFilter, RuntimeError> parse_event_filters(const ListParams& params);

// Required values: absent gives the fixed refusal.
std::expected<std::string, RuntimeError> err_entity_kind_required(std::optional<std::string> value);
std::expected<std::string, RuntimeError> err_entity_name_required(std::optional<std::string> value);
std::expected<std::string, RuntimeError> err_note_content_required(std::optional<std::string> value);
std::expected<std::string, RuntimeError> err_link_target_required(std::optional<std::string> value);
std::expected<std::string, RuntimeError> err_link_relation_required(std::optional<std::string> value);
std::string default_note_kind(std::optional<std::string> value);

// Lower-layer failures as internal errors with a fixed prefix.
RuntimeError err_serialize_withdraw_payload(std::string_view error);
RuntimeError err_reserialize_proposal_payload(std::string_view error);
RuntimeError err_surviving_id_parse(std::string_view error);

}  // namespace vantu::kg
