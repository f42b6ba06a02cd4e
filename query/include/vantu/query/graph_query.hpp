/*
 * Holds the query tree that the parsers return and the compiler reads. A GraphQuery owns a
 * sequence of node and edge patterns, a WHERE tree, the RETURN items and an optional row limit.
 * Because the WHERE tree hangs on unique_ptr, neither copying nor comparing by content comes for
 * free, so GraphQuery and WhereExpr declare their own.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantu {

enum class PatternDirection { Outgoing, Incoming, Both };

struct NodePattern {
    std::optional<std::string> variable;
    std::optional<std::string> kind;  // lower-cased label
    std::optional<std::string> entity_type;
    std::map<std::string, std::string> properties;  // without entity_type

    bool operator==(const NodePattern&) const = default;
};

struct EdgePattern {
    std::optional<std::string> variable;
    std::vector<std::string> relations;  // empty: any relation
    PatternDirection direction = PatternDirection::Outgoing;
    // Hop bounds include both ends, and the defaults of 1 and 1 describe a plain single-hop edge.
    std::uint64_t min_hops = 1;
    std::uint64_t max_hops = 1;

    bool operator==(const EdgePattern&) const = default;
};

using PatternElement = std::variant<NodePattern, EdgePattern>;

enum class CompareOp { Eq, Ne, Gt, Lt, Ge, Le, Like };

// SQL operator text of a comparison.
const char* compare_op_sql(CompareOp op);

using Literal = std::variant<std::string, double, bool>;

struct Comparison {
    std::string variable;
    std::string property;
    CompareOp op = CompareOp::Eq;
    Literal value;

    bool operator==(const Comparison&) const = default;
};

struct WhereExpr;
using WherePtr = std::unique_ptr<WhereExpr>;

// WHERE tree: And / Or own both sides; a Comparison is a leaf.
struct WhereExpr {
    enum class Kind { And, Or, Comparison };

    Kind kind = Kind::Comparison;
    WherePtr left;
    WherePtr right;
    Comparison comparison;  // Kind::Comparison only

    static WherePtr leaf(Comparison c);
    static WherePtr join(Kind kind, WherePtr left, WherePtr right);

    WherePtr clone() const;
    // A defaulted comparison would compare the addresses held in left and right, not the trees
    // below them.
    bool operator==(const WhereExpr& o) const;
};

struct ReturnItem {
    std::string variable;
    std::optional<std::string> property;  // absent: the whole record

    bool operator==(const ReturnItem&) const = default;
};

struct GraphQuery {
    std::vector<PatternElement> pattern;
    // Null in a default-constructed query, so test it before following it.
    WherePtr where_clause;
    std::vector<ReturnItem> return_items;
    // When absent, row_count uses CompileOptions::limit, which also caps a larger value.
    std::optional<std::uint64_t> limit;

    GraphQuery() = default;
    GraphQuery(GraphQuery&&) = default;
    GraphQuery& operator=(GraphQuery&&) = default;
    GraphQuery(const GraphQuery& o);
    GraphQuery& operator=(const GraphQuery& o);

    bool operator==(const GraphQuery& o) const;
};

}  // namespace vantu
