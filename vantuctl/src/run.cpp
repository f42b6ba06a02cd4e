/*
 * Carries a vantuctl invocation from its words to an exit status: it parses them, installs the log
 * filter, runs the handler for the chosen command and prints a failure to stderr. Text sent
 * through print_out reports a failed write as a CtlError, so a handler that returns it makes the
 * process end with status 1.
 */
#include "vantu/vantuctl/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "commands.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/log_filter.hpp"

namespace vantu::ctl {

namespace {

void write_stderr_text(const std::string& text) { print_stderr(text); }

// The cause's lines, the first after `first`, the others after `rest`.
std::string indented_cause(const std::string& cause, const std::string& first, const std::string& rest) {
    std::string out = first;
    for (char c : cause) {
        out += c;
        if (c == '\n') out += rest;
    }
    return out;
}

// Joins the lambdas into one overload set. std::visit needs a match for each alternative, so a new
// command type must get its handler in run_command.
template <class... Handlers>
struct Dispatch : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

std::string error_report(const CtlError& error) {
    std::string out = "Error: " + error.message + "\n";
    if (error.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (error.causes.size() == 1) {
        out += indented_cause(error.causes.front(), "    ", "    ") + "\n";
        return out;
    }
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
        // Index 0 gives `    0: `, seven characters wide, so later lines of the same cause are
        // indented by seven spaces to line up.
        out += indented_cause(error.causes[i], fmt::format("{:>5}: ", i), "       ") + "\n";
    }
    return out;
}

CtlResult print_out(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        // errno is copied first because clearerr and the string building may change it.
        const int err = errno;
        std::clearerr(stdout);
        return std::unexpected(CtlError("writing to standard output failed: " + std::string(std::strerror(err))));
    }
    // Flushing here brings out failures that buffering would otherwise hide until the process
    // ends. Empty text skips the write but still flushes.
    if (std::fflush(stdout) != 0) {
        const int err = errno;
        std::clearerr(stdout);
        return std::unexpected(CtlError("writing to standard output failed: " + std::string(std::strerror(err))));
    }
    return {};
}

void install_log_filter(const std::string& directives) {
    // With no piece accepted nothing is logged but errors of the default.
    install_log_filter_pieces(directives, [](const std::string& piece, const std::string& reason) {
        write_stderr_text("ignoring `" + piece + "`: " + reason + "\n");
    });
}

std::expected<void, CtlError> run_command(Args args) {
    return std::visit(Dispatch{
                          [](const SyncArgs& c) { return run_sync(c); },
                          [](const PackCommand& c) { return run_pack(c); },
                          [](const KgCommand& c) { return run_kg(c); },
                          [](const DbCommand& c) { return run_db(c); },
                          [](const EngineCommand& c) { return run_engine(c); },
                          [](const VectorCommand& c) { return run_vector(c); },
                          [](const ReindexArgs& c) { return run_reindex(c); },
                          [](const BackendCommand& c) { return run_backend(c); },
                      },
                      args.command);
}

int run_main(const std::vector<std::string>& words) {
    // A reader that closes the pipe early makes writes fail instead of ending
    // the process, so the failure reaches the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    auto parsed = parse_args(words);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::FILE* stream = exit->to_stderr ? stderr : stdout;
        const bool written = std::fwrite(exit->text.data(), 1, exit->text.size(), stream) == exit->text.size() &&
                             std::fflush(stream) == 0;
        // A failed write turns status 0 into 1, while a nonzero status such as 2 is kept.
        return written || exit->status != 0 ? exit->status : 1;
    }
    Args args = std::move(std::get<Args>(parsed));
    // Comes before run_command so that the command's own log lines already obey the filter.
    install_log_filter(args.log);
    auto outcome = run_command(std::move(args));
    if (outcome) return 0;
    write_stderr_text(error_report(outcome.error()));
    return 1;
}

}  // namespace vantu::ctl
