#include "vantu/db/fts_query.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "stores/casefold.hpp"
#include "vantu/db/fts_fold.hpp"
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

bool fts_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_dropped(char32_t c) {
    if (fts_control_char(c)) return true;  // control characters, NUL included
    switch (c) {
        case '!':
        case '"':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '~': return true;
        default: return false;
    }
}

bool becomes_space(char32_t c) { return c == '(' || c == ')' || c == ',' || c == ':'; }

// The maximal runs of characters of `text` that `keep` accepts, in order.
template <class Keep>
std::vector<std::string_view> fts_char_runs(std::string_view text, Keep&& keep) {
    std::vector<std::string_view> runs;
    std::size_t start = 0;
    bool in_run = false;
    for (std::size_t pos = 0; pos < text.size();) {
        Char c = next_char(text, pos);
        if (keep(c.cp)) {
            if (!in_run) start = pos;
            in_run = true;
        } else if (in_run) {
            runs.push_back(text.substr(start, pos - start));
            in_run = false;
        }
        pos += c.bytes.size();
    }
    if (in_run) runs.push_back(text.substr(start));
    return runs;
}

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white(std::string_view s) {
    return fts_char_runs(s, [](char32_t cp) { return !is_unicode_whitespace(cp); });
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
        if (becomes_space(c.cp))
            kept += ' ';
        else if (!is_dropped(c.cp))
            kept.append(c.bytes);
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

std::optional<std::size_t> fts_lookup_cut(std::string_view text) {
    std::vector<std::size_t> ends;  // the byte end of each character
    std::size_t pos = 0;
    while (ends.size() < kFtsLookupChars && pos < text.size()) {
        pos = fts_char_end(text, pos, 1);
        ends.push_back(pos);
    }
    if (pos >= text.size()) return std::nullopt;
    // The index folds character by character, characters read as its
    // tokenizer reads them, so the folded text's characters stand where the
    // text's do, whatever their byte lengths.
    const std::string folded = fts_index_fold(text.substr(0, pos));
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < folded.size(); at = fts_char_end(folded, at, 1)) starts.push_back(at);
    starts.push_back(folded.size());
    std::unordered_set<std::string_view> trigrams;
    std::size_t kept = 3;
    for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
        if (!trigrams.insert(std::string_view(folded).substr(starts[i], starts[i + 3] - starts[i])).second) break;
        kept = i + 3;
    }
    return ends[std::min(kept, ends.size()) - 1];
}

namespace {

// What two query words share when the index takes them for one: the word
// folded as the index folds case (so "straße" and "STRASSE" stay two). A word
// shorter than three characters, of which the index folds nothing, as given.
std::string fts_query_word_key(std::string_view word) {
    std::string folded = fts_index_fold(word);
    return folded.empty() ? std::string(word) : folded;
}

}  // namespace

std::optional<FtsMatch> fts_term_match(std::string_view sanitized) {
    FtsMatch match;
    std::string text;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    while (start <= sanitized.size()) {
        std::size_t end = sanitized.find(' ', start);
        if (end == std::string_view::npos) end = sanitized.size();
        const std::string_view term = sanitized.substr(start, end - start);
        start = end + 1;
        if (term.empty() || !seen.insert(fts_query_word_key(term)).second) continue;
        const auto cut = fts_lookup_cut(term);
        if (!text.empty()) text += ' ';
        text += '"';
        text.append(cut ? term.substr(0, *cut) : term);
        text += '"';
        if (cut) match.held.emplace_back(term);
    }
    if (text.empty()) return std::nullopt;
    match.text = std::move(text);
    return match;
}

