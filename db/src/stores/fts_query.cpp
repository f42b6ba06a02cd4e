#include "vantu/db/fts_query.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantu/types/json_read.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// One decoded character: its code point and its bytes in the source text.
// A malformed byte stands alone and is kept as it is.
struct Char {
    char32_t cp;
    std::string_view bytes;
};

Char next_char(std::string_view s, std::size_t pos) {
    std::size_t end = pos;
    char32_t cp = decode_utf8(s, end);
    return {cp, s.substr(pos, end - pos)};
}

template <class F>
void for_each_char(std::string_view s, F&& f) {
    for (std::size_t pos = 0; pos < s.size();) {
        Char c = next_char(s, pos);
        f(c);
        pos += c.bytes.size();
    }
}

bool is_dropped(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;  // control characters, NUL included
    switch (c) {
        case '!': case '"': case '\'': case '*': case '+': case '-': case '.': case '^': case '~':
            return true;
        default:
            return false;
    }
}

bool becomes_space(char32_t c) { return c == '(' || c == ')' || c == ',' || c == ':'; }

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool in_piece = false;
    for (std::size_t pos = 0; pos < s.size();) {
        Char c = next_char(s, pos);
        if (is_unicode_whitespace(c.cp)) {
            if (in_piece) out.push_back(s.substr(start, pos - start));
            in_piece = false;
        } else if (!in_piece) {
            start = pos;
            in_piece = true;
        }
        pos += c.bytes.size();
    }
    if (in_piece) out.push_back(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    return fmt::format("{}", fmt::join(parts, sep));
}

std::vector<std::string> any_term_entries(std::string_view text) {
    std::vector<std::string> entries;
    for (std::string_view piece : split_white(text)) {
        std::string s = sanitize_fts_terms(piece);
        if (!s.empty()) entries.push_back(std::move(s));
    }
    return entries;
}

void append_condition(TextFilterClause& out, std::vector<std::string>& conditions, std::string_view table,
                      std::string_view column, std::vector<std::string> values, std::size_t& counter) {
    if (values.empty()) return;
    std::string cond;
    cond.append(table).append(".").append(column).append(" IN (");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) cond += ", ";
        cond += "?" + std::to_string(counter++);
        out.params.push_back(std::move(values[i]));
    }
    cond += ")";
    conditions.push_back(std::move(cond));
}

}  // namespace

std::string sanitize_fts_terms(std::string_view text) {
    // Steps 1 and 2: replace and drop characters.
    std::string kept;
    kept.reserve(text.size());
    for_each_char(text, [&](const Char& c) {
        if (becomes_space(c.cp)) kept += ' ';
        else if (!is_dropped(c.cp)) kept.append(c.bytes);
    });
    // Steps 3 and 4: split at white space and join with single spaces.
    std::string out;
    out.reserve(kept.size());
    for (std::string_view piece : split_white(kept)) {
        if (!out.empty()) out += ' ';
        out.append(piece);
    }
    return out;
}

std::optional<std::string> fts_match_expression(std::string_view text) {
    auto entries = any_term_entries(text);
    if (entries.empty()) return std::nullopt;
    return join(entries, " OR ");
}

std::string fts_quote_terms(std::string_view sanitized) {
    std::string out;
    std::size_t start = 0;
    while (start <= sanitized.size()) {
        std::size_t end = sanitized.find(' ', start);
        if (end == std::string_view::npos) end = sanitized.size();
        if (end > start) {
            if (!out.empty()) out += ' ';
            out += '"';
            out.append(sanitized.substr(start, end - start));
            out += '"';
        }
        start = end + 1;
    }
    return out;
}

std::optional<std::string> fts_match_text(std::string_view query, TextMatchMode mode) {
    switch (mode) {
        case TextMatchMode::Phrase: {
            std::string s = sanitize_fts_terms(query);
            if (s.empty()) return std::nullopt;
            return "\"" + s + "\"";
        }
        case TextMatchMode::AnyTerm: {
            auto entries = any_term_entries(query);
            if (entries.empty()) return std::nullopt;
            for (auto& e : entries) e = fts_quote_terms(e);
            return join(entries, " OR ");
        }
        case TextMatchMode::AllTerms:
        default: {
            std::string s = sanitize_fts_terms(query);
            if (s.empty()) return std::nullopt;
            return fts_quote_terms(s);
        }
    }
}

TextFilterClause fts_filter_clause(const TextFilter& filter, std::string_view table, std::size_t first) {
    TextFilterClause out;
    std::vector<std::string> conditions;
    std::size_t counter = first;

    std::vector<std::string> ids;
    ids.reserve(filter.subject_ids.size());
    for (const auto& id : filter.subject_ids) ids.push_back(format_uuid(id));
    append_condition(out, conditions, table, "subject_id", std::move(ids), counter);

    std::vector<std::string> kinds;
    kinds.reserve(filter.kinds.size());
    for (auto k : filter.kinds) kinds.emplace_back(as_str(k));
    append_condition(out, conditions, table, "kind", std::move(kinds), counter);

    append_condition(out, conditions, table, "namespace", filter.namespaces, counter);

    if (!conditions.empty()) out.clause = " AND " + join(conditions, " AND ");
    return out;
}

std::vector<std::string> numbered_placeholders(std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back("?" + std::to_string(i + 3));
    return out;
}

std::vector<std::string> parse_tags_json(std::string_view text) {
    auto value = read_json_or_discarded(text);
    if (value.is_discarded() || !value.is_array()) return {};
    std::vector<std::string> tags;
    tags.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return {};
        tags.push_back(element.get<std::string>());
    }
    return tags;
}

std::string encode_tags_json(const std::vector<std::string>& tags) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char ch : tags[i]) {
            auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += ch;
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::vector<double> normalize_fts_ranks(const std::vector<double>& ranks) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (double r : ranks) {
        if (std::isnan(r)) continue;
        if (r < lo) lo = r;
        if (r > hi) hi = r;
    }
    double spread = hi - lo;
    std::vector<double> out;
    out.reserve(ranks.size());
    for (double r : ranks) {
        if (std::fabs(spread) < 1e-12) out.push_back(1.0);
        else out.push_back((hi - r) / spread * 0.95 + 0.05);
    }
    return out;
}

std::int64_t fixed_point_score(double value) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (std::isnan(value)) return 0;
    double scaled = std::round(value * 4294967296.0);
    // 2^63 is the first double past the range.
    if (scaled >= 9223372036854775808.0) return max;
    if (scaled <= -9223372036854775808.0) return -max;
    return static_cast<std::int64_t>(scaled);
}

double term_idf(std::uint64_t total_docs, std::uint64_t doc_freq) {
    auto t = static_cast<double>(total_docs);
    auto d = static_cast<double>(doc_freq);
    return std::log((t - d + 0.5) / (d + 0.5) + 1.0);
}

}  // namespace vantu
