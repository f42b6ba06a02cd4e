// The Qwen3 decoder forward pass: one text to one embedding.

#include <cmath>
#include <limits>

#include "qwen3_internal.hpp"
#include "vantu/inference/kernels.hpp"

namespace vantu {

namespace {

void grow(std::vector<float>& buffer, std::size_t length) {
    if (buffer.size() < length) buffer.resize(length, 0.0f);
}

void set_length(std::vector<float>& buffer, std::size_t length) { buffer.resize(length, 0.0f); }

// Rotates the first 2·half values of each of `heads` rows of width `d` at position `pos`.
void apply_rope(float* x, std::size_t heads, std::size_t d, const RopeTables& rope, std::size_t pos) {
    const std::size_t h = rope.half_dim;
    const float* cos = rope.cos.data() + pos * h;
    const float* sin = rope.sin.data() + pos * h;
    for (std::size_t head = 0; head < heads; ++head) {
        float* row = x + head * d;
        for (std::size_t i = 0; i < h; ++i) {
            const float a = row[i];
            const float b = row[i + h];
            row[i] = cos[i] * a - sin[i] * b;
            row[i + h] = sin[i] * a + cos[i] * b;
        }
    }
}

// Softmax of the first p + 1 scores of a row after scaling them; the later
// positions get weight 0.
void causal_softmax_row(float* row, std::size_t p, std::size_t n, float scale) {
    kernels::softmax_row(std::span<float>(row, n), p + 1, scale);
    std::fill(row + p + 1, row + n, 0.0f);
}

// Causal grouped-query attention of one layer over q, k, v into attn_out.
void grouped_query_attention(const QwenConfig& c, std::size_t n, ForwardScratch& s) {
    const std::size_t H = c.num_attention_heads, K = c.num_key_value_heads, d = c.head_dim;
    const std::size_t G = H / K;
    GqaScratch& g = s.gqa;
    g.resize(n, H, K, d);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    for (std::size_t kv = 0; kv < K; ++kv) {
        for (std::size_t gi = 0; gi < G; ++gi) {
            for (std::size_t t = 0; t < n; ++t) {
                const float* src = s.q.data() + (t * H + kv * G + gi) * d;
                std::copy(src, src + d, g.group_queries.data() + (gi * n + t) * d);
            }
        }
        for (std::size_t t = 0; t < n; ++t) {
            const float* key = s.k.data() + (t * K + kv) * d;
            std::copy(key, key + d, g.head_keys.data() + t * d);
            const float* value = s.v.data() + (t * K + kv) * d;
            for (std::size_t i = 0; i < d; ++i) g.head_values_t[i * n + t] = value[i];
        }
        kernels::matmul(g.group_queries, g.head_keys, g.group_scores, G * n, d, n);
        for (std::size_t r = 0; r < G * n; ++r) causal_softmax_row(g.group_scores.data() + r * n, r % n, n, scale);
        kernels::matmul(g.group_scores, g.head_values_t, g.group_output, G * n, n, d);
        for (std::size_t gi = 0; gi < G; ++gi) {
            for (std::size_t t = 0; t < n; ++t) {
                const float* src = g.group_output.data() + (gi * n + t) * d;
                std::copy(src, src + d, s.attn_out.data() + (t * H + kv * G + gi) * d);
            }
        }
    }
    // Query heads past K·G (H not a multiple of K) share no key/value head:
    // nothing writes their slots, which keep the zeros they were created with.
}

// Runs the decoder over `ids` and returns the final normed hidden states (N × D).
std::vector<float> decode(const QwenModel& model, ForwardScratch& s, std::span<const std::uint32_t> ids) {
    const QwenConfig& c = model.config();
    const QwenWeights& w = model.weights();
    const std::size_t n = ids.size();
    const std::size_t D = c.hidden_size, H = c.num_attention_heads, K = c.num_key_value_heads, d = c.head_dim;
    const std::size_t I = c.intermediate_size;
    const std::size_t qkv_width = H * d + 2 * K * d;
    const float eps = c.rms_norm_eps;

    grow(s.hidden, n * D);
    grow(s.residual, n * D);
    grow(s.qkv, n * qkv_width);
    grow(s.q, n * H * d);
    grow(s.k, n * K * d);
    grow(s.v, n * K * d);
    grow(s.attn_out, n * H * d);
    grow(s.gate_up, n * 2 * I);
    grow(s.gate, n * I);
    grow(s.up, n * I);
    grow(s.mlp_out, n * D);

    const std::span<float> hidden(s.hidden.data(), n * D);
    const std::span<float> residual(s.residual.data(), n * D);
    for (std::size_t t = 0; t < n; ++t) {
        const float* row = w.embed_tokens.data() + static_cast<std::size_t>(ids[t]) * D;
        std::copy(row, row + D, hidden.data() + t * D);
    }

    for (const QwenLayerWeights& layer : w.layers) {
        std::copy(hidden.begin(), hidden.end(), residual.begin());
        kernels::rms_norm(hidden, layer.input_layernorm, D, eps);
        kernels::matmul(hidden, layer.qkv, s.qkv, n, D, qkv_width);
        for (std::size_t t = 0; t < n; ++t) {
            const float* row = s.qkv.data() + t * qkv_width;
            std::copy(row, row + H * d, s.q.data() + t * H * d);
            std::copy(row + H * d, row + (H + K) * d, s.k.data() + t * K * d);
            std::copy(row + (H + K) * d, row + qkv_width, s.v.data() + t * K * d);
        }
        kernels::rms_norm(std::span<float>(s.q.data(), n * H * d), layer.q_norm, d, eps);
        kernels::rms_norm(std::span<float>(s.k.data(), n * K * d), layer.k_norm, d, eps);
        for (std::size_t t = 0; t < n; ++t) {
            apply_rope(s.q.data() + t * H * d, H, d, model.rope(), t);
            apply_rope(s.k.data() + t * K * d, K, d, model.rope(), t);
        }
        grouped_query_attention(c, n, s);
        kernels::matmul(s.attn_out, layer.o_proj, hidden, n, H * d, D);
        for (std::size_t i = 0; i < n * D; ++i) hidden[i] += residual[i];

        std::copy(hidden.begin(), hidden.end(), residual.begin());
        kernels::rms_norm(hidden, layer.post_attention_layernorm, D, eps);
        kernels::matmul(hidden, layer.gate_up, s.gate_up, n, D, 2 * I);
        for (std::size_t t = 0; t < n; ++t) {
            const float* row = s.gate_up.data() + t * 2 * I;
            std::copy(row, row + I, s.gate.data() + t * I);
            std::copy(row + I, row + 2 * I, s.up.data() + t * I);
        }
        kernels::silu_inplace(s.gate, n * I);
        kernels::mul_inplace(s.gate, s.up, n * I);
        kernels::matmul(s.gate, layer.down_proj, s.mlp_out, n, I, D);
        for (std::size_t i = 0; i < n * D; ++i) hidden[i] = residual[i] + s.mlp_out[i];
    }
    kernels::rms_norm(hidden, w.norm, D, eps);
    return {hidden.begin(), hidden.end()};
}

}  // namespace

void GqaScratch::resize(std::size_t seq_len, std::size_t num_heads, std::size_t num_kv_heads, std::size_t head_dim) {
    const std::size_t groups = num_heads / num_kv_heads;
    set_length(group_queries, groups * seq_len * head_dim);
    set_length(group_scores, groups * seq_len * seq_len);
    set_length(group_output, groups * seq_len * head_dim);
    set_length(head_keys, seq_len * head_dim);
    set_length(head_values_t, head_dim * seq_len);
}

std::expected<std::vector<float>, InferenceError> qwen_forward(const QwenModel& model, std::string_view text) {
    const Tokenizer& tokenizer = model.tokenizer();
    const TokenizedInput tokens = tokenizer.tokenize(text);
    std::vector<std::uint32_t> ids(
        tokens.input_ids.begin(),
        tokens.input_ids.begin() + static_cast<std::ptrdiff_t>(std::min(tokens.real_length, tokens.input_ids.size())));
    const std::size_t max_len = tokenizer.max_seq_len();
    const std::uint32_t eos = model.inference().eos_token_id;
    if (!ids.empty() && ids.back() != eos) {
        if (ids.size() < max_len) {
            ids.push_back(eos);
        } else {
            ids.back() = eos;
        }
    } else if (ids.empty() && max_len > 0) {
        ids.push_back(eos);
    }

    // The tables and the embedding matrix bound what a sequence may hold.
    if (ids.size() > model.rope().positions) {
        return std::unexpected(InferenceError{
            InferenceError::Inference{"sequence of " + std::to_string(ids.size()) + " tokens exceeds the " +
                                      std::to_string(model.rope().positions) + " positions of the RoPE tables"}});
    }
    for (const std::uint32_t id : ids) {
        if (id >= model.weights().embed_rows) {
            return std::unexpected(InferenceError{
                InferenceError::Inference{"token id " + std::to_string(id) + " is outside the embedding matrix of " +
                                          std::to_string(model.weights().embed_rows) + " rows"}});
        }
    }

    const std::uint64_t key = memo_key(ids);
    if (auto hit = model.memo_get(key)) return std::move(*hit);

    const std::size_t D = model.config().hidden_size;
    std::vector<float> pooled(D, 0.0f);
    if (!ids.empty()) {
        std::vector<float> states;
        {
            std::lock_guard lock(model.shared_->scratch_lock);
            states = decode(model, model.shared_->scratch, ids);
        }
        const std::vector<std::uint32_t> mask(ids.size(), 1);
        pooled = kernels::last_token_pool(states, mask, ids.size(), D);
    }
    pooled.resize(model.embedding_length());
    kernels::l2_normalize(pooled, pooled.size());
    model.memo_insert(key, pooled);
    return pooled;
}

}  // namespace vantu
