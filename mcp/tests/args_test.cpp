/*
 * Checks parse_args on its own, with no use of the process environment. run_args passes the parser
 * a lookup into a map, and Run holds the outcome, which is either the parsed Args or an Exit with
 * status, text and target stream. The tests go through defaults, options against variables, the
 * boolean variable, usage errors and the help texts.
 */
#include <gtest/gtest.h>

#include <map>

#include "vantu/mcp/args.hpp"
#include "vantu/types/version.hpp"

using vantu::mcp::Args;
using vantu::mcp::parse_args;

namespace {

// The accessors return null when the result holds the other alternative, so most tests assert on
// them before reading fields. The pointers lead into this object and must not outlive it.
struct Run {
    std::variant<Args, vantu::cli::Exit> result;
    const Args* args() const { return std::get_if<Args>(&result); }
    const vantu::cli::Exit* exit() const { return std::get_if<vantu::cli::Exit>(&result); }
};

Run run_args(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    // The lookup owns a copy of the map. A missing name gives no value, which differs from a name
    // mapped to an empty string.
    return Run{parse_args(argv, [env](const std::string& k) -> std::optional<std::string> {
        auto it = env.find(k);
        if (it == env.end()) return std::nullopt;
        return it->second;
    })};
}

}  // namespace

TEST(McpArgs, DefaultsWithNothingSet) {
    auto r = run_args({});
    ASSERT_TRUE(r.args());
    EXPECT_EQ(r.args()->log, "warn");
    EXPECT_FALSE(r.args()->no_embed);
    EXPECT_FALSE(r.args()->daemon);
    EXPECT_TRUE(r.args()->pack.empty());
    EXPECT_FALSE(r.args()->db || r.args()->actor || r.args()->ns || r.args()->config);
}

TEST(McpArgs, PrecedenceAndRepetition) {
    auto r =
        run_args({"--log", "debug", "--pack", "kg", "--pack", "gtd", "--pack", "kg,gtd"}, {{"VANTU_LOG", "error"}});
    ASSERT_TRUE(r.args());
    EXPECT_EQ(r.args()->log, "debug");
    // Repeated --pack values keep their order and duplicates, and "kg,gtd" stays one element: the
    // parser does not split at commas.
    EXPECT_EQ(r.args()->pack, (std::vector<std::string>{"kg", "gtd", "kg,gtd"}));

    r = run_args({}, {{"VANTU_LOG", "error"}, {"VANTU_PACKS", "kg"}, {"VANTU_DB", ":memory:"}});
    ASSERT_TRUE(r.args());
    EXPECT_EQ(r.args()->log, "error");
    // VANTU_PACKS is not copied into pack. run_main relies on an empty list to mean that no --pack
    // was given.
    EXPECT_TRUE(r.args()->pack.empty());
    // The text is kept as written; resolve_db_path later turns it into the in-memory choice.
    EXPECT_EQ(r.args()->db, ":memory:");
}

TEST(McpArgs, NoEmbedEnvironmentIsStrict) {
    EXPECT_TRUE(run_args({}, {{"VANTU_NO_EMBED", "true"}}).args()->no_embed);
    EXPECT_FALSE(run_args({}, {{"VANTU_NO_EMBED", "false"}}).args()->no_embed);
    EXPECT_TRUE(run_args({"--no-embed"}, {{"VANTU_NO_EMBED", "false"}}).args()->no_embed);
    // "1" is refused with a usage error, not read as true.
    auto bad = run_args({}, {{"VANTU_NO_EMBED", "1"}});
    ASSERT_TRUE(bad.exit());
    EXPECT_EQ(bad.exit()->status, 2);
    EXPECT_TRUE(bad.exit()->to_stderr);
}

TEST(McpArgs, UsageErrorsExitTwo) {
    // Covers repeated options, unknown ones, missing or empty values, a stray positional, a value
    // given to a flag and a byte that can never occur in UTF-8.
    const std::vector<std::vector<std::string>> cases = {
        {"--db", "a", "--db", "b"},
        {"--bogus"},
        {"--db"},
        {"--config", ""},
        {"-d"},
        {"positional"},
        {"--daemon", "--daemon"},
        {"--no-embed=yes"},
        {"--actor", "\xff"},
    };
    for (const auto& c : cases) {
        auto r = run_args(c);
        ASSERT_TRUE(r.exit()) << c[0];
        EXPECT_EQ(r.exit()->status, 2) << c[0];
        EXPECT_TRUE(r.exit()->to_stderr);
        EXPECT_NE(r.exit()->text.find("Usage: vantu-mcp"), std::string::npos);
    }
}

TEST(McpArgs, HelpAndVersion) {
    auto v = run_args({"--version"});
    ASSERT_TRUE(v.exit());
    EXPECT_EQ(v.exit()->status, 0);
    EXPECT_EQ(v.exit()->text, std::string("vantu-mcp ") + vantu::kVersion + "\n");
    EXPECT_FALSE(v.exit()->to_stderr);

    auto s = run_args({"-h"});
    auto l = run_args({"--help"});
    ASSERT_TRUE(s.exit() && l.exit());
    EXPECT_EQ(s.exit()->status, 0);
    const std::string& short_text = s.exit()->text;
    const std::string& long_text = l.exit()->text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(short_text.rfind("vantu MCP server (stdio) \u2014", 0), 0u);
    // The literal contains real backslashes: the help text is expected to show \":memory:\" with
    // them.
    EXPECT_NE(short_text.find("Use \\\":memory:\\\" for an ephemeral"), std::string::npos);
    EXPECT_EQ(short_text.find("Overrides any `[actor] id"), std::string::npos);
    EXPECT_NE(long_text.find("Overrides any `[actor] id = ...` value"), std::string::npos);
    EXPECT_NE(long_text.find("--actor wins.  When neither"), std::string::npos);
    EXPECT_NE(long_text.find("the built-in default list: kg, gtd, memory, brain, comm, schedule, knowledge"),
              std::string::npos);
    // Options appear in their fixed order.
    size_t prev = 0;
    // Compares first occurrences, so naming an option in the description of an earlier one would
    // break the order checked here.
    for (const char* opt :
         {"--db", "--actor", "--namespace", "--no-embed", "--log", "--pack", "--config", "--daemon"}) {
        size_t at = short_text.find(opt);
        ASSERT_NE(at, std::string::npos) << opt;
        EXPECT_GT(at, prev) << opt;
        prev = at;
    }
}
