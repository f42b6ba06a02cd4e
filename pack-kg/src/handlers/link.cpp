/*
 * Creates graph edges, either one from separate arguments or a batch from a links value. The
 * handler reads the arguments into a record addressed by slot number, and the presence of the
 * links slot picks the path. Both paths resolve the two ids, parse the relation and check weight
 * and metadata before an upsert. The batch path also drops repeated entries through a set of keys
 * shared across the request, then either writes the rest in one call or writes entry by entry and
 * collects failures.
 */
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "../kg_text.hpp"
#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/link_params.hpp"
#include "vantu/pack_kg/record_json.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/link_rules.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;
using namespace json_record;

// Slots are positions in this table: source_id is 0, weight 3, verbose 6, links 7 and atomic 8.
// The code below reads by those numbers, so insert new fields at the end or renumber each access.
constexpr Field kLinkFields[] = {
    {"source_id", FieldType::Text}, {"target_id", FieldType::Text}, {"relation", FieldType::Text},
    {"weight", FieldType::F64},     {"metadata", FieldType::Any},   {"dependency_kind", FieldType::Text},
    {"verbose", FieldType::Bool},   {"links", FieldType::Any},      {"atomic", FieldType::Bool},
};
constexpr RecordSpec kLinkSpec{"LinkParams", kLinkFields};
// The refusal text in link_bulk spells this number out, so change both together.
constexpr std::size_t kMaxLinks = 1000;

RuntimeError link_invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

// An absent weight becomes 1.0, and both ends of the range are accepted. The finiteness test is
// needed for NaN, which compares false against both bounds and would otherwise pass.
std::expected<double, RuntimeError> checked_weight(std::optional<double> weight) {
    const double w = weight.value_or(1.0);
    if (!std::isfinite(w) || w < 0.0 || w > 1.0)
        return std::unexpected(
            link_invalid("edge weight must be a finite number in [0.0, 1.0], got " + format_float(w)));
    return w;
}

// Relations whose two ends can be exchanged without changing the meaning. prepare uses this to
// give both directions one key, link_one to answer in the caller's order.
bool symmetric(EdgeRelation r) { return r == EdgeRelation::CompetesWith || r == EdgeRelation::ComposedWith; }

std::expected<json, RuntimeError> edge_doc(const GraphEdge& edge) { return edge_json(edge); }

// The refusal of a relation that the edge rules do not allow between two
// entities, naming the relations they do allow.
RuntimeError relation_refusal(const Runtime& rt, std::string_view ns, const Uuid& source, const Uuid& target,
                              EdgeRelation relation) {
    // The refusal text needs both entity kinds, so both are loaded here. If either load fails,
    // that error is returned in place of the refusal.
    auto s = get_entity(rt, ns, source);
    if (!s) return s.error();
    auto t = get_entity(rt, ns, target);
    if (!t) return t.error();
    return link_invalid(invalid_relation_text(relation, s->kind, t->kind));
}

std::expected<json, RuntimeError> link_one(const Runtime& rt, std::string_view ns, const Record& p) {
    // Missing arguments are reported before any id is looked up, and these checks make the
    // dereferences of slots 0 to 2 below valid.
    if (!p.text(0)) return std::unexpected(link_invalid("link requires source_id (or links for bulk)"));
    if (!p.text(1)) return std::unexpected(link_invalid("link requires target_id (or links for bulk)"));
    if (!p.text(2)) return std::unexpected(link_invalid("link requires relation (or links for bulk)"));
    auto source = resolve_record_id(rt, ns, *p.text(0));
    if (!source) return std::unexpected(source.error());
    auto target = resolve_record_id(rt, ns, *p.text(1));
    if (!target) return std::unexpected(target.error());
    auto weight = checked_weight(p.f64(3));
    if (!weight) return std::unexpected(weight.error());
    auto relation = parse_relation_param(*p.text(2));
    if (!relation) return std::unexpected(relation.error());
    auto metadata = check_metadata_object(p.any(4), p.text(5));
    if (!metadata) return std::unexpected(metadata.error());
    auto edge = upsert_edge(rt, ns, *source, *target, *relation, *weight, std::move(*metadata));
    if (!edge) {
        // The endpoint refusal is recognised by its wording, so this text must stay in step with
        // the runtime's message. Other errors pass through unchanged.
        if (edge.error().kind() == RuntimeError::Kind::InvalidInput &&
            edge.error().to_string().find("not in the base endpoint allowlist") != std::string::npos)
            return std::unexpected(relation_refusal(rt, ns, *source, *target, *relation));
        return std::unexpected(edge.error());
    }
    auto doc = edge_doc(*edge);
    if (!doc) return std::unexpected(doc.error());
    // The returned edge may hold the ends of a symmetric relation in the other order, so the reply
    // is overwritten with the order the caller gave.
    if (symmetric(*relation)) {
        (*doc)["source_id"] = format_uuid(*source);
        (*doc)["target_id"] = format_uuid(*target);
    }
    return doc;
}

// One bulk entry after its texts are resolved. For a symmetric relation the smaller id is already
// the source.
struct Prepared {
    Uuid source;
    Uuid target;
    EdgeRelation relation;
    double weight = 1.0;
    std::optional<json> metadata;
};

