/*
 * Parses a MATCH query with optional WHERE and LIMIT parts into a GraphQuery, in one pass by
 * recursive descent. The methods share one cursor: each reads its own piece of the grammar and
 * leaves the cursor behind it for the next. Choices are made by peeking at a character or trying a
 * keyword, and only the variable of a node is read on trial and put back. Errors travel up as
 * std::expected values, so a caller gets either a complete query or the first error.
 */
#include <utility>

#include "parsers/cursor.hpp"
#include "vantu/types/try.hpp"
#include "vantu/query/parse.hpp"

namespace vantu {

namespace {

// Narrower than is_identifier_char, which also takes digits: in "(1a)" no variable is tried, and
// the closing parenthesis is then reported as missing.
bool can_start_variable(char32_t c) {
    if (c < 0x80) return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return is_alphabetic(c);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

class GqlParser {
public:
    explicit GqlParser(std::string_view text) : cur_(text) {}

    // Builds the pattern as node, edge, node and so on. An edge is always followed by a node, so a
    // finished pattern has an odd length: (a)-[:cites]->(b) gives three entries.
    std::expected<GraphQuery, QueryError> query() {
        GraphQuery q;
        if (!cur_.match_keyword("MATCH")) return std::unexpected(cur_.error("expected keyword 'MATCH'"));
        VANTU_LET(first, node());
        q.pattern.emplace_back(std::move(first));
        for (;;) {
            cur_.skip_whitespace();
            // These two characters are the only ways to begin an edge; anything else ends the
            // pattern and is left for the keyword checks below.
            if (cur_.peek() != '-' && cur_.peek() != '<') break;
            VANTU_LET(e, edge());
            q.pattern.emplace_back(std::move(e));
            VANTU_LET(n, node());
            q.pattern.emplace_back(std::move(n));
        }
        if (cur_.match_keyword("WHERE")) {
            VANTU_LET(w, where_expr());
            q.where_clause = std::move(w);
        }
        if (!cur_.match_keyword("RETURN")) return std::unexpected(cur_.error("expected keyword 'RETURN'"));
        VANTU_TRY(return_items(q.return_items));
        if (cur_.match_keyword("LIMIT")) {
            VANTU_LET(limit, cur_.parse_number());
            q.limit = limit;
        }
        cur_.skip_whitespace();
        // Without this check, leftovers such as the "x" in "LIMIT 5 x" would be dropped silently.
        if (!cur_.at_end()) return std::unexpected(cur_.error("unexpected trailing input: '" + cur_.rest() + "'"));
        return q;
    }

private:
    // Reads variable, kind and properties, each optional but in that order, as in (p:paper
    // {status: 'open'}).
    std::expected<NodePattern, QueryError> node() {
        NodePattern n;
        VANTU_TRY(cur_.expect_char('('));
        cur_.skip_whitespace();
        if (cur_.peek() == ')') {
            cur_.advance();
            return n;
        }
        // The name is kept only if what follows can continue a node. For "(a b)" the cursor goes
        // back to 'a', the kind and property steps find nothing, and the final check reports that
        // it expected ')' and got 'a'.
        if (!cur_.at_end() && can_start_variable(cur_.peek())) {
            const std::size_t start = cur_.pos();
            VANTU_LET(candidate, cur_.parse_identifier());
            cur_.skip_whitespace();
            const char32_t next = cur_.peek();
            if (next == ')' || next == ':' || next == '{')
                n.variable = std::move(candidate);
            else
                cur_.set_pos(start);
        }
        cur_.skip_whitespace();
        if (cur_.peek() == ':') {
            cur_.advance();
            VANTU_LET(label, cur_.parse_identifier());
            // Kinds are compared in lower case form, so "Paper" and "paper" mean the same;
            // relation names and property values keep their spelling.
            n.kind = to_lower(label);
        }
        cur_.skip_whitespace();
        if (cur_.peek() == '{') {
            cur_.advance();
            VANTU_TRY(property_map(n.properties));
        }
        // entity_type has a field of its own and must not stay among the ordinary properties. The
        // value is moved out before the erase, which destroys the entry.
        if (auto it = n.properties.find("entity_type"); it != n.properties.end()) {
            n.entity_type = std::move(it->second);
            n.properties.erase(it);
        }
        VANTU_TRY(cur_.expect_char(')'));
        return n;
    }

    // Starts after the opening brace and consumes the closing one. The brace is tested before the
    // comma, so "{}" is valid, while after a comma another key must follow.
    std::expected<void, QueryError> property_map(std::map<std::string, std::string>& out) {
        bool first = true;
        for (;;) {
            cur_.skip_whitespace();
            if (cur_.peek() == '}') {
                cur_.advance();
                return {};
            }
            if (!first) VANTU_TRY(cur_.expect_char(','));
            first = false;
            VANTU_LET(key, cur_.parse_identifier());
            VANTU_TRY(cur_.expect_char(':'));
            VANTU_LET(value, cur_.parse_string_literal());
            // Checked explicitly because emplace would keep the first value and ignore the second
            // without a word.
            if (out.contains(key)) return std::unexpected(cur_.error("duplicate property '" + key + "'"));
            out.emplace(std::move(key), std::move(value));
        }
    }

    // Expects the cursor on '-' or '<', which query() has tested; the else branch below relies on
    // that and advances without looking.
    std::expected<EdgePattern, QueryError> edge() {
        EdgePattern e;
        bool opened_left = false;
        if (cur_.peek() == '<') {
            cur_.advance();
            opened_left = true;
            VANTU_TRY(cur_.expect_char('-'));
        } else {
            cur_.advance();  // '-'
        }
        VANTU_TRY(cur_.expect_char('['));
        cur_.skip_whitespace();
        // Whatever is not a star, colon or closing bracket has to be a variable; "[]" therefore
        // leaves the edge without variable or relations.
        if (const char32_t c = cur_.peek(); c != '*' && c != ':' && c != ']') {
            VANTU_LET(var, cur_.parse_identifier());
            e.variable = std::move(var);
        }
        cur_.skip_whitespace();
        if (cur_.peek() == ':') {
            cur_.advance();
            VANTU_LET(rel, cur_.parse_identifier());
            e.relations.push_back(std::move(rel));
            // Alternatives are collected in written order: ":cites|uses" gives two relations.
            while (cur_.peek() == '|') {
                cur_.advance();
                VANTU_LET(next, cur_.parse_identifier());
                e.relations.push_back(std::move(next));
            }
        }
        cur_.skip_whitespace();
        if (cur_.peek() == '*') {
            cur_.advance();
            cur_.skip_whitespace();
            if (is_ascii_digit(cur_.peek())) {
                VANTU_LET(min, cur_.parse_number());
                // Both bounds are set first, so "*3" means exactly three hops; in "*2..4" the
                // upper bound is then replaced by 4. A bare "*" takes the range 1 to 5 below.
                e.min_hops = e.max_hops = min;
                cur_.skip_whitespace();
                if (cur_.peek() == '.') {
                    cur_.advance();
                    VANTU_TRY(cur_.expect_char('.'));
                    VANTU_LET(max, cur_.parse_number());
                    e.max_hops = max;
                }
            } else {
                e.min_hops = 1;
                e.max_hops = 5;
            }
        }
        VANTU_TRY(cur_.expect_char(']'));
        VANTU_TRY(cur_.expect_char('-'));
        bool closed_right = false;
        // No whitespace is skipped here, so the arrow head must touch the dash. In "- >" the '>'
        // stays unread and the next node fails on it.
        if (cur_.peek() == '>') {
            cur_.advance();
            closed_right = true;
        }
        // Equal flags mean no single direction: "-[]-" and "<-[]->" both give Both, "-[]->" gives
        // Outgoing and "<-[]-" gives Incoming.
        if (opened_left == closed_right)
            e.direction = PatternDirection::Both;
        else
            e.direction = closed_right ? PatternDirection::Outgoing : PatternDirection::Incoming;
        return e;
    }

    // OR binds weaker than AND because each of its sides is a whole and_chain: "a.x = 1 OR b.y = 2
    // AND c.z = 3" becomes Or(a, And(b, c)). Repeated ORs nest to the left.
    std::expected<WherePtr, QueryError> where_expr() {
        VANTU_LET(left, and_chain());
        for (;;) {
            cur_.skip_whitespace();
            if (!cur_.match_keyword("OR")) return left;
            VANTU_LET(right, and_chain());
            left = WhereExpr::join(WhereExpr::Kind::Or, std::move(left), std::move(right));
        }
    }

    std::expected<WherePtr, QueryError> and_chain() {
        VANTU_LET(first, comparison());
        WherePtr left = WhereExpr::leaf(std::move(first));
        for (;;) {
            cur_.skip_whitespace();
            // A failed match leaves the next word unread, so where_expr can test it for OR and
            // query() for RETURN.
            if (!cur_.match_keyword("AND")) return left;
            VANTU_LET(next, comparison());
            left = WhereExpr::join(WhereExpr::Kind::And, std::move(left), WhereExpr::leaf(std::move(next)));
        }
    }

    std::expected<Comparison, QueryError> comparison() {
        Comparison c;
        VANTU_LET(var, cur_.parse_identifier());
        c.variable = std::move(var);
        VANTU_TRY(cur_.expect_char('.'));
        VANTU_LET(prop, cur_.parse_identifier());
        c.property = std::move(prop);
        cur_.skip_whitespace();
        switch (cur_.peek()) {
            case '!':
                cur_.advance();
                VANTU_TRY(cur_.expect_char('='));
                c.op = CompareOp::Ne;
                break;
            case '<':
                cur_.advance();
                c.op = CompareOp::Lt;
                // The shorter operator is set first and widened only if '=' follows directly; for
                // "< =" the value reader would meet the '=' and fail.
                if (cur_.peek() == '=') {
                    cur_.advance();
                    c.op = CompareOp::Le;
                }
                break;
            case '=':
                cur_.advance();
                c.op = CompareOp::Eq;
                break;
            case '>':
                cur_.advance();
                c.op = CompareOp::Gt;
                if (cur_.peek() == '=') {
                    cur_.advance();
                    c.op = CompareOp::Ge;
                }
                break;
            default:
                // LIKE is a word, so it cannot have a case of its own; end of input also lands
                // here and gives the same error.
                if (!cur_.match_keyword("LIKE")) return std::unexpected(cur_.error("expected comparison operator"));
                c.op = CompareOp::Like;
        }
        VANTU_LET(value, value_literal());
        c.value = std::move(value);
        return c;
    }

    std::expected<Literal, QueryError> value_literal() {
        cur_.skip_whitespace();
        const char32_t c = cur_.peek();
        if (!cur_.at_end() && (c == '\'' || c == '"')) {
            VANTU_LET(text, cur_.parse_string_literal());
            return Literal(std::move(text));
        }
        // The whitespace skipped above matters here, because parse_float_literal does not skip
        // any. Whole numbers become doubles too.
        if (c == '-' || is_ascii_digit(c)) {
            VANTU_LET(number, cur_.parse_float_literal());
            return Literal(number);
        }
        // Only true and false are accepted as bare words, in any letter case; other text has to be
        // quoted.
        VANTU_LET(word, cur_.parse_identifier());
        const std::string lower = to_lower(word);
        if (lower == "true") return Literal(true);
        if (lower == "false") return Literal(false);
        return std::unexpected(cur_.error("unexpected value: " + word));
    }

    // Reads one or more items; a comma demands another, so a trailing comma is an error. Keywords
    // are not reserved here: in "RETURN limit" the word is read as a variable.
    std::expected<void, QueryError> return_items(std::vector<ReturnItem>& out) {
        for (;;) {
            ReturnItem item;
            VANTU_LET(var, cur_.parse_identifier());
            item.variable = std::move(var);
            if (cur_.peek() == '.') {
                cur_.advance();
                VANTU_LET(prop, cur_.parse_identifier());
                item.property = std::move(prop);
            }
            out.push_back(std::move(item));
            cur_.skip_whitespace();
            if (cur_.peek() != ',') return {};
            cur_.advance();
        }
    }

    QueryCursor cur_;
};

}  // namespace

std::expected<GraphQuery, QueryError> parse_gql(std::string_view text) { return GqlParser(text).query(); }

}  // namespace vantu
