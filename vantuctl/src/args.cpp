/*
 * Declares vantuctl's command tree and turns a parse of it into one Args record. Data goes one
 * way: build_command describes the tree, cli::parse matches the words against it, and
 * args_from_parsed walks the resulting Values, handing the nested values to the chosen command's
 * from_parsed. Each command thus appears as a pair, a declaration and a reader, that must agree on
 * ids and subcommand names. command_name goes back from a typed Command to its words and depends
 * on the order of the variants' alternatives.
 */
#include "vantu/vantuctl/args.hpp"

#include "arg_support.hpp"

namespace vantu::ctl {

using cli::ValueKind;
using detail::Reader;

// --- sync ---

void SyncArgs::add_args(cli::CommandSpec& cmd) {
    // The defaults "." and "local" repeat the initializers in SyncArgs. A parsed record takes its
    // values from here, so a change to one side has to be made on the other as well.
    detail::add_group(
        cmd, "SyncArgs",
        {detail::value("repo", ValueKind::Path, "Repository root containing .vantu/kg/{entities,edges}.ndjson", "."),
         detail::required_value("db", ValueKind::Path,
                                "Output SQLite database path. Replaced atomically via tmp+rename"),
         detail::value("namespace", ValueKind::Text, "Namespace for imported records", "local")});
}

std::expected<SyncArgs, cli::MatchError> SyncArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // Braced initialization evaluates from left to right, so the fields are read in declaration
    // order and the first missing one becomes the error. The id "namespace" fills the field `ns`.
    SyncArgs a{r.path("repo"), r.path("db"), r.text("namespace")};
    return r.finish(std::move(a));
}

// --- pack ---

void PackCommand::List::add_args(cli::CommandSpec& cmd) {
    detail::add_group(cmd, "List", {detail::flag("human", detail::kHumanTableHelp)});
}

std::expected<PackCommand::List, cli::MatchError> PackCommand::List::from_parsed(const cli::Values& values) {
    Reader r(values);
    List a{r.flag("human")};
    return r.finish(a);
}

void PackCommand::Handler::add_args(cli::CommandSpec& cmd) {
    detail::add_group(cmd, "Handler",
                      {detail::positional("name", ValueKind::Text, "Pack name (e.g. `kg`, `gtd`, `memory`)"),
                       detail::flag("human", "Print a human-readable layout instead of JSON")});
}

std::expected<PackCommand::Handler, cli::MatchError> PackCommand::Handler::from_parsed(const cli::Values& values) {
    Reader r(values);
    // `name` was declared as a required positional, yet it is read by id like an option, since
    // Reader makes no distinction between the two.
    Handler a{r.text("name"), r.flag("human")};
    return r.finish(std::move(a));
}

void PackCommand::add_subcommands(cli::CommandSpec& cmd) {
    detail::add_subcommands(
        cmd, {{"list", "List all registered packs with their verb / note kind / entity kind surface", List::add_args},
              {"handler", "Print the full handler surface for one pack", Handler::add_args}});
}

std::expected<PackCommand, cli::MatchError> PackCommand::from_parsed(const cli::Values& values) {
    // Types and names pair up by position: "list" goes to List, "handler" to Handler. The strings
    // must equal those in add_subcommands above; a name declared there but absent here would come
    // back as InvalidSubcommand.
    return detail::read_choice<PackCommand, List, Handler>(values, {"list", "handler"});
}

// --- db ---

void DbMigrateArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(
        cmd, "DbMigrateArgs",
        {detail::value("db", ValueKind::Path, detail::kDbHelp),
         detail::value("backend", ValueKind::Text, "Target a specific backend by name"),
         detail::flag("dry_run", "Show what would be applied without executing migrations"),
         detail::flag("check", "Exit 0 if current, nonzero if any migration is pending (implies --dry-run)"),
         detail::flag("human", detail::kHumanOutputHelp)});
}

std::expected<DbMigrateArgs, cli::MatchError> DbMigrateArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // The last three fields are all bool, so swapping two of these reads would still compile and
    // quietly exchange their meaning. `check` is stored as given and does not set `dry_run` here.
    // Without --db or --backend the optionals stay empty, which is not an error.
    DbMigrateArgs a{r.optional_path("db"), r.optional_text("backend"), r.flag("dry_run"), r.flag("check"),
                    r.flag("human")};
    return r.finish(std::move(a));
}

void DbCheckArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(cmd, "DbCheckArgs",
                      {detail::value("db", ValueKind::Path, detail::kDbHelp),
                       detail::flag("strict", "Exit nonzero if any backend is behind the current schema version"),
                       detail::flag("human", detail::kHumanOutputHelp)});
}

std::expected<DbCheckArgs, cli::MatchError> DbCheckArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // `strict` and `human` are both bool, so their order here must follow the struct, as the
    // compiler would not notice a swap.
    DbCheckArgs a{r.optional_path("db"), r.flag("strict"), r.flag("human")};
    return r.finish(std::move(a));
}

void DbCommand::add_subcommands(cli::CommandSpec& cmd) {
    detail::add_subcommands(
        cmd, {{"migrate", "Apply any pending schema migrations to the configured database", Migrate::add_args},
              {"check", "Report per-backend schema state without applying changes", Check::add_args}});
}

std::expected<DbCommand, cli::MatchError> DbCommand::from_parsed(const cli::Values& values) {
    // Migrate and Check are aliases of the free-standing records, so each reads itself through
    // DbMigrateArgs::from_parsed or DbCheckArgs::from_parsed.
    return detail::read_choice<DbCommand, Migrate, Check>(values, {"migrate", "check"});
}

// --- backend ---

void BackendCommand::List::add_args(cli::CommandSpec& cmd) {
    detail::add_group(cmd, "List", {detail::flag("human", detail::kHumanTableHelp)});
}

std::expected<BackendCommand::List, cli::MatchError> BackendCommand::List::from_parsed(const cli::Values& values) {
    Reader r(values);
    List a{r.flag("human")};
    return r.finish(a);
}

void BackendCommand::Info::add_args(cli::CommandSpec& cmd) {
    detail::add_group(cmd, "Info",
                      {detail::positional("name", ValueKind::Text, "Backend name (e.g. `main`, `lore`, `archive`)"),
                       detail::flag("human", detail::kHumanOutputHelp)});
}

std::expected<BackendCommand::Info, cli::MatchError> BackendCommand::Info::from_parsed(const cli::Values& values) {
    Reader r(values);
    // A missing name leaves "" in the record, but finish() then returns the error in place of the
    // record.
    Info a{r.text("name"), r.flag("human")};
    return r.finish(std::move(a));
}

void BackendCommand::add_subcommands(cli::CommandSpec& cmd) {
    detail::add_subcommands(cmd, {{"list", "List all registered backends", List::add_args},
                                  {"info", "Print information about a specific backend", Info::add_args}});
}

std::expected<BackendCommand, cli::MatchError> BackendCommand::from_parsed(const cli::Values& values) {
    // Pairs "list" with List and "info" with Info, in the same way as the pack and db groups.
    return detail::read_choice<BackendCommand, List, Info>(values, {"list", "info"});
}

// --- the root ---

void add_subcommands(cli::CommandSpec& root) {
    // Groups pass their add_subcommands and single commands their add_args; both have the
    // signature that SubcommandDef expects, and a group's function nests a further level below
    // this one. Each name here needs its branch in args_from_parsed and its words in command_name.
    detail::add_subcommands(
        root,
        {{"sync", "Build a working SQLite DB from .vantu/kg/*.ndjson sources (issue #174)", SyncArgs::add_args},
         {"pack", "Introspect registered packs", PackCommand::add_subcommands},
         {"kg", "KG validation, init, and hook management", KgCommand::add_subcommands},
         {"db", "Schema migration lifecycle: migrate and check", DbCommand::add_subcommands},
         {"engine", "Embedding model lifecycle: list, status, migrate, drift-check", EngineCommand::add_subcommands},
         {"vector", "Vector store capabilities and orphan sweep", VectorCommand::add_subcommands},
         {"reindex", "Re-embed all entities and notes using the configured embedding model", ReindexArgs::add_args},
         {"backend", "Inspect registered backends", BackendCommand::add_subcommands}});
}

cli::CommandSpec build_command() {
    cli::CommandSpec root;
    root.program = kProgramName;
    // The default "warn" matches the initializer of Args::log, and the id "log" is the one that
    // args_from_parsed reads back.
    cli::OptionSpec log = detail::value("log", ValueKind::Text,
                                        "Log level for stderr output. JSON results go to stdout regardless", "warn");
    log.env = "VANTU_LOG";
    log.global = true;
    detail::add_group(root, "Args", {std::move(log)});
    // With one argument this is the function above, which fills in the root's table, and not the
    // helper of the same name in detail.
    add_subcommands(root);
    root.version = kProgramVersion;
    root.description = std::string(kProgramName) + " \u2014 admin/management C++ binary";
    return root;
}

