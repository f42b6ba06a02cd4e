/*
 * Carries one failure as a tagged value, so callers can branch on its kind and still read that
 * kind's own details. A function returns one of the nested structs, the converting constructor
 * wraps it in the variant, and the caller tests it with `is` or turns it into text with
 * `to_string`. A new kind must also be listed in `Variant`, or neither wrapping nor testing it
 * compiles.
 */
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantu {

// Failure of everything below the embedding services: model files and their
// download, weights, tokenizers and forward passes.
struct InferenceError {
    struct ModelNotFound {
        std::string message;
        bool operator==(const ModelNotFound&) const = default;
    };
    struct UnsupportedModel {
        std::string message;
        bool operator==(const UnsupportedModel&) const = default;
    };
    struct InvalidSafetensors {
        std::string message;
        bool operator==(const InvalidSafetensors&) const = default;
    };
    struct MissingTensor {
        std::string name;
        bool operator==(const MissingTensor&) const = default;
    };
    // Equality depends on the order and number of dimensions: {2, 3} differs from both {3, 2} and
    // {2, 3, 1}.
    struct ShapeMismatch {
        std::string name;
        std::vector<std::uint64_t> expected;
        std::vector<std::uint64_t> got;
        bool operator==(const ShapeMismatch&) const = default;
    };
    struct Tokenizer {
        std::string message;
        bool operator==(const Tokenizer&) const = default;
    };
    struct Download {
        std::string message;
        bool operator==(const Download&) const = default;
    };
    struct ChecksumMismatch {
        std::string file;
        std::string expected;
        std::string got;
        bool operator==(const ChecksumMismatch&) const = default;
    };
    // An operating-system input/output error.
    struct Io {
        // Compared by category as well as number, so the same number from two categories is
        // unequal.
        std::error_code code;
        bool operator==(const Io&) const = default;
    };
    struct Inference {
        std::string message;
        bool operator==(const Inference&) const = default;
    };
    struct InvalidInput {
        std::string message;
        bool operator==(const InvalidInput&) const = default;
    };
    struct PrefixCache {
        std::string message;
        bool operator==(const PrefixCache&) const = default;
    };

    using Variant = std::variant<ModelNotFound, UnsupportedModel, InvalidSafetensors, MissingTensor, ShapeMismatch,
                                 Tokenizer, Download, ChecksumMismatch, Io, Inference, InvalidInput, PrefixCache>;

    Variant value;

    // Implicit on purpose of use: `return Tokenizer{...}` converts directly. The constraint keeps
    // this template from taking over copies of InferenceError itself, which no alternative can be
    // built from.
    template <class V>
    requires std::is_constructible_v<Variant, V&&> InferenceError(V&& v) : value(std::forward<V>(v)) {}

    static InferenceError tokenizer(std::string message) { return Tokenizer{std::move(message)}; }

    // V must be exactly one of the listed alternatives; another type fails to compile rather than
    // giving false.
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    // Display text, e.g. "Tokenizer error: vocab.txt is empty".
    std::string to_string() const;

    bool operator==(const InferenceError&) const = default;
};

}  // namespace vantu
