// Compiled statements run against a migrated database holding a small graph.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/query/compile.hpp"
#include "vantu/query/parse.hpp"
#include "vantu/query/time_budget.hpp"

namespace vantu {
namespace {

using Row = std::vector<std::string>;

// Each test gets a fresh in-memory database with the migrated schema and the same small graph.
// run() executes a query text and returns its rows as text; plan() returns how SQLite would
// execute it. Both compile for the namespace local alone, so entities of other must not show up.
class GraphFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the migrations create the tables that exec() fills. A failed ASSERT
        // here leaves SetUp, and GoogleTest then skips the test body but still calls TearDown.
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        auto migrated = run_migrations(db_);
        ASSERT_TRUE(migrated.has_value()) << migrated.error().to_string();
        // a -> b -> c -> a is a cycle of depends_on; d is deleted and e is
        // reached only through d; f lies in another namespace and g only
        // through f; b reaches c three ways.
        exec(R"(
            INSERT INTO entities (id, namespace, kind, entity_type, name, properties, created_at, updated_at, deleted_at) VALUES
              ('a', 'local', 'concept', 'person', 'Alpha', '{"score": 5}', 1, 1, NULL),
              ('b', 'local', 'project', NULL, 'Beta', NULL, 1, 1, NULL),
              ('c', 'local', 'project', NULL, 'Gamma', NULL, 1, 1, NULL),
              ('d', 'local', 'concept', NULL, 'Delta', NULL, 1, 1, 7),
              ('e', 'local', 'concept', NULL, 'Eps', NULL, 1, 1, NULL),
              ('f', 'other', 'concept', NULL, 'Foreign', NULL, 1, 1, NULL),
              ('g', 'local', 'concept', NULL, 'Gee', NULL, 1, 1, NULL);
            INSERT INTO graph_edges (namespace, id, source_id, target_id, relation, weight, created_at, updated_at, deleted_at) VALUES
              ('local', 'ab', 'a', 'b', 'depends_on', 0.5, 1, 1, NULL),
              ('local', 'bc', 'b', 'c', 'depends_on', 0.7, 1, 1, NULL),
              ('local', 'ca', 'c', 'a', 'depends_on', 0.2, 1, 1, NULL),
              ('local', 'bc2', 'b', 'c', 'contains', 0.9, 1, 1, NULL),
              ('local', 'bc3', 'b', 'c', 'precedes', 0.7, 1, 1, NULL),
              ('local', 'ad', 'a', 'd', 'part_of', 1.0, 1, 1, NULL),
              ('local', 'de', 'd', 'e', 'part_of', 1.0, 1, 1, NULL),
              ('local', 'af', 'a', 'f', 'annotates', 1.0, 1, 1, NULL),
              ('local', 'fg', 'f', 'g', 'annotates', 1.0, 1, 1, NULL),
              ('local', 'ac', 'a', 'c', 'extends', 1.0, 1, 1, 9);
            INSERT INTO notes (id, namespace, kind, content, salience, created_at, updated_at) VALUES
              ('n1', 'local', 'memory', 'seen', 0.5, 1, 1),
              ('n2', 'local', 'memory', 'ignored', 0.5, 1, 1);
            INSERT INTO events (id, namespace, verb, substrate, actor, outcome, kind, payload, created_at) VALUES
              ('ev', 'local', 'recall', 'note', '', 'success', 'recall_executed', '{}', 1);
            INSERT INTO event_observations (event_id, entity_id, referent_kind, role, position) VALUES
              ('ev', 'n1', 'note', 'target', 0),
              ('ev', 'n2', 'note', 'candidate', 0);
        )");
    }
    // sqlite3_close accepts a null handle, but it refuses to close while a statement is open, so
    // statements must be finalised before this point.
    void TearDown() override { sqlite3_close(db_); }

    // Takes several statements in one string, separated by semicolons, and stops at the first that
    // fails. The ASSERT only leaves this helper, not the calling test.
    void exec(const char* sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }

