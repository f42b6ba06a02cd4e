#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/types/uuid.hpp"
#include "vantu/vamana/error.hpp"

namespace vantu {

// The corpus an index was built from: its vector count and dimension, and
// optionally a digest of which rows it held (written as "content" after the
// other two when present), so that a corpus changed without changing its
// size is told apart.
struct CorpusFingerprint {
    std::uint64_t vector_count = 0;
    std::uint32_t dimensions = 0;
    std::optional<std::uint64_t> content;

    bool operator==(const CorpusFingerprint&) const = default;
};

// Graph, parameters and vectors of an index.
struct VamanaIndexSnapshot {
    std::uint64_t num_vectors = 0;
    std::uint32_t dimensions = 0;
    std::uint32_t max_degree = 0;
    std::uint32_t search_list_size = 0;
    double alpha = 0.0;
    std::uint32_t medoid = 0;
    std::vector<std::vector<std::uint32_t>> adjacency;  // out-neighbours per node
    std::vector<float> vectors;                         // row-major, num_vectors x dimensions

    bool operator==(const VamanaIndexSnapshot&) const = default;
};

inline constexpr std::string_view vamana_snapshot_format = "vantu-vamana-index";
inline constexpr std::uint32_t vamana_snapshot_version = 1;

// The persisted form of an index: what it covers and the index itself.
// `external_ids` holds, per node in node order, the record the vector belongs to.
struct VamanaSnapshot {
    std::string format{vamana_snapshot_format};
    std::uint32_t version = vamana_snapshot_version;
    std::string namespace_;  // JSON key "namespace"
    std::string model;
    CorpusFingerprint fingerprint;
    VamanaIndexSnapshot index;
    std::vector<std::string> external_ids;

    bool operator==(const VamanaSnapshot&) const = default;
};

class VamanaIndex;

// The persisted form of `index`, whose node n stands for `ids[n]` (written as
// lower-case hyphenated texts). Fails with an invalid-index-file error when
// the id count differs from the node count or a parameter overflows 32 bits.
std::expected<VamanaSnapshot, VamanaError> to_snapshot(const VamanaIndex& index, std::span<const Uuid> ids,
                                                       std::string_view namespace_, std::string_view model,
                                                       const CorpusFingerprint& fingerprint);

// The JSON document: an object with the fields in declaration order, written
// compactly; floats in their shortest form that reads back to the same value.
std::string vamana_snapshot_text(const VamanaSnapshot& snapshot);

// Reads a JSON document back; the error is the parser's message or names the
// first missing or ill-typed field. Members that are not fields are ignored.
std::expected<VamanaSnapshot, std::string> parse_vamana_snapshot(std::string_view text);

// The same reader over an already parsed document.
std::expected<VamanaSnapshot, std::string> read_vamana_snapshot(const nlohmann::json& j);

}  // namespace vantu
