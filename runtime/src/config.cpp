/*
 * Finds, reads, decodes and checks the TOML configuration. discover_config picks a path and
 * load_config_file reads it; parse_config_text then turns the text into a toml++ table, decodes
 * that into a VantuConfig and passes it to validate_config. Decoding checks types and the range of
 * dims, while validation checks rules on values and between engines. Each stage stops at its first
 * error, and failures reach the caller as a ConfigError. An absent file is no error but an empty
 * optional, unless the caller named the path.
 */
#include "vantu/runtime/config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "config_text.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/overload.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

// ---------------------------------------------------------------------------
// Typed decoding of the parsed TOML document.

struct DecodeFailure {
    // Holds only the text of the problem, with key and position; parse_config_text adds the file's
    // path when it turns this into a ConfigError::Parse.
    std::string message;
};

template <class T>
using Decoded = std::expected<T, DecodeFailure>;

// Words the value found for an error message. Scalars show their value, so 5 gives "integer `5`";
// containers, dates and times are named by kind alone.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string \"" + std::string(node.as_string()->get()) + "\"";
        case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "floating point `" + format_float(node.as_floating_point()->get()) + "`";
        case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::none: break;
    }
    return "value";
}

std::string at(const toml::node& node, std::string_view key) {
    const toml::source_region& src = node.source();
    std::string out = " for key `" + std::string(key) + "`";
    if (src.begin.line != 0)
        out += " at line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column);
    return out;
}

DecodeFailure invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
    return {"invalid type: " + describe(node) + ", expected " + std::string(expected) + at(node, key)};
}

// An absent field has no node of its own, so the position given is that of the table that should
// hold it, and `key` names that table.
DecodeFailure missing_field(const toml::node& owner, std::string_view field, std::string_view key) {
    return {"missing field `" + std::string(field) + "`" + at(owner, key)};
}

// Keeps three outcomes apart: an absent key gives an empty optional, a string gives its value even
// when empty, and any other type is an error.
Decoded<std::optional<std::string>> optional_string(const toml::table& table, std::string_view field,
                                                    const std::string& key) {
    const toml::node* node = table.get(field);
    if (node == nullptr) return std::nullopt;
    if (const auto* s = node->as_string()) return s->get();
    return std::unexpected(invalid_type(*node, "a string", key + "." + std::string(field)));
}

Decoded<std::string> required_string(const toml::table& table, std::string_view field, const std::string& key) {
    auto value = optional_string(table, field, key);
    if (!value) return std::unexpected(value.error());
    // The first check was for a wrong type; this one looks at the inner optional, which is empty
    // when the key is absent. An empty string passes both.
    if (!*value) return std::unexpected(missing_field(table, field, key));
    return std::move(**value);
}

Decoded<ActorConfig> decode_actor(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(node, "struct ActorConfig", "actor"));
    ActorConfig actor;
    auto id = optional_string(*table, "id", "actor");
    if (!id) return std::unexpected(id.error());
    auto display_name = optional_string(*table, "display_name", "actor");
    if (!display_name) return std::unexpected(display_name.error());
    actor.id = std::move(*id);
    actor.display_name = std::move(*display_name);
    return actor;
}

