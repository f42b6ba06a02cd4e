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

// The live entities of the namespace, newest first, and the live edges whose
// source is one of them, newest first.
std::expected<KgArchive, RuntimeError> export_kg(const Runtime& runtime, const std::string& namespace_);

struct ImportSummary {
    std::uint64_t entities_imported = 0;
    std::uint64_t edges_imported = 0;
    std::uint64_t edges_skipped = 0;
};

// Writes the archive into the namespace as one unit: all of it or nothing.
// Refuses another format or version, an entity id that belongs to another
// namespace ("entity {id} belongs to another namespace") and a weight outside
// [0, 1]; an edge whose end is no live entity of the namespace is skipped.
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
// temporary name beside `db` and renames it over `db`. Refuses with "target
// database is in use" when another connection holds `db`.
std::expected<SyncReport, Failure> sync_ndjson_to_db(const std::filesystem::path& repo, const std::filesystem::path& db,
                                                     const std::string& namespace_);

}  // namespace vantu::vcs
