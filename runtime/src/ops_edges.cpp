// Edge upsert, link validation and the lookups they rest on.

#include <cmath>
#include <fmt/format.h>

#include "vantu/storage/event_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

// The entity store serves every namespace; this name only opens it.
constexpr std::string_view kEntityStoreName = "local";

bool is_entity(const ResolvedRecord& r) { return std::holds_alternative<Entity>(r); }
bool is_note(const ResolvedRecord& r) { return std::holds_alternative<Note>(r); }
bool is_event(const ResolvedRecord& r) { return std::holds_alternative<Event>(r); }
// The empty alternative is how resolve_substrate says that no entity, note or event of the
// namespace has the id.
bool is_missing(const ResolvedRecord& r) { return std::holds_alternative<std::monostate>(r); }

RuntimeError invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

// A missing endpoint: InvalidInput `edge_message` when the id names a live
// edge of the namespace, else NotFound "link {role} {id} not found in namespace".
RuntimeError missing_endpoint(const Runtime& rt, std::string_view ns, const Uuid& id, std::string_view role,
                              const std::string& edge_message) {
    auto edge = get_edge_namespace(rt, ns, id);
    // A failed edge lookup takes the place of both messages, so a storage error is not reported as
    // a missing endpoint.
    if (!edge) return std::move(edge.error());
    if (*edge) return invalid(edge_message);
    return RuntimeError::not_found(fmt::format("link {} {} not found in namespace", role, format_uuid(id)));
}

// The source has to be a note, while the target may be an entity, note, event or edge; its type
// does not matter, so the yes or no of resolve_endpoint is enough. The source is checked first and
// is the one reported when both ends are bad.
std::expected<void, RuntimeError> validate_annotates(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                     const Uuid& target) {
    auto src = resolve_substrate(rt, ns, source);
    if (!src) return std::unexpected(std::move(src.error()));
    const std::string not_note = fmt::format("annotates source {} must be a note", format_uuid(source));
    if (is_missing(*src)) return std::unexpected(missing_endpoint(rt, ns, source, "source", not_note));
    if (!is_note(*src)) return std::unexpected(invalid(not_note));
    auto found = resolve_endpoint(rt, ns, target);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::unexpected(
            RuntimeError::not_found(fmt::format("link target {} not found in namespace", format_uuid(target))));
    return {};
}

// Checks run from existence to events to kinds, and the later steps rely on the earlier ones.
// Rules from rt.edge_rules() are not consulted, so only the base table can admit a pair of
// entities.
std::expected<void, RuntimeError> validate_supersedes(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                      const Uuid& target) {
    const std::string s = format_uuid(source);
    const std::string t = format_uuid(target);
    auto src = resolve_substrate(rt, ns, source);
    if (!src) return std::unexpected(std::move(src.error()));
    if (is_missing(*src))
        return std::unexpected(missing_endpoint(
            rt, ns, source, "source", fmt::format("supersedes source {} must be a note or entity (got edge)", s)));
    auto dst = resolve_substrate(rt, ns, target);
    if (!dst) return std::unexpected(std::move(dst.error()));
    if (is_missing(*dst))
        return std::unexpected(missing_endpoint(
            rt, ns, target, "target", fmt::format("supersedes target {} must be a note or entity (got edge)", t)));

    if (is_event(*src))
        return std::unexpected(invalid(fmt::format("supersedes does not apply to events; source {} is an event", s)));
    if (is_event(*dst))
        return std::unexpected(invalid(fmt::format("supersedes does not apply to events; target {} is an event", t)));
    if (is_entity(*src) && is_entity(*dst)) {
        const std::string& sk = std::get<Entity>(*src).kind;
        const std::string& tk = std::get<Entity>(*dst).kind;
        // The table has a row for concept to concept but none for project to project, so the
        // second is refused although both kinds are equal.
        if (base_allowlist_allows(sk, EdgeRelation::Supersedes, tk)) return {};
        return std::unexpected(invalid(fmt::format(
            "({}) -[supersedes]-> ({}) is not in the base endpoint allowlist; supersedes requires same-kind entity "
            "endpoints",
            sk, tk)));
    }
    // Two notes may be linked whatever their kinds. Past this line one end is an entity and the
    // other a note, so the source's type also settles the target's in the message.
    if (is_note(*src) && is_note(*dst)) return {};
    const bool entity_source = is_entity(*src);
    return std::unexpected(invalid(
        fmt::format("supersedes endpoints must be the same substrate (note→note or entity→entity); got source={} ({}) "
                    "target={} ({})",
                    s, entity_source ? "entity" : "note", t, entity_source ? "note" : "entity")));
}

