/*
 * Checks how stored records become the JSON that callers see: microsecond timestamps turn into ISO
 * text, and entities, notes, events, edges and SQL rows turn into objects. The cases feed
 * hand-built values through the converters and, for events, chain them in the order a reply needs:
 * record to JSON, then timestamps, then the record-kind tag. No store is used, so records left at
 * their defaults have time zero, which is why so many expectations compare against the epoch text.
 */
#include "vantu/pack_kg/record_json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vantu::kg {
namespace {

using nlohmann::json;

constexpr const char* kEpoch = "1970-01-01T00:00:00.000000Z";

TEST(KgRecordJson, RenderTimestamps) {
    // Keys are matched exactly and at any depth, and the value must be an integer. Under "kept"
    // every entry misses one of these conditions: a fraction, text, null, a differently cased key,
    // a key outside the set, or a number too large.
    json v = json::parse(R"({"a": {"due": 0}, "list": [{"created_at": -1}],
        "kept": {"created_at": 1.5, "updated_at": "t", "deleted_at": null, "Created_At": 0, "created": 0,
                 "expires_at": 9223372036854775808},
        "due": {"created_at": 5}})");
    v = render_timestamps(std::move(v));
    EXPECT_EQ(v["a"]["due"], kEpoch);
    EXPECT_EQ(v["list"][0]["created_at"], "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(v["kept"]["created_at"], 1.5);
    EXPECT_EQ(v["kept"]["updated_at"], "t");
    EXPECT_EQ(v["kept"]["deleted_at"], nullptr);
    EXPECT_EQ(v["kept"]["Created_At"], 0);
    EXPECT_EQ(v["kept"]["created"], 0);
    // 9223372036854775808 is 2^63, one above the signed 64-bit maximum, so the parser holds it as
    // unsigned and it must pass through as a number.
    EXPECT_TRUE(v["kept"]["expires_at"].is_number_unsigned());
    // "due" is itself a timestamp key, but here it holds an object, so the walk has to go on into
    // it.
    EXPECT_EQ(v["due"]["created_at"], "1970-01-01T00:00:00.000005Z");

    // The record variant converts a narrower set of keys, at the top level alone: "due" and
    // "applied_at" stay numbers, and so does anything inside the payload, which is user data.
    json r = render_record_timestamps(
        json::parse(R"({"created_at": 0, "expires_at": 0, "due": 0, "applied_at": 0, "payload": {"created_at": 0}})"));
    EXPECT_EQ(r["created_at"], kEpoch);
    EXPECT_EQ(r["expires_at"], kEpoch);
    EXPECT_EQ(r["due"], 0);
    EXPECT_EQ(r["applied_at"], 0);
    EXPECT_EQ(r["payload"]["created_at"], 0);
    json each = render_record_timestamps_each(json::array({{{"created_at", 0}}, {{"updated_at", 0}}}));
    EXPECT_EQ(each[1]["updated_at"], kEpoch);

    // Beyond the calendar range the current time is shown instead.
    const std::string far = render_micros(std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(far.starts_with("20")) << far;
    // The first instant of year 1 is still inside the range, so it renders as itself and not as
    // the current time.
    EXPECT_EQ(render_micros(-62135596800000000), "0001-01-01T00:00:00.000000Z");
}

TEST(KgRecordJson, LiftPropertyStatus) {
    // A textual properties.status replaces the outer status, and the displaced value overwrites
    // whatever "lifecycle" held. The copy in properties stays.
    json note = {{"status", "active"}, {"properties", {{"status", "done"}}}, {"lifecycle", "old"}};
    note = lift_property_status(std::move(note));
    EXPECT_EQ(note["status"], "done");
    EXPECT_EQ(note["lifecycle"], "active");
    EXPECT_EQ(note["properties"]["status"], "done");

    // A status that is not text, or properties that are null, leaves the note exactly as it was.
    const json numeric = {{"status", "active"}, {"properties", {{"status", 3}}}};
    EXPECT_EQ(lift_property_status(numeric), numeric);
    const json no_props = {{"status", "active"}, {"properties", nullptr}};
    EXPECT_EQ(lift_property_status(no_props), no_props);
    // With no outer status there is nothing to displace, so no "lifecycle" key appears.
    json bare = lift_property_status({{"properties", {{"status", "x"}}}});
    EXPECT_EQ(bare["status"], "x");
    EXPECT_FALSE(bare.contains("lifecycle"));
}

TEST(KgRecordJson, RecordObjects) {
    Entity e;
    e.id = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
    e.namespace_ = "local";
    e.kind = "concept";
    e.name = "n";
    auto ej = entity_json(e);
    ASSERT_TRUE(ej);
    EXPECT_EQ(ej->size(), 13u);
    EXPECT_EQ((*ej)["tags"], json::array());
    EXPECT_EQ((*ej)["merged_into"], nullptr);
    EXPECT_EQ(render_record_timestamps(*ej)["created_at"], kEpoch);

    Note n;
    n.kind = "observation";
    n.status = "active";
    // A NaN compared with null as JSON is unequal, so the converter has to store null itself and
    // cannot leave that to serialization.
    n.salience = std::nan("");
    n.decay_factor = 0.5;
    auto nj = note_json(n);
    ASSERT_TRUE(nj);
    EXPECT_EQ(nj->size(), 13u);
    EXPECT_EQ((*nj)["salience"], nullptr);
    EXPECT_EQ((*nj)["decay_factor"], 0.5);
    EXPECT_EQ(nj->begin().key(), "content");

    Event ev;
    ev.kind = EventKind::Audit;
    ev.outcome = EventOutcome::Denied;
    ev.duration_us = -3;
    // Event payloads go through the deep renderer here, so "expiry" becomes text although it is
    // nested, while "other" stays 0.
    ev.payload = {{"expiry", 0}, {"other", 0}};
    json shown = tag_record_kind("event", render_timestamps(*event_json(ev)));
    EXPECT_EQ(shown.size(), 17u);
    // The record kind occupies "kind", and the event's own kind is shown as "event_kind".
    EXPECT_EQ(shown["kind"], "event");
    EXPECT_EQ(shown["event_kind"], "audit");
    EXPECT_EQ(shown["outcome"], "denied");
    EXPECT_EQ(shown["duration_us"], -3);
    EXPECT_EQ(shown["payload"]["expiry"], kEpoch);
    EXPECT_EQ(shown["payload"]["other"], 0);
    EXPECT_EQ(shown["created_at"], kEpoch);
    for (auto key : {"target_id", "session_id", "aggregate_kind", "aggregate_id", "profile_state_version"})
        EXPECT_EQ(shown[key], nullptr) << key;
    EXPECT_EQ(events_json({ev, ev, ev})->size(), 3u);
}

TEST(KgRecordJson, EdgeTimesAndTags) {
    // Edge times use a shorter form than the other records: no fraction for a whole second, three
    // digits for 500000 microseconds, six for 1.
    EXPECT_EQ(render_edge_time(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(render_edge_time(500000), "1970-01-01T00:00:00.500Z");
    EXPECT_EQ(render_edge_time(1), "1970-01-01T00:00:00.000001Z");

    GraphEdge edge;
    edge.weight = std::nan("");
    edge.relation = EdgeRelation::PartOf;
    auto ej = edge_json(edge);
    ASSERT_TRUE(ej);
    EXPECT_EQ(ej->size(), 11u);
    EXPECT_EQ((*ej)["weight"], nullptr);
    EXPECT_EQ((*ej)["relation"], "part_of");
    EXPECT_EQ((*ej)["created_at"], "1970-01-01T00:00:00Z");
    EXPECT_EQ((*ej)["deleted_at"], nullptr);

    // An array cannot carry a kind, so it is wrapped under "data". An object that already has a
    // kind keeps it.
    EXPECT_EQ(tag_record_kind("edge", json::array({1})), (json{{"data", {1}}, {"kind", "edge"}}));
    EXPECT_EQ(tag_record_kind("edge", json{{"kind", "x"}})["kind"], "x");
    EXPECT_EQ(tag_record_kind("edge", json::object())["kind"], "edge");
    const json entity = {{"kind", "concept"}};
    EXPECT_EQ(tag_record_kind("entity", entity), entity);
}

TEST(KgRecordJson, QueryRows) {
    SqlRow row;
    // Two columns share the name "a" and the later value, 2, wins. Blobs become arrays of byte
    // numbers, and infinity, which JSON cannot express, becomes null.
    row.columns = {{"a", SqlValue::integer(1)},
                   {"a", SqlValue::integer(2)},
                   {"b", SqlValue::blob({1, 255})},
                   {"f", SqlValue::real(std::numeric_limits<double>::infinity())},
                   {"t", SqlValue::timestamp(SqlTimestamp(std::chrono::milliseconds(1500)))}};
    json out = query_result_json({row}, {});
    // The "warnings" key is left out when there are none, not sent as an empty array.
    EXPECT_FALSE(out.contains("warnings"));
    EXPECT_EQ(out["rows"][0]["a"], 2);
    EXPECT_EQ(out["rows"][0]["b"], json::array({1, 255}));
    EXPECT_EQ(out["rows"][0]["f"], nullptr);
    EXPECT_EQ(out["rows"][0]["t"], "1970-01-01T00:00:01.500+00:00");
    EXPECT_EQ(query_result_json({}, {"w"})["warnings"], json::array({"w"}));
}

}  // namespace
}  // namespace vantu::kg
