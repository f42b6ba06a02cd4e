// Arguments of the `vantuctl vector` commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantu/types/cli.hpp"

namespace vantu::ctl {

struct VectorCapabilitiesArgs {
    bool human = false;
    // Optional here, whereas EngineStatusArgs holds its engine as a plain string: an empty
    // optional means that no engine was named, which differs from an empty name.
    std::optional<std::string> engine;
    std::optional<std::filesystem::path> db;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<VectorCapabilitiesArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const VectorCapabilitiesArgs&) const = default;
};

struct VectorSweepArgs {
    std::vector<std::string> ns;  // --namespace, repeatable; empty means every namespace
    // Being unsigned, the limit cannot be negative, and 0 is a number like the others: the type
    // has no separate state for "no limit".
    std::uint64_t max_delete = 1000;
    bool dry_run = false;
    std::optional<std::string> engine;
    std::optional<std::filesystem::path> db;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<VectorSweepArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const VectorSweepArgs&) const = default;
};

struct VectorCommand {
    using Capabilities = VectorCapabilitiesArgs;
    using Sweep = VectorSweepArgs;
    // The order must match {"capabilities", "sweep"} in command_name, which indexes that list with
    // index(): a Sweep has index 1 and gives "vector sweep".
    std::variant<Capabilities, Sweep> command;

    static void add_subcommands(cli::CommandSpec& cmd);
    static std::expected<VectorCommand, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const VectorCommand&) const = default;
};

}  // namespace vantu::ctl
