// Errors of the graph repository: the chain error of its operations (a
// context message over its causes), the content-hash and fetch error
// `VcsError` and the adapter-input error `AdapterError`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantu::vcs {

// A message over the messages of its causes, outermost first.
struct Failure {
    std::string message;
    std::vector<std::string> causes;

    Failure() = default;
    explicit Failure(std::string text) : message(std::move(text)) {}

    template <class E>
    requires requires(const E& e) { e.to_string(); }
    static Failure from(const E& error) { return Failure(error.to_string()); }

    Failure context(std::string top) && {
        causes.insert(causes.begin(), std::move(message));
        message = std::move(top);
        return std::move(*this);
    }
    std::string to_string() const { return message; }
};

struct VcsError {
    enum class Kind : std::uint8_t {
        HashMismatch,
        UncommittedChanges,
        InvalidSnapshotId,
        InvalidBranchName,
        Storage,
        Json,
        Io,
        Internal
    };
    Kind kind = Kind::Internal;
    std::string text;         // the variant's text field, or expected hash
    std::string actual;       // HashMismatch
    std::uint64_t count = 0;  // UncommittedChanges

    // "hash mismatch: expected {e}, actual {a}", "invalid snapshot id: {t}", ...
    std::string to_string() const;
    bool operator==(const VcsError&) const = default;
};

struct AdapterError {
    enum class Kind : std::uint8_t {
        MissingField,
        InvalidField,
        Parse,
        UnknownKind,
        UnknownRelation,
        NotYetImplemented
    };
    Kind kind = Kind::Parse;
    std::uint64_t index = 0;
    std::string field;   // MissingField, InvalidField; the kind, relation or format of the others
    std::string reason;  // InvalidField; the text of Parse

    std::string to_string() const;
};

// The text between double quotation marks, a quotation mark or backslash
// inside preceded by a backslash, control characters escaped (\t, \r, \n,
// \0, else \u{hex}).
std::string quoted_text(std::string_view text);

}  // namespace vantu::vcs
