/*
 * Checks how the server starts: which database path and namespace its arguments and environment
 * give, and what a started program prints and returns. The first two tests call the resolving
 * functions directly, with a map standing in for the environment. The others go through
 * run_server, which runs a program in a shell and collects exit status, standard output and
 * standard error. run_real_server is the same path with another binary and one more variable.
 * Expected ready lines come from ready_text, so the wording is kept in one place.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "vantu/types/version.hpp"

#include "vantu/mcp/startup.hpp"

using namespace vantu::mcp;

namespace {

// The lambda owns a copy of the map, so the result may outlive the argument. A missing name gives
// nullopt while an empty value gives "", a difference the HOME cases below depend on.
vantu::cli::Env env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& k) -> std::optional<std::string> {
        auto it = vars.find(k);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A status of -1 means that no normal exit was seen.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built server with `args` (shell-quoted by the caller), standard
// input closed at once, in a scratch HOME.
ProcessResult run_server(const std::string& args, const std::string& env = "",
                         const std::string& program = VANTU_MCP_BIN) {
    // The name depends only on the process id, so calls in one process reuse the same folder and
    // must run one after another.
    auto dir = std::filesystem::temp_directory_path() / ("vantu-mcp-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string err_file = (dir / "stderr").string();
    // The -u options drop settings inherited from whoever runs the tests. The caller's `env` text
    // follows them, so a case such as VANTU_DB= sets that variable again, as empty. Standard error
    // goes to a file, leaving a single pipe to drain here.
    std::string cmd = "cd " + dir.string() +
                      " && env -u VANTU_DB -u VANTU_ACTOR -u VANTU_NAMESPACE -u VANTU_LOG "
                      "-u VANTU_CONFIG -u VANTU_NO_EMBED -u VANTU_PACKS HOME=" +
                      dir.string() + " " + env + " " + program + " " + args + " </dev/null 2>" + err_file;
    ProcessResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    // The output is read to its end first; pclose then waits for the shell and gives its wait
    // status, which still has to be decoded.
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    FILE* e = std::fopen(err_file.c_str(), "r");
    while (e && (n = std::fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
    if (e) std::fclose(e);
    // Removed only after the error file was read; the next call then starts from an empty HOME.
    std::filesystem::remove_all(dir);
    return r;
}

}  // namespace

TEST(Startup, DatabasePath) {
    Args a;
    EXPECT_EQ(resolve_db_path(a, env_of({{"HOME", "/h"}})), "/h/.vantu/vantu-graph.db");
    // Without HOME the path starts at the working folder; with HOME set but empty, below, it
    // starts at the root.
    EXPECT_EQ(resolve_db_path(a, env_of({})), "./.vantu/vantu-graph.db");
    EXPECT_EQ(resolve_db_path(a, env_of({{"HOME", ""}})), "/.vantu/vantu-graph.db");
    // Exactly ":memory:" means no file, hence nullopt. The match is case-sensitive: ":MEMORY:"
    // comes back as an ordinary path.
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
    // The actor wins over the namespace "c" set above. An empty actor still counts as given: it is
    // an error and does not fall back to "c".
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

    // The rows with status 2 are refused arguments or variables; those with status 1 fail later,
    // with a message starting "Error: ". `args` and `env` are pasted into a shell command, so ''
    // is how a row passes an empty argument.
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

namespace {

// A file that cannot be opened yields an empty string, which the callers' ASSERT_TRUE searches
// then reject.
std::string startup_source_file(const std::string& relative) {
    std::ifstream in(std::string(VANTU_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real program, started with the scratch HOME (standard input closed at
// once) and a model hub nobody answers at.
ProcessResult run_real_server(const std::string& args) {
    return run_server(args, "QUARVEL_MODEL_HUB=https://127.0.0.1:9", VANTU_MCP_REAL_BIN);
}

// Ends with the line feed, so callers compare it with the first line of standard error including
// its own.
std::string ready_text(const std::string& db, const std::string& packs) {
    return std::string("vantu-mcp ") + vantu::kVersion + " ready: database " + db + "; packs " + packs +
           "; MCP on standard input and output\n";
}

// Compared as exact text, so the order counts. It is the start order, not the registration order
// that the unknown-pack message lists.
constexpr const char* kDefaultPacks = "kg, gtd, memory, brain, comm, schedule, knowledge";

}  // namespace

// `make run` and the README's host configuration start the default pack list;
// the server says on standard error when it is ready, and only protocol
// messages ever reach standard output.
TEST(Startup, FirstRunStartsTheDefaultPacksAndSaysWhenReady) {
    // A named string, because the smatch keeps iterators into it and args_line is read again
    // further down.
    const std::string makefile = startup_source_file("Makefile");
    std::smatch args_line;
    ASSERT_TRUE(std::regex_search(makefile, args_line, std::regex(R"(\nARGS \?=([^\n]*)\n)")));
    // npos means that nothing but blanks follows "ARGS ?=", so `make run` passes no arguments.
    EXPECT_EQ(args_line[1].str().find_first_not_of(" \t"), std::string::npos) << args_line[1];
    EXPECT_NE(makefile.find("\nrun: build\n\t./$(BUILD)/mcp/vantu-mcp $(ARGS)\n"), std::string::npos);

    const std::string readme = startup_source_file("README.md");
    std::smatch block;
    ASSERT_TRUE(std::regex_search(readme, block, std::regex(R"(```json\n([^`]*)```)")));
    const auto host = nlohmann::json::parse(block[1].str());
    const auto& readme_args = host["mcpServers"]["vantu"]["args"];
    std::string readme_db;
    for (std::size_t i = 0; i < readme_args.size(); ++i) {
        // With no --pack, the README's configuration also gets the default list.
        EXPECT_NE(readme_args[i], "--pack");
        // at() throws if --db is the last argument, which fails the test.
        if (readme_args[i] == "--db") readme_db = readme_args.at(i + 1);
    }
    EXPECT_EQ(readme_db, "/home/me/.vantu/vantu-graph.db");  // the default path of the user "me"

    // The Makefile's (empty) arguments, in a HOME of its own: the default database.
    auto make_run = run_real_server(args_line[1].str());
    // Must be built just as run_server builds its folder. That folder is already gone; only its
    // name is needed.
    const auto home = std::filesystem::temp_directory_path() / ("vantu-mcp-cli-" + std::to_string(::getpid()));
    // Without a line feed, npos + 1 wraps to 0 and the first line is empty, so the comparison
    // fails instead of throwing.
    EXPECT_EQ(make_run.err.substr(0, make_run.err.find('\n') + 1),
              ready_text((home / ".vantu" / "vantu-graph.db").string(), kDefaultPacks));
    // Standard input was closed at once: the handshake fails after the ready line.
    EXPECT_EQ(make_run.status, 1);
    // The leading line feed demands that the error starts a line of its own after an earlier one.
    EXPECT_NE(make_run.err.find("\nError: "), std::string::npos);
    EXPECT_EQ(make_run.out, "");

    // Explicit --pack options replace the default list and are reported in the order given.
    auto in_memory = run_real_server("--db :memory: --no-embed --pack kg --pack memory");
    EXPECT_EQ(in_memory.err.substr(0, in_memory.err.find('\n') + 1), ready_text(":memory: (in memory)", "kg, memory"));
    EXPECT_EQ(in_memory.out, "");
}

TEST(Startup, UnknownPackNamesTheBuiltInPacksInRegistrationOrder) {
    auto r = run_real_server("--db :memory: --pack nope");
    EXPECT_EQ(r.status, 1);
    // Compares the whole of standard error, so neither a ready line nor a warning may appear.
    EXPECT_EQ(r.err,
              "Error: unknown pack name nope \u2014 built-in packs: schedule, memory, knowledge, kg, gtd, comm, brain\n");
}

// An unreadable log directive is noted and skipped; start-up goes on.
TEST(Startup, AnUnreadableLogDirectiveIsNoted) {
    // `log` is shell text, `refused` what the server sees once the quotes are gone. In 'warn,a:b'
    // only the part a:b is refused.
    const struct {
        const char* log;
        const char* refused;
    } cases[] = {{"'??bad'", "??bad"}, {"vantu_mcp=loud", "vantu_mcp=loud"}, {"'warn,a:b'", "a:b"}};
    for (const auto& c : cases) {
        auto r = run_real_server(std::string("--db :memory: --no-embed --pack kg --log ") + c.log);
        // rfind from position 0 is a starts-with test: the warning must come first and the ready
        // line directly after it.
        EXPECT_EQ(r.err.rfind(std::string("warning: ignoring log filter directive '") + c.refused +
                                  "': invalid log directive: " + c.refused + "\n" +
                                  ready_text(":memory: (in memory)", "kg"),
                              0),
                  0u)
            << r.err;
    }
}
