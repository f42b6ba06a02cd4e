/*
 * Turns the JSON arguments for creating edges into typed values. Record specs name the fields, a
 * shared template reads a list of records against a spec, and small converters pick the values out
 * by position. Errors come back as plain strings for the caller to wrap.
 */
#include "vantu/pack_kg/link_params.hpp"

#include <fmt/format.h>

#include "vantu/runtime/json_record.hpp"

namespace vantu::kg {

namespace {

using namespace json_record;

// The converter in deserialize_edge_specs reads these by index, so the order here is part of the
// contract.
constexpr Field kEdgeSpecFields[] = {
    {"target_id", FieldType::Text, Presence::Required},
    {"relation", FieldType::Text, Presence::Required},
    {"weight", FieldType::F64},
};
// Unlike the bulk entry below, this spec states that unknown keys are ignored.
constexpr RecordSpec kEdgeSpec{"EdgeSpec", kEdgeSpecFields, UnknownKeys::Ignore};

constexpr Field kBulkFields[] = {
    {"source_id", FieldType::Text, Presence::Required},
    {"target_id", FieldType::Text, Presence::Required},
    {"relation", FieldType::Text, Presence::Required},
    {"weight", FieldType::F64},
    {"metadata", FieldType::Any},
    {"dependency_kind", FieldType::Text},
};
constexpr RecordSpec kBulkLinkEntry{"BulkLinkEntry", kBulkFields};

template <class T, class Convert>
std::expected<std::optional<std::vector<T>>, std::string> read_list(const RecordSpec& spec, const nlohmann::json& value,
                                                                    Convert convert) {
    // Three outcomes are kept apart: an error, no list at all, and a list, which may be empty.
    auto records = read_record_list(spec, value);
    if (!records) return std::unexpected(records.error());
    if (!*records) return std::optional<std::vector<T>>{};
    std::vector<T> out;
    out.reserve((*records)->size());
    for (const auto& r : **records) out.push_back(convert(r));
    return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

std::expected<std::optional<std::vector<EdgeSpec>>, std::string> deserialize_edge_specs(const nlohmann::json& value) {
    return read_list<EdgeSpec>(kEdgeSpec, value, [](const Record& r) {
        // Fields 0 and 1 are dereferenced unchecked because the spec marks them Required; weight
        // may be missing.
        return EdgeSpec{*r.text(0), *r.text(1), r.f64(2)};
    });
}

std::expected<std::optional<std::vector<BulkLinkEntry>>, std::string> deserialize_bulk_links(
    const nlohmann::json& value) {
    return read_list<BulkLinkEntry>(kBulkLinkEntry, value, [](const Record& r) {
        return BulkLinkEntry{*r.text(0), *r.text(1), *r.text(2), r.f64(3), r.any(4), r.text(5)};
    });
}

std::expected<EdgeRelation, std::string> edge_relation_from_json(const nlohmann::json& value) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        // Besides a plain string, a map with one key is accepted if its value is null or {}, so
        // "extends", {"extends": null} and {"extends": {}} mean the same.
        if (value.size() != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto it = value.begin();
        const auto& inner = it.value();
        if (!inner.is_null() && !(inner.is_object() && inner.empty()))
            return std::unexpected(invalid_type(inner, "unit"));
        name = it.key();
    } else {
        return std::unexpected(invalid_type(value, "string or map"));
    }
    const auto names = edge_relation_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The position in the name list becomes the enum value, so both must keep the same order.
        // Matching is exact, with no case folding.
        if (names[i] == name) return static_cast<EdgeRelation>(i);
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
}

}  // namespace vantu::kg
