// The command line of vantuctl: the command tree, its typed records, and the
// single parse that start-up runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantu/types/cli.hpp"
#include "vantu/types/version.hpp"
#include "vantu/vantuctl/engine_args.hpp"
#include "vantu/vantuctl/kg_args.hpp"
#include "vantu/vantuctl/reindex_args.hpp"
#include "vantu/vantuctl/vector_args.hpp"

namespace vantu::ctl {

inline constexpr const char* kProgramName = "vantuctl";
inline constexpr const char* kProgramVersion = kVersion;

struct SyncArgs {
    std::filesystem::path repo = ".";
    std::filesystem::path db;
    std::string ns = "local";  // --namespace

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<SyncArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const SyncArgs&) const = default;
};

struct PackCommand {
    struct List {
        bool human = false;
        static void add_args(cli::CommandSpec& cmd);
        static std::expected<List, cli::MatchError> from_parsed(const cli::Values& values);
        bool operator==(const List&) const = default;
    };
    struct Handler {
        std::string name;
        bool human = false;
        static void add_args(cli::CommandSpec& cmd);
        static std::expected<Handler, cli::MatchError> from_parsed(const cli::Values& values);
        bool operator==(const Handler&) const = default;
    };
    std::variant<List, Handler> command;

    static void add_subcommands(cli::CommandSpec& cmd);
    static std::expected<PackCommand, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const PackCommand&) const = default;
};

struct DbMigrateArgs {
    std::optional<std::filesystem::path> db;
    std::optional<std::string> backend;
    bool dry_run = false;
    bool check = false;  // the command treats it as implying a dry run
    bool human = false;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<DbMigrateArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const DbMigrateArgs&) const = default;
};

struct DbCheckArgs {
    std::optional<std::filesystem::path> db;
    bool strict = false;
    bool human = false;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<DbCheckArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const DbCheckArgs&) const = default;
};

struct DbCommand {
    using Migrate = DbMigrateArgs;
    using Check = DbCheckArgs;
    std::variant<Migrate, Check> command;

    static void add_subcommands(cli::CommandSpec& cmd);
    static std::expected<DbCommand, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const DbCommand&) const = default;
};

struct BackendCommand {
    struct List {
        bool human = false;
        static void add_args(cli::CommandSpec& cmd);
        static std::expected<List, cli::MatchError> from_parsed(const cli::Values& values);
        bool operator==(const List&) const = default;
    };
    struct Info {
        std::string name;
        bool human = false;
        static void add_args(cli::CommandSpec& cmd);
        static std::expected<Info, cli::MatchError> from_parsed(const cli::Values& values);
        bool operator==(const Info&) const = default;
    };
    std::variant<List, Info> command;

    static void add_subcommands(cli::CommandSpec& cmd);
    static std::expected<BackendCommand, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const BackendCommand&) const = default;
};

// The top-level commands, in the order the root's help lists them.
using Command = std::variant<SyncArgs, PackCommand, KgCommand, DbCommand, EngineCommand, VectorCommand, ReindexArgs,
                             BackendCommand>;

struct Args {
    std::string log = "warn";  // --log, else VANTU_LOG
    Command command;

    bool operator==(const Args&) const = default;
};

// The whole command tree; `env` supplies the value of VANTU_LOG.
cli::CommandSpec build_command();
void add_subcommands(cli::CommandSpec& root);

// Parses the words after the program name. Help, version and usage errors come
// back as the outcome to print, with exit status 0 or 2.
std::variant<Args, cli::Exit> parse_args(const std::vector<std::string>& args, const cli::Env& env = cli::process_env);
std::expected<Args, cli::MatchError> args_from_parsed(const cli::Values& values);

// The command's words as typed, e.g. "db migrate" or "kg fetch".
std::string command_name(const Command& command);

}  // namespace vantu::ctl
