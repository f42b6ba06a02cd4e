/*
 * Declares the command line of the `engine` subcommands and turns the parsed values into typed
 * argument records. Each record has two halves: add_args registers its options under string keys,
 * and from_parsed reads the same keys back through a Reader, whose finish call yields the record
 * or a match error. The command type at the end ties the records together, first by registering
 * each subcommand with its add_args and then by reading back the chosen one. A key or subcommand
 * name changed in one half must be changed in the other.
 */
#include "vantu/vantuctl/engine_args.hpp"

#include <limits>

#include "arg_support.hpp"

namespace vantu::ctl {

using cli::ValueKind;
using detail::Reader;

namespace {

constexpr const char* kInspectHelp = "Engine name to inspect (e.g. `mE5-small`)";

}  // namespace

void EngineListArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(
        cmd, "EngineListArgs",
        {detail::flag("human", detail::kHumanOutputHelp), detail::value("db", ValueKind::Path, detail::kDbHelp)});
}

std::expected<EngineListArgs, cli::MatchError> EngineListArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // The values fill the record by position, so their order has to follow the order of the fields
    // in EngineListArgs.
    EngineListArgs a{r.flag("human"), r.optional_path("db")};
    return r.finish(std::move(a));
}

void EngineStatusArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(
        cmd, "EngineStatusArgs",
        {detail::positional("engine", ValueKind::Text, kInspectHelp), detail::flag("human", detail::kHumanOutputHelp),
         detail::value("db", ValueKind::Path, detail::kDbHelp)});
}

std::expected<EngineStatusArgs, cli::MatchError> EngineStatusArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    EngineStatusArgs a{r.text("engine"), r.flag("human"), r.optional_path("db")};
    return r.finish(std::move(a));
}

void EngineMigrateArgs::add_args(cli::CommandSpec& cmd) {
    // The three mode options are built as locals so that their conflicts can be set before they go
    // into the group. Each names the other two, so `--to` with `--abort` is declared a conflict
    // from both sides. None of them is marked as required here.
    auto to = detail::value("to", ValueKind::Text, "Target model name for a new migration");
    to.conflicts_with = {"resume", "abort"};
    auto resume = detail::flag("resume", "Resume a previously failed migration");
    resume.conflicts_with = {"to", "abort"};
    auto abort = detail::flag("abort", "Abort an in-progress migration and clean up pending vectors");
    abort.conflicts_with = {"to", "resume"};
    detail::add_group(
        cmd, "EngineMigrateArgs",
        {detail::positional("engine", ValueKind::Text, "Engine name to migrate (e.g. `mE5-small`)"), std::move(to),
         std::move(resume), std::move(abort), detail::value("db", ValueKind::Path, detail::kDbHelp)});
}

std::expected<EngineMigrateArgs, cli::MatchError> EngineMigrateArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // resume and abort are neighbouring flags filled by position; swapping them would still
    // compile and would exchange their meanings.
    EngineMigrateArgs a{r.text("engine"), r.optional_text("to"), r.flag("resume"), r.flag("abort"),
                        r.optional_path("db")};
    return r.finish(std::move(a));
}

void EngineDriftCheckArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(
        cmd, "EngineDriftCheckArgs",
        {detail::positional("engine", ValueKind::Text, kInspectHelp),
         detail::value("sample", ValueKind::Unsigned64,
                       "Number of records to sample for drift detection (default: 1000)", "1000"),
         detail::flag("human", detail::kHumanOutputHelp), detail::value("db", ValueKind::Path, detail::kDbHelp)});
}

std::expected<EngineDriftCheckArgs, cli::MatchError> EngineDriftCheckArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // sample is read as a plain number, not an optional one: the default "1000" declared in
    // add_args stands in when the option is not given.
    EngineDriftCheckArgs a{r.text("engine"), r.number("sample", std::numeric_limits<std::uint64_t>::max()),
                           r.flag("human"), r.optional_path("db")};
    return r.finish(std::move(a));
}

void EngineCommand::add_subcommands(cli::CommandSpec& cmd) {
    detail::add_subcommands(cmd,
                            {{"list", "List all engines and their model history", List::add_args},
                             {"status", "Show per-engine active model and migration status", Status::add_args},
                             {"migrate", "Manage embedding model migrations for an engine", Migrate::add_args},
                             {"drift-check", "Run a one-shot drift detection for an engine", DriftCheck::add_args}});
}

std::expected<EngineCommand, cli::MatchError> EngineCommand::from_parsed(const cli::Values& values) {
    // Types and names are paired by position, "list" with List through "drift-check" with
    // DriftCheck. A new subcommand needs an entry at the same place in both lists, and one in
    // add_subcommands.
    return detail::read_choice<EngineCommand, List, Status, Migrate, DriftCheck>(
        values, {"list", "status", "migrate", "drift-check"});
}

}  // namespace vantu::ctl
