/*
 * Checks the SPARQL reader by comparing whole GraphQuery values and exact errors, then checks how
 * parse_query chooses between SPARQL and GQL. Small builders make the expected nodes and edges,
 * with unset fields left at their defaults, so a field the parser fills unexpectedly also fails
 * the comparison. A pattern is a flat list that alternates node and edge, so a path of n edges has
 * 2n + 1 entries and edges sit at odd indexes.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vantu/query/parse.hpp"

namespace vantu {
namespace {

// Parses text that is expected to be valid. The failure is recorded with EXPECT because
// GoogleTest's fatal ASSERT macros only work in functions returning void; the empty query returned
// instead then differs from what the test wants.
GraphQuery sparql_parsed(std::string_view text) {
    auto q = parse_sparql(text);
    EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().to_string());
    return q ? std::move(*q) : GraphQuery{};
}

NodePattern var_node(std::string v) {
    NodePattern n;
    n.variable = std::move(v);
    return n;
}

// The default bounds of 1 and 1 stand for a plain relation with no hop suffix.
EdgePattern rel_edge(std::string rel, std::uint64_t min = 1, std::uint64_t max = 1) {
    EdgePattern e;
    e.relations = {std::move(rel)};
    e.min_hops = min;
    e.max_hops = max;
    return e;
}

TEST(SparqlParserTest, SingleEdgeWithLimit) {
    const auto q = sparql_parsed("SELECT ?a ?b WHERE { ?a :part_of ?b } LIMIT 5");
    GraphQuery want;
    want.pattern = {var_node("a"), rel_edge("part_of"), var_node("b")};
    want.return_items = {{"a", std::nullopt}, {"b", std::nullopt}};
    want.limit = 5;
    EXPECT_EQ(q, want);
}

// Different spellings of one path must give equal queries, and hop suffixes must end up in the
// edge's bounds.
TEST(SparqlParserTest, ChainsDotsAndHopRanges) {
    GraphQuery want;
    want.pattern = {var_node("a"), rel_edge("r"), var_node("b"), rel_edge("s"), var_node("c")};
    want.return_items = {{"a", std::nullopt}};
    // The three texts cover no dots, dots with a trailing one, and lower-case keywords with little
    // spacing. The last also writes the second edge first, so the path must be ordered by how the
    // edges connect and not by how they are written.
    for (const char* text : {"SELECT ?a WHERE { ?a :r ?b ?b :s ?c }", "SELECT ?a WHERE { ?a :r ?b . ?b :s ?c . }",
                             "select ?a where{?b :s ?c.?a :r ?b}"}) {
        EXPECT_EQ(sparql_parsed(text), want) << text;
    }
    // A bare '+' has an upper bound too: it reads as 1 to 5 hops.
    EXPECT_EQ(std::get<EdgePattern>(sparql_parsed("SELECT ?a WHERE { ?a :r+ ?b }").pattern[1]), rel_edge("r", 1, 5));
    EXPECT_EQ(std::get<EdgePattern>(sparql_parsed("SELECT ?a WHERE { ?a :r{2,3} ?b }").pattern[1]),
              rel_edge("r", 2, 3));
    // Blanks inside the braces are accepted, and the bounds stay as written even when the first is
    // the larger.
    EXPECT_EQ(std::get<EdgePattern>(sparql_parsed("SELECT ?a WHERE { ?a :r { 4 , 1 } ?b }").pattern[1]),
              rel_edge("r", 4, 1));
}

// Triples with a constant object constrain a node and add no edge, so eight triples with one
// relation between variables still give three entries. Kinds and entity types come out in lower
// case, and strings become node properties.
TEST(SparqlParserTest, NodeConstraints) {
    const auto q = sparql_parsed(
        "SELECT ?a WHERE { ?a a :Concept . ?a :name 'Ada' . ?a :entity_type :Person . ?a :r ?b . "
        "?a :score 3 . ?b :w -0.5 . ?b a :x . ?b a :Project }");
    ASSERT_EQ(q.pattern.size(), 3u);
    const auto& a = std::get<NodePattern>(q.pattern[0]);
    EXPECT_EQ(a.kind, "concept");
    EXPECT_EQ(a.entity_type, "person");
    EXPECT_EQ(a.properties, (std::map<std::string, std::string>{{"name", "Ada"}}));
    EXPECT_EQ(std::get<NodePattern>(q.pattern[2]).kind, "project");  // the later kind wins
    ASSERT_TRUE(q.where_clause);
    // Numeric objects become equality comparisons in the where clause, joined with And in written
    // order.
    auto want = WhereExpr::join(WhereExpr::Kind::And, WhereExpr::leaf({"a", "score", CompareOp::Eq, 3.0}),
                                WhereExpr::leaf({"b", "w", CompareOp::Eq, -0.5}));
    // Both sides are dereferenced so that the expression trees are compared, not the pointers.
    EXPECT_EQ(*q.where_clause, *want);
}

// Returning to the first variable closes a cycle: the path repeats the node at its end, giving 3
// nodes and 2 edges.
TEST(SparqlParserTest, CycleKeepsRepeatedVariable) {
    const auto q = sparql_parsed("SELECT ?a WHERE { ?a :r ?b . ?b :s ?a }");
    ASSERT_EQ(q.pattern.size(), 5u);
    EXPECT_EQ(std::get<NodePattern>(q.pattern[4]).variable, "a");
}

TEST(SparqlParserTest, Errors) {
    const auto branched = QueryError::unsupported(
        "SPARQL WHERE block is branched or disconnected; only single-path patterns are supported");
    // Also expected when two edges share only their target, as in the case where ?a and ?c both
    // point at ?b.
    const auto components = QueryError::unsupported(
        "SPARQL WHERE block has multiple disconnected components; only single-path patterns are supported");
    // Syntax errors carry the offset where reading stopped, while errors about the block as a
    // whole use position 0 or carry no position.
    const struct {
        const char* text;
        QueryError want;
    } cases[] = {
        {"SELECT * WHERE { ?a :r ?b }", QueryError::parse(7, "SELECT requires at least one variable")},
        {"selection ?a", QueryError::parse(0, "expected keyword 'SELECT'")},
        {"SELECT ?a { ?a :r ?b }", QueryError::parse(10, "expected keyword 'WHERE'")},
        {"SELECT ?a WHERE ?a", QueryError::parse(17, "expected '{', got '?'")},
        {"SELECT ?a WHERE { ?a :r* ?b }",
         QueryError::unsupported("SPARQL '*' (zero-or-more hops) not yet supported; use '+' or '{min,max}'")},
        {"SELECT ?a WHERE { ?a a ?b }",
         QueryError::parse(0, "'a' predicate requires a kind object (:concept, :paper, etc.)")},
        {"SELECT ?a WHERE { ?a author ?b }", QueryError::parse(22, "expected ':', got 'a'")},
        {"SELECT ?a WHERE { ?a a :x . ?a :name 'n' }",
         QueryError::parse(0, "no edge patterns found \u2014 need at least one :relation between variables")},
        {"SELECT ?a WHERE { }",
         QueryError::parse(0, "no edge patterns found \u2014 need at least one :relation between variables")},
        {"SELECT ?a WHERE { ?a :r ?b . ?a :s ?c }", branched},
        {"SELECT ?a WHERE { ?a :r ?b . ?c :s ?d }", components},
        {"SELECT ?a WHERE { ?a :r ?b . ?c :s ?b }", components},
        {"SELECT ?a WHERE { ?a :r ?b . ?c a :person }",
         QueryError::unsupported("SPARQL variable '?c' has constraints (kind/property) but is not connected to the "
                                 "edge path; disconnected node constraints are not supported")},
        {"SELECT ?a WHERE { ?a :r ?b } extra", QueryError::parse(29, "unexpected trailing input: 'extra'")},
        {"SELECT ?a WHERE { ?a :r ?b", QueryError::parse(26, "expected '?', got end of input")},
        {"SELECT ?a WHERE { ?a :r",
         QueryError::parse(23, "expected variable (?x), kind (:concept), string, or number")},
        {"SELECT ?a WHERE { ?a :r !x }",
         QueryError::parse(24, "expected variable (?x), kind (:concept), string, or number")},
        {"SELECT ?a WHERE { ?a :r 'x }", QueryError::parse(28, "unterminated string literal")},
        {"SELECT ?a WHERE { ?a :r 1.2.3 }", QueryError::parse(29, "invalid number: 1.2.3")},
        {"SELECT ?a WHERE { . }", QueryError::parse(19, "expected '?', got '.'")},
        {"SELECT ?a WHERE { ?a :r ?b } LIMIT", QueryError::parse(34, "expected number")},
    };
    for (const auto& c : cases) {
        const auto q = parse_sparql(c.text);
        // Must be fatal, because error() may not be called on a result that holds a value.
        ASSERT_FALSE(q.has_value()) << c.text;
        EXPECT_EQ(q.error(), c.want) << c.text;
    }
}

TEST(QueryEntryTest, RoutesByLeadingSelect) {
    // SPARQL for "select" in any case after blanks, even without a word boundary.
    auto q = parse_query(" \n Select ?a WHERE { ?a :r ?b }");
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->return_items.size(), 1u);
    // The routing looks only at the six letters, so this text reaches the SPARQL parser, whose own
    // keyword check then refuses it.
    q = parse_query("selectx");
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), QueryError::parse(0, "expected keyword 'SELECT'"));
    // Everything else goes to GQL.
    q = parse_query("MATCH (a) RETURN a");
    EXPECT_TRUE(q.has_value());
    q = parse_query("selec");
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), QueryError::parse(0, "expected keyword 'MATCH'"));
    // Text made only of Unicode blanks counts as having no leading select and gets the GQL error.
    q = parse_query("\u00a0\u3000");
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), QueryError::parse(0, "expected keyword 'MATCH'"));
}

}  // namespace
}  // namespace vantu
