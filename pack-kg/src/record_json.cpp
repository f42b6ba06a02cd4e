/*
 * Turns entities, notes, edges, events and SQL rows into JSON, and reshapes such JSON for replies.
 * Entities, notes and events come out with times as raw microsecond integers, which the render
 * functions can later replace with RFC 3339 text; edges carry rendered text from the start. Absent
 * optional fields become null instead of being left out, so a record kind has the same keys each
 * time. Rendering skips values that are not integers, so a second pass changes nothing.
 */
#include "vantu/pack_kg/record_json.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vantu/types/text.hpp"

namespace vantu::kg {

namespace {

using nlohmann::json;

// Keys that render_timestamps converts at any depth of a value. Matching is exact, so a time field
// under another name stays an integer.
constexpr std::array<std::string_view, 12> kTimeKeys = {"due",         "expiry",       "remind_at",    "created_at",
                                                        "updated_at",  "deleted_at",   "applied_at",   "expires_at",
                                                        "reviewed_at", "withdrawn_at", "completed_at", "scheduled_at"};
// The smaller set for render_record_timestamps, which looks only at the top level of a record.
constexpr std::array<std::string_view, 4> kRecordTimeKeys = {"created_at", "updated_at", "deleted_at", "expires_at"};

// Days from 1970-01-01 to a Gregorian date, negative before it. For 1970-01-01 itself, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and, on
    // the next line, year 399 of that era. Plain division would give era 0 and a negative yoe,
    // which unsigned cannot hold.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Seconds of the first and last instant of the calendar range.
constexpr std::int64_t kMinSeconds = days_from_civil(-262143, 1, 1) * 86400;
// The last second before 262143-01-01, so 262142 is the last full year in range.
constexpr std::int64_t kMaxSeconds = days_from_civil(262143, 1, 1) * 86400 - 1;

// C++ division rounds toward zero, this rounds down. For -1 and 1'000'000 plain division gives 0,
// while this gives -1 and leaves a remainder of 999'999, which is never negative for the positive
// divisors used here.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A JSON integer that fits a signed 64-bit value.
const json* time_integer(const json& v) {
    // The nlohmann parser stores non-negative integers as unsigned and negative ones as signed, so
    // both kinds must be accepted. The pointer refers to `v` itself and is valid only while that
    // value is left unchanged.
    if (v.type() == json::value_t::number_integer) return &v;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return &v;
    return nullptr;
}

bool is_time_key(std::string_view key) {
    for (auto k : kTimeKeys) {
        if (k == key) return true;
    }
    return false;
}

json uuid_or_null(const std::optional<Uuid>& id) { return id ? json(format_uuid(*id)) : json(nullptr); }

template <class T>
json or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// JSON has no NaN or infinity, so those become null just like an absent value.
json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

json sql_value_json(const SqlValue& v) {
    switch (v.kind()) {
        case SqlValue::Kind::Null: return nullptr;
        case SqlValue::Kind::Bool: return *v.as_bool();
        case SqlValue::Kind::Integer: return *v.as_integer();
        case SqlValue::Kind::Float: return std::isfinite(*v.as_float()) ? json(*v.as_float()) : json(nullptr);
        case SqlValue::Kind::Text: return *v.as_text();
        case SqlValue::Kind::Blob: {
            // A blob becomes an array with one element per byte, not a string.
            json out = json::array();
            for (auto b : *v.as_blob()) out.push_back(b);
            return out;
        }
        case SqlValue::Kind::Json: return *v.as_json();
        case SqlValue::Kind::Uuid: return format_uuid(*v.as_uuid());
        case SqlValue::Kind::Timestamp: {
            const auto ns = v.as_timestamp()->time_since_epoch().count();
            // Rounding down keeps the fraction non-negative before 1970: -1 ns gives second -1 and
            // 999'999'999 ns, where a plain division would send a negative number into the
            // unsigned cast.
            const std::int64_t secs = floor_div(ns, 1'000'000'000);
            return format_rfc3339(secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000), "+00:00");
        }
    }
    return nullptr;
}

}  // namespace

std::string render_micros(std::int64_t micros) {
    const std::int64_t seconds = floor_div(micros, 1'000'000);
    // A time outside the calendar range is replaced by the current time, so the formatter gets
    // only values within it, but two calls with the same input may then differ.
    if (seconds < kMinSeconds || seconds > kMaxSeconds) return format_timestamp_rfc3339(now_micros());
    return format_timestamp_rfc3339(micros);
}

std::string render_edge_time(std::int64_t micros) {
    const std::int64_t seconds = floor_div(micros, 1'000'000);
    // What is left below one second, turned into nanoseconds: 1'500'000 micros gives second 1 and
    // 500'000'000 ns. There is no range test here, unlike render_micros.
    const auto nanos = static_cast<std::uint32_t>((micros - seconds * 1'000'000) * 1000);
    return format_rfc3339(seconds, nanos, "Z");
}

json render_timestamps(json value) {
    if (value.is_array()) {
        // Elements have no key of their own, so a bare integer in an array stays a number, even
        // when the array sits under a time key.
        for (auto& e : value) e = render_timestamps(std::move(e));
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A time key whose value is not a fitting integer falls through to the recursive call,
            // so an object stored under "due" still has its inner times rendered.
            if (is_time_key(it.key())) {
                if (const json* t = time_integer(it.value())) {
                    it.value() = render_micros(t->get<std::int64_t>());
                    continue;
                }
            }
            it.value() = render_timestamps(std::move(it.value()));
        }
    }
    return value;
}

