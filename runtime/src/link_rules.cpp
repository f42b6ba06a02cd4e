/*
 * Decides which relations may join which kinds of record, and what dependency_kind an edge's
 * metadata may carry. Two independent tests cover the endpoints: a fixed table of source kind,
 * relation and target kind, and a caller's own rules matched against both resolved records. For
 * dependencies, parse_dependency_kind fills a default into the metadata and check_dependency_kind
 * judges the result, so it must run second. The functions work on their arguments and constant
 * tables, and open no store.
 */
#include "vantu/runtime/link_rules.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace vantu {
namespace {

using R = EdgeRelation;

// Direction counts: {"org", Contains, "project"} lets an org contain a project and says nothing of
// the reverse. The "*" has a meaning only as a source, in base_allowlist_allows; as a target it
// would be compared as a literal kind. The array size must follow the number of rows, since a size
// that is too large adds empty rows without an error.
constexpr std::array<AllowlistRow, 47> kAllowlist{{
    {"concept", R::Contains, "concept"},     {"project", R::Contains, "project"},
    {"project", R::Contains, "artifact"},    {"org", R::Contains, "project"},
    {"org", R::Contains, "service"},         {"concept", R::PartOf, "concept"},
    {"project", R::PartOf, "project"},       {"project", R::PartOf, "org"},
    {"*", R::InstanceOf, "concept"},         {"service", R::InstanceOf, "project"},
    {"concept", R::Extends, "concept"},      {"concept", R::VariantOf, "concept"},
    {"artifact", R::VariantOf, "artifact"},  {"concept", R::IntroducedBy, "document"},
    {"concept", R::IntroducedBy, "person"},  {"artifact", R::IntroducedBy, "document"},
    {"artifact", R::DerivedFrom, "dataset"}, {"artifact", R::DerivedFrom, "document"},
    {"artifact", R::DerivedFrom, "project"}, {"artifact", R::DerivedFrom, "artifact"},
    {"document", R::Precedes, "document"},   {"dataset", R::Precedes, "dataset"},
    {"artifact", R::Precedes, "artifact"},   {"service", R::Precedes, "service"},
    {"project", R::Precedes, "project"},     {"project", R::DependsOn, "project"},
    {"service", R::DependsOn, "project"},    {"service", R::DependsOn, "service"},
    {"service", R::DependsOn, "artifact"},   {"service", R::DependsOn, "dataset"},
    {"artifact", R::DependsOn, "project"},   {"artifact", R::DependsOn, "service"},
    {"concept", R::Enables, "concept"},      {"service", R::Enables, "concept"},
    {"dataset", R::Enables, "concept"},      {"project", R::Implements, "concept"},
    {"service", R::Implements, "concept"},   {"concept", R::CompetesWith, "concept"},
    {"project", R::CompetesWith, "project"}, {"service", R::CompetesWith, "service"},
    {"concept", R::ComposedWith, "concept"}, {"project", R::ComposedWith, "project"},
    {"concept", R::Supersedes, "concept"},   {"document", R::Supersedes, "document"},
    {"artifact", R::Supersedes, "artifact"}, {"service", R::Supersedes, "service"},
    {"dataset", R::Supersedes, "dataset"},
}};

struct DependencyDefault {
    std::string_view source;
    std::string_view target;
    std::string_view kind;
};

// A kind used here must also stand in kDependencyKinds, or check_dependency_kind would refuse the
// value just filled in. Service to project is an allowed dependency without a row here, so it gets
// no default.
constexpr std::array<DependencyDefault, 6> kDependencyDefaults{{
    {"artifact", "project", "tooling"},
    {"artifact", "service", "tooling"},
    {"service", "artifact", "artifact"},
    {"service", "service", "runtime"},
    {"service", "dataset", "data"},
    {"project", "project", "build"},
}};

// In the order messages list them.
constexpr std::array<std::string_view, 5> kDependencyKinds{"build", "runtime", "data", "artifact", "tooling"};

constexpr std::string_view kDependencyKey = "dependency_kind";

// Kinds are compared exactly, with no wildcard, and the substrate must agree too, so a note does
// not match an entity endpoint whose kind is spelled alike. An event or an empty record matches
// nothing.
bool endpoint_matches(const EdgeEndpoint& endpoint, const ResolvedRecord& record) {
    if (const auto* entity = std::get_if<Entity>(&record))
        return endpoint.substrate == EdgeEndpoint::Substrate::Entity && endpoint.kind == entity->kind;
    if (const auto* note = std::get_if<Note>(&record))
        return endpoint.substrate == EdgeEndpoint::Substrate::Note && endpoint.kind == note->kind;
    return false;
}

bool linkable(const std::optional<ResolvedRecord>& record) {
    return record && (std::holds_alternative<Entity>(*record) || std::holds_alternative<Note>(*record));
}

}  // namespace

