/*
 * Links a concept to the source it came from by upserting one weighted IntroducedBy edge in the
 * call's namespace. Parameters are read first, then both endpoints are resolved to full ids, and
 * the edge is written last, so a bad reference returns its error before anything is stored.
 */
#include <algorithm>

#include "../handlers.hpp"
#include "vantu/db/uuid_column.hpp"
#include "vantu/pack_knowledge/inputs.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/prefix.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

using nlohmann::json;
namespace jr = json_record;

namespace {

// The order matters: handle_cite reads these fields by position (0 concept, 1 source, 2 weight),
// so a new field belongs at the end.
constexpr jr::Field kCiteFields[] = {
    {"concept_id", jr::FieldType::Text, jr::Presence::Required},
    {"source_id", jr::FieldType::Text, jr::Presence::Required},
    {"weight", jr::FieldType::F64, jr::Presence::Optional},
};
constexpr jr::RecordSpec kCiteSpec{"CiteParams", kCiteFields, jr::UnknownKeys::Ignore};

// A full identifier as it stands, else the one record of the namespace that a
// hexadecimal prefix of at least 8 digits names.
std::expected<Uuid, RuntimeError> resolve_cited_endpoint(const Runtime& runtime, std::string_view ns,
                                                         std::string_view text) {
    // A full id is returned without a lookup here; only prefixes are searched for in the
    // namespace.
    if (auto full = parse_uuid_any_form(text)) return *full;
    if (!is_hex_prefix(text))
        return std::unexpected(
            RuntimeError::invalid_input("invalid UUID (expected full UUID or 8+ hex prefix): " + quoted_input(text)));
    auto found = find_record_by_prefix(runtime, ns, text, text);
    if (!found) return std::unexpected(std::move(found.error()));
    // Two layers: the outer result carries a lookup error, the inner one is empty when no record
    // matches, which becomes invalid input.
    if (!*found) return std::unexpected(RuntimeError::invalid_input("no record matches prefix: " + quoted_input(text)));
    return **found;
}

}  // namespace

VerbResult handle_cite(const Pack&, VerbCall call) {
    auto params = read_params(kCiteSpec, call.params);
    if (!params) return std::unexpected(std::move(params.error()));
    const std::string& ns = call.ctx.namespace_;
    auto concept_id = resolve_cited_endpoint(call.runtime, ns, *params->text(0));
    if (!concept_id) return std::unexpected(std::move(concept_id.error()));
    auto source_id = resolve_cited_endpoint(call.runtime, ns, *params->text(1));
    if (!source_id) return std::unexpected(std::move(source_id.error()));
    // An absent weight counts as 1.0 and others are pulled into range: 1.7 becomes 1.0, -0.2
    // becomes 0.0.
    const double weight = std::clamp(params->f64(2).value_or(1.0), 0.0, 1.0);
    auto edge =
        upsert_edge(call.runtime, ns, *concept_id, *source_id, EdgeRelation::IntroducedBy, weight, std::nullopt);
    if (!edge) return std::unexpected(std::move(edge.error()));
    // Endpoints are reported as full ids even when given as prefixes, and the weight is the
    // clamped value.
    return json{{"concept_id", format_uuid(*concept_id)},
                {"full_id", format_uuid(edge->id)},
                {"id", short_id(edge->id)},
                {"relation", as_str(EdgeRelation::IntroducedBy)},
                {"source_id", format_uuid(*source_id)},
                {"weight", weight}};
}

}  // namespace vantu::knowledge
