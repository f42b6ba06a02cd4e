#include <algorithm>
#include <cmath>
#include <string>

#include "vantu/inference/bert.hpp"
#include "vantu/inference/kernels.hpp"

namespace vantu {

namespace {

// Score given to a pad key position before the softmax.
constexpr float kMaskedScore = -10000.0f;

struct Sizes {
    std::size_t hidden;        // H
    std::size_t heads;         // A
    std::size_t head_width;    // D = H / A
    std::size_t intermediate;  // I
    std::size_t positions;     // P
};

Sizes sizes_of(const BertConfig& c) {
    const auto hidden = static_cast<std::size_t>(c.hidden_size);
    const auto heads = static_cast<std::size_t>(c.num_attention_heads);
    return {hidden, heads, hidden / heads, static_cast<std::size_t>(c.intermediate_size),
            static_cast<std::size_t>(c.max_position_embeddings)};
}

// Scratch buffers of one call, sized for its longest encoded text (S tokens).
struct AttentionWorkspace {
    AttentionWorkspace(std::size_t s, const Sizes& z)
        : queries(s * z.hidden),
          keys(s * z.hidden),
          values(s * z.hidden),
          scores(z.heads * s * s),
          merged(s * z.hidden),
          intermediate(s * z.intermediate),
          layer_output(s * z.hidden),
          head_queries(s * z.head_width),
          head_keys(s * z.head_width),
          head_values_t(z.head_width * s),
          head_scores(s * s),
          head_context(s * z.head_width) {}

    std::vector<float> queries, keys, values;    // S × H
    std::vector<float> scores;                   // A × S × S: scores, then attention weights
    std::vector<float> merged;                   // S × H: head contexts side by side
    std::vector<float> intermediate;             // S × I
    std::vector<float> layer_output;             // S × H
    std::vector<float> head_queries, head_keys;  // S × D
    std::vector<float> head_values_t;            // D × S
    std::vector<float> head_scores;              // S × S
    std::vector<float> head_context;             // S × D
};

std::span<float> first(std::vector<float>& buffer, std::size_t n) { return std::span<float>(buffer).first(n); }

// out = in · Wᵀ + b over `rows` rows; W is [n × k].
void linear(std::span<const float> in, const MatrixView& w, const VectorView& b, std::span<float> out, std::size_t rows,
            std::size_t k, std::size_t n) {
    kernels::matmul(in, w.data, out, rows, k, n);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = out.data() + r * n;
        for (std::size_t j = 0; j < n; ++j) row[j] += b.data[j];
    }
}

// x = layer_norm(out + x) over t rows.
void residual_norm(std::span<float> out, std::span<float> x, const VectorView& gamma, const VectorView& beta,
                   std::size_t hidden, float eps) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] += x[i];
    kernels::layer_norm(out, gamma.data, beta.data, hidden, eps);
    std::copy(out.begin(), out.end(), x.begin());
}

void self_attention(const BertLayerWeights& l, std::span<float> x, std::span<const std::uint32_t> mask, std::size_t t,
                    const Sizes& z, float eps, AttentionWorkspace& ws) {
    const std::size_t h_ = z.hidden;
    const std::size_t d_ = z.head_width;
    const auto q = first(ws.queries, t * h_);
    const auto k = first(ws.keys, t * h_);
    const auto v = first(ws.values, t * h_);
    linear(x, l.query_weight, l.query_bias, q, t, h_, h_);
    linear(x, l.key_weight, l.key_bias, k, t, h_, h_);
    linear(x, l.value_weight, l.value_bias, v, t, h_, h_);

    const auto hq = first(ws.head_queries, t * d_);
    const auto hk = first(ws.head_keys, t * d_);
    const auto hs = first(ws.head_scores, t * t);
    const auto scores = first(ws.scores, z.heads * t * t);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_));
    for (std::size_t head = 0; head < z.heads; ++head) {
        for (std::size_t p = 0; p < t; ++p) {
            std::copy_n(q.data() + p * h_ + head * d_, d_, hq.data() + p * d_);
            std::copy_n(k.data() + p * h_ + head * d_, d_, hk.data() + p * d_);
        }
        kernels::matmul(hq, hk, hs, t, d_, t);
        float* block = scores.data() + head * t * t;
        for (std::size_t i = 0; i < t * t; ++i) block[i] = hs[i] * scale;
    }

    for (std::size_t j = 0; j < t; ++j) {
        if (mask[j] != 0) continue;
        for (std::size_t row = 0; row < z.heads * t; ++row) scores[row * t + j] = kMaskedScore;
    }
    kernels::softmax(scores, t, z.heads);

    const auto vt = first(ws.head_values_t, d_ * t);
    const auto hc = first(ws.head_context, t * d_);
    const auto merged = first(ws.merged, t * h_);
    for (std::size_t head = 0; head < z.heads; ++head) {
        for (std::size_t p = 0; p < t; ++p) {
            for (std::size_t d = 0; d < d_; ++d) vt[d * t + p] = v[p * h_ + head * d_ + d];
        }
        kernels::matmul(scores.subspan(head * t * t, t * t), vt, hc, t, t, d_);
        for (std::size_t p = 0; p < t; ++p) std::copy_n(hc.data() + p * d_, d_, merged.data() + p * h_ + head * d_);
    }

    const auto out = first(ws.layer_output, t * h_);
    linear(merged, l.attention_output_weight, l.attention_output_bias, out, t, h_, h_);
    residual_norm(out, x, l.attention_norm_weight, l.attention_norm_bias, h_, eps);
}

