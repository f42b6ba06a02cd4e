/*
 * Reads the data that tokenizers are built from: vocabularies as JSON objects or lines of text,
 * added tokens, post-processor templates and whole files. Vocabulary errors stop the load with a
 * message, whereas malformed added tokens and template parts are passed over. build_id_table then
 * inverts a token map into a table indexed by id.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// Ids this far apart from a real vocabulary would only make the id table
// huge; a file that asks for them is refused instead of exhausting memory.
constexpr std::uint32_t kMaxTableId = 1u << 24;

std::unexpected<InferenceError> tokenizer_files_fail(std::string message) {
    return std::unexpected(InferenceError::tokenizer(std::move(message)));
}

}  // namespace

std::optional<std::uint32_t> json_token_id(const JsonValue& value) {
    const double* n = value.as_number();
    // Written as !(n >= 0) so that NaN is refused along with negative numbers. The upper bound is
    // 2^32 and has to be tested before the cast, which is undefined for values out of range. 3.0
    // gives 3, while 3.5 gives nothing.
    if (!n || !(*n >= 0) || std::floor(*n) != *n || *n >= 4294967296.0) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::expected<TokenMap, InferenceError> parse_vocab_object(const JsonValue& value) {
    const JsonValue::Object* object = value.as_object();
    if (!object) return tokenizer_files_fail("expected JSON object for vocabulary");
    TokenMap tokens;
    tokens.reserve(object->size());
    for (const auto& [key, item] : *object) {
        const auto id = json_token_id(item);
        if (!id) return tokenizer_files_fail("invalid non-integer token id for " + key);
        tokens.emplace(key, *id);
    }
    return tokens;
}

std::expected<IdTable, InferenceError> build_id_table(const TokenMap& tokens) {
    std::uint32_t largest = 0;
    for (const auto& [text, id] : tokens) {
        // Checked for each token before the table is allocated, since the largest id alone sets
        // its size.
        if (id >= kMaxTableId)
            return tokenizer_files_fail("token id " + std::to_string(id) + " for " + text + " is too large");
        largest = std::max(largest, id);
    }
    // Ids may have gaps: 0 and 2 give three entries, of which entry 1 keeps its default. An empty
    // map still gives a table of one entry.
    IdTable table(tokens.empty() ? 1 : std::size_t{largest} + 1);
    std::vector<bool> taken(table.size(), false);
    for (const auto& [text, id] : tokens) {
        // An id can stand for one text only; without this test the later token would silently
        // replace the earlier.
        if (taken[id]) return tokenizer_files_fail("duplicate token id " + std::to_string(id) + " for " + text);
        taken[id] = true;
        table[id] = text;
    }
    return table;
}

std::optional<std::uint32_t> first_known_token_id(const TokenMap& tokens,
                                                  std::span<const std::string_view> candidates) {
    // The order of the candidates sets the priority, not their ids or places in the vocabulary.
    for (const std::string_view candidate : candidates) {
        if (auto it = tokens.find(candidate); it != tokens.end()) return it->second;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> first_known_token_id(const TokenMap& tokens,
                                                  std::initializer_list<std::string_view> candidates) {
    return first_known_token_id(tokens, std::span<const std::string_view>(candidates.begin(), candidates.size()));
}

TokenMap parse_added_tokens(const JsonValue& root) {
    TokenMap tokens;
    const JsonValue* list = root.find("added_tokens");
    if (!list || !list->as_array()) return tokens;
    for (const JsonValue& element : *list->as_array()) {
        const JsonValue* content = element.find("content");
        const JsonValue* id = element.find("id");
        if (!content || !content->as_string() || !id) continue;
        const auto token_id = json_token_id(*id);
        if (!token_id) continue;
        // When a text is listed twice the later entry wins.
        tokens.insert_or_assign(*content->as_string(), *token_id);
    }
    return tokens;
}

namespace {

bool has_type(const JsonValue& value, std::string_view type) {
    const JsonValue* t = value.find("type");
    return t && t->as_string() && *t->as_string() == type;
}

// The first id of a special token named in a template.
std::optional<std::uint32_t> special_token_id(const JsonValue* special_tokens, const std::string& name) {
    if (!special_tokens) return std::nullopt;
    const JsonValue* entry = special_tokens->find(name);
    if (!entry) return std::nullopt;
    const JsonValue* ids = entry->find("ids");
    if (!ids || !ids->as_array() || ids->as_array()->empty()) return std::nullopt;
    // A token may list several ids, of which the first is taken. An entry that is missing, empty
    // or not a valid id gives nothing.
    return json_token_id(ids->as_array()->front());
}

}  // namespace

PostProcessorSpecials parse_post_processor(const JsonValue& root) {
    PostProcessorSpecials out;
    const JsonValue* processor = root.find("post_processor");
    if (!processor || !processor->as_object()) return out;
    // Accepts a template on its own or the first one inside a Sequence. For the latter, processor
    // is moved to the inner element, so the code below handles both alike. Other kinds return with
    // nothing set.
    if (!has_type(*processor, "TemplateProcessing")) {
        if (!has_type(*processor, "Sequence")) return out;
        const JsonValue* list = processor->find("processors");
        if (!list || !list->as_array()) return out;
        const auto& items = *list->as_array();
        auto it = std::find_if(items.begin(), items.end(), [](const JsonValue& item) {
            return item.as_object() && has_type(item, "TemplateProcessing");
        });
        if (it == items.end()) return out;
        processor = &*it;
    }
    const JsonValue* single = processor->find("single");
    if (!single || !single->as_array()) return out;
    const JsonValue* special_tokens = processor->find("special_tokens");
    // Divides the template into what stands before the text and what stands after it. For CLS,
    // Sequence, SEP the first token fills the prefix and the last the suffix.
    bool sequence_passed = false;
    for (const JsonValue& element : *single->as_array()) {
        if (const JsonValue* special = element.find("SpecialToken")) {
            (sequence_passed ? out.suffix_slot : out.prefix_slot) = true;
            const JsonValue* id = special->find("id");
            // The slot is already marked by now, so a caller can tell a token whose id is unknown
            // from a side that has no token. With several special tokens on one side, the last one
            // that has a name decides the id.
            if (id && id->as_string()) {
                (sequence_passed ? out.suffix_id : out.prefix_id) = special_token_id(special_tokens, *id->as_string());
            }
        } else if (element.find("Sequence")) {
            sequence_passed = true;
        }
    }
    return out;
}

// The result points into root and is valid only as long as root. It may be null or hold something
// other than a string, so callers must check.
const JsonValue* lookup_unk_token(const JsonValue& root) {
    const JsonValue* model = root.find("model");
    return model ? model->find("unk_token") : nullptr;
}

TokenMap parse_vocab_lines(std::string_view text) {
    TokenMap vocab;
    std::uint32_t line = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view token = text.substr(pos, end - pos);
        while (token.ends_with('\r')) token.remove_suffix(1);
        // The id is the line number from 0, and blank lines count as well: "a", an empty line and
        // "b" give "b" the id 2. A repeated token keeps its last line but still uses up a number,
        // so later ids do not shift. A newline at the very end adds no token.
        vocab.insert_or_assign(std::string(token), line++);
        pos = end + 1;
    }
    return vocab;
}

std::expected<std::string, InferenceError> read_text_file(const std::filesystem::path& path) {
    auto failure = [&](const std::string& reason) {
        return tokenizer_files_fail("failed to read " + path.string() + ": " + reason);
    };
    // Cleared so that a failure message cannot come from an earlier call.
    errno = 0;
    // The deleter closes the file on each way out, including the early error returns.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return failure(std::generic_category().message(errno));
    std::string text;
    char buffer[1 << 16];
    while (true) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, n);
        // A short read means the end or an error, and ferror below tells the two apart. A file
        // that exactly fills the buffer takes one more read, which returns 0.
        if (n < sizeof buffer) break;
    }
    if (std::ferror(file.get())) return failure(std::generic_category().message(errno));
    // Checked on the joined text, because a character may lie across two buffer reads.
    if (!is_valid_utf8(text)) return failure("stream did not contain valid UTF-8");
    return text;
}

}  // namespace vantu
