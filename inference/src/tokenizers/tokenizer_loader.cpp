/*
 * Chooses and builds a tokenizer from the files in a model directory. A tokenizer.json that names
 * its model type settles the choice; otherwise the vocabulary, merges and tokenizer.model files
 * are tried in a fixed order. A successful build passes through one helper that sets the length
 * limit and converts the result to a shared base pointer. The limit is looked up separately in the
 * JSON config files, where an unreadable or malformed file only means that no length was found
 * there.
 */
#include "vantu/inference/tokenizer_loader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "vantu/inference/bpe_tokenizer.hpp"
#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"
#include "vantu/inference/subword.hpp"

namespace vantu {

namespace {

constexpr std::size_t kLoaderDefaultMaxSeqLen = 512;
constexpr std::size_t kMaxSeqLenCap = 2048;

// The error_code overload doesn't throw; a status that can't be obtained counts as an absent file.
bool tokenizer_file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

// A positive whole number; beyond the 64-bit range it counts as the largest.
std::optional<std::uint64_t> length_value(const JsonValue* value) {
    if (!value) return std::nullopt;
    const double* n = value->as_number();
    // Written as !(*n > 0) so that NaN, which fails every ordering comparison, is refused along
    // with zero and negatives.
    if (!n || !(*n > 0) || std::floor(*n) != *n) return std::nullopt;
    if (*n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*n);
}

std::optional<std::uint64_t> config_length(const std::filesystem::path& path) {
    if (!tokenizer_file_exists(path)) return std::nullopt;
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    auto root = parse_tokenizer_json(*text);
    if (!root) return std::nullopt;
    // An unusable value doesn't end the search: with model_max_length at 0 and n_positions at 1024
    // the result is 1024.
    for (const char* key : {"model_max_length", "max_position_embeddings", "n_positions", "max_seq_len"}) {
        if (auto n = length_value(root->find(key))) return n;
    }
    const JsonValue* truncation = root->find("truncation");
    return truncation ? length_value(truncation->find("max_length")) : std::nullopt;
}

template <class T>
std::expected<std::shared_ptr<Tokenizer>, InferenceError> finish(std::expected<T, InferenceError> built,
                                                                 std::size_t max_seq_len) {
    if (!built) return std::unexpected(std::move(built.error()));
    // WordPieceTokenizer arrives by value, the others behind a pointer, hence the extra
    // dereference in the other branch.
    if constexpr (std::is_same_v<T, WordPieceTokenizer>) {
        return std::make_shared<WordPieceTokenizer>(built->with_max_seq_len(max_seq_len));
    } else {
        return std::shared_ptr<Tokenizer>((*built)->with_max_seq_len(max_seq_len));
    }
}

}  // namespace

// The first file that yields a length wins, even if the other holds a smaller one. A length of
// 8192 is cut to 2048, 384 stays as it is, and 512 applies when neither file gives one.
std::size_t read_max_seq_len(const std::filesystem::path& dir) {
    for (const char* name : {"tokenizer_config.json", "config.json"}) {
        if (auto n = config_length(dir / name))
            return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxSeqLenCap));
    }
    return kLoaderDefaultMaxSeqLen;
}

std::expected<std::shared_ptr<Tokenizer>, InferenceError> load_tokenizer(const std::filesystem::path& dir) {
    const auto max_len = [&] { return read_max_seq_len(dir); };

    const auto tokenizer_json = dir / "tokenizer.json";
    if (tokenizer_file_exists(tokenizer_json)) {
        auto text = read_text_file(tokenizer_json);
        if (!text) return std::unexpected(std::move(text.error()));
        auto root = parse_tokenizer_json(*text);
        if (!root) return std::unexpected(std::move(root.error()));
        const JsonValue* model = root->find("model");
        const JsonValue* type_value = model ? model->find("type") : nullptr;
        const std::string type = type_value && type_value->as_string() ? *type_value->as_string() : std::string();
        if (type == "BPE") return finish(BpeTokenizer::from_tokenizer_json(*root), max_len());
        if (type == "WordPiece") return finish(wordpiece_from_tokenizer_json(*root), max_len());
        if (type == "Unigram" || type == "SentencePieceUnigram") {
            return finish(sentencepiece_from_tokenizer_json(*text), max_len());
        }
        // A named but unsupported type is an error even if other tokenizer files exist; only a
        // missing, non-string or empty type goes on to them.
        if (!type.empty()) {
            return std::unexpected(InferenceError::UnsupportedModel{"unsupported tokenizer model type " + type +
                                                                    " in " + tokenizer_json.string()});
        }
    }

    const auto merges = dir / "merges.txt";
    const auto vocab_json = dir / "vocab.json";
    const auto vocab_txt = dir / "vocab.txt";
    const auto model_file = dir / "tokenizer.model";
    const bool has_merges = tokenizer_file_exists(merges);
    if (has_merges && tokenizer_file_exists(vocab_json))
        return finish(BpeTokenizer::from_vocab_json(vocab_json, merges), max_len());
    if (has_merges && tokenizer_file_exists(vocab_txt))
        return finish(BpeTokenizer::from_vocab_txt(vocab_txt, merges), max_len());
    // Must follow the merges checks: beside merges.txt a vocab.txt is read as a BPE vocabulary,
    // and only without merges as WordPiece.
    if (tokenizer_file_exists(vocab_txt)) return finish(wordpiece_from_vocab_txt(vocab_txt), max_len());
    if (tokenizer_file_exists(model_file)) return finish(parse_sentencepiece_model(model_file), max_len());
    return std::unexpected(InferenceError::ModelNotFound{"no supported tokenizer files found in " + dir.string()});
}

}  // namespace vantu