    // Runs a compiled query; the first row holds the column names.
    std::vector<Row> run(std::string_view text, std::uint64_t limit = 500) {
        // Failures to parse, compile or prepare are reported and give an empty list. A query
        // without matches is different: it still has its header row.
        auto q = parse_query(text);
        EXPECT_TRUE(q.has_value()) << text;
        if (!q) return {};
        auto c = compile_query(*q, {{"local"}, limit});
        EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().to_string());
        if (!c) return {};
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, c->sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << "\n"
                                                                                          << c->sql;
        if (!stmt) return {};
        for (std::size_t i = 0; i < c->params.size(); ++i) {
            // SQLite numbers parameters from 1, so params[0] belongs to ?1.
            const int n = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    // The held type picks the bind call and with it the SQLite storage type.
                    // SQLITE_TRANSIENT makes SQLite copy the text. The remaining alternative is
                    // bound as NULL.
                    if constexpr (std::is_same_v<V, std::int64_t>)
                        sqlite3_bind_int64(stmt, n, v);
                    else if constexpr (std::is_same_v<V, double>)
                        sqlite3_bind_double(stmt, n, v);
                    else if constexpr (std::is_same_v<V, std::string>)
                        sqlite3_bind_text(stmt, n, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(stmt, n);
                },
                c->params[i]);
        }
        // The header is written even when no row follows, so size() in the tests is one more than
        // the number of results.
        std::vector<Row> rows(1);
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) rows[0].push_back(sqlite3_column_name(stmt, i));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite converts the value to text, so a weight sum reads as "1.2". The pointer
                // lasts only until the next step, hence the copy into a string.
                const auto* t = sqlite3_column_text(stmt, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        // The loop also ends on an error or an interrupt; only SQLITE_DONE shows that the rows are
        // complete.
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        return rows;
    }

    // The plan of a compiled query, one step per line.
    std::string plan(std::string_view text) {
        auto q = parse_query(text);
        auto c = q ? compile_query(*q, {{"local"}, 500}) : std::unexpected(q.error());
        EXPECT_TRUE(c.has_value()) << text;
        if (!c) return {};
        sqlite3_stmt* stmt = nullptr;
        // EXPLAIN QUERY PLAN describes the statement without running it, so the placeholders can
        // stay unbound. Column 3 of its rows is the readable detail.
        EXPECT_EQ(sqlite3_prepare_v2(db_, ("EXPLAIN QUERY PLAN " + c->sql).c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
        std::string out;
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
            out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)) + std::string("\n");
        sqlite3_finalize(stmt);
        return out;
    }

    sqlite3* db_ = nullptr;
};

TEST_F(GraphFixture, FixedLengthPatterns) {
    EXPECT_EQ(run("MATCH (a {name: 'alpha'})-[:depends_on]->(b) RETURN b.name"),
              (std::vector<Row>{{"b_name"}, {"Beta"}}));
    // Deleted edges and entities, and entities of other namespaces, are not part of the graph.
    EXPECT_EQ(run("MATCH (a {name: 'Alpha'})-[r]->(b) RETURN r.relation, b.id"),
              (std::vector<Row>{{"r_relation", "b_id"}, {"depends_on", "b"}}));
    // Only a has a score. For the others json_extract gives NULL, and NULL >= 5 is not true, so
    // the one match is a -> b.
    EXPECT_EQ(run("MATCH (x)<-[:depends_on]-(y) WHERE y.score >= 5 AND x.kind = 'PROJECT' RETURN x.name"),
              (std::vector<Row>{{"x_name"}, {"Beta"}}));
    // Gamma is c, whose depends_on edge leads to a: one result plus the header. The relation may
    // be spelled DependsOn.
    EXPECT_EQ(run("SELECT ?b WHERE { ?a :name 'Gamma' . ?a :DependsOn ?b }").size(), 2u);
    // Variables of any spelling make valid output names.
    EXPECT_EQ(run("MATCH (é {name: 'Beta'})-[1x:contains]-(b) RETURN é.name, 1x.id")[0], (Row{"é_name", "1x_id"}));
    // Three depends_on edges match; the limit leaves two, and the header makes three rows.
    EXPECT_EQ(run("MATCH (a)-[:depends_on]->(b) RETURN a.id LIMIT 2").size(), 3u);
}

TEST_F(GraphFixture, ObservationEdges) {
    // n2 was recorded as candidate, so the target role finds n1 alone; with both roles in the next
    // query, both notes come back.
    EXPECT_EQ(run("MATCH (e:recall_executed)-[:observed_as_target]->(m) WHERE e.verb = 'recall' RETURN m.content"),
              (std::vector<Row>{{"m_content"}, {"seen"}}));
    EXPECT_EQ(run("MATCH (e)-[:observed_as_target|observed_as_candidate]->(m) RETURN m.id").size(), 3u);
}

TEST_F(GraphFixture, VariableLengthWalks) {
    // The cycle c -> a is not followed back into the start.
    EXPECT_EQ(
        run("MATCH (a {name: 'Alpha'})-[d:depends_on*]->(b) RETURN b.name, d.id"),
        (std::vector<Row>{
            {"b_name", "d_id", "_depth", "_total_weight"}, {"Beta", "ab", "1", "0.5"}, {"Gamma", "bc", "2", "1.2"}}));
    // Beta at depth 1 is below the minimum but is still walked through: 0.5 from a to b and 0.7
    // from b to c give 1.2.
    EXPECT_EQ(run("MATCH (a {name: 'Alpha'})-[:depends_on*2]->(b) RETURN b.name"),
              (std::vector<Row>{{"b_name", "_depth", "_total_weight"}, {"Gamma", "2", "1.2"}}));
    // Backwards from c: b at depth 1 is below the minimum, a at depth 2 stays,
    // and c itself is not entered again.
    EXPECT_EQ(run("MATCH (c {name: 'Gamma'})<-[:depends_on*2..3]-(x) RETURN x.id"),
              (std::vector<Row>{{"x_id", "_depth", "_total_weight"}, {"a", "2", "1.2"}}));
}

