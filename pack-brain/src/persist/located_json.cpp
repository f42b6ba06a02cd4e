/*
 * Parses JSON text into a tree of nodes with byte offsets and reads typed values out of that tree.
 * The library's parser pulls bytes through counting iterators that update the builder's consumed
 * count, and the builder stamps each node with that count as the events arrive. The readers return
 * a value or a Failure holding a message and an offset, which describe_failure turns into a line
 * and column of the same text. fields, map and variant work on the tree without copying it, so
 * pointers from fields and map are valid only while the node lives.
 */
#include "located_json.hpp"

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vantu/runtime/json_record.hpp"
#include "vantu/types/counting_iterator.hpp"

namespace vantu::brain::located {

using nlohmann::json;

namespace {

// The check in open comes before the push, so 128 nested containers pass and the 129th is refused.
// The limit also bounds to_value, which recurses once per level.
constexpr std::size_t kLocatedMaxDepth = 128;

// Builds the located tree from the library's events.
class LocatedTreeBuilder final : public nlohmann::json_sax<json> {
public:
    // Advanced from outside, by the iterators parse creates, so during an event it tells how far
    // the parser has read.
    std::size_t consumed = 0;
    std::optional<Node> root;
    std::optional<Failure> failure;

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    // JSON text has no binary values; the override exists because the interface demands it.
    bool binary(binary_t&) override { return scalar(json(nullptr)); }

    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The key event comes before the value is read, so the key waits in the innermost container's
    // slot until attach joins the two. In {"a":1} the recorded end is 4, just past the closing
    // quote.
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        key_ends_.back() = consumed;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        if (const auto cut = what.find("] "); what.starts_with("[") && cut != std::string_view::npos)
            what.remove_prefix(cut + 2);
        // The library names its own position; ours is added by the caller.
        if (what.starts_with("parse error at line ")) {
            if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        failure = Failure{std::string(what), position};
        return false;
    }

private:
    // A finished node goes into the innermost open container. With none open it is the whole
    // document, so root stays empty until the outermost value is complete.
    bool attach(Node node) {
        if (stack_.empty()) {
            root = std::move(node);
            return true;
        }
        Node& parent = stack_.back();
        if (parent.kind == Node::Kind::Object) {
            parent.members.push_back(Member{std::move(keys_.back()), key_ends_.back(), std::move(node)});
        } else {
            parent.items.push_back(std::move(node));
        }
        return true;
    }

    bool scalar(json value) {
        Node node;
        node.scalar = std::move(value);
        node.begin = consumed == 0 ? 0 : consumed - 1;
        // The lexer must read the byte after a number to see that it has ended, so this offset can
        // lie one past the last digit.
        node.end = consumed;
        return attach(std::move(node));
    }

    bool open(Node::Kind kind) {
        if (stack_.size() >= kLocatedMaxDepth) {
            failure = Failure{fmt::format("nesting deeper than {} levels", kLocatedMaxDepth), consumed};
            return false;
        }
        Node node;
        node.kind = kind;
        // The event fires once the bracket has been read, so the bracket is the byte before the
        // count. In [[1]] the inner array opens at count 2 and begins at 1.
        node.begin = consumed == 0 ? 0 : consumed - 1;
        stack_.push_back(std::move(node));
        // The three stacks grow and shrink together. Arrays get a key slot too, left unused, so
        // that back() refers to the same container in all of them.
        keys_.emplace_back();
        key_ends_.push_back(0);
        return true;
    }

    bool close() {
        // The container's own entries must be gone before attach runs, because attach takes the
        // top of the stacks as the parent and its waiting key.
        Node node = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        key_ends_.pop_back();
        node.end = consumed;
        return attach(std::move(node));
    }

    std::vector<Node> stack_;
    std::vector<std::string> keys_;
    std::vector<std::size_t> key_ends_;
};

Failure located_invalid_value(const Node& node, std::string_view expected) {
    return Failure{fmt::format("invalid value: {}, expected {}", json_record::describe(node.scalar), expected),
                   at(node)};
}

// An integer scalar within [lo, hi], named `type` in messages.
Read<json> located_integer(const Node& node, std::string_view type, std::int64_t lo, std::uint64_t hi) {
    if (node.kind != Node::Kind::Scalar || !json_record::is_integer(node.scalar))
        return std::unexpected(wrong_type(node, type));
    // The library stores parsed integers without a minus sign as unsigned. Comparing them unsigned
    // keeps values above the int64 maximum from wrapping, and lo needs no check here because every
    // caller passes zero or less.
    if (node.scalar.is_number_unsigned()) {
        if (node.scalar.get<std::uint64_t>() > hi) return std::unexpected(located_invalid_value(node, type));
        return node.scalar;
    }
    const std::int64_t v = node.scalar.get<std::int64_t>();
    // The sign is tested before the cast: -1 turned into uint64 would be 18446744073709551615 and
    // exceed every hi, although it is a valid i32.
    if (v < lo || (v >= 0 && static_cast<std::uint64_t>(v) > hi))
        return std::unexpected(located_invalid_value(node, type));
    return node.scalar;
}

}  // namespace

Read<Node> parse(std::string_view text) {
    LocatedTreeBuilder builder;
    CountingIterator first(text.data(), &builder.consumed);
    CountingIterator last(text.data() + text.size(), &builder.consumed);
    // The final true makes the parser refuse anything but white space after the value.
    const bool ok = json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok || !builder.root) {
        // Set by parse_error or by the depth check in open, which stops the parser without an
        // error event.
        if (builder.failure) return std::unexpected(std::move(*builder.failure));
        return std::unexpected(Failure{"unexpected end of input", text.size()});
    }
    return std::move(*builder.root);
}

