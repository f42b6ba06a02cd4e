/*
 * Turns the error values of this library into one-line messages, and quotes outside text so that
 * control characters show up as escapes.
 */
#include "vantu/vcs/error.hpp"

#include <fmt/format.h>

namespace vantu::vcs {

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and would pass the c < 0x20
        // test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// The meaning of text depends on kind: for HashMismatch it is the expected hash, with the other
// one in actual. Only UncommittedChanges uses count.
std::string VcsError::to_string() const {
    switch (kind) {
        case Kind::HashMismatch: return "hash mismatch: expected " + text + ", actual " + actual;
        case Kind::UncommittedChanges:
            return "uncommitted changes: " + std::to_string(count) + " entities/edges modified since last commit";
        case Kind::InvalidSnapshotId: return "invalid snapshot id: " + text;
        case Kind::InvalidBranchName: return "invalid branch name: " + quoted_text(text);
        case Kind::Storage: return "storage: " + text;
        case Kind::Json: return "json: " + text;
        case Kind::Io: return "io: " + text;
        case Kind::Internal: return "internal: " + text;
    }
    // Reached when kind holds a value outside the cases above.
    return text;
}

// The record prefix is left off for Parse and NotYetImplemented, which don't concern one record.
// For the unknown kinds and relations, field carries the offending name, not a field name.
std::string AdapterError::to_string() const {
    const std::string record = "record " + std::to_string(index) + ": ";
    switch (kind) {
        case Kind::MissingField: return record + "missing required field '" + field + "'";
        case Kind::InvalidField: return record + "invalid value for field '" + field + "': " + reason;
        case Kind::Parse: return "parse error: " + reason;
        case Kind::UnknownKind: return record + "unknown entity kind '" + field + "'";
        case Kind::UnknownRelation: return record + "unknown edge relation '" + field + "'";
        case Kind::NotYetImplemented: return "format '" + field + "' is not yet implemented (deferred to P1/P2)";
    }
    return reason;
}

}  // namespace vantu::vcs
