// The `kg export`, `kg import` and `kg status` commands and the top-level
// `sync`: a namespace's graph between a database file, archive files and the
// repository files.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/runtime/dispatch.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/log.hpp"
#include "vantu/types/namespace.hpp"
#include "vantu/vcs/adapter.hpp"
#include "vantu/vcs/hash.hpp"
#include "vantu/vcs/ndjson.hpp"
#include "vantu/vcs/portability.hpp"

namespace vantu::ctl {

namespace fs = std::filesystem;

namespace {

// Takes the failure by value and moves its parts out, so callers hand over the error with
// std::move and must not read it afterwards.
CtlError from_failure(vcs::Failure f) { return CtlError(std::move(f.message), std::move(f.causes)); }

// Carries the opened runtime together with the namespace text that authorize returned. The export
// and import calls below use this text for their database work.
struct OpenedNamespace {
    Runtime runtime;
    std::string ns;
};

// The namespace parsed, the runtime opened on --db without a primary model,
// and the namespace authorised.
std::expected<OpenedNamespace, CtlError> open_for_graph(const std::string& ns_text, const fs::path& db) {
    // The namespace is parsed before the runtime is built, so a malformed name is reported without
    // opening the database.
    auto parsed = Namespace::parse(ns_text);
    if (!parsed) return std::unexpected(CtlError::from(parsed.error()));
    RuntimeConfig config = RuntimeConfig::defaults();
    config.default_namespace = parsed->as_str();
    config.db_path = db;
    config.embedding_model.reset();
    auto runtime = bootstrap_store(std::move(config));
    if (!runtime) return std::unexpected(CtlError::from(runtime.error()));
    auto ctx = authorize(*runtime, parsed->as_str());
    if (!ctx) return std::unexpected(CtlError::from(ctx.error()));
    // The runtime is moved out last because authorize above still needs it in place.
    return OpenedNamespace{std::move(*runtime), ctx->namespace_};
}

// The file a path names, its links resolved; a file that does not exist yet is
// named through its resolved folder. Nothing when the folder does not exist.
std::optional<fs::path> export_resolved(const fs::path& path) {
    std::error_code ec;
    // canonical fails for a path that does not exist, which is normal for an output file; the
    // folder is resolved instead in that case.
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
    // A bare file name has an empty parent path, and canonical would fail on that, so "." stands
    // in. With /work as the current folder, a new "out.json" becomes /work/out.json.
    resolved = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    if (ec) return std::nullopt;
    return resolved / path.filename();
}

// Whether the two paths name the same file, as written or resolved.
bool export_same_file(const fs::path& output, const fs::path& file) {
    // Comparing the written forms first catches a match even when neither path can be resolved:
    // "a/../g.db" and "g.db" both normalise to "g.db".
    if (output.lexically_normal() == file.lexically_normal()) return true;
    const auto out_resolved = export_resolved(output);
    const auto file_resolved = export_resolved(file);
    // Both sides must have resolved; otherwise two empty results would compare equal and two
    // unrelated paths in missing folders would count as one file.
    return out_resolved && file_resolved && *out_resolved == *file_resolved;
}

// Why --output must not be written: it names the database or one of the files
// kept beside it (beside the path as given, or beside the file it resolves to).
std::optional<std::string> export_output_clash(const fs::path& output, const fs::path& db) {
    // The database itself is tested first, so its message takes precedence over those for the side
    // files.
    if (export_same_file(output, db)) {
        return "resolves to the --db path " + db.string() + " (would overwrite the database)";
    }
    std::error_code ec;
    // Fails when the database does not exist yet; the loop then checks just the path as given,
    // because db_resolved holds nothing useful.
    const fs::path db_resolved = fs::canonical(db, ec);
    for (std::string_view suffix : kDatabaseSideFileSuffixes) {
        // The suffix is appended to the whole file name and does not replace the extension. If
        // --db is a link /a/g.db to /b/real.db, each suffix is tried after /a/g.db here and after
        // /b/real.db in the condition below.
        const fs::path beside = db.string() + std::string(suffix);
        if (export_same_file(output, beside) ||
            (!ec && export_same_file(output, db_resolved.string() + std::string(suffix)))) {
            return "resolves to the " + std::string(suffix) + " file of the --db path " + db.string() +
                   " (would overwrite a file of the database)";
        }
    }
    return std::nullopt;
}

// Runs its checks before any side effect: the namespace is parsed, then the output path is
// compared with the database files, and after that the database is opened. The namespace is parsed
// again in open_for_graph; parsing it here as well makes a bad name win over a path clash.
CtlResult kg_export(const ExportArgs& args) {
    auto parsed = Namespace::parse(args.ns);
    if (!parsed) return std::unexpected(CtlError::from(parsed.error()));
    // Must come before open_for_graph and the write, so that a refused export leaves the database
    // files as they were.
    if (auto clash = export_output_clash(args.output, args.db)) {
        return std::unexpected(CtlError("refusing to export: --output " + args.output.string() + " " + *clash));
    }
    VANTU_LET(opened, open_for_graph(args.ns, args.db));
    auto archive = vcs::export_kg(opened.runtime, opened.ns);
    if (!archive) {
        return std::unexpected(
            CtlError::from(archive.error()).context("export namespace " + vcs::quoted_text(opened.ns)));
    }
    // The whole archive is turned into text before any folder is created, so a failed export
    // leaves the output location untouched.
    const std::string text = vcs::write_kg_archive(*archive);
    std::error_code ec;
    // A bare file name has no parent, and there is then no folder to create.
    if (args.output.has_parent_path()) {
        // Folders that exist already are not an error here; ec is set when one cannot be created,
        // for instance because a plain file is in the way.
        fs::create_directories(args.output.parent_path(), ec);
        if (ec) return std::unexpected(CtlError(ec.message()).context("create " + args.output.parent_path().string()));
    }
    if (auto written = vcs::replace_file(args.output, text); !written) {
        return std::unexpected(from_failure(std::move(written.error())));
    }
    return {};
}

// Prints one compact line of JSON. ordered_json keeps the keys in the order they are assigned, so
// reordering these lines changes the output.
CtlResult print_summary(const vcs::ImportSummary& summary) {
    nlohmann::ordered_json j;
    j["entities_imported"] = summary.entities_imported;
    j["edges_imported"] = summary.edges_imported;
    j["edges_skipped"] = summary.edges_skipped;
    return print_out(j.dump() + "\n");
}

// Brings each input format into one KgArchive and hands it to a single import_kg call. The archive
// format is parsed and validated; the adapter formats go through records that are converted for
// the opened namespace. The context text is set on each route so that an import error names the
// kind of input.
CtlResult kg_import(const ImportArgs& args) {
    VANTU_LET(opened, open_for_graph(args.ns, args.db));
    const std::string source = args.source.string();
    auto text = vcs::read_file_if_exists(args.source);
    // Two layers are tested: no value in the outer result means the read failed, while an empty
    // optional inside it means the file does not exist. The second case has no error of its own,
    // so one is made up below.
    if (!text || !*text) {
        return std::unexpected((text ? CtlError("No such file or directory") : from_failure(std::move(text.error())))
                                   .context("read " + source));
    }
    vcs::KgArchive archive;
    std::string context;
    if (args.format == ImportFormat::Archive) {
        auto parsed = vcs::parse_kg_archive(**text);
        if (!parsed) return std::unexpected(CtlError(parsed.error()).context("parse archive " + source));
        // Parsing alone does not admit an archive; a rejected one returns here, before import_kg
        // touches the graph.
        if (auto valid = vcs::validate_archive_for_import(*parsed); !valid) {
            return std::unexpected(from_failure(std::move(valid.error())));
        }
        archive = std::move(*parsed);
        context = "import archive " + source;
    } else {
        // Works on a copy, since NDJSON input is rewritten as the text of a JSON array. After that
        // step both adapter formats share the same parser.
        std::string array_text = **text;
        if (args.format == ImportFormat::Ndjson) {
            auto joined = vcs::ndjson_lines_to_json_array(array_text);
            if (!joined) return std::unexpected(from_failure(std::move(joined.error())));
            array_text = std::move(*joined);
        }
        auto records = vcs::parse_adapter_records(array_text);
        if (!records) return std::unexpected(CtlError::from(records.error()).context("parse adapter input " + source));
        // Warnings do not stop the import, and without --verbose they are dropped. They go to
        // stderr so that stdout holds just the JSON summary.
        if (args.verbose) {
            std::string warnings;
            for (const auto& w : records->warnings) warnings += "warning: " + w + "\n";
            print_stderr(warnings);
        }
        // The records are converted for the authorised namespace, the same one import_kg receives
        // below.
        auto converted = vcs::adapter_records_to_archive(opened.ns, *records);
        if (!converted) return std::unexpected(from_failure(std::move(converted.error())));
        archive = std::move(*converted);
        context = "import adapter records " + source;
    }
    auto summary = vcs::import_kg(opened.runtime, archive, opened.ns);
    if (!summary) return std::unexpected(CtlError::from(summary.error()).context(context));
    return print_summary(*summary);
}

// Loads the graph twice, from the database and from the repository's NDJSON files, and passes both
// through the same content_hash, so the two texts can be compared directly.
CtlResult kg_status(const StatusArgs& args) {
    VANTU_LET(opened, open_for_graph(args.ns, args.db));
    auto archive = vcs::export_kg(opened.runtime, opened.ns);
    if (!archive) return std::unexpected(CtlError::from(archive.error()));
    auto db_hash = vcs::content_hash(*archive);
    if (!db_hash) return std::unexpected(CtlError::from(db_hash.error()).context("hash DB archive"));
    auto files = vcs::read_kg_ndjson_archive(args.repo, args.ns);
    if (!files) return std::unexpected(from_failure(std::move(files.error())));
    auto file_hash = vcs::content_hash(*files);
    if (!file_hash) return std::unexpected(CtlError::from(file_hash.error()).context("hash NDJSON archive"));
    nlohmann::ordered_json j;
    j["db_hash"] = db_hash->text;
    j["ndjson_hash"] = file_hash->text;
    // A mismatch is a normal answer and not an error: the command still succeeds and reports
    // "clean": false, so scripts have to read the field.
    j["clean"] = db_hash->text == file_hash->text;
    return print_out(j.dump() + "\n");
}

}  // namespace

// get_if returns null unless the variant holds that type, so at most one branch runs. An
// alternative without a branch here falls through to the error, which names the command; a new
// subcommand needs its own line above that return.
CtlResult run_kg(const KgCommand& command) {
    if (const auto* e = std::get_if<ExportArgs>(&command.command)) return kg_export(*e);
    if (const auto* i = std::get_if<ImportArgs>(&command.command)) return kg_import(*i);
    if (const auto* s = std::get_if<StatusArgs>(&command.command)) return kg_status(*s);
    if (const auto* n = std::get_if<InitArgs>(&command.command)) return run_kg_init(*n);
    if (const auto* h = std::get_if<HookCommand>(&command.command)) return run_kg_hook(*h);
    if (const auto* v = std::get_if<ValidateArgs>(&command.command)) return run_kg_validate(*v);
    if (const auto* f = std::get_if<FetchArgs>(&command.command)) return run_kg_fetch(*f);
    return std::unexpected(
        CtlError("the `" + command_name(Command{command}) + "` command is not available in this build"));
}

// Opens no runtime of its own: the repository, database path and namespace go straight to
// sync_ndjson_to_db, and the error context repeats both paths.
CtlResult run_sync(const SyncArgs& args) {
    auto report = vcs::sync_ndjson_to_db(args.repo, args.db, args.ns);
    if (!report) {
        return std::unexpected(from_failure(std::move(report.error()))
                                   .context("sync failed for repo=" + args.repo.string() + " db=" + args.db.string()));
    }
    nlohmann::ordered_json j;
    j["entities"] = report->entities;
    j["edges"] = report->edges;
    j["db_path"] = report->db_path;
    // A path may hold bytes that are not valid UTF-8, and dump would throw on them by default. The
    // replace handler writes U+FFFD instead; the indent of -1 keeps the output on one line.
    return print_out(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace vantu::ctl
