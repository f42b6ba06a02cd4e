/*
 * Turns the command line and environment into a running MCP server. run_main parses the arguments,
 * installs the log filter, resolves a RuntimeConfig, opens the store with it, builds the server on
 * that store and then serves the two descriptors until serve returns. A stage that reports an
 * error ends the start with a message on standard error and a non-zero status. Standard output
 * belongs to the protocol, so the ready line and warnings go to standard error as well.
 */
#include "vantu/mcp/startup.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "vantu/mcp/server.hpp"
#include "vantu/runtime/config.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/runtime/runtime_config.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/log_filter.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/types/text.hpp"

namespace vantu::mcp {

namespace {

constexpr const char* kTarget = "vantu_mcp";

// A variable that is present but empty counts as set; one whose value is not valid UTF-8 counts as
// absent.
bool env_is_set(const cli::Env& env, const char* name) {
    auto v = env(name);
    return v && is_valid_utf8(*v);
}

void write_stderr(const std::string& text) { print_stderr(text); }

}  // namespace

// Joins the pack names in registry order, so a registry of kg and gtd prints "packs kg, gtd" and
// an empty one "packs (none)". A missing path stands for the in-memory database.
std::string ready_line(const std::optional<std::string>& db_path, const VerbRegistry& registry) {
    std::string packs;
    for (const auto& pack : registry.packs()) {
        if (!packs.empty()) packs += ", ";
        packs += pack->name();
    }
    return std::string("vantu-mcp ") + kServerVersion + " ready: database " +
           (db_path ? *db_path : std::string(":memory: (in memory)")) + "; packs " +
           (packs.empty() ? std::string("(none)") : packs) + "; MCP on standard input and output\n";
}

// An empty result means the in-memory database, chosen by exactly ":memory:"; other --db text is
// passed on as it is. Without --db, HOME=/home/ada gives /home/ada/.vantu/vantu-graph.db, and an
// unset or non-UTF-8 HOME gives a path under the current directory.
std::optional<std::string> resolve_db_path(const Args& args, const cli::Env& env) {
    if (args.db) {
        if (*args.db == ":memory:") return std::nullopt;
        return *args.db;
    }
    auto home = env("HOME");
    std::string base = home && is_valid_utf8(*home) ? *home : std::string(".");
    return base + "/.vantu/vantu-graph.db";
}

// --actor wins over --namespace, and "local" is used when neither is given. from_options records
// that an option was present, even if its text was "local", because resolve_runtime_config must
// then keep the config file's actor from replacing it.
std::expected<ResolvedNamespace, std::string> resolve_default_namespace(const Args& args) {
    std::string text = args.actor ? *args.actor : args.ns ? *args.ns : std::string("local");
    auto parsed = Namespace::parse(text);
    if (!parsed) return std::unexpected("invalid namespace " + text + ": " + parsed.error().to_string());
    return ResolvedNamespace{parsed->as_str(), args.actor.has_value() || args.ns.has_value()};
}

void install_log_filter(const std::string& directives) {
    install_log_filter_pieces(directives, [](const std::string& directive, const std::string& reason) {
        write_stderr("warning: ignoring log filter directive '" + directive + "': " + reason + "\n");
    });
}

// Builds the configuration in layers: defaults, then command-line options, then the config file,
// or the environment when no file is found. The later layers receive the config so far as their
// base, so the order of the steps decides which source wins.
std::expected<RuntimeConfig, std::string> resolve_runtime_config(const Args& args, const cli::Env& env) {
    auto ns = resolve_default_namespace(args);
    if (!ns) return std::unexpected(ns.error());

    RuntimeConfig config = RuntimeConfig::defaults();
    config.default_namespace = ns->ns;
    if (!args.pack.empty()) config.packs = args.pack;
    if (auto path = resolve_db_path(args, env))
        config.db_path = *path;
    else
        config.db_path.reset();

    std::optional<std::filesystem::path> explicit_path;
    if (args.config) explicit_path = *args.config;

    if (args.no_embed) {
        // With --no-embed the file is consulted just for a namespace that no option gave.
        if (!ns->from_options) {
            auto found = discover_config(explicit_path);
            if (!found) return std::unexpected("config error: " + found.error().to_string());
            if (*found) config = runtime_config_from_vantu_config(std::move(**found), std::move(config));
        }
        // Cleared after the merge, since the file may have brought in embedding models of its own.
        config.embedding_model.reset();
        config.additional_embedding_models.clear();
        return config;
    }

    auto found = discover_config(explicit_path);
    if (!found) return std::unexpected("config error: " + found.error().to_string());
    if (*found) {
        VantuConfig file = std::move(**found);
        if (env_is_set(env, "VANTU_EMBEDDING_MODEL") || env_is_set(env, "VANTU_ADDITIONAL_EMBEDDING_MODELS")) {
            log_warn(kTarget,
                     "vantu config file is present; VANTU_EMBEDDING_MODEL and VANTU_ADDITIONAL_EMBEDDING_MODELS env "
                     "vars are ignored");
        }
        // Dropped before the merge; otherwise the file's actor could replace the namespace chosen
        // by --actor or --namespace.
        if (ns->from_options) file.actor.id.reset();
        return runtime_config_from_vantu_config(std::move(file), std::move(config));
    }
    VantuConfig from_env = config_from_env();
    // Without engines from the environment, the defaults and options stand as they are.
    if (!from_env.engines.empty()) config = runtime_config_from_vantu_config(std::move(from_env), std::move(config));
    return config;
}

int run_main(const std::vector<std::string>& argv, int in_fd, int out_fd, const EmbedderProviderFactory& providers) {
    // The pack filter below compares against the registered names, so registration has to come
    // first.
    register_builtin_packs();
    auto parsed = parse_args(argv);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        // The comma keeps the write and the flush in one else branch; the status returned is the
        // one the parser chose.
        if (exit->to_stderr)
            write_stderr(exit->text);
        else
            std::fwrite(exit->text.data(), 1, exit->text.size(), stdout), std::fflush(stdout);
        return exit->status;
    }
    const Args& args = std::get<Args>(parsed);
    // An empty path would make SQLite open a private temporary database per
    // connection and lose everything written.
    if (args.db && args.db->empty()) {
        write_stderr(
            "error: the database path must not be empty (use \":memory:\" for an in-memory database)\n\n"
            "Usage: vantu-mcp [OPTIONS]\n\nFor more information, try '--help'.\n");
        return 2;
    }

