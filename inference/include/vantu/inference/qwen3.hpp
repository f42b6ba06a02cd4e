#pragma once

#include <cstddef>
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

// The Qwen3 embedding model: loading a model directory (tokenizer, config,
// weights, RoPE tables) and the decoder forward pass that turns texts into
// unit-length embeddings, with a memo of finished results.
namespace vantu {

// Architecture values of config.json.
struct QwenConfig {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t max_position_embeddings = 0;
    double rope_theta = 1000000.0;
    float rms_norm_eps = 0.000001f;

    // The values of the 0.6B model, used for a directory of that model
    // without config.json.
    static QwenConfig builtin_0_6b();

    bool operator==(const QwenConfig&) const = default;
};

// Settings of inference_config.json.
struct ModelInferenceConfig {
    std::uint32_t eos_token_id = 151643;
    std::uint64_t rope_table_max_seq_len = 8192;
    std::uint64_t gpu_max_seq_len = 2048;

    bool operator==(const ModelInferenceConfig&) const = default;
};

// inference_config.json of the directory; defaults when it can't be read,
// defaults and a warning when it is malformed.
ModelInferenceConfig read_inference_config(const std::filesystem::path& dir);

// The value after the first `"key"` of a config.json text (found by
// scanning, not parsing), as an unsigned integer or a float; nothing when the
// key is missing or its value doesn't parse.
std::optional<std::uint64_t> read_uint_key(std::string_view config, std::string_view key);
std::optional<double> read_float_key(std::string_view config, std::string_view key);
// read_uint_key, or Inference("config.json missing key {key}").
std::expected<std::uint64_t, InferenceError> require_uint_key(std::string_view config, std::string_view key);

// The architecture values of a config.json text, checked.
std::expected<QwenConfig, InferenceError> parse_qwen_config(std::string_view config);
// Refuses values the forward pass can't run with (zero head counts or
// widths, a bad rope_theta or rms_norm_eps, sizes that overflow).
std::expected<void, InferenceError> check_qwen_config(const QwenConfig& config);

// Rotary position tables: cos and sin of positions × half_dim entries,
// entry t · half_dim + k for position t and frequency k.
struct RopeTables {
    std::vector<float> cos;
    std::vector<float> sin;
    std::size_t half_dim = 0;
    std::size_t positions = 0;
};

RopeTables rope_tables(std::size_t head_dim, std::size_t positions, double rope_theta);

// One decoder layer; matrices row-major with one row per output value.
// H heads, K key/value heads, d head width, D hidden size, I intermediate size.
struct QwenLayerWeights {
    std::vector<float> qkv;                           // (H·d + 2·K·d) × D: q_proj, k_proj, v_proj rows
    std::span<const float> o_proj;                    // D × H·d
    std::span<const float> q_norm;                    // d
    std::span<const float> k_norm;                    // d
    std::span<const float> input_layernorm;           // D
    std::vector<float> gate_up;                       // 2·I × D: gate_proj, up_proj rows
    std::span<const float> down_proj;                 // D × I
    std::span<const float> post_attention_layernorm;  // D
    // The four matrices packed for the product when the model loads.
    kernels::PackedMatrix qkv_packed;
    kernels::PackedMatrix o_proj_packed;
    kernels::PackedMatrix gate_up_packed;
    kernels::PackedMatrix down_proj_packed;
};

// The weight set. Spans borrow from the single weights file or from `owned`
// (tensors copied out of a split checkpoint).
struct QwenWeights {
    std::span<const float> embed_tokens;  // embed_rows × D
    std::size_t embed_rows = 0;
    std::span<const float> norm;  // D
    std::vector<QwenLayerWeights> layers;
    std::vector<std::vector<float>> owned;
};

// Every tensor by exact name, shapes checked against the config; the first
// error wins.
std::expected<QwenWeights, InferenceError> load_qwen_weights(const SafetensorsFile& file, const QwenConfig& config);
std::expected<QwenWeights, InferenceError> load_qwen_weights_sharded(ShardedSafetensors& checkpoint,
                                                                     const QwenConfig& config);

// No graphics-processor forward pass exists here: always the failure text.
std::expected<void, std::string> create_gpu_forward();

// The memo key of a token sequence: 64-bit FNV-1a over the little-endian
// bytes of the ids.
std::uint64_t memo_key(std::span<const std::uint32_t> ids);

// Entries the memo holds before an insert empties it.
inline constexpr std::size_t kMemoCapacity = 10000;

class QwenModel {
public:
    // Loads the model directory: tokenizer, inference_config.json, config.json
    // (built-in values for a 0.6B directory without it), model.safetensors or
    // else the split checkpoint of model.safetensors.index.json, RoPE tables.
    static std::expected<QwenModel, InferenceError> load(const std::filesystem::path& dir);

    QwenModel(QwenModel&&) noexcept;
    QwenModel& operator=(QwenModel&&) noexcept;
    ~QwenModel();

    const QwenConfig& config() const { return config_; }
    const ModelInferenceConfig& inference() const { return inference_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    const RopeTables& rope() const { return rope_; }
    const QwenWeights& weights() const { return weights_; }
    bool gpu_active() const { return false; }

    // Set once, before the model is shared between threads.
    std::optional<std::uint64_t> output_dimension() const { return output_dimension_; }
    void set_output_dimension(std::optional<std::uint64_t> dimension) { output_dimension_ = dimension; }
    // Length of the embeddings the model gives: the output dimension when set
    // and below the hidden size, else the hidden size.
    std::size_t embedding_length() const;

    // The memo (each call takes the memo lock).
    std::optional<std::vector<float>> memo_get(std::uint64_t key) const;
    void memo_insert(std::uint64_t key, std::vector<float> embedding) const;
    std::size_t memo_size() const;

    // The work buffers the forward pass keeps between calls, one set per
    // call running at once.
    kernels::WorkBufferPool& work_buffers() const;

    struct Shared;  // the memo with its lock, and the kept work buffers

private:
    QwenModel() = default;

    QwenConfig config_;
    ModelInferenceConfig inference_;
    std::shared_ptr<Tokenizer> tokenizer_;
    std::unique_ptr<SafetensorsFile> weights_file_;
    QwenWeights weights_;
    RopeTables rope_;
    std::optional<std::uint64_t> output_dimension_;
    std::unique_ptr<Shared> shared_;

    friend std::expected<std::uint64_t, InferenceError> load_memo_file(const QwenModel& model,
                                                                       const std::filesystem::path& path);
};

// Reads an embedding memo file (records of key, count, values; no header)
// into the model's memo. A missing file gives 0; records whose length is not
// the model's embedding length are skipped and not counted.
std::expected<std::uint64_t, InferenceError> load_memo_file(const QwenModel& model, const std::filesystem::path& path);

// One text to one embedding of embedding_length() values, unit length unless
// all zero. Fails only for a sequence the model can't hold: a token id
// outside the embedding matrix or more tokens than the RoPE tables cover.
// Any number of threads may run passes on one model at once, each with its
// own set of work buffers, each spread over the compute pool.
std::expected<std::vector<float>, InferenceError> qwen_forward(const QwenModel& model, std::string_view text);

// qwen_forward of several texts in one pass: the token rows of the texts that
// the memo doesn't answer are stacked into every matrix product (attention
// per text), in groups of whole texts. Each text gets exactly the vector
// qwen_forward gives it; a text that fails the check fails the whole batch,
// before anything runs.
std::expected<std::vector<std::vector<float>>, InferenceError> qwen_forward_batch(const QwenModel& model,
                                                                                  std::span<const std::string> texts);

}  // namespace vantu
