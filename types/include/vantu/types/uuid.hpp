#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantu {

// A record identifier: a 128-bit UUID in its standard byte order.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid nil() { return {}; }
    bool is_nil() const { return *this == Uuid{}; }

    auto operator<=>(const Uuid&) const = default;
    bool operator==(const Uuid&) const = default;
};

struct UuidParseError {
    enum class Kind { InvalidLength, InvalidHex };

    Kind kind = Kind::InvalidLength;

    static UuidParseError invalid_length() { return {Kind::InvalidLength}; }
    static UuidParseError invalid_hex() { return {Kind::InvalidHex}; }

    std::string to_string() const;

    bool operator==(const UuidParseError&) const = default;
};

// 36 characters, lowercase, groups 8-4-4-4-12.
std::string format_uuid(const Uuid& id);

// Accepts exactly 32 hex digits or the 36-character hyphenated form (either case).
std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text);

// First 8 characters of the canonical form.
std::string short_id(const Uuid& id);

// A new random version-4 UUID from the system random source.
Uuid new_uuid_v4();

// JSON form: a string holding the canonical text. Reading fails with the
// JSON library's error carrying the parse error's text.
void to_json(nlohmann::json& j, const Uuid& id);
void from_json(const nlohmann::json& j, Uuid& id);

}  // namespace vantu

template <>
struct std::hash<vantu::Uuid> {
    std::size_t operator()(const vantu::Uuid& id) const noexcept;
};
