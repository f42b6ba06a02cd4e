// A small command-line option parser shared by the programs.
//
// It knows long options only (plus the built-in -h/--help and -V/--version),
// binds options to environment variables, refuses repeated options unless
// they are marked repeatable, and keeps a short and a long help text per
// option. Parsing never prints or exits: the caller gets either the values or
// an outcome (help, version or usage error) with the text to print and the
// exit status to use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantu::cli {

struct OptionSpec {
    std::string name;        // long name without the leading "--"
    std::string value_name;  // empty for a flag
    std::string env;         // bound environment variable, or empty
    std::optional<std::string> default_value;
    bool repeatable = false;  // each occurrence appends one value
    bool non_empty = false;   // an empty value is a usage error
    std::string help;         // one line, shown by -h (and by --help without long_help)
    std::vector<std::string> long_help;  // paragraphs shown by --help

    bool is_flag() const { return value_name.empty(); }
};

struct CommandSpec {
    std::string program;
    std::string version;
    std::string description;
    std::vector<OptionSpec> options;
};

// Parsed values: every option that was given, by environment or has a default.
// Flags hold "true" or "false"; repeatable options hold every value in order.
struct Values {
    std::map<std::string, std::vector<std::string>> values;

    std::optional<std::string> get(const std::string& name) const;
    const std::vector<std::string>& all(const std::string& name) const;
    bool flag(const std::string& name) const;
};

// What the program must do instead of running: print `text` to standard output
// (help, version; status 0) or standard error (usage error; status 2) and exit.
struct Exit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

using Env = std::function<std::optional<std::string>(const std::string&)>;

// Reads the process environment.
std::optional<std::string> process_env(const std::string& name);

std::variant<Values, Exit> parse(const CommandSpec& spec, const std::vector<std::string>& args,
                                 const Env& env = process_env);

std::string short_help(const CommandSpec& spec);
std::string long_help(const CommandSpec& spec);

}  // namespace vantu::cli
