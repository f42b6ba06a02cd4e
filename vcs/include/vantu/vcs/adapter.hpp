// Adapter input of `kg import --format json|ndjson`: a flat list of loosely
// typed records, entities and edges mixed, read leniently (optional fields of
// the wrong type dropped with a warning) and turned into an archive.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/uuid.hpp"
#include "vantu/vcs/archive.hpp"
#include "vantu/vcs/error.hpp"

namespace vantu::vcs {

struct AdapterEntity {
    std::string name;
    std::string kind;  // canonical entity kind name
    std::optional<std::string> description;
    std::vector<std::string> tags;
    nlohmann::json properties = nlohmann::json::object();
    Uuid id;
};

struct AdapterEdge {
    std::string source;  // read as UUIDs when converted
    std::string target;
    std::string relation;  // canonical relation name
    nlohmann::json properties = nlohmann::json::object();
    double weight = 0.7;
    Uuid edge_id;
};

struct AdapterRecords {
    std::vector<std::expected<AdapterEntity, AdapterError>> entities;
    std::vector<std::expected<AdapterEdge, AdapterError>> edges;
    std::vector<std::string> warnings;
};

// NDJSON text as the text of one JSON array ("parse NDJSON line {n}").
std::expected<std::string, Failure> ndjson_lines_to_json_array(std::string_view text);

// Reads a JSON array of records; only a whole-input fault is an error (Parse).
std::expected<AdapterRecords, AdapterError> parse_adapter_records(std::string_view text);

// The first record error, else the archive of the namespace: entities as
// read (times now), edges whose ends are UUIDs of the input's entities.
std::expected<KgArchive, Failure> adapter_records_to_archive(const std::string& namespace_,
                                                             const AdapterRecords& records);

}  // namespace vantu::vcs
