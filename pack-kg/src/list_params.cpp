/*
 * Reads the arguments of the list verb into a ListParams. A field table gives each key its type,
 * read_record checks the JSON against it, and the function then copies the fields across by
 * position. Only types and presence are settled here; names of kinds, ids and outcomes stay raw
 * text, and parse_event_filters in params.cpp interprets those meant for events.
 */
#include "vantu/pack_kg/list_params.hpp"

#include "vantu/runtime/json_record.hpp"

namespace vantu::kg {

namespace {

using namespace json_record;

// Positions matter: the numbers used below are indexes into this table. Add new fields at the end,
// since inserting one in the middle shifts every later index, and two neighbours of the same type
// would swap silently.
constexpr Field kListParamFields[] = {
    {"kind", FieldType::Text, Presence::Required},
    {"limit", FieldType::U32},
    {"offset", FieldType::U32},
    {"entity_kind", FieldType::Text},
    {"entity_type", FieldType::Text},
    {"tags", FieldType::TextList},
    {"source_id", FieldType::Text},
    {"target_id", FieldType::Text},
    {"relations", FieldType::TextList},
    {"min_weight", FieldType::F64},
    {"max_weight", FieldType::F64},
    {"note_kind", FieldType::Text},
    {"thread_id", FieldType::Text},
    {"direction", FieldType::Text},
    {"from", FieldType::Text},
    {"to", FieldType::Text},
    {"read", FieldType::Bool},
    {"verb", FieldType::Text},
    {"verbs", FieldType::TextList},
    {"outcome", FieldType::Text},
    {"actor", FieldType::Text},
    {"substrate", FieldType::Text},
    {"since", FieldType::I64},
    {"until", FieldType::I64},
    {"event_kind", FieldType::Text},
    {"event_kinds", FieldType::TextList},
    {"session_id", FieldType::Text},
    {"observed", FieldType::TextList},
    {"selected", FieldType::TextList},
};
constexpr RecordSpec kListParamSpec{"ListParams", kListParamFields};

}  // namespace

std::expected<ListParams, std::string> deserialize_list_params(const nlohmann::json& value) {
    auto r = read_record(kListParamSpec, value);
    if (!r) return std::unexpected(r.error());
    ListParams p;
    // Safe to dereference because kind is the one Required field; the others stay optional, so an
    // absent filter differs from an empty one.
    p.kind = *r->text(0);
    p.limit = r->u32(1);
    p.offset = r->u32(2);
    p.entity_kind = r->text(3);
    p.entity_type = r->text(4);
    p.tags = r->texts(5);
    p.source_id = r->text(6);
    p.target_id = r->text(7);
    p.relations = r->texts(8);
    p.min_weight = r->f64(9);
    p.max_weight = r->f64(10);
    p.note_kind = r->text(11);
    p.thread_id = r->text(12);
    p.direction = r->text(13);
    p.from = r->text(14);
    p.to = r->text(15);
    p.read = r->boolean(16);
    p.verb = r->text(17);
    p.verbs = r->texts(18);
    p.outcome = r->text(19);
    p.actor = r->text(20);
    p.substrate = r->text(21);
    p.since = r->i64(22);
    p.until = r->i64(23);
    p.event_kind = r->text(24);
    p.event_kinds = r->texts(25);
    p.session_id = r->text(26);
    p.observed = r->texts(27);
    p.selected = r->texts(28);
    return p;
}

}  // namespace vantu::kg
