/*
 * Reads the JSON header of a safetensors file into a table of tensor entries, and holds the UTF-8
 * check and shape formatting that go with it. HeaderReader moves one position forward through the
 * text by recursive descent: the top-level object hands each tensor entry to read_tensor, and
 * values that aren't needed go through skip_json_value. A failing step stores its message and
 * returns false, which callers pass straight up until run hands out the message. The caller is
 * expected to check the header with utf8_error first, since string bytes are copied as they stand.
 */
#include "header_reader.hpp"

#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

namespace vantu::weights_detail {

namespace {

// Nesting of arrays and objects that the header may hold in values it reads
// over; ordinary headers use two or three levels.
constexpr int kHeaderMaxDepth = 128;

// The four white space bytes JSON allows. std::isspace would also take vertical tab and form feed,
// and depends on the locale.
bool is_space(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool header_is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

// A byte shown as a quoted character: bytes 128 to 255 stand for U+0080 to
// U+00FF, and characters that don't print are escaped.
std::string char_text(unsigned char b) {
    std::string out = "'";
    switch (b) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (b < 0x20 || (b >= 0x7f && b < 0xa0) || b == 0xad) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", b);
                out += buf;
            } else if (b < 0x80) {
                out += static_cast<char>(b);
            } else {
                // Two-byte UTF-8 for U+0080 to U+00FF: 0xE9 becomes 0xC3 0xA9.
                out += static_cast<char>(0xC0 | (b >> 6));
                out += static_cast<char>(0x80 | (b & 0x3F));
            }
    }
    return out + "'";
}

// Three bytes are enough because the code point comes from four hex digits and is at most 0xFFFF.
// The caller has already refused surrogates. For example, 0x20AC becomes 0xE2 0x82 0xAC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Gives -1 for a byte that isn't a hex digit; the caller must test for that before it converts to
// unsigned.
int header_hex_value(unsigned char b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Length of the UTF-8 character that starts with this byte (1 for anything
// that isn't a lead byte).
std::size_t utf8_length(unsigned char b) {
    // Tested from the highest range down, since each comparison has only a lower bound.
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

// An unknown name is not an error here: read_tensor then leaves the entry out of the table.
std::optional<Dtype> dtype_from(std::string_view text) {
    if (text == "F32") return Dtype::F32;
    if (text == "F16") return Dtype::F16;
    if (text == "BF16") return Dtype::BF16;
    return std::nullopt;
}

// Single-pass reader of the header object. Every operation returns false
// after recording the failure message; positions count from the first
// header byte.
class HeaderReader {
public:
    // Keeps a view of the header and a reference to the table, so both must outlive the reader.
    HeaderReader(std::string_view header, TensorTable& table) : h_(header), table_(table) {}

    // Meant for one call per reader, as the position is never reset. Entries stored before a
    // failure remain in the table.
    std::optional<std::string> run() {
        if (!read_top_level()) return std::move(error_);
        return std::nullopt;
    }

private:
    bool at_end() const { return pos_ >= h_.size(); }
    // Neither peek nor next checks bounds, so at_end must be known to be false before either is
    // called.
    unsigned char peek() const { return static_cast<unsigned char>(h_[pos_]); }
    unsigned char next() { return static_cast<unsigned char>(h_[pos_++]); }

    void skip_ws() {
        while (!at_end() && is_space(peek())) ++pos_;
    }

    // Returns false so that a caller can record the message and leave in one statement.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Consumes the expected byte.
    bool expect_byte(unsigned char want) {
        if (at_end()) return fail("expected byte " + char_text(want) + ", found end of input");
        if (peek() != want) {
            return fail("expected byte " + char_text(want) + ", found byte " + char_text(peek()) + " at position " +
                        std::to_string(pos_));
        }
        ++pos_;
        return true;
    }

    // Takes the white space on both sides of the colon, so the value parsers that follow can
    // expect their first byte at once.
    bool read_colon() {
        skip_ws();
        if (!expect_byte(':')) return false;
        skip_ws();
        return true;
    }

    bool read_top_level() {
        skip_ws();
        if (!expect_byte('{')) return false;
        for (;;) {
            skip_ws();
            if (at_end()) return fail("unexpected end of header while parsing top-level object");
            if (peek() == '}') return true;
            std::string key;
            if (!parse_json_string(key) || !read_colon()) return false;
            // Holds free-form information about the file rather than a tensor, so its value is
            // stepped over.
            if (key == "__metadata__") {
                if (!skip_json_value(0)) return false;
            } else if (!read_tensor(std::move(key))) {
                return false;
            }
            skip_ws();
            if (at_end()) return fail("unexpected end of header after tensor entry");
            const unsigned char b = next();
            if (b == ',') continue;
            if (b == '}') return true;
            return fail("expected ',' or '}' in header, found byte " + std::to_string(b));
        }
    }

    // Keys may come in any order, so the fields are gathered in optionals and judged after the
    // closing brace. A key given twice keeps its last value.
    bool read_tensor(std::string name) {
        if (!expect_byte('{')) return false;
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;  // an empty entry names no tensor
        }
        std::optional<Dtype> dtype;
        std::optional<std::vector<std::uint64_t>> shape;
        std::optional<std::vector<std::uint64_t>> offsets;
        for (;;) {
            skip_ws();
            std::string key;
            if (!parse_json_string(key) || !read_colon()) return false;
            if (key == "dtype") {
                std::string text;
                if (!parse_json_string(text)) return false;
                // An unread type leaves this empty, yet parsing goes on: the rest of the entry
                // must be consumed for the next one to start at the right byte.
                dtype = dtype_from(text);
            } else if (key == "shape") {
                std::vector<std::uint64_t> dims;
                if (!parse_uint_array(dims)) return false;
                shape = std::move(dims);
            } else if (key == "data_offsets") {
                std::vector<std::uint64_t> range;
                if (!parse_uint_array(range)) return false;
                // The exact length is what allows elements 0 and 1 to be read without a check
                // further down.
                if (range.size() != 2)
                    return fail("data_offsets must have length 2, got " + std::to_string(range.size()));
                offsets = std::move(range);
            } else if (!skip_json_value(0)) {
                return false;
            }
            skip_ws();
            if (at_end()) return fail("unexpected end of input in tensor object");
            const unsigned char b = next();
            if (b == ',') continue;
            if (b == '}') break;
            return fail("expected ',' or '}' in tensor object, found " + std::to_string(b));
        }
        if (!dtype) return true;  // element types that aren't read stay out of the table
        // Reached only for dtypes that are read, so an entry of another type is not faulted for
        // lacking a shape or offsets.
        if (!shape) return fail("tensor entry missing shape");
        if (!offsets) return fail("tensor entry missing data_offsets");
        // Filled in place because the entry holds the flag used with std::call_once, which can be
        // neither copied nor moved. A repeated tensor name overwrites the fields of the earlier
        // entry.
        TensorEntry& entry = table_[std::move(name)];
        entry.dtype = *dtype;
        entry.shape = std::move(*shape);
        entry.start = (*offsets)[0];
        entry.end = (*offsets)[1];
        return true;
    }

    // Expects the opening quote at the current position and stops after the closing one. The text
    // goes to out with escapes resolved; bytes of 0x80 and above are copied unchanged.
    bool parse_json_string(std::string& out) {
        if (!expect_byte('"')) return false;
        out.clear();
        for (;;) {
            if (at_end()) return fail("unterminated string in header");
            const unsigned char c = next();
            if (c == '"') return true;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) return fail("unterminated escape sequence in header");
            const unsigned char e = next();
            switch (e) {
                case '"':
                case '/':
                case '\\': out += static_cast<char>(e); break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    if (!read_unicode_escape(out)) return false;
                    break;
                default: {
                    // Name the whole character after the backslash.
                    const std::size_t begin = pos_ - 1;
                    // Copies a multi-byte character whole so that the message stays valid UTF-8,
                    // and clamps the length to what is left of the header. A backslash before 0xC3
                    // 0xA9 shows both bytes.
                    const std::size_t len = std::min(utf8_length(e), h_.size() - begin);
                    return fail("unsupported escape sequence \\" + std::string(h_.substr(begin, len)));
                }
            }
        }
    }

    bool read_unicode_escape(std::string& out) {
        // The position never passes the end, so this subtraction can't wrap.
        if (h_.size() - pos_ < 4) return fail("unexpected end of input while reading header");
        const std::string_view digits = h_.substr(pos_, 4);
        if (auto detail = utf8_error(digits)) return fail("invalid unicode escape in header: " + *detail);
        std::uint32_t value = 0;
        for (const char d : digits) {
            const int v = header_hex_value(static_cast<unsigned char>(d));
            if (v < 0)
                return fail("invalid unicode escape value " + std::string(digits) + ": invalid digit found in string");
            // Most significant digit first: "00e9" runs 0, 0, 14, then 14 * 16 + 9 = 233.
            value = value * 16 + static_cast<std::uint32_t>(v);
        }
        pos_ += 4;
        // Surrogates aren't characters, and encoding one would put invalid UTF-8 into the string.
        if (value >= 0xD800 && value <= 0xDFFF) return fail("invalid unicode scalar value " + std::to_string(value));
        append_utf8(out, value);
        return true;
    }

    // Accepts plain decimal digits only. "-1" fails for want of a digit; "1.5" reads 1 and then
    // fails on the dot. An empty array is valid, and as a shape it means a scalar.
    bool parse_uint_array(std::vector<std::uint64_t>& out) {
        if (!expect_byte('[')) return false;
        out.clear();
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            const std::size_t begin = pos_;
            while (!at_end() && header_is_digit(peek())) ++pos_;
            if (pos_ == begin) return fail("expected unsigned integer at byte " + std::to_string(pos_));
            const std::string_view digits = h_.substr(begin, pos_ - begin);
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The text is known to be one or more digits, so the only possible failure is range:
            // 18446744073709551615 still fits, one more does not.
            if (ec != std::errc{}) {
                return fail("unsigned integer '" + std::string(digits) + "' is too large for the unsigned size type");
            }
            out.push_back(value);
            skip_ws();
            if (at_end()) return fail("unexpected end of input in array");
            const unsigned char b = next();
            if (b == ',') continue;
            if (b == ']') return true;
            return fail("expected ',' or ']' in array, found byte " + std::to_string(b));
        }
    }

    // Called only when the current byte is t, f or n, so peek is in bounds and "null" is the
    // remaining case. Extra letters, as in "truex", are left for the caller, which then finds no
    // comma or closing bracket.
    bool expect_json_literal() {
        const std::string_view literal = peek() == 't' ? "true" : peek() == 'f' ? "false" : "null";
        if (h_.substr(pos_).starts_with(literal)) {
            pos_ += literal.size();
            return true;
        }
        return fail("expected literal " + std::string(literal));
    }

    // Moves past one value of any kind without keeping it. The depth counts the arrays and objects
    // already open around the value, and outside callers start at 0.
    bool skip_json_value(int depth) {
        skip_ws();
        if (at_end()) return fail("unexpected end of input while skipping value");
        const unsigned char b = peek();
        if (b == '"') {
            std::string ignored;
            return parse_json_string(ignored);
        }
        if (header_is_digit(b) || b == '-') {
            // Takes the run of bytes a number can consist of without checking its form, as the
            // value isn't used.
            while (!at_end() && (header_is_digit(peek()) || peek() == '+' || peek() == '-' || peek() == '.' ||
                                 peek() == 'e' || peek() == 'E')) {
                ++pos_;
            }
            return true;
        }
        if (b == 't' || b == 'f' || b == 'n') return expect_json_literal();
        if (b != '[' && b != '{') return fail("unsupported JSON value starting with byte " + std::to_string(b));
        // Each level recurses, so this bounds the stack a header can use. The outermost container
        // has depth 0: 128 nested arrays pass, and the 129th, at depth 128, is refused.
        if (depth >= kHeaderMaxDepth)
            return fail("header nesting deeper than " + std::to_string(kHeaderMaxDepth) + " levels");
        ++pos_;
        skip_ws();
        return b == '[' ? skip_array(depth + 1) : skip_object(depth + 1);
    }

    // After the opening bracket and white space.
    bool skip_array(int depth) {
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (!skip_json_value(depth)) return false;
            skip_ws();
            if (at_end()) return fail("unexpected end of input while skipping array");
            const unsigned char b = next();
            if (b == ',') continue;
            if (b == ']') return true;
            return fail("expected ',' or ']' while skipping array, found " + std::to_string(b));
        }
    }

