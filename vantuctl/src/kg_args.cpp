/*
 * Declares the command line of the `kg` subcommands, including the nested `hook` group, and
 * converts parsed values into typed argument records. For each record add_args registers options
 * under string keys and from_parsed reads those keys back through a Reader, whose finish call
 * gives the record or a match error. The format options rest on two name tables whose order has to
 * agree with the enums they are cast to. At the end the group registers every subcommand and then
 * reads the chosen one, so the two functions must agree on the names.
 */
#include "vantu/vantuctl/kg_args.hpp"

#include <array>

#include "arg_support.hpp"

namespace vantu::ctl {

using cli::ValueKind;
using detail::Reader;

namespace {

// The position of a name is the numeric value of its enumerator, since lookups cast the index to
// the enum: "github" at index 2 becomes the ValidateFormat with value 2. Reordering the names
// without the enum would silently change what a format selects. The first entry also serves as the
// default of `--format`.
constexpr std::array<std::string_view, 3> kValidateFormats{"text", "json", "github"};
// The same rule ties these names to ImportFormat, and "archive" is the default because it stands
// first.
constexpr std::array<std::string_view, 3> kImportFormats{"archive", "json", "ndjson"};

// Copies the names into strings of their own, the form in which the option specs take their
// possible values.
std::vector<std::string> names_of(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

// Finds the name by exact, case-sensitive comparison and casts its index to the enum. In the
// validate table "json" gives the value 1, while "JSON" gives nothing.
template <class Enum>
std::optional<Enum> enum_from_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<Enum>(i);
    return std::nullopt;
}

// Shared by the subcommand's short description and the first paragraph of its long one, which adds
// the full stop.
constexpr const char* kFetchHelp = "Fetch a remote KG archive into `.vantu/kg/remotes/<remote>/`";

}  // namespace

// The span views a table that lives as long as the program, so callers may keep it.
std::span<const std::string_view> validate_format_names() { return kValidateFormats; }
std::optional<ValidateFormat> validate_format_from_name(std::string_view name) {
    return enum_from_name<ValidateFormat>(kValidateFormats, name);
}
std::span<const std::string_view> import_format_names() { return kImportFormats; }
std::optional<ImportFormat> import_format_from_name(std::string_view name) {
    return enum_from_name<ImportFormat>(kImportFormats, name);
}

// --- validate ---

void ValidateArgs::add_args(cli::CommandSpec& cmd) {
    // The format option is built first because its possible values must be set before it is moved
    // into the group. Taking both the default and the choices from the table keeps them in step
    // with the enum cast in from_parsed.
    auto format = detail::value("format", ValueKind::Text, "Output format", std::string(kValidateFormats[0]));
    format.possible_values = names_of(kValidateFormats);
    detail::add_group(cmd, "ValidateArgs",
                      {detail::value("repo", ValueKind::Path, "Repository root containing `.vantu/kg/`", "."),
                       detail::flag("fix", "Apply fixable rules and report what changed"),
                       detail::flag("strict", "Treat warnings as errors; exit 1 when warnings > 0"), std::move(format),
                       detail::flag("verbose", "Show all violations (default: cap at 2 then `+ N more`)"),
                       detail::flag("quiet", "Print summary line only"),
                       detail::value("rules", ValueKind::Path, "Override the default `.vantu/kg/rules.toml` path"),
                       detail::flag("no_rules", "Run built-in structural checks only; skip `rules.yaml`")});
}

std::expected<ValidateArgs, cli::MatchError> ValidateArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // Fields are filled by position, and most are flags, so two swapped lines would compile and
    // exchange their meanings. The format goes through the same table that declared it, and its
    // index is cast to the enum.
    ValidateArgs a{r.path("repo"),           r.flag("fix"),
                   r.flag("strict"),         static_cast<ValidateFormat>(r.choice("format", kValidateFormats)),
                   r.flag("verbose"),        r.flag("quiet"),
                   r.optional_path("rules"), r.flag("no_rules")};
    return r.finish(std::move(a));
}

// --- init ---

void InitArgs::add_args(cli::CommandSpec& cmd) {
    detail::add_group(cmd, "InitArgs",
                      {detail::value("repo", ValueKind::Path, "Repository root to initialize", "."),
                       detail::flag("ci", "Also generate `.github/workflows/kg-validate.yml`"),
                       detail::flag("add_hooks", "Install the pre-commit hook without reinitializing")});
}

