/*
 * Builds query errors by kind and renders them as text with a prefix for that kind.
 */
#include "vantu/query/error.hpp"

#include <utility>

namespace vantu {

// The only factory that takes a position. The others store 0, which to_string does not print.
QueryError QueryError::parse(std::uint64_t position, std::string message) {
    return {Kind::Parse, position, std::move(message)};
}
QueryError QueryError::compile(std::string text) { return {Kind::Compile, 0, std::move(text)}; }
QueryError QueryError::validation(std::string text) { return {Kind::Validation, 0, std::move(text)}; }
QueryError QueryError::unsupported(std::string text) { return {Kind::Unsupported, 0, std::move(text)}; }
QueryError QueryError::invalid_input(std::string text) { return {Kind::InvalidInput, 0, std::move(text)}; }

std::string QueryError::to_string() const {
    switch (kind) {
        case Kind::Parse: return "parse error at position " + std::to_string(position) + ": " + message;
        case Kind::Compile: return "compile error: " + message;
        case Kind::Validation: return "validation error: " + message;
        case Kind::Unsupported: return "unsupported feature: " + message;
        case Kind::InvalidInput: return "invalid input: " + message;
    }
    // Reached only if kind holds a value outside the enumerators handled above. The bare message
    // is then returned without a prefix.
    return message;
}

}  // namespace vantu