json render_timestamps_each(json value) { return render_timestamps(std::move(value)); }

json render_timestamps_value(json value) { return render_timestamps(std::move(value)); }

// Stays at the top level on purpose of its short key list: a "created_at" inside "properties"
// keeps its number. Missing keys are not added and null stays null.
json render_record_timestamps(json value) {
    if (!value.is_object()) return value;
    for (auto key : kRecordTimeKeys) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (const json* t = time_integer(*it)) *it = render_micros(t->get<std::int64_t>());
    }
    return value;
}

// Accepts a list of records or a single one.
json render_record_timestamps_each(json value) {
    if (value.is_array()) {
        for (auto& e : value) e = render_record_timestamps(std::move(e));
        return value;
    }
    return render_record_timestamps(std::move(value));
}

// Makes the status kept in the properties the record's main one. A record with status "active" and
// properties.status "done" ends with status "done" and lifecycle "active", while the properties
// keep their own copy. Without a text status in the properties the value comes back unchanged.
json lift_property_status(json value) {
    if (!value.is_object()) return value;
    auto props = value.find("properties");
    if (props == value.end() || !props->is_object()) return value;
    auto status = props->find("status");
    if (status == props->end() || !status->is_string()) return value;
    json lifted = *status;
    auto own = value.find("status");
    if (own != value.end()) {
        // The old status is moved out before the erase, which ends the life of what `own` points
        // at. A "lifecycle" key already present is overwritten.
        json lifecycle = std::move(*own);
        value.erase(own);
        value["lifecycle"] = std::move(lifecycle);
    }
    value["status"] = std::move(lifted);
    return value;
}

std::expected<json, RuntimeError> entity_json(const Entity& e) {
    json out = json::object();
    out["id"] = format_uuid(e.id);
    out["namespace"] = e.namespace_;
    out["kind"] = e.kind;
    out["entity_type"] = or_null(e.entity_type);
    out["name"] = e.name;
    out["description"] = or_null(e.description);
    out["properties"] = or_null(e.properties);
    out["tags"] = e.tags;
    out["created_at"] = e.created_at;
    out["updated_at"] = e.updated_at;
    out["deleted_at"] = or_null(e.deleted_at);
    out["merged_into"] = uuid_or_null(e.merged_into);
    out["merge_event_id"] = uuid_or_null(e.merge_event_id);
    return out;
}

std::expected<json, RuntimeError> note_json(const Note& n) {
    json out = json::object();
    out["id"] = format_uuid(n.id);
    out["namespace"] = n.namespace_;
    out["kind"] = n.kind;
    out["status"] = n.status;
    out["name"] = or_null(n.name);
    out["content"] = n.content;
    out["salience"] = finite_or_null(n.salience);
    out["decay_factor"] = finite_or_null(n.decay_factor);
    out["expires_at"] = or_null(n.expires_at);
    out["properties"] = or_null(n.properties);
    out["created_at"] = n.created_at;
    out["updated_at"] = n.updated_at;
    out["deleted_at"] = or_null(n.deleted_at);
    return out;
}

