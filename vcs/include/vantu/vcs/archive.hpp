// The namespace archive: one JSON document carrying the live entities and
// edges of one namespace, its reader and its writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::vcs {

struct ExportedEntity {
    Uuid id;
    std::string kind;
    std::optional<std::string> entity_type;
    std::string name;
    std::optional<std::string> description;
    std::optional<nlohmann::json> properties;
    std::vector<std::string> tags;
    std::int64_t created_at = 0;  // nanoseconds since the Unix epoch, UTC
    std::int64_t updated_at = 0;

    friend bool operator==(const ExportedEntity&, const ExportedEntity&) = default;
};

struct ExportedEdge {
    Uuid edge_id;
    Uuid source;
    Uuid target;
    EdgeRelation relation = EdgeRelation::Contains;
    double weight = 1.0;

    friend bool operator==(const ExportedEdge&, const ExportedEdge&) = default;
};

inline constexpr std::string_view kArchiveFormat = "vantu-kg";
inline constexpr std::string_view kArchiveVersion = "0.1";

struct KgArchive {
    std::string format{kArchiveFormat};
    std::string version{kArchiveVersion};
    std::string namespace_;
    std::int64_t exported_at = 0;  // nanoseconds since the Unix epoch, UTC
    std::vector<ExportedEntity> entities;
    std::vector<ExportedEdge> edges;
};

// A UUID in any of its written forms: 32 hexadecimal digits, the hyphenated
// form, the hyphenated form in braces or after "urn:uuid:"; either case.
// Fails with "UUID parsing failed: {reason}".
std::expected<Uuid, std::string> parse_any_uuid(std::string_view text);

// The relation whose lower snake-case name equals the text byte for byte.
std::expected<EdgeRelation, std::string> relation_from_name(std::string_view text);

// The deepest nesting of a value that the graph files carry (entity and edge
// properties): the nesting a request argument may have, so that whatever one
// path stores every other path writes and reads back.
inline constexpr std::size_t kMaxValueNesting = 128;

// Levels of a document around the records' values: an archive holds its
// entities in a list in the document; a repository line is one record.
inline constexpr std::size_t kArchiveWrapping = 3;
inline constexpr std::size_t kLineWrapping = 1;

// Reads a whole JSON document of any size (files an administrator names may be
// far larger than protocol messages) with the bounded reader: nesting deeper
// than kMaxValueNesting plus `wrapping` levels is refused ("nesting deeper than
// {n} levels; a value may nest at most 128 levels") before any value is built.
std::expected<nlohmann::json, std::string> parse_whole_document(std::string_view text, std::size_t wrapping);

// Reads an archive document; unknown members are skipped, required ones must
// be there, optional ones may be null, an edge without `edge_id` gets a new
// random id. Fails at the first fault with the reader's message.
std::expected<KgArchive, std::string> parse_kg_archive(std::string_view text);

// The compact document: members in declaration order, absent optionals left
// out, properties with sorted keys, a weight that is not finite as null.
std::string write_kg_archive(const KgArchive& archive);

}  // namespace vantu::vcs
