/*
 * Exercises parse_request on function calls, chains, bracketed batches and JSON, checking the
 * chosen mode, the values, the error texts and the limits on count and depth. Several tests are
 * tables of input and expected outcome walked by one loop, with error_text and parsed reducing the
 * result to something easy to compare. Long and deep inputs are built by repeat, so their expected
 * positions follow from the lengths of the pieces. The last test also feeds parsed arguments to
 * resolve_prev_path, joining the parser to the path code.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantu/request/path.hpp"
#include "vantu/request/request.hpp"

namespace vantu {
namespace {

using nlohmann::json;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace. That is why the unnamed namespace is closed before this function and reopened after
// it. Lists and maps print only their size, so a mismatch inside one needs a closer look than the
// failure text gives.
void PrintTo(const ArgValue& v, std::ostream* os) {
    switch (v.kind()) {
        case ArgValue::Kind::Json: *os << "Json " << v.as_json()->dump(); break;
        case ArgValue::Kind::PrevRef: *os << "PrevRef \"" << v.as_prev()->path << '"'; break;
        case ArgValue::Kind::List: *os << "List of " << v.as_list()->size(); break;
        case ArgValue::Kind::Map: *os << "Map of " << v.as_map()->size(); break;
    }
}

namespace {

// Input that parses unexpectedly yields "<parsed>", which matches none of the expected messages,
// so the comparison in the caller fails and shows why.
std::string error_text(std::string_view text) {
    const auto parsed = parse_request(text);
    return parsed ? std::string("<parsed>") : display_request_error(parsed.error());
}

// ASSERT macros need a function returning void, so a failed parse is only recorded here and an
// empty ParsedRequest comes back. Callers must therefore check the size of ops, or use at(),
// before they read an element.
ParsedRequest parsed(std::string_view text) {
    auto result = parse_request(text);
    EXPECT_TRUE(result.has_value()) << text << " -> " << (result ? "" : result.error().to_string());
    return result ? *result : ParsedRequest{};
}

// The separator goes between parts only, so three parts carry two separators; n of 0 gives an
// empty string.
std::string repeat(std::string_view part, std::size_t n, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += sep;
        out += part;
    }
    return out;
}

const std::string kReserved =
    " is reserved for the request envelope; pass it at the envelope level, not inside verb args";
// The position is 0 in each case that uses this text, even where the reference sits deep inside a
// later argument or a later operation.
const std::string kOutsideChain =
    "at position 0: $prev reference is only valid in chain (|) mode; use function-call form with '|' to chain "
    "ops";
const std::string kMixed = "cannot mix ',' (parallel) and '|' (chain) separators at the top level";
const std::string kBadIdent = ": invalid identifier (expected [A-Za-z_][A-Za-z0-9_]*)";

// The message is compared in full unless it ends in one of the two markers that the loop below
// treats as a prefix.
struct ErrorCase {
    std::string text;
    std::string message;
};

// Positions count from 0 in characters, not bytes: in the case with two accented letters the stray
// x is at 10, although each of those letters takes two bytes in UTF-8. Punctuation missing at the
// end of the text is reported without a position, while a missing identifier keeps one, as "a() |"
// does with 5. The mixed-separator message needs both separators at the top level; a comma after a
// lone call is just an unexpected character.
TEST(ParseRequest, RefusesWithExactMessage) {
    const ErrorCase cases[] = {
        {"", "request is empty"},
        {" \t\n\u00a0\u3000 ", "request is empty"},
        {"[]", "empty batch not allowed; provide at least one op"},
        {"[ ]", "empty batch not allowed; provide at least one op"},
        {"a(x=1), b(y=2)", "at position 6: expected '|' or end of input, found ','"},
        {"a() x", "at position 4: expected '|' or end of input, found 'x'"},
        {"a() | b(), c()", kMixed},
        {"a() | b() c()", "at position 10: expected '|' or end of input, found 'c'"},
        {"[a(), b() | c()]", kMixed},
        {"[a()] x", "at position 6: expected end of input, found 'x'"},
        {"[a() b()]", "at position 5: expected ',' or ']', found 'b'"},
        {"[a()", "unexpected end of input; expected ']'"},
        {"a() |", "at position 5" + kBadIdent},
        {"brain.state.x()",
         "at position 11: only single-level dotted verb names are supported (e.g. brain.state); "
         "use a shorter name or register a pack alias"},
        {"1f()", "at position 0" + kBadIdent},
        {"f", "unexpected end of input; expected '('"},
        {"f x", "at position 2: expected '(', found 'x'"},
        {"f(a", "unexpected end of input; expected '='"},
        {"f(a 1)", "at position 4: expected '=', found '1'"},
        {"f(a=1, a=2)", "duplicate argument a"},
        {"f(a=1,)", "at position 6" + kBadIdent},
        {"f(a=1", "unexpected end of input; expected ')'"},
        {"f(a=1])", "at position 5: expected ',' or ')', found ']'"},
        {"f(a=[1,2)", "at position 8: expected ',' or ']', found ')'"},
        {"f(a=[1", "unexpected end of input; expected ']'"},
        {"f(a={", "unexpected end of input; expected object key"},
        {"f(a={k:1})", "at position 5: expected quoted string key, found 'k'"},
        {"f(a={\"k\":1,})", "at position 11: expected quoted string key, found '}'"},
        {"f(a={\"k\" 1})", "at position 9: expected ':', found '1'"},
        {"f(a={\"k\"", "unexpected end of input; expected ':'"},
        {"f(a={\"k\":1", "unexpected end of input; expected '}'"},
        {"f(a={\"k\":1 2})", "at position 9: invalid value: "},  // prefix: the raw value runs to the brace
        {"f(a={\"k", "unterminated string literal"},
        {"f(a=\"x)", "unterminated string literal"},
        {"f(a=\"x\\\")", "unterminated string literal"},
        {"f(a=1[)", "unclosed bracket: '(' has no matching close"},
        {"f(a=1[", "unclosed bracket: '[' has no matching close"},
        {"f(a=1{", "unclosed bracket: '{' has no matching close"},
        {"f(a=1(}", "unclosed bracket: '{' has no matching close"},
        {"f(a=$x)", "at position 4: invalid value: expected '$prev', found '$x'"},
        {"f(a=$1)", "at position 4: invalid value: expected '$prev' \u2014 '$' must be followed by 'prev'"},
        {"f() | g(a=$prev[x])", "at position 16: invalid value: expected non-negative integer inside '[...]'"},
        {"f() | g(a=$prev[1", "unexpected end of input; expected ']'"},
        {"f() | g(a=$prev[1x])", "at position 17: expected ']', found 'x'"},
        {"f() | g(a=$prev.)", "at position 16" + kBadIdent},
        {"f() | g(a=$prev.id x)", "at position 19: expected ',' or ')', found 'x'"},
        {"f(a=$prev.id)", kOutsideChain},
        {"f(b=1, a=[{\"k\": $prev}])", kOutsideChain},
        {"[f(a=\"$prev.id\")]", kOutsideChain},
        {"[g(), f(a=$prev)]", kOutsideChain},
        {"f(presentation=\"agent\")", "argument presentation in verb f" + kReserved},
        {"f(presentation_per_op=[])", "argument presentation_per_op in verb f" + kReserved},
        {"f() | g(presentation=1)", "argument presentation in verb g" + kReserved},
        {"[f(), x.y(presentation=1)]", "argument presentation in verb x.y" + kReserved},
        // Positions count characters, and the found character is escaped.
        {"f(a=\"\u00e9\u00e9\") x", "at position 10: expected '|' or end of input, found 'x'"},
        {"f(a=\"\u00e9\")\u00e8", "at position 8: expected '|' or end of input, found '\u00e8'"},
        {"f()'", "at position 3: expected '|' or end of input, found '\\''"},
        {"f()\\", "at position 3: expected '|' or end of input, found '\\\\'"},
        {std::string("f()\x01", 4), "at position 3: expected '|' or end of input, found '\\u{1}'"},
        // JSON form.
        {"{\"args\":{}}", "invalid JSON form: each entry needs a \"tool\" string"},
        {"{\"tool\":1}", "invalid JSON form: each entry needs a \"tool\" string"},
        {"[{\"tool\":\"f\"}, 1]", "invalid JSON form: each batch entry must be an object"},
        {"{\"tool\":\"f\",\"args\":[1, \"x\"]}", "invalid JSON form: \"args\" must be an object, got [1,\"x\"]"},
        {"{\"tool\":\"f\",\"args\":null}", "invalid JSON form: \"args\" must be an object, got null"},
        {"{\"tool\":\"link\",\"args\":{\"source_id\":\"$prev.id\"}}",
         "argument source_id: $prev substitution requires the function-call DSL with the chain (|) operator; "
         "JSON form does not support chains. Use: verb1(...) | verb2(source_id=$prev.id)"},
        {"[{\"tool\":\"f\",\"args\":{\"b\":1,\"a\":{\"x\":[\"$prev[0]\"]}}}]",
         "argument a: $prev substitution requires the function-call DSL with the chain (|) operator; "
         "JSON form does not support chains. Use: verb1(...) | verb2(a=$prev.id)"},
        {"{\"tool\":\"f\",\"args\":{\"presentation\":\"x\"}}", "argument presentation in verb f" + kReserved},
        {"{\"tool\":\"f\"", "invalid JSON form: [json.exception.parse_error"},  // prefix
        {"{\"tool\":\"f\"} x", "invalid JSON form: [json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        const auto got = error_text(c.text);
        // The tail of these messages is wording from the JSON library, so only the start is
        // compared. A new case that must match in full may not end in either marker.
        if (c.message.ends_with(": ") || c.message.ends_with("parse_error"))
            EXPECT_TRUE(got.starts_with(c.message)) << c.text << " -> " << got;
        else
            EXPECT_EQ(got, c.message) << c.text;
    }
}

// A value that is not a string, list, map or reference in the grammar is handed to the JSON
// library as raw text up to the closing bracket. In "f(a=1 b=2)" that text is "1 b=2", so the
// missing comma shows up as an invalid value, not as a separator error. The position is the start
// of the value, 4, wherever inside it the fault lies.
TEST(ParseRequest, RawValuesMustBeOneJsonValue) {
    for (const char* text : {"f(a=foo)", "f(a=1 b=2)", "f(a=)", "f(a=(1))", "f(a=\"x\" \"y\")"}) {
        const auto result = parse_request(text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().kind, RequestError::Kind::InvalidValue) << text;
        EXPECT_EQ(result.error().position, 4u) << text;
        EXPECT_TRUE(result.error().to_string().starts_with("at position 4: invalid value: [json.exception"))
            << result.error().to_string();
    }
}

// The limit of 100 operations holds for batches, chains and JSON alike, and each form is tried on
// both sides of it.
TEST(ParseRequest, OperationCountIsBoundedInEveryForm) {
    const std::string json_entry = "{\"tool\":\"f\"}";
    // The string holds a comma, a pipe and both closing brackets, and the list holds commas of its
    // own, so a count that looked at characters alone would be wrong. The x delimiter is needed
    // because the text contains a parenthesis followed by a quote, which would end a plain raw
    // string.
    const std::string call = R"x(f(a="x, y | ] )", b=[1, {"c": [2, 3]}]))x";
    const std::string json_with_args = R"({"tool":"f","args":{"a":"x, ]","b":[1,2]}})";
    struct Case {
        std::string text;
        // Zero is free to mean refusal because an empty request or batch is itself an error.
        std::size_t ops;  // 0: refused
        std::string message;
    };
    // The chain ending in "!" has 100 good calls and a bad last one, yet the count of 101 is
    // reported, so the limit takes precedence over the syntax error in that operation.
    const Case cases[] = {
        {"[" + repeat("f()", 100, ", ") + "]", 100, ""},
        {"[" + repeat("f()", 101, ", ") + "]", 0, "batch has 101 ops; max is 100"},
        {repeat("f()", 100, " | "), 100, ""},
        {repeat("f()", 101, " | "), 0, "batch has 101 ops; max is 100"},
        {repeat("f()", 100, " | ") + " | !", 0, "batch has 101 ops; max is 100"},
        {"[" + repeat(json_entry, 100, ",") + "]", 100, ""},
        {"[" + repeat(json_entry, 101, ",") + "]", 0, "batch has 101 ops; max is 100"},
        {"[" + repeat(json_entry, 150, ",") + "]", 0, "batch has 150 ops; max is 100"},
        // The error names the true size, however long the text; separators
        // inside strings and argument values are not counted.
        {"[" + repeat(call, 100'000, ", ") + "]", 0, "batch has 100000 ops; max is 100"},
        {repeat(call, 5000, " | "), 0, "batch has 5000 ops; max is 100"},
        {"[" + repeat(json_entry, 100'000, ",") + "]", 0, "batch has 100000 ops; max is 100"},
        {"[" + repeat(json_with_args, 1000, ",") + "]", 0, "batch has 1000 ops; max is 100"},
    };
    for (const auto& c : cases) {
        const auto result = parse_request(c.text);
        if (c.ops == 0) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.message);
        } else {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_EQ(result->ops.size(), c.ops);
        }
    }
}

// Depth is counted across the grammar, the raw JSON values and the JSON form together, with 128
// levels accepted and 129 refused.
TEST(ParseRequest, NestingIsBoundedAt128Levels) {
    const std::string nbsp = "\u00a0";  // not grammar white space: the value is read raw
    auto nested = [](std::size_t n) { return repeat("[", n) + repeat("]", n); };
    auto objects = [](std::size_t n) { return repeat("{\"k\":", n) + "1" + repeat("}", n); };
    // The batch array, the entry object and the args object add three levels, so 125 nested lists
    // reach 128 and 126 go over.
    auto json_form = [&](std::size_t n) { return "[{\"tool\":\"f\",\"args\":{\"a\":" + nested(n) + "}}]"; };
    const std::string too_deep = "nesting deeper than 128 levels";
    struct Case {
        std::string text;
        std::string message;  // empty: parses
    };
    // In the call form the value starts at position 4. The 129th "[" is then at 4 + 128 = 132, and
    // the 129th "{" at 4 + 128 * 5 = 644, since each level of the object text takes five
    // characters. A raw value is reported at its own start instead: 4 when it is the whole
    // argument, 104 after 100 brackets. Those 100 levels still count, so 28 more are accepted
    // inside the raw part and 29 are not.
    const Case cases[] = {
        {"f(a=" + nested(128) + ")", ""},
        {"f(a=" + nested(129) + ")", "at position 132: invalid value: " + too_deep},
        {"f(a=" + objects(128) + ")", ""},
        {"f(a=" + objects(129) + ")", "at position " + std::to_string(4 + 128 * 5) + ": invalid value: " + too_deep},
        {"f(a=" + nbsp + nested(128) + ")", ""},
        {"f(a=" + nbsp + nested(129) + ")", "at position 4: invalid value: " + too_deep},
        {"f(a=" + repeat("[", 100) + nbsp + nested(28) + repeat("]", 100) + ")", ""},
        {"f(a=" + repeat("[", 100) + nbsp + nested(29) + repeat("]", 100) + ")",
         "at position 104: invalid value: " + too_deep},
        {json_form(125), ""},
        {json_form(126), "invalid JSON form: " + too_deep},
        // Far deeper than any stack could take by recursion.
        {"f(a=" + nested(200000) + ")", "at position 132: invalid value: " + too_deep},
        {"f(a=" + nbsp + nested(200000) + ")", "at position 4: invalid value: " + too_deep},
        {json_form(200000), "invalid JSON form: " + too_deep},
    };
    for (const auto& c : cases) {
        const auto result = parse_request(c.text);
        if (c.message.empty()) {
            // Only the size is printed, because the deepest texts run past 400,000 characters.
            EXPECT_TRUE(result.has_value()) << c.text.size() << ": " << result.error().to_string();
        } else {
            ASSERT_FALSE(result.has_value()) << c.text.size();
            EXPECT_EQ(result.error().to_string(), c.message);
        }
    }
}

// The mode follows from the shape of the text: a lone call or JSON object is Single, brackets give
// Parallel, and a pipe gives Chain.
TEST(ParseRequest, ChoosesTheForm) {
    // The wide and no-break spaces around the whole request are trimmed, though a no-break space
    // inside an argument list is not grammar white space.
    const auto single = parsed("\u3000 brain.state(b=1, a=\"x\")\u00a0\n");
    EXPECT_EQ(single.mode, RequestMode::Single);
    ASSERT_EQ(single.ops.size(), 1u);
    EXPECT_EQ(single.ops[0].verb, "brain.state");
    ASSERT_EQ(single.ops[0].args.size(), 2u);
    // Arguments are ordered by name, not as written: b comes first in the text, but a is first
    // here.
    EXPECT_EQ(single.ops[0].args.begin()->first, "a");
    EXPECT_EQ(single.ops[0].args.at("a"), ArgValue::json("x"));
    EXPECT_EQ(single.ops[0].args.at("b"), ArgValue::json(1));

    const auto batch = parsed("[a(x=1), b(y=2)]");
    EXPECT_EQ(batch.mode, RequestMode::Parallel);
    ASSERT_EQ(batch.ops.size(), 2u);
    EXPECT_EQ(batch.ops[1].verb, "b");
    EXPECT_EQ(batch.ops[1].args.at("y"), ArgValue::json(2));

    // A reference is accepted in any chain step, the first included.
    const auto chain = parsed("a(id=$prev) |\tb() | c(id=$prev.id)");
    EXPECT_EQ(chain.mode, RequestMode::Chain);
    ASSERT_EQ(chain.ops.size(), 3u);
    // The stored path leaves out "$prev" and the dot after it.
    EXPECT_EQ(chain.ops[2].args.at("id"), ArgValue::prev("id"));

    // After C++ unescaping the JSON text holds two backslashes, which JSON decodes to one. The
    // JSON form keeps that backslash, whereas a quoted string in the call form drops it before
    // "$prev". The unknown "other" key is ignored.
    const auto one_json = parsed("{\"tool\":\"kg.x\",\"args\":{\"b\":[1],\"a\":\"\\\\$prev\"},\"other\":1}");
    EXPECT_EQ(one_json.mode, RequestMode::Single);
    ASSERT_EQ(one_json.ops.size(), 1u);
    EXPECT_EQ(one_json.ops[0].verb, "kg.x");
    EXPECT_EQ(one_json.ops[0].args.at("a"), ArgValue::json("\\$prev"));  // no reference, no unescaping
    EXPECT_EQ(one_json.ops[0].args.at("b"), ArgValue::json(json::array({1})));

    // JSON white space between "[" and "{" still selects the JSON form. An empty tool string is
    // accepted as a verb, unlike an empty name in the call form, and args may be left out.
    const auto json_batch = parsed("[ \r\n{\"tool\":\"\"}, {\"tool\":\"g\",\"args\":{}}]");
    EXPECT_EQ(json_batch.mode, RequestMode::Parallel);
    ASSERT_EQ(json_batch.ops.size(), 2u);
    EXPECT_EQ(json_batch.ops[0].verb, "");
    EXPECT_TRUE(json_batch.ops[1].args.empty());

    // A form feed is not JSON white space, so this is a bracketed batch.
    EXPECT_EQ(error_text("[\f{\"tool\":\"f\"}]"), "at position 2" + kBadIdent);
}

// One call covers the literal kinds, with spaces around "=" and "," to show that they do not
// matter.
TEST(ParseRequest, ReadsValues) {
    const auto req = parsed(
        "f(s=\"a, b)\", n = -1.5e2 , t=true, z=null, e={}, l=[], "
        "o={\"k\": 1, \"k\": [2, {\"j\": \"\\u0041\"}]}, w=\u00a0\"x\"\u00a0)");
    // The at() call throws if parsing failed and ops is empty, which ends the test instead of
    // reading past the end.
    const auto& args = req.ops.at(0).args;
    EXPECT_EQ(args.at("s"), ArgValue::json("a, b)"));
    EXPECT_EQ(args.at("n"), ArgValue::json(-150.0));
    EXPECT_EQ(args.at("t"), ArgValue::json(true));
    EXPECT_EQ(args.at("z"), ArgValue::json(nullptr));
    EXPECT_EQ(args.at("e"), ArgValue::json(json::object()));
    EXPECT_EQ(args.at("l"), ArgValue::json(json::array()));
    EXPECT_EQ(args.at("o"), ArgValue::json(json::parse(R"({"k": [2, {"j": "A"}]})")));
    // The no-break spaces make this a raw value, and they are trimmed before the JSON library sees
    // it, as JSON does not allow them.
    EXPECT_EQ(args.at("w"), ArgValue::json("x"));
}

// The same reference can be written bare or inside quotes, and a string that only resembles one
// must remain a string.
TEST(ParseRequest, RecognisesReferencesInChains) {
    struct Case {
        std::string value;
        ArgValue expected;
    };
    // A bare reference is stored with a dot before a bracket that follows another step,
    // "items.[0].id", while a quoted one keeps its text, "items[0].id"; parse_prev_path gives the
    // steps items, 0, id for both. Quoted text that is no complete path, such as "$prev[x]", stays
    // a plain string, where the bare form is an error. A leading backslash is removed only before
    // "$prev". A list or map becomes ArgValue::list or ArgValue::map only if it holds a reference;
    // otherwise it is one JSON value.
    const Case cases[] = {
        {"$prev", ArgValue::prev("")},
        {"$prev.items[0].id", ArgValue::prev("items.[0].id")},
        {"$prev[2]", ArgValue::prev("[2]")},
        {"$prev[2][3].a", ArgValue::prev("[2].[3].a")},
        {"\"$prev\"", ArgValue::prev("")},
        {"\"$prev.items[0].id\"", ArgValue::prev("items[0].id")},
        {"\"$prev[2].x\"", ArgValue::prev("[2].x")},
        {"\"$prev.\"", ArgValue::json("$prev.")},
        {"\"$prev[x]\"", ArgValue::json("$prev[x]")},
        {"\"$prev[]\"", ArgValue::json("$prev[]")},
        {"\"$previous\"", ArgValue::json("$previous")},
        {"\"\\\\$prev\"", ArgValue::json("$prev")},
        {"\"\\\\$prev.id\"", ArgValue::json("$prev.id")},
        {"\"\\\\$prev[\"", ArgValue::json("$prev[")},
        {"\"\\\\x\"", ArgValue::json("\\x")},
        {"[$prev.id, \"x\"]", ArgValue::list({ArgValue::prev("id"), ArgValue::json("x")})},
        {"[[\"$prev\"], 1]", ArgValue::list({ArgValue::list({ArgValue::prev("")}), ArgValue::json(1)})},
        {"{\"k\": $prev, \"k\": 1}", ArgValue::map({{"k", ArgValue::prev("")}, {"k", ArgValue::json(1)}})},
        {"{\"a\": [1], \"b\": {\"c\": 2}}", ArgValue::json(json::parse(R"({"a": [1], "b": {"c": 2}})"))},
    };
    for (const auto& c : cases) {
        // The value goes into the second call because references are accepted only in a chain.
        const auto req = parsed("f() | g(v=" + c.value + ")");
        ASSERT_EQ(req.ops.size(), 2u) << c.value;
        EXPECT_EQ(req.ops[1].args.at("v"), c.expected) << c.value;
    }
}

TEST(ParseRequest, ReferencesStayWithinTheNestingBound) {
    // Literals around a reference are kept as lists and maps, not JSON, and
    // are bounded alike; a path of any length is read without recursion.
    const auto wrapped = [](std::size_t n) { return repeat("[", n) + "$prev.id" + repeat("]", n); };
    const auto deep_ok = parse_request("f() | g(v=" + wrapped(128) + ")");
    ASSERT_TRUE(deep_ok.has_value()) << deep_ok.error().to_string();
    // Offset 128 is where the brackets end and the eight characters of "$prev.id" begin. Replacing
    // them with 1 gives the same 128 lists around the resolved number.
    EXPECT_EQ(resolve_prev_path(deep_ok->ops[1].args.at("v"), json{{"id", 1}})->dump(),
              wrapped(128).replace(128, 8, "1"));
    // The text before the value is 10 characters long, so the 129th bracket is at 10 + 128 = 138.
    EXPECT_EQ(error_text("f() | g(v=" + wrapped(200'000) + ")"),
              "at position " + std::to_string(10 + 128) + ": invalid value: nesting deeper than 128 levels");

    // Each round adds a name and an index, giving 200,000 steps in all.
    std::string path;
    for (int i = 0; i < 100'000; ++i) path += ".a[0]";
    const auto long_path = parse_request("f() | g(v=$prev" + path + ")");
    ASSERT_TRUE(long_path.has_value()) << long_path.error().to_string();
    // The first "a" and index 0 lead to the number 1. The next "a" needs an object, so the walk
    // stops there and the result is empty rather than a JSON null.
    EXPECT_FALSE(resolve_prev_path(long_path->ops[1].args.at("v"), json{{"a", json::array({1})}}).has_value());
}

}  // namespace
}  // namespace vantu
