#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vantu {

// Why a text is not a namespace. Variants in check order; the value holds no
// heap data.
struct NamespaceError {
    enum class Kind { Empty, TooLong, InvalidCharacter, EmptySegment, TrailingSeparator };

    Kind kind = Kind::Empty;
    std::size_t max = 0;  // TooLong: the byte limit (256)
    char32_t ch = 0;      // InvalidCharacter: the first offending character

    static NamespaceError empty() { return {Kind::Empty}; }
    static NamespaceError too_long(std::size_t max) { return {Kind::TooLong, max}; }
    static NamespaceError invalid_character(char32_t c) { return {Kind::InvalidCharacter, 0, c}; }
    static NamespaceError empty_segment() { return {Kind::EmptySegment}; }
    static NamespaceError trailing_separator() { return {Kind::TrailingSeparator}; }

    std::string to_string() const;

    bool operator==(const NamespaceError&) const = default;
};

// A validated namespace: 1 to 256 bytes of `:`-separated, non-empty segments
// made of ASCII letters, digits, `-`, `.` and `_`. Kept exactly as written.
class Namespace {
public:
    static constexpr std::size_t kMaxBytes = 256;

    static std::expected<Namespace, NamespaceError> parse(std::string_view text);

    const std::string& as_str() const { return text_; }
    const std::string& to_string() const { return text_; }

    auto operator<=>(const Namespace&) const = default;
    bool operator==(const Namespace&) const = default;

private:
    explicit Namespace(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace vantu
