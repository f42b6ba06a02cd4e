/*
 * Tests how the configuration is found, read and checked, using real files in the fixture's
 * directories. Discovery picks one file among several candidates, loading reads one given path,
 * and parsing takes the text directly with a path used in messages. Results have two layers: the
 * outer one tells success from error, and for discovery and loading the inner one tells whether
 * there was a file at all. The table-driven tests put the case's label or text in the trace, so a
 * failure names its row.
 */
#include "vantu/runtime/config.hpp"

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "vantu/types/namespace.hpp"

namespace vantu {
namespace {

namespace fs = std::filesystem;
using testing::ConfigEnvTest;

// A minimal file whose actor id tells the tests which candidate was read. The id is not escaped,
// so it must hold no quotes or backslashes.
std::string actor_file(std::string_view id) { return "[actor]\nid = \"" + std::string(id) + "\"\n"; }

// Adds nothing to the fixture; it gives these tests their own suite name.
class ConfigFileTest : public ConfigEnvTest {};

// The order is vantu.toml in the working directory, then .vantu/config.toml there, then
// .vantu/config.toml under HOME.
TEST_F(ConfigFileTest, DiscoveryTakesTheFirstExistingCandidate) {
    enum Where { Cwd, DotDir, Home };
    struct Case {
        std::string label;
        std::vector<Where> present;
        bool home_set;
        std::optional<std::string> expected_id;  // absent: no configuration
    };
    // The first rows take away the strongest candidate one at a time, so each expected id proves
    // the next place in the order.
    const Case cases[] = {
        {"all three", {Cwd, DotDir, Home}, true, "cwd"},
        {"dot dir and home", {DotDir, Home}, true, "dotdir"},
        {"home only", {Home}, true, "home"},
        {"home only, HOME unset", {Home}, false, std::nullopt},
        {"nothing", {}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both trees are emptied so that files of the previous row cannot decide this one.
        fs::remove_all(work_);
        fs::remove_all(home_);
        fs::create_directories(work_);
        fs::create_directories(home_);
        // The removal also took away the directory the process was in, so it must enter the new
        // one before relative candidates can be found.
        fs::current_path(work_);
        for (Where w : c.present) {
            if (w == Cwd) write_file(work_ / "vantu.toml", actor_file("cwd"));
            if (w == DotDir) write_file(work_ / ".vantu/config.toml", actor_file("dotdir"));
            if (w == Home) write_file(home_ / ".vantu/config.toml", actor_file("home"));
        }
        // The file under home_ is written either way; with HOME unset it must not be found.
        if (c.home_set)
            set_env("HOME", home_.string());
        else
            unset_env("HOME");

        auto got = discover_config(std::nullopt);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        // Finding nothing is a success with an empty optional, not an error.
        if (c.expected_id) {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->actor.id, c.expected_id);
        } else {
            EXPECT_FALSE(got->has_value());
        }
    }
}

TEST_F(ConfigFileTest, DiscoveryStopsAtTheFirstCandidateEvenWhenItFails) {
    // A valid lower candidate stays in place throughout, so falling through to it would show up as
    // a success.
    write_file(work_ / ".vantu/config.toml", actor_file("dotdir"));

    // The table header is never closed, so the file exists but is not valid TOML.
    write_file(work_ / "vantu.toml", "[actor\n");
    auto malformed = discover_config(std::nullopt);
    ASSERT_FALSE(malformed.has_value());
    ASSERT_TRUE(malformed.error().is<ConfigError::Parse>());
    EXPECT_TRUE(malformed.error().to_string().starts_with("config TOML parse error in " +
                                                          (work_ / "vantu.toml").string() + ": "))
        << malformed.error().to_string();

    // The file must go first, because a directory of the same name cannot be created beside it. A
    // directory exists but cannot be read as a file, so an I/O error is expected instead of a
    // parse error.
    fs::remove(work_ / "vantu.toml");
    fs::create_directory(work_ / "vantu.toml");
    auto directory = discover_config(std::nullopt);
    ASSERT_FALSE(directory.has_value());
    ASSERT_TRUE(directory.error().is<ConfigError::Io>());
    EXPECT_TRUE(directory.error().to_string().starts_with("config file I/O: ")) << directory.error().to_string();
}

TEST_F(ConfigFileTest, ExplicitPathIsTheOnlyOneConsideredAndMustExist) {
    // A valid file in the working directory would win under normal discovery; the explicit path
    // must override it.
    write_file(work_ / "vantu.toml", actor_file("cwd"));
    write_file(root_ / "elsewhere.toml", actor_file("explicit"));

    auto explicit_file = discover_config(root_ / "elsewhere.toml");
    ASSERT_TRUE(explicit_file.has_value());
    ASSERT_TRUE(explicit_file->has_value());
    EXPECT_EQ((*explicit_file)->actor.id, "explicit");

    // With an explicit path a missing file is an error, unlike in discovery. The message repeats
    // the relative path as it was given.
    auto missing = discover_config(fs::path("missing.toml"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "config file I/O: missing.toml: No such file or directory");

    // Valid TOML of the wrong type: the name is a number. This too is reported as a parse error
    // that names the file.
    write_file(root_ / "bad.toml", "[[engines]]\nname = 1\n");
    auto bad = discover_config(root_ / "bad.toml");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().to_string().starts_with("config TOML parse error in " + (root_ / "bad.toml").string()));
}

TEST_F(ConfigFileTest, LoadReadsEveryFieldAndIgnoresUnknownKeys) {
    // Unknown keys appear at the top level, in the actor and in an engine. The integer weight 2
    // must be read as 2.0, and 4294967295 is the largest value dims can hold. Names differing only
    // in case are two engines, and a model nobody knows still loads.
    const std::string text =
        "top = 1\n"
        "[actor]\nid = \"team:alpha\"\ndisplay_name = \"Alpha\"\nextra = [1, 2]\n"
        "[[engines]]\nname = \"main\"\nmodel = \"bge-small\"\ndefault = true\nfusion_weight = 2\ndims = 4294967295\n"
        "[[engines]]\nname = \"Main\"\nmodel = \"no-such-model\"\nfusion_weight = 0.5\nunknown = { a = 1 }\n";
    write_file(work_ / "a.toml", text);
    // The same text behind a UTF-8 byte order mark must give an equal configuration.
    write_file(work_ / "bom.toml", "\xEF\xBB\xBF" + text);

    auto plain = load_config_file(work_ / "a.toml");
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    ASSERT_TRUE(plain->has_value());
    // The second engine leaves out default and dims, which must become false and an absent value.
    const VantuConfig expected{
        .engines = {EngineConfig{"main", "bge-small", true, 2.0, 4294967295u},
                    EngineConfig{"Main", "no-such-model", false, 0.5, std::nullopt}},
        .actor = ActorConfig{"team:alpha", "Alpha"},
    };
    EXPECT_EQ(**plain, expected);

    auto bom = load_config_file(work_ / "bom.toml");
    ASSERT_TRUE(bom.has_value()) << bom.error().to_string();
    EXPECT_EQ(*bom, *plain);

    // A file that is empty or holds only unknown keys still counts as found and gives the default
    // configuration.
    for (const char* empty : {"", "# nothing\nfoo = \"bar\"\n[other]\nx = 1\n"}) {
        write_file(work_ / "empty.toml", empty);
        auto got = load_config_file(work_ / "empty.toml");
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, VantuConfig{});
    }

