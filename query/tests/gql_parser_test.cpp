/*
 * Checks what parse_gql makes of a query text: the pattern as a list of nodes and edges, the WHERE
 * tree, the return items and the limit. Accepted texts go through gql_parsed, and node_at and
 * edge_at pick elements out of the pattern, nodes at even indexes and edges at odd ones. Refused
 * texts call parse_gql directly and compare both position and message. The parser judges form, so
 * unknown relations, unbound return variables and reversed hop ranges get through here.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vantu/query/parse.hpp"

namespace vantu {
namespace {

// at() and std::get throw on a missing element or one of the other type, so a wrong pattern fails
// the test instead of reading a wrong object.
const NodePattern& node_at(const GraphQuery& q, std::size_t i) { return std::get<NodePattern>(q.pattern.at(i)); }
const EdgePattern& edge_at(const GraphQuery& q, std::size_t i) { return std::get<EdgePattern>(q.pattern.at(i)); }

// After a parse error the empty GraphQuery makes at() throw in callers that look into the pattern.
GraphQuery gql_parsed(std::string_view text) {
    auto q = parse_gql(text);
    EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().to_string());
    return q ? std::move(*q) : GraphQuery{};
}

TEST(GqlParserTest, FullQueryCaseInsensitiveKeywords) {
    const auto q = gql_parsed("  match (a)-[:part_of]->(b) return a, b.name limit 5 ");
    ASSERT_EQ(q.pattern.size(), 3u);
    EXPECT_EQ(node_at(q, 0).variable, "a");
    EXPECT_EQ(edge_at(q, 1).relations, std::vector<std::string>{"part_of"});
    EXPECT_EQ(edge_at(q, 1).direction, PatternDirection::Outgoing);
    EXPECT_EQ(node_at(q, 2).variable, "b");
    EXPECT_EQ(q.return_items, (std::vector<ReturnItem>{{"a", std::nullopt}, {"b", "name"}}));
    EXPECT_EQ(q.limit, 5u);
    EXPECT_EQ(q.where_clause, nullptr);
}

TEST(GqlParserTest, NodePatterns) {
    // The kind is stored in lower case. entity_type gets a field of its own and is taken out of
    // the properties, which leaves only name there.
    auto q = gql_parsed("MATCH (n:Concept {entity_type: 'person', name: 'Ada'}) RETURN n");
    const auto& n = node_at(q, 0);
    EXPECT_EQ(n.kind, "concept");
    EXPECT_EQ(n.entity_type, "person");
    EXPECT_EQ(n.properties, (std::map<std::string, std::string>{{"name", "Ada"}}));

    q = gql_parsed("MATCH () RETURN n");
    EXPECT_EQ(node_at(q, 0), NodePattern{});

    // Lower-casing reaches beyond ASCII: É becomes é. Empty braces are allowed.
    q = gql_parsed("MATCH (:ÉCOLE {}) RETURN x");
    EXPECT_FALSE(node_at(q, 0).variable);
    EXPECT_EQ(node_at(q, 0).kind, "école");

    // Either quote may hold the other; there are no escapes.
    q = gql_parsed(R"(MATCH (n {a: "it's", b: 'say "hi"'}) RETURN n)");
    EXPECT_EQ(node_at(q, 0).properties.at("a"), "it's");
    EXPECT_EQ(node_at(q, 0).properties.at("b"), "say \"hi\"");
}

// No star means exactly one hop, a bare star 1 to 5, and *3 exactly three. A zero and a reversed
// range are kept as written; compile_query is the one to refuse them.
TEST(GqlParserTest, EdgeHopsAndRelations) {
    const struct {
        const char* edge;
        std::uint64_t min, max;
    } cases[] = {{"-[]->", 1, 1},         {"-[*]->", 1, 5},  {"-[*3]->", 3, 3},      {"-[*2..4]->", 2, 4},
                 {"-[*2 . . 4]->", 2, 4}, {"-[*0]->", 0, 0}, {"-[r:x*5..2]->", 5, 2}};
    for (const auto& c : cases) {
        const auto q = gql_parsed(std::string("MATCH (a)") + c.edge + "(b) RETURN a");
        ASSERT_EQ(q.pattern.size(), 3u) << c.edge;
        EXPECT_EQ(edge_at(q, 1).min_hops, c.min) << c.edge;
        EXPECT_EQ(edge_at(q, 1).max_hops, c.max) << c.edge;
    }
    const auto q = gql_parsed("MATCH (a)-[r:a|b]->(b) RETURN a");
    EXPECT_EQ(edge_at(q, 1).variable, "r");
    EXPECT_EQ(edge_at(q, 1).relations, (std::vector<std::string>{"a", "b"}));
}

// Arrowheads on both sides mean the same as none. A space may split <- into two signs, but not ->,
// as the error table below shows.
TEST(GqlParserTest, Directions) {
    const struct {
        const char* edge;
        PatternDirection dir;
    } cases[] = {{"-[r]->", PatternDirection::Outgoing},
                 {"<-[r]-", PatternDirection::Incoming},
                 {"-[r]-", PatternDirection::Both},
                 {"<-[r]->", PatternDirection::Both},
                 {"< - [r] -", PatternDirection::Incoming}};
    for (const auto& c : cases) {
        const auto q = gql_parsed(std::string("MATCH (a)") + c.edge + "(b) RETURN a");
        ASSERT_EQ(q.pattern.size(), 3u) << c.edge;
        EXPECT_EQ(edge_at(q, 1).direction, c.dir) << c.edge;
    }
}

TEST(GqlParserTest, WherePrecedenceAndValues) {
    // AND binds tighter than OR, so the root is the OR: a.x = 1 on its left, and the AND of b.y
    // and c.z on its right.
    auto q = gql_parsed("MATCH (a) WHERE a.x = 1 OR b.y = 2 AND c.z = 3 RETURN a");
    ASSERT_TRUE(q.where_clause);
    const auto& w = *q.where_clause;
    ASSERT_EQ(w.kind, WhereExpr::Kind::Or);
    EXPECT_EQ(w.left->kind, WhereExpr::Kind::Comparison);
    EXPECT_EQ(w.left->comparison, (Comparison{"a", "x", CompareOp::Eq, 1.0}));
    ASSERT_EQ(w.right->kind, WhereExpr::Kind::And);
    EXPECT_EQ(w.right->left->comparison.variable, "b");
    EXPECT_EQ(w.right->right->comparison.variable, "c");

    // AND chains associate to the left.
    q = gql_parsed("MATCH (a) WHERE a.x = 1 AND a.y = 2 AND a.z = 3 RETURN a");
    ASSERT_EQ(q.where_clause->kind, WhereExpr::Kind::And);
    EXPECT_EQ(q.where_clause->right->comparison.property, "z");
    EXPECT_EQ(q.where_clause->left->kind, WhereExpr::Kind::And);

    const struct {
        const char* cond;
        Comparison want;
    } cases[] = {
        {"n.ok = TRUE", {"n", "ok", CompareOp::Eq, true}},
        {"n.ok=false", {"n", "ok", CompareOp::Eq, false}},
        {"n.score >= -1.5", {"n", "score", CompareOp::Ge, -1.5}},
        {"n.a<=-.5", {"n", "a", CompareOp::Le, -0.5}},
        {"n.a < 3.", {"n", "a", CompareOp::Lt, 3.0}},
        {"n.a > 3", {"n", "a", CompareOp::Gt, 3.0}},
        {"n.a ! = 3", {"n", "a", CompareOp::Ne, 3.0}},
        {"n.name like \"a%\"", {"n", "name", CompareOp::Like, std::string("a%")}},
    };
    // Numbers become doubles, with or without digits on both sides of the point. A space may split
    // !=, while < = is refused in the error table.
    for (const auto& c : cases) {
        q = gql_parsed(std::string("MATCH (n) WHERE ") + c.cond + " RETURN n");
        ASSERT_TRUE(q.where_clause) << c.cond;
        EXPECT_EQ(q.where_clause->comparison, c.want) << c.cond;
    }
}

// Positions count characters from 0, not bytes: é takes two bytes in UTF-8, yet (é x) and (n x)
// both report 8. A wrong keyword is reported where the word starts, a bad number just after its
// end: the 20 digits of the oversized LIMIT begin at 25, and the error is at 45.
TEST(GqlParserTest, ErrorsAndPositions) {
    const struct {
        const char* text;
        std::uint64_t pos;
        const char* message;
    } cases[] = {
        {"", 0, "expected keyword 'MATCH'"},
        {"   \t\n ", 0, "expected keyword 'MATCH'"},
        {"MATCHx (a) RETURN a", 0, "expected keyword 'MATCH'"},
        {"MATCH (n) RETURN n LIMIT 5 extra", 27, "unexpected trailing input: 'extra'"},
        {"MATCH (n) n", 10, "expected keyword 'RETURN'"},
        {"MATCH (n {name: 'a', name: 'b'}) RETURN n", 30, "duplicate property 'name'"},
        {"MATCH (n {name: 'a',}) RETURN n", 20, "expected identifier"},
        {"MATCH (n {name: a}) RETURN n", 17, "expected string literal"},
        {"MATCH (n {name: 'a}) RETURN n", 29, "unterminated string literal"},
        {"MATCH (n x) RETURN n", 8, "expected ')', got 'n'"},
        {"MATCH (1) RETURN n", 8, "expected ')', got '1'"},
        {"MATCH (é x) RETURN n", 8, "expected ')', got 'é'"},
        {"MATCH (a", 8, "expected ')', got 'a'"},
        {"MATCH (a:b", 10, "expected ')', got end of input"},
        {"MATCH (n) WHERE n.a <= .5 RETURN n", 23, "expected identifier"},
        {"MATCH (a)-[*..3]->(b) RETURN a", 13, "expected ']', got '.'"},
        {"MATCH (a)-[:a | b]->(b) RETURN a", 15, "expected ']', got '|'"},
        {"MATCH (a)-->(b) RETURN a", 11, "expected '[', got '-'"},
        {"MATCH (a)-[r]- >(b) RETURN a", 16, "expected '(', got '>'"},
        {"MATCH (a)-[", 11, "expected identifier"},
        {"MATCH (a)-[*2..]->(b) RETURN a", 15, "expected number"},
        {"MATCH (n) WHERE n.name = Alice RETURN n", 30, "unexpected value: Alice"},
        {"MATCH (n) WHERE n.v = 1.2.3 RETURN n", 27, "invalid number: 1.2.3"},
        {"MATCH (n) WHERE n.v = - RETURN n", 23, "invalid number: -"},
        {"MATCH (n) WHERE n.a < = 3 RETURN n", 22, "expected identifier"},
        {"MATCH (n) WHERE n.a ~ 3 RETURN n", 20, "expected comparison operator"},
        {"MATCH (n) WHERE n.a = ", 21, "expected identifier"},
        {"MATCH (n) RETURN n .name", 19, "unexpected trailing input: '.name'"},
        {"MATCH (n) RETURN n,", 19, "expected identifier"},
        {"MATCH (n) RETURN n LIMIT 18446744073709551616", 45, "invalid number: 18446744073709551616"},
        {"MATCH (n) RETURN n LIMIT x", 25, "expected number"},
    };
    for (const auto& c : cases) {
        const auto q = parse_gql(c.text);
        ASSERT_FALSE(q.has_value()) << c.text;
        EXPECT_EQ(q.error(), QueryError::parse(c.pos, c.message)) << c.text << " -> " << q.error().to_string();
    }
}

// One less than the value refused above. The parser takes a limit this large; the compiler cuts it
// down to the cap in its options.
TEST(GqlParserTest, LimitAtUnsignedMaximum) {
    EXPECT_EQ(gql_parsed("MATCH (n) RETURN n LIMIT 18446744073709551615").limit, UINT64_MAX);
}

}  // namespace
}  // namespace vantu
