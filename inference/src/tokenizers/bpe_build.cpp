#include <algorithm>

#include "tokenizers/bpe_tables.hpp"
#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// Well-known special texts taken from the vocabulary, in this order.
constexpr std::string_view kWellKnownSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<pad>",
                                                   "<|pad|>",       "<bos>",        "<eos>",      "<unk>"};

InferenceError bpe_build_fail(std::string message) { return InferenceError::tokenizer(std::move(message)); }

// Up to two whitespace-separated words of `text`.
std::vector<std::string_view> first_two_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size() && words.size() < 2) {
        std::size_t next = pos;
        if (is_unicode_whitespace(decode_utf8(text, next))) {
            pos = next;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size()) {
            next = pos;
            if (is_unicode_whitespace(decode_utf8(text, next))) break;
            pos = next;
        }
        words.push_back(text.substr(start, pos - start));
    }
    return words;
}

bool qualifies_as_regex_split(const JsonValue& value) {
    const JsonValue* type = value.find("type");
    if (type == nullptr || type->as_string() == nullptr) return false;
    if (*type->as_string() == "Split") {
        const JsonValue* pattern = value.find("pattern");
        return pattern != nullptr && pattern->as_object() != nullptr && pattern->find("Regex") != nullptr;
    }
    if (*type->as_string() == "Sequence") {
        const JsonValue* list = value.find("pretokenizers");
        if (list == nullptr || list->as_array() == nullptr) return false;
        return std::ranges::any_of(*list->as_array(), qualifies_as_regex_split);
    }
    return false;
}

std::expected<MergeList, InferenceError> read_json_merges(const JsonValue& value) {
    const auto* entries = value.as_array();
    if (entries == nullptr) return std::unexpected(bpe_build_fail("expected tokenizer.json model.merges array"));
    MergeList merges;
    merges.reserve(entries->size());
    for (const JsonValue& entry : *entries) {
        if (const auto* text = entry.as_string()) {
            const auto words = first_two_words(*text);
            if (words.size() < 2) return std::unexpected(bpe_build_fail("invalid merge entry " + quoted_text(*text)));
            merges.emplace_back(words[0], words[1]);
        } else if (const auto* pair = entry.as_array(); pair != nullptr && pair->size() == 2) {
            const auto* left = (*pair)[0].as_string();
            if (left == nullptr) return std::unexpected(bpe_build_fail("invalid merge left operand"));
            const auto* right = (*pair)[1].as_string();
            if (right == nullptr) return std::unexpected(bpe_build_fail("invalid merge right operand"));
            merges.emplace_back(*left, *right);
        } else {
            return std::unexpected(bpe_build_fail("unsupported tokenizer.json merge entry"));
        }
    }
    return merges;
}

std::expected<std::shared_ptr<BpeTokenizer::Tables>, InferenceError> build_tables(const TokenMap& vocab,
                                                                                  const MergeList& merges,
                                                                                  const TokenMap& added_tokens) {
    auto ids = build_id_table(vocab);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto t = std::make_shared<BpeTokenizer::Tables>();
    t->id_to_token = std::move(*ids);
    t->vocab = vocab;
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        t->merges[merges[rank].first].insert_or_assign(merges[rank].second, static_cast<std::uint32_t>(rank));
    }
    t->special_tokens = added_tokens;
    if (!vocab.empty()) {
        for (std::string_view text : kWellKnownSpecials) {
            if (const auto it = vocab.find(text); it != vocab.end()) t->special_tokens.emplace(text, it->second);
        }
    }
    std::optional<std::uint32_t> pad = first_known_token_id(vocab, {"<|pad|>", "<pad>", "[PAD]"});
    if (!pad && !t->special_tokens.empty()) pad = first_known_token_id(t->special_tokens, {"<|pad|>", "<pad>"});
    if (!pad) pad = first_known_token_id(vocab, {"<|endoftext|>", "</s>"});
    t->pad_id = pad.value_or(0);
    t->unk_id = first_known_token_id(vocab, {"<unk>", "[UNK]"});
    t->eos_id = first_known_token_id(vocab, {"<eos>", "</s>", "<|endoftext|>"});
    for (const auto& [text, id] : t->special_tokens) {
        if (text.empty()) continue;
        t->special_order.push_back(text);
        t->special_first_byte[static_cast<unsigned char>(text[0])] = true;
    }
    std::ranges::sort(t->special_order, [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return t;
}

// Reads both files before either is parsed.
std::expected<std::pair<std::string, std::string>, InferenceError> read_pair(const std::filesystem::path& first,
                                                                             const std::filesystem::path& second) {
    auto a = read_text_file(first);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = read_text_file(second);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::pair{std::move(*a), std::move(*b)};
}

}  // namespace

MergeList parse_merges_txt(std::string_view text) {
    MergeList merges;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim_unicode_whitespace(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const auto words = first_two_words(line);
        if (words.size() == 2) merges.emplace_back(words[0], words[1]);
    }
    return merges;
}

bool has_split_regex_pre_tokenizer(const JsonValue& document) {
    const JsonValue* pre = document.find("pre_tokenizer");
    return pre != nullptr && qualifies_as_regex_split(*pre);
}

