/*
 * Loads the weights of a BERT encoder from an open safetensors file and packs the layer matrices
 * for the kernels. Sizes the caller doesn't give (table row counts, intermediate width) are taken
 * from stored shapes first, and the loads that follow demand shapes built from them. Loader keeps
 * the first failure and turns later loads into no-ops, so a run of loads needs just one check at
 * its end. Packing comes last, after that check, because it reads the data of the loaded views.
 */
#include <string>
#include <utility>

#include "vantu/inference/weights.hpp"

namespace vantu {

namespace {

// SafetensorsFile has no entry for a tensor whose dtype it doesn't read, so this error covers such
// tensors as well as absent names.
std::unexpected<InferenceError> missing(std::string name) {
    return std::unexpected(InferenceError{InferenceError::MissingTensor{std::move(name)}});
}

// The first dimension of a [D, hidden] table, D as stored.
std::expected<std::uint64_t, InferenceError> leading_dim(const std::string& name,
                                                         const std::vector<std::uint64_t>& shape, std::size_t hidden) {
    if (shape.size() == 2 && shape[1] == hidden) return shape[0];
    // The row count isn't known in advance, so the expected shape in the error repeats the stored
    // one and only the second number tells what was wanted. With hidden 4, a stored [10, 8] is
    // reported as expected [10, 4]; a shape without dimensions gives [0, 4].
    const std::uint64_t first = shape.empty() ? 0 : shape[0];
    return std::unexpected(InferenceError{InferenceError::ShapeMismatch{name, {first, hidden}, shape}});
}

// Loads views in order, keeping the first failure.
class Loader {
public:
    explicit Loader(const SafetensorsFile& file) : file_(file) {}

    bool ok() const { return !error_; }
    // Call only when ok() is false, since it dereferences the optional. The optional stays engaged
    // after the move, so ok() remains false.
    InferenceError take_error() { return std::move(*error_); }

    void matrix(MatrixView& out, const std::string& name, std::size_t rows, std::size_t cols) {
        // After a failure the file isn't asked again and out keeps its old value, so the error
        // reported is that of the first bad tensor in load order.
        if (!ok()) return;
        if (auto view = file_.load_matrix(name, rows, cols))
            out = *view;
        else
            error_ = std::move(view.error());
    }