// Resolves one entry; none for a duplicate of an earlier entry.
std::expected<std::optional<Prepared>, RuntimeError> prepare(const Runtime& rt, std::string_view ns,
                                                             const BulkLinkEntry& entry,
                                                             std::unordered_set<std::string>& seen) {
    // Resolving comes before the duplicate test, so two different texts that lead to the same
    // record count as the same end.
    auto source = resolve_record_id(rt, ns, entry.source_id);
    if (!source) return std::unexpected(source.error());
    auto target = resolve_record_id(rt, ns, entry.target_id);
    if (!target) return std::unexpected(target.error());
    auto relation = parse_relation_param(entry.relation);
    if (!relation) return std::unexpected(relation.error());
    Prepared p{*source, *target, *relation};
    // With ids A < B, a symmetric entry B to A is turned into A to B and so collides with an
    // earlier A to B. Other relations keep their direction and stay distinct.
    if (symmetric(p.relation) && p.target < p.source) std::swap(p.source, p.target);
    // The key leaves out weight and metadata: A to B at 0.2 followed by the same link at 0.9 keeps
    // 0.2 and skips the second. A duplicate returns here, before its own weight and metadata are
    // checked.
    if (!seen.insert(format_uuid(p.source) + "|" + format_uuid(p.target) + "|" + relation_name(p.relation)).second)
        return std::optional<Prepared>{};
    auto weight = checked_weight(entry.weight);
    if (!weight) return std::unexpected(weight.error());
    p.weight = *weight;
    auto metadata = check_metadata_object(entry.metadata, entry.dependency_kind);
    if (!metadata) return std::unexpected(metadata.error());
    p.metadata = std::move(*metadata);
    return p;
}

std::expected<json, RuntimeError> link_bulk(const Runtime& rt, std::string_view ns, const Record& p) {
    // Dereferenced below without a test because handle_link comes here only when slot 7 is
    // present.
    const auto raw_links = p.any(7);
    // Checked on the raw array, before entries are parsed: 1000 entries pass and 1001 are refused.
    // A value that is not an array goes on to the deserializer.
    if (raw_links->is_array() && raw_links->size() > kMaxLinks)
        return std::unexpected(link_invalid("bulk link limited to 1000 entries per request"));
    auto entries = deserialize_bulk_links(*raw_links);
    if (!entries) return std::unexpected(link_invalid("bad params: " + entries.error()));
    const std::vector<BulkLinkEntry> links = entries->value_or(std::vector<BulkLinkEntry>{});
    const bool atomic = p.boolean(8).value_or(true);
    const bool verbose = p.boolean(6).value_or(false);
    std::unordered_set<std::string> seen;
    std::size_t skipped = 0;
    json edges = json::array();
    json errors = json::array();
    std::vector<GraphEdge> written;
    // The first entry that fails to prepare ends the request before upsert_edges is reached, so no
    // edge has been written by then.
    if (atomic) {
        std::vector<LinkSpec> specs;
        for (const auto& entry : links) {
            auto prepared = prepare(rt, ns, entry, seen);
            if (!prepared) return std::unexpected(prepared.error());
            if (!*prepared)
                ++skipped;
            else
                specs.push_back(LinkSpec{std::string(ns), (*prepared)->source, (*prepared)->target,
                                         (*prepared)->relation, (*prepared)->weight, (*prepared)->metadata});
        }
        auto stored = upsert_edges(rt, ns, specs);
        if (!stored) return std::unexpected(stored.error());
        written = std::move(*stored);
    } else {
        for (std::size_t i = 0; i < links.size(); ++i) {
            auto prepared = prepare(rt, ns, links[i], seen);
            // A value holding an empty optional marks a duplicate. A preparation error instead
            // falls through into edge below, so it is reported the same way as a failed write.
            if (prepared && !*prepared) {
                ++skipped;
                continue;
            }
            std::expected<GraphEdge, RuntimeError> edge =
                prepared ? upsert_edge(rt, ns, (*prepared)->source, (*prepared)->target, (*prepared)->relation,
                                       (*prepared)->weight, (*prepared)->metadata)
                         : std::unexpected(prepared.error());
            if (!edge) {
                // The index is the position in the submitted list, skipped entries included. For a
                // good entry, its duplicate and a bad one, the reply has index 2, with attempted
                // 3, created 1, skipped 1 and failed 1.
                errors.push_back(json{{"error", edge.error().to_string()}, {"index", i}});
                continue;
            }
            written.push_back(std::move(*edge));
        }
    }
    for (const auto& edge : written) {
        auto doc = edge_doc(edge);
        if (!doc) return std::unexpected(doc.error());
        edges.push_back(std::move(*doc));
    }
    // The created count is the number of edges the upserts returned. The failed count can be above
    // zero only without atomic, since the atomic branch returns at its first error.
    json result{
        {"attempted", links.size()}, {"created", written.size()}, {"skipped", skipped}, {"failed", errors.size()}};
    if (!atomic) result["errors"] = std::move(errors);
    if (verbose) result["edges"] = std::move(edges);
    return result;
}

}  // namespace

std::expected<json, RuntimeError> handle_link(const Runtime& runtime, std::string_view namespace_, const json& params) {
    auto p = read_record(kLinkSpec, params);
    if (!p) return std::unexpected(link_invalid("bad params: " + p.error()));
    // When links is present the single-edge arguments are not read, even if they were sent too.
    if (p->has(7)) return link_bulk(runtime, namespace_, *p);
    return link_one(runtime, namespace_, *p);
}

}  // namespace vantu::kg
