#pragma once

// Which relations may join which records: the fixed allowlist between entity
// kinds, the extra rules that packs declare, the `dependency_kind` metadata of
// `depends_on` edges and the namespace check that hides foreign records.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/storage/entity.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/event.hpp"

namespace vantu {

// One end of an edge rule: the record's substrate and its kind name.
struct EdgeEndpoint {
    enum class Substrate : std::uint8_t { Entity, Note };

    Substrate substrate = Substrate::Entity;
    std::string kind;

    static EdgeEndpoint entity(std::string kind) { return {Substrate::Entity, std::move(kind)}; }
    static EdgeEndpoint note(std::string kind) { return {Substrate::Note, std::move(kind)}; }

    bool operator==(const EdgeEndpoint&) const = default;
};

// A relation that a pack allows between two kinds of records.
struct EdgeRule {
    EdgeEndpoint source;
    EdgeEndpoint target;
    EdgeRelation relation = EdgeRelation::Contains;

    bool operator==(const EdgeRule&) const = default;
};

// What an identifier was found to name: an entity, a note, an event, or
// nothing (monostate).
using ResolvedRecord = std::variant<std::monostate, Entity, Note, Event>;

// One row of the base allowlist; a source of "*" stands for any entity kind.
struct AllowlistRow {
    std::string_view source;
    EdgeRelation relation;
    std::string_view target;
};

// The base allowlist between entity kinds, in its fixed order.
std::span<const AllowlistRow> base_allowlist();

// True when a row of the base allowlist admits the triple. Kinds compare
// byte for byte.
bool base_allowlist_allows(std::string_view source_kind, EdgeRelation relation, std::string_view target_kind);

// True when some rule has the relation and endpoints matching the substrate and
// kind of both records. Absent, not-found and event records never match.
bool matches_edge_rules(std::span<const EdgeRule> rules, EdgeRelation relation,
                        const std::optional<ResolvedRecord>& source, const std::optional<ResolvedRecord>& target);

// The default dependency kind of a `depends_on` edge between two entity kinds,
// if the pair has one.
std::optional<std::string_view> default_dependency_kind(std::string_view source_kind, std::string_view target_kind);

// The metadata to store on a `depends_on` edge between two entities: an object
// without "dependency_kind" gets the pair's default added (absent metadata
// becomes an object holding only it); anything else is returned as given.
std::optional<nlohmann::json> parse_dependency_kind(std::string_view source_kind, std::string_view target_kind,
                                                    std::optional<nlohmann::json> metadata);

// Checks a "dependency_kind" key of the metadata, if there is one: only on
// `depends_on`, and only one of the five kinds.
std::expected<void, RuntimeError> check_dependency_kind(EdgeRelation relation,
                                                        const std::optional<nlohmann::json>& metadata);

// A record of another namespace is reported as not found.
std::expected<void, RuntimeError> check_same_namespace(std::string_view record_namespace,
                                                       std::string_view request_namespace);

}  // namespace vantu
