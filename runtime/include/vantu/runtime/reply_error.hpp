#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The structured error object that a reply carries.
namespace vantu {

enum class ErrorKind : std::uint8_t { NotFound, InvalidInput, Unauthorized, Conflict, Unavailable, Internal };

// Reply names: "not_found", "invalid_input", "unauthorized", "conflict", "unavailable", "internal".
std::string_view as_str(ErrorKind kind);

enum class ErrorDomain : std::uint8_t { Db, Query, Runtime, Types };

// "db", "query", "runtime", "types".
std::string_view as_str(ErrorDomain domain);

struct ErrorCode {
    ErrorDomain domain = ErrorDomain::Runtime;
    std::uint32_t code = 0;

    // "{domain}:{code}", e.g. "db:7".
    std::string to_string() const;

    bool operator==(const ErrorCode&) const = default;
};

// Key/value texts in insertion order.
struct Details {
    std::vector<std::pair<std::string, std::string>> entries;

    Details& add(std::string key, std::string value) {
        entries.emplace_back(std::move(key), std::move(value));
        return *this;
    }

    bool operator==(const Details&) const = default;
};

struct VantuError {
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
    std::optional<ErrorCode> code;
    std::optional<Details> details;

    // The message alone.
    const std::string& to_string() const { return message; }
    std::string debug() const;

    bool operator==(const VantuError&) const = default;
};

// {"kind": reply name, "message": text, "code": "db:7" or null,
//  "details": {key: value, ...} or null}; the ordered form keeps that order.
void to_json(nlohmann::json& j, const VantuError& e);
void to_json(nlohmann::ordered_json& j, const VantuError& e);

}  // namespace vantu