std::expected<json, RuntimeError> edge_json(const GraphEdge& e) {
    json out = json::object();
    out["id"] = format_uuid(e.id);
    out["namespace"] = e.namespace_;
    out["source_id"] = format_uuid(e.source_id);
    out["target_id"] = format_uuid(e.target_id);
    serialize_relation_field(out, e.relation);
    out["weight"] = std::isfinite(e.weight) ? json(e.weight) : json(nullptr);
    // Edge times become text here, so the render functions find no integer to convert later.
    out["created_at"] = render_edge_time(e.created_at);
    out["updated_at"] = render_edge_time(e.updated_at);
    out["deleted_at"] = e.deleted_at ? json(render_edge_time(*e.deleted_at)) : json(nullptr);
    out["metadata"] = or_null(e.metadata);
    out["target_backend"] = or_null(e.target_backend);
    return out;
}

void serialize_relation_field(json& object, EdgeRelation relation) { object["relation"] = as_str(relation); }

json serialize_event(const Event& e) {
    json out = json::object();
    out["id"] = format_uuid(e.id);
    out["namespace"] = e.namespace_;
    out["verb"] = e.verb;
    out["substrate"] = as_str(e.substrate);
    out["actor"] = e.actor;
    out["kind"] = as_str(e.kind);
    out["outcome"] = as_str(e.outcome);
    out["payload"] = e.payload;
    out["payload_schema_version"] = e.payload_schema_version;
    out["profile_state_version"] = or_null(e.profile_state_version);
    out["duration_us"] = e.duration_us;
    out["target_id"] = uuid_or_null(e.target_id);
    out["session_id"] = uuid_or_null(e.session_id);
    out["aggregate_kind"] = or_null(e.aggregate_kind);
    out["aggregate_id"] = uuid_or_null(e.aggregate_id);
    out["created_at"] = e.created_at;
    return out;
}

std::expected<json, RuntimeError> event_json(const Event& event) { return serialize_event(event); }

std::expected<json, RuntimeError> events_json(const std::vector<Event>& events) {
    json out = json::array();
    for (const auto& e : events) {
        auto j = event_json(e);
        if (!j) return j;
        out.push_back(std::move(*j));
    }
    return out;
}

std::expected<json, RuntimeError> value_json(const json& value) {
    // A discarded value is what nlohmann's parser returns for bad input when exceptions are turned
    // off; it holds no data to write.
    if (value.is_discarded()) return std::unexpected(RuntimeError::internal("serialize: value cannot be written"));
    return value;
}

std::expected<json, RuntimeError> values_json(const std::vector<json>& values) {
    json out = json::array();
    for (const auto& v : values) {
        auto j = value_json(v);
        // The first value that cannot be written ends the loop, and the caller gets its error
        // instead of a partial list.
        if (!j) return j;
        out.push_back(std::move(*j));
    }
    return out;
}

json query_result_json(const std::vector<SqlRow>& rows, const std::vector<std::string>& warnings) {
    json out = json::object();
    json list = json::array();
    for (const auto& row : rows) {
        json obj = json::object();
        // Columns become keys of an object, so if two share a name the later one replaces the
        // earlier.
        for (const auto& [name, value] : row.columns) obj[name] = sql_value_json(value);
        list.push_back(std::move(obj));
    }
    out["rows"] = std::move(list);
    // "rows" is present even when empty, while "warnings" appears only when there are some.
    if (!warnings.empty()) out["warnings"] = warnings;
    return out;
}

// Makes "kind" tell what sort of record this is. Values that are not objects are wrapped under
// "data". An edge gets "kind" only if it lacks one, and substrates other than edge and event keep
// what they have.
json tag_record_kind(std::string_view substrate, json value) {
    if (!value.is_object()) {
        json out = json::object();
        out["kind"] = substrate;
        out["data"] = std::move(value);
        return out;
    }
    if (substrate == "edge") {
        if (!value.contains("kind")) value["kind"] = "edge";
    } else if (substrate == "event") {
        auto it = value.find("kind");
        // An event already uses "kind" for its event kind, so that value moves to "event_kind"
        // before "kind" is set to "event".
        if (it != value.end()) {
            json kind = std::move(*it);
            value.erase(it);
            value["event_kind"] = std::move(kind);
        }
        value["kind"] = "event";
    }
    return value;
}

}  // namespace vantu::kg
