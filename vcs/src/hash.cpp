/*
 * Computes and parses the content hash that identifies an archive. The archive is first written as
 * a canonical JSON text, with records, keys and tags in sorted order, and the SHA-256 of that text
 * becomes a SnapshotId of the form sha256: plus 64 lower-case hex digits. Changing a byte of the
 * canonical text changes the hashes, so ones stored earlier would no longer match.
 */
#include "vantu/vcs/hash.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include "vantu/vcs/json_text.hpp"

namespace vantu::vcs {

// Each byte gives two digits, high half first: 0xAF becomes "af". The result has 64 characters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

// Format, version, namespace and all timestamps are left out, so archives that differ just in
// those hash alike. Absent optional fields are written as null. The keys are typed in alphabetical
// order by hand, and a new key has to keep to it.
std::expected<std::string, VcsError> canonical_archive_json(const KgArchive& archive) {
    // Pointers are sorted, not the records, which leaves the caller's archive as it was and avoids
    // copying it. They stay valid while the archive isn't changed.
    std::vector<const ExportedEntity*> entities;
    for (const auto& e : archive.entities) entities.push_back(&e);
    std::stable_sort(entities.begin(), entities.end(),
                     [](const ExportedEntity* a, const ExportedEntity* b) { return a->id.bytes < b->id.bytes; });
    std::vector<const ExportedEdge*> edges;
    for (const auto& e : archive.edges) edges.push_back(&e);
    // Ordered by source, then target, then relation. Edges equal in all three keep their input
    // order, since edge_id and weight take no part.
    std::stable_sort(edges.begin(), edges.end(), [](const ExportedEdge* a, const ExportedEdge* b) {
        return std::tuple(a->source.bytes, a->target.bytes, as_str(a->relation)) <
               std::tuple(b->source.bytes, b->target.bytes, as_str(b->relation));
    });

    std::string out = "{\"edges\":[";
    bool first = true;
    for (const auto* e : edges) {
        // format_double would write null for NaN and infinity, which would give them all the same
        // text, so they are refused here.
        if (!std::isfinite(e->weight)) {
            return std::unexpected(VcsError{
                VcsError::Kind::Internal, "edge weight is not finite (NaN or Infinity): " + plain_decimal(e->weight)});
        }
        out += first ? "" : ",";
        first = false;
        out += "{\"edge_id\":\"" + format_uuid(e->edge_id) + "\",\"relation\":\"" + std::string(as_str(e->relation)) +
               "\",\"source\":\"" + format_uuid(e->source) + "\",\"target\":\"" + format_uuid(e->target) +
               "\",\"weight\":" + format_double(e->weight) + "}";
    }
    out += "],\"entities\":[";
    first = true;
    for (const auto* e : entities) {
        out += first ? "" : ",";
        first = false;
        out += "{\"description\":";
        if (e->description)
            append_json_string(out, *e->description);
        else
            out += "null";
        out += ",\"entity_type\":";
        if (e->entity_type)
            append_json_string(out, *e->entity_type);
        else
            out += "null";
        out += ",\"id\":\"" + format_uuid(e->id) + "\",\"kind\":";
        append_json_string(out, e->kind);
        out += ",\"name\":";
        append_json_string(out, e->name);
        out += ",\"properties\":";
        if (e->properties)
            append_json(out, *e->properties);  // objects keep their keys sorted
        else
            out += "null";
        // Sorted in a copy, so the order of tags doesn't affect the hash. Duplicates are kept and
        // do count.
        std::vector<std::string> tags = e->tags;
        std::stable_sort(tags.begin(), tags.end());
        out += ",\"tags\":";
        append_json(out, nlohmann::json(tags));
        out += '}';
    }
    return out + "]}";
}

// The digits from sha256_hex pass the check in content_hash_from_hex, so the error a caller can
// meet here is the one for a weight that isn't finite.
std::expected<SnapshotId, VcsError> content_hash(const KgArchive& archive) {
    auto text = canonical_archive_json(archive);
    if (!text) return std::unexpected(std::move(text.error()));
    return content_hash_from_hex(sha256_hex(*text));
}

// Takes bare digits without the prefix and trims whitespace around them. Upper case is folded to
// lower, so equal hashes have equal text and can be compared as strings.
std::expected<SnapshotId, VcsError> content_hash_from_hex(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const bool hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                         return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
    if (!hex) {
        return std::unexpected(
            VcsError{VcsError::Kind::InvalidSnapshotId, "expected 64 hex chars, got " + quoted_text(text)});
    }
    std::string digits(text);
    for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return SnapshotId{"sha256:" + digits};
}

// The prefix must come first and in lower case: a space before it is an error, while whitespace
// around the digits is trimmed by content_hash_from_hex.
std::expected<SnapshotId, VcsError> parse_snapshot_id(std::string_view text) {
    if (!text.starts_with("sha256:")) {
        return std::unexpected(
            VcsError{VcsError::Kind::InvalidSnapshotId, "missing sha256: prefix in " + quoted_text(text)});
    }
    return content_hash_from_hex(text.substr(7));
}

}  // namespace vantu::vcs
