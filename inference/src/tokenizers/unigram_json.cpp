// Unigram tokenizer from a tokenizer.json document.
#include <cmath>
#include <limits>

#include "vantu/inference/tokenizer_files.hpp"
#include "vantu/inference/unigram_tokenizer.hpp"

namespace vantu {

namespace {

std::unexpected<InferenceError> unigram_json_fail(std::string message) {
    return std::unexpected(InferenceError::tokenizer(std::move(message)));
}

// `model.unk_id`: a non-negative whole number, saturated to 64 bits, then
// its low 32 bits.
std::optional<std::uint32_t> explicit_unk_id(const JsonValue& model) {
    const JsonValue* value = model.find("unk_id");
    const double* number = value ? value->as_number() : nullptr;
    if (!number || *number < 0 || std::floor(*number) != *number) return std::nullopt;
    const std::uint64_t wide = *number >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(*number);
    return static_cast<std::uint32_t>(wide);
}

}  // namespace

std::expected<SentencePieceTokenizerPtr, InferenceError> sentencepiece_from_tokenizer_json(std::string_view document) {
    auto root = parse_tokenizer_json(document);
    if (!root) return std::unexpected(root.error());
    const JsonValue* model = root->find("model");
    const JsonValue* type = model ? model->find("type") : nullptr;
    const std::string* type_name = type ? type->as_string() : nullptr;
    if (!type_name || (*type_name != "Unigram" && *type_name != "SentencePieceUnigram"))
        return unigram_json_fail("expected Unigram tokenizer.json model type, found " +
                                 (type_name ? *type_name : std::string()));

    const JsonValue* vocab_value = model->find("vocab");
    const JsonValue::Array* vocab = vocab_value ? vocab_value->as_array() : nullptr;
    if (!vocab) return unigram_json_fail("tokenizer.json missing model.vocab");

    SentencePieceModel result;
    result.pieces.reserve(vocab->size());
    TokenMap ids;
    for (const JsonValue& entry : *vocab) {
        const JsonValue::Array* pair = entry.as_array();
        if (!pair) return unigram_json_fail("invalid SentencePiece vocab entry");
        if (pair->size() < 2) return unigram_json_fail("invalid SentencePiece vocab entry length");
        const std::string* text = (*pair)[0].as_string();
        if (!text) return unigram_json_fail("invalid SentencePiece piece string");
        const double* score = (*pair)[1].as_number();
        if (!score) return unigram_json_fail("invalid SentencePiece score");
        ids.insert_or_assign(*text, static_cast<std::uint32_t>(result.pieces.size()));
        result.pieces.push_back({*text, static_cast<float>(*score), SentencePieceType::Normal});
    }

    result.unk_id = explicit_unk_id(*model);
    if (!result.unk_id) result.unk_id = first_known_token_id(ids, {"<unk>"});
    result.bos_id = first_known_token_id(ids, {"<bos>", "<s>"});
    result.eos_id = first_known_token_id(ids, {"<eos>", "</s>"});
    result.pad_id = first_known_token_id(ids, {"<pad>"});

    const PostProcessorSpecials specials = parse_post_processor(*root);
    if (specials.prefix_id) result.bos_id = specials.prefix_id;
    if (specials.suffix_id) result.eos_id = specials.suffix_id;
    result.add_bos = specials.prefix_slot;
    result.add_eos = specials.suffix_slot;
    return sentencepiece_from_model(std::move(result));
}

}  // namespace vantu
