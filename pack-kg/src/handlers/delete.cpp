/*
 * Deletes one record named by id, choosing the operation by its kind. The kind comes from the
 * request or, when left out, is inferred from the resolved id; it then selects the edge, entity or
 * note path, while proposals and events are refused. Entities and notes that are absent or of
 * another kind than asked for end in a not-found error, so a success document for them means that
 * a record was deleted. Replies and errors repeat the id as the caller sent it, not its resolved
 * form.
 */
#include <optional>
#include <string>

#include "vantu/pack_kg/handlers.hpp"
#include "vantu/pack_kg/resolve.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;
using namespace json_record;

// read_params picks these by position, so their order must match the numbers used there.
constexpr Field kDeleteFields[] = {
    {"id", FieldType::Text, Presence::Required},
    {"kind", FieldType::Text},
    {"hard", FieldType::Bool},
};
constexpr RecordSpec kDeleteSpec{"DeleteParams", kDeleteFields};

struct DeleteParams {
    std::string id;
    std::optional<std::string> kind;
    bool hard = false;
};

std::expected<DeleteParams, RuntimeError> read_params(const json& params) {
    auto r = read_record(kDeleteSpec, params);
    if (!r) return std::unexpected(RuntimeError::invalid_input("bad params: " + r.error()));
    // A missing "hard" means false; "kind" stays empty when not sent, which is what later triggers
    // the inference.
    return DeleteParams{*r->text(0), r->text(1), r->boolean(2).value_or(false)};
}

json deleted_doc(bool deleted, const DeleteParams& p, json kind) {
    return json{{"deleted", deleted}, {"id", p.id}, {"kind", std::move(kind)}};
}

// A kind that was inferred is not reported: the reply then has null, so the caller can tell that
// none was sent.
json kind_as_sent(const DeleteParams& p) { return p.kind ? json(*p.kind) : json(nullptr); }

// "{what} {id as sent}" as not found.
RuntimeError missing(std::string_view what, const DeleteParams& p) {
    return RuntimeError::not_found(std::string(what) + " " + p.id);
}

std::expected<json, RuntimeError> delete_entity_record(const Runtime& rt, std::string_view ns, const DeleteParams& p,
                                                       const Uuid& id, const std::optional<std::string>& granular) {
    // The delete call is not given the kind, so a specific kind has to be compared first. On a
    // mismatch nothing is deleted, and the error names the requested kind, as if no such record
    // existed.
    if (granular) {
        auto entity = get_entity(rt, ns, id);
        if (!entity) return std::unexpected(std::move(entity.error()));
        if (entity->kind != *granular) return std::unexpected(missing(*granular, p));
    }
    auto deleted = delete_entity(rt, ns, id, p.hard);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // The delete can still find nothing, for instance when the record went away after the check
    // above; without a specific kind this is where an absent entity shows.
    if (!*deleted) return std::unexpected(missing("entity", p));
    return deleted_doc(true, p, kind_as_sent(p));
}

// The kind of the live note of the namespace with this id; a note of another
// namespace counts as absent.
std::expected<std::optional<std::string>, RuntimeError> live_note_kind(const Runtime& rt, std::string_view ns,
                                                                       const Uuid& id) {
    auto store = rt.note_store(ns);
    if (!store) return std::unexpected(std::move(store.error()));
    auto note = (*store)->get_note(id);
    if (!note) return std::unexpected(RuntimeError(note.error()));
    // An empty optional inside a successful result means no such note, which keeps absence apart
    // from a store error.
    if (!*note || (*note)->namespace_ != ns) return std::optional<std::string>{};
    return std::optional<std::string>((*note)->kind);
}

std::expected<json, RuntimeError> delete_note_record(const Runtime& rt, std::string_view ns, const DeleteParams& p,
                                                     const Uuid& id, const std::optional<std::string>& granular) {
    auto kind = live_note_kind(rt, ns, id);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // This comparison also covers an absent note, since an empty optional differs from a given
    // kind. The error thus names the kind asked for, and the next test handles absence when no
    // specific kind was given.
    if (granular && *kind != granular) return std::unexpected(missing(*granular, p));
    if (!*kind) return std::unexpected(missing("note", p));
    auto deleted = delete_note(rt, ns, id, p.hard);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (!*deleted) return std::unexpected(missing("note", p));
    return deleted_doc(true, p, kind_as_sent(p));
}

}  // namespace

std::expected<json, RuntimeError> handle_delete(const Runtime& runtime, std::string_view namespace_, const json& params,
                                                const RegisteredKinds& kinds) {
    auto p = read_params(params);
    if (!p) return std::unexpected(std::move(p.error()));
    std::optional<KindParam> kind;
    // The kind is parsed before the id is resolved, so an invalid kind is reported without looking
    // up the record.
    if (p->kind) {
        auto parsed = parse_kind_param(*p->kind, kinds);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        kind = std::move(*parsed);
    }
    auto id = resolve_record_id(runtime, namespace_, p->id);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!kind) {
        auto inferred = infer_record_kind(runtime, namespace_, p->id, *id);
        if (!inferred) return std::unexpected(std::move(inferred.error()));
        kind = std::move(*inferred);
    }

    switch (kind->substrate) {
        case KindParam::Substrate::Proposal:
            return std::unexpected(RuntimeError::invalid_input(
                "proposal events are immutable \u2014 use `withdraw` to rescind a proposal"));
        case KindParam::Substrate::Event: return std::unexpected(reject_event_mutation());
        // Differs from the other two paths: an edge that was not there gives a normal reply with
        // "deleted" false instead of a not-found error, and "kind" reads "edge" even if the caller
        // sent none.
        case KindParam::Substrate::Edge: {
            auto deleted = delete_edge(runtime, namespace_, *id, p->hard);
            if (!deleted) return std::unexpected(std::move(deleted.error()));
            return deleted_doc(*deleted, *p, "edge");
        }
        case KindParam::Substrate::Entity: return delete_entity_record(runtime, namespace_, *p, *id, kind->granular);
        case KindParam::Substrate::Note: return delete_note_record(runtime, namespace_, *p, *id, kind->granular);
    }
    // The cases above all return, so this is reached only by a substrate value that none of them
    // covers.
    return std::unexpected(RuntimeError::internal("delete: unknown substrate"));
}

}  // namespace vantu::kg
