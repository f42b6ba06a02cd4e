/*
 * Parses a SELECT query into triples, then rebuilds them as a single-path graph pattern, the same
 * form the MATCH parser yields. Parsing checks only the syntax; the conversion sorts triples into
 * node constraints, edges and numeric conditions, and then orders the edges. Triples may be
 * written in any order, but their edges must join into one path that uses each exactly once, and
 * other shapes are refused as unsupported. The entry point at the end picks the language from the
 * first letters of the text.
 */
#include "parsers/sparql.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "parsers/cursor.hpp"
#include "vantu/types/try.hpp"
#include "vantu/types/text.hpp"
#include "vantu/query/parse.hpp"

namespace vantu {

namespace {

constexpr const char* kObjectExpected = "expected variable (?x), kind (:concept), string, or number";

class SparqlParser {
public:
    explicit SparqlParser(std::string_view text) : cur_(text) {}

    // Collects the selected variables and the triples before converting anything, since the order
    // of the path is unknown until the block has been read to its end.
    std::expected<GraphQuery, QueryError> query() {
        if (!cur_.match_keyword("SELECT")) return std::unexpected(cur_.error("expected keyword 'SELECT'"));
        std::vector<std::string> select;
        for (;;) {
            cur_.skip_whitespace();
            // The list needs no separators: the first character other than '?' ends it. "SELECT *"
            // thus leaves the list empty and is refused.
            if (cur_.peek() != '?') break;
            VANTU_LET(var, variable());
            select.push_back(std::move(var));
        }
        if (select.empty()) return std::unexpected(cur_.error("SELECT requires at least one variable"));
        if (!cur_.match_keyword("WHERE")) return std::unexpected(cur_.error("expected keyword 'WHERE'"));
        VANTU_TRY(cur_.expect_char('{'));
        std::vector<SparqlTriple> triples;
        for (;;) {
            cur_.skip_whitespace();
            if (cur_.peek() == '}') {
                cur_.advance();
                break;
            }
            // The dot between triples is optional, and one may stand before the closing brace. A
            // dot before the first triple, or a second one in a row, reaches triple() and fails
            // because '?' is expected.
            if (!triples.empty() && cur_.peek() == '.') {
                cur_.advance();
                cur_.skip_whitespace();
                if (cur_.peek() == '}') {
                    cur_.advance();
                    break;
                }
            }
            VANTU_LET(t, triple());
            triples.push_back(std::move(t));
        }
        std::optional<std::uint64_t> limit;
        if (cur_.match_keyword("LIMIT")) {
            VANTU_LET(n, cur_.parse_number());
            limit = n;
        }
        cur_.skip_whitespace();
        if (!cur_.at_end()) return std::unexpected(cur_.error("unexpected trailing input: '" + cur_.rest() + "'"));
        return sparql_triples_to_path(triples, select, limit);
    }

private:
    // The question mark is dropped, so "?x" is known as "x" in triples, selection and pattern
    // alike.
    std::expected<std::string, QueryError> variable() {
        VANTU_TRY(cur_.expect_char('?'));
        return cur_.parse_identifier();
    }

    std::expected<SparqlTriple, QueryError> triple() {
        SparqlTriple t;
        VANTU_LET(subject, variable());
        t.subject = std::move(subject);

        cur_.skip_whitespace();
        // The next character decides whether 'a' is the whole word; in "about" it is not, and the
        // colon check below then fails. At the end of input peek_at gives 0, which is no
        // identifier character.
        if (cur_.peek() == 'a' && !is_identifier_char(cur_.peek_at(1))) {
            cur_.advance();
            t.predicate = SparqlTriple::KindPredicate{};
        } else {
            VANTU_TRY(cur_.expect_char(':'));
            SparqlTriple::RelationPredicate rel;
            VANTU_LET(name, cur_.parse_identifier());
            rel.name = std::move(name);
            cur_.skip_whitespace();
            // The suffix sets the hop range: none keeps the default of exactly one, "+" means 1 to
            // 5, and "{2,4}" means 2 to 4.
            switch (cur_.peek()) {
                case '+':
                    cur_.advance();
                    rel.min_hops = 1;
                    rel.max_hops = 5;
                    break;
                case '{': {
                    cur_.advance();
                    VANTU_LET(min, cur_.parse_number());
                    VANTU_TRY(cur_.expect_char(','));
                    VANTU_LET(max, cur_.parse_number());
                    VANTU_TRY(cur_.expect_char('}'));
                    rel.min_hops = min;
                    rel.max_hops = max;
                    break;
                }
                case '*':
                    // Reported as unsupported, not as a syntax error, because the star is valid
                    // SPARQL.
                    return std::unexpected(QueryError::unsupported(
                        "SPARQL '*' (zero-or-more hops) not yet supported; use '+' or '{min,max}'"));
                default: break;
            }
            t.predicate = std::move(rel);
        }

        cur_.skip_whitespace();
        if (cur_.at_end()) return std::unexpected(cur_.error(kObjectExpected));
        // The first character settles the type of the object: '?' a variable, ':' a kind, a quote
        // a string, '-' or a digit a number.
        const char32_t c = cur_.peek();
        if (c == '?') {
            VANTU_LET(var, variable());
            t.object = SparqlTriple::Variable{std::move(var)};
        } else if (c == ':') {
            cur_.advance();
            VANTU_LET(kind, cur_.parse_identifier());
            t.object = SparqlTriple::Kind{to_lower(kind)};
        } else if (c == '\'' || c == '"') {
            VANTU_LET(text, cur_.parse_string_literal());
            t.object = std::move(text);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            VANTU_LET(number, cur_.parse_float_literal());
            t.object = number;
        } else {
            return std::unexpected(cur_.error(kObjectExpected));
        }
        return t;
    }

