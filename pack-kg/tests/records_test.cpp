/*
 * Pins the exact error texts and accepted shapes of the readers that turn JSON arguments into
 * typed parameters for listing, linking and the smaller verbs. Each reader returns either a value
 * or a message, and the tables compare that message word for word, so any change in wording, field
 * order or field count shows up here. Records can be given as an object with named fields or as an
 * array with the fields by position, and both routes are covered.
 */
#include <gtest/gtest.h>

#include "vantu/pack_kg/link_params.hpp"
#include "vantu/pack_kg/list_params.hpp"
#include "vantu/pack_kg/verb_params.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

// The 29 names stand in the order the message prints them. Adding a list parameter means extending
// this text and also the element counts used below.
constexpr const char* kListNames =
    "one of `kind`, `limit`, `offset`, `entity_kind`, `entity_type`, `tags`, `source_id`, `target_id`, "
    "`relations`, `min_weight`, `max_weight`, `note_kind`, `thread_id`, `direction`, `from`, `to`, `read`, `verb`, "
    "`verbs`, `outcome`, `actor`, `substrate`, `since`, `until`, `event_kind`, `event_kinds`, `session_id`, "
    "`observed`, `selected`";

TEST(KgListParams, ReaderMessages) {
    struct Case {
        json args;
        std::string message;
    };
    json only_kind = json::array({"entity"});
    // One kind plus 29 nulls makes 30 elements, one more than the struct has fields.
    json too_long = json::array({"entity"});
    for (int i = 0; i < 29; ++i) too_long.push_back(nullptr);
    // JSON objects iterate in key order and the first problem ends the read. With a bad "kind",
    // the unknown "zzz" sorts later and is not reached, while "aaa" sorts earlier and is reported
    // instead of the type error.
    const Case cases[] = {
        {json::object(), "missing field `kind`"},
        {{{"kind", "event"}, {"namespace", "x"}}, std::string("unknown field `namespace`, expected ") + kListNames},
        {{{"kind", 5}, {"zzz", 1}}, "invalid type: integer `5`, expected a string"},
        {{{"kind", 5}, {"aaa", 1}}, std::string("unknown field `aaa`, expected ") + kListNames},
        {{{"kind", "e"}, {"limit", -1}}, "invalid value: integer `-1`, expected u32"},
        {{{"kind", "e"}, {"since", 9223372036854775808ULL}},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {{{"kind", "e"}, {"tags", {"rust", 1}}}, "invalid type: integer `1`, expected a string"},
        {only_kind, "invalid length 1, expected struct ListParams with 29 elements"},
        {too_long, "invalid length 30, expected fewer elements in array"},
        {"entity", "invalid type: string \"entity\", expected struct ListParams"},
    };
    for (const auto& c : cases) {
        auto r = deserialize_list_params(c.args);
        // The arguments are dumped on a mismatch because the cases have no names of their own.
        EXPECT_EQ(r ? "<ok>" : r.error(), c.message) << c.args.dump();
    }

    // One kind and 28 nulls give exactly 29 elements. A null in a position must mean the same as
    // leaving the named field out, hence the comparison with the object form.
    json positional = json::array({"entity"});
    for (int i = 0; i < 28; ++i) positional.push_back(nullptr);
    auto by_position = deserialize_list_params(positional);
    ASSERT_TRUE(by_position);
    EXPECT_EQ(*by_position, *deserialize_list_params({{"kind", "entity"}}));
    // An integer is accepted where a floating-point weight is expected, so 1 reads as 1.0.
    auto weights = deserialize_list_params({{"kind", "edge"}, {"min_weight", 1}, {"tags", json::array()}});
    EXPECT_EQ(weights->min_weight, 1.0);
    EXPECT_EQ(weights->tags, std::vector<std::string>{});
}

TEST(KgLinkParams, EdgeSpecsAndBulkLinks) {
    // Null means that no list was given, which stays distinct from a list that is present but
    // empty.
    EXPECT_EQ(deserialize_edge_specs(nullptr).value(), std::nullopt);
    EXPECT_EQ(deserialize_edge_specs(json::array()).value(), std::vector<EdgeSpec>{});
    // The unknown key "note" is ignored in an edge spec, whereas the same key in a bulk link is an
    // error in the table below. The second entry gives its three fields by position, with null for
    // the optional last one.
    auto specs = deserialize_edge_specs(json::parse(R"([{"target_id":"t","relation":"contains","note":[1]},
                                                        ["u","part_of",null]])"));
    ASSERT_TRUE(specs) << specs.error();
    EXPECT_EQ(**specs, (std::vector<EdgeSpec>{{"t", "contains", std::nullopt}, {"u", "part_of", std::nullopt}}));

    // Metadata may be any JSON value, here a plain string, and is kept as it came.
    auto links = deserialize_bulk_links(json::parse(R"([{"source_id":"s","target_id":"t","relation":"r",
        "metadata":"m","weight":1}])"));
    ASSERT_TRUE(links) << links.error();
    EXPECT_EQ((**links)[0].metadata, json("m"));
    EXPECT_EQ((**links)[0].weight, 1.0);

    struct Case {
        bool bulk;
        json value;
        std::string message;
    };
    // A bad entry fails the whole list even when the entries before it are valid, as with the
    // trailing 4. Positional entries need every field: two of three is a length error, although
    // the third may be null.
    const Case cases[] = {
        {false, {{"target_id", "t"}}, "invalid type: map, expected a sequence"},
        {false, json::parse(R"([{}])"), "missing field `target_id`"},
        {true, json::parse(R"([{}])"), "missing field `source_id`"},
        {true, json::parse(R"([{"source_id":"s","target_id":"t","relation":"r","note":1}])"),
         "unknown field `note`, expected one of `source_id`, `target_id`, `relation`, `weight`, `metadata`, "
         "`dependency_kind`"},
        {false, json::parse(R"([{"target_id":"t","relation":"r","weight":"0.5"}])"),
         "invalid type: string \"0.5\", expected f64"},
        {false, json::parse(R"([["t","contains"]])"), "invalid length 2, expected struct EdgeSpec with 3 elements"},
        {false, json::parse(R"([["t","contains",null], 4])"), "invalid type: integer `4`, expected struct EdgeSpec"},
        {true, json::parse(R"([true])"), "invalid type: boolean `true`, expected struct BulkLinkEntry"},
    };
    for (const auto& c : cases) {
        // The two readers return different types, so each branch is reduced to text before the
        // comparison.
        const std::string got =
            c.bulk ? (deserialize_bulk_links(c.value) ? "<ok>" : deserialize_bulk_links(c.value).error())
                   : (deserialize_edge_specs(c.value) ? "<ok>" : deserialize_edge_specs(c.value).error());
        EXPECT_EQ(got, c.message) << c.value.dump();
    }
}

