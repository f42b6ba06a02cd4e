/*
 * Carries every failure of the runtime as one value: a variant holding exactly one payload struct
 * or wrapped lower-level error. Code that fails builds a payload, directly or through a named
 * factory, and the converting constructor turns it into the error. Code that receives it branches
 * on the kind, which is computed from the variant's index, or asks for a payload by type and reads
 * its fields. The pack dependency structs stand outside the class with their own text and
 * equality, so they can also be used without it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantu/embed/error.hpp"
#include "vantu/fusion/error.hpp"
#include "vantu/query/error.hpp"
#include "vantu/runtime/reply_error.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

// Pack `from` needs pack `requires_`, which is not loaded.
struct MissingPackDependency {
    std::string from;
    // The trailing underscore is needed because `requires` is a C++20 keyword.
    std::string requires_;

    std::string to_string() const;
    bool operator==(const MissingPackDependency&) const = default;
};

struct MissingPackDependencies {
    std::vector<MissingPackDependency> missing;  // in the order found

    std::string to_string() const;
    // Compares element by element, so the same missing pairs found in another order are unequal.
    bool operator==(const MissingPackDependencies&) const = default;
};

struct CircularPackDependency {
    std::vector<std::string> cycle;  // pack names along the cycle, in order

    std::string to_string() const;
    // The starting point counts: a cycle listed as a, b differs from one listed as b, a, though
    // both describe the same loop.
    bool operator==(const CircularPackDependency&) const = default;
};

// The runtime's error: returned by verb dispatch, runtime operations, the
// pack loader and pack handlers; its text becomes the reply's message.
// Each variant is one payload type; wrapped errors are their own type.
class RuntimeError {
public:
    // Values are positions in `Payload`, counted from 0: a `NotFound` payload has index 3, and the
    // fourth enumerator is `NotFound`. Add, remove or move an entry in both lists together; a
    // mismatch still compiles but makes `kind()` report the wrong variant.
    enum class Kind : std::uint8_t {
        Storage,
        Sqlite,
        Query,
        NotFound,
        InvalidInput,
        Unconfigured,
        UnknownModel,
        Embedding,
        Ambiguous,
        Fusion,
        Internal,
        MissingPackDependency,
        MissingPackDependencies,
        CircularPackDependency,
        PackRedeclared,
        VerbCollision,
        PermissionDenied,
        Vantu,
        NamespaceMismatch,
        AmbiguousPrefix,
        CrossBackendMergeUnsupported,
        UnknownRemote,
        RemoteCacheMissing,
        AmbiguousId,
        CrossNamespaceWrite,
        RemoteFetchError,
        WriteBudgetExceeded,
    };

    struct NotFound {
        std::string what;
    };
    struct InvalidInput {
        std::string text;
    };
    struct Unconfigured {
        std::string setting;
    };
    struct UnknownModel {
        std::string name;
    };
    struct Ambiguous {
        std::string text;
    };
    struct Internal {
        std::string text;
    };
    struct PackRedeclared {
        std::string name;
        std::uint64_t first_idx;
        std::uint64_t second_idx;
    };
    struct VerbCollision {
        std::string verb;
        std::string first_pack;
        std::string second_pack;
    };
    struct PermissionDenied {
        std::string verb;
        std::string reason;
    };
    struct NamespaceMismatch {
        Uuid id;
    };
    // Keeps the matching identifiers themselves, whereas `AmbiguousId` keeps only a count.
    struct AmbiguousPrefix {
        std::string prefix;
        std::vector<Uuid> matches;
    };
    struct CrossBackendMergeUnsupported {
        Uuid into_id;
        Uuid from_id;
        std::string into_backend;
        std::string from_backend;
    };
    struct UnknownRemote {
        std::string name;
    };
    struct RemoteCacheMissing {
        std::string remote;
        // Underscored because `namespace` is a keyword.
        std::string namespace_;
    };
    struct AmbiguousId {
        std::string id;
        std::uint64_t count;
    };
    struct CrossNamespaceWrite {
        std::string namespace_;
    };
    struct RemoteFetchError {
        std::string remote;
        std::string message;
    };
    struct WriteBudgetExceeded {
        std::uint64_t max_new_entries;
        std::uint64_t attempted_new_entries;
    };

    // Alternatives in the order of `Kind`.
    using Payload =
        std::variant<StorageError, DbError, QueryError, NotFound, InvalidInput, Unconfigured, UnknownModel, EmbedError,
                     Ambiguous, FusionError, Internal, MissingPackDependency, MissingPackDependencies,
                     CircularPackDependency, PackRedeclared, VerbCollision, PermissionDenied, VantuError,
                     NamespaceMismatch, AmbiguousPrefix, CrossBackendMergeUnsupported, UnknownRemote,
                     RemoteCacheMissing, AmbiguousId, CrossNamespaceWrite, RemoteFetchError, WriteBudgetExceeded>;

    // Any payload converts: `return std::unexpected(RuntimeError(storage_error));`
    template <class V>
    requires std::is_constructible_v<Payload, V&&> &&
        (!std::is_same_v<std::remove_cvref_t<V>, RuntimeError>)RuntimeError(V&& v)
        : payload_(std::forward<V>(v)) {}

    // Each factory returns a payload struct, which the non-explicit constructor template converts
    // to the error on return.
    static RuntimeError not_found(std::string what) { return NotFound{std::move(what)}; }
    static RuntimeError invalid_input(std::string text) { return InvalidInput{std::move(text)}; }
    static RuntimeError unconfigured(std::string setting) { return Unconfigured{std::move(setting)}; }
    static RuntimeError unknown_model(std::string name) { return UnknownModel{std::move(name)}; }
    static RuntimeError ambiguous(std::string text) { return Ambiguous{std::move(text)}; }
    static RuntimeError internal(std::string text) { return Internal{std::move(text)}; }
    static RuntimeError permission_denied(std::string verb, std::string reason) {
        return PermissionDenied{std::move(verb), std::move(reason)};
    }

    // No kind is stored separately, so it cannot disagree with the payload; the cast relies on
    // both lists having the same order.
    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    // The reference points into this error and must not outlive it.
    const Payload& payload() const { return payload_; }

    // The payload when it is of type T, else null.
    template <class T>
    const T* get() const {
        // Does not throw on another type. T must occur exactly once among the alternatives or the
        // call fails to compile, and the pointer is valid only while this error lives unchanged.
        return std::get_if<T>(&payload_);
    }

    std::string to_string() const;
    // Variant name and its fields.
    std::string debug() const;

private:
    Payload payload_;
};

}  // namespace vantu
