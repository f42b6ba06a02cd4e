// The `kg init`, `kg hook` and `kg validate` commands: plain file work on a
// repository's `.vantu/` folder.

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "vantu/types/log.hpp"
#include "vantu/vcs/fetch.hpp"
#include "vantu/vcs/scaffold.hpp"
#include "vantu/vcs/validate.hpp"

namespace vantu::ctl {

namespace {

CtlError repo_cmd_error(vcs::Failure f) { return CtlError(std::move(f.message), std::move(f.causes)); }

// Prints each message as it comes; the first failed write is kept and
// reported once the command is done.
struct RepoCmdPrinter {
    // Starts out as success and changes at most once, to the first print error.
    CtlResult state;
    vcs::Say say() {
        // The callback captures this printer by pointer, so the printer must stay alive and in
        // place for as long as the callback may be called.
        return [this](std::string_view text) {
            // After a failed write, later messages are dropped, while the work that sends them
            // carries on.
            if (state) state = print_out(text);
        };
    }
};

// A failure of the work itself outranks a failed print. The printer comes by reference so that its
// state is read here, after the work has finished; a copy could be made before the work runs, as
// the order of evaluating arguments is not fixed.
CtlResult repo_cmd_finish(std::expected<void, vcs::Failure> done, RepoCmdPrinter& printer) {
    if (!done) return std::unexpected(repo_cmd_error(std::move(done.error())));
    return printer.state;
}

}  // namespace

CtlResult run_kg_init(const InitArgs& args) {
    RepoCmdPrinter printer;
    return repo_cmd_finish(vcs::init_kg_repo({args.repo, args.ci, args.add_hooks}, printer.say()), printer);
}

CtlResult run_kg_hook(const HookCommand& command) {
    RepoCmdPrinter printer;
    if (const auto* i = std::get_if<HookCommand::Install>(&command.command)) {
        return repo_cmd_finish(vcs::install_hook(i->repo, printer.say()), printer);
    }
    if (const auto* u = std::get_if<HookCommand::Uninstall>(&command.command)) {
        return repo_cmd_finish(vcs::uninstall_hook(u->repo, printer.say()), printer);
    }
    // Install and Uninstall have returned above, so Status is the alternative left; std::get would
    // throw on any other.
    const auto& s = std::get<HookCommand::Status>(command.command);
    const vcs::HookStatus status = vcs::hook_status(s.repo);
    nlohmann::ordered_json j;
    j["symlink_exists"] = status.symlink_exists;
    // A missing target is written as JSON null, so the key is present in either case.
    j["symlink_target"] = status.symlink_target ? nlohmann::ordered_json(*status.symlink_target) : nullptr;
    j["target_valid"] = status.target_valid;
    // A link target can contain bytes that are not UTF-8; they are replaced here, where the
    // default handler would throw.
    return print_out(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

CtlResult run_kg_fetch(const FetchArgs& args) {
    auto report = vcs::fetch_remote({args.remote, args.repo, args.url, args.git_ref, args.ns, args.pin, args.repin});
    if (!report) return std::unexpected(repo_cmd_error(std::move(report.error())));
    nlohmann::ordered_json j;
    j["entities"] = report->entities;
    j["edges"] = report->edges;
    j["cache_dir"] = report->cache_dir;
    j["meta_path"] = report->meta_path;
    j["content_hash"] = report->content_hash;
    j["repinned"] = report->repinned;
    return print_out(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// The report is made and printed before any fix is applied, so it describes the files as they were
// found. The verdict comes from that same report: a run that repairs the sort order still ends
// with status 1 if validation had failed.
CtlResult run_kg_validate(const ValidateArgs& args) {
    auto report = vcs::validate_kg_files({args.repo, args.strict, args.rules, args.no_rules});
    if (!report) return std::unexpected(repo_cmd_error(std::move(report.error())));
    std::string text;
    switch (args.format) {
        case ValidateFormat::Text: text = vcs::report_as_text(*report, args.verbose, args.quiet); break;
        case ValidateFormat::Json: text = vcs::report_as_json(*report); break;
        case ValidateFormat::Github: text = vcs::report_as_github(*report); break;
    }
    VANTU_TRY(print_out(text));
    // The fix runs whether or not the report passed, and its notice goes to stderr, leaving the
    // chosen format on stdout intact.
    if (args.fix) {
        if (auto fixed = vcs::fix_sort_order(args.repo); !fixed) {
            return std::unexpected(repo_cmd_error(std::move(fixed.error())));
        }
        print_stderr("~ sort-order: applied fix to entities.ndjson and edges.ndjson\n");
    }
    if (report->summary.passed) return {};
    // A failed report ends the process with status 1 and no error message;
    // what was written is flushed first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Does not return, so the caller sees no CtlError to print, and destructors of local objects
    // are not run.
    std::exit(1);
}

}  // namespace vantu::ctl
