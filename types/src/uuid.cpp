/*
 * Writes, reads, creates and hashes UUIDs held as 16 raw bytes. Text and JSON share one path:
 * output goes through `format_uuid` in lower case with hyphens, and input through `parse_uuid`,
 * which takes either case, with or without hyphens. Parsing reports failure as a value, and the
 * JSON reader turns that into an exception.
 */
#include "vantu/types/uuid.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "vantu/types/log.hpp"

namespace vantu {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string UuidParseError::to_string() const {
    switch (kind) {
        case Kind::InvalidLength: return "expected UUID: 32 hex chars or 36 with hyphens";
        case Kind::InvalidHex: return "invalid hex character in UUID";
    }
    return {};
}

std::string format_uuid(const Uuid& id) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[id.bytes[i] >> 4];
        out += kHex[id.bytes[i] & 0x0F];
    }
    return out;
}

std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) {
    // Checked first, since the loop indexes `text` without further bounds checks.
    if (text.size() != 32 && text.size() != 36) return std::unexpected(UuidParseError::invalid_length());
    const bool hyphenated = text.size() == 36;
    Uuid id;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
            if (text[pos] != '-') return std::unexpected(UuidParseError::invalid_hex());
            ++pos;
        }
        const int hi = hex_value(text[pos]);
        const int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(UuidParseError::invalid_hex());
        id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return id;
}

std::string short_id(const Uuid& id) { return format_uuid(id).substr(0, 8); }

Uuid new_uuid_v4() {
    Uuid id;
    std::size_t filled = 0;
    while (filled < id.bytes.size()) {
        const ssize_t n = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        if (n < 0) {
            // A signal may interrupt the call before any byte is delivered; it is then simply
            // repeated. A short read continues at `filled`.
            if (errno == EINTR) continue;
            fatal_invariant(std::string("system random source failed: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    // Sets the version to 4 and, in byte 8, the variant bits to 10: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF there. The other 122 bits stay random.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

void to_json(nlohmann::json& j, const Uuid& id) { j = format_uuid(id); }

void from_json(const nlohmann::json& j, Uuid& id) {
    const auto& text = j.get_ref<const std::string&>();
    auto parsed = parse_uuid(text);
    // Thrown before `id` is assigned, so a failed read leaves it unchanged.
    if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().to_string(), &j);
    id = *parsed;
}

}  // namespace vantu

std::size_t std::hash<vantu::Uuid>::operator()(const vantu::Uuid& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // The multiplication keeps the halves from cancelling out: a plain XOR would give 0 whenever
    // they are equal.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
