/*
 * Stores one note of kind "memory" from JSON arguments and answers with its id and stored figures.
 * handle_remember reads the parameters, fills in defaults, checks the values and resolves source
 * and model through the runtime; the note is created only after all of that has succeeded. The
 * namespace's vector indexes are then dropped and warmed again, in that order, because they lack
 * the new note. With a source given, the id of the edge to it is looked up last and added to the
 * answer.
 */
#include "vantu/pack_memory/remember.hpp"

#include <cctype>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "vantu/db/sql.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/pack_memory/memory_pack.hpp"
#include "vantu/pack_memory/recall.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/text.hpp"

namespace vantu::memory {

namespace {

using nlohmann::json;
using namespace json_record;

// Key::field and read_remember_params both address these rows by position, so a row can't be moved
// without changing them too.
constexpr Field kFields[] = {
    {"content", FieldType::Text, Presence::Required},
    {"memory_type", FieldType::Text},
    {"salience", FieldType::F64},
    {"decay_factor", FieldType::F64},
    {"source_id", FieldType::Text},
    {"tags", FieldType::TextList},
    {"embedding_model", FieldType::Text},
};
constexpr RecordSpec kSpec{"RememberParams", kFields};

// The keys an object may use, in the order the refusal of an unknown key
// lists them, with the field each fills.
struct Key {
    std::string_view name;
    // Index into kFields. Two names with the same index are aliases, as decay and decay_factor are
    // with 3.
    std::size_t field;
};
constexpr Key kKeys[] = {
    {"content", 0}, {"memory_type", 1}, {"salience", 2}, {"decay", 3},           {"decay_factor", 3},
    {"source", 4},  {"source_id", 4},   {"tags", 5},     {"embedding_model", 6},
};

// The object form key by key in ascending order, so that the first fault met
// is the one reported; other values go to the plain reader.
std::expected<Record, std::string> read_fields(const json& value) {
    if (!value.is_object()) return read_record(kSpec, value);
    Record record(std::size(kFields));
    bool seen[std::size(kFields)] = {};
    for (const auto& [name, member] : value.items()) {
        const Key* key = nullptr;
        for (const Key& k : kKeys)
            if (k.name == name) key = &k;
        if (key == nullptr) {
            std::vector<std::string_view> names;
            for (const Key& k : kKeys) names.push_back(k.name);
            return std::unexpected(fmt::format("unknown field `{}`, expected {}", name, expected_names(names)));
        }
        const Field& field = kFields[key->field];
        // Aliases share one slot, so an object with both decay and decay_factor is refused. The
        // message gives the name from kFields, here decay_factor, whichever spelling came second.
        if (seen[key->field]) return std::unexpected(fmt::format("duplicate field `{}`", field.name));
        // Set before the null test below, so a null under one alias still blocks the other:
        // {"source": null, "source_id": "x"} is a duplicate.
        seen[key->field] = true;
        // Null for an optional field means the same as leaving it out. content is required, so its
        // null goes on to the type check.
        if (member.is_null() && field.presence == Presence::Optional) continue;
        if (auto err = check_type(field.type, member)) return std::unexpected(*err);
        record.set(key->field, member);
    }
    if (!seen[0]) return std::unexpected(std::string("missing field `content`"));
    return record;
}

RuntimeError invalid(std::string text) { return RuntimeError::invalid_input(std::move(text)); }

// Tries the text as a full UUID first and looks it up as a hex prefix only if that fails. A full
// UUID is returned without any lookup, so its existence is not established here.
std::expected<Uuid, RuntimeError> resolve_source(const Runtime& runtime, std::string_view namespace_,
                                                 const std::string& text) {
    if (auto id = parse_uuid_any_form(text)) return *id;
    if (!is_hex_prefix(text))
        return std::unexpected(
            invalid(fmt::format("source_id {} is not a valid UUID or 8-char short ID", input_excerpt(text))));
    auto found = find_record_by_prefix(runtime, namespace_, text, text);
    if (!found) return std::unexpected(std::move(found.error()));
    // The lookup has two layers: an outer error means it failed, an empty inner value that it ran
    // and matched nothing.
    if (!*found)
        return std::unexpected(
            invalid(fmt::format("source_id {}: no record matches this prefix", input_excerpt(text))));
    return **found;
}

// Starts a background load for each model whose index is neither loaded nor
// already being warmed, once the runtime's writes are committed: a load
// started before would read the corpus without the new note, and its index
// would be dropped by the invalidation at the commit.
void rewarm_memory_ann(const MemoryPack& pack, const Runtime& runtime, std::string_view namespace_,
                       const std::optional<std::string>& embedding_model) {
    // Without a named model, the indexes of all registered models are warmed.
    std::vector<std::string> models =
        embedding_model ? std::vector<std::string>{*embedding_model} : runtime.registered_embedding_models();
    // The closure may run after this function has returned, so it owns copies of the namespace and
    // the model names. The pack is held by reference and must still exist at the commit.
    auto warm = [&pack, ns = std::string(namespace_), models = std::move(models)] {
        for (const std::string& model : models) {
            if (model.empty()) continue;
            pack.schedule_memory_ann_warm(ns, model);
        }
    };
    // An open scope means the writes are not committed yet, so the warm waits for that. Without
    // one it can run at once.
    if (WriteScope* scope = runtime.scope())
        scope->after_commit(std::move(warm));
    else
        warm();
}

// JSON has no NaN or infinity, so such a value is reported as null, like an absent one.
json finite_or_null(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

}  // namespace

std::expected<RememberParams, std::string> read_remember_params(const json& value) {
    auto r = read_fields(value);
    if (!r) return std::unexpected(std::move(r.error()));
    // Filled by position: the order of these arguments has to match the members of RememberParams,
    // and each number the row in kFields.
    return RememberParams{*r->text(0), r->text(1), r->f64(2), r->f64(3), r->text(4), r->texts(5), r->text(6)};
}

std::expected<json, RuntimeError> handle_remember(const MemoryPack& pack, const Runtime& runtime, json arguments,
                                                  std::string_view namespace_) {
    auto params = read_remember_params(arguments);
    if (!params) return std::unexpected(invalid(std::move(params.error())));

    // Trimming serves this test only; the content is stored with its outer whitespace.
    if (trim_unicode_whitespace(params->content).empty()) return std::unexpected(invalid("content must not be empty"));
    // Recall never returns a content longer than its budget; such a memory is
    // refused here rather than stored unreachable.
    if (const std::uint64_t budget = recall_content_budget(scoring_config_or_default(pack.recall_config()));
        params->content.size() > budget)
        return std::unexpected(invalid(
            fmt::format("content is {} bytes long; the maximum is {} bytes, the most content one recall returns "
                        "(default_token_budget \u00d7 chars_per_token of the recall configuration)",
                        params->content.size(), budget)));

    std::string memory_type = params->memory_type.value_or("episodic");
    if (memory_type != "episodic" && memory_type != "semantic")
        return std::unexpected(
            invalid(fmt::format("unknown memory_type {}; valid: episodic | semantic", input_excerpt(memory_type))));

    const double salience = params->salience.value_or(0.5);
    // Written as a negated range because every comparison with NaN is false: NaN fails the range
    // and is refused, whereas testing for < 0 or > 1 would let it through.
    if (!(salience >= 0.0 && salience <= 1.0))
        return std::unexpected(invalid(fmt::format("salience must be in [0, 1], got {}", format_float(salience))));

    const double decay_factor = params->decay_factor.value_or(0.01);
    if (!std::isfinite(decay_factor) || decay_factor < 0.0)
        return std::unexpected(
            invalid(fmt::format("decay_factor must be a finite number >= 0, got {}", format_float(decay_factor))));

    json properties = {{"memory_type", memory_type}};
    // An empty tag list is treated like none, so the note gets no tags property.
    if (params->tags && !params->tags->empty()) properties["tags"] = *params->tags;

    std::optional<Uuid> source;
    if (params->source_id) {
        // Resolved before the note is created, so an unknown or malformed source leaves no note
        // behind.
        auto id = resolve_source(runtime, namespace_, *params->source_id);
        if (!id) return std::unexpected(std::move(id.error()));
        source = *id;
    }

    // A model alias is replaced by the catalogue's name before any vector
    // table or index key is made from it.
    if (params->embedding_model) {
        auto model = runtime.resolve_embedding_model(*params->embedding_model);
        if (!model) return std::unexpected(std::move(model.error()));
        params->embedding_model = std::string(model_name(*model));
    }

    // Content and properties are moved out and must not be read from here on. The model name is
    // copied, as the warm below still needs it.
    NewNote input{"memory",
                  std::nullopt,
                  std::move(params->content),
                  salience,
                  decay_factor,
                  std::move(properties),
                  source ? std::vector<Uuid>{*source} : std::vector<Uuid>{},
                  params->embedding_model};
    auto note = create_note_inner(runtime, namespace_, std::move(input));
    if (!note) return std::unexpected(std::move(note.error()));

    // Dropping comes before warming because the warm passes over a model whose index is still
    // loaded. The snapshots go too, since those taken earlier do not contain this note.
    invalidate_ann_namespace(runtime, *pack.ann(), namespace_);
    delete_ann_snapshots(runtime, kMemoryAnn, namespace_);
    rewarm_memory_ann(pack, runtime, namespace_, params->embedding_model);

    json result = {
        {"created_at", format_timestamp_rfc3339(note->created_at)},
        {"decay_factor", finite_or_null(note->decay_factor)},
        {"kind", note->kind},
        {"memory_type", memory_type},
        {"note_id", format_uuid(note->id)},
        {"salience", finite_or_null(note->salience)},
    };
    // The created note does not carry the edge's id here, so it is found by walking the note's
    // outgoing Annotates edges to the one that ends at the source. If none matches, the answer
    // simply has no edge_id.
    if (source) {
        auto store = runtime.graph_store(namespace_);
        if (!store) return std::unexpected(std::move(store.error()));
        NeighborQuery query;
        query.direction = Direction::Outgoing;
        query.relations = std::vector<EdgeRelation>{EdgeRelation::Annotates};
        auto hits = (*store)->neighbors(note->id, query);
        if (!hits) return std::unexpected(RuntimeError(hits.error()));
        for (const auto& hit : *hits) {
            if (hit.id == *source) {
                result["edge_id"] = format_uuid(hit.edge_id);
                break;
            }
        }
    }
    return result;
}

}  // namespace vantu::memory