// `key` is the engine's place in the list, such as "engines[1]", so a bad field is reported as
// "engines[1].dims" even when the engine has no usable name.
Decoded<EngineConfig> decode_engine(const toml::node& node, const std::string& key) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(node, "struct EngineConfig", key));
    EngineConfig engine;
    auto name = required_string(*table, "name", key);
    if (!name) return std::unexpected(name.error());
    engine.name = std::move(*name);
    auto model = required_string(*table, "model", key);
    if (!model) return std::unexpected(model.error());
    engine.model = std::move(*model);

    if (const toml::node* v = table->get("default")) {
        const auto* b = v->as_boolean();
        if (b == nullptr) return std::unexpected(invalid_type(*v, "a boolean", key + ".default"));
        engine.is_default = b->get();
    }
    if (const toml::node* v = table->get("fusion_weight")) {
        // TOML keeps integers and floats apart, so `fusion_weight = 2` arrives as an integer and
        // is accepted as 2.0. Whether the weight is above zero is left to validate_config.
        if (const auto* f = v->as_floating_point())
            engine.fusion_weight = f->get();
        else if (const auto* i = v->as_integer())
            engine.fusion_weight = static_cast<double>(i->get());
        else
            return std::unexpected(invalid_type(*v, "f64", key + ".fusion_weight"));
    }
    if (const toml::node* v = table->get("dims")) {
        const auto* i = v->as_integer();
        if (i == nullptr) return std::unexpected(invalid_type(*v, "u32", key + ".dims"));
        std::int64_t d = i->get();
        // The range is checked on the 64-bit value, before the cast: 4294967296 would otherwise
        // wrap to 0 and be taken as a valid size.
        if (d < 0 || d > 4294967295LL)
            return std::unexpected(
                DecodeFailure{"invalid value: " + describe(*v) + ", expected u32" + at(*v, key + ".dims")});
        engine.dims = static_cast<std::uint32_t>(d);
    }
    return engine;
}

// Both top-level keys are optional, and a missing one leaves its part of the config as
// constructed. Keys that no decoder looks up are ignored without an error.
Decoded<VantuConfig> decode_config(const toml::table& root) {
    VantuConfig config;
    if (const toml::node* engines = root.get("engines")) {
        const toml::array* list = engines->as_array();
        if (list == nullptr) return std::unexpected(invalid_type(*engines, "a sequence", "engines"));
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto engine = decode_engine(*list->get(i), "engines[" + std::to_string(i) + "]");
            if (!engine) return std::unexpected(engine.error());
            config.engines.push_back(std::move(*engine));
        }
    }
    if (const toml::node* actor = root.get("actor")) {
        auto decoded = decode_actor(*actor);
        if (!decoded) return std::unexpected(decoded.error());
        config.actor = std::move(*decoded);
    }
    return config;
}

// ---------------------------------------------------------------------------
// File access.

std::string os_error(const std::string& path, int err) { return path + ": " + std::strerror(err); }

