#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/inference/error.hpp"
#include "vantu/inference/kernels.hpp"
#include "vantu/inference/safetensors.hpp"
#include "vantu/inference/tokenizer.hpp"
#include "vantu/inference/weights.hpp"
#include "vantu/inference/work_buffers.hpp"

// BERT-family text encoders: the model directory loader and the forward pass
// that turns texts into unit-length embeddings.
namespace vantu {

// Hyper-parameters of one encoder.
struct BertConfig {
    std::uint64_t vocab_size = 0;               // rows of the word table; only compared with the tokenizer
    std::uint64_t hidden_size = 0;              // width H of every hidden state
    std::uint64_t num_hidden_layers = 0;        // encoder layers
    std::uint64_t num_attention_heads = 0;      // head width is H / heads
    std::uint64_t intermediate_size = 0;        // width of the feed-forward layer
    std::uint64_t max_position_embeddings = 0;  // longest sequence that is encoded
    std::uint64_t type_vocab_size = 0;          // rows of the token-type table
    float layer_norm_eps = 0.0f;
    // GELU form of the feed-forward layer, from `hidden_act`: "gelu" (or no
    // key) gives the erf form, "gelu_new" and "gelu_pytorch_tanh" the tanh form.
    kernels::GeluForm gelu = kernels::GeluForm::Erf;

    bool operator==(const BertConfig&) const = default;
};

// The raw text of a key's value in a config.json text, found by a plain text
// search (the first quoted occurrence of the key) rather than a JSON parse.
// A quoted value is given without its quotes.
std::optional<std::string_view> config_value(std::string_view text, std::string_view key);
// The value as an unsigned decimal (an optional leading "+"); absent or
// malformed values are Inference errors naming the key.
std::expected<std::uint64_t, InferenceError> config_uint(std::string_view text, std::string_view key);
// The value as a decimal floating-point number read as a 32-bit float.
std::expected<float, InferenceError> config_float(std::string_view text, std::string_view key);

// Reads all eight keys of a config.json text; every key is required.
// `hidden_act` is optional; a value other than the three GELU names is
// UnsupportedModel.
std::expected<BertConfig, InferenceError> parse_bert_config(std::string_view text);
// The configuration of a weights file without config.json, read from the
// tensor shapes and names (heads from the hidden size, eps 1e-12).
std::expected<BertConfig, InferenceError> infer_bert_config(const SafetensorsFile& file);

class BertModel {
public:
    // Loads the tokenizer, the single weights file and the configuration of a
    // model directory and checks that they fit together.
    static std::expected<BertModel, InferenceError> from_dir(const std::filesystem::path& dir);

    const BertConfig& config() const { return config_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    const BertWeights& weights() const { return weights_; }

    // First-token pooling when set, else the mean over unmasked tokens. Set
    // once by the owner before the model is shared.
    bool cls_pooling() const { return cls_pooling_; }
    void set_cls_pooling(bool on) { cls_pooling_ = on; }

    // The work buffers the forward pass keeps between calls, one set per
    // call running at once.
    kernels::WorkBufferPool& work_buffers() const { return *work_buffers_; }

private:
    BertModel(BertConfig config, std::shared_ptr<Tokenizer> tokenizer, SafetensorsFile file, BertWeights weights);

    BertConfig config_;
    std::shared_ptr<Tokenizer> tokenizer_;
    SafetensorsFile file_;  // the weight views borrow from its memory map
    BertWeights weights_;
    bool cls_pooling_ = false;
    std::unique_ptr<kernels::WorkBufferPool> work_buffers_ = std::make_unique<kernels::WorkBufferPool>();
};

// One unit-length vector of hidden_size floats per text, in input order (an
// all-zero pooled vector stays zero). Texts are tokenized together and
// encoded one by one over their own tokens; an empty batch gives an empty
// list. A token id outside the model's word or token-type table fails the
// batch with an Inference error.
std::expected<std::vector<std::vector<float>>, InferenceError> bert_forward(const BertModel& model,
                                                                            std::span<const std::string> texts);

// The same pass over already tokenized texts: each is encoded over its first
// min(real_length, max_position_embeddings) positions, with key positions
// whose mask entry is 0 left out of the attention and the mean.
std::expected<std::vector<std::vector<float>>, InferenceError> bert_encode(const BertModel& model,
                                                                           std::span<const TokenizedInput> inputs);

}  // namespace vantu
