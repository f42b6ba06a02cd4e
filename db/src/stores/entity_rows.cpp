#include "stores/entity_rows.hpp"

#include <fmt/format.h>

#include "stores/casefold.hpp"
#include "stores/note_rows.hpp"
#include "vantu/db/uuid_column.hpp"

namespace vantu::stores {

namespace {

std::expected<std::optional<Uuid>, ErrorSource> opt_uuid(const std::optional<std::string>& text, int index) {
    if (!text) return std::optional<Uuid>{};
    auto id = parse_uuid_any_form(*text);
    if (!id) return std::unexpected(conversion_error(index, id.error()));
    return std::optional<Uuid>(*id);
}

std::expected<std::vector<std::string>, ErrorSource> parse_tags(std::string_view text) {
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
    auto id_text = row.text(0);
    if (!id_text) return std::unexpected(id_text.error());
    auto ns = row.text(1);
    if (!ns) return std::unexpected(ns.error());
    auto kind = row.text(2);
    if (!kind) return std::unexpected(kind.error());
    auto entity_type = row.opt_text(3);
    if (!entity_type) return std::unexpected(entity_type.error());
    auto name = row.text(4);
    if (!name) return std::unexpected(name.error());
    auto description = row.opt_text(5);
    if (!description) return std::unexpected(description.error());
    auto props = row.opt_text(6);
    if (!props) return std::unexpected(props.error());
    auto tags_text = row.text(7);
    if (!tags_text) return std::unexpected(tags_text.error());
    auto created = row.integer(8);
    if (!created) return std::unexpected(created.error());
    auto updated = row.integer(9);
    if (!updated) return std::unexpected(updated.error());
    auto deleted = row.opt_integer(10);
    if (!deleted) return std::unexpected(deleted.error());
    auto merged_text = row.opt_text(11);
    if (!merged_text) return std::unexpected(merged_text.error());
    auto event_text = row.opt_text(12);
    if (!event_text) return std::unexpected(event_text.error());

    Entity entity;
    auto id = parse_uuid_any_form(*id_text);
    if (!id) return std::unexpected(conversion_error(0, id.error()));
    entity.id = *id;
    if (*props) {
        auto json = parse_json_column(**props, 6);
        if (!json) return std::unexpected(json.error());
        entity.properties = std::move(*json);
    }
    auto tags = parse_tags(*tags_text);
    if (!tags) return std::unexpected(tags.error());
    auto merged_into = opt_uuid(*merged_text, 11);
    if (!merged_into) return std::unexpected(merged_into.error());
    auto merge_event = opt_uuid(*event_text, 12);
    if (!merge_event) return std::unexpected(merge_event.error());

    entity.namespace_ = std::move(*ns);
    entity.kind = std::move(*kind);
    entity.entity_type = std::move(*entity_type);
    entity.name = std::move(*name);
    entity.description = std::move(*description);
    entity.tags = std::move(*tags);
    entity.created_at = *created;
    entity.updated_at = *updated;
    entity.deleted_at = *deleted;
    entity.merged_into = *merged_into;
    entity.merge_event_id = *merge_event;
    return entity;
}

std::expected<std::string, ErrorSource> tags_json(const std::vector<std::string>& tags) {
    return compact_json(nlohmann::json(tags));
}

std::string like_prefix_pattern(std::string_view prefix) {
    std::string out;
    out.reserve(prefix.size() + 1);
    for (char c : prefix) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Where entity_filter_where_clause(std::string_view namespace_, const EntityFilter& filter) {
    Where where;
    where.sql = " WHERE namespace = " + where.add(SqlValue::text(std::string(namespace_))) + " AND deleted_at IS NULL";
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
    if (!filter.tags.empty()) {
        std::size_t first = where.params.size() + 1;
        for (const auto& tag : filter.tags) where.params.push_back(SqlValue::text(case_fold(tag)));
        where.sql += fmt::format(" AND EXISTS (SELECT 1 FROM json_each(tags) WHERE {}(json_each.value) IN ({}))",
                                 kCaseFoldFunction, placeholder_list(first, filter.tags.size()));
    }
    return where;
}

}  // namespace vantu::stores
