/*
 * Exercises the table-driven reader that turns a JSON value into a record as a RecordSpec
 * describes, and the exact error texts it gives. A spec names the record and lists its fields, and
 * values are then fetched by field index. One seven-field spec serves the message and value tests,
 * while later tests define smaller ones locally. The last test covers parsing of raw text and the
 * short descriptions of values that appear in the messages.
 */
#include "vantu/runtime/json_record.hpp"

#include <gtest/gtest.h>

namespace vantu::json_record {
namespace {

using nlohmann::json;

// The order of this table matters in three ways: the tests fetch values by index, positional
// arrays are read in this order, and the unknown-field message lists the names in it. A field
// given without a Presence accepts null, which reads as not set.
constexpr Field kFields[] = {
    {"kind", FieldType::Text, Presence::Required},
    {"limit", FieldType::U32},
    {"since", FieldType::I64},
    {"weight", FieldType::F64},
    {"read", FieldType::Bool},
    {"tags", FieldType::TextList},
    {"extra", FieldType::Any},
};
constexpr RecordSpec kSpec{"Sample", kFields};

// Reduces the outcome to one string for the case tables. A read that succeeds gives "<ok>", which
// equals none of the expected messages and so shows up as a failure.
std::string fails(const RecordSpec& spec, const json& v) {
    auto r = read_record(spec, v);
    return r ? std::string("<ok>") : r.error();
}

// "Invalid value" means the right type but out of range, such as -1 or 4294967296 for a u32.
// "Invalid type" covers the rest, so 10.0 and "10" are refused for limit although they look like
// ten. Nothing is converted between strings, booleans and numbers.
TEST(JsonRecord, ReaderMessages) {
    struct Case {
        json input;
        std::string message;
    };
    // In nlohmann's brace syntax a list made up only of pairs that start with a string becomes an
    // object, and other lists become arrays. So {"rust", 1} is a two-element list, while {{"a",
    // 1}} is a map. Where an input has two faults, the row also fixes which one is reported: a
    // kind of 5 comes before the unknown key zz.
    const Case cases[] = {
        {json::object(), "missing field `kind`"},
        {{{"kind", nullptr}}, "invalid type: null, expected a string"},
        {{{"kind", 5}, {"zz", 1}}, "invalid type: integer `5`, expected a string"},
        {{{"kind", "e"}, {"Kind", 1}},
         "unknown field `Kind`, expected one of `kind`, `limit`, `since`, `weight`, `read`, `tags`, `extra`"},
        {{{"kind", "e"}, {"limit", -1}}, "invalid value: integer `-1`, expected u32"},
        {{{"kind", "e"}, {"limit", 4294967296ULL}}, "invalid value: integer `4294967296`, expected u32"},
        {{{"kind", "e"}, {"limit", 10.0}}, "invalid type: floating point `10.0`, expected u32"},
        {{{"kind", "e"}, {"limit", "10"}}, "invalid type: string \"10\", expected u32"},
        {{{"kind", "e"}, {"since", 9223372036854775808ULL}},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {{{"kind", "e"}, {"weight", "0.5"}}, "invalid type: string \"0.5\", expected f64"},
        {{{"kind", "e"}, {"read", "true"}}, "invalid type: string \"true\", expected a boolean"},
        {{{"kind", "e"}, {"tags", "rust"}}, "invalid type: string \"rust\", expected a sequence"},
        {{{"kind", "e"}, {"tags", {"rust", 1}}}, "invalid type: integer `1`, expected a string"},
        {{{"kind", "a\"b\\c\n"}, {"tags", {nullptr}}}, "invalid type: null, expected a string"},
        {json::array({"e"}), "invalid length 1, expected struct Sample with 7 elements"},
        {json::array({"e", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1}),
         "invalid length 8, expected fewer elements in array"},
        {"entity", "invalid type: string \"entity\", expected struct Sample"},
        {true, "invalid type: boolean `true`, expected struct Sample"},
        {{{"kind", "e"}, {"weight", {{"a", 1}}}}, "invalid type: map, expected f64"},
    };
    for (const auto& c : cases) EXPECT_EQ(fails(kSpec, c.input), c.message) << c.input.dump();
}

// Accepted values at the edges: the largest u32, an integer for an f64 field, and an empty string
// and an empty list, which both count as present. Null counts as not set, even for a field of type
// Any.
TEST(JsonRecord, ValuesAndAbsence) {
    auto r = read_record(kSpec, {{"kind", ""},
                                 {"limit", 4294967295ULL},
                                 {"since", -5},
                                 {"weight", 1},
                                 {"read", nullptr},
                                 {"tags", json::array()},
                                 {"extra", nullptr}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text(0), "");
    EXPECT_EQ(r->u32(1), 4294967295u);
    EXPECT_EQ(r->i64(2), -5);
    EXPECT_EQ(r->f64(3), 1.0);
    EXPECT_FALSE(r->has(4));
    ASSERT_TRUE(r->texts(5));
    EXPECT_TRUE(r->texts(5)->empty());
    EXPECT_FALSE(r->has(6));

    // A positional record needs an entry for each field that is not Defaulted. Here "entity" and
    // six nulls make up the seven, whereas an array of one was refused above.
    json positional = json::array({"entity"});
    for (int i = 0; i < 6; ++i) positional.push_back(nullptr);
    auto p = read_record(kSpec, positional);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->text(0), "entity");
    for (std::size_t i = 1; i < 7; ++i) EXPECT_FALSE(p->has(i));
}

// The wording depends on the number of names: one stands alone, two are joined by "or", and the
// seven in the table above follow "one of" with commas.
TEST(JsonRecord, NamesAndEmptyRecords) {
    static constexpr std::string_view one[] = {"id"};
    static constexpr std::string_view two[] = {"query", "limit"};
    EXPECT_EQ(expected_names(one), "`id`");
    EXPECT_EQ(expected_names(two), "`query` or `limit`");

    static constexpr RecordSpec empty{"StatsParams", {}};
    EXPECT_TRUE(read_record(empty, json::object()));
    EXPECT_TRUE(read_record(empty, json::array()));
    EXPECT_EQ(fails(empty, {{"namespace", "x"}}), "unknown field `namespace`, there are no fields");

    static constexpr Field get_fields[] = {{"id", FieldType::Text, Presence::Required}};
    static constexpr RecordSpec get{"GetParams", get_fields};
    EXPECT_EQ(fails(get, json::array()), "invalid length 0, expected struct GetParams with 1 element");
    EXPECT_EQ(fails(get, {{"help", false}, {"id", "x"}}), "unknown field `help`, expected `id`");

    // Ignoring unknown keys does not relax the required ones: namespace is passed over, and the
    // missing id is still an error.
    static constexpr RecordSpec ignoring{"VerbsParams", get_fields, UnknownKeys::Ignore};
    EXPECT_EQ(fails(ignoring, {{"namespace", "x"}}), "missing field `id`");
}

// Defaulted differs from a plain optional field in both directions: an explicit null is refused,
// but a positional array may stop before the field. The reader fills in no default itself, since
// has(1) is false afterwards.
TEST(JsonRecord, DefaultedFieldsAndLists) {
    static constexpr Field fields[] = {
        {"name", FieldType::Text, Presence::Required},
        {"tags", FieldType::TextList, Presence::Defaulted},
    };
    static constexpr RecordSpec spec{"Draft", fields};
    EXPECT_EQ(fails(spec, {{"name", "n"}, {"tags", nullptr}}), "invalid type: null, expected a sequence");
    auto short_form = read_record(spec, json::array({"n"}));
    ASSERT_TRUE(short_form);
    EXPECT_FALSE(short_form->has(1));

    // Null in place of a list is a success holding an empty optional. Callers must therefore check
    // for failure first and for presence second, which is why the list below is reached through
    // two dereferences.
    auto none = read_record_list(spec, nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // One list may mix both record forms: the first element is an object, the second a positional
    // array with name "b" and tags ["x"].
    auto list = read_record_list(spec, json::parse(R"([{"name":"a"},["b",["x"]]])"));
    ASSERT_TRUE(list);
    EXPECT_EQ((**list)[1].texts(1), std::vector<std::string>{"x"});
    // A single record is not taken as a list of one, and one bad element fails the whole list with
    // that element's own message.
    EXPECT_EQ(read_record_list(spec, {{"name", "a"}}).error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_record_list(spec, json::parse(R"([{"name":"a"}, 3])")).error(),
              "invalid type: integer `3`, expected struct Draft");
}

// Nesting is accepted up to 128 levels and refused from 129.
TEST(JsonRecord, TextParsingLimitsNesting) {
    EXPECT_TRUE(parse_text(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse_text(std::string(129, '[') + std::string(129, ']')));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_text("[\"" + std::string(300, '[') + "\"]"));
    EXPECT_FALSE(parse_text("{} {}"));
    // The exponent makes 1e2 a floating point number, and its description keeps a fractional digit
    // so that it cannot be mistaken for an integer.
    EXPECT_EQ(describe(json::parse("1e2")), "floating point `100.0`");
    EXPECT_EQ(describe(json::parse("-0.25")), "floating point `-0.25`");
    // A long string is shown by its first 100 characters and its length.
    EXPECT_EQ(describe(json(std::string(100, 'q'))), "string \"" + std::string(100, 'q') + "\"");
    // One newline and 262144 letters make 262145 characters. The newline counts as one of the 100
    // shown although it is escaped as two, which leaves room for 99 letters. The string of exactly
    // 100 above is shown whole, without a count.
    EXPECT_EQ(describe(json("\n" + std::string(256 * 1024, 'q'))),
              "string \"\\n" + std::string(99, 'q') + "\"\u2026 (262145 characters)");
}

}  // namespace
}  // namespace vantu::json_record
