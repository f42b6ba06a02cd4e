// A tiny BERT model directory for the encoder tests: config.json, a small
// vocab.txt and a safetensors file of seeded random weights whose values
// stay available to the tests.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "weights_test_files.hpp"

namespace vantu::bert_test {

// Values are stored row by row, so their number is the product of the shape's entries. row() steps
// by the last dimension without a bounds check: in a {24, 8} table, row(2) starts at values[16].
struct Tensor {
    std::vector<std::uint64_t> shape;
    std::vector<float> values;

    // Row r of a matrix.
    const float* row(std::size_t r) const { return values.data() + r * shape.back(); }
};

// A word's index is its line in vocab.txt: [CLS] is 2 and "the" is 5. Inserting a word shifts the
// ones after it. The 24 entries match the default Shape::vocab, a separate number to keep in step
// by hand.
inline const std::vector<std::string>& tiny_vocab() {
    static const std::vector<std::string> words = {
        "[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "quick", "brown", "fox", "jumps", "over", "lazy",
        "dog",   "hello", "world", "a",     "cat",    "sat", "on",    "mat",   "##s", "##ing", "run",  "."};
    return words;
}

struct Shape {
    // BERT attention needs hidden to be a multiple of heads; the defaults give 8 / 2 = 4 values
    // per head.
    std::size_t hidden = 8;
    std::size_t heads = 2;
    std::size_t intermediate = 16;
    std::size_t layers = 2;
    std::size_t positions = 16;
    std::size_t types = 2;
    std::size_t vocab = 24;  // rows of the word table
};

class ModelDir {
public:
    // The order of the add calls matters. They draw from one generator, so a tensor inserted in
    // the middle changes the values of those after it, while the same shape and seed repeat them.
    // Dense weights are {outputs, inputs}: {16, 8} for the intermediate layer and {8, 16} for the
    // one that follows it.
    explicit ModelDir(Shape shape = {}, std::uint32_t seed = 7) : shape_(shape), rng_(seed) {
        const std::uint64_t h = shape.hidden;
        const std::uint64_t i = shape.intermediate;
        add("embeddings.word_embeddings.weight", {shape.vocab, h});
        add("embeddings.position_embeddings.weight", {shape.positions, h});
        add("embeddings.token_type_embeddings.weight", {shape.types, h});
        add_norm("embeddings.LayerNorm", h);
        for (std::size_t l = 0; l < shape.layers; ++l) {
            const std::string p = "encoder.layer." + std::to_string(l);
            for (const char* part : {"query", "key", "value"}) {
                add(p + ".attention.self." + part + ".weight", {h, h});
                add(p + ".attention.self." + part + ".bias", {h});
            }
            add(p + ".attention.output.dense.weight", {h, h});
            add(p + ".attention.output.dense.bias", {h});
            add_norm(p + ".attention.output.LayerNorm", h);
            add(p + ".intermediate.dense.weight", {i, h});
            add(p + ".intermediate.dense.bias", {i});
            add(p + ".output.dense.weight", {h, i});
            add(p + ".output.dense.bias", {h});
            add_norm(p + ".output.LayerNorm", h);
        }
    }

    const Shape& shape() const { return shape_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    // An unknown name throws std::out_of_range.
    const Tensor& tensor(const std::string& name) const { return tensors_.at(name); }
    // Lets a test alter, add or erase tensors. Edits reach the disk at the next write_weights, and
    // config_json does not reflect them.
    std::map<std::string, Tensor>& tensors() { return tensors_; }

    // Random values in [-scale, scale]; LayerNorm weights near 1.
    void add(const std::string& name, std::vector<std::uint64_t> shape, float scale = 0.5f, float centre = 0.0f) {
        std::uint64_t count = 1;
        // {24, 8} gives 192 values; an empty shape gives one.
        for (const auto d : shape) count *= d;
        std::uniform_real_distribution<float> dist(centre - scale, centre + scale);
        std::vector<float> values(count);
        for (auto& v : values) v = dist(rng_);
        // Assignment replaces a tensor of the same name, so a test can call add again with another
        // shape.
        tensors_[name] = {std::move(shape), std::move(values)};
    }

    void write_file(const std::string& name, std::string_view content) const {
        weights_test::write_bytes(dir_ / name, content);
    }

    std::string config_json() const {
        // The sizes come from shape_ and not from the stored tensors, so a test can make the two
        // disagree on purpose.
        return "{\n  \"architectures\": [\"BertModel\"],\n  \"hidden_size\": " + std::to_string(shape_.hidden) +
               ",\n  \"num_hidden_layers\": " + std::to_string(shape_.layers) +
               ",\n  \"num_attention_heads\": " + std::to_string(shape_.heads) +
               ",\n  \"intermediate_size\": " + std::to_string(shape_.intermediate) +
               ",\n  \"max_position_embeddings\": " + std::to_string(shape_.positions) +
               ",\n  \"type_vocab_size\": " + std::to_string(shape_.types) +
               ",\n  \"vocab_size\": " + std::to_string(shape_.vocab) + ",\n  \"layer_norm_eps\": 1e-12\n}\n";
    }

    void write_vocab() const {
        std::string text;
        for (const auto& w : tiny_vocab()) text += w + "\n";
        write_file("vocab.txt", text);
    }

    void write_weights() const {
        std::vector<weights_test::TensorSpec> specs;
        // The map hands over the tensors sorted by name, not in the order they were added.
        for (const auto& [name, t] : tensors_)
            specs.push_back({name, "F32", t.shape, weights_test::f32_bytes(t.values)});
        write_file("model.safetensors", weights_test::build_file(specs));
    }

    // vocab.txt, config.json and the weights.
    const ModelDir& write_all() const {
        write_vocab();
        write_file("config.json", config_json());
        write_weights();
        return *this;
    }

private:
    void add_norm(const std::string& prefix, std::uint64_t h) {
        // Scale 0.2 around centre 1 keeps the weights between 0.8 and 1.2, so normalised values
        // are neither wiped out nor flipped in sign.
        add(prefix + ".weight", {h}, 0.2f, 1.0f);
        add(prefix + ".bias", {h}, 0.2f);
    }

    Shape shape_;
    std::mt19937 rng_;
    weights_test::TempDir dir_;
    std::map<std::string, Tensor> tensors_;
};

}  // namespace vantu::bert_test