    QueryCursor cur_;
};

// One relation between two variables, held by name until the walk below has found its place in the
// path.
struct ChainEdge {
    std::string subject;
    std::string object;
    // Points into the triples passed by the caller, so it is valid only while that vector lives
    // unchanged.
    const SparqlTriple::RelationPredicate* relation;
};

}  // namespace

// Works in stages: sort the triples, find the start variable, walk the edges from there, check
// that nothing is left over, then build the pattern. The errors raised here carry position 0 or
// none, as the triples hold no text positions.
std::expected<GraphQuery, QueryError> sparql_triples_to_path(const std::vector<SparqlTriple>& triples,
                                                             const std::vector<std::string>& select_variables,
                                                             std::optional<std::uint64_t> limit) {
    std::map<std::string, std::string> kinds;
    std::map<std::string, std::map<std::string, std::string>> properties;
    std::vector<std::string> constrained;  // in the order constraints were first written
    std::vector<ChainEdge> edges;
    WherePtr where;

    // The list is searched instead of using a set, so that the error further down names the
    // variable that was constrained first, not the first in alphabetical order.
    auto note_constrained = [&](const std::string& var) {
        if (std::find(constrained.begin(), constrained.end(), var) == constrained.end()) constrained.push_back(var);
    };

    for (const auto& t : triples) {
        if (std::holds_alternative<SparqlTriple::KindPredicate>(t.predicate)) {
            const auto* kind = std::get_if<SparqlTriple::Kind>(&t.object);
            if (!kind)
                return std::unexpected(
                    QueryError::parse(0, "'a' predicate requires a kind object (:concept, :paper, etc.)"));
            // A later kind for the same variable replaces an earlier one.
            kinds[t.subject] = kind->name;
            note_constrained(t.subject);
            continue;
        }
        const auto& rel = std::get<SparqlTriple::RelationPredicate>(t.predicate);
        if (const auto* var = std::get_if<SparqlTriple::Variable>(&t.object)) {
            // Only a relation whose object is a variable becomes an edge; other objects describe
            // the subject itself.
            edges.push_back({t.subject, var->name, &rel});
        } else if (const auto* kind = std::get_if<SparqlTriple::Kind>(&t.object)) {
            // A kind used as the object of a relation is stored as plain text: "?p :status :Open"
            // gives p the property status with the value "open".
            properties[t.subject][rel.name] = kind->name;
            note_constrained(t.subject);
        } else if (const auto* text = std::get_if<std::string>(&t.object)) {
            properties[t.subject][rel.name] = *text;
            note_constrained(t.subject);
        } else {
            // Properties hold strings, so a number becomes an equality test in the where clause.
            // The first test stands alone and later ones are joined to it with AND.
            auto leaf = WhereExpr::leaf({t.subject, rel.name, CompareOp::Eq, std::get<double>(t.object)});
            where = where ? WhereExpr::join(WhereExpr::Kind::And, std::move(where), std::move(leaf)) : std::move(leaf);
        }
    }

    // Also guarantees that edges.front() exists when the start is chosen below.
    if (edges.empty())
        return std::unexpected(
            QueryError::parse(0, "no edge patterns found \u2014 need at least one :relation between variables"));

    // A path can only begin at a variable that is no edge's object, so such subjects are gathered,
    // each once.
    auto is_object = [&](const std::string& var) {
        return std::any_of(edges.begin(), edges.end(), [&](const ChainEdge& e) { return e.object == var; });
    };
    std::vector<std::string> starts;
    for (const auto& e : edges)
        if (!is_object(e.subject) && std::find(starts.begin(), starts.end(), e.subject) == starts.end())
            starts.push_back(e.subject);
    if (starts.size() > 1)
        return std::unexpected(QueryError::unsupported(
            "SPARQL WHERE block has multiple disconnected components; only single-path patterns are supported"));
    // With no such subject the edges contain a cycle, and the first written edge opens the path:
    // "?a :r ?b . ?b :s ?a" starts at a and ends at a.
    const std::string start = starts.empty() ? edges.front().subject : starts.front();

    std::vector<bool> taken(edges.size(), false);
    std::vector<std::size_t> chain;
    std::string current = start;
    // Follows the edges by name, not by written order: for "?b :s ?c . ?a :r ?b" the start is a
    // and the chain is 1, 0. Marking edges as taken makes a cycle end, since each turn uses up one
    // edge.
    for (;;) {
        std::size_t i = 0;
        while (i < edges.size() && (taken[i] || edges[i].subject != current)) ++i;
        if (i == edges.size()) break;
        taken[i] = true;
        chain.push_back(i);
        current = edges[i].object;
    }
    // Edges left over mean a fork or a separate part. With "?a :r ?b . ?a :s ?c" the walk stops at
    // b after one of two edges.
    if (chain.size() != edges.size())
        return std::unexpected(QueryError::unsupported(
            "SPARQL WHERE block is branched or disconnected; only single-path patterns are supported"));

    for (const auto& var : constrained) {
        // The start and the objects of the chain are together all the nodes of the path. A
        // constraint on another variable would otherwise vanish, because no node is built for it.
        const bool on_chain = var == start || std::any_of(chain.begin(), chain.end(),
                                                          [&](std::size_t i) { return edges[i].object == var; });
        if (!on_chain)
            return std::unexpected(QueryError::unsupported(
                "SPARQL variable '?" + var +
                "' has constraints (kind/property) but is not connected to the edge path; disconnected node "
                "constraints are not supported"));
    }

    // Copies the constraints instead of moving them, because a cycle builds the same variable
    // twice and both nodes need them. entity_type is then lifted out of the copy, as the MATCH
    // parser does for its nodes.
    auto make_node = [&](const std::string& var) {
        NodePattern n;
        n.variable = var;
        if (auto it = kinds.find(var); it != kinds.end()) n.kind = it->second;
        if (auto it = properties.find(var); it != properties.end()) n.properties = it->second;
        if (auto it = n.properties.find("entity_type"); it != n.properties.end()) {
            n.entity_type = std::move(it->second);
            n.properties.erase(it);
        }
        return n;
    };

    GraphQuery q;
    q.pattern.emplace_back(make_node(start));
    for (std::size_t i : chain) {
        EdgePattern e;
        e.relations = {edges[i].relation->name};
        // The walk runs from subject to object, so no edge ever has to be reversed.
        e.direction = PatternDirection::Outgoing;
        e.min_hops = edges[i].relation->min_hops;
        e.max_hops = edges[i].relation->max_hops;
        q.pattern.emplace_back(std::move(e));
        q.pattern.emplace_back(make_node(edges[i].object));
    }
    q.where_clause = std::move(where);
    for (const auto& var : select_variables) q.return_items.push_back({var, std::nullopt});
    q.limit = limit;
    return q;
}

std::expected<GraphQuery, QueryError> parse_sparql(std::string_view text) { return SparqlParser(text).query(); }

// Compares six letters without asking for a word boundary, so "selection" also goes to the SPARQL
// parser and fails there on its SELECT keyword. No valid MATCH query is lost by this.
std::expected<GraphQuery, QueryError> parse_query(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    // The length test guards the indexing below. Shorter text, even empty, falls to parse_gql,
    // which reports the missing MATCH.
    bool sparql = trimmed.size() >= 6;
    for (std::size_t i = 0; sparql && i < 6; ++i) {
        char ch = trimmed[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        sparql = ch == "select"[i];
    }
    return sparql ? parse_sparql(trimmed) : parse_gql(trimmed);
}

}  // namespace vantu
