#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vantu/inference/error.hpp"

// Readers for tokenizer files and the JSON configuration files of a model
// directory: a small JSON reader whose messages name byte offsets, and the
// parts of tokenizer.json that several tokenizers read. Every failure is the
// Tokenizer variant of InferenceError.
namespace vantu {

// One value of a JSON document. Objects are ordered by the keys' bytes,
// each key once (a repeated key keeps its last value).
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() = default;  // null
    explicit JsonValue(bool b) : v_(b) {}
    explicit JsonValue(double n) : v_(n) {}
    explicit JsonValue(std::string s) : v_(std::move(s)) {}
    explicit JsonValue(Array a) : v_(std::move(a)) {}
    explicit JsonValue(Object o) : v_(std::move(o)) {}

    bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
    // Each gives the value when it has that kind, else null.
    const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
    const double* as_number() const noexcept { return std::get_if<double>(&v_); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }

    // Member `key` of an object; null when this is not an object or lacks it.
    const JsonValue* find(std::string_view key) const noexcept;

private:
    std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

// Token text -> token id.
struct TokenTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TokenMap = std::unordered_map<std::string, std::uint32_t, TokenTextHash, std::equal_to<>>;
// Token texts indexed by id; ids without a token hold the empty text.
using IdTable = std::vector<std::string>;

// Special tokens of the single-sequence template of a tokenizer.json
// post-processor: whether there is one before / after the sequence, and its id.
struct PostProcessorSpecials {
    bool prefix_slot = false;
    std::optional<std::uint32_t> prefix_id;
    bool suffix_slot = false;
    std::optional<std::uint32_t> suffix_id;

    bool operator==(const PostProcessorSpecials&) const = default;
};

// Reads a whole JSON document.
std::expected<JsonValue, InferenceError> parse_tokenizer_json(std::string_view bytes);

// A token id is a non-negative number without fraction that fits 32 bits.
std::optional<std::uint32_t> json_token_id(const JsonValue& value);

// A vocabulary object (token -> id).
std::expected<TokenMap, InferenceError> parse_vocab_object(const JsonValue& value);

// Table of token texts by id, one slot past the largest id.
std::expected<IdTable, InferenceError> build_id_table(const TokenMap& tokens);

// Id of the first candidate the map holds.
std::optional<std::uint32_t> first_known_token_id(const TokenMap& tokens, std::span<const std::string_view> candidates);
std::optional<std::uint32_t> first_known_token_id(const TokenMap& tokens,
                                                  std::initializer_list<std::string_view> candidates);

// The root's `added_tokens` (content -> id); never fails.
TokenMap parse_added_tokens(const JsonValue& root);

// The special tokens of the root's post-processor; never fails.
PostProcessorSpecials parse_post_processor(const JsonValue& root);

// The value under `unk_token` in the root's `model` object, or null.
const JsonValue* lookup_unk_token(const JsonValue& root);

// Token map of a one-token-per-line vocabulary (vocab.txt): the id of a
// token is its 0-based line number, empty lines included; line ends ("\n",
// "\r\n") and trailing "\r" are removed, nothing else; a token on several
// lines keeps its last line.
TokenMap parse_vocab_lines(std::string_view text);

// Whole file as UTF-8 text; "failed to read {path}: {reason}" otherwise.
std::expected<std::string, InferenceError> read_text_file(const std::filesystem::path& path);

}  // namespace vantu