const std::array<char32_t, 256>& byte_to_unicode_table() { return bpe::byte_to_unicode_table(); }

BpeTokenizer::BpeTokenizer(Key, std::shared_ptr<const Tables> tables, std::size_t max_seq_len)
    : tables_(std::move(tables)), max_seq_len_(max_seq_len), word_cache_(WordCache::kDefaultCapacity) {}

BpeTokenizer::~BpeTokenizer() = default;

BpeTokenizer::Result BpeTokenizer::build(const TokenMap& vocab, const MergeList& merges, const TokenMap& added_tokens) {
    auto tables = build_tables(vocab, merges, added_tokens);
    if (!tables) return std::unexpected(std::move(tables.error()));
    return std::make_shared<BpeTokenizer>(Key{}, std::move(*tables), kDefaultMaxSeqLen);
}

BpeTokenizer::Result BpeTokenizer::from_tokenizer_json(std::string_view text) {
    auto document = parse_tokenizer_json(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return from_tokenizer_json(*document);
}

BpeTokenizer::Result BpeTokenizer::from_tokenizer_json(const JsonValue& document) {
    const JsonValue* model = document.as_object() != nullptr ? document.find("model") : nullptr;
    const JsonValue* type = model != nullptr && model->as_object() != nullptr ? model->find("type") : nullptr;
    const std::string* type_text = type != nullptr ? type->as_string() : nullptr;
    if (type_text == nullptr || *type_text != "BPE") {
        return std::unexpected(bpe_build_fail("expected BPE tokenizer.json model type, found " +
                                              quoted_text(type_text ? *type_text : "")));
    }
    const JsonValue* vocab_value = model->find("vocab");
    if (vocab_value == nullptr) return std::unexpected(bpe_build_fail("tokenizer.json missing model.vocab"));
    auto vocab = parse_vocab_object(*vocab_value);
    if (!vocab) return std::unexpected(std::move(vocab.error()));
    const JsonValue* merges_value = model->find("merges");
    if (merges_value == nullptr) return std::unexpected(bpe_build_fail("tokenizer.json missing model.merges"));
    auto merges = read_json_merges(*merges_value);
    if (!merges) return std::unexpected(std::move(merges.error()));

    auto tables = build_tables(*vocab, *merges, parse_added_tokens(document));
    if (!tables) return std::unexpected(std::move(tables.error()));
    Tables& t = **tables;
    if (const JsonValue* unk = lookup_unk_token(document); unk != nullptr && unk->as_string() != nullptr) {
        const auto it = t.vocab.find(*unk->as_string());
        t.unk_id = it != t.vocab.end() ? std::optional(it->second) : std::nullopt;
    }
    const PostProcessorSpecials post = parse_post_processor(document);
    if (post.suffix_slot) {
        t.append_eos = true;
        if (post.suffix_id) t.eos_id = post.suffix_id;
    }
    t.pattern_split = has_split_regex_pre_tokenizer(document);
    return std::make_shared<BpeTokenizer>(Key{}, std::move(*tables), kDefaultMaxSeqLen);
}

BpeTokenizer::Result BpeTokenizer::from_vocab_json(const std::filesystem::path& vocab_path,
                                                   const std::filesystem::path& merges_path) {
    auto files = read_pair(vocab_path, merges_path);
    if (!files) return std::unexpected(std::move(files.error()));
    auto document = parse_tokenizer_json(files->first);
    if (!document) return std::unexpected(std::move(document.error()));
    auto vocab = parse_vocab_object(*document);
    if (!vocab) return std::unexpected(std::move(vocab.error()));
    return build(*vocab, parse_merges_txt(files->second), {});
}

BpeTokenizer::Result BpeTokenizer::from_vocab_txt(const std::filesystem::path& vocab_path,
                                                  const std::filesystem::path& merges_path) {
    auto files = read_pair(vocab_path, merges_path);
    if (!files) return std::unexpected(std::move(files.error()));
    return build(parse_vocab_lines(files->first), parse_merges_txt(files->second), {});
}

std::shared_ptr<BpeTokenizer> BpeTokenizer::with_max_seq_len(std::size_t max_seq_len) const {
    return std::make_shared<BpeTokenizer>(Key{}, tables_, max_seq_len);
}

std::uint32_t BpeTokenizer::pad_id() const { return tables_->pad_id; }
std::optional<std::uint32_t> BpeTokenizer::unk_id() const { return tables_->unk_id; }
std::optional<std::uint32_t> BpeTokenizer::eos_id() const { return tables_->eos_id; }
bool BpeTokenizer::append_eos() const { return tables_->append_eos; }
bool BpeTokenizer::pattern_split() const { return tables_->pattern_split; }
const TokenMap& BpeTokenizer::special_tokens() const { return tables_->special_tokens; }
std::size_t BpeTokenizer::vocab_size() const { return tables_->id_to_token.size(); }

std::optional<std::uint32_t> BpeTokenizer::merge_rank(std::string_view left, std::string_view right) const {
    return bpe::find_rank(tables_->merges, left, right);
}

}  // namespace vantu
