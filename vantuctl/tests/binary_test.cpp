// The real program: exit status and which stream carries what.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "vantu/types/version.hpp"

namespace {

// Runs the built program through the shell and checks the exit status together with what lands on
// each stream. A test hands an argument string to run, which sends the two streams to files in a
// scratch folder, reads them back and deletes the folder.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Outcome run(const std::string& args) {
    auto dir = std::filesystem::temp_directory_path() / ("vantuctl_bin_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The arguments go in unquoted so that the shell splits them into words. VANTU_LOG is dropped
    // so that a caller's log setting cannot add to the expected text.
    std::string cmd = "env -u VANTU_LOG '" + std::string(VANTUCTL_BIN) + "' " + args + " >'" + (dir / "out").string() +
                      "' 2>'" + (dir / "err").string() + "'";
    int raw = std::system(cmd.c_str());
    // An end that is not a normal exit becomes -1, which matches none of the expected codes.
    Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
    std::filesystem::remove_all(dir);
    return o;
}

}  // namespace

TEST(VantuctlBinary, ExitStatusAndStreams) {
    Outcome bare = run("");
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err.rfind("vantuctl \u2014 admin/management C++ binary\n", 0), 0u);

    Outcome version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vantuctl ") + vantu::kVersion + "\n");
    EXPECT_EQ(version.err, "");

    Outcome help = run("help db");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vantuctl db [OPTIONS] <COMMAND>"), std::string::npos);
    EXPECT_EQ(help.err, "");

    Outcome usage = run("sync");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("--db <DB>"), std::string::npos);

    // The line parses and fails only when carried out: status 1, where usage errors give 2.
    Outcome parsed = run("--log debug db migrate --check");
    EXPECT_EQ(parsed.status, 1);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "Error: the `db migrate` command is not available in this build\n");
}
