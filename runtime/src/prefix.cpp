/*
 * Resolves a shortened hexadecimal identifier to one full record UUID by querying the entity,
 * note, event and edge stores in turn. The search stops once two matches are known, since that
 * already proves the prefix ambiguous. The outcome is an empty optional for no match, the UUID for
 * one, and an error listing the candidates for more.
 */
#include "vantu/runtime/prefix.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vantu/db/uuid_column.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/try.hpp"

namespace vantu {

// Needs at least eight hexadecimal digits in either case. There is no upper limit, and a dash
// makes the text fail.
bool is_hex_prefix(std::string_view text) {
    if (text.size() < 8) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The lookups use id_start alone; prefix serves only to echo the text in the ambiguity error.
std::expected<std::optional<Uuid>, RuntimeError> find_record_by_prefix(const Runtime& runtime,
                                                                       std::string_view namespace_,
                                                                       std::string_view prefix,
                                                                       std::string_view id_start) {
    // Live entities, live notes, events, edges (deleted ones too), in this
    // order; each store reads a range of its identifier key. Two matches
    // settle the answer.
    constexpr std::uint32_t kEnough = 2;
    using Ids = std::expected<std::vector<std::string>, RuntimeError>;
    // A table that the database lacks holds no match.
    auto lift = [](auto ids) -> Ids {
        // The missing table is recognized by the wording of the database error, so this test
        // depends on that text. Other errors are passed on.
        if (!ids && ids.error().to_string().find("no such table") != std::string::npos)
            return std::vector<std::string>{};
        if (!ids) return std::unexpected(RuntimeError(ids.error()));
        return std::move(*ids);
    };
    // Wrapped as callables so that a store is opened only when the loop reaches it.
    const std::function<Ids()> sources[] = {
        [&]() -> Ids {
            VANTU_LET(store, runtime.entity_store(namespace_));
            return lift(store->ids_with_prefix(namespace_, id_start, kEnough));
        },
        [&]() -> Ids {
            VANTU_LET(store, runtime.note_store(namespace_));
            return lift(store->ids_with_prefix(namespace_, id_start, kEnough));
        },
        [&]() -> Ids { return lift(runtime.event_ids_with_prefix(namespace_, id_start, kEnough)); },
        [&]() -> Ids {
            // The graph query takes no namespace argument; the namespace is given when the store
            // is opened.
            VANTU_LET(store, runtime.graph_store(namespace_));
            return lift(store->ids_with_prefix(id_start, kEnough));
        },
    };
    std::vector<std::string> found;
    for (const auto& source : sources) {
        VANTU_LET(ids, source());
        for (auto& id : ids) found.push_back(std::move(id));
        // Checked after a whole batch, so up to three matches can be collected: one entity
        // followed by two notes, for example.
        if (found.size() >= kEnough) break;
    }
    if (found.empty()) return std::optional<Uuid>{};
    if (found.size() == 1) {
        auto id = parse_uuid_any_form(found[0]);
        // A stored identifier that does not parse is an internal error here, because there is no
        // other candidate to return.
        if (!id) return std::unexpected(RuntimeError::internal(fmt::format("stored UUID is invalid: {}", id.error())));
        return std::optional<Uuid>(*id);
    }
    std::vector<Uuid> ids;
    for (const auto& text : found) {
        // Unparsable identifiers are left out of the list, but the answer remains ambiguous
        // because the count was settled above.
        if (auto id = parse_uuid_any_form(text)) ids.push_back(*id);
    }
    return std::unexpected(RuntimeError(RuntimeError::AmbiguousPrefix{std::string(prefix), std::move(ids)}));
}

}  // namespace vantu
