// The rules file: loading with its errors, and the evaluation of conditions,
// required keys and messages on record lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vantu/vcs/validate.hpp"

namespace vantu::vcs {
namespace {

namespace fs = std::filesystem;

// Writes small rules files and record files into a scratch folder, loads or evaluates them, and
// compares the outcome. Loading turns TOML into rules or into a failure with a message and causes.
// Evaluation takes one rule and two record files, picks the file by the rule's kind, selects
// records by the condition, checks the required key and fills in the message for each violation.
// The folder is removed with its object, so paths from it are valid only while that object lives.
class RulesDir {
public:
    // mkdtemp fills in the X characters in place, hence the writable buffer.
    RulesDir() {
        std::string pattern = (fs::temp_directory_path() / "vcs_rules_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~RulesDir() { fs::remove_all(path_); }
    // Overwrites a file of the same name, which lets the loops below reuse one name for each case.
    // The stream closes at the end of its statement, before the path is handed back to be read.
    fs::path put(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Joins the message and its causes into one line for test output, as in "message | cause 1 | cause
// 2".
std::string rules_error_text(const Failure& f) {
    std::string out = f.message;
    for (const auto& c : f.causes) out += " | " + c;
    return out;
}

TEST(RulesFile, LoadsTablesAndArraysInFileOrder) {
    RulesDir dir;
    // The file starts with a UTF-8 byte order mark and has an unknown key both at the top level
    // and inside a rule; none of these may stop the load.
    const auto path = dir.put("rules.toml",
                              "\xEF\xBB\xBF"
                              "title = \"ignored\"\n"
                              "[[rules]]\nid = \"needs-name\"\nkind = \"entity\"\nrequire_field = \"name\"\nextra = 3\n"
                              "[[rules]]\nid = \"b\"\nseverity = \"info\"\nkind = \"edge\"\ncondition = \"x=y\"\n"
                              "message = \"m {id}\"\n");
    auto rules = load_rules(path);
    ASSERT_TRUE(rules) << rules_error_text(rules.error());
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0].id, "needs-name");
    // The first table names no severity, so this is the default.
    EXPECT_EQ((*rules)[0].severity, "warning");
    EXPECT_EQ((*rules)[0].require_field, std::optional<std::string>("name"));
    EXPECT_FALSE((*rules)[0].condition);
    EXPECT_EQ((*rules)[0].message, "");
    EXPECT_EQ((*rules)[1].severity, "info");
    EXPECT_EQ((*rules)[1].condition, std::optional<std::string>("x=y"));

    // A rule may also be a plain array, read by position: id, severity, kind, condition, required
    // field, message. The message may be left off, as here, but an array of four is refused in the
    // next test.
    auto arrays = load_rules(dir.put("arrays.toml", "rules = [[\"a\", \"error\", \"entity\", \"\", \"name\"]]\n"));
    ASSERT_TRUE(arrays);
    ASSERT_EQ(arrays->size(), 1u);
    EXPECT_EQ((*arrays)[0].condition, std::optional<std::string>(""));
    EXPECT_EQ((*arrays)[0].message, "");

    for (const std::string text : {"", "x = 1\n", "rules = []\n"}) {
        auto none = load_rules(dir.put("none.toml", text));
        ASSERT_TRUE(none) << text;
        EXPECT_TRUE(none->empty());
    }
}

TEST(RulesFile, RefusesYamlAndBadContent) {
    RulesDir dir;
    const std::string toml = "[[rules]]\nid = \"a\"\nkind = \"entity\"\n";
    // The content is valid TOML, so the refusal can come only from the file name.
    auto yaml = load_rules(dir.put("rules.yaml", toml));
    ASSERT_FALSE(yaml);
    EXPECT_EQ(yaml.error().message, "rules file \"" + (dir / "rules.yaml").string() +
                                        "\" uses YAML format which is not supported in this build. Rename it to "
                                        "rules.toml and use TOML format instead.");
    EXPECT_FALSE(load_rules(dir / "missing.yml"));
    // Only the lower-case extension is refused; a name that is all extension has none.
    EXPECT_TRUE(load_rules(dir.put("rules.YAML", toml)));
    EXPECT_TRUE(load_rules(dir.put(".yaml", toml)));

    struct Case {
        std::string text;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"[[rules]]\nkind = \"entity\"\n", "missing field `id`"},
        {"[[rules]]\nid = \"a\"\n", "missing field `kind`"},
        {"[[rules]]\nid = 3\nkind = \"entity\"\n", "invalid type: integer `3`, expected a string"},
        {"rules = [[\"a\", \"error\", \"entity\", \"x=y\"]]\n", "struct RuleConfig with 6 elements"},
        {"rules = [1]\n", "struct RuleConfig"},
        {"[[rules]\n", ""},
    };
    // The message is the same in each case and names the file; what went wrong is in the single
    // cause, matched by part of its text so that the parser's wording around it may vary.
    for (const auto& c : cases) {
        const auto path = dir.put("bad.toml", c.text);
        auto bad = load_rules(path);
        ASSERT_FALSE(bad) << c.text;
        EXPECT_EQ(bad.error().message, "parse rules TOML " + path.string()) << c.text;
        ASSERT_EQ(bad.error().causes.size(), 1u);
        EXPECT_NE(bad.error().causes[0].find(c.cause), std::string::npos) << bad.error().causes[0];
    }
    // A missing rules file is a failure, whereas a missing record file counts as one without
    // records.
    auto unreadable = load_rules(dir / "missing.toml");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "read rules file " + (dir / "missing.toml").string());
    // The byte 0xE9 on its own is not valid UTF-8. This is reported as a read failure, before any
    // TOML parsing.
    auto latin1 = load_rules(dir.put("latin1.toml", "x = \"\xE9\"\n"));
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().message, "read rules file " + (dir / "latin1.toml").string());
}

TEST(RulesFile, EvaluatesConditionsAndRequiredKeys) {
    RulesDir dir;
    // Six lines give four records: the blank line and the text that is not JSON are dropped, while
    // the array stays as a record without fields. Changing a line here shifts the expected texts
    // of most checks below.
    const auto entities = dir.put("entities.ndjson",
                                  "{\"id\":\"e1\",\"kind\":\"person\",\"name\":\"A\",\"role\":\"x=y\"}\n"
                                  "\n"
                                  "not json\n"
                                  "{\"id\":\"e2\",\"kind\":\"person\",\"name\":\"\",\"owner\":\"o\"}\r\n"
                                  "{\"id\":\"e3\",\"kind\":\"tool\",\"owner\":7}\n"
                                  "[1,2]\n");
    const auto edges = dir.put("edges.ndjson",
                               "{\"edge_id\":\"g1\",\"source\":\"e1\",\"target\":\"e1\",\"relation\":\"cites\"}\n"
                               "{\"edge_id\":\"g2\",\"source\":\"e1\",\"target\":\"e2\",\"relation\":\"cites\"}\n");
    // Both files are passed each time; the kind in the rule decides which one is read.
    auto run = [&](RuleConfig rule) { return evaluate_rule(rule, entities, edges); };
    // Flattens violations to "id:message;" with "-" for a missing id, so one comparison covers
    // count, order and text.
    auto ids = [](const RuleResult& r) {
        std::string out;
        for (const auto& v : r.violations) out += v.entity_id.value_or("-") + ":" + v.message + ";";
        return out;
    };

    // Every record: e2 has an empty name, e3 and the array have none.
    auto all = run({"names", "error", "entity", std::nullopt, "name", "{id} lacks a name ({id})"});
    // An empty name fails a required key just as a missing one does. Each {id} in the message is
    // replaced, by nothing where the record has no id.
    EXPECT_FALSE(all.passed);
    EXPECT_EQ(ids(all), "e2:e2 lacks a name (e2);e3:e3 lacks a name (e3);-: lacks a name ();");
    // An empty name is kept as a present value, apart from no name at all.
    EXPECT_EQ(all.violations[0].entity_name, std::optional<std::string>(""));
    EXPECT_EQ(all.violations[1].entity_kind, std::optional<std::string>("tool"));
    EXPECT_FALSE(all.violations[2].entity_kind);
    EXPECT_EQ(all.violations[0].rule_id, "names");
    EXPECT_EQ(all.violations[0].severity, "error");
    EXPECT_FALSE(all.violations[0].fixable);

    struct Case {
        std::optional<std::string> condition;
        std::optional<std::string> require;
        std::string found;
    };
    // A condition is split at its first "=" and nothing is trimmed. So "role=x=y" looks for "x=y"
    // under "role" and finds e1, while "kind = person" looks for " person" under "kind ". For
    // "kind=person" both e1 and e2 are selected, but e2 has an owner, which leaves e1.
    const std::vector<Case> cases = {
        {"kind=person", "owner", "e1:;"},
        {"kind=tool", "owner", "e3:;"},                     // a number is not a text
        {"owner=", "owner", "e1:;e3:;-:;"},                 // empty wanted value: missing or not a text
        {"kind = person", "owner", ""},                     // the key "kind " exists nowhere
        {"kind =", "owner", "e1:;e3:;-:;"},                 // ... and counts as the empty text
        {"role=x=y", "owner", "e1:;"},                      // the wanted value holds "="
        {"noequals", "owner", "e1:;e3:;-:;"},               // selects every record
        {"kind=person", std::nullopt, ""},                  // selection alone reports nothing
        {"source_id=target_id", std::nullopt, ":;:;:;:;"},  // entity lines carry no endpoints
    };
    for (const auto& c : cases) {
        auto r = run({"r", "warning", "entity", c.condition, c.require, ""});
        std::string found;
        for (const auto& v : r.violations) found += v.entity_id.value_or("-") + ":" + v.message + ";";
        EXPECT_EQ(found, c.found) << c.condition.value_or("(none)");
        // A rule passes exactly when it has no violations; the severity "warning" does not soften
        // that.
        EXPECT_EQ(r.passed, c.found.empty());
    }

    // This condition is a special form that compares the two endpoints, and it reports matches
    // without a required key. Only g1 runs from e1 to e1. The violation carries the source as its
    // id, not "g1", and the relation as its kind.
    auto loops = run({"loops", "info", "edge", "source_id=target_id", std::nullopt, "self loop at {id}"});
    ASSERT_EQ(loops.violations.size(), 1u);
    EXPECT_EQ(loops.violations[0].entity_id, std::optional<std::string>("e1"));
    EXPECT_EQ(loops.violations[0].entity_kind, std::optional<std::string>("cites"));
    EXPECT_EQ(loops.violations[0].message, "self loop at e1");
    EXPECT_EQ(loops.severity, "info");

    // Edge lines have no id, name or kind.
    auto weights = run({"w", "error", "edge", std::nullopt, "weight", "edge {id} has no weight"});
    // Both edges lack a weight. The edge_id is not used as the id, so {id} is replaced by nothing
    // and two spaces remain in the message.
    ASSERT_EQ(weights.violations.size(), 2u);
    EXPECT_FALSE(weights.violations[0].entity_id);
    EXPECT_FALSE(weights.violations[0].entity_name);
    EXPECT_EQ(weights.violations[0].message, "edge  has no weight");
}

TEST(RulesFile, BadSeverityOrKindFailsTheRuleAlone) {
    RulesDir dir;
    const auto entities = dir.put("entities.ndjson", "{\"id\":\"e1\"}\n");
    // Severity names are case-sensitive. A bad one gives a single violation about the rule itself,
    // with severity "error", instead of results for the records; the quote in the rule id is
    // escaped in the text.
    auto severity = evaluate_rule({"r\"1", "Error", "entity", std::nullopt, "name", ""}, entities, dir / "none");
    EXPECT_EQ(severity.severity, "error");
    EXPECT_FALSE(severity.passed);
    ASSERT_EQ(severity.violations.size(), 1u);
    EXPECT_EQ(severity.violations[0].message,
              "Rule \"r\\\"1\": invalid severity \"Error\"; must be \"error\", \"warning\", or \"info\"");
    EXPECT_FALSE(severity.violations[0].entity_id);
    // An unknown kind raises the result to "error" even though the rule asked for "info".
    auto kind = evaluate_rule({"k", "info", "node", std::nullopt, "name", ""}, entities, dir / "none");
    EXPECT_EQ(kind.severity, "error");
    ASSERT_EQ(kind.violations.size(), 1u);
    EXPECT_EQ(kind.violations[0].message, "Rule \"k\": unknown kind \"node\"; must be \"entity\" or \"edge\"");
    // A missing record file has no records.
    EXPECT_TRUE(evaluate_rule({"m", "error", "edge", std::nullopt, "name", ""}, entities, dir / "none").passed);
    // Each {id} is replaced, and other text in braces stays as it is.
    EXPECT_EQ(substitute_rule_message("{id}/{id}/{i}", "x"), "x/x/{i}");
}

}  // namespace
}  // namespace vantu::vcs
