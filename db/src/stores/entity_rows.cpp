/*
 * Turns rows of the entities table into Entity values and entity filters into WHERE texts with
 * bound values. Reading goes in two stages: the raw columns first, then the UUID and JSON texts,
 * where the first bad one ends the read with an error naming its column. Building a filter appends
 * conditions and values together, so the placeholder numbers follow the order in which values are
 * added.
 */
#include "stores/entity_rows.hpp"

#include <fmt/format.h>

#include "stores/casefold.hpp"
#include "stores/note_rows.hpp"
#include "vantu/db/uuid_column.hpp"

namespace vantu::stores {

namespace {

// A NULL column becomes an empty optional, while text that is no UUID is an error, so a damaged
// reference is not mistaken for a missing one.
std::expected<std::optional<Uuid>, ErrorSource> opt_uuid(const std::optional<std::string>& text, int index) {
    if (!text) return std::optional<Uuid>{};
    auto id = parse_uuid_any_form(*text);
    if (!id) return std::unexpected(conversion_error(index, id.error()));
    return std::optional<Uuid>(*id);
}

std::expected<std::vector<std::string>, ErrorSource> parse_tags(std::string_view text) {
    // 7 is the position of tags in kEntityColumns and has to move with it, as do the numbers in
    // read_entity_row.
    auto json = parse_json_column(text, 7);
    if (!json) return std::unexpected(json.error());
    if (!json->is_array()) return std::unexpected(conversion_error(7, "tags must be a JSON array of strings"));
    std::vector<std::string> tags;
    tags.reserve(json->size());
    for (const auto& tag : *json) {
        if (!tag.is_string()) return std::unexpected(conversion_error(7, "tags must be a JSON array of strings"));
        tags.push_back(tag.get<std::string>());
    }
    return tags;
}

}  // namespace

std::expected<Entity, ErrorSource> read_entity_row(const Statement& row) {
    Entity entity;
    std::string id, tags;
    std::optional<std::string> properties, merged_into, merge_event_id;
    RowFields fields(row);
    fields.text(0, id)
        .text(1, entity.namespace_)
        .text(2, entity.kind)
        .opt_text(3, entity.entity_type)
        .text(4, entity.name)
        .opt_text(5, entity.description)
        .opt_text(6, properties)
        .text(7, tags)
        .integer(8, entity.created_at)
        .integer(9, entity.updated_at)
        .opt_integer(10, entity.deleted_at)
        .opt_text(11, merged_into)
        .opt_text(12, merge_event_id);
    // One check covers the whole chain above and has to come before any of the values read there
    // is used.
    if (fields.error) return std::unexpected(std::move(*fields.error));

    auto parsed = parse_uuid_any_form(id);
    if (!parsed) return std::unexpected(conversion_error(0, parsed.error()));
    entity.id = *parsed;
    if (properties) {
        auto json = parse_json_column(*properties, 6);
        if (!json) return std::unexpected(json.error());
        entity.properties = std::move(*json);
    }
    auto tag_list = parse_tags(tags);
    if (!tag_list) return std::unexpected(tag_list.error());
    entity.tags = std::move(*tag_list);
    auto merged = opt_uuid(merged_into, 11);
    if (!merged) return std::unexpected(merged.error());
    entity.merged_into = *merged;
    auto merge_event = opt_uuid(merge_event_id, 12);
    if (!merge_event) return std::unexpected(merge_event.error());
    entity.merge_event_id = *merge_event;
    return entity;
}

std::expected<std::string, ErrorSource> tags_json(const std::vector<std::string>& tags) {
    return compact_json(nlohmann::json(tags));
}

std::string like_prefix_pattern(std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + 1);
    // For example "a_b" becomes "a\_b%", and an empty prefix becomes "%", which matches any name
    // that is not NULL. Going byte by byte does not disturb UTF-8, since the bytes of a multi-byte
    // character are never ASCII.
    for (char c : prefix) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Where entity_filter_where_clause(std::string_view namespace_, const EntityFilter& filter) {
    Where where;
    // With identifiers, the key finds the rows; the unary "+" keeps the planner
    // off the namespace index, which would read the whole namespace.
    where.sql = std::string(filter.ids.empty() ? " WHERE namespace = " : " WHERE +namespace = ") +
                where.add(SqlValue::text(std::string(namespace_))) + " AND deleted_at IS NULL";
    // An empty list adds no condition. With one namespace and two kinds, `first` is 2 and the text
    // gains " AND kind IN (?2, ?3)". `first` has to be taken before the values are pushed.
    auto in_list = [&](const char* column, const auto& values, auto to_text) {
        if (values.empty()) return;
        std::size_t first = where.params.size() + 1;
        for (const auto& v : values) where.params.push_back(SqlValue::text(to_text(v)));
        where.sql += fmt::format(" AND {} IN ({})", column, placeholder_list(first, values.size()));
    };
    auto same = [](const std::string& s) { return s; };
    in_list("id", filter.ids, [](const Uuid& id) { return format_uuid(id); });
    in_list("kind", filter.kinds, same);
    in_list("entity_type", filter.entity_types, same);
    if (filter.name_prefix) {
        where.sql += fmt::format(" AND name LIKE {} ESCAPE '\\'",
                                 where.add(SqlValue::text(like_prefix_pattern(*filter.name_prefix))));
    }
    // NOCASE equates only the ASCII letters, so unlike the tags comparison below it keeps "É" and
    // "é" apart.
    if (filter.name_equal)
        where.sql += fmt::format(" AND name = {} COLLATE NOCASE", where.add(SqlValue::text(*filter.name_equal)));
    // One shared tag is enough. A wanted "Graph" is bound as "graph", and a stored "GRAPH" is
    // folded to the same text by the SQL function. EXISTS keeps an entity with several matching
    // tags to a single result row.
    if (!filter.tags.empty()) {
        std::size_t first = where.params.size() + 1;
        for (const auto& tag : filter.tags) where.params.push_back(SqlValue::text(case_fold(tag)));
        where.sql += fmt::format(" AND EXISTS (SELECT 1 FROM json_each(tags) WHERE {}(json_each.value) IN ({}))",
                                 kCaseFoldFunction, placeholder_list(first, filter.tags.size()));
    }
    return where;
}

}  // namespace vantu::stores
