// A small command-line parser shared by the programs.
//
// It knows long options and positional arguments (plus the built-in -h/--help
// and -V/--version), nested commands with a `help` command, binds options to
// environment variables, refuses repeated options unless they are marked
// repeatable, checks value lists, unsigned numbers and conflicts, and keeps a
// short and a long help text per option and command. Parsing never prints or
// exits: the caller gets either the values or an outcome (help, version or
// usage error) with the text to print and the exit status to use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantu::cli {

enum class ValueKind : std::uint8_t {
    Text,        // valid UTF-8
    Path,        // any bytes, but not empty
    Unsigned32,  // decimal digits with an optional leading '+', 0 to 4294967295
    Unsigned64,  // the same up to 18446744073709551615
};

struct OptionSpec {
    std::string name;        // long name without the leading "--"; a positional's identifier
    std::string value_name;  // empty for a flag
    std::string env;         // bound environment variable, or empty
    std::optional<std::string> default_value;
    bool repeatable = false;             // each occurrence appends one value
    bool non_empty = false;              // an empty value is a usage error
    std::string help;                    // one line, shown by -h (and by --help without long_help)
    std::vector<std::string> long_help;  // paragraphs shown by --help

    std::string id;           // key of the parsed value; empty means `name`
    bool positional = false;  // filled from the next free word, in declaration order
    bool required = false;
    bool global = false;        // also accepted after every command below this one
    bool show_default = false;  // help lists "[default: ...]"
    ValueKind kind = ValueKind::Text;
    std::vector<std::string> possible_values;  // exact, case-sensitive names
    std::vector<std::string> conflicts_with;   // keys of options that may not be given with this one

    bool is_flag() const { return value_name.empty(); }
    const std::string& key() const { return id.empty() ? name : id; }
};

// A named set of a command's arguments; it allows any combination and
// requires none, so it only documents which arguments belong together.
struct ArgGroup {
    std::string name;
    std::vector<std::string> members;
};

struct CommandSpec {
    std::string program;  // the command's name (the program's name at the root)
    std::string version;  // non-empty: this command has -V/--version
    std::string description;
    std::vector<std::string> long_description;  // paragraphs shown by --help; empty: description
    std::vector<OptionSpec> options;
    std::vector<std::string> aliases;  // other names, shown in the parent's command list
    std::vector<ArgGroup> groups;
    std::vector<CommandSpec> subcommands;  // a `help` command is added to the listing and parse
    bool subcommand_required = false;
    bool help_when_bare = false;  // named with nothing after it: its help page is a usage error
};

// Parsed values: every option that was given, by environment or has a default.
// Flags hold "true" or "false"; repeatable options hold every value in order.
// Options declared global are stored with the command that declares them.
struct Values {
    std::map<std::string, std::vector<std::string>> values;
    std::string subcommand;   // canonical name of the chosen subcommand, or empty
    std::vector<Values> sub;  // the chosen subcommand's values (none or one)

    std::optional<std::string> get(const std::string& name) const;
    const std::vector<std::string>& all(const std::string& name) const;
    bool flag(const std::string& name) const;
    const Values* subcommand_values() const { return sub.empty() ? nullptr : &sub.front(); }
};

// What the program must do instead of running: print `text` to standard output
// (help, version; status 0) or standard error (usage error; status 2) and exit.
struct Exit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

// Failure of a reader that turns Values into a typed record; after a
// successful parse against the same spec none of these can occur.
struct MatchError {
    enum class Kind : std::uint8_t { MissingSubcommand, InvalidSubcommand, MissingArgument };
    Kind kind = Kind::MissingSubcommand;
    std::string name;  // the subcommand or argument concerned

    std::string to_string() const;
};

using Env = std::function<std::optional<std::string>(const std::string&)>;

// Reads the process environment.
std::optional<std::string> process_env(const std::string& name);

std::variant<Values, Exit> parse(const CommandSpec& spec, const std::vector<std::string>& args,
                                 const Env& env = process_env);

// The usage-error outcome for a failure found after parsing.
Exit usage_error(const CommandSpec& spec, const std::string& message);

std::string short_help(const CommandSpec& spec);
std::string long_help(const CommandSpec& spec);

// Reads an unsigned number the way the parser checks one; empty when the text
// is not one or exceeds `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace vantu::cli
