/*
 * Turns request text into a ParsedRequest, or into a RequestError that can be rendered for
 * display. parse_request trims the text and picks a form from its first characters: JSON, a
 * bracketed batch, or calls chained with '|'. The last two run on a Parser, a recursive descent
 * over one byte cursor in which the first error is passed up unchanged. It reads array and object
 * literals itself because they may hold $prev references, and leaves scalars to the JSON reader.
 * In these two forms, misplaced references and reserved arguments are looked for only once an
 * operation has been read.
 */
#include <algorithm>
#include <optional>

#include "vantu/request/request.hpp"
#include "vantu/types/json_read.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

using nlohmann::json;

// The factories pick the variant alternative by index because json converts from so many types
// that choosing by type could be ambiguous. The indexes must follow the order of ArgValue::Kind,
// since kind() casts the index straight to it.
ArgValue ArgValue::json(nlohmann::json j) { return {decltype(value)(std::in_place_index<0>, std::move(j))}; }
ArgValue ArgValue::prev(std::string path) {
    return {decltype(value)(std::in_place_index<1>, PrevRef{std::move(path)})};
}
ArgValue ArgValue::list(ArgList items) { return {decltype(value)(std::in_place_index<2>, std::move(items))}; }
ArgValue ArgValue::map(ArgMap entries) { return {decltype(value)(std::in_place_index<3>, std::move(entries))}; }

// Compares the active alternative and then its content, so lists and maps recurse through their
// elements. A Map therefore equals another only with the same entries in the same order.
bool operator==(const ArgValue& a, const ArgValue& b) { return a.value == b.value; }
bool operator==(const ArgEntry& a, const ArgEntry& b) { return a.key == b.key && a.value == b.value; }

std::string RequestError::to_string() const {
    const auto pos = std::to_string(position);
    switch (kind) {
        case Kind::Empty: return "request is empty";
        case Kind::TooManyOps: return "batch has " + std::to_string(count) + " ops; max is " + std::to_string(max);
        case Kind::Expected: return "at position " + pos + ": expected " + text + ", found " + escape_char(found);
        case Kind::UnexpectedEnd: return "unexpected end of input; expected " + text;
        case Kind::InvalidIdentifier:
            return "at position " + pos + ": invalid identifier (expected [A-Za-z_][A-Za-z0-9_]*)";
        case Kind::DuplicateArgument: return "duplicate argument " + text;
        case Kind::InvalidValue: return "at position " + pos + ": invalid value: " + text;
        case Kind::InvalidJsonForm: return "invalid JSON form: " + text;
        case Kind::UnterminatedString: return "unterminated string literal";
        case Kind::UnclosedBracket: return "unclosed bracket: " + escape_char(found) + " has no matching close";
        case Kind::PrevOutsideChain:
            return "at position " + pos +
                   ": $prev reference is only valid in chain (|) mode; use function-call form with '|' "
                   "to chain ops";
        case Kind::PrevInJsonForm:
            return "argument " + text +
                   ": $prev substitution requires the function-call DSL with the chain (|) operator; "
                   "JSON form does not support chains. Use: verb1(...) | verb2(" +
                   text + "=$prev.id)";
        case Kind::MixedSeparators: return "cannot mix ',' (parallel) and '|' (chain) separators at the top level";
        case Kind::EmptyBatch: return "empty batch not allowed; provide at least one op";
        case Kind::NestedVerb:
            return "at position " + pos +
                   ": only single-level dotted verb names are supported (e.g. brain.state); use a "
                   "shorter name or register a pack alias";
        case Kind::ReservedArgument:
            return "argument " + text + " in verb " + verb +
                   " is reserved for the request envelope; pass it at the envelope level, not inside "
                   "verb args";
    }
    // Every enumerator returns above, so this is reached only for a value outside the enum.
    return {};
}

std::string display_request_error(const RequestError& error) { return error.to_string(); }

