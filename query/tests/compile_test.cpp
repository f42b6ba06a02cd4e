/*
 * Pins down how a parsed graph query becomes SQL text with numbered placeholders and a matching
 * parameter list, and which queries are refused with which error. A text goes through parse_query
 * and compile_query, and the result is compared with expected strings, so even a change in spacing
 * or placeholder order breaks a test; no SQL is run. Fixed-length patterns are expected as a chain
 * of joins, variable-length ones as a recursive common table expression. The refusals come last,
 * for query texts and then for models built by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.hpp"
#include "vantu/query/compile.hpp"
#include "vantu/query/parse.hpp"

namespace vantu {
namespace {

const CompileOptions kLocal{{"local"}, 500};

// A parse failure is recorded as a test failure and also returned as the error. Tests that expect
// a refusal therefore need texts that parse, so that the error they see comes from compile_query.
std::expected<CompiledQuery, QueryError> compile_text(std::string_view text, const CompileOptions& options = kLocal) {
    auto q = parse_query(text);
    EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().to_string());
    if (!q) return std::unexpected(q.error());
    return compile_query(*q, options);
}

CompiledQuery compiled(std::string_view text, const CompileOptions& options = kLocal) {
    auto c = compile_text(text, options);
    EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().to_string());
    return c ? std::move(*c) : CompiledQuery{};
}

// Builds the column list expected when a whole entity is returned: alias n0 and variable a give
// n0.id AS "a_id" and so on. The order matters, because callers compare complete SQL text. The
// description column is not in this list.
std::string entity_columns(const std::string& alias, const std::string& var) {
    std::string out;
    for (const char* col :
         {"id", "namespace", "kind", "entity_type", "name", "properties", "created_at", "updated_at"}) {
        if (!out.empty()) out += ", ";
        out += alias + "." + col + " AS \"" + var + "_" + col + "\"";
    }
    return out;
}

using P = std::vector<QueryParam>;
QueryParam T(const char* s) { return std::string(s); }
QueryParam I(std::int64_t v) { return v; }
QueryParam R(double v) { return v; }

TEST(CompileFixedTest, ChainOfJoins) {
    const auto c =
        compiled("MATCH (a:concept {name: 'x'})-[r:depends_on]->(b) WHERE b.name = 'y' RETURN a, b.name LIMIT 10");
    // Placeholder numbers follow the order of the conditions. String equality on a name ignores
    // case and sits inside unlikely(), which passes its argument through unchanged and only tells
    // the SQLite planner that few rows match.
    EXPECT_EQ(c.sql, "SELECT " + entity_columns("n0", "a") +
                         ", n1.name AS \"b_name\" FROM entities n0 JOIN graph_edges e0 ON e0.source_id = n0.id AND "
                         "e0.deleted_at IS NULL JOIN entities n1 ON n1.id = e0.target_id WHERE n0.deleted_at IS NULL "
                         "AND n0.namespace = ?1 AND n0.kind = ?2 AND unlikely(n0.name = ?3 COLLATE NOCASE) AND "
                         "e0.namespace = ?4 AND e0.relation = ?5 AND n1.deleted_at IS NULL AND n1.namespace = ?6 AND "
                         "unlikely(n1.name = ?7 COLLATE NOCASE) LIMIT ?8");
    // The namespace is bound once for each of n0, e0 and n1, at ?1, ?4 and ?6. The row limit is a
    // bound value too and comes last.
    EXPECT_EQ(c.params, (P{T("local"), T("concept"), T("x"), T("local"), T("depends_on"), T("local"), T("y"), I(10)}));
    EXPECT_EQ(c.return_items, (std::vector<ReturnItem>{{"a", std::nullopt}, {"b", "name"}}));
    EXPECT_TRUE(c.warnings.empty());
}

TEST(CompileFixedTest, SingleNodeDirectionsAndNamespaces) {
    auto c = compiled("MATCH (n {b: '1', a: '2', entity_type: 'person'}) RETURN n.description");
    // The inline keys are written b, a but come out as a, b, since a std::map iterates in key
    // order. entity_type has its own column and avoids json_extract. The two spaces after n0 stand
    // where joins would go.
    EXPECT_EQ(c.sql,
              "SELECT n0.description AS \"n_description\" FROM entities n0  WHERE n0.deleted_at IS NULL AND "
              "n0.namespace = ?1 AND n0.entity_type = ?2 AND unlikely(json_extract(n0.properties, '$.a') = ?3 COLLATE "
              "NOCASE) AND unlikely(json_extract(n0.properties, '$.b') = ?4 COLLATE NOCASE) LIMIT ?5");
    EXPECT_EQ(c.params, (P{T("local"), T("person"), T("2"), T("1"), I(500)}));

    // An incoming edge swaps source_id and target_id in its joins. An undirected edge may match at
    // either end, so a CASE picks the endpoint opposite n1 for the next join. With two namespaces,
    // each alias gets an IN list with its own placeholders.
    c = compiled("MATCH (a)<-[:part_of|Contains]-(b)-[r]-(c) RETURN r", {{"x", "y"}, 500});
    EXPECT_EQ(c.sql,
              "SELECT e1.id AS \"r_id\", e1.source_id AS \"r_source\", e1.target_id AS \"r_target\", e1.relation AS "
              "\"r_relation\", e1.weight AS \"r_weight\" FROM entities n0 JOIN graph_edges e0 ON e0.target_id = "
              "n0.id AND e0.deleted_at IS NULL JOIN entities n1 ON n1.id = e0.source_id JOIN graph_edges e1 ON "
              "(e1.source_id = n1.id OR e1.target_id = n1.id) AND e1.deleted_at IS NULL JOIN entities n2 ON n2.id = "
              "CASE WHEN e1.source_id = n1.id THEN e1.target_id ELSE e1.source_id END WHERE n0.deleted_at IS NULL AND "
              "n0.namespace IN (?1, ?2) AND e0.namespace IN (?3, ?4) AND e0.relation IN (?5, ?6) AND n1.deleted_at "
              "IS NULL AND n1.namespace IN (?7, ?8) AND e1.namespace IN (?9, ?10) AND n2.deleted_at IS NULL AND "
              "n2.namespace IN (?11, ?12) LIMIT ?13");
    EXPECT_EQ(c.params.at(4), T("part_of"));
    EXPECT_EQ(c.params.at(5), T("contains"));
}

// The bound limit is the smaller of the query's LIMIT and the cap in the options: 10 stays 10, 501
// becomes 500, and a missing LIMIT gives 500.
TEST(CompileFixedTest, LimitIsCappedByOptions) {
    const struct {
        const char* text;
        std::int64_t rows;
    } cases[] = {{"MATCH (n) RETURN n.id LIMIT 10", 10},
                 {"MATCH (n) RETURN n.id LIMIT 501", 500},
                 {"MATCH (n) RETURN n.id", 500}};
    for (const auto& c : cases) EXPECT_EQ(compiled(c.text).params.back(), I(c.rows)) << c.text;

    // 2 to the power 63 is one more than a signed 64-bit integer holds, and the limit is bound as
    // one. Wrapped around, it would be negative, which SQLite takes as no limit at all.
    const auto c = compile_text("MATCH (n) RETURN n.id", {{"local"}, std::uint64_t{1} << 63});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, QueryError::Kind::InvalidInput);
    EXPECT_NE(c.error().message.find("largest signed 64-bit integer"), std::string::npos);
}

TEST(CompileFixedTest, RelationsAreCanonicalised) {
    auto c = compiled("MATCH (a)-[r:PART_OF]->(b) RETURN a.id");
    EXPECT_EQ(c.params.at(2), T("part_of"));
    // The parsed text only supplies a pattern of the right shape. Replacing the relation in the
    // model shows that compile_query itself folds Part-Of to part_of, without help from the
    // parser.
    GraphQuery model = *parse_gql("MATCH (a)-[r:x]->(b) RETURN a.id");
    std::get<EdgePattern>(model.pattern[1]).relations = {"Part-Of"};
    c = *compile_query(model, kLocal);
    EXPECT_EQ(c.params.at(2), T("part_of"));

    // A value compared with an edge's relation is folded like a relation in the pattern. On a node
    // the same property name is ordinary JSON data, so its value stays as written. Three
    // namespaces come first, which puts these values at indexes 3 and 4.
    c = compiled("MATCH (a)-[r]->(b) WHERE r.relation = 'Part-Of' AND a.relation = 'Part-Of' RETURN a.id");
    EXPECT_NE(c.sql.find("unlikely(e0.relation = ?4 COLLATE NOCASE) AND unlikely(json_extract(n0.properties, "
                         "'$.relation') = ?5 COLLATE NOCASE)"),
              std::string::npos)
        << c.sql;
    EXPECT_EQ(c.params.at(3), T("part_of"));
    EXPECT_EQ(c.params.at(4), T("Part-Of"));

    // The caller's query stays as written.
    auto q = parse_gql("MATCH (a)-[:PartOf]->(b) RETURN a");
    ASSERT_TRUE(q && compile_query(*q, kLocal));
    EXPECT_EQ(std::get<EdgePattern>(q->pattern[1]).relations.front(), "PartOf");
}

// The parentheses around the whole condition are vital: without them the branch after OR would
// escape the namespace and deleted_at tests that stand before it. Inside, AND binds tighter than
// OR and needs none.
TEST(CompileFixedTest, WhereValuesAndOperators) {
    const auto c = compiled(
        "MATCH (n)-[r]->(m) WHERE n.score = 1 AND n.name LIKE 'a%' OR n.name != 'a' AND n.ok = true AND r.weight >= "
        "0.5 RETURN n.id");
    EXPECT_NE(c.sql.find("WHERE n0.deleted_at IS NULL AND n0.namespace = ?1 AND e0.namespace = ?2 AND "
                         "n1.deleted_at IS NULL AND n1.namespace = ?3 AND (json_extract(n0.properties, '$.score') = ?4 "
                         "AND n0.name LIKE ?5 COLLATE NOCASE OR n0.name != ?6 AND json_extract(n0.properties, "
                         "'$.ok') = ?7 AND e0.weight >= ?8) LIMIT ?9"),
              std::string::npos)
        << c.sql;
    // Namespaces come first, then the WHERE values from left to right, then the limit. The number
    // 1 is bound as a double, while true becomes the integer 1, which is what json_extract returns
    // for a JSON true.
    EXPECT_EQ(c.params, (P{T("local"), T("local"), T("local"), R(1.0), T("a%"), T("a"), I(1), R(0.5), I(500)}));
}

// An observed_as_* edge changes the tables: its start is read from events, the edge from
// event_observations and its end from notes. The prefix is cut off to get the role, so
// observed_as_target binds target. Neither the event nor the observation row gets a deleted_at
// test.
TEST(CompileFixedTest, SyntheticObservationEdges) {
    const auto c = compiled("MATCH (e:audit)-[:observed_as_target|observed_as_signal]->(m {content: 'c'}) RETURN e, m");
    EXPECT_EQ(c.sql,
              "SELECT n0.id AS \"e_id\", n0.namespace AS \"e_namespace\", n0.verb AS \"e_verb\", n0.substrate AS "
              "\"e_substrate\", n0.actor AS \"e_actor\", n0.kind AS \"e_kind\", n0.outcome AS \"e_outcome\", "
              "n0.payload AS \"e_payload\", n0.created_at AS \"e_created_at\", n1.id AS \"m_id\", n1.namespace AS "
              "\"m_namespace\", n1.kind AS \"m_kind\", n1.status AS \"m_status\", n1.content AS \"m_content\", "
              "n1.salience AS \"m_salience\", n1.properties AS \"m_properties\", n1.created_at AS \"m_created_at\", "
              "n1.updated_at AS \"m_updated_at\" FROM events n0 JOIN event_observations e0 ON e0.event_id = n0.id "
              "JOIN notes n1 ON n1.id = e0.entity_id AND e0.referent_kind = 'note' WHERE n0.namespace = ?1 AND "
              "n0.kind = ?2 AND e0.role IN (?3, ?4) AND n1.deleted_at IS NULL AND n1.namespace = ?5 AND "
              "unlikely(n1.content = ?6 COLLATE NOCASE) LIMIT ?7");
    EXPECT_EQ(c.params, (P{T("local"), T("audit"), T("target"), T("signal"), T("local"), T("c"), I(500)}));

    const auto w = compiled("MATCH (e)-[:observed_as_selected]->(m) WHERE e.verb = 'v' AND m.salience > 0 RETURN m.id");
    EXPECT_NE(w.sql.find("e0.role = ?2"), std::string::npos);
    EXPECT_NE(w.sql.find("unlikely(n0.verb = ?4 COLLATE NOCASE) AND n1.salience > ?5"), std::string::npos) << w.sql;
}

// The first recursive member lists the single hops from the start nodes, and the second adds one
// hop to a row already found. path holds the visited ids joined by commas: 'a,b' is wrapped as
// ',a,b,', which contains ',a,', so the walk does not return to a. The wrapping keeps an id from
// matching part of a longer one. The minimum depth is tested outside the recursion, because
// shorter walks are still needed as the beginnings of longer ones.
TEST(CompileVariableTest, RecursiveWalk) {
    const auto c = compiled("MATCH (a {name: 'x'})-[d:depends_on*1..3]->(b:project) RETURN a, b.name, d.weight");
    // Both members use this condition with the same ?3 and ?4. A numbered placeholder can be
    // repeated, so relation and namespace are each bound once.
    const std::string edge_on = "AND e.deleted_at IS NULL AND e.namespace = ?4 AND e.relation = ?3";
    EXPECT_EQ(
        c.sql,
        "WITH RECURSIVE traverse(start_id, current_id, depth, path, total_weight, via_edge, via_relation, "
        "via_weight) AS (SELECT s.id, e.target_id, 1, s.id || ',' || e.target_id, e.weight, e.id, e.relation, "
        "e.weight FROM entities s JOIN graph_edges e ON e.source_id = s.id " +
            edge_on +
            " JOIN entities next_node ON next_node.id = (e.target_id) AND next_node.deleted_at IS NULL AND "
            "next_node.namespace = ?5 WHERE s.deleted_at IS NULL AND s.namespace = ?1 AND unlikely(s.name = ?2 "
            "COLLATE NOCASE) UNION ALL SELECT t.start_id, e.target_id, t.depth + 1, t.path || ',' || e.target_id, "
            "t.total_weight + e.weight, e.id, e.relation, e.weight FROM traverse t CROSS JOIN graph_edges e ON "
            "e.source_id = t.current_id " +
            edge_on +
            " JOIN entities next_node ON next_node.id = (e.target_id) AND next_node.deleted_at IS NULL AND "
            "next_node.namespace = ?5 WHERE t.depth < ?6 AND (',' || t.path || ',') NOT LIKE '%,' || "
            "e.target_id || ',%' ) SELECT DISTINCT " +
            entity_columns("s", "a") +
            ", r.name AS \"b_name\", t.via_weight AS \"d_weight\", t.depth AS \"_depth\", t.total_weight AS "
            "\"_total_weight\" FROM traverse t JOIN entities s ON s.id = t.start_id JOIN entities r ON r.id = "
            "t.current_id WHERE r.deleted_at IS NULL AND r.namespace = ?7 AND r.kind = ?8 AND t.depth >= ?9 "
            "ORDER BY t.depth, t.total_weight DESC, t.start_id, t.current_id LIMIT ?10");
    EXPECT_EQ(c.params, (P{T("local"), T("x"), T("depends_on"), T("local"), T("local"), I(3), T("local"), T("project"),
                           I(1), I(500)}));
}

TEST(CompileVariableTest, WhereSplitProjectionAndDirections) {
    // Conditions on the start node go into the first recursive member, where they narrow the walk
    // before it begins. Conditions on the end node wait for the outer SELECT, since intermediate
    // nodes need not meet them.
    auto c = compiled("MATCH (a)-[*2..4]->(b) WHERE a.name = 'x' AND b.name = 'y' RETURN b");
    EXPECT_NE(c.sql.find("WHERE s.deleted_at IS NULL AND s.namespace = ?1 AND unlikely(s.name = ?6 COLLATE NOCASE) "
                         "UNION ALL"),
              std::string::npos)
        << c.sql;
    // Nothing of a is returned, so the join to entities s is dropped, leaving two spaces after
    // traverse t.
    EXPECT_NE(c.sql.find("FROM traverse t  JOIN entities r ON r.id = t.current_id WHERE r.deleted_at IS NULL AND "
                         "r.namespace = ?5 AND unlikely(r.name = ?7 COLLATE NOCASE) AND t.depth >= ?8 ORDER BY"),
              std::string::npos)
        << c.sql;
    // WHERE values are numbered after the fixed parts, so 'x' is ?6 although it stands early in
    // the SQL. The order is start, edge and next_node namespaces, upper bound 4, end namespace,
    // 'x', 'y', lower bound 2, limit.
    EXPECT_EQ(c.params, (P{T("local"), T("local"), T("local"), I(4), T("local"), T("x"), T("y"), I(2), I(500)}));

    // An OR is accepted when both branches concern the same endpoint. The walk still starts at a,
    // the first node written, and follows edges backwards.
    c = compiled("MATCH (a)<-[r*2]-(b) WHERE a.x = 1 OR a.y = 2 RETURN r, b.id");
    EXPECT_NE(c.sql.find("(json_extract(s.properties, '$.x') = ?6 OR json_extract(s.properties, '$.y') = ?7) UNION"),
              std::string::npos)
        << c.sql;
    EXPECT_NE(c.sql.find("JOIN graph_edges e ON e.target_id = s.id"), std::string::npos);
    // An edge variable on a walk stands for the last hop taken, carried along in the via_ columns.
    // The r in r.id is the SQL alias of the end node and has nothing to do with the query's
    // variable r.
    EXPECT_NE(c.sql.find("SELECT DISTINCT t.via_edge AS \"r_id\", t.via_relation AS \"r_relation\", t.via_weight AS "
                         "\"r_weight\", r.id AS \"b_id\""),
              std::string::npos)
        << c.sql;

    c = compiled("MATCH (a)-[:contains|extends*]-(b) RETURN a.name", {{"p", "q"}, 5});
    // Both directions: one step member per endpoint, each found through its index.
    const std::string step_tail =
        " AND e.deleted_at IS NULL AND e.namespace IN (?5, ?6) AND e.relation IN (?3, ?4) JOIN entities next_node ON "
        "next_node.id = ";
    // The two step members differ only in which endpoint must equal current_id and which one is
    // entered next. They share their placeholders, so the second direction needs no further
    // values.
    EXPECT_NE(c.sql.find("FROM traverse t CROSS JOIN graph_edges e ON e.source_id = t.current_id" + step_tail +
                         "(e.target_id) AND next_node.deleted_at IS NULL AND next_node.namespace IN (?7, ?8) WHERE "
                         "t.depth < ?9 AND (',' || t.path || ',') NOT LIKE '%,' || e.target_id || ',%' UNION ALL "
                         "SELECT t.start_id, e.source_id, t.depth + 1, t.path || ',' || e.source_id, t.total_weight + "
                         "e.weight, e.id, e.relation, e.weight FROM traverse t CROSS JOIN graph_edges e ON "
                         "e.target_id = t.current_id" +
                         step_tail +
                         "(e.source_id) AND next_node.deleted_at IS NULL AND next_node.namespace IN (?7, ?8) WHERE "
                         "t.depth < ?9 AND (',' || t.path || ',') NOT LIKE '%,' || e.source_id || ',%' ) SELECT"),
              std::string::npos)
        << c.sql;
    EXPECT_EQ(c.params.at(8), I(5));  // depth bound of [*]
}

// Each text must parse, so the refusal is the compiler's. Some rows also fix which check speaks
// first: [*11] sets both bounds to 11 and is reported for its minimum, while [*2..11] has a valid
// minimum and is reported for its maximum.
TEST(CompileTest, RefusedQueries) {
    const auto V = QueryError::validation;
    const auto U = QueryError::unsupported;
    const auto C = QueryError::compile;
    const auto N = QueryError::invalid_input;
    const std::string relation_error =
        "unknown edge_relation: part__of. Valid: contains | part_of | instance_of | extends | variant_of | "
        "introduced_by | supersedes | derived_from | precedes | depends_on | enables | implements | competes_with | "
        "composed_with | annotates";
    // One text holds a 1 followed by 400 zeros. That is beyond the largest double, about 1.8e308,
    // so the parser lets it through and the compiler refuses it as non-finite.
    const struct {
        std::string text;
        QueryError want;
    } cases[] = {
        {"MATCH (a)-[]->(a) RETURN a",
         U("repeated node variable 'a' (cycle / self-reachability requires alias-equality predicates not yet "
           "implemented)")},
        {"SELECT ?a WHERE { ?a :part_of ?b . ?b :part_of ?a }",
         U("repeated node variable 'a' (cycle / self-reachability requires alias-equality predicates not yet "
           "implemented)")},
        {"MATCH (a)-[r]->(b)-[r]->(c) RETURN a", U("repeated edge variable 'r' not supported")},
        {"MATCH (a)-[:observed_as_x]->(b) RETURN a",
         V("unknown synthetic relation 'observed_as_x'; valid synthetic relations: observed_as_candidate, "
           "observed_as_selected, observed_as_target, observed_as_signal")},
        {"MATCH (a)-[:part__of]->(b) RETURN a", V(relation_error)},
        {"MATCH (a)-[*0]->(b) RETURN a", U("zero-hop ranges (min_hops = 0) not yet supported; use a minimum of 1 hop")},
        {"MATCH (a)-[*3..2]->(b) RETURN a", V("invalid hop range: min 3 > max 2")},
        {"MATCH (a)-[*11]->(b) RETURN a", U("minimum hop count 11 exceeds depth cap 10")},
        {"MATCH (a)-[*2..11]->(b) RETURN a",
         N("max_hops 11 exceeds the depth cap of 10; reduce the range or use a smaller bound")},
        {"MATCH (n {namespace: 'x'}) RETURN n", V("namespace is set by CompileOptions, not query text")},
        {"MATCH (n) WHERE n.namespace = 'x' RETURN n", V("namespace is set by CompileOptions, not query text")},
        {"MATCH (a)-[r]->(b) WHERE r.relation = 'nope' RETURN a",
         V("unknown edge_relation: nope. Valid: contains | part_of | instance_of | extends | variant_of | "
           "introduced_by | supersedes | derived_from | precedes | depends_on | enables | implements | competes_with "
           "| composed_with | annotates")},
        {"MATCH (e {entity_type: 't'})-[:observed_as_target]->(m) RETURN e",
         C("event nodes do not have an entity_type column")},
        {"MATCH (e {verb: 'v'})-[:observed_as_target]->(m) RETURN e",
         C("event nodes do not support inline property filters; use a WHERE clause on verb, outcome, or payload "
           "fields")},
        {"MATCH (e)-[:observed_as_target]->(m {entity_type: 't'}) RETURN e",
         C("observed note targets do not have an entity_type column")},
        {"MATCH (e)-[:observed_as_target|contains]->(m) RETURN e",
         C("cannot mix synthetic observed_as_* relations with canonical edge relations in a single edge pattern")},
        {"MATCH (e)<-[:observed_as_target]-(m) RETURN e",
         C("synthetic observed_as_* edges are always event \u2192 entity (outbound only)")},
        {"MATCH (a)-[]->(e)-[:observed_as_target]->(m) RETURN m",
         C("synthetic observed_as_* edges must start at the first node of the pattern")},
        {"MATCH (e)-[o:observed_as_target]->(m) RETURN o",
         C("variable 'o' names a synthetic observed_as_* edge, which cannot be used in WHERE or RETURN")},
        {"MATCH (e)-[o:observed_as_target]->(m) WHERE o.weight > 1 RETURN m",
         C("variable 'o' names a synthetic observed_as_* edge, which cannot be used in WHERE or RETURN")},
        {"MATCH (n) WHERE x.name = 'a' RETURN n", C("unknown variable 'x' in WHERE clause")},
        {"MATCH (e)-[:observed_as_target]->(m) WHERE e.duration = 5 RETURN e",
         V("event property 'duration' not queryable; valid columns: id, namespace, verb, substrate, actor, kind, "
           "outcome, payload, duration_us, target_id, session_id, created_at")},
        {"MATCH (a)-[r]->(b) WHERE r.since = 5 RETURN a",
         V("edge property 'since' not queryable; use 'relation' or 'weight'")},
        {"MATCH (n) WHERE n.score = 1" + std::string(400, '0') + " RETURN n",
         N("non-finite float (NaN or Infinity) is not a valid query parameter")},
        {"MATCH (n) RETURN m", C("unknown variable 'm' in RETURN clause")},
        {"MATCH (n) RETURN n.color",
         C("unknown node property 'color' in RETURN projection. Valid: id, name, kind, entity_type, namespace, "
           "description, properties, created_at, updated_at")},
        {"MATCH (a)-[r]->(b) RETURN r.since",
         C("unknown edge property 'since' in RETURN projection. Valid: id, source_id, target_id, relation, weight")},
        {"MATCH (e)-[:observed_as_target]->(m) RETURN m.verb",
         C("unknown note property 'verb' in RETURN projection. Valid: id, namespace, kind, status, name, content, "
           "salience, decay_factor, properties, created_at, updated_at")},
        {"MATCH (n) RETURN n, n.id", C("duplicate column 'n_id' in RETURN clause")},
        {"MATCH (a)-[*2]->(b)-[]->(c) RETURN a",
         U("variable-length patterns must be a single start_node -[*N..M]-> end_node (mixed fixed/variable chains "
           "are not yet implemented)")},
        {"MATCH (a)-[:observed_as_target*2]->(b) RETURN a",
         U("synthetic observed_as_* edges cannot be variable-length; use a fixed-length edge pattern instead")},
        {"MATCH (a)-[*2]->(b) WHERE a.name = 'x' OR b.name = 'y' RETURN a",
         U("WHERE clauses that span both endpoints in a variable-length pattern are not yet supported; rewrite as "
           "separate queries or restrict each OR branch to one endpoint")},
        {"MATCH (a)-[d*2]->(b) WHERE d.weight > 0.5 RETURN a",
         C("variable 'd' in WHERE not supported in variable-length pattern (only start/end node variables)")},
        {"MATCH (a)-[d*2]->(b) RETURN d.source_id",
         C("unknown edge property 'source_id' in RETURN projection. Valid: id, source_id, target_id, relation, "
           "weight")},
        {"MATCH (a)-[d*2]->(b) RETURN b.color",
         C("unknown node property 'color' in RETURN projection. Valid: id, name, kind, entity_type, namespace, "
           "description, properties, created_at, updated_at")},
        {"MATCH (a)-[d*2]->(b) RETURN c", C("unknown variable 'c' in RETURN clause")},
        {"MATCH (a)-[d*2]->(b) RETURN d, d.id", C("duplicate column 'd_id' in RETURN clause")},
    };
    for (const auto& c : cases) {
        const auto got = compile_text(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.want) << c.text;
    }
}

// These models skip the parser, so compile_query itself must check the pattern's shape, the
// property keys and the numbers. q is reused, and what one step sets stays for the next.
TEST(CompileTest, RefusedModels) {
    GraphQuery q;
    auto got = compile_query(q, kLocal);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QueryError::compile("empty pattern"));

    q.pattern = {NodePattern{}, EdgePattern{}};
    q.return_items = {{"n", std::nullopt}};
    got = compile_query(q, kLocal);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QueryError::validation(
                               "pattern must alternate Node, Edge, Node, \u2026 (even element count is invalid)"));
    // Three elements pass the count check, but index 1 holds a node where an edge belongs.
    q.pattern = {NodePattern{}, NodePattern{}, NodePattern{}};
    got = compile_query(q, kLocal);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QueryError::validation(
                               "pattern must alternate Node, Edge, Node, \u2026 (wrong element type at position)"));

    // An empty namespace list never means "every namespace".
    for (const char* text : {"MATCH (n) RETURN n", "MATCH (a)-[*2]->(b) RETURN a"}) {
        // One text is a plain node pattern and the other a walk: the two compile to different SQL,
        // and both must refuse the empty list.
        got = compile_text(text, {{}, 10});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, QueryError::Kind::InvalidInput) << text;
    }

    // Property keys reaching a JSON path must be identifiers.
    NodePattern n;
    n.variable = "n";
    // Values are bound, but a key is written into the SQL text itself, as in '$.score'. The quote
    // in this key would end that literal, so such a key has to be refused.
    n.properties = {{"a') OR 1=1 --", "x"}};
    q.pattern = {n};
    got = compile_query(q, kLocal);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QueryError::compile("property key 'a') OR 1=1 --' is not a valid identifier"));
    n.properties.clear();
    q.pattern = {n};
    // In a JSON path the dot would mean member b inside a, not a key named a.b.
    q.where_clause = WhereExpr::leaf({"n", "a.b", CompareOp::Eq, 1.0});
    got = compile_query(q, kLocal);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QueryError::compile("property key 'a.b' is not a valid identifier"));

    // SQLite turns a bound NaN into NULL, and a comparison with NULL is never true, so the query
    // would quietly match nothing.
    q.where_clause = WhereExpr::leaf({"n", "x", CompareOp::Eq, std::numeric_limits<double>::quiet_NaN()});
    got = compile_query(q, kLocal);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, QueryError::Kind::InvalidInput);
}

}  // namespace
}  // namespace vantu
