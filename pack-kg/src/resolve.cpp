#include "vantu/pack_kg/resolve.hpp"

#include <fmt/format.h>

#include "kg_text.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"

namespace vantu::kg {

namespace {

struct PrefixTable {
    std::string_view table;
    bool live_only;
};

constexpr PrefixTable kPrefixTables[] = {
    {"entities", true},
    {"notes", true},
    {"events", false},
    {"graph_edges", false},
};

bool is_prefix_text(std::string_view text) {
    if (text.size() < 8) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::expected<Uuid, RuntimeError> resolve_prefix(const Runtime& runtime, std::string_view namespace_,
                                                 std::string_view text) {
    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(reader.error()));
    const std::string pattern = fmt::format("{}%", text);
    std::vector<std::string> matches;
    for (const auto& t : kPrefixTables) {
        SqlStatement stmt{fmt::format("SELECT id FROM {} WHERE id LIKE ?1 AND namespace = ?2{} LIMIT 2", t.table,
                                      t.live_only ? " AND deleted_at IS NULL" : ""),
                          {SqlValue::text(pattern), SqlValue::text(std::string(namespace_))},
                          std::string("resolve_prefix")};
        auto rows = (*reader)->query_all(std::move(stmt));
        if (!rows) {
            if (rows.error().to_string().find("no such table") != std::string::npos) continue;
            return std::unexpected(RuntimeError(rows.error()));
        }
        for (const auto& row : *rows) {
            if (row.columns.empty()) continue;
            if (const std::string* id = row[0].as_text()) matches.push_back(*id);
        }
        if (matches.size() > 1) break;
    }
    if (matches.empty())
        return std::unexpected(RuntimeError::invalid_input(fmt::format("no record matches prefix: {}", text)));
    if (matches.size() == 1) {
        auto id = parse_uuid_any(matches[0]);
        if (!id)
            return std::unexpected(
                RuntimeError::internal(fmt::format("stored UUID is invalid: {}", id.error().to_string())));
        return *id;
    }
    std::vector<Uuid> ids;
    for (const auto& m : matches) {
        if (auto id = parse_uuid_any(m)) ids.push_back(*id);
    }
    return std::unexpected(RuntimeError(RuntimeError::AmbiguousPrefix{std::string(text), std::move(ids)}));
}

std::expected<Uuid, RuntimeError> resolve_name(const Runtime& runtime, std::string_view namespace_,
                                               std::string_view text) {
    auto store = runtime.entity_store(namespace_);
    if (!store) return std::unexpected(store.error());
    EntityFilter filter;
    filter.name_prefix = std::string(text);
    auto page = (*store)->query_entities(namespace_, filter, PageRequest{0, 100});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    const std::string wanted = ascii_lower(text);
    std::vector<Uuid> kept;
    for (const auto& e : page->items) {
        if (!e.deleted_at && ascii_lower(e.name) == wanted) kept.push_back(e.id);
    }
    if (kept.empty()) return std::unexpected(RuntimeError::not_found(fmt::format("entity not found: {}", text)));
    if (kept.size() == 1) return kept[0];
    std::vector<std::string> shorts;
    for (const auto& id : kept) shorts.push_back(short_id(id));
    return std::unexpected(RuntimeError::ambiguous(
        fmt::format("ambiguous name {}: found {} entities [{}]", text, kept.size(), join(shorts, ", "))));
}

}  // namespace

std::expected<Uuid, RuntimeError> resolve_record_id(const Runtime& runtime, std::string_view namespace_,
                                                    std::string_view text) {
    if (auto id = parse_uuid_any(text)) return *id;
    if (is_prefix_text(text)) return resolve_prefix(runtime, namespace_, text);
    return resolve_name(runtime, namespace_, text);
}

std::expected<KindParam, RuntimeError> infer_record_kind(const Runtime& runtime, std::string_view namespace_,
                                                         std::string_view id_text, const Uuid& record_id) {
    auto found = resolve_substrate(runtime, namespace_, record_id);
    if (!found) return std::unexpected(found.error());
    if (std::holds_alternative<Entity>(*found)) return KindParam{KindParam::Substrate::Entity, std::nullopt};
    if (std::holds_alternative<Note>(*found)) return KindParam{KindParam::Substrate::Note, std::nullopt};
    auto edge = get_edge_namespace(runtime, namespace_, record_id);
    if (!edge) return std::unexpected(edge.error());
    if (*edge) return KindParam{KindParam::Substrate::Edge, std::nullopt};
    return std::unexpected(RuntimeError::not_found(std::string(id_text)));
}

}  // namespace vantu::kg