void feed_forward(const BertLayerWeights& l, std::span<float> x, std::size_t t, const Sizes& z, float eps,
                  kernels::GeluForm gelu_form, AttentionWorkspace& ws) {
    const auto inter = first(ws.intermediate, t * z.intermediate);
    linear(x, l.intermediate_weight, l.intermediate_bias, inter, t, z.hidden, z.intermediate);
    kernels::gelu(inter, inter.size(), gelu_form);
    const auto out = first(ws.layer_output, t * z.hidden);
    linear(inter, l.output_weight, l.output_bias, out, t, z.intermediate, z.hidden);
    residual_norm(out, x, l.output_norm_weight, l.output_norm_bias, z.hidden, eps);
}

std::size_t encoded_length(const TokenizedInput& in, const Sizes& z) { return std::min(in.real_length, z.positions); }

// One text over its own first t tokens: pooled and scaled to unit length.
std::vector<float> encode_text(const BertModel& model, const TokenizedInput& in, const Sizes& z,
                               AttentionWorkspace& ws) {
    const std::size_t t = encoded_length(in, z);
    if (t == 0) return std::vector<float>(z.hidden, 0.0f);
    const BertWeights& w = model.weights();
    const float eps = model.config().layer_norm_eps;

    std::vector<float> x(t * z.hidden, 0.0f);
    for (std::size_t p = 0; p < t; ++p) {
        const float* word = w.word_embeddings.data.data() + in.input_ids[p] * z.hidden;
        const float* position = w.position_embeddings.data.data() + p * z.hidden;
        const float* type = w.token_type_embeddings.data.data() + in.token_type_ids[p] * z.hidden;
        float* row = x.data() + p * z.hidden;
        for (std::size_t j = 0; j < z.hidden; ++j) row[j] = word[j] + position[j] + type[j];
    }
    kernels::layer_norm(x, w.embedding_norm_weight.data, w.embedding_norm_bias.data, z.hidden, eps);

    const auto mask = std::span<const std::uint32_t>(in.attention_mask).first(t);
    for (const BertLayerWeights& layer : w.layers) {
        self_attention(layer, x, mask, t, z, eps, ws);
        feed_forward(layer, x, t, z, eps, model.config().gelu, ws);
    }

    std::vector<float> pooled =
        model.cls_pooling() ? kernels::cls_pool(x, t, z.hidden) : kernels::mean_pool(x, mask, t, z.hidden);
    kernels::l2_normalize(pooled, pooled.size());
    return pooled;
}

// Token and type ids must index the model's tables.
std::expected<void, InferenceError> check_input(const TokenizedInput& in, const BertWeights& w, const Sizes& z) {
    const std::size_t t = encoded_length(in, z);
    if (in.input_ids.size() < t || in.attention_mask.size() < t || in.token_type_ids.size() < t) {
        return std::unexpected(InferenceError::Inference{"tokenized input is shorter than its real length"});
    }
    for (std::size_t p = 0; p < t; ++p) {
        if (in.input_ids[p] >= w.word_embeddings.rows) {
            return std::unexpected(InferenceError::Inference{"token id " + std::to_string(in.input_ids[p]) +
                                                             " is outside the model vocabulary of " +
                                                             std::to_string(w.word_embeddings.rows) + " entries"});
        }
        if (in.token_type_ids[p] >= w.token_type_embeddings.rows) {
            return std::unexpected(InferenceError::Inference{
                "token type id " + std::to_string(in.token_type_ids[p]) + " is outside the model's " +
                std::to_string(w.token_type_embeddings.rows) + " token types"});
        }
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::vector<float>>, InferenceError> bert_encode(const BertModel& model,
                                                                           std::span<const TokenizedInput> inputs) {
    const Sizes z = sizes_of(model.config());
    std::size_t longest = 0;
    for (const TokenizedInput& in : inputs) {
        if (auto ok = check_input(in, model.weights(), z); !ok) return std::unexpected(std::move(ok.error()));
        longest = std::max(longest, encoded_length(in, z));
    }
    AttentionWorkspace ws(longest, z);
    std::vector<std::vector<float>> out;
    out.reserve(inputs.size());
    for (const TokenizedInput& in : inputs) out.push_back(encode_text(model, in, z, ws));
    return out;
}

std::expected<std::vector<std::vector<float>>, InferenceError> bert_forward(const BertModel& model,
                                                                            std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    const std::vector<TokenizedInput> inputs = model.tokenizer().tokenize_batch(texts);
    return bert_encode(model, inputs);
}

}  // namespace vantu
