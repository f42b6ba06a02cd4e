// Moving one namespace's graph between a database and archives or the
// repository files: export, import and sync.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "vantu/runtime/runtime.hpp"
#include "vantu/vcs/archive.hpp"
#include "vantu/vcs/error.hpp"

namespace vantu::vcs {

// The live entities of the namespace, newest first, and the live edges between
// two of them, newest first. Every path that moves a graph keeps this rule: an
// edge goes with the graph only when both of its ends are live entities of it
// (import and sync leave other edges out with a warning), so what one path
// writes the others, and `kg validate`, accept.
std::expected<KgArchive, RuntimeError> export_kg(const Runtime& runtime, const std::string& namespace_);

// What was stored: entity rows, edge rows (edges of one triple share a row),
// and edges left out.
struct ImportSummary {
    std::uint64_t entities_imported = 0;
    std::uint64_t edges_imported = 0;
    std::uint64_t edges_skipped = 0;
};

// Writes the archive into the namespace as one unit: all of it or nothing.
// Refuses another format or version, an entity or edge id given twice ("entity
// {id} is given twice (entities {a} and {b}); ids must be unique"), an entity
// id that belongs to another namespace ("entity {id} belongs to another
// namespace") and a weight outside [0, 1]; an edge whose end is neither in the
// archive nor a live entity of the namespace is skipped.
std::expected<ImportSummary, RuntimeError> import_kg(const Runtime& runtime, const KgArchive& archive,
                                                     const std::string& namespace_);

// The content checks made before an archive file is imported: every entity
// kind is a core kind or a kind the knowledge-graph pack stores, every weight
// finite and in [0, 1].
std::expected<void, Failure> validate_archive_for_import(const KgArchive& archive);

struct SyncReport {
    std::uint64_t entities = 0;
    std::uint64_t edges = 0;
    std::string db_path;
};

// Builds a complete database from the repository files of `repo` under a
// temporary name beside `db` and renames it over `db`. Refuses an entity or
// edge id given twice, and with "target database is in use" when another
// connection holds `db`; an edge whose end is not an entity of the files is
// left out. The report counts the rows stored.
std::expected<SyncReport, Failure> sync_ndjson_to_db(const std::filesystem::path& repo, const std::filesystem::path& db,
                                                     const std::string& namespace_);

}  // namespace vantu::vcs