namespace {

using Kind = RequestError::Kind;

template <typename T>
using Result = std::expected<T, RequestError>;

// Fields that a kind does not use keep their defaults. Equality compares all fields, so filling
// one needlessly would make otherwise equal errors differ.
RequestError error_of(Kind kind) {
    RequestError e;
    e.kind = kind;
    return e;
}

RequestError too_many(std::size_t count) {
    auto e = error_of(Kind::TooManyOps);
    e.count = count;
    e.max = kMaxRequestOps;
    return e;
}

// Given when array and object values nest deeper than a request may carry.
std::string request_nesting_text() { return "nesting deeper than " + std::to_string(kMaxRequestNesting) + " levels"; }

// A JSON value of a request text, nesting at most `max_depth` arrays and
// objects, or the reader's message.
std::expected<json, std::string> read_request_json(std::string_view text, std::size_t max_depth) {
    // The depth error is replaced by the request's own wording, so the text is the same whether
    // the reader or the literal parser hits the limit.
    auto value = read_json(text, {.max_depth = max_depth});
    if (value) return std::move(*value);
    if (value.error().kind == JsonReadError::Kind::TooDeep) return std::unexpected(request_nesting_text());
    return std::unexpected(std::move(value.error().message));
}

RequestError with_text(Kind kind, std::string text) {
    auto e = error_of(kind);
    e.text = std::move(text);
    return e;
}

RequestError unclosed(char32_t bracket) {
    auto e = error_of(Kind::UnclosedBracket);
    e.found = bracket;
    return e;
}

// Form feed counts as a blank between tokens of the call syntax but not in JSON. The JSON set is
// used only to look past the opening bracket when choosing a form.
bool is_grammar_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* const kPrev = "$prev";

// A JSON string argument written as a reference: "$prev", "$prev.path" or
// "$prev[n]...". A leading backslash escapes these forms into plain text.
ArgValue promote_string(std::string s) {
    const std::string_view v = s;
    // One backslash is removed only in front of a reference form: \$prev.id becomes the plain text
    // $prev.id. Other text that starts with a backslash keeps it.
    if (v.starts_with('\\')) {
        const auto rest = v.substr(1);
        if (rest == kPrev || (v.size() >= 7 && (rest.starts_with("$prev.") || rest.starts_with("$prev["))))
            return ArgValue::json(std::string(rest));
        return ArgValue::json(std::move(s));
    }
    if (v == kPrev) return ArgValue::prev("");
    // The length test leaves a bare "$prev." as plain text, since no path follows the dot.
    if (v.starts_with("$prev.") && v.size() > 6) return ArgValue::prev(std::string(v.substr(6)));
    // Needs at least one digit and nothing but digits before the first "]". For "$prev[12].id" the
    // bracket closes at index 8, the digits are 6 and 7, and the path becomes "[12].id". Text such
    // as "$prev[]" or "$prev[x]" stays a plain string.
    if (v.starts_with("$prev[")) {
        const auto close = v.find(']', 6);
        if (close != std::string_view::npos && close > 6 &&
            std::all_of(v.begin() + 6, v.begin() + static_cast<std::ptrdiff_t>(close), is_digit))
            return ArgValue::prev(std::string(v.substr(5)));
    }
    return ArgValue::json(std::move(s));
}

// Looking at the outer kind is enough, because the parser builds List and Map only when something
// inside them is a reference.
bool any_prev(const ArgValue& v) { return v.holds_prev(); }

bool op_holds_prev(const RequestOp& op) {
    return std::any_of(op.args.begin(), op.args.end(), [](const auto& a) { return any_prev(a.second); });
}

// Finds the first argument name that belongs to the request envelope. The verb is copied into the
// error because the message names both.
std::optional<RequestError> check_reserved_args(const RequestOp& op) {
    for (const char* name : {"presentation", "presentation_per_op"}) {
        if (op.args.contains(name)) {
            auto e = with_text(Kind::ReservedArgument, name);
            e.verb = op.verb;
            return e;
        }
    }
    return std::nullopt;
}

// Cursor over one request text. The text is only viewed and must outlive the parser, while the
// results own copies of what they keep. A method that fails leaves the cursor where it stopped, so
// a parser is not reused after an error.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<ParsedRequest> call_form();
    Result<ParsedRequest> bracketed_batch();

private:
    std::string_view s_;
    std::size_t pos_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip_space() {
        while (!at_end() && is_grammar_space(peek())) ++pos_;
    }

