/*
 * Checks the JSON arguments of verbs against constant field tables and copies them into typed
 * parameter structs. Each reader hands its spec to read_record, passes the error text on if that
 * fails, and otherwise fetches values by their position in the field table, so tables and readers
 * must change together.
 */
#include "vantu/pack_kg/verb_params.hpp"

#include "vantu/runtime/json_record.hpp"

namespace vantu::kg {

namespace {

using namespace json_record;

constexpr Field kGetFields[] = {{"id", FieldType::Text, Presence::Required}};
constexpr RecordSpec kGetSpec{"GetParams", kGetFields};
constexpr RecordSpec kStats{"StatsParams", {}};
constexpr Field kQueryFields[] = {
    {"query", FieldType::Text, Presence::Required},
    {"limit", FieldType::U64},
};
constexpr RecordSpec kQuerySpec{"QueryParams", kQueryFields};
constexpr Field kVerbsFields[] = {
    {"category", FieldType::Text},
    {"pack", FieldType::Text},
};
// Unlike the other specs here, this one asks for unknown keys to be ignored.
constexpr RecordSpec kVerbsSpec{"VerbsParams", kVerbsFields, UnknownKeys::Ignore};

}  // namespace

std::expected<GetParams, std::string> read_get_params(const nlohmann::json& value) {
    auto r = read_record(kGetSpec, value);
    if (!r) return std::unexpected(r.error());
    // Index 0 is the place of id in kGetFields; the dereference relies on that field being
    // Required.
    return GetParams{*r->text(0)};
}

std::expected<void, std::string> read_stats_params(const nlohmann::json& value) {
    auto r = read_record(kStats, value);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<QueryParams, std::string> read_query_params(const nlohmann::json& value) {
    auto r = read_record(kQuerySpec, value);
    if (!r) return std::unexpected(r.error());
    return QueryParams{*r->text(0), r->u64(1)};
}

std::expected<VerbsParams, std::string> read_verbs_params(const nlohmann::json& value) {
    auto r = read_record(kVerbsSpec, value);
    if (!r) return std::unexpected(r.error());
    return VerbsParams{r->text(0), r->text(1)};
}

}  // namespace vantu::kg
