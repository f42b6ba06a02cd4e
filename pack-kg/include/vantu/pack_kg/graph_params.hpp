// The arguments of the graph walks `neighbors` and `traverse`, read strictly
// from JSON, and the direction words they share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/storage/graph_store.hpp"

namespace vantu::kg {

struct NeighborsParams {
    std::string id;  // also given as `node_id`
    std::optional<std::string> direction;
    std::optional<std::uint32_t> limit;
    std::optional<double> min_weight;
    std::optional<std::vector<std::string>> relations;
};

struct TraverseParams {
    std::vector<std::string> roots;  // also given as `ids` or `start_ids`
    std::optional<std::uint64_t> max_depth;
    std::optional<std::string> direction;
    std::optional<std::vector<std::string>> relations;
    std::optional<double> min_weight;
    std::optional<std::uint32_t> limit;
    std::optional<bool> include_roots;
};

// Each failure is the reader's message. An object may name a field by any of
// its aliases, but only once; an array holds every field by position.
std::expected<NeighborsParams, std::string> read_neighbors_params(const nlohmann::json& value);
std::expected<TraverseParams, std::string> read_traverse_params(const nlohmann::json& value);

// "in" and "incoming" walk edges towards the record, "both" either way; any
// other word, and none, walks outgoing edges. Matched exactly.
Direction parse_direction(const std::optional<std::string>& word);

}  // namespace vantu::kg