    // Positions in errors count characters, not bytes.
    std::size_t chars(std::size_t byte_pos) const {
        // Decodes from the start each time, which is paid only when an error is built. With one
        // two-byte character earlier in the text, byte offset 9 is reported as position 8.
        std::size_t count = 0;
        for (std::size_t i = 0; i < byte_pos;) {
            decode_utf8(s_, i);
            ++count;
        }
        return count;
    }

    RequestError at(Kind kind, std::size_t byte_pos, std::string text = {}) const {
        auto e = with_text(kind, std::move(text));
        e.position = chars(byte_pos);
        return e;
    }
    // The cursor must be before the end of the text, since the error names the character found
    // there. Callers test at_end() first.
    RequestError expected(std::string what) const {
        auto e = at(Kind::Expected, pos_, std::move(what));
        // Decodes through a copy, because decode_utf8 moves the offset it is given and this method
        // must not move the cursor.
        auto i = pos_;
        e.found = decode_utf8(s_, i);
        return e;
    }
    // The token that must follow: end of text or a wrong character both fail.
    std::optional<RequestError> expect(char c, const char* what) {
        // For example, "f" fails here as an unexpected end, while "f x" fails below as a wrong
        // character at position 2.
        if (at_end()) return with_text(Kind::UnexpectedEnd, what);
        if (peek() != c) return expected(what);
        ++pos_;
        return std::nullopt;
    }

    std::size_t separators_ahead(char separator) const;
    Result<std::string> parse_ident();
    Result<RequestOp> parse_call();
    Result<ArgValue> parse_value(std::size_t depth);
    Result<ArgValue> parse_object(std::size_t depth);
    Result<ArgValue> parse_array(std::size_t depth);
    Result<ArgValue> parse_reference();
    Result<ArgValue> parse_raw(std::size_t depth);
};

// How many top-level `separator`s follow the cursor, up to the end of the text
// or the "]" that closes a batch: a single pass that builds nothing, so that a
// refused batch can name its true size.
std::size_t Parser::separators_ahead(char separator) const {
    std::size_t count = 0, nesting = 0;
    for (std::size_t i = pos_; i < s_.size(); ++i) {
        const char c = s_[i];
        // Separators and brackets inside a string do not count. A backslash skips the next
        // character, so an escaped quote does not end the string.
        if (c == '"') {
            for (++i; i < s_.size() && s_[i] != '"'; ++i)
                if (s_[i] == '\\') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++nesting;
        } else if (c == ')' || c == ']' || c == '}') {
            // A closing bracket with nothing open is the one that ends the batch.
            if (nesting == 0) break;
            --nesting;
        } else if (c == separator && nesting == 0) {
            ++count;
        }
    }
    return count;
}

