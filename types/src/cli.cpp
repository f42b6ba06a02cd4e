/*
 * Turns argument words into named values, or into an Exit with a status and a text, guided by
 * CommandSpec data. parse reads the words from left to right and keeps path, levels, seen and
 * positionals_given in step, one entry for each command named so far. Only after the last word
 * does it check what is required, fill gaps from the environment and defaults, and nest the inner
 * values in the outer ones. Help and usage texts are rendered from the same path, whose bare
 * pointers lead into the spec, so the spec must stay alive and unmoved meanwhile.
 */
#include "vantu/types/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vantu/types/text.hpp"

namespace vantu::cli {

namespace {

using Path = std::vector<const CommandSpec*>;

// parse handles this word itself, without looking it up in subcommands, so render_help and the
// missing-subcommand message each add it to their lists by hand.
constexpr const char* kHelpCommand = "help";
constexpr const char* kHelpCommandText = "Print this message or the help of the given subcommand(s)";

std::string command_path(const Path& path) {
    std::string s;
    for (const auto* c : path) {
        if (!s.empty()) s += ' ';
        s += c->program;
    }
    return s;
}

// Program names come from the whole path, options only from its last command. Required options are
// spelled out, then positionals, then the subcommand slot, as in "Usage: prog sub [OPTIONS] --out
// <FILE> [INPUT]".
std::string usage_line(const Path& path) {
    const CommandSpec& cmd = *path.back();
    std::string s = "Usage: " + command_path(path) + " [OPTIONS]";
    for (const auto& o : cmd.options)
        if (o.required && !o.positional) s += " --" + o.name + " <" + o.value_name + ">";
    for (const auto& o : cmd.options)
        if (o.positional) s += o.required ? " <" + o.value_name + ">" : " [" + o.value_name + "]";
    if (!cmd.subcommands.empty()) s += " <COMMAND>";
    return s;
}

Exit usage_error(const Path& path, const std::string& message) {
    return Exit{2, "error: " + message + "\n\n" + usage_line(path) + "\n\nFor more information, try '--help'.\n", true};
}

std::string option_label(const OptionSpec& o) {
    if (o.positional) return "  <" + o.value_name + ">";
    // Six spaces put the dashes under those of "  -h, --help", which has its short form in that
    // place.
    std::string s = "      --" + o.name;
    if (!o.is_flag()) s += " <" + o.value_name + ">";
    return s;
}

// The label as error messages name it.
std::string arg_name(const OptionSpec& o) {
    if (o.positional) return "<" + o.value_name + ">";
    return "--" + o.name + (o.is_flag() ? "" : " <" + o.value_name + ">");
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
    std::string s;
    for (const auto& item : items) {
        if (!s.empty()) s += sep;
        s += item;
    }
    return s;
}

// Text starts at column `width`, unless the label is that long already and gets two spaces
// instead: with 32, a 10-byte label gains 22 spaces and a 40-byte one gains 2. Trailing blanks are
// stripped, so an entry without text leaves no padding.
std::string one_line(std::string label, const std::string& text, std::size_t width = 32) {
    if (label.size() < width)
        label.append(width - label.size(), ' ');
    else
        label += "  ";
    std::string line = label + text;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
}

// One row of a help section, which lets the options of a spec and the built-in -h and -V share the
// layout in add_entry.
struct Entry {
    std::string label;
    std::string help;
    std::vector<std::string> paragraphs;
    std::string env;
    std::string default_value;  // empty: none shown
    std::vector<std::string> possible_values;
};

Entry entry_of(const OptionSpec& o) {
    Entry e{option_label(o), o.help, o.long_help, o.env, "", o.possible_values};
    // An empty default looks the same as none from here on, so it is not shown.
    if (o.show_default && o.default_value) e.default_value = *o.default_value;
    return e;
}

void add_entry(std::string& out, const Entry& e, bool full) {
    std::vector<std::string> notes;
    if (!e.env.empty()) notes.push_back("(environment: " + e.env + ")");
    if (!e.default_value.empty()) notes.push_back("[default: " + e.default_value + "]");
    if (!e.possible_values.empty()) notes.push_back("[possible values: " + joined(e.possible_values, ", ") + "]");
    if (!full) {
        std::string text = e.help;
        for (const auto& n : notes) text += (text.empty() ? "" : " ") + n;
        out += one_line(e.label, text);
        return;
    }
    out += e.label + "\n";
    // The conditional yields a temporary vector either way, and binding it to a const reference
    // keeps it alive until the function ends.
    const auto& paras = e.paragraphs.empty() ? std::vector<std::string>{e.help} : e.paragraphs;
    bool printed = false;
    for (const auto& p : paras) {
        if (p.empty()) continue;
        if (printed) out += "\n";
        out += "          " + p + "\n";
        printed = true;
    }
    if (!notes.empty()) {
        if (printed) out += "\n";
        for (const auto& n : notes) out += "          " + n + "\n";
    }
    out += "\n";
}

std::string render_help(const Path& path, bool full) {
    const CommandSpec& cmd = *path.back();
    std::string about = full && !cmd.long_description.empty() ? joined(cmd.long_description, "\n\n") : cmd.description;
    std::string out;
    if (!about.empty()) out += about + "\n\n";
    out += usage_line(path) + "\n\n";

    if (!cmd.subcommands.empty()) {
        out += "Commands:\n";
        // Each width counts the indent, the name and a gap: 2 + 4 + 2 = 8 for the built-in row, 14
        // for a ten-byte subcommand. The widest wins, so one_line leaves at least two spaces after
        // each name.
        std::size_t width = 2 + std::string_view(kHelpCommand).size() + 2;
        for (const auto& sub : cmd.subcommands) width = std::max(width, 2 + sub.program.size() + 2);
        for (const auto& sub : cmd.subcommands) {
            std::string text = sub.description;
            if (!sub.aliases.empty()) text += " [aliases: " + joined(sub.aliases, ", ") + "]";
            out += one_line("  " + sub.program, text, width);
        }
        out += one_line(std::string("  ") + kHelpCommand, kHelpCommandText, width);
        out += "\n";
    }

    bool has_positionals = false;
    for (const auto& o : cmd.options) has_positionals = has_positionals || o.positional;
    if (has_positionals) {
        out += "Arguments:\n";
        for (const auto& o : cmd.options)
            if (o.positional) add_entry(out, entry_of(o), full);
        // Full entries already end with a blank line; short ones need this one to set the next
        // section apart.
        if (!full) out += "\n";
    }

    std::vector<const OptionSpec*> shown;
    for (const auto& o : cmd.options)
        if (!o.positional) shown.push_back(&o);
    // The parser also accepts the global options of outer commands here, so they are listed after
    // the command's own, outermost first.
    for (size_t level = 0; level + 1 < path.size(); ++level)
        for (const auto& o : path[level]->options)
            if (o.global) shown.push_back(&o);
    // Decides whether the short help points to '--help', which it does only when there is a longer
    // text to see. Positionals are covered by cmd.options, as `shown` leaves the command's own
    // out.
    bool has_long = !cmd.long_description.empty();
    for (const auto& o : cmd.options) has_long = has_long || !o.long_help.empty();
    for (const auto* o : shown) has_long = has_long || !o->long_help.empty();

    out += "Options:\n";
    for (const auto* o : shown) add_entry(out, entry_of(*o), full);
    add_entry(out, Entry{"  -h, --help", full || !has_long ? "Print help" : "Print help (use '--help' for more)"},
              full);
    if (!cmd.version.empty()) add_entry(out, Entry{"  -V, --version", "Print version"}, full);
    return out;
}

// Names and aliases must match exactly, and the first match in declared order wins.
const CommandSpec* find_subcommand(const CommandSpec& cmd, const std::string& name) {
    for (const auto& sub : cmd.subcommands) {
        if (sub.program == name) return &sub;
        for (const auto& alias : sub.aliases)
            if (alias == name) return &sub;
    }
    return nullptr;
}

// The value check shared by options and positionals given on the command line.
std::optional<std::string> check_value(const OptionSpec& o, const std::string& value) {
    const std::string required = "a value is required for '" + arg_name(o) + "' but none was supplied";
    // UTF-8 is checked first because later messages quote the value. A Path may hold other bytes,
    // but it may not be empty, even without non_empty.
    if (o.kind != ValueKind::Path && !is_valid_utf8(value)) {
        return o.positional ? "invalid UTF-8 was detected in the value of '" + arg_name(o) + "'"
                            : "invalid UTF-8 was detected in the value of '--" + o.name + "'";
    }
    if ((o.non_empty || o.kind == ValueKind::Path) && value.empty()) return required;
    if (o.kind == ValueKind::Unsigned32 || o.kind == ValueKind::Unsigned64) {
        std::uint64_t max = o.kind == ValueKind::Unsigned32 ? std::numeric_limits<std::uint32_t>::max()
                                                            : std::numeric_limits<std::uint64_t>::max();
        // The number is only tested, not kept: the text is stored as typed, so "+5" stays "+5" and
        // a reader has to parse it again.
        if (!parse_unsigned(value, max)) {
            return "invalid value '" + value + "' for '" + arg_name(o) + "': expected a whole number from 0 to " +
                   std::to_string(max);
        }
    }
    if (!o.possible_values.empty()) {
        bool known = false;
        for (const auto& name : o.possible_values) known = known || name == value;
        if (!known) {
            return "invalid value '" + value + "' for '" + arg_name(o) +
                   "'\n  [possible values: " + joined(o.possible_values, ", ") + "]";
        }
    }
    return std::nullopt;
}

const OptionSpec* find_by_key(const CommandSpec& cmd, const std::string& key) {
    for (const auto& o : cmd.options)
        if (o.key() == key) return &o;
    return nullptr;
}

// Fills what the command line left out: environment, default, or false for a flag.
std::optional<std::string> complete(const CommandSpec& spec, Values& result, const Env& env) {
    // The command line wins over the environment, and that over the default. A lower source never
    // adds to a list that a higher one started. An option with no source at all stays absent, and
    // Values::get then returns none.
    for (const auto& o : spec.options) {
        if (result.values.contains(o.key())) continue;
        if (!o.env.empty()) {
            // An empty text from env still counts as given. It fails for a flag, which needs true
            // or false, and for a non_empty option; otherwise it is stored in place of the
            // default.
            if (auto v = env(o.env)) {
                if (!is_valid_utf8(*v)) return "invalid UTF-8 was detected in " + o.env;
                if (o.is_flag()) {
                    if (*v != "true" && *v != "false") {
                        return "invalid value '" + *v + "' for '--" + o.name + "' (from " + o.env +
                               "): expected 'true' or 'false'";
                    }
                } else if (o.non_empty && v->empty()) {
                    return "a value is required for '--" + o.name + " <" + o.value_name + ">' but none was supplied";
                }
                result.values[o.key()].push_back(*v);
                continue;
            }
        }
        if (o.default_value)
            result.values[o.key()].push_back(*o.default_value);
        else if (o.is_flag())
            result.values[o.key()].push_back("false");
    }
    return std::nullopt;
}

}  // namespace

// Unset gives none and set but empty gives an empty string, which complete treats differently. The
// text is copied because a later change to the environment may invalidate the pointer from getenv.
std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The last value wins when an option was repeated; all returns them in the order given.
std::optional<std::string> Values::get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

const std::vector<std::string>& Values::all(const std::string& name) const {
    // Static, so that the reference returned for an unknown name outlives the call.
    static const std::vector<std::string> empty;
    auto it = values.find(name);
    return it == values.end() ? empty : it->second;
}

// A name without a value gives false, as an empty optional never equals "true".
bool Values::flag(const std::string& name) const { return get(name) == "true"; }

std::string MatchError::to_string() const {
    switch (kind) {
        case Kind::MissingSubcommand: return "a subcommand is required but none was supplied";
        case Kind::InvalidSubcommand: return "unrecognized subcommand '" + name + "'";
        case Kind::MissingArgument: return "the required argument '" + name + "' was not provided";
    }
    return {};
}

// Accepts decimal digits after at most one '+'. Empty text, a lone '+', a '-', blanks and values
// above max give none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so that n cannot wrap. With max 4294967295 and n 429496729,
        // digit 5 gives the bound 429496729 and passes, while digit 6 gives 429496728 and is
        // refused.
        if (n > (max - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The path holds this one command, so the usage line names its program without the commands above
// it.
Exit usage_error(const CommandSpec& spec, const std::string& message) { return usage_error(Path{&spec}, message); }

std::string short_help(const CommandSpec& spec) { return render_help(Path{&spec}, false); }
std::string long_help(const CommandSpec& spec) { return render_help(Path{&spec}, true); }

namespace {

// The option named `name` that the innermost command of `path` takes: its own
// options first, then the global options of the commands above it; `level`
// is set to the command's depth in the path.
const OptionSpec* option_in_reach(const Path& path, const std::string& name, std::size_t& level) {
    // The loop compares before it decrements, so its body sees the last index down to 0. When
    // nothing matches, level has wrapped to the largest value, so callers must test the pointer
    // before using it.
    level = path.size();
    while (level-- > 0) {
        for (const auto& o : path[level]->options) {
            if (o.positional || o.name != name) continue;
            // A private option of an outer command does not end the search: the break leaves only
            // this level, and a global option further out can still match.
            if (level + 1 == path.size() || o.global) return &o;
            break;
        }
    }
    return nullptr;
}

// Whether the word is a help flag or names an option within reach of the
// innermost command ("--name" or "--name=value").
bool names_option(const Path& path, const std::string& word) {
    if (word == "-h" || word == "--help") return true;
    if (word.rfind("--", 0) != 0 || word.size() <= 2) return false;
    std::string name = word.substr(2);
    name = name.substr(0, name.find('='));
    std::size_t level = 0;
    return option_in_reach(path, name, level) != nullptr;
}

}  // namespace

// The first word of args is read like the rest, so args must not include the program name. Help,
// version and errors return at the word that causes them: "--help" wins over mistakes after it,
// but not over those before it.
std::variant<Values, Exit> parse(const CommandSpec& spec, const std::vector<std::string>& args, const Env& env) {
    Path path{&spec};
    std::vector<Values> levels(1);
    std::vector<std::map<std::string, int>> seen(1);
    std::vector<std::size_t> positionals_given(1, 0);
    std::size_t words_after_command = 0;  // words after the name of the innermost command
    // Set by "--" and never cleared: from then on words can only fill positionals, so the path
    // stops growing too.
    bool only_positionals = false;

    // Checks one value and files it under the command that declares the option, which for a global
    // option may lie above the innermost one.
    auto store = [&](std::size_t level, const OptionSpec& o, std::string value) -> std::optional<Exit> {
        if (auto bad = check_value(o, value)) return usage_error(path, *bad);
        // A conflict declared on either side is enough, and only arguments of the same command are
        // compared. The option itself is passed over, so a repeatable one does not clash with its
        // earlier use.
        for (const auto& [key, count] : seen[level]) {
            const OptionSpec* other = find_by_key(*path[level], key);
            if (other == nullptr || other == &o) continue;
            bool clash = false;
            for (const auto& k : o.conflicts_with) clash = clash || k == key;
            for (const auto& k : other->conflicts_with) clash = clash || k == o.key();
            if (clash)
                return usage_error(path,
                                   "the argument '" + arg_name(o) + "' cannot be used with '" + arg_name(*other) + "'");
        }
        ++seen[level][o.key()];
        levels[level].values[o.key()].push_back(std::move(value));
        return std::nullopt;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const CommandSpec& cmd = *path.back();
        ++words_after_command;
        bool has_positionals = false;
        for (const auto& o : cmd.options) has_positionals = has_positionals || o.positional;

        if (!only_positionals) {
            if (arg == "-h") return Exit{0, render_help(path, false), false};
            if (arg == "--help") return Exit{0, render_help(path, true), false};
            // Without a version text these words are read like others, so a spec may then declare
            // its own option named "version".
            if ((arg == "-V" || arg == "--version") && !cmd.version.empty()) {
                return Exit{0, cmd.program + " " + cmd.version + "\n", false};
            }
            // Where the command takes no positionals, "--" falls through to the
            // unexpected-argument error below.
            if (arg == "--" && has_positionals) {
                only_positionals = true;
                continue;
            }
            if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
                std::string name = arg.substr(2);
                std::optional<std::string> inline_value;
                // Cuts at the first '=', so "--set=a=b" gives the name "set" and the value "a=b".
                // "--set=" gives an empty value, which is not the same as none.
                if (auto eq = name.find('='); eq != std::string::npos) {
                    inline_value = name.substr(eq + 1);
                    name = name.substr(0, eq);
                }
                std::size_t level = 0;
                const OptionSpec* opt = option_in_reach(path, name, level);
                if (opt == nullptr) return usage_error(path, "unexpected argument '--" + name + "' found");
                // Counting at the declaring level also catches a global option given once before
                // and once after a subcommand's name. The lookup adds the key with count 0, but
                // store then raises it or parsing ends.
                if (seen[level][opt->key()] > 0 && !opt->repeatable) {
                    return usage_error(path, "the argument '--" + name + "' cannot be used multiple times");
                }
                std::string value;
                if (opt->is_flag()) {
                    if (inline_value) {
                        return usage_error(path, "unexpected value '" + *inline_value + "' for '--" + name +
                                                     "' found; no more were expected");
                    }
                    value = "true";
                } else if (inline_value) {
                    value = *inline_value;
                } else {
                    // A missing value: no word left, or the next word is itself
                    // an option of this command (or a help flag).
                    if (i + 1 >= args.size() || names_option(path, args[i + 1])) {
                        return usage_error(path, "a value is required for '--" + name + " <" + opt->value_name +
                                                     ">' but none was supplied");
                    }
                    // Taking the word here keeps the loop from reading it again. A word that names
                    // no option in reach is accepted even with a leading dash, so "--out -5"
                    // stores "-5".
                    value = args[++i];
                }
                if (auto failed = store(level, *opt, std::move(value))) return *failed;
                continue;
            }
            // A lone "-" passes as an ordinary word, but "-5" can be a positional only after "--".
            if (arg.size() > 1 && arg[0] == '-') return usage_error(path, "unexpected argument '" + arg + "' found");
        }

        // In a command with subcommands a plain word has to name one, so its positionals can be
        // filled only after "--".
        if (!cmd.subcommands.empty() && !only_positionals) {
            if (arg == kHelpCommand) {
                Path target = path;
                // Every word after "help" must name a subcommand of the one before it: "help a b"
                // walks to a, then b, and prints the full help of b.
                for (size_t j = i + 1; j < args.size(); ++j) {
                    const CommandSpec* sub = find_subcommand(*target.back(), args[j]);
                    if (sub == nullptr) return usage_error(target, "unrecognized subcommand '" + args[j] + "'");
                    target.push_back(sub);
                }
                return Exit{0, render_help(target, true), false};
            }
            const CommandSpec* sub = find_subcommand(cmd, arg);
            if (sub == nullptr) return usage_error(path, "unrecognized subcommand '" + arg + "'");
            // Stores the main name even when an alias was typed, so callers need to compare with
            // that name only.
            levels.back().subcommand = sub->program;
            path.push_back(sub);
            levels.emplace_back();
            seen.emplace_back();
            positionals_given.push_back(0);
            words_after_command = 0;
            continue;
        }

        const OptionSpec* slot = nullptr;
        std::size_t index = 0;
        for (const auto& o : cmd.options) {
            if (!o.positional) continue;
            // Stops at the first unfilled positional: with one already given, index 0 is passed
            // over and index 1 matches.
            if (index++ == positionals_given.back()) {
                slot = &o;
                break;
            }
        }
        if (slot == nullptr) return usage_error(path, "unexpected argument '" + arg + "' found");
        ++positionals_given.back();
        if (auto failed = store(path.size() - 1, *slot, arg)) return *failed;
    }

    const CommandSpec& last = *path.back();
    // Only the innermost command can lack its subcommand, as each outer one had the next named
    // after it.
    if (!last.subcommands.empty() && last.subcommand_required) {
        // Short help replaces the message only when nothing followed the command's name, and the
        // status is still 2. In "prog --flag" the option counts as a word, so the message is
        // given.
        if (last.help_when_bare && words_after_command == 0) return Exit{2, render_help(path, false), true};
        std::vector<std::string> names;
        for (const auto& sub : last.subcommands) names.push_back(sub.program);
        names.emplace_back(kHelpCommand);
        return usage_error(path, MatchError{}.to_string() + "\n  [subcommands: " + joined(names, ", ") + "]");
    }

    // Runs before complete, so an environment value or a default does not satisfy a required
    // argument. The missing ones of a command are reported together, outer commands first.
    for (std::size_t level = 0; level < path.size(); ++level) {
        std::string missing;
        for (const auto& o : path[level]->options)
            if (o.required && !levels[level].values.contains(o.key())) missing += "\n  " + arg_name(o);
        if (!missing.empty()) return usage_error(path, "the following required arguments were not provided:" + missing);
    }
    for (std::size_t level = 0; level < path.size(); ++level) {
        if (auto bad = complete(*path[level], levels[level], env)) return usage_error(path, *bad);
    }

    // Folds from the inside out: with three levels, the innermost moves into the middle one, which
    // then moves into the outermost with its content already in place.
    while (levels.size() > 1) {
        Values inner = std::move(levels.back());
        levels.pop_back();
        levels.back().sub.push_back(std::move(inner));
    }
    return std::move(levels.front());
}

}  // namespace vantu::cli
