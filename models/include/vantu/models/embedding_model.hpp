#pragma once

// The catalogue of embedding models this system knows: names, aliases,
// dimensions, how each is run and which text prefixes it wants. Plain data,
// shared by the database layer (model tables) and the embedding services.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantu {

// The fixed catalogue of embedding models this system knows. Wraps a one-byte
// enumeration so that the parser can live on the type; converts implicitly to
// its `Value`, so `switch` and `==` against the enumerators work directly.
class EmbeddingModel {
public:
    enum Value : std::uint8_t {
        BgeSmallEnV15,
        BgeBaseEnV15,
        BgeLargeEnV15,
        MultilingualE5Small,
        MultilingualE5Base,
        Qwen3Embedding0_6B,
        Qwen3Embedding4B,
        AllMiniLmL6V2,
        ParaphraseMultilingualMiniLmL12V2,
        TextEmbedding3Small,
    };

    constexpr EmbeddingModel(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }
    constexpr Value value() const noexcept { return value_; }

    // Reads a user-typed model name: canonical names, model ids and the short
    // aliases, ignoring letter case, surrounding white space, "_" for "-" and any
    // "baai/". Fails with a message that quotes the name as passed.
    static std::expected<EmbeddingModel, std::string> from_str(std::string_view name);

private:
    Value value_;
};

inline constexpr std::size_t kEmbeddingModelCount = 10;

// Every model, in declaration order.
std::span<const EmbeddingModel> all_embedding_models() noexcept;

// How a model is run: a BERT encoder, a Qwen3 decoder, or not locally at all.
enum class ModelFamily : std::uint8_t { Bert, Qwen3, None };

// How one vector is taken from the encoder's token outputs.
enum class Pooling : std::uint8_t { Cls, Mean, LastToken, None };

// Canonical name; also the model's display form and its model key.
std::string_view model_name(EmbeddingModel model) noexcept;
// Enumerator name, the model's debugging form ("BgeSmallEnV15").
std::string_view model_debug_name(EmbeddingModel model) noexcept;
// Native vector length.
std::uint32_t model_dimensions(EmbeddingModel model) noexcept;
ModelFamily model_family(EmbeddingModel model) noexcept;
Pooling model_pooling(EmbeddingModel model) noexcept;
// Version text that goes into cache keys and the model registry.
std::string_view key_version(EmbeddingModel model) noexcept;
// Repository identifier on the model hub, in the hub's letter case.
std::string_view model_id(EmbeddingModel model) noexcept;
std::optional<std::string_view> query_prefix(EmbeddingModel model) noexcept;
std::optional<std::string_view> passage_prefix(EmbeddingModel model) noexcept;

// Exact lookup by canonical name (model key); no normalisation, no aliases.
std::optional<EmbeddingModel> embedding_model_by_name(std::string_view name) noexcept;

inline std::string to_string(EmbeddingModel model) { return std::string(model_name(model)); }

// One model instance: the model and an optional requested output dimension
// (absent: the native dimension).
struct ModelConfig {
    EmbeddingModel model;
    std::optional<std::uint32_t> output_dim;

    bool operator==(const ModelConfig&) const = default;
};

// The vector length a config produces: the requested dimension, else the
// model's native one.
std::uint32_t effective_dimensions(const ModelConfig& config) noexcept;

}  // namespace vantu