    // Installed before the configuration is resolved, so that warnings logged there already pass
    // through the filter.
    install_log_filter(args.log);

    auto fail = [](const std::string& message) {
        write_stderr("Error: " + message + "\n");
        return 1;
    };

    auto config = resolve_runtime_config(args);
    if (!config) return fail(config.error());
    std::vector<std::string> packs = config->packs;
    // Neither --pack nor VANTU_PACKS: the default list, without the packs of
    // it that this program does not have.
    if (args.pack.empty() && split_env_list(cli::process_env("VANTU_PACKS").value_or("")).empty()) {
        const auto built = registered_pack_names();
        // With kg and gtd registered, a list of kg, gtd, memory becomes kg, gtd in the same order.
        // Names asked for explicitly skip this step and reach McpServer::build unchanged.
        std::erase_if(packs, [&built](const std::string& name) {
            return std::find(built.begin(), built.end(), name) == built.end();
        });
    }

    // Copied, like the packs above, because config is moved into bootstrap_store and the ready
    // line still needs the path.
    const std::optional<std::string> db_path = config->db_path;
    auto runtime = bootstrap_store(std::move(*config), providers);
    if (!runtime) return fail(runtime.error().to_string());

    auto server = McpServer::build(*runtime, packs);
    if (!server) return fail(server.error().to_string());

    if (args.daemon) return fail("--daemon mode is not available in this build; vantu-mcp runs in stdio mode only.");

    write_stderr(ready_line(db_path, (*server)->registry()));
    // Writing to a client that has closed its end then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // hardware_concurrency may return 0 when the count is unknown; one worker is then used.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    auto served = serve(**server, in_fd, out_fd, workers);
    if (!served) return fail(served.error());
    return 0;
}

}  // namespace vantu::mcp
