/*
 * Defines the error that embedding calls return as the failure side of std::expected. It wraps a
 * variant of small structs, one per kind of failure, each with just the data that describes it.
 * Callers build it from one of those structs, ask which kind it holds, and turn it into text for
 * display or debugging.
 */
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantu {

// Failure of the embedding services, as callers of an embedding service see it.
struct EmbedError {
    // Several kinds hold nothing but a message. They stay separate types so that the variant can
    // tell them apart.
    struct ModelNotLoaded {
        std::string message;
        bool operator==(const ModelNotLoaded&) const = default;
    };
    struct WrongModelLoaded {
        std::string expected;
        std::string actual;
        bool operator==(const WrongModelLoaded&) const = default;
    };
    struct ModelInitialization {
        std::string message;
        bool operator==(const ModelInitialization&) const = default;
    };
    struct InferenceFailed {
        std::string message;
        bool operator==(const InferenceFailed&) const = default;
    };
    struct TaskFailed {
        std::string message;
        bool operator==(const TaskFailed&) const = default;
    };
    struct InvalidInput {
        std::string message;
        bool operator==(const InvalidInput&) const = default;
    };
    // Both counts are UTF-8 byte lengths.
    struct TextTooLong {
        std::uint64_t length;
        std::uint64_t max;
        bool operator==(const TextTooLong&) const = default;
    };
    struct DimensionMismatch {
        std::uint64_t expected;
        std::uint64_t actual;
        bool operator==(const DimensionMismatch&) const = default;
    };
    struct UnsupportedModel {
        std::string message;
        bool operator==(const UnsupportedModel&) const = default;
    };
    struct Internal {
        std::string message;
        bool operator==(const Internal&) const = default;
    };

    using Variant = std::variant<ModelNotLoaded, WrongModelLoaded, ModelInitialization, InferenceFailed, TaskFailed,
                                 InvalidInput, TextTooLong, DimensionMismatch, UnsupportedModel, Internal>;

    // There is no default constructor, so an error is always made from a chosen kind.
    Variant value;

    // Not explicit, so a struct such as InvalidInput converts to EmbedError by itself. The
    // constraint rejects types the variant cannot be built from.
    template <class V>
    requires std::is_constructible_v<Variant, V&&> EmbedError(V&& v) : value(std::forward<V>(v)) {}

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    // Display text shown to users.
    std::string to_string() const;
    // Variant name with its fields, e.g. TextTooLong { length: 40000, max: 32768 }.
    std::string debug_string() const;

    // The kind counts as well as the fields: TaskFailed and Internal with the same message are not
    // equal.
    bool operator==(const EmbedError&) const = default;
};

}  // namespace vantu
