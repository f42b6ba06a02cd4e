// The repository files `.vantu/kg/entities.ndjson` and `edges.ndjson`: one
// compact JSON record per line, entities sorted by id, edges by (source,
// target, relation); lenient line readers and sorted writers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/uuid.hpp"
#include "vantu/vcs/archive.hpp"
#include "vantu/vcs/error.hpp"

namespace vantu::vcs {

struct NdjsonEntity {
    Uuid id;
    std::string kind;
    std::string name;
    std::optional<std::string> description;
    std::optional<nlohmann::json> properties;
    std::vector<std::string> tags;
    std::optional<std::string> created_at;  // carried as written
    std::optional<std::string> updated_at;
};

struct NdjsonEdge {
    Uuid edge_id;
    Uuid source;
    Uuid target;
    std::string relation;  // free text here
    double weight = 1.0;
    std::optional<nlohmann::json> properties;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

// The files under a repository root.
std::filesystem::path entities_file(const std::filesystem::path& repo);
std::filesystem::path edges_file(const std::filesystem::path& repo);

// Records in file order; a missing file reads as none. Blank lines and "\r\n"
// are accepted; a bad line fails with "parsing entity at line {n}" (or edge)
// over the reader's message.
std::expected<std::vector<NdjsonEntity>, Failure> read_entities_ndjson(const std::filesystem::path& path);
std::expected<std::vector<NdjsonEdge>, Failure> read_edges_ndjson(const std::filesystem::path& path);

// The sorted file text: all eight keys per line, lines joined by "\n", no
// final line end, empty for no records.
std::string entities_ndjson_text(const std::vector<NdjsonEntity>& entities);
std::string edges_ndjson_text(const std::vector<NdjsonEdge>& edges);

// Writes the sorted text in one operation ("writing entities file" or
// "writing edges file" over the system error).
std::expected<void, Failure> write_entities_ndjson(const std::filesystem::path& path,
                                                   const std::vector<NdjsonEntity>& entities);
std::expected<void, Failure> write_edges_ndjson(const std::filesystem::path& path,
                                                const std::vector<NdjsonEdge>& edges);

// The records as an archive: entity times read as RFC 3339 (else now), edge
// relations read leniently ("invalid edge relation {relation}: {reason}").
std::expected<KgArchive, Failure> ndjson_to_archive(const std::string& namespace_,
                                                    const std::vector<NdjsonEntity>& entities,
                                                    const std::vector<NdjsonEdge>& edges);

// The repository files of `repo` read as the archive that `kg status`
// compares: "read {path}", "parse {entity|edge} at {path}:{line}",
// "invalid relation {text}", and the weight range checks. An edge whose end
// is not an entity of the files is left out, as sync leaves it out.
std::expected<KgArchive, Failure> read_kg_ndjson_archive(const std::filesystem::path& repo,
                                                         const std::string& namespace_);

// Microseconds since the Unix epoch of an RFC 3339 text, else of now.
std::int64_t parse_timestamp_or_now(const std::optional<std::string>& text);

// The path with the suffix appended to its last component.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, const std::string& suffix);

// Reads a whole file; nothing when it does not exist.
std::expected<std::optional<std::string>, Failure> read_file_if_exists(const std::filesystem::path& path);

// Replaces `path` whole: the bytes go to a new file of a unique name in the
// same directory (created exclusively), are flushed to disk, and one rename
// moves it over `path`.
std::expected<void, Failure> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantu::vcs
