/*
 * Parses a JSON text into a JsonValue tree by recursive descent. One cursor moves forward through
 * the input: the value reader picks a routine from the first byte, and containers call back into
 * it for their elements. A failure at any level is handed straight up as the result, so no partial
 * tree comes out. The grammar is strict about numbers, literals, escapes and UTF-8 inside strings,
 * but lets one comma stand before a closing bracket or brace.
 */
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/types/text.hpp"

// g++ 12 reports a variant member of a returned std::expected as maybe
// uninitialised where it plainly is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vantu {

namespace {

// Arrays and objects nest at most this deep, so that a hostile document
// cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 512;

std::string hex_byte(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Why a run of string bytes is not UTF-8.
std::string utf8_fault(std::string_view run) {
    std::size_t pos = 0;
    while (pos < run.size()) {
        const std::size_t start = pos;
        const char32_t c = decode_utf8(run, pos);
        // U+FFFD can also be a genuine character of the text (bytes EF BF BD), so the consumed
        // bytes are validated again before they are named as the fault.
        if (c == 0xFFFD && !is_valid_utf8(run.substr(start, pos - start))) {
            return "invalid byte " + hex_byte(static_cast<unsigned char>(run[start])) + " at position " +
                   std::to_string(start) + " of the string";
        }
    }
    return "invalid byte sequence";
}

// Holds a view of the input and a cursor, so the bytes must outlive the reader. The cursor does
// not pass the end of the input, which keeps the substr calls and the size subtraction valid. It
// is not rewound, so one reader serves one document.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    // The input must hold exactly one value, with white space allowed on both sides: "1 2" fails
    // at byte 2.
    std::expected<JsonValue, InferenceError> document() {
        auto value = read_value(0);
        if (!value) return value;
        skip_ws();
        if (pos_ < in_.size()) return fail("unexpected trailing JSON data at byte " + std::to_string(pos_));
        return value;
    }

private:
    using Result = std::expected<JsonValue, InferenceError>;

    static std::unexpected<InferenceError> fail(std::string message) {
        return std::unexpected(InferenceError::tokenizer(std::move(message)));
    }

    void skip_ws() {
        while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
    }

    // Offset of a separator message: just past the byte found, or the end.
    std::size_t past_found() const { return pos_ < in_.size() ? pos_ + 1 : in_.size(); }

    // The depth argument counts the containers already open around this value. An outermost array
    // therefore runs at depth 1, and scalars do not add to the count.
    Result read_value(std::size_t depth) {
        skip_ws();
        if (pos_ >= in_.size()) return fail("unexpected end of JSON input");
        const char c = in_[pos_];
        switch (c) {
            case '{': return read_object(depth + 1);
            case '[': return read_array(depth + 1);
            case '"': {
                auto s = read_string();
                if (!s) return std::unexpected(std::move(s.error()));
                return JsonValue(std::move(*s));
            }
            case 't': return read_literal("true", JsonValue(true));
            case 'f': return read_literal("false", JsonValue(false));
            case 'n': return read_literal("null", JsonValue());
            default:
                if (c == '-' || is_digit(c)) return read_number();
                return fail("unexpected JSON byte " + hex_byte(static_cast<unsigned char>(c)) + " at offset " +
                            std::to_string(pos_));
        }
    }

    // Near the end of the input substr returns a shorter view, which simply fails the comparison.
    // What follows the word is left to the caller: in "truex" the literal is read and the x is
    // then rejected as trailing data.
    Result read_literal(std::string_view word, JsonValue value) {
        if (in_.substr(pos_, word.size()) != word)
            return fail("invalid JSON literal at offset " + std::to_string(pos_));
        pos_ += word.size();
        return value;
    }

    // Walks the JSON number grammar by hand before converting, because from_chars alone would also
    // take forms such as "01" or "inf".
    Result read_number() {
        const std::size_t start = pos_;
        if (in_[pos_] == '-') ++pos_;
        if (pos_ >= in_.size() || !is_digit(in_[pos_]))
            return fail("invalid JSON number at offset " + std::to_string(start));
        // A leading zero ends the integer part. Of "01" only the 0 is consumed, and the caller
        // then stumbles over the 1.
        if (in_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            if (pos_ >= in_.size() || !is_digit(in_[pos_]))
                return fail("invalid JSON fractional part at offset " + std::to_string(pos_));
            while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (pos_ >= in_.size() || !is_digit(in_[pos_]))
                return fail("invalid JSON exponent at offset " + std::to_string(pos_));
            while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
        }
        const std::string_view text = in_.substr(start, pos_ - start);
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range || end != text.data() + text.size()) {
            // Too large or too small for a double: strtod gives infinity or zero.
            const std::string copy(text);
            // strtod needs a terminating null, which a view into the input lacks, hence the copy.
            // A number such as 1e400 takes this path.
            value = std::strtod(copy.c_str(), nullptr);
        }
        return JsonValue(value);
    }

