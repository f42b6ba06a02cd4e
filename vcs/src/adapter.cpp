/*
 * Turns JSON records into graph entities and edges in two stages, so that a bad record does not
 * stop the others from being read. NDJSON input is first rewritten as one JSON array, which
 * parse_adapter_records then walks, sorting objects into entities and edges by their keys. Each
 * record is consumed destructively: known fields are taken out of the object one by one, and what
 * is left over becomes properties. A record that fails is kept as an error in its list, and
 * adapter_records_to_archive later refuses the whole set on the first one. That last step also
 * checks what needs all the records together, namely that both ends of an edge are among the
 * entities.
 */
#include "vantu/vcs/adapter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "vantu/runtime/json_record.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/try.hpp"
#include "vantu/vcs/json_text.hpp"

namespace vantu::vcs {

namespace {

std::string adapter_type_name(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

std::string lower_ascii(std::string s) {
    // std::tolower is undefined for negative values other than EOF, so a byte above 0x7F has to
    // pass through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

AdapterError adapter_missing(std::uint64_t index, std::string field) {
    return AdapterError{AdapterError::Kind::MissingField, index, std::move(field), {}};
}

AdapterError adapter_invalid(std::uint64_t index, std::string field, std::string reason) {
    return AdapterError{AdapterError::Kind::InvalidField, index, std::move(field), std::move(reason)};
}

// Takes the key out of the object; nothing when absent.
std::optional<nlohmann::json> take(nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // The value is moved out before the erase, which destroys the element and invalidates the
    // iterator. The removal matters as much as the value, since a key left in the object would
    // later be merged into the properties.
    nlohmann::json value = std::move(*it);
    object.erase(it);
    return value;
}

// Only an absent key gets a random id, so reading the same input twice gives such a record a
// different id each time. A key that is present but null, or holds text that is no UUID, is an
// InvalidField error.
std::expected<Uuid, AdapterError> adapter_id(nlohmann::json& object, const char* key, std::uint64_t index) {
    auto value = take(object, key);
    if (!value) return new_uuid_v4();
    if (!value->is_string()) return std::unexpected(adapter_invalid(index, key, "must be a UUID string"));
    auto id = parse_any_uuid(value->get_ref<const std::string&>());
    if (!id) return std::unexpected(adapter_invalid(index, key, id.error()));
    return *id;
}

std::expected<std::string, AdapterError> adapter_required_text(nlohmann::json& object, const char* key,
                                                               std::uint64_t index) {
    auto value = take(object, key);
    if (!value) return std::unexpected(adapter_missing(index, key));
    // An absent key is MissingField, while null, another type or "" is InvalidField. Text made of
    // blanks alone passes.
    if (!value->is_string() || value->get_ref<const std::string&>().empty())
        return std::unexpected(adapter_invalid(index, key, "must be a non-empty string"));
    return value->get<std::string>();
}

// What no rule took goes into the properties, replacing keys of the same name.
nlohmann::json merged_properties(nlohmann::json properties, nlohmann::json& rest) {
    // Leftover top-level members win over the nested object: {"properties": {"a": 1}, "a": 2} ends
    // with a = 2.
    for (auto& [key, value] : rest.items()) properties[key] = std::move(value);
    return properties;
}

// Takes the object by value because reading empties it. Faults in name, kind or id fail the
// record; a wrongly typed description, tag list or properties value costs only that value and adds
// a warning. Such a value has already been taken out, so it does not reappear among the properties
// either.
std::expected<AdapterEntity, AdapterError> read_entity(nlohmann::json object, std::uint64_t index,
                                                       std::vector<std::string>& warnings) {
    const std::string record = "record " + std::to_string(index) + ": ";
    AdapterEntity e;
    VANTU_LET(name, adapter_required_text(object, "name", index));
    e.name = std::move(name);
    VANTU_LET(kind_text, adapter_required_text(object, "kind", index));
    auto kind = entity_kind_from_str(kind_text);
    if (!kind) return std::unexpected(AdapterError{AdapterError::Kind::UnknownKind, index, kind_text, {}});
    // Stores the name of the recognised kind rather than the text given, so later steps see one
    // spelling.
    e.kind = std::string(as_str(*kind));
    VANTU_LET(id, adapter_id(object, "id", index));
    e.id = id;
    if (auto d = take(object, "description")) {
        if (d->is_string())
            e.description = d->get<std::string>();
        else
            warnings.push_back(record + "'description' is not a string; ignored");
    }
    if (auto t = take(object, "tags")) {
        if (t->is_array()) {
            for (auto& tag : *t) {
                if (tag.is_string())
                    e.tags.push_back(tag.get<std::string>());
                else
                    warnings.push_back(record + "non-string tag value ignored");
            }
        } else {
            warnings.push_back(record + "'tags' is not an array; ignored");
        }
    }
    nlohmann::json properties = nlohmann::json::object();
    if (auto p = take(object, "properties")) {
        if (p->is_object())
            properties = std::move(*p);
        else
            warnings.push_back(record + "'properties' is not an object (got " + adapter_type_name(*p) + "); ignored");
    }
    e.properties = merged_properties(std::move(properties), object);
    return e;
}

std::expected<AdapterEdge, AdapterError> read_edge(nlohmann::json object, std::uint64_t index) {
    AdapterEdge e;
    // The ends stay text here and are parsed as UUIDs only during conversion. The second name is
    // tried only when the first key is absent: a null "source" fails even if "from" is present,
    // and when both are given, "from" ends up in the properties. Errors name the first key in
    // either case.
    for (const auto& [field, fallback, out] :
         {std::tuple{"source", "from", &e.source}, std::tuple{"target", "to", &e.target}}) {
        auto value = take(object, field);
        if (!value) value = take(object, fallback);
        if (!value || !value->is_string()) return std::unexpected(adapter_missing(index, field));
        *out = value->get<std::string>();
    }
    VANTU_LET(relation_text, adapter_required_text(object, "relation", index));
    auto relation = edge_relation_from_str(relation_text);
    if (!relation) return std::unexpected(AdapterError{AdapterError::Kind::UnknownRelation, index, relation_text, {}});
    e.relation = std::string(as_str(*relation));
    VANTU_LET(id, adapter_id(object, "edge_id", index));
    e.edge_id = id;
    // Without a weight the edge keeps the default 0.7. Both bounds are allowed; 1.5 is refused
    // with "must be finite and in [0.0, 1.0], got 1.5".
    if (auto w = take(object, "weight")) {
        if (!w->is_number()) return std::unexpected(adapter_invalid(index, "weight", "must be a number"));
        const double weight = w->get<double>();
        if (!std::isfinite(weight) || weight < 0.0 || weight > 1.0)
            return std::unexpected(
                adapter_invalid(index, "weight", "must be finite and in [0.0, 1.0], got " + plain_decimal(weight)));
        e.weight = weight;
    }
    nlohmann::json properties = nlohmann::json::object();
    if (auto p = take(object, "properties"); p && p->is_object()) properties = std::move(*p);
    e.properties = merged_properties(std::move(properties), object);
    return e;
}

}  // namespace

std::expected<std::string, Failure> ndjson_lines_to_json_array(std::string_view text) {
    std::string out = "[";
    std::size_t number = 0;
    bool first = true;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++number;
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty()) continue;
        // A record becomes an entity's properties (its unknown members go there).
        auto value = parse_whole_document(line, 0);
        // Nesting is limited per line without wrapping levels, while the array reader allows one
        // level for the brackets, so a line accepted here at 128 levels still fits there at 129.
        if (!value)
            return std::unexpected(Failure(value.error()).context("parse NDJSON line " + std::to_string(number)));
        out += first ? "" : ",";
        first = false;
        append_json(out, *value);
    }
    // Input with no records gives "[]", which reads back as an empty set and not as an error.
    return out + "]";
}

std::expected<AdapterRecords, AdapterError> parse_adapter_records(std::string_view text) {
    auto value = parse_whole_document(text, 1);
    // The index 0 here is a filler, as the fault concerns the whole input and not the first
    // record.
    if (!value) return std::unexpected(AdapterError{AdapterError::Kind::Parse, 0, {}, value.error()});
    if (!value->is_array()) {
        return std::unexpected(
            AdapterError{AdapterError::Kind::Parse, 0, {}, "expected a JSON array at the top level"});
    }
    AdapterRecords records;
    std::uint64_t index = 0;
    for (auto& element : *value) {
        // Advances for skipped elements too, so an index in a message is always the position in
        // the input array.
        const std::uint64_t i = index++;
        if (!element.is_object()) {
            records.warnings.push_back("record " + std::to_string(i) + ": expected an object, got " +
                                       adapter_type_name(element) + "; skipped");
            continue;
        }
        bool has_source = false, has_target = false;
        for (const auto& [key, v] : element.items()) {
            const std::string k = lower_ascii(key);
            has_source = has_source || k == "from" || k == "source";
            has_target = has_target || k == "to" || k == "target";
        }
        // Both ends must be present for an edge. A record with only "source" is read as an entity,
        // needs a name and kind, and keeps "source" as a property.
        if (has_source && has_target)
            records.edges.push_back(read_edge(std::move(element), i));
        else
            records.entities.push_back(read_entity(std::move(element), i, records.warnings));
    }
    return records;
}

std::expected<KgArchive, Failure> adapter_records_to_archive(const std::string& namespace_,
                                                             const AdapterRecords& records) {
    // Entity errors come before edge errors whatever their input order: a bad entity at index 5 is
    // reported ahead of a bad edge at index 0. The loops below dereference every element and rely
    // on these two checks.
    for (const auto& e : records.entities)
        if (!e) return std::unexpected(Failure::from(e.error()));
    for (const auto& e : records.edges)
        if (!e) return std::unexpected(Failure::from(e.error()));
    // Read once, so the export time and all entity times in the archive are equal.
    const std::int64_t now = now_nanos();
    KgArchive archive;
    archive.namespace_ = namespace_;
    archive.exported_at = now;
    // Filled completely before any edge is looked at, so an edge may stand before its entities in
    // the input. A repeated id takes one place in the set, but each entity still goes into the
    // archive.
    std::unordered_set<Uuid> ids;
    for (const auto& e : records.entities) {
        ids.insert(e->id);
        archive.entities.push_back(
            ExportedEntity{e->id, e->kind, std::nullopt, e->name, e->description, e->properties, e->tags, now, now});
    }
    for (const auto& e : records.edges) {
        const std::string edge_id = format_uuid(e->edge_id);
        std::array<Uuid, 2> ends{};
        for (int side = 0; side < 2; ++side) {
            const char* label = side == 0 ? "source" : "target";
            auto id = parse_any_uuid(side == 0 ? e->source : e->target);
            if (!id)
                return std::unexpected(
                    Failure(id.error()).context("edge " + edge_id + " " + label + " must be a UUID"));
            ends[side] = *id;
        }
        // Runs after both ends have parsed, so a malformed target is reported before a source that
        // is merely unknown.
        for (int side = 0; side < 2; ++side) {
            if (!ids.contains(ends[side])) {
                return std::unexpected(Failure("edge " + edge_id + " " + (side == 0 ? "source " : "target ") +
                                               format_uuid(ends[side]) + " is not present in adapter entities"));
            }
        }
        // The relation is dereferenced unchecked, so it must be a canonical name, as read_edge
        // stores it; records built by hand have to keep to that.
        archive.edges.push_back({e->edge_id, ends[0], ends[1], *relation_from_name(e->relation), e->weight});
    }
    return archive;
}

}  // namespace vantu::vcs
