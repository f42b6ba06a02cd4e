#pragma once

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/query/compile.hpp"

namespace vantu::sqlgen {

enum class RecordKind { Entity, Event, Note, Edge, Observation };

// Text fragments per record kind.
std::span<const std::string_view> whole_columns(RecordKind kind);
std::string_view whole_suffix(std::string_view column);
std::span<const std::string_view> property_columns(RecordKind kind);
std::string_view kind_name(RecordKind kind);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::span<const std::string_view> list, std::string_view value);

inline constexpr std::string_view kSyntheticRelations[] = {"observed_as_candidate", "observed_as_selected",
                                                           "observed_as_target", "observed_as_signal"};
bool is_synthetic(std::string_view relation);
bool has_synthetic(const EdgePattern& edge);

// Appends a value and gives its placeholder "?n".
std::string add_param(std::vector<QueryParam>& params, QueryParam value);

// "json_extract({alias}.properties, '$.{key}')"; refuses keys outside the
// identifier alphabet so query text cannot reshape the path.
std::expected<std::string, QueryError> json_property(std::string_view alias, std::string_view key);

// The condition marked as true for few rows ("unlikely(...)", which changes
// no result). Without table statistics the planner rates an equality on the
// namespace as selective as one on a name, and may read every edge of the
// namespace before it looks at the named record; the mark makes it start
// from the record. Given to equalities on a text property.
std::string selective(std::string condition);

// "{lhs} {op} ?n" with the collation rule of texts, an equality marked
// `selective`; refuses non-finite numbers.
std::expected<std::string, QueryError> comparison_sql(const std::string& lhs, const Comparison& c,
                                                      std::vector<QueryParam>& params);

// Output column names: `{variable}_{suffix}` written as a quoted identifier;
// two items that produce the same name are refused.
class Projection {
public:
    std::expected<void, QueryError> add(std::string expr, std::string_view name);
    std::string sql() const { return join(pieces_, ", "); }

private:
    std::vector<std::string> pieces_;
    std::set<std::string, std::less<>> names_;
};

// Join condition from the node whose id is `from_id` onto edge `edge`, and
// the id of the node the edge leads to.
struct Hop {
    std::string join;
    std::string next;
};
Hop hop_sql(PatternDirection direction, const std::string& edge, const std::string& from_id);

// "{edge}.relation = ?n" or "{edge}.relation IN (...)"; empty for any relation.
std::string relation_condition(const std::string& edge, const std::vector<std::string>& relations,
                               std::vector<QueryParam>& params);

// Adds the namespace condition of `alias` (without a leading AND) to `list`.
void add_namespace_condition(const std::string& alias, const CompileOptions& options, std::vector<QueryParam>& params,
                             std::vector<std::string>& list);

// Inline property filters in ascending key order, each marked `selective`;
// keys in `column_keys` are columns, others live in the properties JSON.
std::expected<void, QueryError> inline_properties(const NodePattern& node, const std::string& alias,
                                                  std::span<const std::string_view> column_keys,
                                                  std::vector<QueryParam>& params, std::vector<std::string>& list);

// Conditions of a live entity node: deleted_at, namespace, kind, entity type
// and inline properties.
std::expected<void, QueryError> entity_conditions(const NodePattern& node, const std::string& alias,
                                                  const CompileOptions& options, std::vector<QueryParam>& params,
                                                  std::vector<std::string>& list);

std::expected<void, QueryError> check_options(const CompileOptions& options);
// The statement's row count, appended as an integer parameter.
std::expected<std::string, QueryError> row_count(const GraphQuery& query, const CompileOptions& options,
                                                 std::vector<QueryParam>& params);

}  // namespace vantu::sqlgen
