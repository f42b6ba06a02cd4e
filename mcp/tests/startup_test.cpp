#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/wait.h>

#include "vantu/types/version.hpp"

#include "vantu/mcp/startup.hpp"

using namespace vantu::mcp;

namespace {

vantu::cli::Env env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& k) -> std::optional<std::string> {
        auto it = vars.find(k);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built server with `args` (shell-quoted by the caller), standard
// input closed at once, in a scratch HOME.
ProcessResult run_server(const std::string& args, const std::string& env = "") {
    auto dir = std::filesystem::temp_directory_path() / ("vantu-mcp-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string err_file = (dir / "stderr").string();
    std::string cmd = "cd " + dir.string() +
                      " && env -u VANTU_DB -u VANTU_ACTOR -u VANTU_NAMESPACE -u VANTU_LOG "
                      "-u VANTU_CONFIG -u VANTU_NO_EMBED HOME=" +
                      dir.string() + " " + env + " " VANTU_MCP_BIN " " + args + " </dev/null 2>" + err_file;
    ProcessResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    FILE* e = std::fopen(err_file.c_str(), "r");
    while (e && (n = std::fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
    if (e) std::fclose(e);
    std::filesystem::remove_all(dir);
    return r;
}

}  // namespace

TEST(Startup, DatabasePath) {
    Args a;
    EXPECT_EQ(resolve_db_path(a, env_of({{"HOME", "/h"}})), "/h/.vantu/vantu-graph.db");
    EXPECT_EQ(resolve_db_path(a, env_of({})), "./.vantu/vantu-graph.db");
    EXPECT_EQ(resolve_db_path(a, env_of({{"HOME", ""}})), "/.vantu/vantu-graph.db");
    a.db = ":memory:";
    EXPECT_EQ(resolve_db_path(a, env_of({})), std::nullopt);
    a.db = ":MEMORY:";
    EXPECT_EQ(resolve_db_path(a, env_of({})), ":MEMORY:");
}

TEST(Startup, DefaultNamespace) {
    Args a;
    EXPECT_EQ(resolve_default_namespace(a)->ns, "local");
    EXPECT_FALSE(resolve_default_namespace(a)->from_options);
    a.ns = "c";
    EXPECT_EQ(resolve_default_namespace(a)->ns, "c");
    EXPECT_TRUE(resolve_default_namespace(a)->from_options);
    a.actor = "a:b";
    EXPECT_EQ(resolve_default_namespace(a)->ns, "a:b");
    a.actor = "";
    EXPECT_EQ(resolve_default_namespace(a).error(), "invalid namespace : namespace must not be empty");
}

TEST(Startup, ProcessExitStatuses) {
    auto version = run_server("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vantu-mcp ") + vantu::kVersion + "\n");

    auto help = run_server("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--daemon"), std::string::npos);

    struct Case {
        std::string args, env;
        int status;
        std::string err_part;
    } cases[] = {
        {"--bogus", "", 2, "Usage: vantu-mcp"},
        {"--db a --db b", "", 2, "cannot be used multiple times"},
        {"--db ''", "", 2, "must not be empty"},
        {"", "VANTU_DB=", 2, "must not be empty"},
        {"", "VANTU_NO_EMBED=1", 2, "VANTU_NO_EMBED"},
        {"--db :memory: --actor ''", "", 1, "Error: invalid namespace : namespace must not be empty"},
        {"--db :memory: --pack nosuch", "", 1, "Error: unknown pack name nosuch \u2014 built-in packs: "},
        {"--db :memory: --pack knowledge", "", 1, "Error: pack knowledge requires kg"},
        {"--db :memory: --pack testkg --daemon", "", 1,
         "Error: --daemon mode is not available in this build; vantu-mcp runs in stdio mode only."},
        {"--db :memory: --config missing.toml", "", 1, "Error: config error: config file I/O: "},
        // Closing standard input before the handshake is a serving failure.
        {"--db :memory: --pack testkg", "", 1, "Error: "},
    };
    for (const auto& c : cases) {
        auto r = run_server(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.args << " " << c.env << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args;  // nothing but protocol messages on standard output
    }
}