    // Loading treats a missing file as no configuration, while discover_config reports an explicit
    // path that is missing as an error.
    auto absent = load_config_file(work_ / "absent.toml");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    // The byte E9 followed by a quote is not valid UTF-8. This is expected as an I/O error, not a
    // parse error.
    write_file(work_ / "latin1.toml", "[actor]\ndisplay_name = \"caf\xE9\"\n");
    auto latin1 = load_config_file(work_ / "latin1.toml");
    ASSERT_FALSE(latin1.has_value());
    EXPECT_TRUE(latin1.error().is<ConfigError::Io>());
}

// Each text is well-formed, so only the validation rules decide. Rows that break two rules at once
// fix which one is reported.
TEST_F(ConfigFileTest, ValidationTextsInCheckOrder) {
    // Taken from Namespace::parse itself, so the expected texts follow its wording.
    const std::string bad_ns = Namespace::parse("a:").error().to_string();
    struct Case {
        std::string toml;
        std::optional<std::string> error;  // absent: valid
    };
    // The empty id leaves two spaces in the first message. Engine names are compared with case, so
    // a and A may stand together. A weight must be finite and above zero: 0.0000001 passes, while
    // inf is refused although it is greater than zero.
    const Case cases[] = {
        {"[actor]\nid = \"\"\n",
         "actor.id  is not a valid namespace: actor.id must not be empty; remove the key or provide a value"},
        {"[actor]\nid = \"a:\"\n", "actor.id a: is not a valid namespace: " + bad_ns},
        // The actor is checked before the engines.
        {"[actor]\nid = \"a:\"\n[[engines]]\nname = \"x\"\nmodel = \"m\"\n",
         "actor.id a: is not a valid namespace: " + bad_ns},
        {"[actor]\ndisplay_name = \"only\"\n", std::nullopt},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\n", "exactly one engine must be marked `default = true`; found 0"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\n"
         "[[engines]]\nname = \"b\"\nmodel = \"m\"\ndefault = true\n",
         "exactly one engine must be marked `default = true`; found 2"},
        // Duplicate names are reported before the default count.
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\n"
         "[[engines]]\nname = \"a\"\nmodel = \"n\"\ndefault = true\n",
         "duplicate engine name: a"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\n"
         "[[engines]]\nname = \"A\"\nmodel = \"m\"\n",
         std::nullopt},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = 0\n",
         "engine a: fusion_weight must be > 0, got 0"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = -2.5\n",
         "engine a: fusion_weight must be > 0, got -2.5"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = nan\n",
         "engine a: fusion_weight must be > 0, got NaN"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = inf\n",
         "engine a: fusion_weight must be > 0, got inf"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = -inf\n",
         "engine a: fusion_weight must be > 0, got -inf"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = 0.0000001\n", std::nullopt},
        // The first bad weight in file order is reported.
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = 1\n"
         "[[engines]]\nname = \"b\"\nmodel = \"m\"\nfusion_weight = -1\n"
         "[[engines]]\nname = \"c\"\nmodel = \"m\"\nfusion_weight = 0\n",
         "engine b: fusion_weight must be > 0, got -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        auto got = parse_config_text(c.toml, "cfg.toml");
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            // The whole text is compared, so a change of wording in the messages must be made here
            // too.
            EXPECT_EQ(got.error().to_string(), *c.error);
        } else {
            EXPECT_TRUE(got.has_value()) << got.error().to_string();
        }
    }
}

