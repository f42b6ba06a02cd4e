/*
 * Represents a failure as one of several kinds, each a small struct with its own data, held in a
 * variant. A kind converts implicitly to the error, so a function can return the struct itself.
 * Callers test the kind with `is`, read its fields from `value`, or ask for display text.
 */
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantu {

// Failure of building, searching or restoring an approximate-nearest-neighbour
// graph index.
struct VamanaError {
    struct DimensionMismatch {
        std::size_t expected = 0;
        std::size_t got = 0;
        bool operator==(const DimensionMismatch&) const = default;
    };
    struct EmptyInput {
        bool operator==(const EmptyInput&) const = default;
    };
    struct InvalidConfig {
        std::string message;
        bool operator==(const InvalidConfig&) const = default;
    };
    struct InvalidIndexFile {
        std::string message;
        bool operator==(const InvalidIndexFile&) const = default;
    };
    struct TooManyVectors {
        std::size_t count = 0;
        bool operator==(const TooManyVectors&) const = default;
    };
    // An operating-system input/output error.
    struct Io {
        std::error_code code;
        bool operator==(const Io&) const = default;
    };
    struct NonFinite {
        std::string context;  // which list was scanned, e.g. "build vectors"
        std::string detail;   // "index {position}: {value}"
        bool operator==(const NonFinite&) const = default;
    };

    using Variant =
        std::variant<DimensionMismatch, EmptyInput, InvalidConfig, InvalidIndexFile, TooManyVectors, Io, NonFinite>;

    Variant value;

    // Left implicit so that `return InvalidConfig{...}` works, as the two helpers below do. The
    // constraint keeps out types the variant cannot be built from.
    template <class V>
    requires std::is_constructible_v<Variant, V&&> VamanaError(V&& v) : value(std::forward<V>(v)) {}

    static VamanaError invalid_config(std::string message) { return InvalidConfig{std::move(message)}; }
    static VamanaError invalid_index_file(std::string message) { return InvalidIndexFile{std::move(message)}; }

    // A type that is not among the alternatives fails to compile instead of giving false.
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    // Display text, e.g. "invalid index file: self-loop at node 5".
    std::string to_string() const;

    // Compares the kind first and then its fields, which is why each alternative needs its own
    // `operator==`, even the empty one.
    bool operator==(const VamanaError&) const = default;
};

}  // namespace vantu