std::expected<void, RuntimeError> validate_generic(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                   const Uuid& target, EdgeRelation relation) {
    auto src = resolve_substrate(rt, ns, source);
    if (!src) return std::unexpected(std::move(src.error()));
    auto dst = resolve_substrate(rt, ns, target);
    if (!dst) return std::unexpected(std::move(dst.error()));

    const auto as_option = [](const ResolvedRecord& r) {
        return is_missing(r) ? std::optional<ResolvedRecord>() : std::optional<ResolvedRecord>(r);
    };
    const std::vector<EdgeRule> rules = rt.edge_rules();
    // The runtime's rules come first because they can admit notes, which the entity test below
    // would refuse. A match ends the check without consulting the base table.
    if (matches_edge_rules(rules, relation, as_option(*src), as_option(*dst))) return {};

    const std::string_view rel = as_str(relation);
    const auto check_end = [&](const ResolvedRecord& r, const Uuid& id,
                               std::string_view role) -> std::expected<void, RuntimeError> {
        const std::string must = fmt::format(
            "link {} {} must be an entity for relation {} (only `annotates` crosses "
            "substrates)",
            role, format_uuid(id), rel);
        // `must` is also the text used when the missing id turns out to name an edge; an id that
        // names nothing gets the NotFound wording.
        if (is_missing(r)) return std::unexpected(missing_endpoint(rt, ns, id, role, must));
        if (!is_entity(r)) return std::unexpected(invalid(must));
        return {};
    };
    if (auto ok = check_end(*src, source, "source"); !ok) return ok;
    if (auto ok = check_end(*dst, target, "target"); !ok) return ok;

    // std::get cannot throw here, since both ends have just passed check_end; moved above those
    // checks it would throw on a note.
    const std::string& sk = std::get<Entity>(*src).kind;
    const std::string& tk = std::get<Entity>(*dst).kind;
    // For DependsOn, service to dataset passes by the base table, while dataset to service has no
    // row and needs a runtime rule.
    if (base_allowlist_allows(sk, relation, tk)) return {};
    return std::unexpected(invalid(fmt::format(
        "({}) -[{}]-> ({}) is not in the base endpoint allowlist; use pack EDGE_RULES to extend the allowlist", sk, rel,
        tk)));
}

}  // namespace

// Tries entities, then notes, then events, and stops at the first hit. A note or event of another
// namespace counts as absent. Finding nothing is a successful, empty answer; an error means that a
// lookup failed.
std::expected<ResolvedRecord, RuntimeError> resolve_substrate(const Runtime& rt, std::string_view ns, const Uuid& id) {
    auto entity = get_entity(rt, ns, id);
    if (entity) return ResolvedRecord(std::move(*entity));
    const auto kind = entity.error().kind();
    // These two error kinds mean that the id is no entity of this namespace, so the search goes
    // on. Other errors end it, or a failing entity store would be mistaken for a missing record.
    if (kind != RuntimeError::Kind::NotFound && kind != RuntimeError::Kind::NamespaceMismatch)
        return std::unexpected(std::move(entity.error()));

    auto notes = rt.note_store(ns);
    if (!notes) return std::unexpected(std::move(notes.error()));
    auto note = (*notes)->get_note(id);
    if (!note) return std::unexpected(RuntimeError(note.error()));
    if (*note && (*note)->namespace_ == ns) return ResolvedRecord(std::move(**note));

    auto events = rt.event_store(ns);
    if (!events) return std::unexpected(std::move(events.error()));
    auto event = (*events)->get_event(id);
    if (!event) return std::unexpected(RuntimeError(event.error()));
    if (*event && (*event)->namespace_ == ns) return ResolvedRecord(std::move(**event));
    return ResolvedRecord();
}

