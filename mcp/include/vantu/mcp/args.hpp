// The command line of vantu-mcp.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantu/types/cli.hpp"
#include "vantu/types/version.hpp"

namespace vantu::mcp {

struct Args {
    std::optional<std::string> db;
    std::optional<std::string> actor;
    std::optional<std::string> ns;  // --namespace
    bool no_embed = false;
    std::string log = "warn";
    std::vector<std::string> pack;
    std::optional<std::string> config;
    bool daemon = false;
};

inline constexpr const char* kServerName = "vantu-mcp";
inline constexpr const char* kServerVersion = kVersion;

const cli::CommandSpec& command_spec();

std::variant<Args, cli::Exit> parse_args(const std::vector<std::string>& args, const cli::Env& env = cli::process_env);

}  // namespace vantu::mcp