namespace {

// Characters that a query word loses at its ends: punctuation ("#" stays, for
// words like C#) and a few signs that only decorate a word.
bool fts_edge_trimmed(char32_t c) {
    if (c == '#') return false;
    if (c == '^' || c == '~' || c == '`' || c == '<' || c == '>' || c == '|') return true;
    return u_ispunct(static_cast<UChar32>(c)) != 0;
}

// Characters that make up a word of the short-word index: letters, digits,
// marks, "_", and "#" and "+" (C#, C++).
bool fts_word_char(char32_t c) {
    if (c == '_' || c == '#' || c == '+') return true;
    const auto cp = static_cast<UChar32>(c);
    if (u_isalnum(cp)) return true;
    const auto type = u_charType(cp);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

std::size_t fts_char_count(std::string_view s) {
    std::size_t n = 0;
    for_each_char(s, [&](const Char&) { ++n; });
    return n;
}

// The word with the trimmed characters removed from both ends and the control
// characters removed everywhere.
std::string fts_trim_word(std::string_view word) {
    std::vector<Char> chars;
    for_each_char(word, [&](const Char& c) {
        if (!fts_control_char(c.cp)) chars.push_back(c);
    });
    std::size_t first = 0, last = chars.size();
    while (first < last && fts_edge_trimmed(chars[first].cp)) ++first;
    while (last > first && fts_edge_trimmed(chars[last - 1].cp)) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) out.append(chars[i].bytes);
    return out;
}

// The runs of word characters in `text`, in order.
std::vector<std::string_view> fts_word_runs(std::string_view text) {
    return fts_char_runs(text, [](char32_t cp) { return fts_word_char(cp); });
}

// An FTS5 string holding `text` as it is: double quotes are doubled.
std::string fts_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// One token of the short-word index: the folded word in hexadecimal, so that
// no tokenizer rule can split or change it.
std::string fts_word_token(std::string_view word) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string folded = stores::case_fold(word);
    std::string out;
    out.reserve(folded.size() * 2);
    for (char ch : folded) {
        auto c = static_cast<unsigned char>(ch);
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

bool fts_is_short(std::string_view word) { return fts_char_count(word) < kFtsShortWordChars; }

// What a query looks for: substrings for the trigram table and whole short
// words for the short-word table, each once.
struct FtsQueryTerms {
    std::vector<std::string> substrings;  // FTS5 strings
    std::vector<std::string> words;       // FTS5 strings of word tokens
    std::vector<std::string> cores;       // the substrings as given
    std::vector<std::string> held;        // those looked up by their first characters
    std::unordered_set<std::string> seen;

    void add_substring(std::string_view core) {
        if (!seen.insert("s" + fts_query_word_key(core)).second) return;
        cores.emplace_back(core);
        const auto cut = fts_lookup_cut(core);
        if (cut) held.emplace_back(core);
        const std::string_view lookup = cut ? core.substr(0, *cut) : core;
        if (seen.insert("p" + fts_query_word_key(lookup)).second) substrings.push_back(fts_string(lookup));
    }
    void add_short(std::string_view core) {
        for (std::string_view run : fts_word_runs(core)) {
            std::string token = fts_word_token(run);
            if (seen.insert("w" + token).second) words.push_back(fts_string(token));
        }
    }
    void add(std::string_view core) {
        if (core.empty()) return;
        if (fts_is_short(core))
            add_short(core);
        else
            add_substring(core);
    }
};

// The terms' MATCH texts. With `any`, a row holds one of the strings: when
// one is looked up by its first characters, every string is checked.
std::optional<FtsMatch> fts_match_of(FtsQueryTerms terms, std::string_view separator, bool any = false) {
    FtsMatch match;
    if (!terms.substrings.empty()) match.text = join(terms.substrings, separator);
    if (!terms.words.empty()) match.words = join(terms.words, separator);
    if (!match.text && !match.words) return std::nullopt;
    if (!terms.held.empty()) {
        match.held = any ? std::move(terms.cores) : std::move(terms.held);
        match.any_held = any;
    }
    return match;
}

}  // namespace

std::optional<FtsMatch> fts_match_text(std::string_view query, TextMatchMode mode) {
    FtsQueryTerms terms;
    switch (mode) {
        case TextMatchMode::Phrase: {
            std::string joined;
            for (std::string_view piece : split_white(query)) {
                if (!joined.empty()) joined += ' ';
                joined.append(piece);
            }
            terms.add(fts_trim_word(joined));
            return fts_match_of(std::move(terms), " ");
        }
        case TextMatchMode::AnyTerm: {
            for (std::string_view piece : split_white(query)) terms.add(fts_trim_word(piece));
            // The two tables cannot be asked for either-or in one statement:
            // short words count only when the query has no longer word.
            if (!terms.substrings.empty()) terms.words.clear();
            return fts_match_of(std::move(terms), " OR ", true);
        }
        case TextMatchMode::AllTerms:
        default: {
            for (std::string_view piece : split_white(query)) terms.add(fts_trim_word(piece));
            return fts_match_of(std::move(terms), " ");
        }
    }
}

std::string fts_short_words(std::optional<std::string_view> title, std::string_view body,
                            const std::vector<std::string>& tags) {
    std::string out;
    auto add = [&out](std::string_view word) {
        if (word.empty() || !fts_is_short(word)) return;
        if (!out.empty()) out += ' ';
        out += fts_word_token(word);
    };
    auto add_text = [&add](std::string_view text) {
        for (std::string_view run : fts_word_runs(text)) {
            add(run);
            // A leading "#" (a hash tag) does not hide the word after it.
            std::size_t hashes = run.find_first_not_of('#');
            if (hashes != 0 && hashes != std::string_view::npos) add(run.substr(hashes));
        }
    };
    if (title) add_text(*title);
    add_text(body);
    for (const auto& tag : tags) add(tag);
    return out;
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
        if (std::fabs(spread) < 1e-12)
            out.push_back(1.0);
        else
            out.push_back((hi - r) / spread * 0.95 + 0.05);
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