// Walks from every entity, in each direction, over cycles, parallel edges
// and a self-loop.
TEST_F(GraphFixture, WalksWithoutAFixedStart) {
    // g gains a loop to itself, and e, which had only a deleted neighbour, now leads to g.
    exec(
        "INSERT INTO graph_edges (namespace, id, source_id, target_id, relation, weight, created_at, updated_at) "
        "VALUES ('local', 'gg', 'g', 'g', 'extends', 0.3, 1, 1), ('local', 'eg', 'e', 'g', 'extends', 0.4, 1, 1)");
    // Rows are ordered by depth, then falling weight, then the two ids. The loop g -> g appears at
    // depth 1, as the first hop is not tested against the path. Walking backwards, g may therefore
    // go over its loop and on to e, 0.3 + 0.4 = 0.7 at depth 2; forwards, e -> g -> g is refused
    // because g is already on the path. The edges bc and bc3 weigh 0.7 each and fall together into
    // one row.
    const struct {
        const char* query;
        std::vector<Row> rows;
    } cases[] = {
        {"MATCH (x)-[*1..3]->(y) RETURN x.id, y.id",
         {{"x_id", "y_id", "_depth", "_total_weight"},
          {"b", "c", "1", "0.9"},
          {"b", "c", "1", "0.7"},
          {"a", "b", "1", "0.5"},
          {"e", "g", "1", "0.4"},
          {"g", "g", "1", "0.3"},
          {"c", "a", "1", "0.2"},
          {"a", "c", "2", "1.4"},
          {"a", "c", "2", "1.2"},
          {"b", "a", "2", "1.1"},
          {"b", "a", "2", "0.9"},
          {"c", "b", "2", "0.7"}}},
        {"MATCH (x)<-[*1..3]-(y) RETURN x.id, y.id",
         {{"x_id", "y_id", "_depth", "_total_weight"},
          {"c", "b", "1", "0.9"},
          {"c", "b", "1", "0.7"},
          {"b", "a", "1", "0.5"},
          {"g", "e", "1", "0.4"},
          {"g", "g", "1", "0.3"},
          {"a", "c", "1", "0.2"},
          {"c", "a", "2", "1.4"},
          {"c", "a", "2", "1.2"},
          {"a", "b", "2", "1.1"},
          {"a", "b", "2", "0.9"},
          {"b", "c", "2", "0.7"},
          {"g", "e", "2", "0.7"}}},
        {"MATCH (x)-[*1..5]-(y) RETURN x.id, y.id",
         {{"x_id", "y_id", "_depth", "_total_weight"},
          {"b", "c", "1", "0.9"},
          {"c", "b", "1", "0.9"},
          {"b", "c", "1", "0.7"},
          {"c", "b", "1", "0.7"},
          {"a", "b", "1", "0.5"},
          {"b", "a", "1", "0.5"},
          {"e", "g", "1", "0.4"},
          {"g", "e", "1", "0.4"},
          {"g", "g", "1", "0.3"},
          {"a", "c", "1", "0.2"},
          {"c", "a", "1", "0.2"},
          {"a", "c", "2", "1.4"},
          {"c", "a", "2", "1.4"},
          {"a", "c", "2", "1.2"},
          {"c", "a", "2", "1.2"},
          {"a", "b", "2", "1.1"},
          {"b", "a", "2", "1.1"},
          {"a", "b", "2", "0.9"},
          {"b", "a", "2", "0.9"},
          {"b", "c", "2", "0.7"},
          {"c", "b", "2", "0.7"},
          {"g", "e", "2", "0.7"}}},
        {"MATCH (x)-[s:depends_on|extends*2..10]-(y) WHERE y.name = 'Gamma' RETURN x.id, s.id",
         {{"x_id", "s_id", "_depth", "_total_weight"}, {"a", "bc", "2", "1.2"}, {"b", "ca", "2", "0.7"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.query), c.rows) << c.query;
}

// A named node is where a query starts, and each step of a walk finds the
// edges of its row through the index on their endpoint, never by reading
// every edge of the namespace.
TEST_F(GraphFixture, PlansStartFromNamesAndStepThroughEndpoints) {
    // These strings match SQLite's plan output word for word. Both the namespace and the endpoint
    // must serve as index keys; with the namespace alone, a step would read all of that
    // namespace's edges.
    const std::string by_source = "USING INDEX idx_graph_edges_ns_src_rel (namespace=? AND source_id=?)";
    const std::string by_target = "USING INDEX idx_graph_edges_ns_tgt_rel (namespace=? AND target_id=?)";
    EXPECT_EQ(plan("MATCH (a {name: 'Alpha'})-[r]->(b) RETURN r.relation, b.name"),
              "SEARCH n0 USING INDEX idx_entities_ns_name_nocase (namespace=? AND name=?)\nSEARCH e0 " + by_source +
                  "\nSEARCH n1 USING INDEX sqlite_autoindex_entities_1 (id=?)\n");
    // The name now sits on the end node, so the plan runs the other way: find b first, reach its
    // edges by target, then fetch a by its id.
    EXPECT_EQ(plan("MATCH (a)-[r]->(b) WHERE b.name = 'Beta' RETURN a.name"),
              "SEARCH n1 USING INDEX idx_entities_ns_name_nocase (namespace=? AND name=?)\nSEARCH e0 " + by_target +
                  "\nSEARCH n0 USING INDEX sqlite_autoindex_entities_1 (id=?)\n");
    const struct {
        const char* query;
        std::vector<std::string> steps;  // in the recursive part, in this order
    } walks[] = {
        {"MATCH (a)-[*1..3]->(b) RETURN a.name, b.name", {"SCAN t\nSEARCH e " + by_source}},
        {"MATCH (a)<-[*1..3]-(b) RETURN b.name", {"SCAN t\nSEARCH e " + by_target}},
        {"MATCH (a)-[*1..3]-(b) RETURN b.name", {"SCAN t\nSEARCH e " + by_source, "SCAN t\nSEARCH e " + by_target}},
    };
    for (const auto& w : walks) {
        const std::string p = plan(w.query);
        auto at = p.find("RECURSIVE STEP");
        ASSERT_NE(at, std::string::npos) << p;
        // Each search starts just after the beginning of the last match, so the steps must appear
        // in the given order and one match cannot count twice.
        for (const auto& step : w.steps) {
            at = p.find(step, at);
            ASSERT_NE(at, std::string::npos) << w.query << "\n" << p;
            ++at;
        }
    }
}

// Both e and g are live and local, so a test on the end node alone would let them in. The walk has
// to check each node it enters, and the header row is the whole result.
TEST_F(GraphFixture, WalksSkipDeletedAndForeignEntities) {
    // d is deleted, so e (reached only through d) is out of reach; f lies in
    // another namespace, so g is too.
    EXPECT_EQ(run("MATCH (a {name: 'Alpha'})-[:part_of|annotates*1..3]->(b) RETURN b.id"),
              (std::vector<Row>{{"b_id", "_depth", "_total_weight"}}));
}

TEST_F(GraphFixture, DistinctRowsInOrder) {
    // b reaches c over three relations; two of the paths weigh the same and
    // collapse into one row. Shortest first, then heaviest.
    EXPECT_EQ(run("MATCH (a {name: 'Alpha'})-[*1..2]->(b) RETURN b.name"),
              (std::vector<Row>{{"b_name", "_depth", "_total_weight"},
                                {"Beta", "1", "0.5"},
                                {"Gamma", "2", "1.4"},
                                {"Gamma", "2", "1.2"}}));
    // Here the cap comes from the options, not from a LIMIT in the text: two results and the
    // header.
    EXPECT_EQ(run("MATCH (a)-[*1..2]->(b) RETURN a.name, b.name", 2).size(), 3u);
}

TEST_F(GraphFixture, TimeBudgetStopsLongStatements) {
    // This recursion has no end condition, so sqlite3_step can return only when something
    // interrupts it.
    const char* endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, endless, -1, &stmt, nullptr), SQLITE_OK);
    {
        // The guard acts on the connection, so it must exist before the step it limits.
        QueryTimeBudget budget(db_, std::chrono::milliseconds(20));
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_INTERRUPT);
        EXPECT_TRUE(budget.exceeded());
        EXPECT_EQ(budget.message(), "graph query stopped: it ran longer than the time budget of 20 ms");
    }
    sqlite3_finalize(stmt);
    // A statement that finishes in time is untouched, and the guard's end removes the handler.
    {
        QueryTimeBudget budget(db_, std::chrono::seconds(30));
        EXPECT_EQ(run("MATCH (a {name: 'Alpha'})-[*1..2]->(b) RETURN b.name").size(), 4u);
        EXPECT_FALSE(budget.exceeded());
    }
    // Six rows: the header and a, b, c, e and g. d is deleted and f is foreign.
    EXPECT_EQ(run("MATCH (n) RETURN n.id").size(), 6u);
}

}  // namespace
}  // namespace vantu