// Wider than resolve_substrate in that an edge counts too. The graph store is asked only when no
// record was found, and both an empty result and a NotFound error from it mean false.
std::expected<bool, RuntimeError> resolve_endpoint(const Runtime& rt, std::string_view ns, const Uuid& id) {
    auto record = resolve_substrate(rt, ns, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!is_missing(*record)) return true;
    auto edge = get_edge_namespace(rt, ns, id);
    if (edge) return edge->has_value();
    if (edge.error().kind() == RuntimeError::Kind::NotFound) return false;
    return std::unexpected(std::move(edge.error()));
}

std::expected<std::optional<GraphEdge>, RuntimeError> get_edge_namespace(const Runtime& rt, std::string_view ns,
                                                                         const Uuid& id) {
    auto store = rt.graph_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto edge = (*store)->get_edge(id);
    if (!edge) return std::unexpected(RuntimeError(edge.error()));
    // An absent edge comes back as an empty optional, not as an error, which lets missing_endpoint
    // tell the wrong sort of id from an unknown one.
    return std::move(*edge);
}

// Returns the ids that are deleted, not those that remain. The result is a set, so the order of
// `ids` and its duplicates are lost.
std::expected<std::unordered_set<Uuid>, RuntimeError> filter_deleted_entities(const Runtime& rt,
                                                                              const std::vector<Uuid>& ids) {
    std::unordered_set<Uuid> deleted;
    if (ids.empty()) return deleted;
    const auto fail = [](const RuntimeError& error) {
        log_error("vantu::runtime", "deleted-entity lookup failed", {{"error", error.to_string()}});
        return std::unexpected(error);
    };
    auto store = rt.entity_store(kEntityStoreName);
    if (!store) return fail(store.error());
    auto found = (*store)->deleted_entity_ids(ids);
    if (!found) return fail(RuntimeError(found.error()));
    deleted.insert(found->begin(), found->end());
    return deleted;
}

// Runtime rules are read only by validate_generic, so they cannot widen annotates or supersedes.
// Nothing is written here; edge_row runs this before it builds a row.
std::expected<void, RuntimeError> validate_link(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                const Uuid& target, EdgeRelation relation) {
    switch (relation) {
        case EdgeRelation::Annotates: return validate_annotates(rt, ns, source, target);
        case EdgeRelation::Supersedes: return validate_supersedes(rt, ns, source, target);
        default: return validate_generic(rt, ns, source, target, relation);
    }
}