// Reads the root's own option first, then passes the nested values to the reader of the named
// command. An error from that reader is returned unchanged.
std::expected<Args, cli::MatchError> args_from_parsed(const cli::Values& values) {
    Reader r(values);
    std::string log = r.text("log");
    // The 0 is a throwaway record: finish() is called just to learn whether "log" was missing.
    // Without this check the "" placeholder would end up in Args as if it had been given.
    if (auto missing = r.finish(0); !missing) return std::unexpected(missing.error());

    const cli::Values* sub = values.subcommand_values();
    if (sub == nullptr) return std::unexpected(cli::MatchError{cli::MatchError::Kind::MissingSubcommand, ""});
    // Generic because each reader returns its own std::expected type. The variant picks its
    // alternative from the record's type, so the eight command types in Command must stay
    // distinct.
    auto wrap = [&](auto record) -> std::expected<Args, cli::MatchError> {
        if (!record) return std::unexpected(record.error());
        return Args{log, Command{std::move(*record)}};
    };
    const std::string& name = values.subcommand;
    if (name == "sync") return wrap(SyncArgs::from_parsed(*sub));
    if (name == "pack") return wrap(PackCommand::from_parsed(*sub));
    if (name == "kg") return wrap(KgCommand::from_parsed(*sub));
    if (name == "db") return wrap(DbCommand::from_parsed(*sub));
    if (name == "engine") return wrap(EngineCommand::from_parsed(*sub));
    if (name == "vector") return wrap(VectorCommand::from_parsed(*sub));
    if (name == "reindex") return wrap(ReindexArgs::from_parsed(*sub));
    if (name == "backend") return wrap(BackendCommand::from_parsed(*sub));
    // Reached when a subcommand has values but its name matches no branch, for instance after
    // adding a command to the root table without adding it here.
    return std::unexpected(cli::MatchError{cli::MatchError::Kind::InvalidSubcommand, name});
}

// Two kinds of failure leave here as an Exit. One made by cli::parse, including help and version,
// is passed on as it is; a mismatch found while reading the values is turned into a usage error
// against the same tree, which is why `root` is kept until the end.
std::variant<Args, cli::Exit> parse_args(const std::vector<std::string>& args, const cli::Env& env) {
    const cli::CommandSpec root = build_command();
    auto parsed = cli::parse(root, args, env);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) return std::move(*exit);
    auto read = args_from_parsed(std::get<cli::Values>(parsed));
    if (!read) return cli::usage_error(root, read.error().to_string());
    return std::move(*read);
}

namespace {

// Words of a group's chosen alternative, by its position in the group's list.
template <class Group>
std::string group_words(const char* group, const Group& g, std::initializer_list<const char*> names) {
    // The index is not checked against the list, so `names` must hold one word per alternative in
    // the variant's order. A DbCommand holding Check has index 1 and gives "db check".
    return std::string(group) + " " + names.begin()[g.command.index()];
}

}  // namespace

// std::visit requires a result for each alternative, so adding a type to Command without an
// overload here fails to compile. The order of words inside a group has no such guard and must be
// kept by hand.
std::string command_name(const Command& command) {
    struct Name {
        std::string operator()(const SyncArgs&) const { return "sync"; }
        std::string operator()(const PackCommand& c) const { return group_words("pack", c, {"list", "handler"}); }
        std::string operator()(const KgCommand& c) const {
            std::string words =
                group_words("kg", c, {"validate", "init", "fetch", "export", "import", "status", "hook"});
            if (const auto* hook = std::get_if<HookCommand>(&c.command)) {
                // With an empty group name group_words returns " install", with a leading blank.
                // substr(1) cuts that blank and the " " in front puts a single one back, so "kg
                // hook" becomes "kg hook install".
                words += " " + group_words("", *hook, {"install", "uninstall", "status"}).substr(1);
            }
            return words;
        }
        std::string operator()(const DbCommand& c) const { return group_words("db", c, {"migrate", "check"}); }
        std::string operator()(const EngineCommand& c) const {
            return group_words("engine", c, {"list", "status", "migrate", "drift-check"});
        }
        std::string operator()(const VectorCommand& c) const {
            return group_words("vector", c, {"capabilities", "sweep"});
        }
        std::string operator()(const ReindexArgs&) const { return "reindex"; }
        std::string operator()(const BackendCommand& c) const { return group_words("backend", c, {"list", "info"}); }
    };
    return std::visit(Name{}, command);
}

}  // namespace vantu::ctl