std::string describe_failure(std::string_view text, const Failure& failure) {
    // The position is that of the last byte read.
    const std::size_t stop = std::min(failure.at, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i + 1 < stop; ++i) {
        if (text[i] == '\n') ++line, line_start = i + 1;
    }
    return fmt::format("{} at line {} column {}", failure.message, line, stop - line_start);
}

json to_value(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Scalar: return node.scalar;
        case Node::Kind::Object: {
            json out = json::object();
            // Assigning in text order makes the later one win: {"a":1,"a":2} becomes {"a":2}.
            for (const auto& m : node.members) out[m.key] = to_value(m.value);
            return out;
        }
        case Node::Kind::Array: {
            json out = json::array();
            for (const auto& item : node.items) out.push_back(to_value(item));
            return out;
        }
    }
    return nullptr;
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Object: return "map";
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Scalar: break;
    }
    return json_record::describe(node.scalar);
}

Failure wrong_type(const Node& node, std::string_view expected) {
    return Failure{fmt::format("invalid type: {}, expected {}", describe(node), expected), at(node)};
}

// A container is reported just past its opening bracket, not at its end, so a wrong type points to
// where the value starts. For the inner array of [[1]] that is 2.
std::size_t at(const Node& node) { return node.kind == Node::Kind::Scalar ? node.end : node.begin + 1; }

Read<std::vector<const Node*>> fields(const Node& node, std::string_view record, std::span<const FieldSpec> specs) {
    // One slot per spec, in the order of specs. A field given as null has a non-null slot that
    // points to a null node, so callers can tell it from an absent one.
    std::vector<const Node*> slots(specs.size(), nullptr);
    if (node.kind == Node::Kind::Object) {
        for (const Member& m : node.members) {
            std::size_t i = 0;
            while (i < specs.size() && specs[i].name != m.key) ++i;
            if (i == specs.size()) continue;
            if (slots[i] != nullptr)
                return std::unexpected(Failure{fmt::format("duplicate field `{}`", m.key), m.key_end});
            slots[i] = &m.value;
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (specs[i].required && slots[i] == nullptr)
                return std::unexpected(Failure{fmt::format("missing field `{}`", specs[i].name), node.end});
        }
        return slots;
    }
    if (node.kind == Node::Kind::Array) {
        // Becomes the position of the last required field. With required, optional, required,
        // optional it is 3, so arrays of 3 or 4 values pass and 2 fails; an optional field before
        // a required one cannot be left out.
        std::size_t needed = 0;
        for (std::size_t i = 0; i < specs.size(); ++i)
            if (specs[i].required) needed = i + 1;
        const std::size_t n = node.items.size();
        if (n < needed || n > specs.size()) {
            return std::unexpected(
                Failure{fmt::format("invalid length {}, expected struct {} with {} elements", n, record, specs.size()),
                        node.end});
        }
        for (std::size_t i = 0; i < n; ++i) slots[i] = &node.items[i];
        return slots;
    }
    return std::unexpected(wrong_type(node, fmt::format("struct {}", record)));
}

Read<std::string> text(const Node& node) {
    if (!node.is_string()) return std::unexpected(wrong_type(node, "a string"));
    return node.scalar.get<std::string>();
}

Read<double> finite_number(const Node& node) {
    if (node.kind != Node::Kind::Scalar || !node.scalar.is_number()) return std::unexpected(wrong_type(node, "f64"));
    // Integers are accepted and converted, so large ones may be rounded: 9007199254740993 reads as
    // 9007199254740992.
    const double v = node.scalar.get<double>();
    if (!std::isfinite(v)) return std::unexpected(located_invalid_value(node, "a finite f64"));
    return v;
}

Read<std::uint64_t> unsigned64(const Node& node) {
    auto v = located_integer(node, "u64", 0, std::numeric_limits<std::uint64_t>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return v->get<std::uint64_t>();
}

Read<std::uint32_t> unsigned32(const Node& node) {
    auto v = located_integer(node, "u32", 0, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    // The range check has already refused anything above 4294967295, so the cast loses nothing.
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

Read<std::int64_t> signed64(const Node& node) {
    auto v = located_integer(node, "i64", std::numeric_limits<std::int64_t>::min(),
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!v) return std::unexpected(std::move(v.error()));
    return v->get<std::int64_t>();
}

Read<std::int32_t> signed32(const Node& node) {
    auto v = located_integer(node, "i32", std::numeric_limits<std::int32_t>::min(),
                             static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::int32_t>(v->get<std::int64_t>());
}

// The result is an index into names, so callers depend on the order of that list. For an object
// such as {"x":null} an unknown name is reported at the end of the key, not at the object.
Read<std::size_t> variant(const Node& node, std::span<const std::string_view> names) {
    const std::string* name = nullptr;
    std::size_t where = at(node);
    if (node.is_string()) {
        name = &node.scalar.get_ref<const std::string&>();
    } else if (node.kind == Node::Kind::Object && node.members.size() == 1 && node.members[0].value.is_null()) {
        name = &node.members[0].key;
        where = node.members[0].key_end;
    } else {
        return std::unexpected(wrong_type(node, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return i;
    return std::unexpected(
        Failure{fmt::format("unknown variant `{}`, expected {}", *name, json_record::expected_names(names)), where});
}

Read<const std::vector<Member>*> map(const Node& node) {
    if (node.kind != Node::Kind::Object) return std::unexpected(wrong_type(node, "a map"));
    return &node.members;
}

}  // namespace vantu::brain::located
