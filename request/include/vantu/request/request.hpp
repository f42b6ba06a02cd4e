#pragma once

// The request language: the text of one `request` call parsed into a single
// operation, a parallel batch or a chain of steps.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantu {

// A reference to the previous chain step's result; `path` is empty for the
// whole result (see path.hpp for its syntax).
struct PrevRef {
    std::string path;
    bool operator==(const PrevRef&) const = default;
};

struct ArgValue;
struct ArgEntry;
using ArgList = std::vector<ArgValue>;
using ArgMap = std::vector<ArgEntry>;  // pairs in written order, duplicates kept

// One argument value. Array and object literals that hold no reference at any
// depth are always plain JSON; List and Map exist only around references.
struct ArgValue {
    enum class Kind : std::uint8_t { Json, PrevRef, List, Map };
    std::variant<nlohmann::json, PrevRef, ArgList, ArgMap> value;

    static ArgValue json(nlohmann::json j);
    static ArgValue prev(std::string path);
    static ArgValue list(ArgList items);
    static ArgValue map(ArgMap entries);

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // True when a reference appears anywhere inside.
    bool holds_prev() const { return kind() != Kind::Json; }

    const nlohmann::json* as_json() const { return std::get_if<nlohmann::json>(&value); }
    const PrevRef* as_prev() const { return std::get_if<PrevRef>(&value); }
    const ArgList* as_list() const { return std::get_if<ArgList>(&value); }
    const ArgMap* as_map() const { return std::get_if<ArgMap>(&value); }

    friend bool operator==(const ArgValue& a, const ArgValue& b);
};

struct ArgEntry {
    std::string key;
    ArgValue value;
    friend bool operator==(const ArgEntry& a, const ArgEntry& b);
};

struct RequestOp {
    std::string verb;
    std::map<std::string, ArgValue> args;  // ordered by name, byte-wise
};

enum class RequestMode : std::uint8_t { Single = 0, Parallel = 1, Chain = 2 };

struct ParsedRequest {
    std::vector<RequestOp> ops;  // in written order, never empty
    RequestMode mode = RequestMode::Single;
};

// Most operations a batch, a chain or a JSON array may hold.
inline constexpr std::size_t kMaxRequestOps = 100;
// Deepest nesting of array and object values a request may carry.
inline constexpr std::size_t kMaxRequestNesting = 128;

// Why a request text was refused. Positions count characters (Unicode scalar
// values) of the trimmed request text from 0.
struct RequestError {
    enum class Kind : std::uint8_t {
        Empty,
        TooManyOps,
        Expected,
        UnexpectedEnd,
        InvalidIdentifier,
        DuplicateArgument,
        InvalidValue,
        InvalidJsonForm,
        UnterminatedString,
        UnclosedBracket,
        PrevOutsideChain,
        PrevInJsonForm,
        MixedSeparators,
        EmptyBatch,
        NestedVerb,
        ReservedArgument,
    };

    Kind kind = Kind::Empty;
    std::size_t position = 0;  // Expected, InvalidIdentifier, InvalidValue, PrevOutsideChain, NestedVerb
    std::size_t count = 0;     // TooManyOps
    std::size_t max = 0;       // TooManyOps
    // Expected and UnexpectedEnd: the expected text; DuplicateArgument,
    // PrevInJsonForm, ReservedArgument: the argument name; InvalidValue,
    // InvalidJsonForm: the message.
    std::string text;
    std::string verb;    // ReservedArgument
    char32_t found = 0;  // Expected: the character found; UnclosedBracket: the bracket

    std::string to_string() const;
    bool operator==(const RequestError&) const = default;
};

std::expected<ParsedRequest, RequestError> parse_request(std::string_view text);

// The error's display text, sent unchanged as the protocol error message.
std::string display_request_error(const RequestError& error);

}  // namespace vantu
