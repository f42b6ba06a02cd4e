/*
 * Creates one entity or note from a JSON request, along with its optional edges. The request
 * passes through key and kind checks, an optional validation hook and a typed read before the
 * record is written. The after-create hook, the search for similar entities and the edges follow
 * that write, and their failures are logged or listed in the result without undoing the record.
 * The params object is shared state on this path: the handler rewrites its kind fields so that the
 * hook and the typed read see the resolved kind.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../kg_text.hpp"
#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/link_params.hpp"
#include "vantu/pack_kg/record_json.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/pack.hpp"
#include "vantu/runtime/retrieval.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;
using namespace json_record;

constexpr std::string_view kCreateLogTarget = "vantu_pack_kg::handlers::create";

// The list is wider than the field table below: keys such as "title", "priority" and "due" are
// accepted here but not read by the handler itself, and reach a hook through params. "namespace"
// is not listed, so a request that sends it is refused; the handler adds that key itself after
// this check.
constexpr std::string_view kAllowed[] = {
    "kind",        "name",  "entity_kind", "note_kind", "entity_type", "content",
    "description", "tags",  "properties",  "salience",  "annotates",   "skip_dedup_check",
    "edges",       "title", "priority",    "status",    "assignee",    "due",
    "start",       "end",   "depends_on",
};

// The handler reads these by position, for example text(2) for the name and any(10) for the edges,
// so a new field belongs at the end unless those numbers change too.
constexpr Field kCreateFields[] = {
    {"kind", FieldType::Text, Presence::Required},
    {"entity_type", FieldType::Text},
    {"name", FieldType::Text},
    {"description", FieldType::Text},
    {"content", FieldType::Text},
    {"salience", FieldType::F64},
    {"annotates", FieldType::TextList},
    {"properties", FieldType::Any},
    {"tags", FieldType::TextList},
    {"skip_dedup_check", FieldType::Bool},
    {"edges", FieldType::Any},
};
// Unknown keys must be ignored here, because params still carries the hook's keys and the
// "namespace" added by the handler. Misspelt keys have been refused by then against kAllowed.
constexpr RecordSpec kCreateSpec{"CreateParams", kCreateFields, UnknownKeys::Ignore};

RuntimeError create_invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

// The new record's edges: each entry is written or reported on its own.
void write_edges(const Runtime& rt, std::string_view ns, const Uuid& from, const std::vector<EdgeSpec>& specs,
                 json& result) {
    // One bad entry does not stop the rest. Its error carries the index from the request, so with
    // three entries and the second one failing, "edges" has two items and "edge_errors" has one
    // with index 1.
    json written = json::array();
    json errors = json::array();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const EdgeSpec& spec = specs[i];
        auto fail = [&](const RuntimeError& e, bool with_relation) {
            json o{{"error", e.to_string()}, {"index", i}, {"target_id", spec.target_id}};
            if (with_relation) o["relation"] = spec.relation;
            errors.push_back(std::move(o));
        };
        auto target = resolve_record_id(rt, ns, spec.target_id);
        if (!target) {
            fail(target.error(), false);
            continue;
        }
        auto relation = parse_relation_param(spec.relation);
        if (!relation) {
            fail(relation.error(), true);
            continue;
        }
        const double weight = spec.weight.value_or(1.0);
        // The finiteness test is needed for NaN, which would pass both comparisons. The bounds
        // themselves are allowed: 0.0 and 1.0 are written, 1.2 is reported.
        if (!std::isfinite(weight) || weight < 0.0 || weight > 1.0) {
            fail(create_invalid("edge weight must be a finite number in [0.0, 1.0], got " + format_float(weight)),
                 true);
            continue;
        }
        // The runtime stores symmetric relations with the smaller id as source.
        auto edge = upsert_edge(rt, ns, from, *target, *relation, weight, std::nullopt);
        if (!edge) {
            fail(edge.error(), true);
            continue;
        }
        auto doc = edge_json(*edge);
        // By now the edge is stored and only its rendering has failed, so this entry does not mean
        // that the edge is absent.
        if (!doc) {
            errors.push_back(json{{"error", doc.error().to_string()}, {"index", i}});
            continue;
        }
        written.push_back(std::move(*doc));
    }
    result["edges"] = std::move(written);
    // "edges" is set even when nothing was written, while "edge_errors" appears only when an entry
    // failed.
    if (!errors.empty()) result["edge_errors"] = std::move(errors);
}

constexpr double kSimilarMinScore = 0.1;

void add_similar(const Runtime& rt, std::string_view ns, const Entity& entity, json& result) {
    HybridSearchRequest request;
    request.query_text = entity.name;
    request.kind = entity.kind;
    // One more than the three that are reported, since the new entity is already stored and may
    // take up a hit itself.
    request.limit = 4;
    // The common case, a name that no other entity has, is told without ranking.
    if (!hybrid_search_may_reach(rt, ns, request, entity.id, kSimilarMinScore)) return;
    auto hits = hybrid_search(rt, ns, request);
    // The entity exists at this point, so a failed search costs the caller the hint and not the
    // result.
    if (!hits) {
        log_warn(kCreateLogTarget, "dedup similarity search failed (entity already created)",
                 {{"id", format_uuid(entity.id)}, {"error", hits.error().to_string()}});
        return;
    }
    json similar = json::array();
    for (const auto& hit : *hits) {
        if (similar.size() == 3) break;
        if (hit.id == entity.id) continue;
        const double score = fixed_to_double(hit.score);
        // Written as a negated >= so that a NaN score is dropped as well; score < kSimilarMinScore
        // would let it through.
        if (!(score >= kSimilarMinScore)) continue;
        // JSON has no infinity, so an infinite score is given as null, as is a missing title.
        similar.push_back(json{{"id", format_uuid(hit.id)},
                               {"name", hit.title ? json(*hit.title) : json()},
                               {"score", std::isinf(score) ? json() : json(score)}});
    }
    if (!similar.empty()) result["similar_existing"] = std::move(similar);
}

}  // namespace

// Takes params by value because it rewrites them for the hook. Checks that can refuse the request
// come ahead of the write where possible, so a bad kind, key, edge list or annotation leaves no
// record behind.
std::expected<json, RuntimeError> handle_create(const Runtime& runtime, std::string_view namespace_, json params,
                                                const RegisteredKinds& kinds, const HookLookup& hooks) {
    // The order of the tests matters: looking up "kind" makes sense only once params is known to
    // be an object that contains it.
    if (!params.is_object() || !params.contains("kind") || !params["kind"].is_string())
        return std::unexpected(create_invalid("create requires 'kind'"));
    for (const auto& [key, value] : params.items()) {
        bool known = false;
        for (auto name : kAllowed) known = known || name == key;
        if (!known)
            return std::unexpected(
                create_invalid(fmt::format("create: unknown field `{}`; allowed: {}", key, join(kAllowed, ", "))));
    }
    auto kind = parse_kind_param(params["kind"].get<std::string>(), kinds);
    if (!kind) return std::unexpected(kind.error());
    using S = KindParam::Substrate;
    // Only entities and notes get past this switch. Edges and proposals are pointed to their own
    // operations, and events are turned away.
    switch (kind->substrate) {
        case S::Edge:
            return std::unexpected(
                create_invalid("kind=edge is not creatable via `create` \u2014 use `link` for edges"));
        case S::Event: return std::unexpected(reject_event_mutation());
        case S::Proposal:
            return std::unexpected(create_invalid(
                "kind=proposal is not creatable via `create` \u2014 use `propose` to create a proposal"));
        case S::Entity:
        case S::Note: break;
    }
    const bool is_entity = kind->substrate == S::Entity;
    std::string record_kind;
    if (is_entity) {
        std::optional<std::string> text;
        // A value that is not a string is passed over here and later overwritten with the resolved
        // kind.
        if (auto it = params.find("entity_kind"); it != params.end() && it->is_string()) text = it->get<std::string>();
        auto k = reconcile_entity_kind(kind->granular, text, kinds);
        if (!k) return std::unexpected(k.error());
        auto named = err_entity_kind_required(*k);
        if (!named) return std::unexpected(named.error());
        record_kind = *named;
    } else {
        std::optional<std::string> text;
        // An empty "note_kind" counts as not given, so the kind then comes from "kind" or from the
        // default.
        if (auto it = params.find("note_kind");
            it != params.end() && it->is_string() && !it->get<std::string>().empty())
            text = it->get<std::string>();
        auto k = reconcile_note_kind(kind->granular, text, kinds);
        if (!k) return std::unexpected(k.error());
        record_kind = default_note_kind(*k);
    }
    // The lookup itself may be unset, and it may have no hook for this kind; both leave hook null
    // and skip the two hook calls.
    std::shared_ptr<const NoteKindHook> hook = hooks ? hooks(record_kind) : nullptr;
    // Brings the request to one form. If "kind" named a specific note kind, it now says "note" and
    // "note_kind" holds that kind, so a hook need not know which way the caller wrote it.
    params["kind"] = is_entity ? "entity" : "note";
    params[is_entity ? "entity_kind" : "note_kind"] = record_kind;
    params["namespace"] = std::string(namespace_);
    if (hook) {
        auto ok = hook->validate(runtime, params);
        if (!ok) return std::unexpected(ok.error());
    }
    // Read after the hook has run, so the record is built from params as they stand after
    // validation.
    auto read = read_record(kCreateSpec, params);
    if (!read) return std::unexpected(create_invalid("bad params: " + read.error()));
    std::optional<std::vector<EdgeSpec>> edge_specs;
    // The edge list is decoded before the record is written: a malformed list refuses the whole
    // request, whereas a well-formed entry that cannot be written is merely reported by
    // write_edges.
    if (auto raw = read->any(10)) {
        auto specs = deserialize_edge_specs(*raw);
        if (!specs) return std::unexpected(create_invalid("bad params: " + specs.error()));
        edge_specs = std::move(*specs);
    }
    const std::string substrate = *read->text(0);
    if (substrate != "entity" && substrate != "note")
        return std::unexpected(create_invalid(fmt::format("unknown kind {}; valid: entity | note", substrate)));

    json result;
    Uuid new_id;
    std::optional<Entity> created_entity;
    if (substrate == "entity") {
        auto name = err_entity_name_required(read->text(2));
        if (!name) return std::unexpected(name.error());
        auto type = validate_entity_type(record_kind, read->text(1));
        if (!type) return std::unexpected(type.error());
        NewEntity ne;
        ne.kind = record_kind;
        ne.name = *name;
        ne.entity_type = *type;
        ne.description = read->text(3);
        ne.properties = read->any(7);
        ne.tags = read->texts(8).value_or(std::vector<std::string>{});
        auto entity = create_entity(runtime, namespace_, std::move(ne));
        if (!entity) return std::unexpected(entity.error());
        auto doc = entity_json(*entity);
        if (!doc) return std::unexpected(doc.error());
        result = render_record_timestamps(std::move(*doc));
        new_id = entity->id;
        // Setting created_entity is what switches on the similarity search, so skip_dedup_check
        // leaves it empty. The move must come last, after the document and the id have been taken
        // from the entity.
        if (!read->boolean(9).value_or(false)) created_entity = std::move(*entity);
    } else {
        auto content = err_note_content_required(read->text(4));
        if (!content) return std::unexpected(content.error());
        // Unlike edges, annotation targets are all resolved before the note is written, and one
        // that cannot be resolved fails the request.
        std::vector<Uuid> annotates;
        for (const auto& text : read->texts(6).value_or(std::vector<std::string>{})) {
            auto id = resolve_record_id(runtime, namespace_, text);
            if (!id) return std::unexpected(id.error());
            annotates.push_back(*id);
        }
        auto note = create_note(runtime, namespace_, record_kind, read->text(2), *content, read->f64(5), read->any(7),
                                std::move(annotates));
        if (!note) return std::unexpected(note.error());
        auto doc = note_json(*note);
        if (!doc) return std::unexpected(doc.error());
        result = lift_property_status(render_record_timestamps(std::move(*doc)));
        new_id = note->id;
    }
    // The record is already stored, so a failing hook is logged and the caller still gets the new
    // record.
    if (hook) {
        auto after = hook->after_create(runtime, new_id, params);
        if (!after)
            log_warn(kCreateLogTarget, "kind hook after_create failed (storage write already committed)",
                     {{"kind", record_kind}, {"id", format_uuid(new_id)}, {"error", after.error().to_string()}});
    }
    if (created_entity) add_similar(runtime, namespace_, *created_entity, result);
    // Edges need new_id and so come after the write. The request succeeds even if none of them
    // could be written; the caller has to look at "edge_errors".
    if (edge_specs && !edge_specs->empty()) write_edges(runtime, namespace_, new_id, *edge_specs, result);
    return result;
}

}  // namespace vantu::kg
