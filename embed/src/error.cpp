/*
 * Turns an `EmbedError` into text in two forms: a sentence for messages and a structured form that
 * shows the kind of error and its fields. Both visit the same variant with one lambda per kind, so
 * a new kind without a matching lambda in each method does not compile. Neither method changes the
 * error.
 */
#include "vantu/embed/error.hpp"

#include <string>
#include <type_traits>

#include "vantu/types/overload.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

// The stored message follows a fixed lead-in unchanged, without quoting. A length of 40000 against
// a maximum of 32768 reads "text too long: 40000 chars exceeds maximum 32768 chars".
std::string EmbedError::to_string() const {
    using E = EmbedError;
    // `std::visit` needs one return type from all lambdas. Joining a literal with a `std::string`
    // gives that type, while a lambda returning a bare literal would break the build.
    return std::visit(Overload{
                          [](const E::ModelNotLoaded& e) { return "model not loaded: " + e.message; },
                          [](const E::WrongModelLoaded& e) {
                              return "wrong model loaded: expected " + e.expected + ", got " + e.actual;
                          },
                          [](const E::ModelInitialization& e) { return "model initialization failed: " + e.message; },
                          [](const E::InferenceFailed& e) { return "embedding inference failed: " + e.message; },
                          [](const E::TaskFailed& e) { return "task execution failed: " + e.message; },
                          [](const E::InvalidInput& e) { return "invalid input: " + e.message; },
                          [](const E::TextTooLong& e) {
                              return "text too long: " + std::to_string(e.length) + " chars exceeds maximum " +
                                     std::to_string(e.max) + " chars";
                          },
                          [](const E::DimensionMismatch& e) {
                              return "dimension mismatch: expected " + std::to_string(e.expected) + ", got " +
                                     std::to_string(e.actual);
                          },
                          [](const E::UnsupportedModel& e) { return "model not supported: " + e.message; },
                          [](const E::Internal& e) { return "internal error: " + e.message; },
                      },
                      value);
}

// Text fields pass through `quoted_text` and numbers are written bare. Kinds with a single message
// use the form Name(...), and kinds with two fields name them in braces.
std::string EmbedError::debug_string() const {
    using E = EmbedError;
    return std::visit(
        Overload{
            [](const E::ModelNotLoaded& e) { return "ModelNotLoaded(" + quoted_text(e.message) + ")"; },
            [](const E::WrongModelLoaded& e) {
                return "WrongModelLoaded { expected: " + quoted_text(e.expected) +
                       ", actual: " + quoted_text(e.actual) + " }";
            },
            [](const E::ModelInitialization& e) { return "ModelInitialization(" + quoted_text(e.message) + ")"; },
            [](const E::InferenceFailed& e) { return "InferenceFailed(" + quoted_text(e.message) + ")"; },
            [](const E::TaskFailed& e) { return "TaskFailed(" + quoted_text(e.message) + ")"; },
            [](const E::InvalidInput& e) { return "InvalidInput(" + quoted_text(e.message) + ")"; },
            [](const E::TextTooLong& e) {
                return "TextTooLong { length: " + std::to_string(e.length) + ", max: " + std::to_string(e.max) + " }";
            },
            [](const E::DimensionMismatch& e) {
                // An expected 384 and an actual 768 give "DimensionMismatch { expected: 384,
                // actual: 768 }".
                return "DimensionMismatch { expected: " + std::to_string(e.expected) +
                       ", actual: " + std::to_string(e.actual) + " }";
            },
            [](const E::UnsupportedModel& e) { return "UnsupportedModel(" + quoted_text(e.message) + ")"; },
            [](const E::Internal& e) { return "Internal(" + quoted_text(e.message) + ")"; },
        },
        value);
}

}  // namespace vantu
