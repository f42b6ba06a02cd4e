// Arguments of the `vantuctl kg` commands.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vantu/types/cli.hpp"

namespace vantu::ctl {

enum class ValidateFormat : std::uint8_t { Text, Json, Github };
enum class ImportFormat : std::uint8_t { Archive, Json, Ndjson };

// The value lists of `--format`, in their listed order; names match exactly.
std::span<const std::string_view> validate_format_names();
// The optional result keeps an unknown name distinct from Text, the enumerator with value 0.
std::optional<ValidateFormat> validate_format_from_name(std::string_view name);
std::span<const std::string_view> import_format_names();
std::optional<ImportFormat> import_format_from_name(std::string_view name);

// `rules` and `no_rules`, like `verbose` and `quiet`, are independent fields. The type does not
// stop both of a pair from being set, so code that builds the record directly has to choose.
struct ValidateArgs {
    std::filesystem::path repo = ".";
    bool fix = false;
    bool strict = false;
    ValidateFormat format = ValidateFormat::Text;
    bool verbose = false;
    bool quiet = false;
    std::optional<std::filesystem::path> rules;
    bool no_rules = false;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<ValidateArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const ValidateArgs&) const = default;
};

struct InitArgs {
    std::filesystem::path repo = ".";
    bool ci = false;
    bool add_hooks = false;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<InitArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const InitArgs&) const = default;
};

struct FetchArgs {
    std::string remote;
    std::filesystem::path repo = ".";
    std::string url;
    std::string git_ref = "main";  // --ref
    // `namespace` is a C++ keyword and cannot name a field, so the field and its option differ
    // here, as they do for `git_ref`.
    std::string ns = "local";      // --namespace
    std::optional<std::string> pin;
    bool repin = false;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<FetchArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const FetchArgs&) const = default;
};

struct ExportArgs {
    // Neither path has an initializer: a default-constructed record holds two empty paths, while
    // `ns` already has a value.
    std::filesystem::path output;
    std::filesystem::path db;
    std::string ns = "local";  // --namespace

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<ExportArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const ExportArgs&) const = default;
};

struct ImportArgs {
    std::filesystem::path source;
    std::filesystem::path db;
    std::string ns = "local";  // --namespace
    ImportFormat format = ImportFormat::Archive;
    bool verbose = false;

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<ImportArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const ImportArgs&) const = default;
};

struct StatusArgs {
    std::filesystem::path repo = ".";
    std::filesystem::path db;
    std::string ns = "local";  // --namespace

    static void add_args(cli::CommandSpec& cmd);
    static std::expected<StatusArgs, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const StatusArgs&) const = default;
};

// A group nested inside the `kg` group, so its commands are three words long, such as "kg hook
// install". command_name has a separate step for that third word.
struct HookCommand {
    struct Install {
        std::filesystem::path repo = ".";
        static void add_args(cli::CommandSpec& cmd);
        static std::expected<Install, cli::MatchError> from_parsed(const cli::Values& values);
        bool operator==(const Install&) const = default;
    };
    // Install, Uninstall and Status hold the same single field but must stay distinct types. The
    // variant selects an alternative by type when it is built from a record, and merging them
    // would make that choice ambiguous.
    struct Uninstall {
        std::filesystem::path repo = ".";
        static void add_args(cli::CommandSpec& cmd);
        static std::expected<Uninstall, cli::MatchError> from_parsed(const cli::Values& values);
        bool operator==(const Uninstall&) const = default;
    };
    // Not the same type as StatusArgs, which KgCommand calls Status: this one belongs to "kg hook
    // status", the other to "kg status".
    struct Status {
        std::filesystem::path repo = ".";
        static void add_args(cli::CommandSpec& cmd);
        static std::expected<Status, cli::MatchError> from_parsed(const cli::Values& values);
        bool operator==(const Status&) const = default;
    };
    // Keep this order in step with the words {"install", "uninstall", "status"} in command_name,
    // which are picked by index().
    std::variant<Install, Uninstall, Status> command;

    static void add_subcommands(cli::CommandSpec& cmd);
    static std::expected<HookCommand, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const HookCommand&) const = default;
};

struct KgCommand {
    using Validate = ValidateArgs;
    using Init = InitArgs;
    using Fetch = FetchArgs;
    using Export = ExportArgs;
    using Import = ImportArgs;
    using Status = StatusArgs;
    using Hook = HookCommand;
    // Position matters twice over in command_name: the index selects the second word, so Fetch at
    // index 2 gives "kg fetch", and std::get_if finds HookCommand by type, which compiles only
    // while that type occurs exactly once in the list.
    std::variant<Validate, Init, Fetch, Export, Import, Status, Hook> command;

    static void add_subcommands(cli::CommandSpec& cmd);
    static std::expected<KgCommand, cli::MatchError> from_parsed(const cli::Values& values);
    bool operator==(const KgCommand&) const = default;
};

}  // namespace vantu::ctl
