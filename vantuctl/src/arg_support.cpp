/*
 * Builds option and subcommand declarations for the command tree and reads parsed values back into
 * typed fields. Both halves meet at the id: the builders store it in the OptionSpec, and Reader
 * looks the value up under the same id, so the two spellings must agree. Reader does not stop at a
 * missing value. It remembers the first one, hands back a placeholder, and leaves it to finish()
 * to turn that into an error, so a record must not be used before finish() has passed it. A value
 * that is present but cannot fit its field ends the program.
 */
#include "arg_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace vantu::ctl::detail {

namespace {

// Changes a copy, so the id keeps its underscores for lookups: "dry_run" becomes the option name
// "dry-run" while Reader still asks for "dry_run".
std::string long_name(const std::string& id) {
    std::string s = id;
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// Converts ASCII letters alone, independent of the locale; digits and underscores pass through, so
// "batch_size" becomes "BATCH_SIZE".
std::string upper(const std::string& id) {
    std::string s = id;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

cli::OptionSpec value(const std::string& id, cli::ValueKind kind, const char* help,
                      std::optional<std::string> default_value) {
    cli::OptionSpec o;
    o.name = long_name(id);
    o.id = id;
    o.value_name = upper(id);
    o.kind = kind;
    o.help = help;
    o.show_default = default_value.has_value();
    o.default_value = std::move(default_value);
    return o;
}

cli::OptionSpec required_value(const std::string& id, cli::ValueKind kind, const char* help) {
    cli::OptionSpec o = value(id, kind, help);
    o.required = true;
    return o;
}

// Leaves kind and value_name at the OptionSpec defaults. Reader::flag later expects a stored
// "true" or "false" for this id, even when the flag was not typed.
cli::OptionSpec flag(const std::string& id, const char* help) {
    cli::OptionSpec o;
    o.name = long_name(id);
    o.id = id;
    o.help = help;
    return o;
}

cli::OptionSpec positional(const std::string& id, cli::ValueKind kind, const char* help) {
    cli::OptionSpec o = value(id, kind, help);
    // Replaces the dashed name that value() set, so a positional keeps its id unchanged.
    o.name = id;
    o.positional = true;
    o.required = true;
    return o;
}

void add_group(cli::CommandSpec& cmd, const char* group, std::vector<cli::OptionSpec> args) {
    cli::ArgGroup g{group, {}};
    for (auto& a : args) {
        // The key has to be taken before the next line moves the option away.
        g.members.push_back(a.key());
        cmd.options.push_back(std::move(a));
    }
    cmd.groups.push_back(std::move(g));
}

void add_subcommands(cli::CommandSpec& parent, std::initializer_list<SubcommandDef> subcommands) {
    for (const auto& def : subcommands) {
        cli::CommandSpec sub;
        sub.program = def.name;
        def.add_args(sub);
        // Set after add_args has run, so the help text from the table wins over a description that
        // add_args might have set.
        sub.description = def.help;
        parent.subcommands.push_back(std::move(sub));
    }
    parent.subcommand_required = true;
    parent.help_when_bare = true;
}

// Does not return, which choice() relies on: it has no return statement after its call.
void bad_stored_value(const char* id, const std::string& value) {
    std::fprintf(stderr, "internal error: the parsed value '%s' of `%s` does not fit its field\n", value.c_str(), id);
    std::abort();
}

std::optional<std::string> Reader::required(const char* id) {
    auto v = values_.get(id);
    // Keeps the first failure: if both "repo" and "db" are absent from a sync, the error names
    // "repo", and later misses do not overwrite it.
    if (!v && !missing_) missing_ = cli::MatchError{cli::MatchError::Kind::MissingArgument, id};
    return v;
}

std::string Reader::text(const char* id) { return required(id).value_or(""); }

// Reads without required(), so an absent value is a normal result and does not make finish() fail.
std::optional<std::string> Reader::optional_text(const char* id) { return values_.get(id); }

std::filesystem::path Reader::path(const char* id) { return std::filesystem::path(required(id).value_or("")); }

std::optional<std::filesystem::path> Reader::optional_path(const char* id) {
    auto v = values_.get(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
}

bool Reader::flag(const char* id) {
    auto v = required(id);
    if (v && *v != "true" && *v != "false") bad_stored_value(id, *v);
    // Comparing an empty optional with "true" gives false, so a missing flag yields false here and
    // its error through finish().
    return v == "true";
}

std::uint64_t Reader::number(const char* id, std::uint64_t max) {
    auto v = required(id);
    if (!v) return 0;
    auto n = cli::parse_unsigned(*v, max);
    if (!n) bad_stored_value(id, *v);
    return *n;
}

// Returns the position of the exact match: with names {"a", "b"} a stored "b" gives 1. A missing
// value also gives 0, the same as the first name, and finish() is what tells the two apart.
std::size_t Reader::choice(const char* id, std::span<const std::string_view> names) {
    auto v = required(id);
    if (!v) return 0;
    std::size_t i = 0;
    for (auto name : names) {
        if (name == *v) return i;
        ++i;
    }
    bad_stored_value(id, *v);
}

}  // namespace vantu::ctl::detail