std::expected<InitArgs, cli::MatchError> InitArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // repo can be read as a plain path because add_args gives it the default ".", the current
    // directory.
    InitArgs a{r.path("repo"), r.flag("ci"), r.flag("add_hooks")};
    return r.finish(std::move(a));
}

// --- fetch ---

void FetchArgs::add_args(cli::CommandSpec& cmd) {
    // The option is created under the key "git_ref", the one from_parsed reads, and only its name
    // is then changed to "ref". Renaming the key as well would break the lookup there.
    auto git_ref = detail::value("git_ref", ValueKind::Text, "Git ref to fetch", "main");
    git_ref.name = "ref";
    detail::add_group(
        cmd, "FetchArgs",
        {detail::positional("remote", ValueKind::Text, "Remote name, used for cache path `.vantu/kg/remotes/<remote>`"),
         detail::value("repo", ValueKind::Path, "Repository root that owns `.vantu/`", "."),
         detail::required_value("url", ValueKind::Text, "Git remote URL"), std::move(git_ref),
         detail::value("namespace", ValueKind::Text, "Namespace to assign to fetched records", "local"),
         detail::value("pin", ValueKind::Text, "Optional content hash pin: sha256:<64 lowercase hex chars>"),
         detail::flag("repin", "Accept the fetched content hash and return it for schema.yaml repinning")});
}

std::expected<FetchArgs, cli::MatchError> FetchArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // pin is the one optional text: it has no default and is not required, so its absence must
    // stay distinguishable. The other texts are positional, required or have a default.
    FetchArgs a{r.text("remote"),    r.path("repo"),         r.text("url"),  r.text("git_ref"),
                r.text("namespace"), r.optional_text("pin"), r.flag("repin")};
    return r.finish(std::move(a));
}

// --- export ---

void ExportArgs::add_args(cli::CommandSpec& cmd) {
    // The output and the database have to be named explicitly; only the namespace falls back, to
    // "local".
    detail::add_group(cmd, "ExportArgs",
                      {detail::required_value("output", ValueKind::Path, "Output archive JSON path"),
                       detail::required_value("db", ValueKind::Path, detail::kDbRequiredHelp),
                       detail::value("namespace", ValueKind::Text, "Namespace to export", "local")});
}

std::expected<ExportArgs, cli::MatchError> ExportArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    ExportArgs a{r.path("output"), r.path("db"), r.text("namespace")};
    return r.finish(std::move(a));
}

// --- import ---

void ImportArgs::add_args(cli::CommandSpec& cmd) {
    // Built ahead of the group, as for validate, so that the possible values are in place before
    // the move. Without the option the format is "archive", index 0 of its table.
    auto format = detail::value("format", ValueKind::Text, "Import format. Default is the `KgArchive` JSON envelope",
                                std::string(kImportFormats[0]));
    format.possible_values = names_of(kImportFormats);
    detail::add_group(cmd, "ImportArgs",
                      {detail::positional("source", ValueKind::Path, "Source archive or adapter input file"),
                       detail::required_value("db", ValueKind::Path, detail::kDbRequiredHelp),
                       detail::value("namespace", ValueKind::Text, "Namespace for imported records", "local"),
                       std::move(format), detail::flag("verbose", "Print adapter warnings to stderr")});
}

std::expected<ImportArgs, cli::MatchError> ImportArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    // The cast relies on kImportFormats having the order of ImportFormat. "json" is index 1 both
    // here and in the validate table, but the two enums are separate.
    ImportArgs a{r.path("source"), r.path("db"), r.text("namespace"),
                 static_cast<ImportFormat>(r.choice("format", kImportFormats)), r.flag("verbose")};
    return r.finish(std::move(a));
}

// --- status ---

void StatusArgs::add_args(cli::CommandSpec& cmd) {
    // The repository side of the comparison defaults to the current directory, while the database
    // side must be given.
    detail::add_group(
        cmd, "StatusArgs",
        {detail::value("repo", ValueKind::Path, "Repository root containing `.vantu/kg/{entities,edges}.ndjson`", "."),
         detail::required_value("db", ValueKind::Path, detail::kDbRequiredHelp),
         detail::value("namespace", ValueKind::Text, "Namespace to compare", "local")});
}