    // Expects the cursor just past the "u" of an escape and moves it only when all four digits are
    // good. For "00e9" the unit grows 0, 0, 14, 14 * 16 + 9 = 233.
    std::expected<char16_t, InferenceError> read_unit() {
        if (in_.size() - pos_ < 4) return fail("truncated JSON unicode escape");
        unsigned unit = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int h = hex_value(in_[pos_ + i]);
            if (h < 0) {
                return fail("invalid JSON unicode escape: `" + std::string(in_.substr(pos_, 4)) +
                            "` is not four hexadecimal digits");
            }
            unit = unit * 16 + static_cast<unsigned>(h);
        }
        pos_ += 4;
        return static_cast<char16_t>(unit);
    }

    // Ordinary bytes are not copied one at a time: `run` marks where the current unescaped stretch
    // began, and the stretch is appended whole at the next backslash or closing quote. Both of
    // these are ASCII and cannot occur inside a multi-byte UTF-8 sequence, so validating stretch
    // by stretch splits no character.
    std::expected<std::string, InferenceError> read_string() {
        ++pos_;  // opening quote
        std::string out;
        std::size_t run = pos_;
        // Must run while the cursor still stands on the quote or backslash; after the increment
        // that byte would become part of the text.
        auto flush = [&]() -> std::expected<void, InferenceError> {
            const std::string_view bytes = in_.substr(run, pos_ - run);
            if (!is_valid_utf8(bytes)) return fail("invalid UTF-8 in JSON string: " + utf8_fault(bytes));
            out.append(bytes);
            return {};
        };
        while (true) {
            if (pos_ >= in_.size()) return fail("unterminated JSON string");
            // Unsigned, because where char is signed the bytes from 0x80 up would be negative and
            // fall under the control byte test below.
            const unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
                ++pos_;
                return out;
            }
            if (c < 0x20) return fail("control byte inside JSON string");
            if (c != '\\') {
                ++pos_;
                continue;
            }
            if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
            ++pos_;
            if (pos_ >= in_.size()) return fail("unterminated JSON escape sequence");
            const char e = in_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '/': out += '/'; break;
                case '\\': out += '\\'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = read_unit();
                    if (!unit) return std::unexpected(std::move(unit.error()));
                    char32_t cp = *unit;
                    // A low surrogate with no high one before it is not a scalar value and has no
                    // UTF-8 form.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid JSON unicode scalar");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (in_.substr(pos_, 2) != "\\u") return fail("invalid JSON surrogate pair");
                        pos_ += 2;
                        auto low = read_unit();
                        if (!low) return std::unexpected(std::move(low.error()));
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail("invalid JSON low surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail("invalid JSON escape " + hex_byte(static_cast<unsigned char>(e)));
            }
            // The next stretch starts after the escape; without this the raw escape and the text
            // before it would be appended again.
            run = pos_;
        }
    }

    // After an element of an array or object: a comma (then `close` right
    // after it also ends the list) or `close`. True when the list has ended.
    std::expected<bool, InferenceError> after_element(char close, std::string_view message) {
        // After "[1," the closing "]" gives a list of one item, while "[,]" still fails because an
        // element is read before this is called. On false the cursor stands on the next element,
        // or at the end of the input, where the next read reports the error.
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == ',') {
            ++pos_;
            skip_ws();
            if (pos_ < in_.size() && in_[pos_] == close) {
                ++pos_;
                return true;
            }
            return false;
        }
        if (pos_ < in_.size() && in_[pos_] == close) {
            ++pos_;
            return true;
        }
        // The offset counts the offending byte as consumed: "[1 2]" reports 4, although the 2 sits
        // at index 3.
        return fail(std::string(message) + std::to_string(past_found()));
    }

    Result read_array(std::size_t depth) {
        // Tested before any element is read, so the recursion stops here: 512 nested containers
        // pass and the 513th fails. Objects and arrays share the count.
        if (depth > kMaxDepth) return fail("JSON nesting deeper than 512 levels at offset " + std::to_string(pos_));
        ++pos_;
        JsonValue::Array items;
        skip_ws();
        // The empty array needs its own test, as the loop below demands an element first.
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return JsonValue(std::move(items));
        }
        while (true) {
            auto item = read_value(depth);
            if (!item) return item;
            items.push_back(std::move(*item));
            auto closed = after_element(']', "expected ',' or ']' in JSON array at offset ");
            if (!closed) return std::unexpected(std::move(closed.error()));
            if (*closed) return JsonValue(std::move(items));
        }
    }

    // Runs like read_array, with a key and a colon read ahead of each value.
    Result read_object(std::size_t depth) {
        if (depth > kMaxDepth) return fail("JSON nesting deeper than 512 levels at offset " + std::to_string(pos_));
        ++pos_;
        JsonValue::Object members;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return JsonValue(std::move(members));
        }
        while (true) {
            skip_ws();
            if (pos_ >= in_.size() || in_[pos_] != '"')
                return fail("expected JSON string at offset " + std::to_string(past_found()));
            // read_string skips its first byte unchecked, so the quote test above has to come
            // first.
            auto key = read_string();
            if (!key) return std::unexpected(std::move(key.error()));
            skip_ws();
            if (pos_ >= in_.size() || in_[pos_] != ':')
                return fail("expected ':' after JSON object key at offset " + std::to_string(past_found()));
            ++pos_;
            auto value = read_value(depth);
            if (!value) return value;
            // A repeated key keeps its last value: {"a":1,"a":2} ends with a = 2.
            members.insert_or_assign(std::move(*key), std::move(*value));
            auto closed = after_element('}', "expected ',' or '}' in JSON object at offset ");
            if (!closed) return std::unexpected(std::move(closed.error()));
            if (*closed) return JsonValue(std::move(members));
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

// Null means either that this value is not an object or that the key is absent; callers cannot
// tell the two apart. Otherwise the pointer refers into this value's own object and must not
// outlive it.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    const Object* object = as_object();
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

// Each call builds its own Reader, so parsing starts at offset 0 and no cursor is shared between
// calls.
std::expected<JsonValue, InferenceError> parse_tokenizer_json(std::string_view bytes) {
    return Reader(bytes).document();
}

}  // namespace vantu