TEST(KgLinkParams, TypedRelation) {
    // A relation is either its name or a map with that name as the single key and an empty value,
    // null or {}. Names are case-sensitive, so "Part_Of" is unknown, and a map without exactly one
    // key is refused.
    EXPECT_EQ(edge_relation_from_json("part_of"), EdgeRelation::PartOf);
    EXPECT_EQ(edge_relation_from_json(json{{"contains", nullptr}}), EdgeRelation::Contains);
    EXPECT_EQ(edge_relation_from_json(json{{"annotates", json::object()}}), EdgeRelation::Annotates);
    const std::string unknown =
        "unknown variant `Part_Of`, expected one of `contains`, `part_of`, `instance_of`, `extends`, `variant_of`, "
        "`introduced_by`, `supersedes`, `derived_from`, `precedes`, `depends_on`, `enables`, `implements`, "
        "`competes_with`, `composed_with`, `annotates`";
    EXPECT_EQ(edge_relation_from_json("Part_Of").error(), unknown);
    EXPECT_EQ(edge_relation_from_json(json::object()).error(), "invalid value: map, expected map with a single key");
    EXPECT_EQ(edge_relation_from_json(json{{"contains", 1}}).error(), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(edge_relation_from_json(3).error(), "invalid type: integer `3`, expected string or map");
}

TEST(KgVerbParams, InlineVerbRecords) {
    // The wording follows the number of fields: "1 element" in the singular, one bare name for a
    // single field, "or" between two, and "there are no fields" for none.
    EXPECT_EQ(read_get_params("x").error(), "invalid type: string \"x\", expected struct GetParams");
    EXPECT_EQ(read_get_params(json::array()).error(), "invalid length 0, expected struct GetParams with 1 element");
    EXPECT_EQ(read_get_params({{"id", "a"}, {"namespace", "n"}}).error(), "unknown field `namespace`, expected `id`");
    EXPECT_EQ(read_stats_params({{"help", false}}).error(), "unknown field `help`, there are no fields");
    // A record without fields accepts an empty array, since zero elements is its full length.
    EXPECT_TRUE(read_stats_params(json::array()));
    EXPECT_EQ(read_query_params({{"query", "q"}, {"x", 1}}).error(), "unknown field `x`, expected `query` or `limit`");
    EXPECT_EQ(read_query_params({{"query", "q"}, {"limit", 2.5}}).error(),
              "invalid type: floating point `2.5`, expected u64");
    // A null limit reads as absent, while 2.5 is refused and not rounded.
    EXPECT_EQ(read_query_params({{"query", "q"}, {"limit", nullptr}})->limit, std::nullopt);
    // Unlike the get reader, this one ignores an unknown "namespace". The pack name keeps its
    // case.
    auto verbs = read_verbs_params({{"namespace", "x"}, {"pack", "KG"}});
    ASSERT_TRUE(verbs);
    EXPECT_EQ(verbs->pack, "KG");
    EXPECT_EQ(read_verbs_params({{"category", 5}}).error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace vantu::kg
