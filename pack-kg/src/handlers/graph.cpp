// The graph walks: `neighbors` lists the records one live edge away from a
// record, `traverse` walks breadth first from several start records. Both read
// only, stay inside the caller's namespace and hand back a JSON array.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vantu/pack_kg/graph_params.hpp"
#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;

// A walk goes at most this many edges deep ...
constexpr std::uint64_t kMaxDepth = 10;
constexpr std::uint64_t kDefaultDepth = 3;
// ... and lists at most this many records per start record, itself included.
constexpr std::uint32_t kMaxWalkRecords = 10'000;

RuntimeError graph_bad_params(const std::string& message) {
    return RuntimeError::invalid_input("bad params: " + message);
}

std::expected<std::optional<std::vector<EdgeRelation>>, RuntimeError> parse_relations(
    const std::optional<std::vector<std::string>>& texts) {
    // No list and an empty list are kept apart: the first gives an empty optional, the second an
    // optional holding an empty vector, and the store receives that difference.
    if (!texts) return std::nullopt;
    std::vector<EdgeRelation> out;
    out.reserve(texts->size());
    for (const auto& text : *texts) {
        auto relation = parse_relation_param(text);
        // The first word that does not parse fails the whole request; it is not dropped from the
        // filter.
        if (!relation) return std::unexpected(relation.error());
        out.push_back(*relation);
    }
    return out;
}

struct Label {
    std::string name;
    std::string kind;
};

// What the namespace's entities and notes say about the records a walk reached.
struct RecordFacts {
    // An id that the entity store reports lands in one of these two. An id in neither was not
    // recognised as an entity, and callers still list it, without a label unless the note lookup
    // supplies one.
    std::unordered_map<Uuid, Label> labels;
    std::unordered_set<Uuid> deleted_entities;
};

// The labels that a store reports for the ids; a store that cannot be
// opened or read is that error, not a store without those records.
template <class Store, class Lookup>
std::expected<std::vector<RecordLabel>, RuntimeError> record_labels(
    const std::expected<std::shared_ptr<Store>, RuntimeError>& store, Lookup lookup) {
    if (!store) return std::unexpected(store.error());
    auto labels = lookup(**store);
    if (!labels) return std::unexpected(RuntimeError(labels.error()));
    return std::move(*labels);
}

// Labels (name and kind) of the live entities among the ids and the ids of
// the deleted ones; with `notes`, the live notes without an entity label get
// their name, or their kind in brackets when the name is blank.
std::expected<RecordFacts, RuntimeError> record_facts(const Runtime& rt, std::string_view ns, std::vector<Uuid> ids,
                                                      bool notes) {
    // Sorting comes first because std::unique removes only neighbouring repeats: b, a, b becomes
    // a, b, b and then a, b. The list is this function's own copy, so the caller's order is
    // untouched.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    RecordFacts facts;
    // With nothing to look up, no store is opened, so a walk without results cannot fail here.
    if (ids.empty()) return facts;
    auto entities =
        record_labels(rt.entity_store(ns), [&](EntityStore& store) { return store.entity_labels(ns, ids); });
    if (!entities) return std::unexpected(std::move(entities.error()));
    for (RecordLabel& found : *entities) {
        if (found.deleted)
            facts.deleted_entities.insert(found.id);
        else
            facts.labels[found.id] = Label{found.name.value_or(std::string()), std::move(found.kind)};
    }
    if (!notes) return facts;
    // Leaves for the note store just the ids that the entity store did not report. Deleted
    // entities are taken out too, so that none of them can pick up a label as a note.
    std::erase_if(ids,
                  [&](const Uuid& id) { return facts.labels.contains(id) || facts.deleted_entities.contains(id); });
    if (ids.empty()) return facts;
    auto note_labels = record_labels(rt.note_store(ns), [&](NoteStore& store) { return store.note_labels(ns, ids); });
    if (!note_labels) return std::unexpected(std::move(note_labels.error()));
    for (RecordLabel& found : *note_labels) {
        // The text to show must be built before the kind is moved into the label below. A note of
        // kind "memo" with the name "  " is shown as "[memo]".
        const bool named = found.name && !trim_unicode_whitespace(*found.name).empty();
        std::string shown = named ? *found.name : "[" + found.kind + "]";
        facts.labels[found.id] = Label{std::move(shown), std::move(found.kind)};
    }
    return facts;
}

