#include <utility>

#include "parsers/cursor.hpp"
#include "try.hpp"
#include "vantu/query/parse.hpp"

namespace vantu {

namespace {

bool can_start_variable(char32_t c) {
    if (c < 0x80) return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return is_alphabetic(c);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

class GqlParser {
public:
    explicit GqlParser(std::string_view text) : cur_(text) {}

    std::expected<GraphQuery, QueryError> query() {
        GraphQuery q;
        if (!cur_.match_keyword("MATCH")) return std::unexpected(cur_.error("expected keyword 'MATCH'"));
        TRY(first, node());
        q.pattern.emplace_back(std::move(first));
        for (;;) {
            cur_.skip_whitespace();
            if (cur_.peek() != '-' && cur_.peek() != '<') break;
            TRY(e, edge());
            q.pattern.emplace_back(std::move(e));
            TRY(n, node());
            q.pattern.emplace_back(std::move(n));
        }
        if (cur_.match_keyword("WHERE")) {
            TRY(w, where_expr());
            q.where_clause = std::move(w);
        }
        if (!cur_.match_keyword("RETURN")) return std::unexpected(cur_.error("expected keyword 'RETURN'"));
        TRY_VOID(return_items(q.return_items));
        if (cur_.match_keyword("LIMIT")) {
            TRY(limit, cur_.parse_number());
            q.limit = limit;
        }
        cur_.skip_whitespace();
        if (!cur_.at_end())
            return std::unexpected(cur_.error("unexpected trailing input: '" + cur_.rest() + "'"));
        return q;
    }

private:
    std::expected<NodePattern, QueryError> node() {
        NodePattern n;
        TRY_VOID(cur_.expect_char('('));
        cur_.skip_whitespace();
        if (cur_.peek() == ')') {
            cur_.advance();
            return n;
        }
        if (!cur_.at_end() && can_start_variable(cur_.peek())) {
            const std::size_t start = cur_.pos();
            TRY(candidate, cur_.parse_identifier());
            cur_.skip_whitespace();
            const char32_t next = cur_.peek();
            if (next == ')' || next == ':' || next == '{') n.variable = std::move(candidate);
            else cur_.set_pos(start);
        }
        cur_.skip_whitespace();
        if (cur_.peek() == ':') {
            cur_.advance();
            TRY(label, cur_.parse_identifier());
            n.kind = to_lower(label);
        }
        cur_.skip_whitespace();
        if (cur_.peek() == '{') {
            cur_.advance();
            TRY_VOID(property_map(n.properties));
        }
        if (auto it = n.properties.find("entity_type"); it != n.properties.end()) {
            n.entity_type = std::move(it->second);
            n.properties.erase(it);
        }
        TRY_VOID(cur_.expect_char(')'));
        return n;
    }

    std::expected<void, QueryError> property_map(std::map<std::string, std::string>& out) {
        bool first = true;
        for (;;) {
            cur_.skip_whitespace();
            if (cur_.peek() == '}') {
                cur_.advance();
                return {};
            }
            if (!first) TRY_VOID(cur_.expect_char(','));
            first = false;
            TRY(key, cur_.parse_identifier());
            TRY_VOID(cur_.expect_char(':'));
            TRY(value, cur_.parse_string_literal());
            if (out.contains(key))
                return std::unexpected(cur_.error("duplicate property '" + key + "'"));
            out.emplace(std::move(key), std::move(value));
        }
    }

    std::expected<EdgePattern, QueryError> edge() {
        EdgePattern e;
        bool opened_left = false;
        if (cur_.peek() == '<') {
            cur_.advance();
            opened_left = true;
            TRY_VOID(cur_.expect_char('-'));
        } else {
            cur_.advance();  // '-'
        }
        TRY_VOID(cur_.expect_char('['));
        cur_.skip_whitespace();
        if (const char32_t c = cur_.peek(); c != '*' && c != ':' && c != ']') {
            TRY(var, cur_.parse_identifier());
            e.variable = std::move(var);
        }
        cur_.skip_whitespace();
        if (cur_.peek() == ':') {
            cur_.advance();
            TRY(rel, cur_.parse_identifier());
            e.relations.push_back(std::move(rel));
            while (cur_.peek() == '|') {
                cur_.advance();
                TRY(next, cur_.parse_identifier());
                e.relations.push_back(std::move(next));
            }
        }
        cur_.skip_whitespace();
        if (cur_.peek() == '*') {
            cur_.advance();
            cur_.skip_whitespace();
            if (is_ascii_digit(cur_.peek())) {
                TRY(min, cur_.parse_number());
                e.min_hops = e.max_hops = min;
                cur_.skip_whitespace();
                if (cur_.peek() == '.') {
                    cur_.advance();
                    TRY_VOID(cur_.expect_char('.'));
                    TRY(max, cur_.parse_number());
                    e.max_hops = max;
                }
            } else {
                e.min_hops = 1;
                e.max_hops = 5;
            }
        }
        TRY_VOID(cur_.expect_char(']'));
        TRY_VOID(cur_.expect_char('-'));
        bool closed_right = false;
        if (cur_.peek() == '>') {
            cur_.advance();
            closed_right = true;
        }
        if (opened_left == closed_right) e.direction = PatternDirection::Both;
        else e.direction = closed_right ? PatternDirection::Outgoing : PatternDirection::Incoming;
        return e;
    }

    std::expected<WherePtr, QueryError> where_expr() {
        TRY(left, and_chain());
        for (;;) {
            cur_.skip_whitespace();
            if (!cur_.match_keyword("OR")) return left;
            TRY(right, and_chain());
            left = WhereExpr::join(WhereExpr::Kind::Or, std::move(left), std::move(right));
        }
    }

    std::expected<WherePtr, QueryError> and_chain() {
        TRY(first, comparison());
        WherePtr left = WhereExpr::leaf(std::move(first));
        for (;;) {
            cur_.skip_whitespace();
            if (!cur_.match_keyword("AND")) return left;
            TRY(next, comparison());
            left = WhereExpr::join(WhereExpr::Kind::And, std::move(left), WhereExpr::leaf(std::move(next)));
        }
    }

    std::expected<Comparison, QueryError> comparison() {
        Comparison c;
        TRY(var, cur_.parse_identifier());
        c.variable = std::move(var);
        TRY_VOID(cur_.expect_char('.'));
        TRY(prop, cur_.parse_identifier());
        c.property = std::move(prop);
        cur_.skip_whitespace();
        switch (cur_.peek()) {
            case '!':
                cur_.advance();
                TRY_VOID(cur_.expect_char('='));
                c.op = CompareOp::Ne;
                break;
            case '<':
                cur_.advance();
                c.op = CompareOp::Lt;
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
                if (!cur_.match_keyword("LIKE"))
                    return std::unexpected(cur_.error("expected comparison operator"));
                c.op = CompareOp::Like;
        }
        TRY(value, value_literal());
        c.value = std::move(value);
        return c;
    }

    std::expected<Literal, QueryError> value_literal() {
        cur_.skip_whitespace();
        const char32_t c = cur_.peek();
        if (!cur_.at_end() && (c == '\'' || c == '"')) {
            TRY(text, cur_.parse_string_literal());
            return Literal(std::move(text));
        }
        if (c == '-' || is_ascii_digit(c)) {
            TRY(number, cur_.parse_float_literal());
            return Literal(number);
        }
        TRY(word, cur_.parse_identifier());
        const std::string lower = to_lower(word);
        if (lower == "true") return Literal(true);
        if (lower == "false") return Literal(false);
        return std::unexpected(cur_.error("unexpected value: " + word));
    }

    std::expected<void, QueryError> return_items(std::vector<ReturnItem>& out) {
        for (;;) {
            ReturnItem item;
            TRY(var, cur_.parse_identifier());
            item.variable = std::move(var);
            if (cur_.peek() == '.') {
                cur_.advance();
                TRY(prop, cur_.parse_identifier());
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
