/*
 * Converts KgArchive to and from JSON text. Parsing runs in stages: the text becomes a JSON value
 * under a nesting limit, the top object is read against a field table, and the entity and edge
 * arrays are read against tables of their own. The tables name a check for ids, times, relations
 * and weights, and the conversion code then unwraps those values without testing them again.
 * Fields are fetched by their position in the table, so tables and conversion code have to change
 * together. Writing builds the text by hand in a fixed key order.
 */
#include "vantu/vcs/archive.hpp"

#include <array>
#include <limits>

#include "vantu/runtime/json_record.hpp"
#include "vantu/types/json_read.hpp"
#include "vantu/vcs/json_text.hpp"

namespace vantu::vcs {

namespace {

using json_record::Field;
using json_record::FieldType;
using json_record::Presence;

// The checks in this group share one contract: nullopt means the value is accepted, a string is
// the error message. Each tests the JSON type first, because get_ref on a value of another type
// would throw.
std::optional<std::string> archive_uuid_check(const nlohmann::json& value) {
    if (!value.is_string()) return json_record::invalid_type(value, "a formatted UUID string");
    auto id = parse_any_uuid(value.get_ref<const std::string&>());
    if (!id) return id.error();
    return std::nullopt;
}

std::optional<std::string> archive_time_check(const nlohmann::json& value) {
    if (!value.is_string()) return json_record::invalid_type(value, "an RFC 3339 formatted date and time string");
    if (!parse_rfc3339(value.get_ref<const std::string&>())) return std::string("input contains invalid characters");
    return std::nullopt;
}

// Runs the same lookup that parse_kg_archive repeats later, so a relation that passes here can be
// dereferenced there without a test.
std::optional<std::string> archive_relation_check(const nlohmann::json& value) {
    if (!value.is_string()) return json_record::invalid_type(value, "a string");
    auto relation = relation_from_name(value.get_ref<const std::string&>());
    if (!relation) return relation.error();
    return std::nullopt;
}

// Accepts integers as well as floats. A weight of 1 is read as the double 1.0 and written back as
// 1.0.
std::optional<std::string> archive_number_check(const nlohmann::json& value) {
    if (!value.is_number()) return json_record::invalid_type(value, "f64");
    return std::nullopt;
}

// The order of the rows is part of the contract: parse_kg_archive reads format as field 0 and
// edges as field 5. A row inserted in the middle shifts the indexes after it, and they must be
// updated in the same change.
constexpr std::array<Field, 6> kArchiveFields{{
    {"format", FieldType::Text, Presence::Required},
    {"version", FieldType::Text, Presence::Required},
    {"namespace", FieldType::Text, Presence::Required},
    {"exported_at", FieldType::Any, Presence::Required, archive_time_check},
    {"entities", FieldType::Any, Presence::Required},
    {"edges", FieldType::Any, Presence::Required},
}};
constexpr json_record::RecordSpec kArchiveSpec{"KgArchive", kArchiveFields, json_record::UnknownKeys::Ignore};

// Positions 0 to 8 are used as literal indexes in the entity loop of parse_kg_archive. Properties
// has type Any, so an explicit null gets as far as that loop and is handled there.
constexpr std::array<Field, 9> kEntityFields{{
    {"id", FieldType::Any, Presence::Required, archive_uuid_check},
    {"kind", FieldType::Text, Presence::Required},
    {"entity_type", FieldType::Text, Presence::Optional},
    {"name", FieldType::Text, Presence::Required},
    {"description", FieldType::Text, Presence::Optional},
    {"properties", FieldType::Any, Presence::Optional},
    {"tags", FieldType::TextList, Presence::Optional},
    {"created_at", FieldType::Any, Presence::Required, archive_time_check},
    {"updated_at", FieldType::Any, Presence::Required, archive_time_check},
}};
constexpr json_record::RecordSpec kEntitySpec{"ExportedEntity", kEntityFields, json_record::UnknownKeys::Ignore};

// Positions 0 to 4 are used in the edge loop of parse_kg_archive. Only edge_id may be left out,
// and the loop then makes one up.
constexpr std::array<Field, 5> kEdgeFields{{
    {"edge_id", FieldType::Any, Presence::Optional, archive_uuid_check},
    {"source", FieldType::Any, Presence::Required, archive_uuid_check},
    {"target", FieldType::Any, Presence::Required, archive_uuid_check},
    {"relation", FieldType::Any, Presence::Required, archive_relation_check},
    {"weight", FieldType::Any, Presence::Required, archive_number_check},
}};
constexpr json_record::RecordSpec kEdgeSpec{"ExportedEdge", kEdgeFields, json_record::UnknownKeys::Ignore};

// Precondition: archive_uuid_check has accepted the value. The result is dereferenced untested, so
// other input would be undefined behaviour.
Uuid uuid_of(const nlohmann::json& value) { return *parse_any_uuid(value.get_ref<const std::string&>()); }

// Precondition: archive_time_check has accepted the value, for the same reason as in uuid_of.
std::int64_t time_of(const nlohmann::json& value) { return *parse_rfc3339(value.get_ref<const std::string&>()); }

std::expected<std::vector<json_record::Record>, std::string> record_list(const json_record::RecordSpec& spec,
                                                                         const nlohmann::json& value) {
    // Tested up front so that an object, a null or a scalar gets the "a sequence" message. An
    // empty array is fine and gives an empty list.
    if (!value.is_array()) return std::unexpected(json_record::invalid_type(value, "a sequence"));
    auto list = json_record::read_record_list(spec, value);
    if (!list) return std::unexpected(list.error());
    return list->value_or(std::vector<json_record::Record>{});
}

}  // namespace

// Strips the wrapping and leaves the digits to parse_uuid. Two wrapped forms are known: braces
// around 36 characters (38 in all) and the prefix urn:uuid: with 36 after it (45 in all). Text in
// neither form goes to parse_uuid unchanged.
std::expected<Uuid, std::string> parse_any_uuid(std::string_view text) {
    std::string_view core = text;
    if (core.size() == 38 && core.front() == '{' && core.back() == '}') {
        core = core.substr(1, 36);
    } else if (core.starts_with("urn:uuid:")) {
        core.remove_prefix(9);
        // The length is tested here so that a URN holds the 36-character form and no other
        // spelling that parse_uuid might take.
        if (core.size() != 36) return std::unexpected(std::string("UUID parsing failed: invalid length"));
    }
    auto id = parse_uuid(core);
    if (!id) return std::unexpected("UUID parsing failed: " + id.error().to_string());
    return *id;
}

// The position of a name in edge_relation_names is cast straight to EdgeRelation, so the
// enumerators must count up from 0 in the same order as the names. The match is exact, including
// case.
std::expected<EdgeRelation, std::string> relation_from_name(std::string_view text) {
    const auto names = edge_relation_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<EdgeRelation>(i);
    // On a miss the message lists the names in backquotes, separated by commas, in table order.
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return std::unexpected("unknown variant `" + std::string(text) + "`, expected one of " + expected);
}

// The caller passes in wrapping the levels that its own document puts around a value, so that
// kMaxValueNesting applies to the value itself. Size is left unbounded here; depth is the limit.
std::expected<nlohmann::json, std::string> parse_whole_document(std::string_view text, std::size_t wrapping) {
    auto value = read_json(text, {.max_depth = kMaxValueNesting + wrapping,
                                  .max_bytes = std::numeric_limits<std::size_t>::max()});
    if (value) return std::move(*value);
    if (value.error().kind != JsonReadError::Kind::TooDeep) return std::unexpected(std::move(value.error().message));
    // The hint names the limit without the wrapping, since that is the figure that applies to a
    // user's value.
    return std::unexpected(value.error().message + "; a value may nest at most " + std::to_string(kMaxValueNesting) +
                           " levels");
}

// Stops at the first error and returns its message, so a caller gets either a complete archive or
// none. Entities are converted before edges, so an error among the entities hides one among the
// edges.
std::expected<KgArchive, std::string> parse_kg_archive(std::string_view text) {
    auto value = parse_whole_document(text, kArchiveWrapping);
    if (!value) return std::unexpected(value.error());
    auto top = json_record::read_record(kArchiveSpec, *value);
    if (!top) return std::unexpected(top.error());
    KgArchive archive;
    archive.format = *top->text(0);
    archive.version = *top->text(1);
    archive.namespace_ = *top->text(2);
    archive.exported_at = time_of(*top->raw(3));
    auto entities = record_list(kEntitySpec, *top->raw(4));
    if (!entities) return std::unexpected(entities.error());
    for (const auto& r : *entities) {
        ExportedEntity e;
        e.id = uuid_of(*r.raw(0));
        e.kind = *r.text(1);
        e.entity_type = r.text(2);
        e.name = *r.text(3);
        e.description = r.text(4);
        // A null is treated like a missing key, so e.properties stays unset and write_kg_archive
        // leaves the key out.
        if (r.has(5) && !r.raw(5)->is_null()) e.properties = *r.raw(5);
        // Missing tags become an empty list, which is written back as [].
        e.tags = r.texts(6).value_or(std::vector<std::string>{});
        e.created_at = time_of(*r.raw(7));
        e.updated_at = time_of(*r.raw(8));
        archive.entities.push_back(std::move(e));
    }
    auto edges = record_list(kEdgeSpec, *top->raw(5));
    if (!edges) return std::unexpected(edges.error());
    for (const auto& r : *edges) {
        ExportedEdge e;
        // An edge without an id gets a fresh random one, so parsing the same text twice gives
        // different ids. canonical_archive_json includes edge_id, so the content hash differs too.
        e.edge_id = r.has(0) ? uuid_of(*r.raw(0)) : new_uuid_v4();
        e.source = uuid_of(*r.raw(1));
        e.target = uuid_of(*r.raw(2));
        e.relation = *relation_from_name(r.raw(3)->get_ref<const std::string&>());
        e.weight = r.raw(4)->get<double>();
        archive.edges.push_back(e);
    }
    return archive;
}

// Keeps the entities and edges in the order they have in the archive. Absent optional fields are
// left out here, whereas canonical_archive_json writes them as null, so the two texts are not
// interchangeable.
std::string write_kg_archive(const KgArchive& archive) {
    std::string out = "{\"format\":";
    append_json_string(out, archive.format);
    out += ",\"version\":";
    append_json_string(out, archive.version);
    out += ",\"namespace\":";
    append_json_string(out, archive.namespace_);
    out += ",\"exported_at\":\"" + format_rfc3339(archive.exported_at) + "\",\"entities\":[";
    bool first = true;
    for (const auto& e : archive.entities) {
        // The comma goes before each element but the first, so an empty list gives [] and no comma
        // trails.
        out += first ? "" : ",";
        first = false;
        out += "{\"id\":\"" + format_uuid(e.id) + "\",\"kind\":";
        append_json_string(out, e.kind);
        if (e.entity_type) {
            out += ",\"entity_type\":";
            append_json_string(out, *e.entity_type);
        }
        out += ",\"name\":";
        append_json_string(out, e.name);
        if (e.description) {
            out += ",\"description\":";
            append_json_string(out, *e.description);
        }
        if (e.properties) {
            out += ",\"properties\":";
            append_json(out, *e.properties);
        }
        out += ",\"tags\":";
        append_json(out, nlohmann::json(e.tags));
        out += ",\"created_at\":\"" + format_rfc3339(e.created_at) + "\",\"updated_at\":\"" +
               format_rfc3339(e.updated_at) + "\"}";
    }
    out += "],\"edges\":[";
    // Reset for the second array; otherwise its first edge would get a leading comma whenever
    // there were entities.
    first = true;
    for (const auto& e : archive.edges) {
        out += first ? "" : ",";
        first = false;
        out += "{\"edge_id\":\"" + format_uuid(e.edge_id) + "\",\"source\":\"" + format_uuid(e.source) +
               "\",\"target\":\"" + format_uuid(e.target) + "\",\"relation\":\"" + std::string(as_str(e.relation)) +
               "\",\"weight\":" + format_double(e.weight) + "}";
    }
    return out + "]}";
}

}  // namespace vantu::vcs
