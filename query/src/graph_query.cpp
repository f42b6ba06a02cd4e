/*
 * Gives comparison operators their SQL text and makes queries copyable and comparable by value,
 * although their WHERE tree is held through owning pointers.
 */
#include "vantu/query/graph_query.hpp"

namespace vantu {

const char* compare_op_sql(CompareOp op) {
    switch (op) {
        case CompareOp::Eq: return "=";
        case CompareOp::Ne: return "!=";
        case CompareOp::Gt: return ">";
        case CompareOp::Lt: return "<";
        case CompareOp::Ge: return ">=";
        case CompareOp::Le: return "<=";
        case CompareOp::Like: return "LIKE";
    }
    return "=";
}

WherePtr WhereExpr::leaf(Comparison c) {
    auto e = std::make_unique<WhereExpr>();
    e->kind = Kind::Comparison;
    e->comparison = std::move(c);
    return e;
}

// Takes ownership of both subtrees, so the caller's pointers are empty afterwards.
WherePtr WhereExpr::join(Kind kind, WherePtr left, WherePtr right) {
    auto e = std::make_unique<WhereExpr>();
    e->kind = kind;
    e->left = std::move(left);
    e->right = std::move(right);
    return e;
}

// Copies the whole subtree recursively, so the result shares no nodes with the source.
WherePtr WhereExpr::clone() const {
    auto e = std::make_unique<WhereExpr>();
    e->kind = kind;
    e->comparison = comparison;
    if (left) e->left = left->clone();
    if (right) e->right = right->clone();
    return e;
}

namespace {
// Two missing trees are equal, and a missing one never equals a present one.
bool same_tree(const WherePtr& a, const WherePtr& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}
}  // namespace

bool WhereExpr::operator==(const WhereExpr& o) const {
    if (kind != o.kind) return false;
    // A leaf is compared by its comparison alone, without looking at the child pointers.
    if (kind == Kind::Comparison) return comparison == o.comparison;
    return same_tree(left, o.left) && same_tree(right, o.right);
}

GraphQuery::GraphQuery(const GraphQuery& o)
    : pattern(o.pattern),
      where_clause(o.where_clause ? o.where_clause->clone() : nullptr),
      return_items(o.return_items),
      limit(o.limit) {}

GraphQuery& GraphQuery::operator=(const GraphQuery& o) {
    // The full copy is made first and then moved in, so an exception while copying leaves this
    // object unchanged.
    if (this != &o) *this = GraphQuery(o);
    return *this;
}

bool GraphQuery::operator==(const GraphQuery& o) const {
    return pattern == o.pattern && same_tree(where_clause, o.where_clause) && return_items == o.return_items &&
           limit == o.limit;
}

}  // namespace vantu