// Fields that are missing or of the wrong type are reported like broken TOML syntax, as parse
// errors that carry the path.
TEST_F(ConfigFileTest, ShapeErrorsAreParseErrors) {
    struct Case {
        std::string toml;
        // An empty fragment is found in every string, so those rows check only the error kind and
        // the prefix.
        std::string fragment;  // expected inside the reader's message
    };
    // The dims rows surround the allowed range: -1 is below it, 4294967296 is one past the largest
    // 32-bit value, and 1.5 is not an integer.
    const Case cases[] = {
        {"[[engines]]\nname = \"a\"\ndefault = true\n", "missing field `model`"},
        {"[[engines]]\nmodel = \"m\"\ndefault = true\n", "missing field `name`"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = \"yes\"\n", "expected a boolean"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\ndims = -1\n", "expected u32"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\ndims = 4294967296\n", "expected u32"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\ndims = 1.5\n", "expected u32"},
        {"[[engines]]\nname = \"a\"\nmodel = \"m\"\ndefault = true\nfusion_weight = \"1\"\n", "expected f64"},
        {"engines = [1]\n", "expected struct EngineConfig"},
        {"engines = \"x\"\n", "expected a sequence"},
        {"actor = 5\n", "expected struct ActorConfig"},
        {"[actor]\nid = 7\n", "expected a string"},
        {"[[engines]\n", ""},
        {"a = 1\na = 2\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        // No such file is needed: the text is passed in, and the path only has to reappear in the
        // message.
        auto got = parse_config_text(c.toml, "dir/cfg.toml");
        ASSERT_FALSE(got.has_value());
        ASSERT_TRUE(got.error().is<ConfigError::Parse>()) << got.error().to_string();
        const std::string text = got.error().to_string();
        EXPECT_TRUE(text.starts_with("config TOML parse error in dir/cfg.toml: ")) << text;
        EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace vantu
