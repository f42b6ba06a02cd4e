/*
 * Turns the JSON parameters of the two graph walks into typed structs and maps direction words to
 * the enum. Both readers hand a field table and a key table to read_aliased, which lets several
 * keys fill one field, and then pick the values out of the record by position. The order of a
 * field table, the numbers in its key table and the positions used in the reader must therefore
 * change together.
 */
#include "vantu/pack_kg/graph_params.hpp"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include "vantu/runtime/json_record.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;
using namespace json_record;

// A key accepted in the object form and the field it fills.
struct KeyName {
    std::string_view key;
    std::size_t field;
};

// Reads the object form key by key in ascending order, so that the first
// fault met is the one reported: an unknown key, a second name of a field
// already given, or a value of the wrong type. Arrays and other values go to
// the plain reader.
std::expected<Record, std::string> read_aliased(const RecordSpec& spec, std::span<const KeyName> keys,
                                                const json& value) {
    if (!value.is_object()) return read_record(spec, value);
    Record record(spec.fields.size());
    // Tracks fields, not keys, so two names of one field collide. Sending both "ids" and
    // "start_ids" marks field 0 twice and is reported as a duplicate of `roots`, the name in the
    // field table.
    std::vector<bool> seen(spec.fields.size(), false);
    for (const auto& [key, member] : value.items()) {
        const KeyName* hit = nullptr;
        for (const auto& k : keys) {
            if (k.key == key) hit = &k;
        }
        if (!hit) {
            std::vector<std::string_view> names;
            for (const auto& k : keys) names.push_back(k.key);
            return std::unexpected(fmt::format("unknown field `{}`, expected {}", key, expected_names(names)));
        }
        const Field& field = spec.fields[hit->field];
        if (seen[hit->field]) return std::unexpected(fmt::format("duplicate field `{}`", field.name));
        seen[hit->field] = true;
        // An explicit null for an optional field leaves it unset, as if the key had not been sent.
        // A null for a required field goes on to the type check.
        if (member.is_null() && field.presence == Presence::Optional) continue;
        if (auto err = check_type(field.type, member)) return std::unexpected(*err);
        record.set(hit->field, member);
    }
    // Runs after the keys have been read, so a missing field is reported only when no sent key was
    // at fault.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!seen[i] && spec.fields[i].presence == Presence::Required)
            return std::unexpected(fmt::format("missing field `{}`", spec.fields[i].name));
    }
    return record;
}

constexpr Field kNeighborsFields[] = {
    {"id", FieldType::Text, Presence::Required},
    {"direction", FieldType::Text},
    {"limit", FieldType::U32},
    {"min_weight", FieldType::F64},
    {"relations", FieldType::TextList},
};
constexpr RecordSpec kNeighborsSpec{"NeighborsParams", kNeighborsFields};
constexpr KeyName kNeighborsKeys[] = {
    {"id", 0}, {"node_id", 0}, {"direction", 1}, {"limit", 2}, {"min_weight", 3}, {"relations", 4},
};

constexpr Field kTraverseFields[] = {
    {"roots", FieldType::TextList, Presence::Required},
    {"max_depth", FieldType::U64},
    {"direction", FieldType::Text},
    {"relations", FieldType::TextList},
    {"min_weight", FieldType::F64},
    {"limit", FieldType::U32},
    {"include_roots", FieldType::Bool},
};
constexpr RecordSpec kTraverseSpec{"TraverseParams", kTraverseFields};
constexpr KeyName kTraverseKeys[] = {
    {"ids", 0},       {"roots", 0},      {"start_ids", 0}, {"max_depth", 1},     {"direction", 2},
    {"relations", 3}, {"min_weight", 4}, {"limit", 5},     {"include_roots", 6},
};

}  // namespace

std::expected<NeighborsParams, std::string> read_neighbors_params(const json& value) {
    auto r = read_aliased(kNeighborsSpec, kNeighborsKeys, value);
    if (!r) return std::unexpected(r.error());
    // Field 0 is required, so for the object form it is set whenever a record comes back and can
    // be dereferenced; the others stay optional.
    return NeighborsParams{*r->text(0), r->text(1), r->u32(2), r->f64(3), r->texts(4)};
}

std::expected<TraverseParams, std::string> read_traverse_params(const json& value) {
    auto r = read_aliased(kTraverseSpec, kTraverseKeys, value);
    if (!r) return std::unexpected(r.error());
    return TraverseParams{*r->texts(0), r->u64(1), r->text(2), r->texts(3), r->f64(4), r->u32(5), r->boolean(6)};
}

Direction parse_direction(const std::optional<std::string>& word) {
    // An absent word equals none of these literals and falls through to Outgoing. So does a word
    // not listed here, and the match is case-sensitive: "IN" gives Outgoing.
    if (word == "in" || word == "incoming") return Direction::Incoming;
    if (word == "both") return Direction::Both;
    return Direction::Outgoing;
}

}  // namespace vantu::kg
