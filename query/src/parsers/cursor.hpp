#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantu/query/error.hpp"

namespace vantu {

// Unicode helpers shared by both query languages.
bool is_unicode_space(char32_t c);
bool is_alphanumeric(char32_t c);  // Alphabetic or Numeric
bool is_alphabetic(char32_t c);
bool is_identifier_char(char32_t c);  // alphanumeric or '_'
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
std::string encode_utf8(char32_t c);
std::string to_lower(std::string_view text);  // full Unicode lower-case mapping

// Parser state: the trimmed query text as Unicode scalar values and the
// current index. Error positions are indices into `chars`.
class QueryCursor {
public:
    explicit QueryCursor(std::string_view text);

    std::size_t pos() const { return pos_; }
    void set_pos(std::size_t p) { pos_ = p; }
    std::size_t size() const { return chars_.size(); }
    bool at_end() const { return pos_ >= chars_.size(); }
    // The character at the cursor, 0 at the end.
    char32_t peek() const { return at_end() ? 0 : chars_[pos_]; }
    char32_t peek_at(std::size_t offset) const { return pos_ + offset < chars_.size() ? chars_[pos_ + offset] : 0; }
    void advance() { ++pos_; }
    std::string rest() const;
    std::string slice(std::size_t from, std::size_t to) const;

    QueryError error(std::string message) const { return error_at(pos_, std::move(message)); }
    static QueryError error_at(std::size_t pos, std::string message) {
        return QueryError::parse(pos, std::move(message));
    }

    void skip_whitespace();
    std::expected<void, QueryError> expect_char(char32_t c);
    bool match_keyword(std::string_view word);
    std::expected<std::string, QueryError> parse_identifier();
    std::expected<std::uint64_t, QueryError> parse_number();
    std::expected<std::string, QueryError> parse_string_literal();
    // Optional '-' then the longest run of '.' and ASCII digits, read as a
    // decimal float; the cursor stands at '-' or a digit.
    std::expected<double, QueryError> parse_float_literal();

private:
    std::u32string chars_;
    std::size_t pos_ = 0;
};

}  // namespace vantu
