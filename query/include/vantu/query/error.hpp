#pragma once

#include <cstdint>
#include <string>

namespace vantu {

// Error of the graph query languages: the GQL and SPARQL parsers and their
// compiler to SQL. Parsers produce only `Parse`; the compiler the others.
struct QueryError {
    enum class Kind { Parse, Compile, Validation, Unsupported, InvalidInput };

    Kind kind = Kind::Parse;
    // Character index (Unicode scalar values) into the trimmed query text;
    // meaningful for `Parse` only.
    std::uint64_t position = 0;
    std::string message;

    static QueryError parse(std::uint64_t position, std::string message);
    static QueryError compile(std::string text);
    static QueryError validation(std::string text);
    static QueryError unsupported(std::string text);
    static QueryError invalid_input(std::string text);

    std::string to_string() const;

    bool operator==(const QueryError&) const = default;
};

}  // namespace vantu