void put_label(json& doc, const RecordFacts& facts, const Uuid& id) {
    auto it = facts.labels.find(id);
    // Without a label the "kind" and "name" keys are left out of the document altogether, not set
    // to null.
    if (it == facts.labels.end()) return;
    doc["kind"] = it->second.kind;
    doc["name"] = it->second.name;
}

// Whether the id names a record of the namespace, asked once per distinct id.
class EndpointCheck {
public:
    EndpointCheck(const Runtime& rt, std::string_view ns) : rt_(rt), ns_(ns) {}
    std::expected<bool, RuntimeError> operator()(const Uuid& id) {
        if (auto it = known_.find(id); it != known_.end()) return it->second;
        auto found = resolve_endpoint(rt_, ns_, id);
        // Only answers are remembered, both true and false. An error is passed on without being
        // stored, so asking again would repeat the lookup.
        if (found) known_.emplace(id, *found);
        return found;
    }

private:
    // The runtime is held by reference and the namespace as a view, so both must outlive this
    // object. It is meant for the span of one request, as its answers are not refreshed.
    const Runtime& rt_;
    std::string_view ns_;
    std::unordered_map<Uuid, bool> known_;
};

}  // namespace

// Resolves the id, asks the graph store for the edges around it, then labels the hits from the
// entity and note stores. The parameters and relation words are checked before the graph store is
// opened.
std::expected<json, RuntimeError> handle_neighbors(const Runtime& runtime, std::string_view namespace_,
                                                   const json& params) {
    auto p = read_neighbors_params(params);
    if (!p) return std::unexpected(graph_bad_params(p.error()));
    auto id = resolve_record_id(runtime, namespace_, p->id);
    if (!id) return std::unexpected(id.error());
    auto relations = parse_relations(p->relations);
    if (!relations) return std::unexpected(relations.error());
    NeighborQuery query{parse_direction(p->direction), std::move(*relations), p->min_weight, p->limit};

    auto exists = resolve_endpoint(runtime, namespace_, *id);
    if (!exists) return std::unexpected(exists.error());
    // An id that resolves but names no record of the namespace gives an empty array, not an error.
    if (!*exists) return json::array();
    auto store = runtime.graph_store(namespace_);
    if (!store) return std::unexpected(store.error());
    auto hits = (*store)->neighbors(*id, query);
    if (!hits) return std::unexpected(RuntimeError(hits.error()));

    // Hits may repeat an id when several edges lead to the same record; record_facts removes the
    // repeats from this list while the hits keep theirs, one row per edge.
    std::vector<Uuid> ids;
    ids.reserve(hits->size());
    for (const auto& hit : *hits) ids.push_back(hit.id);
    auto facts = record_facts(runtime, namespace_, std::move(ids), true);
    if (!facts) return std::unexpected(std::move(facts.error()));

    json out = json::array();
    for (const auto& hit : *hits) {
        // The graph store can still list an edge to a deleted entity, so such rows are dropped
        // here. They are not replaced by further hits, so the result may be shorter than the
        // requested limit.
        if (facts->deleted_entities.contains(hit.id)) continue;
        json row = {{"edge_id", format_uuid(hit.edge_id)},
                    {"id", format_uuid(hit.id)},
                    {"relation", relation_name(hit.relation)},
                    {"weight", hit.weight}};
        put_label(row, *facts, hit.id);
        out.push_back(std::move(row));
    }
    return out;
}

