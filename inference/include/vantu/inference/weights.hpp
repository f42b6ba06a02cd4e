#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantu/inference/error.hpp"
#include "vantu/inference/kernels.hpp"
#include "vantu/inference/safetensors.hpp"

// Model weight sets built on safetensors files: the fixed tensor set of a BERT
// encoder, and checkpoints split over several files by an index file.
namespace vantu {

// One encoder layer; H the hidden size, I the intermediate size.
struct BertLayerWeights {
    MatrixView query_weight;             // [H, H]
    VectorView query_bias;               // [H]
    MatrixView key_weight;               // [H, H]
    VectorView key_bias;                 // [H]
    MatrixView value_weight;             // [H, H]
    VectorView value_bias;               // [H]
    MatrixView attention_output_weight;  // [H, H]
    VectorView attention_output_bias;    // [H]
    VectorView attention_norm_weight;    // [H]
    VectorView attention_norm_bias;      // [H]
    MatrixView intermediate_weight;      // [I, H]
    VectorView intermediate_bias;        // [I]
    MatrixView output_weight;            // [H, I]
    VectorView output_bias;              // [H]
    VectorView output_norm_weight;       // [H]
    VectorView output_norm_bias;         // [H]
    // The matrices packed for the product at load: query, key and value rows
    // stacked into one [3H, H] matrix, then the three others.
    kernels::PackedMatrix qkv_packed;
    std::vector<float> qkv_bias;  // query, key and value biases in the same order
    kernels::PackedMatrix attention_output_packed;
    kernels::PackedMatrix intermediate_packed;
    kernels::PackedMatrix output_packed;
};

// Every view borrows from one SafetensorsFile, which must outlive the weights.
struct BertWeights {
    MatrixView word_embeddings;        // [vocabulary, H]
    MatrixView position_embeddings;    // [positions, H]
    MatrixView token_type_embeddings;  // [token types, H]
    VectorView embedding_norm_weight;  // [H]
    VectorView embedding_norm_bias;    // [H]
    std::vector<BertLayerWeights> layers;
    MatrixView pooler_weight;  // [H, H]; empty when the file has none
    VectorView pooler_bias;    // [H]; empty when the file has none
};

// Loads the embeddings, `layers` encoder layers and the optional pooler,
// checking every shape against the hidden size; the first error wins and
// nothing is returned with it.
std::expected<BertWeights, InferenceError> load_bert_weights(const SafetensorsFile& file, std::size_t layers,
                                                             std::size_t hidden);

inline constexpr std::string_view kSafetensorsIndexFile = "model.safetensors.index.json";

// The record of an index file: which shard file holds each tensor.
struct SafetensorsIndex {
    std::unordered_map<std::string, std::string> weight_map;
};

// Reads `model.safetensors.index.json` in the directory: an unreadable file is
// Io, a malformed one InvalidSafetensors("failed to parse {path}: ...").
std::expected<SafetensorsIndex, InferenceError> read_safetensors_index(const std::filesystem::path& directory);

// A tensor copied out of a checkpoint; owns its values.
struct F32Tensor {
    std::vector<float> data;
    std::vector<std::uint64_t> shape;
};

// A checkpoint split over several safetensors files. Shards are parsed on
// first use and kept until the checkpoint is dropped.
class ShardedSafetensors {
public:
    ShardedSafetensors(std::filesystem::path directory, SafetensorsIndex index);

    const std::filesystem::path& directory() const { return directory_; }
    const SafetensorsIndex& index() const { return index_; }
    std::size_t open_shard_count() const { return shards_.size(); }

    // Copies the tensor out of its shard. Not safe to call concurrently on one
    // checkpoint: it may add to the shard cache.
    std::expected<F32Tensor, InferenceError> sharded_tensor_float(std::string_view name);

private:
    std::filesystem::path directory_;
    SafetensorsIndex index_;
    std::unordered_map<std::string, SafetensorsFile> shards_;
};

// The checkpoint whose directory holds the given index path (the current
// directory when the path has no parent); the index is read from that directory.
std::expected<ShardedSafetensors, InferenceError> open_sharded_safetensors(const std::filesystem::path& index_path);

}  // namespace vantu
