// The entity record: one row of `entities`, and the filter of entity queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/uuid.hpp"

namespace vantu {

struct Entity {
    Uuid id;
    std::string namespace_;  // owning namespace
    std::string kind;        // entity kind name
    std::optional<std::string> entity_type;
    std::string name;
    std::optional<std::string> description;
    std::optional<nlohmann::json> properties;
    std::vector<std::string> tags;  // in the order given
    std::int64_t created_at = 0;    // microseconds since the Unix epoch
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;  // absent while the entity is live
    std::optional<Uuid> merged_into;
    std::optional<Uuid> merge_event_id;

    friend bool operator==(const Entity&, const Entity&) = default;
};

// Conditions of entity queries; every part is optional and an empty list adds
// no condition.
struct EntityFilter {
    std::vector<Uuid> ids;                   // id is one of these
    std::vector<std::string> kinds;          // kind equals one of these exactly
    std::vector<std::string> entity_types;   // entity_type equals one of these exactly
    std::optional<std::string> name_prefix;  // name starts with this (ASCII letters without regard to case)
    std::optional<std::string> name_equal;   // name is this (ASCII letters without regard to case)
    std::vector<std::string> tags;           // some tag equals one of these, ignoring case
};

}  // namespace vantu
