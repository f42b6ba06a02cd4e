/*
 * Three groups of table tests cover how an operation chain refers to earlier results and what it
 * writes. A path string is first split into name and index steps, then a reference is resolved
 * against the previous JSON result, either directly or nested in lists and maps. One test runs the
 * request parser as well, so that the paths it stores are checked against the same lookup. The
 * last group checks the keys that name the entities or edges an operation would write, including
 * how different spellings reduce to one key.
 */
#include <gtest/gtest.h>

#include "vantu/request/path.hpp"

namespace vantu {
namespace {

using nlohmann::json;
using Steps = std::vector<PathStep>;

// The explicit std::string makes the step a name, so `name("0")` and `index(0)` are different
// steps even though they look alike as text.
PathStep name(const char* n) { return std::string(n); }
PathStep index(std::uint64_t i) { return i; }

TEST(PrevPath, ParsesSteps) {
    // A bracket group becomes an index only if it holds a number, with an optional plus sign, that
    // fits in 64 bits: 18446744073709551615 is the last index and one more turns into a name. A
    // group that fails keeps its brackets, and in `a[-1].b` the rest of the text, dot included,
    // stays in that one name. Empty parts between dots vanish, so `.a..b.` gives just a and b.
    const std::pair<std::string, Steps> cases[] = {
        {"", {}},
        {"id", {name("id")}},
        {"items[0].id", {name("items"), index(0), name("id")}},
        {"items.[0].id", {name("items"), index(0), name("id")}},
        {"[2]", {index(2)}},
        {"[2][3]", {index(2), index(3)}},
        {"a[x]", {name("a"), name("[x]")}},
        {"a[+1]", {name("a"), index(1)}},
        {"a[]", {name("a"), name("[]")}},
        {"a[1", {name("a"), name("[1")}},
        {"a[-1].b", {name("a"), name("[-1].b")}},
        {"a[18446744073709551615]", {name("a"), index(18446744073709551615ull)}},
        {"a[18446744073709551616]", {name("a"), name("[18446744073709551616]")}},
        {".a..b.", {name("a"), name("b")}},
    };
    for (const auto& [text, steps] : cases) EXPECT_EQ(parse_prev_path(text), steps) << text;
}

TEST(PrevPath, ResolvesAgainstThePreviousResult) {
    const auto object = json::parse(R"({"items": [{"id": "x"}, {"id": "y"}], "n": 3})");
    const auto array = json::parse(R"([10, 20, 30])");
    const auto pair = json::parse(R"([10, 20])");
    // Needs a name of its own because the cases hold a reference to it.
    const json seven = 7;
    struct Case {
        ArgValue value;
        // A reference, so every document used in the table must be a local that outlives it.
        const json& previous;
        // nullopt means that the reference could not be resolved.
        std::optional<json> expected;
    };
    // An empty path yields the whole previous value, even a scalar. One unresolved reference
    // inside a list or map makes the whole argument unresolved rather than leaving a gap. When a
    // map repeats a key the later entry wins, so k ends as 1 and not 3. A plain JSON string
    // "$prev" is data and is returned unchanged.
    const Case cases[] = {
        {ArgValue::prev(""), object, object},
        {ArgValue::prev(""), seven, seven},
        {ArgValue::prev("items.[0].id"), object, json("x")},    // bare form
        {ArgValue::prev("items[1].id"), object, json("y")},     // quoted form
        {ArgValue::prev("items[2].id"), object, std::nullopt},  // past the end
        {ArgValue::prev("[2]"), array, json(30)},
        {ArgValue::prev("[2]"), pair, std::nullopt},
        {ArgValue::prev("[2]"), object, std::nullopt},  // index on an object
        {ArgValue::prev("0"), array, std::nullopt},     // name on an array
        {ArgValue::prev("n.x"), object, std::nullopt},  // step on a scalar
        {ArgValue::prev("missing"), object, std::nullopt},
        {ArgValue::json("$prev"), object, json("$prev")},
        {ArgValue::list({ArgValue::prev("n"), ArgValue::json("x")}), object, json::parse(R"([3, "x"])")},
        {ArgValue::list({ArgValue::prev("nope"), ArgValue::json("x")}), object, std::nullopt},
        {ArgValue::map({{"k", ArgValue::prev("n")}, {"k", ArgValue::json(1)}}), object, json::parse(R"({"k": 1})")},
        {ArgValue::map({{"a", ArgValue::list({ArgValue::prev("items[0]")})}, {"b", ArgValue::prev("n")}}), object,
         json::parse(R"({"a": [{"id": "x"}], "b": 3})")},
        {ArgValue::map({{"a", ArgValue::json(1)}, {"b", ArgValue::prev("items[9]")}}), object, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_prev_path(c.value, c.previous), c.expected);
    }
}

TEST(PrevPath, BareAndQuotedReferencesResolveAlike) {
    const auto previous = json::parse(R"({"items": [{"id": "x"}]})");
    const auto chain = parse_request(R"(f() | g(a=$prev.items[0].id, b="$prev.items[0].id"))");
    // Stops the test here on a parse failure, since the next line dereferences the optional.
    ASSERT_TRUE(chain.has_value());
    const auto& args = chain->ops[1].args;
    EXPECT_EQ(resolve_prev_path(args.at("a"), previous), json("x"));
    EXPECT_EQ(resolve_prev_path(args.at("b"), previous), json("x"));
}

// Wraps each member of a JSON object as a literal argument. References cannot be built this way,
// so the tests add those to `args` by hand.
RequestOp op(std::string verb, json args) {
    RequestOp out{std::move(verb), {}};
    for (auto& [k, v] : args.items()) out.args.emplace(k, ArgValue::json(v));
    return out;
}

TEST(WriteKeys, NamesWhatAnOperationWrites) {
    // `a` sorts before `b`, which the symmetric relation cases rely on when they expect `a` first
    // whichever end it was given as.
    const std::string a = "0a6e0c3c-1b55-4a53-9a43-0c6b0f1e2d3c";
    const std::string b = "f1d2c3b4-a596-4788-99aa-bbccddeeff00";
    const std::string a_upper_compact = "0A6E0C3C1B554A539A430C6B0F1E2D3C";
    const std::string b_upper = "F1D2C3B4-A596-4788-99AA-BBCCDDEEFF00";
    using Keys = std::vector<std::string>;
    struct Case {
        RequestOp op;
        Keys keys;
    };
    // The relation is known only once the previous result exists, so no key is expected although
    // both ends are literal.
    RequestOp link_with_ref = op("link", {{"source_id", a}, {"target_id", b}});
    link_with_ref.args.emplace("relation", ArgValue::prev("relation"));
    RequestOp update_with_ref{"update", {}};
    update_with_ref.args.emplace("id", ArgValue::prev("id"));
    // A link gets a key only when both ends and the relation are literal strings; a missing
    // relation or the number 2 as target gives none. A merge names each end it has, so one end
    // alone still gives one key, and equal ends give the same key twice. Text that is not a full
    // identifier keeps its spaces and case, and prefixed verbs such as `kg.delete` give no keys.
    const Case cases[] = {
        {op("link", {{"source_id", "A"}, {"target_id", "B"}, {"relation", "extends"}}), {"edge-natural:A:B:extends"}},
        {op("link", {{"source_id", "A"}, {"target_id", "B"}}), {}},
        {op("link", {{"source_id", "A"}, {"target_id", 2}, {"relation", "extends"}}), {}},
        {std::move(link_with_ref), {}},
        // Full identifiers in any accepted form and relation spellings collide.
        {op("link", {{"source_id", a_upper_compact}, {"target_id", b_upper}, {"relation", "Depends-On"}}),
         {"edge-natural:" + a + ":" + b + ":depends_on"}},
        {op("link", {{"source_id", b}, {"target_id", a}, {"relation", "PartOf"}}),
         {"edge-natural:" + b + ":" + a + ":part_of"}},
        // Symmetric relations have no direction.
        {op("link", {{"source_id", b_upper}, {"target_id", a}, {"relation", "competeswith"}}),
         {"edge-natural:" + a + ":" + b + ":competes_with"}},
        {op("link", {{"source_id", "zeta"}, {"target_id", "alpha"}, {"relation", "composed_with"}}),
         {"edge-natural:alpha:zeta:composed_with"}},
        // Short identifiers, names and unknown relations stay as written.
        {op("link", {{"source_id", "0A6E0C3C"}, {"target_id", "Beta"}, {"relation", "Likes"}}),
         {"edge-natural:0A6E0C3C:Beta:Likes"}},
        {op("merge", {{"into_id", "X"}, {"from_id", "Y"}}), {"entity:X", "entity:Y"}},
        {op("merge", {{"from_id", "Y"}}), {"entity:Y"}},
        {op("merge", {{"into_id", "X"}, {"from_id", "X"}}), {"entity:X", "entity:X"}},
        {op("merge", {{"into_id", a_upper_compact}, {"from_id", a}}), {"entity:" + a, "entity:" + a}},
        {op("update", {{"id", b_upper}}), {"entity:" + b}},
        {std::move(update_with_ref), {}},
        {op("delete", {{"id", "X"}}), {"entity:X"}},
        {op("delete", {{"id", " X "}}), {"entity: X "}},
        {op("create", {{"id", "X"}, {"name", "n"}}), {}},
        {op("kg.delete", {{"id", "X"}}), {}},
        {op("brain.update", {{"id", "X"}}), {}},
    };
    // The vectors compare in order, so a merge must list the `into_id` key before the `from_id`
    // key.
    for (const auto& c : cases) EXPECT_EQ(write_keys(c.op), c.keys) << c.op.verb;
}

}  // namespace
}  // namespace vantu