    void vector(VectorView& out, const std::string& name, std::size_t n) {
        if (!ok()) return;
        if (auto view = file_.load_vector(name, n))
            out = *view;
        else
            error_ = std::move(view.error());
    }

private:
    const SafetensorsFile& file_;
    std::optional<InferenceError> error_;
};

}  // namespace

std::expected<BertWeights, InferenceError> load_bert_weights(const SafetensorsFile& file, std::size_t layers,
                                                             std::size_t hidden) {
    const std::string tables[3] = {"embeddings.word_embeddings.weight", "embeddings.position_embeddings.weight",
                                   "embeddings.token_type_embeddings.weight"};
    std::vector<std::uint64_t> shapes[3];
    // Presence of the three tables is settled before their dimensions are looked at, so a missing
    // table is reported ahead of a badly shaped one.
    for (int i = 0; i < 3; ++i) {
        auto shape = file.tensor_shape(tables[i]);
        if (!shape) return missing(tables[i]);
        shapes[i] = std::move(*shape);
    }
    std::uint64_t rows[3] = {};
    for (int i = 0; i < 3; ++i) {
        auto dim = leading_dim(tables[i], shapes[i], hidden);
        if (!dim) return std::unexpected(std::move(dim.error()));
        rows[i] = *dim;
    }

    BertWeights w;
    Loader load(file);
    load.matrix(w.word_embeddings, tables[0], rows[0], hidden);
    load.matrix(w.position_embeddings, tables[1], rows[1], hidden);
    load.matrix(w.token_type_embeddings, tables[2], rows[2], hidden);
    load.vector(w.embedding_norm_weight, "embeddings.LayerNorm.weight", hidden);
    load.vector(w.embedding_norm_bias, "embeddings.LayerNorm.bias", hidden);
    if (!load.ok()) return std::unexpected(load.take_error());

    // Layer 0 sets the intermediate width for the whole model. A later layer stored with another
    // width fails its own load with a shape mismatch.
    const std::string first_intermediate = "encoder.layer.0.intermediate.dense.weight";
    auto intermediate_shape = file.tensor_shape(first_intermediate);
    if (!intermediate_shape) return missing(first_intermediate);
    auto intermediate = leading_dim(first_intermediate, *intermediate_shape, hidden);
    if (!intermediate) return std::unexpected(std::move(intermediate.error()));
    const std::size_t inter = *intermediate;

    // Sized once up front, so the reference taken in each round points at the layer's final place.
    w.layers.resize(layers);
    for (std::size_t i = 0; i < layers && load.ok(); ++i) {
        const std::string p = "encoder.layer." + std::to_string(i);
        BertLayerWeights& l = w.layers[i];
        load.matrix(l.query_weight, p + ".attention.self.query.weight", hidden, hidden);
        load.vector(l.query_bias, p + ".attention.self.query.bias", hidden);
        load.matrix(l.key_weight, p + ".attention.self.key.weight", hidden, hidden);
        load.vector(l.key_bias, p + ".attention.self.key.bias", hidden);
        load.matrix(l.value_weight, p + ".attention.self.value.weight", hidden, hidden);
        load.vector(l.value_bias, p + ".attention.self.value.bias", hidden);
        load.matrix(l.attention_output_weight, p + ".attention.output.dense.weight", hidden, hidden);
        load.vector(l.attention_output_bias, p + ".attention.output.dense.bias", hidden);
        load.vector(l.attention_norm_weight, p + ".attention.output.LayerNorm.weight", hidden);
        load.vector(l.attention_norm_bias, p + ".attention.output.LayerNorm.bias", hidden);
        // Weights are stored as [outputs, inputs]. This one widens hidden to inter, and the output
        // weight below maps back, hence its swapped dimensions.
        load.matrix(l.intermediate_weight, p + ".intermediate.dense.weight", inter, hidden);
        load.vector(l.intermediate_bias, p + ".intermediate.dense.bias", inter);
        load.matrix(l.output_weight, p + ".output.dense.weight", hidden, inter);
        load.vector(l.output_bias, p + ".output.dense.bias", hidden);
        load.vector(l.output_norm_weight, p + ".output.LayerNorm.weight", hidden);
        load.vector(l.output_norm_bias, p + ".output.LayerNorm.bias", hidden);
    }
    // The pooler is optional: when absent, its views stay as BertWeights made them. A pooler that
    // is present with the wrong shape still fails the load.
    if (file.find("pooler.dense.weight")) load.matrix(w.pooler_weight, "pooler.dense.weight", hidden, hidden);
    if (file.find("pooler.dense.bias")) load.vector(w.pooler_bias, "pooler.dense.bias", hidden);
    if (!load.ok()) return std::unexpected(load.take_error());
    for (BertLayerWeights& l : w.layers) {
        // Query, key and value rows are stacked into one matrix of 3 * hidden rows, so a single
        // product yields the three results one after another. With hidden 4 it is 12 x 4, with
        // query in rows 0 to 3, key in 4 to 7 and value in 8 to 11.
        std::vector<float> qkv;
        qkv.reserve(3 * hidden * hidden);
        for (const MatrixView* m : {&l.query_weight, &l.key_weight, &l.value_weight})
            qkv.insert(qkv.end(), m->data.begin(), m->data.end());
        l.qkv_packed = kernels::PackedMatrix::from_rows(qkv, 3 * hidden, hidden, hidden);
        l.qkv_bias.clear();
        // Same order as the stacked rows, so bias i belongs to row i of the packed matrix.
        // Changing one order without the other would add biases to the wrong outputs.
        for (const VectorView* b : {&l.query_bias, &l.key_bias, &l.value_bias})
            l.qkv_bias.insert(l.qkv_bias.end(), b->data.begin(), b->data.end());
        l.attention_output_packed =
            kernels::PackedMatrix::from_rows(l.attention_output_weight.data, hidden, hidden, hidden);
        l.intermediate_packed = kernels::PackedMatrix::from_rows(l.intermediate_weight.data, inter, hidden, hidden);
        l.output_packed = kernels::PackedMatrix::from_rows(l.output_weight.data, hidden, inter, inter);
    }
    return w;
}

}  // namespace vantu