std::expected<StatusArgs, cli::MatchError> StatusArgs::from_parsed(const cli::Values& values) {
    Reader r(values);
    StatusArgs a{r.path("repo"), r.path("db"), r.text("namespace")};
    return r.finish(std::move(a));
}

// --- hook ---

namespace {

// The three hook subcommands take the same single option and differ only in the group name, so
// they share this declaration; the option has an empty help text.
void add_hook_args(cli::CommandSpec& cmd, const char* group) {
    detail::add_group(cmd, group, {detail::value("repo", ValueKind::Path, "", ".")});
}

// Works for a record that can be built from the repo path alone. A hook subcommand that gains
// another option needs its own reader, and its own declaration in place of add_hook_args.
template <class Record>
std::expected<Record, cli::MatchError> read_hook(const cli::Values& values) {
    Reader r(values);
    Record a{r.path("repo")};
    return r.finish(std::move(a));
}

}  // namespace

void HookCommand::Install::add_args(cli::CommandSpec& cmd) { add_hook_args(cmd, "Install"); }
void HookCommand::Uninstall::add_args(cli::CommandSpec& cmd) { add_hook_args(cmd, "Uninstall"); }
void HookCommand::Status::add_args(cli::CommandSpec& cmd) { add_hook_args(cmd, "Status"); }

std::expected<HookCommand::Install, cli::MatchError> HookCommand::Install::from_parsed(const cli::Values& values) {
    return read_hook<Install>(values);
}
std::expected<HookCommand::Uninstall, cli::MatchError> HookCommand::Uninstall::from_parsed(const cli::Values& values) {
    return read_hook<Uninstall>(values);
}
std::expected<HookCommand::Status, cli::MatchError> HookCommand::Status::from_parsed(const cli::Values& values) {
    return read_hook<Status>(values);
}

void HookCommand::add_subcommands(cli::CommandSpec& cmd) {
    // These names must be the ones that from_parsed below passes to read_choice.
    detail::add_subcommands(
        cmd, {{"install", "Create `.git/hooks/pre-commit` symlink pointing to the tracked hook", Install::add_args},
              {"uninstall", "Remove the `.git/hooks/pre-commit` symlink", Uninstall::add_args},
              {"status", "Show whether the hook symlink exists and points to a valid target", Status::add_args}});
}

std::expected<HookCommand, cli::MatchError> HookCommand::from_parsed(const cli::Values& values) {
    return detail::read_choice<HookCommand, Install, Uninstall, Status>(values, {"install", "uninstall", "status"});
}

// --- the group ---

void KgCommand::add_subcommands(cli::CommandSpec& cmd) {
    // Entries carry a name, a description and the function that fills in the subcommand. `hook`
    // passes add_subcommands where the others pass add_args, which is what gives it a further
    // level of commands.
    detail::add_subcommands(
        cmd,
        {{"validate", "Validate the KG in `.vantu/kg/` against structural and rule-pass checks", Validate::add_args},
         {"init", "Initialize `.vantu/kg/` and write `.vantu/vantu.toml` with defaults", Init::add_args},
         {"fetch", kFetchHelp, Fetch::add_args},
         {"export", "Export a namespace-scoped KG archive from a SQLite DB", Export::add_args},
         {"import", "Import a KG archive or flat adapter records into a SQLite DB", Import::add_args},
         {"status", "Compare DB state against `.vantu/kg/{entities,edges}.ndjson`", Status::add_args},
         {"hook", "Manage the pre-commit hook for KG validation", Hook::add_subcommands}});
    // The alias and long description are not part of the entries above, so they are set on the
    // finished `fetch` spec. This has to run after add_subcommands has filled cmd.subcommands;
    // before that the loop would find nothing to change.
    for (auto& sub : cmd.subcommands) {
        if (sub.program != "fetch") continue;
        sub.long_description = {
            std::string(kFetchHelp) + ".",
            "`sync` is a visible alias so `vantuctl kg sync --repin <remote>` reaches the same implementation."};
        sub.aliases = {"sync"};
    }
}

std::expected<KgCommand, cli::MatchError> KgCommand::from_parsed(const cli::Values& values) {
    // Types and names are matched by position, Validate with "validate" through Hook with "hook".
    // "sync" has no entry of its own because it is registered only as an alias of `fetch`.
    return detail::read_choice<KgCommand, Validate, Init, Fetch, Export, Import, Status, Hook>(
        values, {"validate", "init", "fetch", "export", "import", "status", "hook"});
}

}  // namespace vantu::ctl
