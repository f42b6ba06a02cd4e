/*
 * Builds the SQL fragments from which the query compilers assemble a statement, and collects the
 * values those fragments refer to. Values from the query go into one shared params vector, and the
 * text carries just their numbered placeholders; a property key does enter the text, after a check
 * of its characters. Since a placeholder's number is its value's position in params, entries must
 * never be reordered or removed once a fragment has been made. Functions that can refuse input
 * return a QueryError instead of text.
 */
#include "compilers/sql_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "parsers/cursor.hpp"

namespace vantu {

std::string namespace_condition(std::string_view alias, const std::vector<std::string>& namespaces,
                                std::vector<QueryParam>& params) {
    // An empty list yields no filter at all, not a filter that matches nothing; check_options
    // exists to refuse that case beforehand.
    if (namespaces.empty()) return {};
    std::string out = " AND " + std::string(alias) + ".namespace ";
    if (namespaces.size() == 1) return out + "= " + sqlgen::add_param(params, namespaces.front());
    std::vector<std::string> holders;
    for (const auto& ns : namespaces) holders.push_back(sqlgen::add_param(params, ns));
    return out + "IN (" + sqlgen::join(holders, ", ") + ")";
}

namespace sqlgen {

namespace {

// Columns for a returned whole record. The property lists further down are wider for some kinds:
// entities add description, events add duration_us, target_id and session_id, and notes add name
// and decay_factor.
constexpr std::string_view kEntityWhole[] = {"id",   "namespace",  "kind",       "entity_type",
                                             "name", "properties", "created_at", "updated_at"};
constexpr std::string_view kEventWhole[] = {"id",   "namespace", "verb",    "substrate", "actor",
                                            "kind", "outcome",   "payload", "created_at"};
constexpr std::string_view kNoteWhole[] = {"id",       "namespace",  "kind",       "status",    "content",
                                           "salience", "properties", "created_at", "updated_at"};
constexpr std::string_view kEdgeWhole[] = {"id", "source_id", "target_id", "relation", "weight"};

constexpr std::string_view kEntityProps[] = {"id",          "name",       "kind",       "entity_type", "namespace",
                                             "description", "properties", "created_at", "updated_at"};
constexpr std::string_view kEventProps[] = {"id",          "namespace", "verb",       "substrate",
                                            "actor",       "kind",      "outcome",    "payload",
                                            "duration_us", "target_id", "session_id", "created_at"};
constexpr std::string_view kNoteProps[] = {"id",         "namespace",  "kind",      "status",
                                           "name",       "content",    "salience",  "decay_factor",
                                           "properties", "created_at", "updated_at"};
constexpr std::string_view kEdgeProps[] = {"id", "source_id", "target_id", "relation", "weight"};

}  // namespace

// The span views a constant array with static storage, so callers may keep it. Observations share
// the edge columns.
std::span<const std::string_view> whole_columns(RecordKind kind) {
    switch (kind) {
        case RecordKind::Entity: return kEntityWhole;
        case RecordKind::Event: return kEventWhole;
        case RecordKind::Note: return kNoteWhole;
        case RecordKind::Edge:
        case RecordKind::Observation: return kEdgeWhole;
    }
    return {};
}

// Shortens the two edge endpoints, so that variable e gives the output name e_source and not
// e_source_id. Any other column comes back as the same view, which lives no longer than the
// caller's text.
std::string_view whole_suffix(std::string_view column) {
    if (column == "source_id") return "source";
    if (column == "target_id") return "target";
    return column;
}

std::span<const std::string_view> property_columns(RecordKind kind) {
    switch (kind) {
        case RecordKind::Entity: return kEntityProps;
        case RecordKind::Event: return kEventProps;
        case RecordKind::Note: return kNoteProps;
        case RecordKind::Edge:
        case RecordKind::Observation: return kEdgeProps;
    }
    return {};
}

std::string_view kind_name(RecordKind kind) {
    switch (kind) {
        case RecordKind::Entity: return "node";
        case RecordKind::Event: return "event";
        case RecordKind::Note: return "note";
        case RecordKind::Edge:
        case RecordKind::Observation: return "edge";
    }
    return "node";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool contains(std::span<const std::string_view> list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_synthetic(std::string_view relation) { return contains(kSyntheticRelations, relation); }

// One synthetic relation among several is enough. An empty list, which stands for any relation,
// gives false.
bool has_synthetic(const EdgePattern& edge) {
    return std::any_of(edge.relations.begin(), edge.relations.end(),
                       [](const std::string& r) { return is_synthetic(r); });
}

// Pushing first and reading the size afterwards gives SQLite's 1-based numbering: with two values
// already stored, the new one becomes ?3. Equal values are not merged; each call takes a new
// number.
std::string add_param(std::vector<QueryParam>& params, QueryParam value) {
    params.push_back(std::move(value));
    return "?" + std::to_string(params.size());
}

std::expected<std::string, QueryError> json_property(std::string_view alias, std::string_view key) {
    const std::u32string chars = decode_utf8(key);
    // all_of is true for an empty range, so the empty key needs its own test. The key is decoded
    // first so that the check sees whole characters and not the single bytes of a multi-byte
    // letter.
    const bool valid = !chars.empty() && std::all_of(chars.begin(), chars.end(), is_identifier_char);
    if (!valid)
        return std::unexpected(
            QueryError::compile("property key '" + std::string(key) + "' is not a valid identifier"));
    // Keys hold only letters, digits and '_', so no quote needs doubling.
    return "json_extract(" + std::string(alias) + ".properties, '$." + std::string(key) + "')";
}

std::string selective(std::string condition) { return "unlikely(" + condition + ")"; }

std::expected<std::string, QueryError> comparison_sql(const std::string& lhs, const Comparison& c,
                                                      std::vector<QueryParam>& params) {
    const std::string op = compare_op_sql(c.op);
    if (const auto* text = std::get_if<std::string>(&c.value)) {
        std::string out = lhs + " " + op + " " + add_param(params, *text);
        // An explicit COLLATE on one operand decides the collation of the whole comparison. NOCASE
        // folds ASCII letters only, so 'ALICE' equals 'alice' while accented letters keep their
        // case. The other operators keep the collation of the left side.
        if (c.op == CompareOp::Eq || c.op == CompareOp::Like) out += " COLLATE NOCASE";
        return c.op == CompareOp::Eq ? selective(std::move(out)) : out;
    }
    if (const auto* number = std::get_if<double>(&c.value)) {
        // SQLite turns a bound NaN into NULL, and a comparison with NULL is never true, so the
        // query would silently find nothing.
        if (!std::isfinite(*number))
            return std::unexpected(
                QueryError::invalid_input("non-finite float (NaN or Infinity) is not a valid query parameter"));
        return lhs + " " + op + " " + add_param(params, *number);
    }
    const bool flag = std::get<bool>(c.value);
    // SQLite has no boolean type, and json_extract reports JSON true and false as 1 and 0, so
    // binding the same integers makes both sides agree.
    return lhs + " " + op + " " + add_param(params, std::int64_t{flag ? 1 : 0});
}

std::expected<void, QueryError> Projection::add(std::string expr, std::string_view name) {
    // The name is claimed before any text is built, so a refused duplicate leaves the column list
    // as it was. The set only detects duplicates; pieces_ keeps the order of the calls, which is
    // the column order.
    if (!names_.emplace(name).second)
        return std::unexpected(QueryError::compile("duplicate column '" + std::string(name) + "' in RETURN clause"));
    // Variables hold no '"' (identifier characters only), but double any anyway.
    std::string quoted = "\"";
    for (char ch : name) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    pieces_.push_back(std::move(expr) + " AS " + quoted + "\"");
    return {};
}

// For an outgoing edge the known node is matched with the source and the walk goes on at the
// target; an incoming edge swaps the two.
Hop hop_sql(PatternDirection direction, const std::string& edge, const std::string& from_id) {
    const std::string source = edge + ".source_id", target = edge + ".target_id";
    switch (direction) {
        case PatternDirection::Outgoing: return {source + " = " + from_id, target};
        case PatternDirection::Incoming: return {target + " = " + from_id, source};
        case PatternDirection::Both: break;
    }
    // The known node may sit at either end, so CASE picks the opposite one: reaching an edge from
    // a to b at b fails the source test and leads to a. A self-loop leads back to the same node.
    // The parentheses keep the OR together when the condition is combined with others by AND.
    return {"(" + source + " = " + from_id + " OR " + target + " = " + from_id + ")",
            "CASE WHEN " + source + " = " + from_id + " THEN " + target + " ELSE " + source + " END"};
}

std::string relation_condition(const std::string& edge, const std::vector<std::string>& relations,
                               std::vector<QueryParam>& params) {
    // The empty text is not a condition, so a caller must leave it out of an AND list and not join
    // it in.
    if (relations.empty()) return {};
    if (relations.size() == 1) return edge + ".relation = " + add_param(params, relations.front());
    std::vector<std::string> holders;
    for (const auto& r : relations) holders.push_back(add_param(params, r));
    return edge + ".relation IN (" + join(holders, ", ") + ")";
}

void add_namespace_condition(const std::string& alias, const CompileOptions& options, std::vector<QueryParam>& params,
                             std::vector<std::string>& list) {
    const std::string c = namespace_condition(alias, options.namespaces, params);
    // Cuts the five leading characters " AND " so that each list entry is a bare condition.
    if (!c.empty()) list.push_back(c.substr(std::string_view(" AND ").size()));
}

// The map iterates in key order, so equal patterns give the same SQL and the same placeholder
// numbers. If a key is refused, conditions and values of earlier keys remain in list and params,
// so both must be discarded on error.
std::expected<void, QueryError> inline_properties(const NodePattern& node, const std::string& alias,
                                                  std::span<const std::string_view> column_keys,
                                                  std::vector<QueryParam>& params, std::vector<std::string>& list) {
    for (const auto& [key, value] : node.properties) {
        std::string lhs;
        // A key that matches a listed column can go into the text directly, because it equals a
        // fixed name; any other key must pass the check in json_property.
        if (contains(column_keys, key)) {
            lhs = alias + "." + key;
        } else {
            auto json = json_property(alias, key);
            if (!json) return std::unexpected(std::move(json.error()));
            lhs = std::move(*json);
        }
        list.push_back(selective(lhs + " = " + add_param(params, value) + " COLLATE NOCASE"));
    }
    return {};
}

std::expected<void, QueryError> entity_conditions(const NodePattern& node, const std::string& alias,
                                                  const CompileOptions& options, std::vector<QueryParam>& params,
                                                  std::vector<std::string>& list) {
    // Rows with a deletion time count as deleted and must not match.
    list.push_back(alias + ".deleted_at IS NULL");
    add_namespace_condition(alias, options, params, list);
    // Compared exactly, without NOCASE, which relies on the pattern's label being lower-cased
    // already.
    if (node.kind) list.push_back(alias + ".kind = " + add_param(params, *node.kind));
    if (node.entity_type) list.push_back(alias + ".entity_type = " + add_param(params, *node.entity_type));
    // entity_type needs no entry here, since it is kept apart from the properties map and has its
    // own condition above.
    static constexpr std::string_view column_keys[] = {"name"};
    return inline_properties(node, alias, column_keys, params, list);
}

// Must pass before a statement is built: with no namespaces, namespace_condition adds nothing and
// rows of every namespace would match.
std::expected<void, QueryError> check_options(const CompileOptions& options) {
    if (options.namespaces.empty())
        return std::unexpected(QueryError::invalid_input("at least one namespace is required"));
    return {};
}

std::expected<std::string, QueryError> row_count(const GraphQuery& query, const CompileOptions& options,
                                                 std::vector<QueryParam>& params) {
    // The smaller of the two limits wins. With an option limit of 100, LIMIT 20 gives 20, LIMIT
    // 5000 gives 100, no LIMIT gives 100, and LIMIT 0 stays 0.
    const std::uint64_t count = query.limit && *query.limit <= options.limit ? *query.limit : options.limit;
    // Checked before the cast, because a larger count would turn negative and SQLite reads a
    // negative LIMIT as no limit.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(
            QueryError::invalid_input("limit " + std::to_string(count) + " exceeds the largest signed 64-bit integer"));
    return add_param(params, static_cast<std::int64_t>(count));
}

}  // namespace sqlgen
}  // namespace vantu
