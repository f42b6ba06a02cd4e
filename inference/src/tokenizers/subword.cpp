/*
 * Builds WordPiece tokenizers from a plain vocabulary list, a tokenizer.json or ready token maps.
 * The text and JSON routes reduce their input to a vocabulary, an added-token map and options,
 * then end in wordpiece_from_vocab, which does the checking and builds the tries. The result is a
 * block of Tables that is filled once, then held as const and shared by the tokenizers derived
 * from it. Failures come back as InferenceError values and the first one stops the build.
 */
#include <algorithm>

#include "subword_internal.hpp"

namespace vantu {

namespace {

std::unexpected<InferenceError> subword_fail(std::string message) {
    return std::unexpected(InferenceError::tokenizer(std::move(message)));
}

const std::string* string_member(const JsonValue& object, std::string_view key) {
    const JsonValue* value = object.find(key);
    return value ? value->as_string() : nullptr;
}

// A key that is missing or does not hold a boolean gives the fallback, so a wrongly typed setting
// is not reported.
bool flag_member(const JsonValue& object, std::string_view key, bool fallback) {
    const JsonValue* value = object.find(key);
    return value && value->as_bool() ? *value->as_bool() : fallback;
}

// The normalizer, pre-tokenizer and model settings of a WordPiece
// tokenizer.json; kinds this tokenizer does not implement are refused.
std::expected<WordPieceOptions, InferenceError> wordpiece_json_options(const JsonValue& root, const JsonValue& model) {
    WordPieceOptions options;
    const JsonValue* normalizer = root.find("normalizer");
    if (!normalizer || normalizer->is_null()) {
        // This one switch turns off the clean-up, accent, case and ideograph steps together,
        // whatever their own flags say. Splitting at punctuation hangs on bert_pre_tokenizer
        // instead.
        options.normalizer.normalize = false;
    } else {
        const std::string* type = string_member(*normalizer, "type");
        if (!type || *type != "BertNormalizer") {
            return subword_fail("unsupported WordPiece normalizer " + (type ? *type : std::string("without a type")));
        }
        auto& n = options.normalizer;
        n.clean_text = flag_member(*normalizer, "clean_text", true);
        n.chinese_chars = flag_member(*normalizer, "handle_chinese_chars", true);
        n.lowercase = flag_member(*normalizer, "lowercase", true);
        // Must come after lowercase is read: an absent or null strip_accents follows that value,
        // so "lowercase": false alone also keeps the accents.
        n.strip_accents = flag_member(*normalizer, "strip_accents", n.lowercase);
    }
    const JsonValue* pre = root.find("pre_tokenizer");
    if (!pre || pre->is_null()) {
        // wordpiece_split then hands the whole normalised text to the matcher as a single word.
        options.normalizer.bert_pre_tokenizer = false;
    } else {
        const std::string* type = string_member(*pre, "type");
        if (!type || *type != "BertPreTokenizer") {
            return subword_fail("unsupported WordPiece pre-tokenizer " + (type ? *type : std::string("without a type")));
        }
    }
    if (const std::string* unk = string_member(model, "unk_token")) options.unk = *unk;
    if (const std::string* prefix = string_member(model, "continuing_subword_prefix")) options.continuation = *prefix;
    if (const JsonValue* limit = model.find("max_input_chars_per_word")) {
        // json_token_id serves here as a check for a whole number from 0 to 2^32 - 1. Other values
        // leave the default limit in place.
        if (auto n = json_token_id(*limit)) options.max_word_chars = *n;
    }
    return options;
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(std::shared_ptr<const Tables> tables, std::size_t max_seq_len)
    : tables_(std::move(tables)), max_seq_len_(max_seq_len) {}

// The new tokenizer shares the same tables, so a change of length limit copies no vocabulary or
// trie.
WordPieceTokenizer WordPieceTokenizer::with_max_seq_len(std::size_t n) const { return WordPieceTokenizer(tables_, n); }

std::size_t WordPieceTokenizer::vocab_size() const { return tables_->id_table.size(); }
std::uint32_t WordPieceTokenizer::cls_id() const { return tables_->cls; }
std::uint32_t WordPieceTokenizer::sep_id() const { return tables_->sep; }
std::uint32_t WordPieceTokenizer::pad_id() const { return tables_->pad; }
std::uint32_t WordPieceTokenizer::unk_id() const { return tables_->unk; }
std::uint32_t WordPieceTokenizer::mask_id() const { return tables_->mask; }
const IdTable& WordPieceTokenizer::id_table() const { return tables_->id_table; }

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab(const TokenMap& vocab, const TokenMap& added,
                                                                       const WordPieceOptions& options) {
    // Comes first because it refuses duplicate and oversized ids, so the steps below work on a
    // vocabulary in which each id has one text.
    auto id_table = build_id_table(vocab);
    if (!id_table) return std::unexpected(std::move(id_table.error()));

    auto tables = std::make_shared<WordPieceTokenizer::Tables>();
    tables->id_table = std::move(*id_table);
    tables->normalizer = options.normalizer;
    tables->max_word_chars = options.max_word_chars;
    // Pairs each special text with the field that receives its id. The unknown token's text comes
    // from the options, the other four are fixed. All five must be in the vocabulary itself, since
    // the added tokens are not searched, so no field keeps its initial 0 by accident.
    const std::pair<std::string_view, std::uint32_t*> specials[] = {
        {"[CLS]", &tables->cls},     {"[SEP]", &tables->sep},   {"[PAD]", &tables->pad},
        {options.unk, &tables->unk}, {"[MASK]", &tables->mask},
    };
    for (const auto& [text, slot] : specials) {
        auto it = vocab.find(text);
        if (it == vocab.end()) return subword_fail("missing " + std::string(text) + " token");
        *slot = it->second;
    }

    TrieBuilder word_start;
    TrieBuilder continuation;
    const std::string_view prefix = options.continuation;
    // Sorts the vocabulary into two tries by position in a word. With the prefix "##", "##ing"
    // goes into continuation as "ing" and "ing" into word_start, so the matcher can compare plain
    // text in both cases. An empty prefix sends each entry to word_start.
    for (const auto& [text, id] : vocab) {
        if (!prefix.empty() && text.size() >= prefix.size() && text.starts_with(prefix)) {
            continuation.insert(std::string_view(text).substr(prefix.size()), id);
        } else {
            word_start.insert(text, id);
        }
    }
    tables->word_start = word_start.build();
    tables->continuation = continuation.build();

    // wordpiece_encode finds a text in added_list and then looks up its id here without a check,
    // so the list must hold nothing that this map lacks.
    tables->added_map = added;
    for (const auto& [text, id] : added) {
        // An empty text would match everywhere without moving the scan on.
        if (!text.empty()) tables->added_list.push_back(text);
    }
    // The encoder takes the first entry that fits, so length decides between overlapping tokens:
    // with "ab" and "abc" in the list, "abcd" matches "abc". Byte order among equal lengths makes
    // the list independent of the map's iteration order.
    std::sort(tables->added_list.begin(), tables->added_list.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    // 512 is the starting length limit; with_max_seq_len gives a tokenizer with another one.
    return WordPieceTokenizer(std::move(tables), 512);
}

std::expected<WordPieceTokenizer, InferenceError> parse_vocab_txt(std::string_view text, bool lowercase) {
    // The special tokens of the vocabulary are matched where the text
    // writes them, as added tokens.
    const TokenMap vocab = parse_vocab_lines(text);
    TokenMap added;
    // A special token that the vocabulary lacks is passed over here. The required ones are checked
    // in wordpiece_from_vocab, which reports the missing name.
    for (const std::string_view special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) {
        if (auto it = vocab.find(special); it != vocab.end()) added.emplace(special, it->second);
    }
    WordPieceOptions options;
    // A plain vocabulary carries no settings, so the one flag drives both case and accents: with
    // lowercase true, "É" becomes "e".
    options.normalizer.lowercase = lowercase;
    options.normalizer.strip_accents = lowercase;
    return wordpiece_from_vocab(vocab, added, options);
}

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab_txt(const std::filesystem::path& path,
                                                                           bool lowercase) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_vocab_txt(*text, lowercase);
}

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(std::string_view document) {
    auto root = parse_tokenizer_json(document);
    if (!root) return std::unexpected(std::move(root.error()));
    return wordpiece_from_tokenizer_json(*root);
}

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(const JsonValue& root) {
    const JsonValue* model = root.find("model");
    const JsonValue* type = model ? model->find("type") : nullptr;
    // A missing model, a missing type and a type that is not a string all end as null here and
    // share the error below, with an empty name after "found". Past that check model is known to
    // be non-null.
    const std::string* type_text = type ? type->as_string() : nullptr;
    if (!type_text || *type_text != "WordPiece") {
        return subword_fail("expected WordPiece tokenizer.json model type, found " +
                            (type_text ? *type_text : std::string()));
    }
    const JsonValue* vocab_value = model->find("vocab");
    if (!vocab_value) return subword_fail("tokenizer.json missing model.vocab");
    auto vocab = parse_vocab_object(*vocab_value);
    if (!vocab) return std::unexpected(std::move(vocab.error()));
    // Read after the vocabulary, so a file with both a bad vocabulary and an unsupported
    // normalizer reports the vocabulary.
    auto options = wordpiece_json_options(root, *model);
    if (!options) return std::unexpected(std::move(options.error()));
    return wordpiece_from_vocab(*vocab, parse_added_tokens(root), *options);
}

}  // namespace vantu
