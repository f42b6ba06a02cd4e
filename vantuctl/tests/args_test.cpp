/*
 * Checks how command lines become either an Args record or an Exit holding text, status and output
 * stream. The helpers call parse_args with an environment built from a map, so a VANTU_LOG set in
 * the real process can't change a result. Tables pair words with an expected record or a piece of
 * an error message, and the later tests compare help pages with literal text. No command is run
 * here, so file names such as `g.db` are just words to parse.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vantu/types/version.hpp"
#include "vantu/vantuctl/args.hpp"

using namespace vantu::ctl;
using vantu::cli::Exit;

namespace {

using Words = std::vector<std::string>;

// Parses with env as the whole environment. The default empty map means no variable is set, so
// callers that pass none see the built-in defaults.
std::variant<Args, Exit> parse(const Words& words, std::map<std::string, std::string> env = {}) {
    return parse_args(words, [env](const std::string& k) -> std::optional<std::string> {
        auto it = env.find(k);
        // A missing name gives nullopt, which keeps an unset variable distinct from one set to an
        // empty string.
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// Renders words for failure messages. The quotes keep empty words visible: {"sync", "--db", ""}
// becomes 'sync' '--db' ''.
std::string joined(const Words& words) {
    std::string s;
    // The space goes in only once s has content. Even an empty first word adds two quotes, so the
    // second word is still separated from it.
    for (const auto& w : words) s += (s.empty() ? "" : " ") + ("'" + w + "'");
    return s;
}

// Returns the Exit for a line that should not yield a record, such as a usage error, a help
// request or a version request.
Exit exit_of(const Words& words) {
    auto r = parse(words);
    if (const auto* e = std::get_if<Exit>(&r)) return *e;
    // Records the failure and goes on with a default Exit, so a table loop still reaches its other
    // rows. The ASSERT macros can't be used here because they return without a value.
    ADD_FAILURE() << "parsed: " << joined(words);
    return {};
}

// Builds the expected record. The log level `warn` matches what the parser supplies when neither
// --log nor VANTU_LOG is given, so rows name a level only when they change it.
Args with(Command c, std::string log = "warn") { return Args{std::move(log), std::move(c)}; }

}  // namespace

// Compares whole records, so a row checks the defaults of options it leaves out as well as those
// it sets. Rows such as DbMigrateArgs{} and ReindexArgs{.batch_size = 0} take the remaining fields
// from the struct itself, so the parser's defaults and the member initialisers must agree;
// changing only one side fails here.
TEST(VantuctlArgs, CommandLinesToRecords) {
    // Several rows sit on an edge. An explicit empty --namespace stays empty instead of falling
    // back to `local`, and repeated namespaces for sweep keep their order and duplicates. `+0` is
    // accepted as 0, while 18446744073709551615 and 4294967295 are the largest values of 64 and 32
    // bits. Positional words may stand before or after options, and `kg sync` gives the same
    // FetchArgs as `kg fetch`.
    const std::vector<std::pair<Words, Args>> cases = {
        {{"sync", "--db", "out.db"}, with(SyncArgs{".", "out.db", "local"})},
        {{"sync", "--repo", "r", "--db=o", "--namespace", ""}, with(SyncArgs{"r", "o", ""})},
        {{"pack", "list"}, with(PackCommand{PackCommand::List{false}})},
        {{"pack", "handler", "kg", "--human"}, with(PackCommand{PackCommand::Handler{"kg", true}})},
        {{"db", "migrate"}, with(DbCommand{DbMigrateArgs{}})},
        {{"db", "migrate", "--check"}, with(DbCommand{DbMigrateArgs{.check = true}})},
        {{"db", "migrate", "--db", "g.db", "--backend", "lore", "--dry-run", "--check", "--human"},
         with(DbCommand{DbMigrateArgs{"g.db", "lore", true, true, true}})},
        {{"db", "check", "--log", "trace"}, with(DbCommand{DbCheckArgs{}}, "trace")},
        {{"--log", "debug", "db", "check", "--strict", "--db", "x.db"},
         with(DbCommand{DbCheckArgs{"x.db", true, false}}, "debug")},
        {{"backend", "list", "--human"}, with(BackendCommand{BackendCommand::List{true}})},
        {{"backend", "info", "main"}, with(BackendCommand{BackendCommand::Info{"main", false}})},
        {{"kg", "validate"}, with(KgCommand{ValidateArgs{}})},
        {{"kg", "validate", "--format", "github", "--rules", "custom.toml", "--no-rules", "--verbose", "--quiet",
          "--fix", "--strict", "--repo", "r"},
         with(KgCommand{ValidateArgs{"r", true, true, ValidateFormat::Github, true, true, "custom.toml", true}})},
        {{"kg", "validate", "--format=json"}, with(KgCommand{ValidateArgs{.format = ValidateFormat::Json}})},
        {{"kg", "init"}, with(KgCommand{InitArgs{".", false, false}})},
        {{"kg", "init", "--ci", "--add-hooks"}, with(KgCommand{InitArgs{".", true, true}})},
        {{"kg", "fetch", "origin", "--url", "U"},
         with(KgCommand{FetchArgs{"origin", ".", "U", "main", "local", {}, false}})},
        {{"kg", "sync", "origin", "--url", "U"},
         with(KgCommand{FetchArgs{"origin", ".", "U", "main", "local", {}, false}})},
        {{"kg", "fetch", "--pin", "anything", "--repin", "--ref", "dev", "--url", "U", "origin", "--namespace", "a:b"},
         with(KgCommand{FetchArgs{"origin", ".", "U", "dev", "a:b", "anything", true}})},
        {{"kg", "export", "--output", "out.json", "--db", "g.db"},
         with(KgCommand{ExportArgs{"out.json", "g.db", "local"}})},
        {{"kg", "import", "data.json", "--db", "g.db"},
         with(KgCommand{ImportArgs{"data.json", "g.db", "local", ImportFormat::Archive, false}})},
        {{"kg", "import", "d", "--db", "g", "--format", "ndjson", "--verbose", "--namespace", ""},
         with(KgCommand{ImportArgs{"d", "g", "", ImportFormat::Ndjson, true}})},
        {{"kg", "status", "--db", "g.db"}, with(KgCommand{StatusArgs{".", "g.db", "local"}})},
        {{"kg", "hook", "status"}, with(KgCommand{HookCommand{HookCommand::Status{"."}}})},
        {{"kg", "hook", "install", "--repo", "r"}, with(KgCommand{HookCommand{HookCommand::Install{"r"}}})},
        {{"kg", "hook", "uninstall"}, with(KgCommand{HookCommand{HookCommand::Uninstall{"."}}})},
        {{"engine", "list"}, with(EngineCommand{EngineListArgs{false, {}}})},
        {{"engine", "status", "--human", "mE5-small"}, with(EngineCommand{EngineStatusArgs{"mE5-small", true, {}}})},
        {{"engine", "status", "mE5-small", "--human"}, with(EngineCommand{EngineStatusArgs{"mE5-small", true, {}}})},
        {{"engine", "migrate", "e"}, with(EngineCommand{EngineMigrateArgs{"e", {}, false, false, {}}})},
        {{"engine", "migrate", "e", "--to", "m", "--db", "missing.db"},
         with(EngineCommand{EngineMigrateArgs{"e", "m", false, false, "missing.db"}})},
        {{"engine", "migrate", "--resume", "e"}, with(EngineCommand{EngineMigrateArgs{"e", {}, true, false, {}}})},
        {{"engine", "migrate", "e", "--abort"}, with(EngineCommand{EngineMigrateArgs{"e", {}, false, true, {}}})},
        {{"engine", "drift-check", "mE5-small"},
         with(EngineCommand{EngineDriftCheckArgs{"mE5-small", 1000, false, {}}})},
        {{"engine", "drift-check", "e", "--sample", "+0"},
         with(EngineCommand{EngineDriftCheckArgs{"e", 0, false, {}}})},
        {{"engine", "drift-check", "e", "--sample", "18446744073709551615"},
         with(EngineCommand{EngineDriftCheckArgs{"e", 18446744073709551615ull, false, {}}})},
        {{"vector", "capabilities"}, with(VectorCommand{VectorCapabilitiesArgs{false, {}, {}}})},
        {{"vector", "capabilities", "--engine", "x", "--db", "d", "--human"},
         with(VectorCommand{VectorCapabilitiesArgs{true, "x", "d"}})},
        {{"vector", "sweep"}, with(VectorCommand{VectorSweepArgs{{}, 1000, false, {}, {}}})},
        {{"vector", "sweep", "--namespace", "a", "--namespace", "b:c", "--namespace", "a", "--namespace", "",
          "--max-delete", "0", "--dry-run"},
         with(VectorCommand{VectorSweepArgs{{"a", "b:c", "a", ""}, 0, true, {}, {}}})},
        {{"reindex"}, with(ReindexArgs{{}, {}, 100, false, "local", false})},
        {{"reindex", "--batch-size", "4294967295", "--keep-existing", "--namespace", "", "--model", "m", "--db", "d",
          "--human"},
         with(ReindexArgs{"d", "m", 4294967295u, true, "", true})},
        {{"reindex", "--batch-size", "0"}, with(ReindexArgs{.batch_size = 0})},
    };
    for (const auto& [words, expected] : cases) {
        auto r = parse(words);
        const Args* got = std::get_if<Args>(&r);
        // Must stop the test, since got is dereferenced next. The message is built only on
        // failure, and then r holds an Exit, so std::get can't throw.
        ASSERT_NE(got, nullptr) << joined(words) << "\n" << std::get<Exit>(r).text;
        // A mismatch doesn't end the loop, so one run lists each row that differs.
        EXPECT_TRUE(*got == expected) << joined(words);
    }
}

// The level is taken from --log first, then from VANTU_LOG, then from the default.
TEST(VantuctlArgs, LogLevelFromOptionEnvironmentOrDefault) {
    auto log_of = [](const Words& words, std::map<std::string, std::string> env) {
        auto r = parse(words, std::move(env));
        // std::get throws if the words were refused, which fails the test instead of comparing a
        // made-up level.
        return std::get<Args>(r).log;
    };
    EXPECT_EQ(log_of({"db", "check"}, {}), "warn");
    EXPECT_EQ(log_of({"db", "check"}, {{"VANTU_LOG", "info"}}), "info");
    // Both sources are set here, so `debug` shows that the option wins over `info`.
    EXPECT_EQ(log_of({"--log", "debug", "db", "check"}, {{"VANTU_LOG", "info"}}), "debug");
    // --log is also accepted after a nested subcommand, with the same precedence as in front of
    // it.
    EXPECT_EQ(log_of({"kg", "hook", "status", "--log", "trace"}, {{"VANTU_LOG", "info"}}), "trace");
}

// The name is derived from the parsed record and not from the typed words, and it includes the
// parent groups.
TEST(VantuctlArgs, CommandNames) {
    auto name_of = [](const Words& words) { return command_name(std::get<Args>(parse(words)).command); };
    EXPECT_EQ(name_of({"sync", "--db", "x"}), "sync");
    // The alias `sync` leaves no trace in the record, so the name comes out as `kg fetch`. The
    // top-level `sync` above is a separate command with its own record.
    EXPECT_EQ(name_of({"kg", "sync", "o", "--url", "u"}), "kg fetch");
    EXPECT_EQ(name_of({"kg", "hook", "uninstall"}), "kg hook uninstall");
    EXPECT_EQ(name_of({"engine", "drift-check", "e"}), "engine drift-check");
    EXPECT_EQ(name_of({"reindex"}), "reindex");
}

// Each refused line must give status 2, go to stderr, contain its message and show a usage line.
// The messages are matched as fragments, so a row can pin down just the part that matters to it.
TEST(VantuctlArgs, UsageErrorsExitTwoWithTheirMessage) {
    // Empty values are treated by kind: `--db` with an empty word lacks a value, while `--sample`
    // with one has an invalid number. 18446744073709551616 and 4294967296 are one past the
    // accepted ranges. `-1` after --sample is read as its value and then refused as a number, not
    // taken for an unknown option. The conflict between --abort and --resume names --resume first
    // even though --abort was typed first. Format names are case sensitive, and --version belongs
    // to the root alone.
    const std::vector<std::pair<Words, std::string>> cases = {
        {{"--log", "debug"},
         "error: a subcommand is required but none was supplied\n  [subcommands: sync, pack, kg, db, "
         "engine, vector, reindex, backend, help]\n"},
        {{"db", "--log", "debug"}, "[subcommands: migrate, check, help]"},
        {{"sync"}, "error: the following required arguments were not provided:\n  --db <DB>\n"},
        {{"sync", "--db", ""}, "error: a value is required for '--db <DB>' but none was supplied"},
        {{"pack", "handler"}, "required arguments were not provided:\n  <NAME>"},
        {{"backend", "info", "main", "extra"}, "error: unexpected argument 'extra' found"},
        {{"db", "check", "--strict", "--strict"}, "error: the argument '--strict' cannot be used multiple times"},
        {{"db", "--version"}, "error: unexpected argument '--version' found"},
        {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
        {{"kg", "fetch", "--url", "U"}, "not provided:\n  <REMOTE>\n"},
        {{"kg", "fetch", "origin"}, "not provided:\n  --url <URL>\n"},
        {{"kg", "fetch", "o", "--url", "U", "--repo", "a", "--repo", "b"}, "'--repo' cannot be used multiple times"},
        {{"kg", "export", "--output", "out.json"}, "not provided:\n  --db <DB>\n"},
        {{"kg", "export", "--db", "g.db"}, "not provided:\n  --output <OUTPUT>\n"},
        {{"kg", "export", "out.json", "--db", "g.db"}, "unexpected argument 'out.json' found"},
        {{"kg", "import", "data.json"}, "not provided:\n  --db <DB>\n"},
        {{"kg", "import", "--db", "g.db"}, "not provided:\n  <SOURCE>\n"},
        {{"kg", "status"}, "not provided:\n  --db <DB>\n"},
        {{"kg", "status", ".", "--db", "g"}, "unexpected argument '.' found"},
        {{"kg", "import", "x", "--db", "g", "--format", "JSON"},
         "error: invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: archive, json, ndjson]\n"},
        {{"kg", "import", "x", "--db", "g", "--format", "csv"}, "[possible values: archive, json, ndjson]"},
        {{"kg", "import", "x", "--db", "g", "--verbose", "--verbose"}, "'--verbose' cannot be used multiple times"},
        {{"kg", "import", "x", "--db", ""}, "a value is required for '--db <DB>'"},
        {{"kg", "import", "", "--db", "g"}, "a value is required for '<SOURCE>'"},
        {{"kg", "import", "x", "--db", "g", "--namespace", "\xff"}, "invalid UTF-8"},
        {{"kg", "validate", "--format", "Text"}, "[possible values: text, json, github]"},
        {{"kg", "validate", "--no_rules"}, "unexpected argument '--no_rules' found"},
        {{"kg", "validate", "."}, "unexpected argument '.' found"},
        {{"kg", "validate", "--rules", ""}, "a value is required for '--rules <RULES>'"},
        {{"kg", "validate", "--db", "g"}, "unexpected argument '--db' found"},
        {{"engine", "list", "e"}, "unexpected argument 'e' found"},
        {{"engine", "status"}, "not provided:\n  <ENGINE>\n"},
        {{"engine", "migrate", "e", "--to", "x", "--resume"},
         "error: the argument '--resume' cannot be used with '--to <TO>'"},
        {{"engine", "migrate", "e", "--abort", "--resume"},
         "error: the argument '--resume' cannot be used with '--abort'"},
        {{"engine", "migrate", "--resume", "--to=x", "e"}, "cannot be used with"},
        {{"engine", "status", "e", "--human=yes"}, "unexpected value 'yes' for '--human' found"},
        {{"engine", "status", "e", "--db", "a", "--db", "b"}, "'--db' cannot be used multiple times"},
        {{"engine", "drift-check", "e", "--sample", "1e3"},
         "invalid value '1e3' for '--sample <SAMPLE>': expected a whole number from 0 to 18446744073709551615"},
        {{"engine", "drift-check", "e", "--sample", "18446744073709551616"}, "invalid value '18446744073709551616'"},
        {{"engine", "drift-check", "e", "--sample", "-1"}, "invalid value '-1' for '--sample <SAMPLE>'"},
        {{"engine", "drift-check", "e", "--sample=-1"}, "invalid value '-1'"},
        {{"engine", "drift-check", "e", "--sample", "1.5"}, "invalid value '1.5'"},
        {{"engine", "drift-check", "e", "--sample", "1_000"}, "invalid value '1_000'"},
        {{"engine", "drift-check", "e", "--sample", ""}, "invalid value ''"},
        {{"engine", "drift-check", "e", "--sample", "++1"}, "invalid value '++1'"},
        {{"vector", "sweep", "--max-delete=-1"}, "invalid value '-1' for '--max-delete <MAX_DELETE>'"},
        {{"vector", "sweep", "--engine", "a", "--engine", "b"}, "'--engine' cannot be used multiple times"},
        {{"vector", "sweep", "--dry-run=true"}, "unexpected value 'true' for '--dry-run'"},
        {{"vector", "bogus"}, "error: unrecognized subcommand 'bogus'"},
        {{"reindex", "--batch-size", "4294967296"},
         "invalid value '4294967296' for '--batch-size <BATCH_SIZE>': expected a whole number from 0 to 4294967295"},
        {{"reindex", "--namespace", "a", "--namespace", "b"}, "'--namespace' cannot be used multiple times"},
        {{"reindex", "--keep-existing=1"}, "unexpected value '1' for '--keep-existing'"},
        {{"reindex", "--log"}, "a value is required for '--log <LOG>' but none was supplied"},
        {{"help", "db", "bogus"}, "error: unrecognized subcommand 'bogus'"},
    };
    for (const auto& [words, message] : cases) {
        Exit e = exit_of(words);
        EXPECT_EQ(e.status, 2) << joined(words);
        // Usage errors stay off stdout, which is where results are printed.
        EXPECT_TRUE(e.to_stderr) << joined(words);
        // On a mismatch the full text is printed too, since a failed search alone wouldn't show
        // what the parser said.
        EXPECT_NE(e.text.find(message), std::string::npos) << joined(words) << "\n" << e.text;
        // The leading newline requires the usage text to start a line of its own after the error.
        EXPECT_NE(e.text.find("\nUsage: vantuctl"), std::string::npos) << joined(words);
    }
}

// An option whose next word is another option of the command (or a help
// flag) has no value: a usage error, never the option word taken as value.
TEST(VantuctlArgs, OptionFollowedByAnOptionOfTheCommandHasNoValue) {
    // The following word counts as an option in several forms: with a value attached, as in
    // `--format=json`, as the shared `--log`, or as `-h`, which gives an error here and not a help
    // page. In `sync --db --namespace x` the complaint concerns --db, although --namespace does
    // have a value.
    const std::vector<std::pair<Words, std::string>> cases = {
        {{"sync", "--db", "--namespace"}, "'--db <DB>' but none"},
        {{"sync", "--db", "--namespace", "x"}, "'--db <DB>' but none"},
        {{"kg", "export", "--output", "--db", "--db", "g.db"}, "'--output <OUTPUT>' but none"},
        {{"engine", "list", "--db", "--human"}, "'--db <DB>' but none"},
        {{"kg", "import", "x", "--db", "--format=json"}, "'--db <DB>' but none"},
        {{"db", "migrate", "--db", "--log", "info"}, "'--db <DB>' but none"},
        {{"--log", "--help"}, "'--log <LOG>' but none"},
        {{"kg", "fetch", "origin", "--url", "--repo", "r"}, "'--url <URL>' but none"},
        {{"vector", "sweep", "--engine", "--dry-run"}, "'--engine <ENGINE>' but none"},
        {{"reindex", "--namespace", "--batch-size", "5"}, "'--namespace <NAMESPACE>' but none"},
        {{"kg", "validate", "--rules", "-h"}, "'--rules <RULES>' but none"},
    };
    for (const auto& [words, message] : cases) {
        Exit e = exit_of(words);
        EXPECT_EQ(e.status, 2) << joined(words);
        EXPECT_TRUE(e.to_stderr) << joined(words);
        // The rows hold only what follows this common opening, so a row also fails if the option
        // is refused for some other reason.
        EXPECT_NE(e.text.find("error: a value is required for " + message), std::string::npos)
            << joined(words) << "\n" << e.text;
    }
    // A word that only looks like an option, or a value given after `=`, is a value.
    auto odd = parse({"sync", "--db", "--not-an-option"});
    ASSERT_TRUE(std::holds_alternative<Args>(odd));
    auto inline_value = parse({"sync", "--db=--namespace"});
    // `--namespace` is a real option of sync, and the table above refuses it as a separate word
    // after --db. The `=` form is therefore the way to pass such a text as a path.
    ASSERT_TRUE(std::holds_alternative<Args>(inline_value));
}

// A group without a subcommand prints the same page as its -h, but as a failure: status 2 on
// stderr. The empty list stands for the bare program name and is checked in the same way.
TEST(VantuctlArgs, BareGroupsShowTheirHelpAsUsageError) {
    for (const Words& words :
         std::vector<Words>{{}, {"pack"}, {"kg"}, {"kg", "hook"}, {"db"}, {"engine"}, {"vector"}, {"backend"}}) {
        Exit e = exit_of(words);
        EXPECT_EQ(e.status, 2) << joined(words);
        EXPECT_TRUE(e.to_stderr);
        Words help_words = words;
        // For the empty row this makes {"-h"}, the root help request.
        help_words.push_back("-h");
        EXPECT_EQ(e.text, exit_of(help_words).text) << joined(words);
    }
}

TEST(VantuctlArgs, RootHelp) {
    // The page is compared character by character, so adding, renaming or reordering a command
    // means editing this text. Command descriptions start two spaces after the longest name:
    // `reindex` has 7 letters, so `sync` is padded to 9.
    const std::string root =
        "vantuctl \u2014 admin/management C++ binary\n"
        "\n"
        "Usage: vantuctl [OPTIONS] <COMMAND>\n"
        "\n"
        "Commands:\n"
        "  sync     Build a working SQLite DB from .vantu/kg/*.ndjson sources (issue #174)\n"
        "  pack     Introspect registered packs\n"
        "  kg       KG validation, init, and hook management\n"
        "  db       Schema migration lifecycle: migrate and check\n"
        "  engine   Embedding model lifecycle: list, status, migrate, drift-check\n"
        "  vector   Vector store capabilities and orphan sweep\n"
        "  reindex  Re-embed all entities and notes using the configured embedding model\n"
        "  backend  Inspect registered backends\n"
        "  help     Print this message or the help of the given subcommand(s)\n"
        "\n"
        "Options:\n"
        "      --log <LOG>               Log level for stderr output. JSON results go to stdout regardless "
        "(environment: VANTU_LOG) [default: warn]\n"
        "  -h, --help                    Print help\n"
        "  -V, --version                 Print version\n";
    // The text equals that of an explicit help request; only the status and the stream tell the
    // two apart.
    EXPECT_EQ(exit_of({}).text, root);
    Exit h = exit_of({"-h"});
    // Help that was asked for is a success and goes to stdout, so it can be piped.
    EXPECT_EQ(h.status, 0);
    EXPECT_FALSE(h.to_stderr);
    EXPECT_EQ(h.text, root);

    Exit v = exit_of({"--version"});
    EXPECT_EQ(v.status, 0);
    // Built from kVersion so that a new version number needs no edit here.
    EXPECT_EQ(v.text, std::string("vantuctl ") + vantu::kVersion + "\n");
    EXPECT_EQ(exit_of({"-V"}).text, std::string("vantuctl ") + vantu::kVersion + "\n");
}

TEST(VantuctlArgs, SubcommandHelp) {
    // `db migrate` takes no positional words, so the page has no Arguments section. --log is
    // declared outside this command, yet it is listed after the command's own options and before
    // --help.
    EXPECT_EQ(exit_of({"db", "migrate", "-h"}).text,
              "Apply any pending schema migrations to the configured database\n"
              "\n"
              "Usage: vantuctl db migrate [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --db <DB>                 Database path (defaults to `~/.vantu/vantu-graph.db`)\n"
              "      --backend <BACKEND>       Target a specific backend by name\n"
              "      --dry-run                 Show what would be applied without executing migrations\n"
              "      --check                   Exit 0 if current, nonzero if any migration is pending (implies "
              "--dry-run)\n"
              "      --human                   Print human-readable output instead of JSON\n"
              "      --log <LOG>               Log level for stderr output. JSON results go to stdout regardless "
              "(environment: VANTU_LOG) [default: warn]\n"
              "  -h, --help                    Print help\n");

    // The usage line spells out the required --db and puts <SOURCE> last, while optional ones are
    // folded into [OPTIONS]. A default is appended after the description, followed by the possible
    // values when the option has a fixed set.
    EXPECT_EQ(exit_of({"kg", "import", "-h"}).text,
              "Import a KG archive or flat adapter records into a SQLite DB\n"
              "\n"
              "Usage: vantuctl kg import [OPTIONS] --db <DB> <SOURCE>\n"
              "\n"
              "Arguments:\n"
              "  <SOURCE>                      Source archive or adapter input file\n"
              "\n"
              "Options:\n"
              "      --db <DB>                 SQLite database path. Required so this command never defaults to "
              "~/.vantu\n"
              "      --namespace <NAMESPACE>   Namespace for imported records [default: local]\n"
              "      --format <FORMAT>         Import format. Default is the `KgArchive` JSON envelope [default: "
              "archive] [possible values: archive, json, ndjson]\n"
              "      --verbose                 Print adapter warnings to stderr\n"
              "      --log <LOG>               Log level for stderr output. JSON results go to stdout regardless "
              "(environment: VANTU_LOG) [default: warn]\n"
              "  -h, --help                    Print help\n");

    // --repo has no description, so its default stands alone in the description column.
    EXPECT_EQ(exit_of({"kg", "hook", "status", "-h"}).text,
              "Show whether the hook symlink exists and points to a valid target\n"
              "\n"
              "Usage: vantuctl kg hook status [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --repo <REPO>             [default: .]\n"
              "      --log <LOG>               Log level for stderr output. JSON results go to stdout regardless "
              "(environment: VANTU_LOG) [default: warn]\n"
              "  -h, --help                    Print help\n");

    // A group lists subcommands instead of arguments and adds `help` to them. `drift-check` has 11
    // letters, so `list` is padded to 13 here, where the root page pads names to 9.
    EXPECT_EQ(exit_of({"engine", "-h"}).text,
              "Embedding model lifecycle: list, status, migrate, drift-check\n"
              "\n"
              "Usage: vantuctl engine [OPTIONS] <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  list         List all engines and their model history\n"
              "  status       Show per-engine active model and migration status\n"
              "  migrate      Manage embedding model migrations for an engine\n"
              "  drift-check  Run a one-shot drift detection for an engine\n"
              "  help         Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "      --log <LOG>               Log level for stderr output. JSON results go to stdout regardless "
              "(environment: VANTU_LOG) [default: warn]\n"
              "  -h, --help                    Print help\n");
}

// fetch is the command in these tests whose -h and --help pages differ. The test covers both
// layouts and the ways to reach the long one.
TEST(VantuctlArgs, FetchHasLongHelpAndAVisibleAlias) {
    const std::string kg = exit_of({"kg", "-h"}).text;
    EXPECT_NE(kg.find("  fetch     Fetch a remote KG archive into `.vantu/kg/remotes/<remote>/` [aliases: sync]\n"),
              std::string::npos);

    const std::string short_help = exit_of({"kg", "fetch", "-h"}).text;
    // rfind with position 0 can match only at the start, so a result of 0 means that the page
    // begins with this text.
    EXPECT_EQ(short_help.rfind("Fetch a remote KG archive into `.vantu/kg/remotes/<remote>/`\n\nUsage: vantuctl kg "
                               "fetch [OPTIONS] --url <URL> <REMOTE>\n",
                               0),
              0u);
    EXPECT_NE(short_help.find("      --ref <GIT_REF>           Git ref to fetch [default: main]\n"), std::string::npos);
    // The hint about `--help` appears because a longer page exists; the pages checked in
    // SubcommandHelp say just `Print help`.
    EXPECT_NE(short_help.find("  -h, --help                    Print help (use '--help' for more)\n"),
              std::string::npos);

    const std::string long_help = exit_of({"kg", "fetch", "--help"}).text;
    // The long page keeps the full stop after the first sentence, which the short page drops, and
    // adds the paragraph about the alias.
    EXPECT_EQ(long_help.rfind("Fetch a remote KG archive into `.vantu/kg/remotes/<remote>/`.\n\n`sync` is a visible "
                              "alias so `vantuctl kg sync --repin <remote>` reaches the same implementation.\n\n",
                              0),
              0u);
    // In the long layout the description moves to its own indented line and the default follows as
    // a separate paragraph.
    EXPECT_NE(long_help.find("      --ref <GIT_REF>\n          Git ref to fetch\n\n          [default: main]\n\n"),
              std::string::npos);
    // The help command prints the long page, whatever name reaches the command.
    Exit via_help = exit_of({"help", "kg", "sync"});
    EXPECT_EQ(via_help.status, 0);
    EXPECT_FALSE(via_help.to_stderr);
    // Asking through the alias gives the same page, so the text doesn't depend on the name that
    // was used.
    EXPECT_EQ(via_help.text, long_help);
    // The help command also works inside a group, where it takes the rest of the path.
    EXPECT_EQ(exit_of({"kg", "help", "fetch"}).text, long_help);
}

// Follows the position of each option through the page, so reordering the declarations in an
// add_args breaks this test even though parsing still works. The rows needn't name every option:
// the vector ones leave out --log.
TEST(VantuctlArgs, HelpListsOptionsInDeclarationOrder) {
    const std::vector<std::pair<Words, std::vector<std::string>>> cases = {
        {{"reindex"}, {"--db", "--model", "--batch-size", "--keep-existing", "--namespace", "--human", "--log"}},
        {{"vector", "capabilities"}, {"--human", "--engine", "--db"}},
        {{"vector", "sweep"}, {"--namespace", "--max-delete", "--dry-run", "--engine", "--db"}},
        {{"kg", "validate"},
         {"--repo", "--fix", "--strict", "--format", "--verbose", "--quiet", "--rules", "--no-rules"}},
    };
    for (const auto& [words, options] : cases) {
        Words help_words = words;
        help_words.push_back("-h");
        const std::string text = exit_of(help_words).text;
        // Zero is a usable start because each page opens with its description, so a real option is
        // found further on.
        std::size_t prev = 0;
        for (const auto& o : options) {
            // Six spaces before the name and a space after it tie the match to an option's own
            // line. `--rules` therefore can't match inside `--no-rules`, and a mention in a
            // description doesn't count.
            std::size_t at = text.find("      " + o + " ");
            // Covers an option whose line ends right after its name.
            if (at == std::string::npos) at = text.find("      " + o + "\n");
            // Must stop the test, because npos is the largest size and would pass the order check
            // below as a position.
            ASSERT_NE(at, std::string::npos) << joined(words) << " " << o;
            EXPECT_GT(at, prev) << joined(words) << " " << o;
            prev = at;
        }
    }
    const std::string sweep = exit_of({"vector", "sweep", "-h"}).text;
    EXPECT_NE(sweep.find("Dry run \u2014 report orphans without deleting"), std::string::npos);
    // The default shows twice: once from the description written in VectorSweepArgs::add_args, and
    // once in brackets, added from the declared default value.
    EXPECT_NE(sweep.find("Maximum rows to delete in this run (default: 1000) [default: 1000]"), std::string::npos);
    const std::string validate = exit_of({"kg", "validate", "-h"}).text;
    EXPECT_NE(validate.find("Output format [default: text] [possible values: text, json, github]"), std::string::npos);
    EXPECT_NE(validate.find("`.vantu/kg/rules.toml` path\n"), std::string::npos);  // no default shown
}

// Paths are kept as raw bytes, unlike --namespace, where the usage error table has `\xff` refused
// as invalid UTF-8.
TEST(VantuctlArgs, PathsNeedNotBeUnicode) {
    // The bytes 0xff and 0xfe never occur in valid UTF-8. Each hex escape ends at the dot, which
    // isn't a hex digit.
    auto r = parse({"kg", "export", "--output", "out\xff.json", "--db", "g\xfe.db"});
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    // Each std::get throws on another alternative, so reaching the checks also proves that the
    // line was read as `kg export`.
    const auto& e = std::get<ExportArgs>(std::get<KgCommand>(std::get<Args>(r).command).command);
    // native() gives the stored path without conversion, so the odd byte must have come through
    // unchanged.
    EXPECT_EQ(e.output.native(), "out\xff.json");
    EXPECT_EQ(e.db.native(), "g\xfe.db");
}

// An unknown name gives nullopt, and so does a known one in different letter case. This is why
// `--format JSON` is a usage error while `--format json` is accepted.
TEST(VantuctlArgs, FormatNamesMatchExactly) {
    EXPECT_EQ(import_format_from_name("ndjson"), ImportFormat::Ndjson);
    EXPECT_EQ(import_format_from_name("Archive"), std::nullopt);
    EXPECT_EQ(validate_format_from_name("github"), ValidateFormat::Github);
    EXPECT_EQ(validate_format_from_name("JSON"), std::nullopt);
    // The order is the one shown under possible values in help and errors. begin and end come from
    // two separate calls, so both must refer to the same storage. The extra parentheses around the
    // expected list keep its commas from splitting the macro's arguments.
    EXPECT_EQ(std::vector<std::string_view>(import_format_names().begin(), import_format_names().end()),
              (std::vector<std::string_view>{"archive", "json", "ndjson"}));
}
