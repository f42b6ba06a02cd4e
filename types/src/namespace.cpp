/*
 * Checks that a text is a valid namespace, one or more segments joined by single colons, and wraps
 * a copy of it in a Namespace. The first failed check decides the error: empty, too long, trailing
 * colon, then the characters from left to right.
 */
#include "vantu/types/namespace.hpp"

#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// Bytes of 0x80 and above match no range, so an accepted namespace is pure ASCII.
bool allowed(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '_';
}

}  // namespace

std::string NamespaceError::to_string() const {
    switch (kind) {
        case Kind::Empty: return "namespace must not be empty";
        case Kind::TooLong: return "namespace exceeds " + std::to_string(max) + " characters";
        case Kind::InvalidCharacter: return "namespace contains invalid character " + escape_char(ch);
        case Kind::EmptySegment: return "namespace must not contain empty path segments";
        case Kind::TrailingSeparator: return "namespace must not end with ':'";
    }
    return {};
}

std::expected<Namespace, NamespaceError> Namespace::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(NamespaceError::empty());
    if (text.size() > kMaxBytes) return std::unexpected(NamespaceError::too_long(kMaxBytes));
    // Tested before the pass, so "a:" and ":" report a trailing separator, and the loop need not
    // check the last segment's length.
    if (text.back() == ':') return std::unexpected(NamespaceError::trailing_separator());
    // One left-to-right pass examines each segment completely before the next.
    std::size_t segment_len = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == ':') {
            // Catches both a leading colon, as in ":a", and a doubled one, as in "a::b".
            if (segment_len == 0) return std::unexpected(NamespaceError::empty_segment());
            segment_len = 0;
            ++i;
        } else if (allowed(b)) {
            ++segment_len;
            ++i;
        } else {
            // Decodes the whole character, so the error can show it instead of its first byte.
            return std::unexpected(NamespaceError::invalid_character(decode_utf8(text, i)));
        }
    }
    return Namespace(std::string(text));
}

}  // namespace vantu
