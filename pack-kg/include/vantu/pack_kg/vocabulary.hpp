// The knowledge-graph pack's fixed vocabulary: its entity and note kinds with
// their aliases, the first-class entity types, and the table of relations
// allowed between entity kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantu/runtime/error.hpp"
#include "vantu/types/enums.hpp"

namespace vantu::kg {

// The eight shared kinds plus `resource` (index 8).
inline constexpr std::array<std::string_view, 9> KG_ENTITY_KINDS = {
    "concept", "document", "dataset", "project", "person", "org", "artifact", "service", "resource"};
inline constexpr std::array<std::string_view, 5> KG_NOTE_KINDS = {"observation", "insight", "question", "decision",
                                                                  "reference"};
inline constexpr std::size_t kResourceKind = 8;

// Entity kind number 0..8 (aliases accepted; `art` and `svc` are not).
std::expected<std::size_t, UnknownVariant> parse_kg_entity_kind(std::string_view text);
// Note kind number 0..4; no aliases.
std::expected<std::size_t, UnknownVariant> parse_kg_note_kind(std::string_view text);

struct EntityTypeDef {
    std::string_view name;
    std::span<const std::string_view> aliases;
    EntityKind kind;
};

// The 48 first-class entity types in table order.
std::span<const EntityTypeDef> entity_types();

class EntityTypeRegistry {
public:
    EntityTypeRegistry();

    std::span<const EntityTypeDef> rows() const { return rows_; }
    // Row index of a qualified ("kind:word") or bare key.
    std::optional<std::size_t> find(std::string_view key) const;
    std::size_t key_count() const { return index_.size(); }

private:
    std::vector<EntityTypeDef> rows_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The process-wide registry, built on first use.
const EntityTypeRegistry& entity_type_registry();

// Canonical type name of `entity_type` for `kind`; absent stays absent.
std::expected<std::optional<std::string>, RuntimeError> resolve_entity_type(
    const EntityTypeRegistry& registry, EntityKind kind, const std::optional<std::string>& entity_type);

// The kind's canonical type names sorted and joined by " | ", or
// "(none registered)".
std::string valid_entity_types_for_kind(const EntityTypeRegistry& registry, EntityKind kind);

// `kind_text` is any name the shared entity kind parser accepts.
std::expected<std::optional<std::string>, RuntimeError> validate_entity_type(
    std::string_view kind_text, const std::optional<std::string>& entity_type);

// The pack's own allowed edges between entity kinds.
struct KgEdgeRule {
    std::string_view source_kind;
    EdgeRelation relation;
    std::string_view target_kind;
};
std::span<const KgEdgeRule> kg_edge_rules();

// Relation names that the runtime's base allowlist or the pack's edge rules
// allow from `source_kind` to `target_kind` (exact kind comparison), sorted,
// without duplicates.
std::vector<std::string> valid_relations_for(std::string_view source_kind, std::string_view target_kind);

// The refusal text of a link whose relation the edge rules reject.
std::string invalid_relation_text(EdgeRelation relation, std::string_view source_kind, std::string_view target_kind);

}  // namespace vantu::kg
