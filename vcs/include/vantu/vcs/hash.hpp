// The content hash of a namespace archive: SHA-256 over a canonical compact
// JSON text of its entities and edges (sorted, without times or header),
// written "sha256:" and 64 lowercase hexadecimal digits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vantu/vcs/archive.hpp"
#include "vantu/vcs/error.hpp"

namespace vantu::vcs {

struct SnapshotId {
    std::string text;  // "sha256:" + 64 lowercase hex digits

    bool operator==(const SnapshotId&) const = default;
};

// {"edges":[...],"entities":[...]}: entities by id, edges by (source,
// target, relation name), keys in byte order, tags sorted, absent values
// null. A weight that is not finite is VcsError Internal.
std::expected<std::string, VcsError> canonical_archive_json(const KgArchive& archive);

std::expected<SnapshotId, VcsError> content_hash(const KgArchive& archive);

// 64 hexadecimal digits of either case (white space around them dropped).
std::expected<SnapshotId, VcsError> content_hash_from_hex(std::string_view text);

// A full hash text: "sha256:" exactly, then the digits.
std::expected<SnapshotId, VcsError> parse_snapshot_id(std::string_view text);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace vantu::vcs
