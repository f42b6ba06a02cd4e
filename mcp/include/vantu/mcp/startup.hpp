// Start-up of vantu-mcp: from the command line and environment to a serving
// server, and the exit status of the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantu/mcp/args.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime_config.hpp"

namespace vantu::mcp {

// The database path: none for ":memory:", the given text, or
// "{HOME or .}/.vantu/vantu-graph.db".
std::optional<std::string> resolve_db_path(const Args& args, const cli::Env& env = cli::process_env);

struct ResolvedNamespace {
    std::string ns;
    bool from_options = false;  // --actor or --namespace (or their variables) was given
};
// "invalid namespace {text}: {reason}" on failure.
std::expected<ResolvedNamespace, std::string> resolve_default_namespace(const Args& args);

// Installs the log filter; unreadable directives are reported on standard
// error and skipped.
void install_log_filter(const std::string& directives);

// Steps 3 to 7 of start-up: the runtime configuration the store opens with.
std::expected<RuntimeConfig, std::string> resolve_runtime_config(const Args& args,
                                                                 const cli::Env& env = cli::process_env);

// The one line written to standard error once the server is ready to serve:
// the version, the database (":memory: (in memory)" without a path) and the
// loaded packs in registry order.
std::string ready_line(const std::optional<std::string>& db_path, const VerbRegistry& registry);

// Adds the factories of the packs built into this program to the
// registration list (safe to call more than once).
void register_builtin_packs();

// The whole program; returns the exit status. `providers` builds the embedding
// services of the configured models.
int run_main(const std::vector<std::string>& argv, int in_fd, int out_fd,
             const EmbedderProviderFactory& providers = native_embedder_provider);

}  // namespace vantu::mcp
