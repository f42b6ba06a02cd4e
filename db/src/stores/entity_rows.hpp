// Row format, row reader and WHERE builder of the entity store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "stores/binding.hpp"
#include "vantu/storage/entity.hpp"

namespace vantu::stores {

inline constexpr const char* kEntityColumns =
    "id, namespace, kind, entity_type, name, description, properties, tags, created_at, updated_at, deleted_at, "
    "merged_into, merge_event_id";

std::expected<Entity, ErrorSource> read_entity_row(const Statement& row);

// Tags as a compact JSON array of strings ("[]" when empty).
std::expected<std::string, ErrorSource> tags_json(const std::vector<std::string>& tags);

// The prefix with "\", "%" and "_" escaped for LIKE ... ESCAPE '\', then "%".
std::string like_prefix_pattern(std::string_view prefix);

// " WHERE namespace = ?1 AND deleted_at IS NULL" and one condition per
// non-empty part of the filter, in the filter's order. A tags condition calls
// the case-folding SQL function, which the connection must have registered.
Where entity_filter_where_clause(std::string_view namespace_, const EntityFilter& filter);

}  // namespace vantu::stores
