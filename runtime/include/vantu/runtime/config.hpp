#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The project configuration file (TOML): its records, discovery, loading,
// validation and errors.
namespace vantu {

struct ActorConfig {
    std::optional<std::string> id;
    std::optional<std::string> display_name;

    bool operator==(const ActorConfig&) const = default;
};

struct EngineConfig {
    std::string name;
    std::string model;
    bool is_default = false;  // the file's `default` key
    std::optional<double> fusion_weight;
    std::optional<std::uint32_t> dims;

    bool operator==(const EngineConfig&) const = default;
};

struct VantuConfig {
    std::vector<EngineConfig> engines;
    ActorConfig actor;

    bool operator==(const VantuConfig&) const = default;
};

struct ConfigError {
    // The operating system's (or the UTF-8 decoder's) error text.
    struct Io {
        std::string message;
        bool operator==(const Io&) const = default;
    };
    // The path as it was opened and the TOML reader's message.
    struct Parse {
        std::string path;
        std::string message;
        bool operator==(const Parse&) const = default;
    };
    struct DefaultEngineCount {
        std::size_t count;
        bool operator==(const DefaultEngineCount&) const = default;
    };
    struct DuplicateEngineName {
        std::string name;
        bool operator==(const DuplicateEngineName&) const = default;
    };
    struct InvalidFusionWeight {
        std::string name;
        double weight;
        bool operator==(const InvalidFusionWeight&) const = default;
    };
    struct InvalidActorId {
        std::string id;
        std::string reason;
        bool operator==(const InvalidActorId&) const = default;
    };

    using Variant =
        std::variant<Io, Parse, DefaultEngineCount, DuplicateEngineName, InvalidFusionWeight, InvalidActorId>;

    Variant value;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> ConfigError(V&& v) : value(std::forward<V>(v)) {}

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    std::string to_string() const;

    bool operator==(const ConfigError&) const = default;
};

// Finds and loads the configuration. With an explicit path only that file is
// considered, and it must exist. Otherwise the first existing entry among
// ./vantu.toml, ./.vantu/config.toml and $HOME/.vantu/config.toml is loaded;
// absent when none exists.
std::expected<std::optional<VantuConfig>, ConfigError> discover_config(
    const std::optional<std::filesystem::path>& explicit_path);

// Reads, parses and validates one file. Absent when the path cannot be
// inspected at all.
std::expected<std::optional<VantuConfig>, ConfigError> load_config_file(const std::filesystem::path& path);

// Parses configuration text as if read from `path` (used in error texts), then
// validates it.
std::expected<VantuConfig, ConfigError> parse_config_text(std::string_view text, const std::string& path);

// Returns the first failing check, in a fixed order.
std::expected<void, ConfigError> validate_config(const VantuConfig& config);

}  // namespace vantu
