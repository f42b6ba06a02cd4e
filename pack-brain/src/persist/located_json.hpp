// JSON text read into a tree that keeps what typed record readers need and a
// value does not: every member of an object in text order (a key given twice
// stays twice) and the byte offset where each value, and each member's key,
// ends. Record readers report their failures at such an offset as
// "{message} at line {L} column {C}".
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantu::brain::located {

struct Member;

struct Node {
    enum class Kind { Scalar, Object, Array };
    Kind kind = Kind::Scalar;
    nlohmann::json scalar;  // Scalar only
    std::vector<Member> members;
    std::vector<Node> items;
    std::size_t begin = 0;  // offset of the first byte ('{' or '[' for containers)
    std::size_t end = 0;    // offset just past the last byte read for the value

    bool is_string() const { return kind == Kind::Scalar && scalar.is_string(); }
    bool is_null() const { return kind == Kind::Scalar && scalar.is_null(); }
};

struct Member {
    std::string key;
    std::size_t key_end = 0;
    Node value;
};

struct Failure {
    std::string message;
    std::size_t at = 0;  // offset just past the byte where reading stopped
};

template <class T>
using Read = std::expected<T, Failure>;

// Parses one JSON value (white space around it allowed; nesting up to 128
// levels). A syntax failure carries the JSON library's message.
Read<Node> parse(std::string_view text);

// "{message} at line {L} column {C}" for a failure in `text`.
std::string describe_failure(std::string_view text, const Failure& failure);

// The node as a JSON value (a repeated key keeps its later value).
nlohmann::json to_value(const Node& node);

// "map", "sequence" or the value reader's description of a scalar.
std::string describe(const Node& node);
// "invalid type: {describe}, expected {expected}" at the node.
Failure wrong_type(const Node& node, std::string_view expected);
// Where a failure about the node as a whole is reported.
std::size_t at(const Node& node);

struct FieldSpec {
    std::string_view name;
    bool required = true;
};

// Reads a record's fields from an object (any order; unknown keys skipped;
// a repeated field fails with "duplicate field `x`"; the first absent
// required field in declared order fails with "missing field `x`") or from
// an array of its values in declared order, which may leave off only
// optional trailing fields. Anything else fails as a wrong type expecting
// "struct {name}". Slots are null for absent fields.
Read<std::vector<const Node*>> fields(const Node& node, std::string_view record, std::span<const FieldSpec> specs);

// Typed scalar readers.
Read<std::string> text(const Node& node);
Read<double> finite_number(const Node& node);  // any JSON number, finite
Read<std::uint64_t> unsigned64(const Node& node);
Read<std::uint32_t> unsigned32(const Node& node);
Read<std::int64_t> signed64(const Node& node);
Read<std::int32_t> signed32(const Node& node);
// A name among `names` given as a string or as an object whose only member is
// the name with a null value; otherwise "unknown variant `x`, expected ...".
Read<std::size_t> variant(const Node& node, std::span<const std::string_view> names);
// The members of an object (a wrong type expects "a map").
Read<const std::vector<Member>*> map(const Node& node);

}  // namespace vantu::brain::located
