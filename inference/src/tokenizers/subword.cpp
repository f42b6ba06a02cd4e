#include <algorithm>

#include "subword_internal.hpp"

namespace vantu {

namespace {

std::unexpected<InferenceError> subword_fail(std::string message) {
    return std::unexpected(InferenceError::tokenizer(std::move(message)));
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(std::shared_ptr<const Tables> tables, std::size_t max_seq_len,
                                       std::size_t cache_capacity)
    : tables_(std::move(tables)), max_seq_len_(max_seq_len), cache_(cache_capacity) {}

WordPieceTokenizer WordPieceTokenizer::with_max_seq_len(std::size_t n) const {
    return WordPieceTokenizer(tables_, n, cache_.capacity());
}

std::size_t WordPieceTokenizer::vocab_size() const { return tables_->id_table.size(); }
std::uint32_t WordPieceTokenizer::cls_id() const { return tables_->cls; }
std::uint32_t WordPieceTokenizer::sep_id() const { return tables_->sep; }
std::uint32_t WordPieceTokenizer::pad_id() const { return tables_->pad; }
std::uint32_t WordPieceTokenizer::unk_id() const { return tables_->unk; }
std::uint32_t WordPieceTokenizer::mask_id() const { return tables_->mask; }
const IdTable& WordPieceTokenizer::id_table() const { return tables_->id_table; }

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab(const TokenMap& vocab, const TokenMap& added,
                                                                       std::size_t cache_capacity) {
    auto id_table = build_id_table(vocab);
    if (!id_table) return std::unexpected(std::move(id_table.error()));

    auto tables = std::make_shared<WordPieceTokenizer::Tables>();
    tables->id_table = std::move(*id_table);
    const std::pair<std::string_view, std::uint32_t*> specials[] = {
        {"[CLS]", &tables->cls}, {"[SEP]", &tables->sep},   {"[PAD]", &tables->pad},
        {"[UNK]", &tables->unk}, {"[MASK]", &tables->mask},
    };
    for (const auto& [text, slot] : specials) {
        auto it = vocab.find(text);
        if (it == vocab.end()) return subword_fail("missing " + std::string(text) + " token");
        *slot = it->second;
    }

    TrieBuilder word_start;
    TrieBuilder continuation;
    for (const auto& [text, id] : vocab) {
        if (text.size() >= 2 && text.starts_with("##")) {
            continuation.insert(std::string_view(text).substr(2), id);
        } else {
            word_start.insert(text, id);
        }
    }
    tables->word_start = word_start.build();
    tables->continuation = continuation.build();

    tables->added_map = added;
    for (const auto& [text, id] : added) {
        // An empty text would match everywhere without moving the scan on.
        if (!text.empty()) tables->added_list.push_back(text);
    }
    std::sort(tables->added_list.begin(), tables->added_list.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return WordPieceTokenizer(std::move(tables), 512, cache_capacity);
}

std::expected<WordPieceTokenizer, InferenceError> parse_vocab_txt(std::string_view text, std::size_t cache_capacity) {
    return wordpiece_from_vocab(parse_vocab_lines(text), {}, cache_capacity);
}

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_vocab_txt(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_vocab_txt(*text, WordCache::kDefaultCapacity);
}

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(std::string_view document) {
    auto root = parse_tokenizer_json(document);
    if (!root) return std::unexpected(std::move(root.error()));
    return wordpiece_from_tokenizer_json(*root);
}

std::expected<WordPieceTokenizer, InferenceError> wordpiece_from_tokenizer_json(const JsonValue& root) {
    const JsonValue* model = root.find("model");
    const JsonValue* type = model ? model->find("type") : nullptr;
    const std::string* type_text = type ? type->as_string() : nullptr;
    if (!type_text || *type_text != "WordPiece") {
        return subword_fail("expected WordPiece tokenizer.json model type, found " +
                            (type_text ? *type_text : std::string()));
    }
    const JsonValue* vocab_value = model->find("vocab");
    if (!vocab_value) return subword_fail("tokenizer.json missing model.vocab");
    auto vocab = parse_vocab_object(*vocab_value);
    if (!vocab) return std::unexpected(std::move(vocab.error()));
    return wordpiece_from_vocab(*vocab, parse_added_tokens(root), WordCache::kDefaultCapacity);
}

}  // namespace vantu