Result<std::string> Parser::parse_ident() {
    // Leading blanks are skipped but trailing ones are not. So "brain. state" reads as one dotted
    // verb, whereas in "brain .state" the verb ends at the blank and the dot is refused where "("
    // must stand.
    skip_space();
    if (at_end() || !is_ident_start(peek())) return std::unexpected(at(Kind::InvalidIdentifier, pos_));
    const auto start = pos_;
    while (!at_end() && is_ident_char(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
}

Result<RequestOp> Parser::parse_call() {
    RequestOp op;
    auto verb = parse_ident();
    if (!verb) return std::unexpected(verb.error());
    op.verb = std::move(*verb);
    if (!at_end() && peek() == '.') {
        ++pos_;
        auto second = parse_ident();
        if (!second) return std::unexpected(second.error());
        // The error points at the second dot: position 3 for "a.b.c()".
        if (!at_end() && peek() == '.') return std::unexpected(at(Kind::NestedVerb, pos_));
        op.verb += '.';
        op.verb += *second;
    }
    skip_space();
    if (auto e = expect('(', "'('")) return std::unexpected(*e);
    skip_space();
    // An empty argument list is accepted only here. After a comma the loop wants another name, so
    // "f(a=1,)" fails as an invalid identifier at position 6.
    if (!at_end() && peek() == ')') {
        ++pos_;
        return op;
    }
    for (;;) {
        auto name = parse_ident();
        if (!name) return std::unexpected(name.error());
        skip_space();
        if (auto e = expect('=', "'='")) return std::unexpected(*e);
        skip_space();
        auto value = parse_value(0);
        if (!value) return std::unexpected(value.error());
        // Must come before emplace, which would silently keep the first value. The repeated
        // argument's value has already been parsed, so an error inside it is reported instead of
        // the duplicate.
        if (op.args.contains(*name)) return std::unexpected(with_text(Kind::DuplicateArgument, *name));
        op.args.emplace(std::move(*name), std::move(*value));
        skip_space();
        // A value may run to the end of the text without failing, as in "f(a=1", so the missing
        // parenthesis is noticed here.
        if (at_end()) return std::unexpected(with_text(Kind::UnexpectedEnd, "')'"));
        if (peek() == ',') {
            ++pos_;
            skip_space();
            continue;
        }
        if (peek() == ')') {
            ++pos_;
            return op;
        }
        return std::unexpected(expected("',' or ')'"));
    }
}

// `depth` counts the array and object literals around the value.
Result<ArgValue> Parser::parse_value(std::size_t depth) {
    skip_space();
    if (!at_end()) {
        // Only a literal or a reference at the start of the value is handled by hand. At the end
        // of the text control falls through to parse_raw, which gets empty text and reports an
        // invalid value.
        switch (peek()) {
            case '{': return parse_object(depth + 1);
            case '[': return parse_array(depth + 1);
            case '$': return parse_reference();
            default: break;
        }
    }
    return parse_raw(depth);
}

Result<ArgValue> Parser::parse_object(std::size_t depth) {
    // This limit also bounds the recursion through parse_value, and it keeps the depth subtraction
    // in parse_raw from wrapping below zero.
    if (depth > kMaxRequestNesting) return std::unexpected(at(Kind::InvalidValue, pos_, request_nesting_text()));
    ++pos_;
    skip_space();
    if (!at_end() && peek() == '}') {
        ++pos_;
        return ArgValue::json(json::object());
    }
    ArgMap entries;
    bool has_prev = false;
    for (;;) {
        skip_space();
        if (at_end()) return std::unexpected(with_text(Kind::UnexpectedEnd, "object key"));
        if (peek() != '"') return std::unexpected(expected("quoted string key"));
        // Remembers the opening quote so that the key can be handed to the JSON reader with its
        // quotes, which decodes escapes and refuses malformed ones.
        const auto quote = pos_;
        ++pos_;
        while (!at_end() && peek() != '"') pos_ += peek() == '\\' ? 2 : 1;
        // Skipping an escape moves two bytes and may step past the end, which at_end() also treats
        // as the end. This test must come before the substr below.
        if (at_end()) return std::unexpected(error_of(Kind::UnterminatedString));
        ++pos_;
        // Depth 0 is enough, because a key is a lone string.
        auto key = read_request_json(s_.substr(quote, pos_ - quote), 0);
        if (!key) return std::unexpected(at(Kind::InvalidValue, quote, std::move(key.error())));
        skip_space();
        if (auto e = expect(':', "':'")) return std::unexpected(*e);
        skip_space();
        auto value = parse_value(depth);
        if (!value) return std::unexpected(value.error());
        has_prev = has_prev || value->holds_prev();
        entries.push_back({key->get<std::string>(), std::move(*value)});
        skip_space();
        if (at_end()) return std::unexpected(with_text(Kind::UnexpectedEnd, "'}'"));
        // Looping back requires another quoted key, so a trailing comma is refused.
        if (peek() == ',') {
            ++pos_;
            continue;
        }
        if (peek() == '}') {
            ++pos_;
            break;
        }
        return std::unexpected(expected("',' or '}'"));
    }
    // The entries stay a Map only if a reference was seen. Otherwise they are folded into plain
    // JSON, which keeps the rule that holds_prev() depends on.
    if (has_prev) return ArgValue::map(std::move(entries));
    json object = json::object();
    // std::get cannot throw here, because without references every value is plain JSON. Assigning
    // by key means the last of several equal keys wins.
    for (auto& [k, v] : entries) object[k] = std::move(std::get<json>(v.value));
    return ArgValue::json(std::move(object));
}

Result<ArgValue> Parser::parse_array(std::size_t depth) {
    if (depth > kMaxRequestNesting) return std::unexpected(at(Kind::InvalidValue, pos_, request_nesting_text()));
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
        ++pos_;
        return ArgValue::json(json::array());
    }
    ArgList items;
    bool has_prev = false;
    for (;;) {
        auto value = parse_value(depth);
        if (!value) return std::unexpected(value.error());
        has_prev = has_prev || value->holds_prev();
        items.push_back(std::move(*value));
        skip_space();
        if (at_end()) return std::unexpected(with_text(Kind::UnexpectedEnd, "']'"));
        if (peek() == ',') {
            // After a trailing comma, as in "[1,]", the next round hands parse_raw empty text and
            // fails as an invalid value.
            ++pos_;
            continue;
        }
        if (peek() == ']') {
            ++pos_;
            break;
        }
        return std::unexpected(expected("',' or ']'"));
    }
    if (has_prev) return ArgValue::list(std::move(items));
    json array = json::array();
    // As with objects, no reference was seen, so every item holds plain JSON.
    for (auto& item : items) array.push_back(std::move(std::get<json>(item.value)));
    return ArgValue::json(std::move(array));
}

// Entered with the cursor on '$'. Steps are joined with dots and indexes keep their brackets, so
// $prev.items[0].id gives "items.[0].id". An unadorned $prev gives an empty path, meaning the
// whole result.
Result<ArgValue> Parser::parse_reference() {
    const auto dollar = pos_;
    ++pos_;
    auto ident = parse_ident();
    if (!ident)
        return std::unexpected(
            at(Kind::InvalidValue, dollar, "expected '$prev' \u2014 '$' must be followed by 'prev'"));
    if (*ident != "prev")
        return std::unexpected(at(Kind::InvalidValue, dollar, "expected '$prev', found '$" + *ident + "'"));
    std::string path;
    // No blanks are skipped before a step, so the reference ends at the first blank after a name
    // or index.
    while (!at_end() && (peek() == '.' || peek() == '[')) {
        std::string step;
        if (peek() == '.') {
            ++pos_;
            auto name = parse_ident();
            if (!name) return std::unexpected(name.error());
            step = std::move(*name);
        } else {
            ++pos_;
            const auto digits = pos_;
            while (!at_end() && is_digit(peek())) ++pos_;
            // An empty index or a sign is refused, with the error pointing just after the bracket.
            // The digits stay text, so their size is not checked here.
            if (pos_ == digits)
                return std::unexpected(at(Kind::InvalidValue, digits, "expected non-negative integer inside '[...]'"));
            if (auto e = expect(']', "']'")) return std::unexpected(*e);
            // The cursor is already past "]", so this takes the index with both brackets. In
            // "$prev[12]" the digits start at 6 and the cursor is at 9, giving 4 bytes from offset
            // 5.
            step = std::string(s_.substr(digits - 1, pos_ - digits + 1));
        }
        if (!path.empty()) path += '.';
        path += step;
    }
    return ArgValue::prev(std::move(path));
}

// Finds where a value ends by scanning to a delimiter outside quotes and brackets, then lets the
// JSON reader judge the text. In f(a="x, y", b=2) the quotes hide the first comma, so the value
// ends at the second.
Result<ArgValue> Parser::parse_raw(std::size_t depth) {
    const auto start = pos_;
    std::size_t parens = 0, brackets = 0, braces = 0;
    std::size_t end = start;
    for (;; ++end) {
        if (end >= s_.size()) {
            if (brackets > 0) return std::unexpected(unclosed(U'['));
            if (braces > 0) return std::unexpected(unclosed(U'{'));
            // Open parentheses are not reported at the end of the text: "(1" goes on to the
            // reader, which refuses it as JSON.
            break;
        }
        const char c = s_[end];
        if (c == '"') {
            ++end;
            while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
            // An escape can carry the offset past the end, so the test is >= and comes before the
            // byte is used.
            if (end >= s_.size()) return std::unexpected(error_of(Kind::UnterminatedString));
        } else if (c == '(') {
            ++parens;
        } else if (c == ')') {
            if (parens == 0 && brackets == 0 && braces == 0) break;
            if (parens == 0) return std::unexpected(unclosed(U'('));
            --parens;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            if (brackets == 0) break;
            --brackets;
        } else if (c == '{') {
            ++braces;
        } else if (c == '}') {
            if (braces == 0) {
                if (parens == 0 && brackets == 0) break;
                return std::unexpected(unclosed(U'{'));
            }
            --braces;
        } else if (c == ',') {
            if (parens == 0 && brackets == 0 && braces == 0) break;
        }
    }
    // The cursor stays on the delimiter, which the caller must see to tell another item from the
    // end of the list.
    pos_ = end;
    const auto raw = trim_unicode_whitespace(s_.substr(start, end - start));
    // The levels already around the value are subtracted, so the limit holds for the whole
    // argument and not for each piece.
    auto value = read_request_json(raw, kMaxRequestNesting - depth);
    if (!value) return std::unexpected(at(Kind::InvalidValue, start, std::move(value.error())));
    // Quoted references are recognised only when the whole value is a string, so "$prev.id" in
    // quotes works like the bare form, also inside arrays and objects.
    if (value->is_string()) return promote_string(value->get<std::string>());
    return ArgValue::json(std::move(*value));
}

// Reads one call, or several joined by '|'. The mode is known only after the first call, because
// only a following '|' makes it a chain.
Result<ParsedRequest> Parser::call_form() {
    auto first = parse_call();
    if (!first) return std::unexpected(first.error());
    skip_space();
    ParsedRequest req;
    if (at_end()) {
        // A lone call has no earlier step to refer to. Parsed values do not keep their offsets, so
        // the error carries position 0.
        if (op_holds_prev(*first)) return std::unexpected(at(Kind::PrevOutsideChain, 0));
        if (auto e = check_reserved_args(*first)) return std::unexpected(*e);
        req.ops.push_back(std::move(*first));
        req.mode = RequestMode::Single;
        return req;
    }
    if (peek() != '|') return std::unexpected(expected("'|' or end of input"));
    if (auto e = check_reserved_args(*first)) return std::unexpected(*e);
    req.ops.push_back(std::move(*first));
    req.mode = RequestMode::Chain;
    while (!at_end()) {
        if (peek() != '|') {
            // A comma counts as mixing only once a '|' has been seen. Straight after the first
            // call it is reported above as an unexpected character.
            if (peek() == ',') return std::unexpected(error_of(Kind::MixedSeparators));
            return std::unexpected(expected("'|' or end of input"));
        }
        // Checked before the next call is parsed. The cursor is on a '|', so with 103 steps there
        // are 100 read and 3 separators ahead, which gives the true count.
        if (req.ops.size() >= kMaxRequestOps) return std::unexpected(too_many(req.ops.size() + separators_ahead('|')));
        ++pos_;
        skip_space();
        auto step = parse_call();
        if (!step) return std::unexpected(step.error());
        if (auto e = check_reserved_args(*step)) return std::unexpected(*e);
        req.ops.push_back(std::move(*step));
        skip_space();
    }
    return req;
}

Result<ParsedRequest> Parser::bracketed_batch() {
    skip_space();
    ++pos_;  // the "[" that chose this form
    skip_space();
    if (!at_end() && peek() == ']') return std::unexpected(error_of(Kind::EmptyBatch));
    ParsedRequest req;
    req.mode = RequestMode::Parallel;
    for (;;) {
        // Here the comma has already been consumed, hence the extra 1: with 103 calls, 100 are
        // stored, one starts at the cursor and two commas follow.
        if (req.ops.size() >= kMaxRequestOps)
            return std::unexpected(too_many(req.ops.size() + 1 + separators_ahead(',')));
        auto op = parse_call();
        if (!op) return std::unexpected(op.error());
        req.ops.push_back(std::move(*op));
        skip_space();
        if (at_end()) return std::unexpected(with_text(Kind::UnexpectedEnd, "']'"));
        // The loop then needs another call, so "[a(),]" fails as an invalid identifier at position
        // 5.
        if (peek() == ',') {
            ++pos_;
            skip_space();
            continue;
        }
        if (peek() == ']') break;
        if (peek() == '|') return std::unexpected(error_of(Kind::MixedSeparators));
        return std::unexpected(expected("',' or ']'"));
    }
    ++pos_;
    skip_space();
    if (!at_end()) return std::unexpected(expected("end of input"));
    // Runs after the whole batch has been read, so a syntax error in a later call is reported
    // before a reference or reserved name in an earlier one. Calls in a batch have no previous
    // result, so references are refused.
    for (const auto& op : req.ops) {
        if (op_holds_prev(op)) return std::unexpected(at(Kind::PrevOutsideChain, 0));
        if (auto e = check_reserved_args(op)) return std::unexpected(*e);
    }
    return req;
}

// True when `v` is, or holds as an element or member value at any depth, a
// string written like a reference.
bool json_holds_prev(const json& v) {
    // Wider than promote_string: "$prev." with nothing after it and "$prev[x]" match here as well.
    // Member names are not examined. The recursion is bounded by the nesting limit applied when
    // the text was read.
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return s == kPrev || s.starts_with("$prev.") || s.starts_with("$prev[");
    }
    if (v.is_array() || v.is_object())
        return std::any_of(v.begin(), v.end(), [](const json& e) { return json_holds_prev(e); });
    return false;
}