    // After the opening brace and white space.
    bool skip_object(int depth) {
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            std::string ignored;
            if (!parse_json_string(ignored) || !read_colon() || !skip_json_value(depth)) return false;
            skip_ws();
            if (at_end()) return fail("unexpected end of input while skipping object");
            const unsigned char b = next();
            if (b == ',') continue;
            if (b == '}') return true;
            return fail("expected ',' or '}' while skipping object, found " + std::to_string(b));
        }
    }

    std::string_view h_;
    std::size_t pos_ = 0;
    TensorTable& table_;
    std::string error_;
};

// Here len counts the bytes from the start of the character that were acceptable before the bad
// one, with a minimum of 1; index is where the character starts.
std::string utf8_invalid(std::size_t len, std::size_t index) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(index);
}

}  // namespace

// Walks one character at a time. The lead byte fixes how many bytes follow and narrows the range
// of the second, which is enough to rule out overlong forms, surrogates and values above U+10FFFF.
std::optional<std::string> utf8_error(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80;  // range of the second byte; later bytes are 0x80..0xBF
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            // A second byte below 0xA0 would encode something under U+0800, which has a shorter
            // form.
            need = 2, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            // Second bytes from 0xA0 up would give the surrogates U+D800 to U+DFFF.
            need = 2, hi = 0x9F;
        } else if (b == 0xF0) {
            // A second byte below 0x90 would encode something under U+10000, which fits in three
            // bytes.
            need = 3, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            // The last code point is U+10FFFF, so a second byte of 0x90 would already be beyond
            // it.
            need = 3, hi = 0x8F;
        } else {
            // Continuation bytes without a lead, 0xC0 and 0xC1 (always overlong), and 0xF5 and
            // above.
            return utf8_invalid(1, i);
        }
        for (std::size_t k = 1; k <= need; ++k) {
            // Running out of input is told apart from a wrong byte: 0xE2 0x82 at the end is
            // incomplete, while 0xE2 0x82 0x41 is an invalid sequence of 2 bytes.
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return utf8_invalid(k, i);
        }
        i += need + 1;
    }
    return std::nullopt;
}

std::optional<std::string> read_header(std::string_view header, TensorTable& table) {
    return HeaderReader(header, table).run();
}

std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace vantu::weights_detail
