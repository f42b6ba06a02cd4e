// Arguments of the `vantuctl engine` commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "vantu/types/cli.hpp"

namespace vantu::ctl {

struct EngineListArgs {
    bool human = false;
    // An empty optional stands apart from a path that is present but empty, so the command can
    // tell that none was given.
    std::optional<std::filesystem::path> db;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<EngineListArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const EngineListArgs&) const = default;
};

struct EngineStatusArgs {
    std::string engine;
    bool human = false;
    std::optional<std::filesystem::path> db;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<EngineStatusArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const EngineStatusArgs&) const = default;
};

// At most one of `to`, `resume` and `abort` is set.
struct EngineMigrateArgs {
    std::string engine;
    // `to` carries a value while `resume` and `abort` are plain switches. The type itself lets
    // them combine, so code that fills the record by hand has to keep to the limit stated above.
    std::optional<std::string> to;
    bool resume = false;
    bool abort = false;
    std::optional<std::filesystem::path> db;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<EngineMigrateArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const EngineMigrateArgs&) const = default;
};

struct EngineDriftCheckArgs {
    std::string engine;
    std::uint64_t sample = 1000;
    bool human = false;
    std::optional<std::filesystem::path> db;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<EngineDriftCheckArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const EngineDriftCheckArgs&) const = default;
};

struct EngineCommand {
    using List = EngineListArgs;
    using Status = EngineStatusArgs;
    using Migrate = EngineMigrateArgs;
    using DriftCheck = EngineDriftCheckArgs;
    // command_name uses the variant's index to pick from {"list", "status", "migrate",
    // "drift-check"}: a Migrate has index 2 and gives "engine migrate". A new alternative needs
    // its word at the same position there.
    std::variant<List, Status, Migrate, DriftCheck> command;

    static void add_subcommands(cli::CommandSpec& cmd);
    static std::expected<EngineCommand, cli::MatchError> from_parsed(const cli::Values& values);
    // Args defaults its own comparison over the Command variant, so dropping this one would leave
    // Args without a usable operator==.
    bool operator==(const EngineCommand&) const = default;
};

}  // namespace vantu::ctl
