/*
 * Declares the options of the two `vector` subcommands and turns parsed values into typed records.
 * Each add_args registers names that the matching from_parsed reads back through a Reader, so the
 * spelling must agree on both sides. Reader::finish then yields either the record or a MatchError.
 */
#include "vantu/vantuctl/vector_args.hpp"

#include <limits>

#include "arg_support.hpp"

namespace vantu::ctl {

using cli::ValueKind;
using detail::Reader;

void VectorCapabilitiesArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(
        cmd, "VectorCapabilitiesArgs",
        {detail::flag("human", detail::kHumanOutputHelp),
         detail::value("engine", ValueKind::Text, "Engine name to inspect (defaults to the runtime-configured engine)"),
         detail::value("db", ValueKind::Path, detail::kDbHelp)});
}

std::expected<VectorCapabilitiesArgs, cli::MatchError> VectorCapabilitiesArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    VectorCapabilitiesArgs a{r.flag("human"), r.optional_text("engine"), r.optional_path("db")};
    return r.finish(std::move(a));
}

void VectorSweepArgs::add_args(cli::CommandSpec& cmd) {
    auto ns =
        detail::value("namespace", ValueKind::Text, "Namespace to sweep. May be repeated. Empty = all namespaces");
    // Lets `--namespace a --namespace b` collect both values; a second `--engine` is refused
    // instead.
    ns.repeatable = true;
    detail::add_group(
        cmd, "VectorSweepArgs",
        {std::move(ns),
         detail::value("max_delete", ValueKind::Unsigned64, "Maximum rows to delete in this run (default: 1000)",
                       "1000"),
         detail::flag("dry_run", "Dry run \u2014 report orphans without deleting"),
         detail::value("engine", ValueKind::Text, "Engine name to sweep (defaults to the runtime-configured engine)"),
         detail::value("db", ValueKind::Path, detail::kDbHelp)});
}

std::expected<VectorSweepArgs, cli::MatchError> VectorSweepArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // The braces fill the record by position, so the reads must follow the order of its fields.
    // max_delete needs no fallback here, because the declared default `1000` arrives as if typed,
    // and the limit admits the full 64-bit range.
    VectorSweepArgs a{r.all("namespace"), r.number("max_delete", std::numeric_limits<std::uint64_t>::max()),
                      r.flag("dry_run"), r.optional_text("engine"), r.optional_path("db")};
    return r.finish(std::move(a));
}

void VectorCommand::add_subcommands(cli::CommandSpec& cmd) {
    detail::add_subcommands(
        cmd, {{"capabilities", "Report the capability flags of the active vector backend", Capabilities::add_args},
              {"sweep", "Sweep orphan vector rows whose subject no longer exists", Sweep::add_args}});
}

std::expected<VectorCommand, cli::MatchError> VectorCommand::from_parsed(const cli::Values& values) {
    // The names stand in the same order as the types and must equal those registered in
    // add_subcommands.
    return detail::read_choice<VectorCommand, Capabilities, Sweep>(values, {"capabilities", "sweep"});
}

}  // namespace vantu::ctl
