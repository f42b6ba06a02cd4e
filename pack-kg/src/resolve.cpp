/*
 * Turns the text a caller gives for a record into its Uuid, and finds out which kind of record an
 * id belongs to. resolve_record_id picks one of three readings by the shape of the text: a
 * complete UUID, a hex prefix or an entity name. The helpers behind the last two search the
 * namespace and report a miss as an error, which names_no_single_record tells apart from other
 * failures. infer_record_kind starts from an id that is already resolved and probes for it.
 */
#include "vantu/pack_kg/resolve.hpp"

#include <fmt/format.h>

#include "kg_text.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"

namespace vantu::kg {

namespace {

std::expected<Uuid, RuntimeError> resolve_prefix(const Runtime& runtime, std::string_view namespace_,
                                                 std::string_view text) {
    auto found = find_record_by_prefix(runtime, namespace_, text, text);
    if (!found) return std::unexpected(std::move(found.error()));
    // The search worked but found nothing. This is InvalidInput whereas an unknown name gives
    // NotFound, so code that wants to catch a miss has to test for both kinds.
    if (!*found) return std::unexpected(RuntimeError::invalid_input(fmt::format("no record matches prefix: {}", text)));
    return **found;
}

// Only exact names count (ASCII letters without regard to case), however
// many other names begin with the same text; the store's newest-first order
// lists the ids of an ambiguous name.
std::expected<Uuid, RuntimeError> resolve_name(const Runtime& runtime, std::string_view namespace_,
                                               std::string_view text) {
    constexpr std::uint32_t kListed = 100;
    auto store = runtime.entity_store(namespace_);
    if (!store) return std::unexpected(store.error());
    EntityFilter filter;
    filter.name_equal = std::string(text);
    auto page = (*store)->query_entities(namespace_, filter, PageRequest{0, kListed});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    std::vector<Uuid> kept;
    for (const auto& e : page->items) {
        if (!e.deleted_at) kept.push_back(e.id);
    }
    if (kept.empty()) return std::unexpected(RuntimeError::not_found(fmt::format("entity not found: {}", text)));
    if (kept.size() == 1) return kept[0];
    std::uint64_t found = kept.size();
    // A full page may have cut the matches off, so the total then comes from a separate count.
    // With 3 live matches the message says 3 and lists 3 ids; with a full page it lists at most
    // 100 ids beside the counted total.
    if (page->items.size() == kListed) {
        auto all = (*store)->count_entities(namespace_, filter);
        if (!all) return std::unexpected(RuntimeError(all.error()));
        found = *all;
    }
    std::vector<std::string> shorts;
    for (const auto& id : kept) shorts.push_back(short_id(id));
    return std::unexpected(RuntimeError::ambiguous(
        fmt::format("ambiguous name {}: found {} entities [{}]", text, found, join(shorts, ", "))));
}

}  // namespace

std::expected<Uuid, RuntimeError> resolve_record_id(const Runtime& runtime, std::string_view namespace_,
                                                    std::string_view text) {
    // A complete UUID is returned without a lookup, so the record need not exist. Text that
    // is_hex_prefix accepts is not tried as a name afterwards, even when no record has that
    // prefix.
    if (auto id = parse_uuid_any(text)) return *id;
    if (is_hex_prefix(text)) return resolve_prefix(runtime, namespace_, text);
    return resolve_name(runtime, namespace_, text);
}

bool names_no_single_record(const RuntimeError& error) {
    switch (error.kind()) {
        case RuntimeError::Kind::NotFound:      // no entity of that name
        case RuntimeError::Kind::InvalidInput:  // no record with that prefix
        case RuntimeError::Kind::Ambiguous:
        case RuntimeError::Kind::AmbiguousPrefix: return true;
        default: return false;
    }
}

std::expected<KindParam, RuntimeError> infer_record_kind(const Runtime& runtime, std::string_view namespace_,
                                                         std::string_view id_text, const Uuid& record_id) {
    auto found = resolve_substrate(runtime, namespace_, record_id);
    if (!found) return std::unexpected(found.error());
    if (std::holds_alternative<Entity>(*found)) return KindParam{KindParam::Substrate::Entity, std::nullopt};
    if (std::holds_alternative<Note>(*found)) return KindParam{KindParam::Substrate::Note, std::nullopt};
    // Edges have a lookup of their own, reached once the id has proved to be neither an entity nor
    // a note.
    auto edge = get_edge_namespace(runtime, namespace_, record_id);
    if (!edge) return std::unexpected(edge.error());
    if (*edge) return KindParam{KindParam::Substrate::Edge, std::nullopt};
    return std::unexpected(RuntimeError::not_found(std::string(id_text)));
}

}  // namespace vantu::kg
