// Parameter records of the verbs that the dispatcher answers itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vantu::kg {

struct GetParams {
    std::string id;
};

struct QueryParams {
    std::string query;
    std::optional<std::uint64_t> limit;
};

struct VerbsParams {
    std::optional<std::string> category;
    std::optional<std::string> pack;
};

// Each failure is the reader's message.
std::expected<GetParams, std::string> read_get_params(const nlohmann::json& value);
std::expected<void, std::string> read_stats_params(const nlohmann::json& value);
std::expected<QueryParams, std::string> read_query_params(const nlohmann::json& value);
std::expected<VerbsParams, std::string> read_verbs_params(const nlohmann::json& value);

}  // namespace vantu::kg