std::expected<std::string, ConfigError> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ConfigError::Io{os_error(path, errno)});
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno and the message would then name the
            // wrong failure.
            int err = errno;
            ::close(fd);
            return std::unexpected(ConfigError::Io{os_error(path, err)});
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Tests only that stat succeeds, not that the path is a readable file: a directory passes here and
// then fails in read_file with an I/O error.
bool has_metadata(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ConfigError::to_string() const {
    return std::visit(
        Overload{
            [](const Io& e) { return "config file I/O: " + e.message; },
            [](const Parse& e) { return "config TOML parse error in " + e.path + ": " + e.message; },
            [](const DefaultEngineCount& e) {
                return "exactly one engine must be marked `default = true`; found " + std::to_string(e.count);
            },
            [](const DuplicateEngineName& e) { return "duplicate engine name: " + e.name; },
            [](const InvalidFusionWeight& e) {
                return "engine " + e.name + ": fusion_weight must be > 0, got " + format_float(e.weight);
            },
            [](const InvalidActorId& e) { return "actor.id " + e.id + " is not a valid namespace: " + e.reason; },
        },
        value);
}

// Checks run in a fixed order and the first broken rule is returned: actor id, duplicate names,
// number of defaults, then weights. A config with several faults therefore shows them one at a
// time.
std::expected<void, ConfigError> validate_config(const VantuConfig& config) {
    if (const auto& id = config.actor.id) {
        if (id->empty())
            return std::unexpected(
                ConfigError::InvalidActorId{"", "actor.id must not be empty; remove the key or provide a value"});
        if (auto ns = Namespace::parse(*id); !ns)
            return std::unexpected(ConfigError::InvalidActorId{*id, ns.error().to_string()});
    }
    // A config without engines is valid; the rule of exactly one default applies only once at
    // least one engine is listed.
    if (config.engines.empty()) return {};

    // The views point into the names held by `config`, which stays unchanged for the whole call,
    // so no name is copied.
    std::unordered_set<std::string_view> seen;
    for (const EngineConfig& engine : config.engines)
        if (!seen.insert(engine.name).second) return std::unexpected(ConfigError::DuplicateEngineName{engine.name});

    std::size_t defaults = 0;
    for (const EngineConfig& engine : config.engines) defaults += engine.is_default ? 1 : 0;
    if (defaults != 1) return std::unexpected(ConfigError::DefaultEngineCount{defaults});

    for (const EngineConfig& engine : config.engines) {
        if (!engine.fusion_weight) continue;
        double w = *engine.fusion_weight;
        // TOML can spell `inf` and `nan` as floats. NaN fails the comparison with zero, but
        // infinity would pass it, hence the separate test for a finite value.
        if (!(std::isfinite(w) && w > 0.0)) return std::unexpected(ConfigError::InvalidFusionWeight{engine.name, w});
    }
    return {};
}

std::expected<VantuConfig, ConfigError> parse_config_text(std::string_view text, const std::string& path) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    toml::table root;
    try {
        // toml++ reports syntax errors here by throwing; the catch turns them into the same
        // ConfigError::Parse that decoding failures use.
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const toml::source_position& pos = e.source().begin;
        return std::unexpected(ConfigError::Parse{path, std::string(e.description()) + " at line " +
                                                            std::to_string(pos.line) + ", column " +
                                                            std::to_string(pos.column)});
    }
    auto config = decode_config(root);
    if (!config) return std::unexpected(ConfigError::Parse{path, std::move(config.error().message)});
    if (auto valid = validate_config(*config); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*config);
}

// An empty optional means no file was found at the path. Once the file has been seen, any failure
// to open, read, decode or validate it is an error, even if it vanishes in between.
std::expected<std::optional<VantuConfig>, ConfigError> load_config_file(const std::filesystem::path& path) {
    if (!has_metadata(path)) return std::nullopt;
    const std::string shown = path.string();
    auto content = read_file(shown);
    if (!content) return std::unexpected(std::move(content.error()));
    // Checked before parsing, so badly encoded text is reported as an I/O error and not as a TOML
    // syntax error with a position.
    if (!is_valid_utf8(*content))
        return std::unexpected(ConfigError::Io{shown + ": stream did not contain valid UTF-8"});
    auto config = parse_config_text(*content, shown);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::optional<VantuConfig>(std::move(*config));
}

std::expected<std::optional<VantuConfig>, ConfigError> discover_config(
    const std::optional<std::filesystem::path>& explicit_path) {
    if (explicit_path) {
        // A path the user named must exist; silently running without it would
        // hide a typo.
        struct stat st;
        if (::stat(explicit_path->c_str(), &st) != 0)
            return std::unexpected(ConfigError::Io{os_error(explicit_path->string(), errno)});
        // The named path is the only one considered: the search below is neither merged with it
        // nor used as a fallback.
        return load_config_file(*explicit_path);
    }

    std::error_code ec;
    std::filesystem::path base = std::filesystem::current_path(ec);
    // The working directory may be unavailable, for example if it was deleted; the candidates then
    // become relative paths.
    if (ec) base = ".";
    // Order is precedence: the two places under the working directory come before the one under
    // HOME, which is left out when that variable is unset.
    std::vector<std::filesystem::path> candidates{base / "vantu.toml", base / ".vantu/config.toml"};
    if (const char* home = std::getenv("HOME"))
        candidates.push_back(std::filesystem::path(home) / ".vantu/config.toml");

    for (const auto& candidate : candidates)
        if (has_metadata(candidate)) return load_config_file(candidate);
    return std::nullopt;
}

}  // namespace vantu
