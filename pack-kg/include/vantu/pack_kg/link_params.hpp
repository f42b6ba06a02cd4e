// Edge lists inside the arguments of `create` (`edges`) and `link`
// (`links`), and the strict JSON form of a relation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/enums.hpp"

namespace vantu::kg {

// An edge from the record being created; unknown keys are ignored.
struct EdgeSpec {
    std::string target_id;
    std::string relation;
    std::optional<double> weight;

    bool operator==(const EdgeSpec&) const = default;
};

// One independent edge of a bulk link; unknown keys are refused.
struct BulkLinkEntry {
    std::string source_id;
    std::string target_id;
    std::string relation;
    std::optional<double> weight;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> dependency_kind;

    bool operator==(const BulkLinkEntry&) const = default;
};

// Null gives no list; the failure is the reader's message.
std::expected<std::optional<std::vector<EdgeSpec>>, std::string> deserialize_edge_specs(const nlohmann::json& value);
std::expected<std::optional<std::vector<BulkLinkEntry>>, std::string> deserialize_bulk_links(
    const nlohmann::json& value);

// A relation where a typed value is expected: its exact name as a string, or
// an object whose single key is the name and whose value is null or {}.
std::expected<EdgeRelation, std::string> edge_relation_from_json(const nlohmann::json& value);

}  // namespace vantu::kg
