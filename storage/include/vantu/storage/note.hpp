// The note record: one row of `notes`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vantu/types/uuid.hpp"

namespace vantu {

struct Note {
    Uuid id;
    std::string namespace_;  // owning namespace
    std::string kind;        // note kind name
    std::string status;      // lifecycle status; "deleted" after a soft delete
    std::optional<std::string> name;
    std::string content;
    std::optional<double> salience;
    std::optional<double> decay_factor;
    std::optional<std::int64_t> expires_at;  // microseconds since the Unix epoch
    std::optional<nlohmann::json> properties;
    std::int64_t created_at = 0;  // microseconds since the Unix epoch
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;  // present only on soft-deleted rows

    friend bool operator==(const Note&, const Note&) = default;
};

}  // namespace vantu
