// The verbs the dispatcher answers itself: `get`, `stats` and `verbs`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::kg {

// One public verb of a loaded pack, as the catalogue lists it.
struct CatalogRow {
    std::string pack;
    std::string verb;
    std::string description;
    std::string category;  // "Assertive", "Directive", "Commissive" or "Declaration"
};

// Rows whose category and pack equal the filters ignoring ASCII case (an
// absent filter keeps every row), as {category, description, pack, verb}.
std::vector<nlohmann::json> filter_verb_catalog(const std::vector<CatalogRow>& rows,
                                                const std::optional<std::string>& category,
                                                const std::optional<std::string>& pack);

// {"total", "verbs"}; a bad argument fails with the reader's message alone.
std::expected<nlohmann::json, RuntimeError> verbs_verb(const nlohmann::json& params,
                                                       const std::vector<CatalogRow>& catalogue);

// {"edges", "entities", "notes"}: live records of the namespace.
std::expected<nlohmann::json, RuntimeError> stats_verb(const Runtime& runtime, std::string_view namespace_,
                                                       const nlohmann::json& params);

// Longest a graph query may run.
inline constexpr std::chrono::milliseconds kQueryTimeBudget{10'000};

// {"rows", "warnings"?}: a graph query compiled for the namespace alone, with
// at most `limit` rows (500 by default, never more than 10000), run on a
// reader connection under the query time budget.
std::expected<nlohmann::json, RuntimeError> query_verb(const Runtime& runtime, std::string_view namespace_,
                                                       const nlohmann::json& params);

// The proposal of the namespace with that full id or 8-character prefix, or nothing.
using ProposalLookup = std::function<std::expected<std::optional<nlohmann::json>, RuntimeError>(std::string_view id)>;

// The entity, note, edge or event the id names, labelled with its substrate;
// then the proposal; else "not found: {id}".
std::expected<nlohmann::json, RuntimeError> get_verb(const Runtime& runtime, std::string_view namespace_,
                                                     const nlohmann::json& params, const ProposalLookup& proposals);

}  // namespace vantu::kg