// Resolves the start records, has the store walk the distinct ones in one request, and then builds
// the reply in request order. Any start text that fails to resolve fails the request, while one
// that resolves to no record is skipped.
std::expected<json, RuntimeError> handle_traverse(const Runtime& runtime, std::string_view namespace_,
                                                  const json& params) {
    auto p = read_traverse_params(params);
    if (!p) return std::unexpected(graph_bad_params(p.error()));
    const std::uint64_t max_depth = p->max_depth.value_or(kDefaultDepth);
    // A depth above the cap is refused and not lowered: 10 passes and 11 is an error. This differs
    // from the record limit below, which is cut down without a message.
    if (max_depth > kMaxDepth)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("max_depth {} exceeds the depth cap of {}; ask for a smaller depth", max_depth, kMaxDepth)));

    std::vector<Uuid> resolved;
    resolved.reserve(p->roots.size());
    for (const auto& text : p->roots) {
        auto id = resolve_record_id(runtime, namespace_, text);
        if (!id) return std::unexpected(id.error());
        resolved.push_back(*id);
    }
    auto relations = parse_relations(p->relations);
    if (!relations) return std::unexpected(relations.error());

    // Start records in request order, repeats kept; the store walks each
    // distinct one once.
    std::vector<Uuid> roots;
    std::vector<Uuid> distinct;
    std::unordered_set<Uuid> walked_once;
    EndpointCheck names_record(runtime, namespace_);
    for (const Uuid& id : resolved) {
        auto found = names_record(id);
        if (!found) return std::unexpected(found.error());
        if (!*found) continue;
        // The insert reports whether the id is new. For the starts A, B, A the store gets A, B,
        // while roots keeps A, B, A and the reply can hold A twice.
        if (walked_once.insert(id).second) distinct.push_back(id);
        roots.push_back(id);
    }
    // Must be tested before the store is asked, so that no walk is requested without a start
    // record.
    if (roots.empty()) return json::array();

    const bool include_roots = p->include_roots.value_or(true);
    // Leaves room for the start record in the total: 9,999 further records when it is included,
    // 10,000 when it is not.
    const std::uint32_t cap = kMaxWalkRecords - (include_roots ? 1 : 0);
    TraversalRequest request;
    request.roots = std::move(distinct);
    request.direction = parse_direction(p->direction);
    request.max_depth = max_depth;
    request.relations = std::move(*relations);
    request.min_weight = p->min_weight;
    // A missing limit becomes the cap, 50 stays 50, and 20,000 is cut to 9,999 or 10,000 depending
    // on include_roots.
    request.limit = std::min(p->limit.value_or(cap), cap);
    request.include_roots = include_roots;

    auto store = runtime.graph_store(namespace_);
    if (!store) return std::unexpected(store.error());
    auto walked = (*store)->traverse(request);
    if (!walked) return std::unexpected(RuntimeError(walked.error()));

    // Holds pointers into walked, which must therefore stay alive and unchanged until the reply is
    // built. If a start came back in more than one path, emplace would keep the first.
    std::unordered_map<Uuid, const TraversalPath*> by_root;
    std::vector<Uuid> reached;
    for (const auto& path : *walked) {
        by_root.emplace(path.root_id, &path);
        for (const auto& step : path.nodes) reached.push_back(step.id);
    }
    // Notes are not looked up here, in contrast to the neighbour listing, so a note reached by the
    // walk appears without a "kind" or "name". Deleted entities are still found and removed below.
    auto facts = record_facts(runtime, namespace_, std::move(reached), false);
    if (!facts) return std::unexpected(std::move(facts.error()));

    json out = json::array();
    for (const Uuid& root : roots) {
        auto it = by_root.find(root);
        // The store need not return a path for a start record; such a start is left out of the
        // reply.
        if (it == by_root.end()) continue;
        json nodes = json::array();
        for (const auto& step : it->second->nodes) {
            if (facts->deleted_entities.contains(step.id)) continue;
            // "via_edge" is null for a step that the store reports without an edge.
            json node = {{"depth", step.depth},
                         {"id", format_uuid(step.id)},
                         {"via_edge", step.via_edge ? json(format_uuid(*step.via_edge)) : json(nullptr)}};
            put_label(node, *facts, step.id);
            nodes.push_back(std::move(node));
        }
        // A start whose nodes were all dropped, or that had none, gets no entry at all, so the
        // reply may have fewer entries than the request had starts.
        if (nodes.empty()) continue;
        // The nodes are moved, but the path itself is only read, so a repeated start can be built
        // again from the same path. The total weight is the store's figure for the path and is not
        // recomputed after nodes are dropped.
        out.push_back(
            {{"nodes", std::move(nodes)}, {"root_id", format_uuid(root)}, {"total_weight", it->second->total_weight}});
    }
    return out;
}

}  // namespace vantu::kg