Result<ParsedRequest> json_form(std::string_view text) {
    // The entries of a batch are counted while the text is read, before any
    // value is built.
    auto doc = read_json(text, {.max_depth = kMaxRequestNesting, .max_elements = kMaxRequestOps});
    if (!doc) {
        const auto& error = doc.error();
        if (error.kind == JsonReadError::Kind::TooManyElements) return std::unexpected(too_many(error.count));
        const bool too_deep = error.kind == JsonReadError::Kind::TooDeep;
        return std::unexpected(with_text(Kind::InvalidJsonForm, too_deep ? request_nesting_text() : error.message));
    }
    ParsedRequest req;
    json entries;
    if (doc->is_array()) {
        req.mode = RequestMode::Parallel;
        entries = std::move(*doc);
    } else {
        req.mode = RequestMode::Single;
        // Wraps the single object in an array so that both shapes go through the same loop.
        // json::array is used because plain braces around pairs could be taken for an object.
        entries = json::array({std::move(*doc)});
    }
    for (auto& entry : entries) {
        if (!entry.is_object())
            return std::unexpected(with_text(Kind::InvalidJsonForm, "each batch entry must be an object"));
        // The verb is taken as it stands, without the identifier rules of the call form. Members
        // other than "tool" and "args" are ignored.
        const auto tool = entry.find("tool");
        if (tool == entry.end() || !tool->is_string())
            return std::unexpected(with_text(Kind::InvalidJsonForm, "each entry needs a \"tool\" string"));
        RequestOp op;
        op.verb = tool->get<std::string>();
        const auto args = entry.find("args");
        // Missing "args" means no arguments, but an explicit null is refused because it is not an
        // object.
        if (args != entry.end()) {
            if (!args->is_object())
                return std::unexpected(
                    with_text(Kind::InvalidJsonForm, "\"args\" must be an object, got " + args->dump()));
            for (auto& [name, value] : args->items()) {
                // Must be tested before the value is moved into the operation. The error names the
                // top-level argument even when the reference lies deeper.
                if (json_holds_prev(value)) return std::unexpected(with_text(Kind::PrevInJsonForm, name));
                op.args.emplace(name, ArgValue::json(std::move(value)));
            }
        }
        if (auto e = check_reserved_args(op)) return std::unexpected(*e);
        req.ops.push_back(std::move(op));
    }
    return req;
}

}  // namespace

std::expected<ParsedRequest, RequestError> parse_request(std::string_view text) {
    const auto trimmed = trim_unicode_whitespace(text);
    // Must come first, since front() below needs at least one character.
    if (trimmed.empty()) return std::unexpected(error_of(Kind::Empty));
    if (trimmed.front() == '{') return json_form(trimmed);
    if (trimmed.front() == '[') {
        // '[' opens both a JSON batch and a batch of calls, and the next character that is not a
        // blank decides. "[{" goes to the JSON reader, while "[a()]" and "[]" go to the Parser,
        // which reports the latter as an empty batch.
        const auto next = std::find_if_not(trimmed.begin() + 1, trimmed.end(), is_json_space);
        if (next != trimmed.end() && *next == '{') return json_form(trimmed);
        return Parser(trimmed).bracketed_batch();
    }
    return Parser(trimmed).call_form();
}

}  // namespace vantu
