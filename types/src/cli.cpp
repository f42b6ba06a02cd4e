#include "vantu/types/cli.hpp"

#include <cstdlib>

#include "vantu/types/text.hpp"

namespace vantu::cli {

namespace {

std::string usage_line(const CommandSpec& spec) { return "Usage: " + spec.program + " [OPTIONS]"; }

Exit usage_error(const CommandSpec& spec, const std::string& message) {
    return Exit{2,
                "error: " + message + "\n\n" + usage_line(spec) + "\n\nFor more information, try '--help'.\n",
                true};
}

std::string option_label(const OptionSpec& o) {
    std::string s = "      --" + o.name;
    if (!o.is_flag()) s += " <" + o.value_name + ">";
    return s;
}

std::string render_help(const CommandSpec& spec, bool full) {
    std::string out = spec.description + "\n\n" + usage_line(spec) + "\n\nOptions:\n";
    auto add = [&](const std::string& label, const std::string& help, const std::vector<std::string>& paragraphs,
                   const std::string& env) {
        if (full) {
            out += label + "\n";
            const auto& paras = paragraphs.empty() ? std::vector<std::string>{help} : paragraphs;
            for (size_t i = 0; i < paras.size(); ++i) {
                if (i > 0) out += "\n";
                out += "          " + paras[i] + "\n";
            }
            if (!env.empty()) out += "\n          (environment: " + env + ")\n";
            out += "\n";
        } else {
            std::string line = label;
            if (line.size() < 32) line.append(32 - line.size(), ' ');
            else line += "  ";
            out += line + help;
            if (!env.empty()) out += " (environment: " + env + ")";
            out += "\n";
        }
    };
    for (const auto& o : spec.options) add(option_label(o), o.help, o.long_help, o.env);
    add("  -h, --help", full ? "Print help" : "Print help (use '--help' for more)", {}, "");
    add("  -V, --version", "Print version", {}, "");
    return out;
}

const OptionSpec* find_option(const CommandSpec& spec, const std::string& name) {
    for (const auto& o : spec.options)
        if (o.name == name) return &o;
    return nullptr;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> Values::get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

const std::vector<std::string>& Values::all(const std::string& name) const {
    static const std::vector<std::string> empty;
    auto it = values.find(name);
    return it == values.end() ? empty : it->second;
}

bool Values::flag(const std::string& name) const { return get(name) == "true"; }

std::string short_help(const CommandSpec& spec) { return render_help(spec, false); }
std::string long_help(const CommandSpec& spec) { return render_help(spec, true); }

std::variant<Values, Exit> parse(const CommandSpec& spec, const std::vector<std::string>& args, const Env& env) {
    Values result;
    std::map<std::string, int> seen;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h") return Exit{0, short_help(spec), false};
        if (arg == "--help") return Exit{0, long_help(spec), false};
        if (arg == "-V" || arg == "--version") return Exit{0, spec.program + " " + spec.version + "\n", false};
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            return usage_error(spec, "unexpected argument '" + arg + "' found");
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* opt = find_option(spec, name);
        if (opt == nullptr) return usage_error(spec, "unexpected argument '--" + name + "' found");
        if (++seen[name] > 1 && !opt->repeatable) {
            return usage_error(spec, "the argument '--" + name + "' cannot be used multiple times");
        }
        std::string value;
        if (opt->is_flag()) {
            if (inline_value) return usage_error(spec, "unexpected value '" + *inline_value + "' for '--" + name + "' found; no more were expected");
            value = "true";
        } else if (inline_value) {
            value = *inline_value;
        } else {
            if (i + 1 >= args.size()) {
                return usage_error(spec, "a value is required for '--" + name + " <" + opt->value_name + ">' but none was supplied");
            }
            value = args[++i];
        }
        if (!is_valid_utf8(value)) return usage_error(spec, "invalid UTF-8 was detected in the value of '--" + name + "'");
        if (opt->non_empty && value.empty()) {
            return usage_error(spec, "a value is required for '--" + name + " <" + opt->value_name + ">' but none was supplied");
        }
        result.values[name].push_back(std::move(value));
    }

    for (const auto& o : spec.options) {
        if (result.values.contains(o.name)) continue;
        if (!o.env.empty()) {
            if (auto v = env(o.env)) {
                if (!is_valid_utf8(*v)) return usage_error(spec, "invalid UTF-8 was detected in " + o.env);
                if (o.is_flag()) {
                    if (*v != "true" && *v != "false") {
                        return usage_error(spec, "invalid value '" + *v + "' for '--" + o.name +
                                                     "' (from " + o.env + "): expected 'true' or 'false'");
                    }
                } else if (o.non_empty && v->empty()) {
                    return usage_error(spec, "a value is required for '--" + o.name + " <" + o.value_name +
                                                 ">' but none was supplied");
                }
                result.values[o.name].push_back(*v);
                continue;
            }
        }
        if (o.default_value) result.values[o.name].push_back(*o.default_value);
        else if (o.is_flag()) result.values[o.name].push_back("false");
    }
    return result;
}

}  // namespace vantu::cli