namespace {

// The edge row to write for a link: checked, in symmetric order, with the
// dependency kind completed, a fresh id and the current time.
std::expected<GraphEdge, RuntimeError> edge_row(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                const Uuid& target, EdgeRelation relation, double weight,
                                                std::optional<nlohmann::json> metadata) {
    if (auto ok = validate_link(rt, ns, source, target, relation); !ok) return std::unexpected(std::move(ok.error()));

    Uuid from = source;
    Uuid to = target;
    // Validation has used the caller's order; only then are the ends sorted. For a symmetric
    // relation the smaller id becomes the source, so linking a to b and linking b to a lead to one
    // natural key instead of two.
    if (is_symmetric(relation) && to < from) std::swap(from, to);

    if (relation == EdgeRelation::DependsOn) {
        // validate_link hands back no records, so both ends are read again for their kinds.
        auto src = resolve_substrate(rt, ns, from);
        if (!src) return std::unexpected(std::move(src.error()));
        auto dst = resolve_substrate(rt, ns, to);
        if (!dst) return std::unexpected(std::move(dst.error()));
        // A runtime rule can admit a dependency that involves notes; it gets no default, as the
        // defaults are looked up by entity kinds.
        if (is_entity(*src) && is_entity(*dst))
            metadata =
                parse_dependency_kind(std::get<Entity>(*src).kind, std::get<Entity>(*dst).kind, std::move(metadata));
    }
    // Runs for every relation and after the default is filled in, so a stray dependency_kind on
    // another relation is refused too.
    if (auto ok = check_dependency_kind(relation, metadata); !ok) return std::unexpected(std::move(ok.error()));

    GraphEdge edge;
    // The id is new even if the link exists already; which row the store ends up with is learned
    // from read_back.
    edge.id = new_uuid_v4();
    edge.namespace_ = std::string(ns);
    edge.source_id = from;
    edge.target_id = to;
    edge.relation = relation;
    edge.weight = weight;
    edge.created_at = edge.updated_at = now_micros();
    edge.metadata = std::move(metadata);
    return edge;
}

// The live row under the edge's natural key, as stored.
std::expected<GraphEdge, RuntimeError> read_back(const Runtime& rt, std::string_view ns, const GraphEdge& edge,
                                                 std::string_view operation) {
    // Looks up by source, target and relation, not by edge.id, because the stored row need not
    // carry the id just made. The ends must come from the built row, whose order may differ from
    // the caller's.
    auto page = query_edges(
        rt, ns, EdgeSelector{edge.source_id, edge.target_id, {edge.relation}, std::nullopt, std::nullopt}, 1);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->items.empty())
        return std::unexpected(RuntimeError::internal(
            fmt::format("{} succeeded but natural-key lookup for ({}, {}, {}) returned nothing", operation,
                        format_uuid(edge.source_id), format_uuid(edge.target_id), as_str(edge.relation))));
    return std::move(page->items.front());
}

}  // namespace

std::expected<GraphEdge, RuntimeError> upsert_edge(const Runtime& rt, std::string_view ns, const Uuid& source,
                                                   const Uuid& target, EdgeRelation relation, double weight,
                                                   std::optional<nlohmann::json> metadata) {
    // NaN makes both comparisons false, so the finiteness test is what stops it. The bounds
    // themselves are allowed: 0.0 and 1.0 pass, 1.2 does not.
    if (!std::isfinite(weight) || weight < 0.0 || weight > 1.0)
        return std::unexpected(
            invalid(fmt::format("edge weight must be finite and in [0.0, 1.0], got {}", format_float(weight))));
    auto edge = edge_row(rt, ns, source, target, relation, weight, std::move(metadata));
    if (!edge) return std::unexpected(std::move(edge.error()));
    auto store = rt.graph_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    if (auto written = (*store)->upsert_edge(*edge); !written) return std::unexpected(RuntimeError(written.error()));
    return read_back(rt, ns, *edge, "upsert_edge");
}

// The rows are all built before the single store call, so a spec refused by the namespace tests or
// by edge_row fails the batch with nothing written.
std::expected<std::vector<GraphEdge>, RuntimeError> upsert_edges(const Runtime& rt, std::string_view ns,
                                                                 const std::vector<LinkSpec>& specs) {
    std::vector<GraphEdge> rows;
    for (const LinkSpec& spec : specs) {
        if (auto parsed = Namespace::parse(spec.namespace_); !parsed)
            return std::unexpected(invalid("invalid namespace: " + parsed.error().to_string()));
        if (spec.namespace_ != ns) return std::unexpected(invalid("LinkSpec namespace does not match token namespace"));
        auto edge = edge_row(rt, ns, spec.source, spec.target, spec.relation, spec.weight, spec.metadata);
        if (!edge) return std::unexpected(std::move(edge.error()));
        rows.push_back(std::move(*edge));
    }
    // No specs means an empty result without opening the graph store.
    if (rows.empty()) return rows;
    auto store = rt.graph_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    if (auto written = (*store)->upsert_edges(rows); !written) return std::unexpected(RuntimeError(written.error()));
    std::vector<GraphEdge> stored;
    // One row is returned for each spec, in the order given, and two specs with the same natural
    // key look up the same row. An error in this loop comes after the store has accepted the
    // write.
    for (const auto& edge : rows) {
        auto row = read_back(rt, ns, edge, "upsert_edges");
        if (!row) return std::unexpected(std::move(row.error()));
        stored.push_back(std::move(*row));
    }
    return stored;
}

}  // namespace vantu
