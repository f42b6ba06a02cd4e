// The real program: exit statuses, which stream carries what, the log filter
// and the error report.
#include <gtest/gtest.h>

#include "ctl_harness.hpp"
#include "vantu/types/version.hpp"
#include "vantu/vantuctl/error.hpp"

namespace vantu::ctl_test {
namespace {

// These tests run the program with a fresh home directory and compare its exit status, standard
// output and standard error. Status 2 stands for a command line that cannot be run, 1 for a
// command that fails, and 0 for success. The report layout is mostly checked by calling
// error_report directly, since chains of several causes are easier to build in process.
TEST(VantuctlStartup, ExitStatusAndStreams) {
    Ctl ctl;
    Outcome bare = ctl.run({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err.rfind("vantuctl \u2014 admin/management C++ binary\n", 0), 0u);

    Outcome version = ctl.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vantuctl ") + kVersion + "\n");
    EXPECT_EQ(version.err, "");

    Outcome help = ctl.run({"help", "db"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vantuctl db [OPTIONS] <COMMAND>"), std::string::npos);

    Outcome usage = ctl.run({"sync"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("--db <DB>"), std::string::npos);

    Outcome failed = ctl.run({"vector", "sweep", "--dry-run"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err,
              "Error: vector sweep is not yet implemented (backend orphan-sweep deferred to follow-up #381). "
              "SqliteVecStore returns Unsupported.\n");
    // Neither help nor a failing command touched a database.
    EXPECT_FALSE(fs::exists(ctl.home() / ".vantu"));
}

TEST(VantuctlStartup, LogFilterDirectives) {
    Ctl ctl;
    const std::string db = (ctl.home() / "g.db").string();
    const std::vector<std::string> reindex = {"reindex", "--db", db};
    // A new database has no retrieval_snapshots table, so reindex logs this line whenever debug is
    // on for its target. The later runs on the same file rely on reindex not creating that table.
    const std::string debug_line = "DEBUG vantuctl::reindex: retrieval_snapshots absent";

    // An empty piece is skipped silently; a bad one is reported and skipped.
    Outcome mixed = ctl.run({"--log", "x=loud,,vantuctl::reindex=debug", "vector", "capabilities"});
    EXPECT_EQ(mixed.status, 0);
    EXPECT_EQ(mixed.err, "ignoring `x=loud`: invalid log directive: x=loud\n");
    EXPECT_EQ(mixed.out, ctl.run({"vector", "capabilities"}).out);

    // With no --log option, the filter comes from VANTU_LOG.
    Outcome from_env = ctl.run(reindex, {.env = {{"VANTU_LOG", "debug"}}});
    EXPECT_EQ(from_env.status, 0) << from_env.err;
    EXPECT_NE(from_env.err.find(debug_line), std::string::npos) << from_env.err;

    // When both are given, --log wins: warn hides the debug lines that the variable asks for.
    Outcome overridden = ctl.run({"--log", "warn", "reindex", "--db", db}, {.env = {{"VANTU_LOG", "debug"}}});
    EXPECT_EQ(overridden.status, 0);
    EXPECT_EQ(overridden.err.find("DEBUG"), std::string::npos) << overridden.err;

    // The directive for a named target overrides the general warn level.
    Outcome one_target = ctl.run({"--log", "warn,,vantuctl::reindex=debug", "reindex", "--db", db});
    EXPECT_NE(one_target.err.find(debug_line), std::string::npos) << one_target.err;

    // The most verbose filter leaves standard output as it was.
    Outcome quiet = ctl.run({"backend", "list"});
    Outcome loud = ctl.run({"--log", "trace", "backend", "list"});
    EXPECT_EQ(quiet.out, "{\"backends\":[\"main\"],\"count\":1,\"primary\":\"main\"}\n");
    EXPECT_EQ(loud.out, quiet.out);
}

// Each context() call wraps the error in a new outer message, so the last one added is the
// headline. A single cause is printed without a number; two or more are numbered from 0, outermost
// first.
TEST(VantuctlStartup, ErrorReportLayout) {
    EXPECT_EQ(ctl::error_report(ctl::CtlError("top")), "Error: top\n");
    EXPECT_EQ(ctl::error_report(ctl::CtlError("cause\nsecond line").context("top")),
              "Error: top\n\nCaused by:\n    cause\n    second line\n");
    EXPECT_EQ(ctl::error_report(ctl::CtlError("root").context("middle").context("top")),
              "Error: top\n\nCaused by:\n    0: middle\n    1: root\n");
    // Continuation lines align with the text after the number: four spaces of indent plus three
    // for "1: " make seven.
    EXPECT_EQ(ctl::error_report(ctl::CtlError("root\nmore").context("middle").context("top")),
              "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       more\n");

    // A handler's error with a cause, through the real program.
    Ctl ctl;
    Outcome refused = ctl.run({"reindex", "--namespace", "bad ns", "--db", (ctl.home() / "g.db").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("Error: ", 0), 0u);
    // One newline means that the report is a single line, with no cause block or log output around
    // it.
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
}

// Writing to a closed pipe raises SIGPIPE, which by default kills the process without a message.
// Status 1 and the printed error therefore need the program to outlive the signal and check the
// result of its write.
TEST(VantuctlStartup, ClosedOutputPipeFailsTheCommand) {
    Ctl ctl;
    Outcome closed = ctl.run({"vector", "capabilities"}, {.closed_stdout = true});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "Error: writing to standard output failed: Broken pipe\n");
}

}  // namespace
}  // namespace vantu::ctl_test