std::span<const AllowlistRow> base_allowlist() { return kAllowlist; }

bool base_allowlist_allows(std::string_view source_kind, EdgeRelation relation, std::string_view target_kind) {
    for (const AllowlistRow& row : kAllowlist) {
        if (row.relation == relation && (row.source == "*" || row.source == source_kind) && row.target == target_kind)
            return true;
    }
    return false;
}

bool matches_edge_rules(std::span<const EdgeRule> rules, EdgeRelation relation,
                        const std::optional<ResolvedRecord>& source, const std::optional<ResolvedRecord>& target) {
    // This test also guards the dereferences below: an absent record, an empty one or an event
    // ends the search before a rule is read.
    if (!linkable(source) || !linkable(target)) return false;
    for (const EdgeRule& rule : rules) {
        if (rule.relation == relation && endpoint_matches(rule.source, *source) &&
            endpoint_matches(rule.target, *target))
            return true;
    }
    return false;
}

std::optional<std::string_view> default_dependency_kind(std::string_view source_kind, std::string_view target_kind) {
    for (const DependencyDefault& d : kDependencyDefaults)
        if (d.source == source_kind && d.target == target_kind) return d.kind;
    return std::nullopt;
}

// A key the caller set is kept even if its value is bad, as judging it is left to
// check_dependency_kind. Service to dataset with no metadata gives {"dependency_kind": "data"}; an
// object with other keys gets the default beside them. Metadata that is present but not an object,
// JSON null included, comes back unchanged.
std::optional<nlohmann::json> parse_dependency_kind(std::string_view source_kind, std::string_view target_kind,
                                                    std::optional<nlohmann::json> metadata) {
    if (metadata && metadata->is_object() && metadata->contains(kDependencyKey)) return metadata;
    auto fallback = default_dependency_kind(source_kind, target_kind);
    if (!fallback) return metadata;
    if (!metadata) return nlohmann::json{{kDependencyKey, *fallback}};
    if (metadata->is_object()) (*metadata)[kDependencyKey] = *fallback;
    return metadata;
}

std::expected<void, RuntimeError> check_dependency_kind(EdgeRelation relation,
                                                        const std::optional<nlohmann::json>& metadata) {
    if (!metadata || !metadata->is_object()) return {};
    auto it = metadata->find(kDependencyKey);
    if (it == metadata->end()) return {};
    // The relation is tested before the value, so on another relation even a valid kind is
    // refused.
    if (relation != EdgeRelation::DependsOn)
        return std::unexpected(RuntimeError::invalid_input("dependency_kind is only valid on depends_on edges (got " +
                                                           std::string(as_str(relation)) + ")"));
    if (!it->is_string()) return std::unexpected(RuntimeError::invalid_input("dependency_kind must be a string"));
    const auto& value = it->get_ref<const std::string&>();
    // The list for the message grows during the search and is whole only when nothing matched:
    // "compile" ends with "valid: build | runtime | data | artifact | tooling".
    std::string valid;
    for (std::string_view kind : kDependencyKinds) {
        if (value == kind) return {};
        if (!valid.empty()) valid += " | ";
        valid += kind;
    }
    return std::unexpected(RuntimeError::invalid_input("unknown dependency_kind " + value + "; valid: " + valid));
}

std::expected<void, RuntimeError> check_same_namespace(std::string_view record_namespace,
                                                       std::string_view request_namespace) {
    if (record_namespace == request_namespace) return {};
    return std::unexpected(RuntimeError::not_found("not found in this namespace"));
}

}  // namespace vantu
