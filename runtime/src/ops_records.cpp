// Entity creation and lookup, the edge query and the record listings.

#include <algorithm>
#include <chrono>

#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

// Name and description are joined by one space: "Ada" and "engineer" give "Ada engineer". An
// absent or empty description gives the name alone, with no trailing space. The embedding and the
// body of the text row both use this text, so a change of format here affects both.
std::string entity_body_text(const std::string& name, const std::optional<std::string>& description) {
    if (!description || description->empty()) return name;
    return name + " " + *description;
}

// The kind is checked before an id is made or an embedding computed, so a refused kind writes
// nothing.
std::expected<Entity, RuntimeError> create_entity(const Runtime& rt, std::string_view ns, NewEntity input) {
    if (auto ok = rt.check_entity_kind(input.kind); !ok) return std::unexpected(std::move(ok.error()));

    Entity entity;
    entity.id = new_uuid_v4();
    entity.namespace_ = std::string(ns);
    entity.kind = std::move(input.kind);
    entity.name = std::move(input.name);
    entity.entity_type = std::move(input.entity_type);
    entity.description = std::move(input.description);
    entity.properties = std::move(input.properties);
    entity.tags = std::move(input.tags);
    // One clock reading serves both fields, so a new entity starts with equal creation and update
    // times.
    entity.created_at = entity.updated_at = now_micros();

    // The vector is computed before the write transaction opens; the entity,
    // its text row and its vector are one unit.
    auto vector = prepare_index_vector(rt, entity_body_text(entity.name, entity.description));
    if (!vector) return std::unexpected(std::move(vector.error()));
    // The stores are opened through tx rather than rt, so that the entity row and its index rows
    // belong to the same unit. A failing step leaves the lambda with an error before the next one
    // runs.
    return rt.write_unit([&](const Runtime& tx) -> std::expected<Entity, RuntimeError> {
        auto store = tx.entity_store(ns);
        if (!store) return std::unexpected(std::move(store.error()));
        if (auto written = (*store)->upsert_entity(entity); !written)
            return std::unexpected(RuntimeError(written.error()));
        if (auto indexed = write_entity_index(tx, ns, entity, std::move(*vector)); !indexed)
            return std::unexpected(std::move(indexed.error()));
        return entity;
    });
}

// The lookup has two layers: the outer result tells of a failing store, the inner optional of a
// missing row. Both end as errors, so a success always holds an entity.
std::expected<Entity, RuntimeError> get_entity(const Runtime& rt, std::string_view ns, const Uuid& id) {
    auto store = rt.entity_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto found = (*store)->get_entity(id);
    if (!found) return std::unexpected(RuntimeError(found.error()));
    if (!*found) return std::unexpected(RuntimeError::not_found("not found in this namespace"));
    // The row's own namespace is compared with the requested one before the entity is handed out;
    // finding the id is not enough.
    if (auto same = check_same_namespace((*found)->namespace_, ns); !same)
        return std::unexpected(std::move(same.error()));
    return std::move(**found);
}

// A single source or target becomes a list of one id; when absent, its list stays empty. Relations
// and weight bounds are passed on without a check.
EdgeFilter edge_filter_to_query(EdgeSelector selector) {
    EdgeFilter filter;
    if (selector.source) filter.source_ids.push_back(*selector.source);
    if (selector.target) filter.target_ids.push_back(*selector.target);
    filter.relations = std::move(selector.relations);
    filter.min_weight = selector.min_weight;
    filter.max_weight = selector.max_weight;
    return filter;
}

std::expected<Page<GraphEdge>, RuntimeError> query_edges(const Runtime& rt, std::string_view ns, EdgeSelector selector,
                                                         std::uint32_t limit) {
    auto store = rt.graph_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    // A limit of 0 becomes 1 and one of 5000 becomes 1000. The page starts at offset 0, so a
    // selector that matches more than 1000 edges does not yield the rest.
    const std::uint32_t effective = std::clamp<std::uint32_t>(limit, 1, 1000);
    // Ascending creation time means that a cut-off page holds the oldest matching edges.
    auto page =
        (*store)->query_edges(edge_filter_to_query(std::move(selector)),
                              {EdgeSortKey{EdgeSortField::CreatedAt, SortDirection::Asc}}, PageRequest{0, effective});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    return std::move(*page);
}

std::expected<Page<Note>, RuntimeError> list_notes(const Runtime& rt, std::string_view ns,
                                                   const std::optional<std::string>& kind, std::uint32_t limit,
                                                   std::uint32_t offset) {
    auto store = rt.note_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    // The limit goes to the store as given, without the clamp that query_edges applies.
    auto page = (*store)->query_notes(ns, kind, PageRequest{offset, limit});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    return std::move(*page);
}

std::expected<Page<Entity>, RuntimeError> list_entities(const Runtime& rt, std::string_view ns,
                                                        const std::optional<std::string>& kind,
                                                        const std::optional<std::string>& entity_type,
                                                        std::uint32_t limit, std::uint32_t offset) {
    EntityFilter filter;
    if (kind) filter.kinds.push_back(*kind);
    if (entity_type) filter.entity_types.push_back(*entity_type);
    auto store = rt.entity_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto page = (*store)->query_entities(ns, filter, PageRequest{offset, limit});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    return std::move(*page);
}

// Offset comes before limit here, the reverse of list_notes and list_entities; both are integers,
// so swapped arguments would still compile.
std::expected<Page<Event>, RuntimeError> list_events(const Runtime& rt, std::string_view ns, const EventFilter& filter,
                                                     std::uint64_t offset, std::uint32_t limit) {
    auto store = rt.event_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto page = (*store)->query_events(filter, PageRequest{offset, limit});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    return std::move(*page);
}

}  // namespace vantu
