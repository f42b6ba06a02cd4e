#include "vantu/mcp/args.hpp"

#include "vantu/runtime/runtime_config.hpp"

namespace vantu::mcp {

namespace {

cli::OptionSpec option(std::string name, std::string value_name, std::string env) {
    cli::OptionSpec o;
    o.name = std::move(name);
    o.value_name = std::move(value_name);
    o.env = std::move(env);
    return o;
}

}  // namespace

const cli::CommandSpec& command_spec() {
    static const cli::CommandSpec spec = [] {
        cli::CommandSpec s;
        s.program = kServerName;
        s.version = kServerVersion;
        s.description = "vantu MCP server (stdio) \u2014 the single executable a user runs";
        auto db = option("db", "DB", "VANTU_DB");
        db.help = "Path to the vantu database. Use \\\":memory:\\\" for an ephemeral in-memory database";
        auto actor = option("actor", "ACTOR", "VANTU_ACTOR");
        actor.help = "Default actor (namespace) for all operations that do not specify one";
        actor.long_help = {
            "Default actor (namespace) for all operations that do not specify one.",
            "Overrides any `[actor] id = ...` value in the config file. In OSS mode this is advisory \u2014 no "
            "token enforcement is applied. Cloud deployments derive namespace from the authenticated session "
            "token instead.",
            "Precedence (highest to lowest): 1. --actor (this flag) 2. --namespace / VANTU_NAMESPACE (legacy "
            "alias) 3. [actor] id in config file (--config / VANTU_CONFIG / vantu.toml / ~/.vantu/config.toml) "
            "4. Default: \"local\""};
        auto ns = option("namespace", "NAMESPACE", "VANTU_NAMESPACE");
        ns.help = "Default namespace for operations that do not specify one (legacy alias for --actor)";
        ns.long_help = {
            "Default namespace for operations that do not specify one (legacy alias for --actor).",
            "Use --actor for new deployments. When both --actor and --namespace are supplied, --actor wins.  "
            "When neither is supplied the value is `None` and the default `\"local\"` is applied after "
            "config-file resolution."};
        auto no_embed = option("no-embed", "", "VANTU_NO_EMBED");
        no_embed.help = "Disable local embedding model (skips vector indexing on create/update)";
        auto log = option("log", "LOG", "VANTU_LOG");
        log.default_value = "warn";
        log.help = "Log level for stderr output (stdout is reserved for the MCP protocol)";
        auto pack = option("pack", "PACK", "");
        pack.repeatable = true;
        std::string defaults;
        for (const auto& name : default_pack_names()) defaults += (defaults.empty() ? "" : ", ") + name;
        pack.help =
            "Pack to load into the verb registry. Repeat for multiple (e.g. `--pack kg --pack gtd`). Falls back "
            "to `VANTU_PACKS` env (comma- or whitespace-separated) or, if neither is set, the built-in default "
            "list: " +
            defaults + " (those of it built into this program)";
        auto config = option("config", "CONFIG", "VANTU_CONFIG");
        config.non_empty = true;
        config.help = "Path to a vantu TOML config file";
        config.long_help = {
            "Path to a vantu TOML config file.",
            "When provided, embedding engine and actor configuration are loaded from this file. Overrides env "
            "vars `VANTU_EMBEDDING_MODEL` and `VANTU_ADDITIONAL_EMBEDDING_MODELS`. The `[actor] id` in this file "
            "sets the default namespace (overridden by --actor).",
            "Default search order when this flag is absent: 1. ./vantu.toml 2. ./.vantu/config.toml 3. "
            "~/.vantu/config.toml"};
        auto daemon = option("daemon", "", "");
        daemon.help = "Run as a persistent daemon over a Unix socket instead of stdio";
        daemon.long_help = {
            "Run as a persistent daemon over a Unix socket instead of stdio.",
            "The daemon owns the warm pack registry (ANN indexes) and serves request frames from thin stdio "
            "clients that auto-spawn it. Bound to `~/.vantu/vantud.sock`."};
        s.options = {db, actor, ns, no_embed, log, pack, config, daemon};
        return s;
    }();
    return spec;
}

std::variant<Args, cli::Exit> parse_args(const std::vector<std::string>& args, const cli::Env& env) {
    auto parsed = cli::parse(command_spec(), args, env);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) return *exit;
    const auto& v = std::get<cli::Values>(parsed);
    Args a;
    a.db = v.get("db");
    a.actor = v.get("actor");
    a.ns = v.get("namespace");
    a.no_embed = v.flag("no-embed");
    a.log = v.get("log").value_or("warn");
    a.pack = v.all("pack");
    a.config = v.get("config");
    a.daemon = v.flag("daemon");
    return a;
}

}  // namespace vantu::mcp
