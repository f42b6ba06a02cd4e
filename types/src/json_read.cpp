#include "vantu/types/json_read.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantu {

using nlohmann::json;

namespace {

// Event handler of the checking walk: counts nesting and the elements of an
// outermost array, builds nothing. Returning false stops the walk.
class JsonLimitWalk {
public:
    explicit JsonLimitWalk(const JsonLimits& limits) : limits_(limits) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
    bool string(json::string_t&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) { return open(false); }
    bool key(json::string_t&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        error_ = JsonReadError{JsonReadError::Kind::Syntax, e.what(), 0};
        return false;
    }

    const std::optional<JsonReadError>& error() const { return error_; }
    std::size_t elements() const { return elements_; }

private:
    bool scalar() {
        count_element();
        return true;
    }
    bool open(bool array) {
        count_element();
        if (depth_ == 0) outer_array_ = array;
        if (depth_ >= limits_.max_depth) {
            error_ = JsonReadError{JsonReadError::Kind::TooDeep,
                                   fmt::format("nesting deeper than {} levels", limits_.max_depth), 0};
            return false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    void count_element() {
        if (depth_ == 1 && outer_array_) ++elements_;
    }

    const JsonLimits& limits_;
    std::size_t depth_ = 0;
    bool outer_array_ = false;
    std::size_t elements_ = 0;
    std::optional<JsonReadError> error_;
};

// Nesting and outer-array size as the brackets and commas outside strings
// show them: exact for valid JSON, and never below what the JSON library
// builds before it meets the first error of an invalid text.
struct JsonShape {
    std::size_t depth = 0;
    std::size_t elements = 0;
};

// Position of the quote that ends the string opened at `open` (one not
// escaped by an odd run of backslashes), or the text's length.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    for (std::size_t from = open + 1;;) {
        const void* found = std::memchr(text.data() + from, '"', text.size() - from);
        if (found == nullptr) return text.size();
        const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        std::size_t backslashes = 0;
        while (quote - backslashes > open + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote;
        from = quote + 1;
    }
}

JsonShape scan_json_shape(std::string_view text) {
    std::size_t depth = 0, deepest = 0, commas = 0;
    bool outer_array = false, outer_empty = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '"':
                i = closing_quote(text, i);
                outer_empty = outer_empty && depth != 1;
                break;
            case '[':
            case '{':
                if (depth == 0) outer_array = c == '[';
                outer_empty = outer_empty && depth != 1;
                deepest = std::max(deepest, ++depth);
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            case ',':
                if (depth == 1) ++commas;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r': break;
            default: outer_empty = outer_empty && depth != 1;
        }
    }
    return {deepest, outer_array && !outer_empty ? commas + 1 : 0};
}

}  // namespace

std::expected<json, JsonReadError> read_json(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes)
        return std::unexpected(JsonReadError{
            JsonReadError::Kind::TooLarge,
            fmt::format("text of {} bytes is longer than the maximum of {} bytes", text.size(), limits.max_bytes),
            text.size()});
    // A cheap scan clears almost every text for the one building pass. When it
    // sees a breach, a walk that builds nothing finds the first failure in text
    // order (an earlier syntax error wins) and the exact count.
    const auto shape = scan_json_shape(text);
    if (shape.depth > limits.max_depth || shape.elements > limits.max_elements) {
        JsonLimitWalk walk(limits);
        if (!json::sax_parse(text.begin(), text.end(), &walk)) {
            if (walk.error()) return std::unexpected(*walk.error());
            return std::unexpected(JsonReadError{JsonReadError::Kind::Syntax, "invalid JSON text", 0});
        }
        if (walk.elements() > limits.max_elements)
            return std::unexpected(
                JsonReadError{JsonReadError::Kind::TooManyElements,
                              fmt::format("array has {} elements; max is {}", walk.elements(), limits.max_elements),
                              walk.elements()});
    }
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return std::unexpected(JsonReadError{JsonReadError::Kind::Syntax, e.what(), 0});
    }
}

json read_json_or_discarded(std::string_view text) {
    auto value = read_json(text);
    if (!value) return json(json::value_t::discarded);
    return std::move(*value);
}

}  // namespace vantu
