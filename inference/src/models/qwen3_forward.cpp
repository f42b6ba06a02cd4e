// The Qwen3 decoder forward pass over a batch: the texts' token rows are
// stacked into every matrix product, attention runs per text and key/value
// head in blocks of query positions through the same product, and both are
// spread over the compute pool. A call checks its work buffers out of the
// model's kept sets (attention's belong to the thread), so concurrent calls on
// one model never share one. Every row depends on its own text alone.

#include <algorithm>
#include <cmath>
#include <limits>

#include "qwen3_internal.hpp"
#include "vantu/inference/compute_pool.hpp"
#include "vantu/inference/kernels.hpp"

namespace vantu {

namespace {

// Rows stacked into one pass at most; more are run in groups of whole texts.
constexpr std::size_t kQwenPassRows = 512;
constexpr std::size_t kQwenRowsPerTask = 16;

template <typename Fn>
void for_token_chunks(std::size_t rows, Fn&& fn) {
    const std::size_t chunks = (rows + kQwenRowsPerTask - 1) / kQwenRowsPerTask;
    compute::parallel_for(chunks, [&](std::size_t c) {
        const std::size_t r0 = c * kQwenRowsPerTask;
        fn(r0, std::min(rows, r0 + kQwenRowsPerTask));
    });
}

std::span<float> sized_buffer(std::vector<float>& buffer, std::size_t n) {
    if (buffer.size() < n) buffer.resize(n);
    return std::span<float>(buffer).first(n);
}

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

// Texts stacked in one pass: text i has rows [start[i], start[i] + ids[i].size()).
struct QwenGroup {
    std::vector<std::span<const std::uint32_t>> ids;
    std::vector<std::size_t> start;
    std::size_t rows = 0;
};

// Slots of a call's kept buffers (W = H·d + 2·K·d), for up to R rows.
enum QwenSlot : std::size_t {
    kQwenHidden,     // R × D running hidden states
    kQwenNormed,     // R × D normed copy fed to a projection
    kQwenQkv,        // R × W fused projection; q and k normed and rotated in place
    kQwenAttnOut,    // R × H·d
    kQwenProjected,  // R × D output of o_proj or down_proj
    kQwenGateUp,     // R × 2I
    kQwenAct,        // R × I SiLU(gate) × up
};

// Floats of the kept buffers per stacked row.
std::size_t qwen_row_floats(const QwenConfig& c) {
    const std::size_t D = c.hidden_size, d = c.head_dim, I = c.intermediate_size;
    const std::size_t Hd = c.num_attention_heads * d;
    return 3 * D + (Hd + 2 * c.num_key_value_heads * d) + Hd + 3 * I;
}

// One key/value head's attention buffers, kept per thread.
struct GroupAttentionScratch {
    kernels::PackedMatrix keys;    // keys up to the block's last position, over d
    kernels::PackedMatrix values;  // d outputs over the same positions
    std::vector<float> scores;     // B × T
};

GroupAttentionScratch& group_attention_scratch() {
    thread_local GroupAttentionScratch scratch;
    return scratch;
}

// Query positions per block: the scores of a block hold B × T values, so a
// long text never needs a T × T buffer per head; a block sees the keys up to
// its last position only.
constexpr std::size_t kQueryBlock = 64;
// Larger scratch buffers are given back after use instead of kept by the thread.
constexpr std::size_t kQwenKeptScratchFloats = std::size_t{1} << 20;

// Causal attention of the query heads of key/value head `kv` over one text:
// queries are read and outputs written in place, a block of positions at a
// time; with `last_only` for the text's last position alone.
void attend_group(const QwenConfig& c, const QwenGroup& g, std::size_t text, std::size_t kv, bool last_only,
                  std::span<const float> qkv, std::span<float> attn_out) {
    const std::size_t H = c.num_attention_heads, K = c.num_key_value_heads, d = c.head_dim;
    const std::size_t G = H / K;
    const std::size_t W = H * d + 2 * K * d;
    const std::size_t n = g.ids[text].size();
    const std::size_t s = g.start[text];
    GroupAttentionScratch& sc = group_attention_scratch();
    const std::span<const float> rows(qkv.data() + s * W, n * W);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    sized_buffer(sc.scores, std::min(kQueryBlock, n) * n);  // the largest block's, taken once
    for (std::size_t t0 = last_only ? n - 1 : 0; t0 < n; t0 += kQueryBlock) {
        const std::size_t bn = std::min(kQueryBlock, n - t0);
        const std::size_t seen = t0 + bn;
        sc.keys.assign_rows(rows.subspan(H * d + kv * d), seen, d, W);
        sc.values.assign_columns(rows.subspan((H + K) * d + kv * d), seen, d, W);
        const auto scores = sized_buffer(sc.scores, bn * seen);
        for (std::size_t gi = 0; gi < G; ++gi) {
            const std::size_t head = kv * G + gi;
            kernels::matmul_local(rows.subspan(t0 * W + head * d), W, sc.keys, scores, seen, bn);
            for (std::size_t r = 0; r < bn; ++r) {
                const std::size_t p = t0 + r;
                const auto row = scores.subspan(r * seen, seen);
                kernels::softmax_row(row, p + 1, scale);
                std::fill(row.begin() + static_cast<std::ptrdiff_t>(p + 1), row.end(), 0.0f);
            }
            const std::span<float> out(attn_out.data() + (s + t0) * H * d + head * d, (bn - 1) * H * d + d);
            kernels::matmul_local(scores, seen, sc.values, out, H * d, bn);
        }
    }
    if (sc.scores.capacity() > kQwenKeptScratchFloats) sc = GroupAttentionScratch{};
}

// Runs the decoder over the group and leaves the final hidden state of text
// i's last position in row i of the kQwenHidden buffer. Only that row is pooled, so the last
// layer runs its query attention, output projection and feed-forward for the
// texts' last rows alone (their values are the same as in a full pass: every
// row depends on its own text alone).
void decode_group(const QwenModel& model, const QwenGroup& g, kernels::WorkBuffers& b) {
    const QwenConfig& c = model.config();
    const QwenWeights& w = model.weights();
    const std::size_t R = g.rows;
    const std::size_t D = c.hidden_size, H = c.num_attention_heads, K = c.num_key_value_heads, d = c.head_dim;
    const std::size_t I = c.intermediate_size;
    const std::size_t W = H * d + 2 * K * d;
    const float eps = c.rms_norm_eps;

    const auto hidden = b.floats(kQwenHidden, R * D);
    const auto normed = b.floats(kQwenNormed, R * D);
    const auto qkv = b.floats(kQwenQkv, R * W);
    const auto attn_out = b.floats(kQwenAttnOut, R * H * d);
    const auto projected = b.floats(kQwenProjected, R * D);
    const auto gate_up = b.floats(kQwenGateUp, R * 2 * I);
    const auto act = b.floats(kQwenAct, R * I);
    // Query heads past K·G (H not a multiple of K) share no key/value head and stay 0.
    std::fill(attn_out.begin(), attn_out.end(), 0.0f);

    std::vector<std::size_t> text_of(R);
    std::vector<std::size_t> position_of(R);
    for (std::size_t i = 0; i < g.ids.size(); ++i) {
        for (std::size_t t = 0; t < g.ids[i].size(); ++t) {
            const std::size_t r = g.start[i] + t;
            text_of[r] = i;
            position_of[r] = t;
            const float* row = w.embed_tokens.data() + static_cast<std::size_t>(g.ids[i][t]) * D;
            std::copy(row, row + D, hidden.data() + r * D);
        }
    }
    const auto norm_rows = [&](std::span<const float> gamma, std::size_t rows) {
        for_token_chunks(rows, [&](std::size_t r0, std::size_t r1) {
            std::copy(hidden.begin() + static_cast<std::ptrdiff_t>(r0 * D),
                      hidden.begin() + static_cast<std::ptrdiff_t>(r1 * D),
                      normed.begin() + static_cast<std::ptrdiff_t>(r0 * D));
            kernels::rms_norm(normed.subspan(r0 * D, (r1 - r0) * D), gamma, D, eps);
        });
    };
    const auto add_projected = [&](std::size_t rows) {
        for_token_chunks(rows, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t i = r0 * D; i < r1 * D; ++i) hidden[i] = projected[i] + hidden[i];
        });
    };
    // Row i of `rows` (width `width`) takes text i's last row; a text's last
    // row lies at or after row i, so moving them in order overwrites none yet to move.
    const auto keep_last_rows = [&](std::span<float> rows, std::size_t width) {
        for (std::size_t i = 0; i < g.ids.size(); ++i) {
            const std::size_t last = g.start[i] + g.ids[i].size() - 1;
            if (last != i) std::copy_n(rows.data() + last * width, width, rows.data() + i * width);
        }
    };
    if (w.layers.empty()) keep_last_rows(hidden, D);

    for (const QwenLayerWeights& layer : w.layers) {
        const bool last_layer = &layer == &w.layers.back();
        norm_rows(layer.input_layernorm, R);
        kernels::matmul(normed, D, layer.qkv_packed, qkv, W, R);
        for_token_chunks(R, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t r = r0; r < r1; ++r) {
                float* row = qkv.data() + r * W;
                kernels::rms_norm(std::span<float>(row, H * d), layer.q_norm, d, eps);
                kernels::rms_norm(std::span<float>(row + H * d, K * d), layer.k_norm, d, eps);
                apply_rope(row, H, d, model.rope(), position_of[r]);
                apply_rope(row + H * d, K, d, model.rope(), position_of[r]);
            }
        });
        compute::parallel_for(g.ids.size() * K, [&](std::size_t task) {
            attend_group(c, g, task / K, task % K, last_layer, qkv, attn_out);
        });
        std::size_t rows = R;
        if (last_layer) {
            keep_last_rows(attn_out, H * d);
            keep_last_rows(hidden, D);
            rows = g.ids.size();
        }
        kernels::matmul(attn_out, H * d, layer.o_proj_packed, projected, D, rows);
        add_projected(rows);

        norm_rows(layer.post_attention_layernorm, rows);
        kernels::matmul(normed, D, layer.gate_up_packed, gate_up, 2 * I, rows);
        for_token_chunks(rows, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t r = r0; r < r1; ++r) {
                float* gate = act.data() + r * I;
                std::copy_n(gate_up.data() + r * 2 * I, I, gate);
                kernels::silu_inplace(std::span<float>(gate, I), I);
                kernels::mul_inplace(std::span<float>(gate, I),
                                     std::span<const float>(gate_up.data() + r * 2 * I + I, I), I);
            }
        });
        kernels::matmul(act, I, layer.down_proj_packed, projected, D, rows);
        add_projected(rows);
    }
}

// The token ids of a text after the end-of-sequence rule.
std::vector<std::uint32_t> final_ids(const QwenModel& model, std::string_view text) {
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
    return ids;
}

// The tables and the embedding matrix bound what a sequence may hold.
std::expected<void, InferenceError> check_ids(const QwenModel& model, std::span<const std::uint32_t> ids) {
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
    return {};
}

// The last row's final norm, cut to the output dimension, scaled to unit length.
std::vector<float> pool_last(const QwenModel& model, std::span<const float> last_row) {
    std::vector<float> pooled(last_row.begin(), last_row.end());
    kernels::rms_norm(pooled, model.weights().norm, pooled.size(), model.config().rms_norm_eps);
    pooled.resize(model.embedding_length());
    kernels::l2_normalize(pooled, pooled.size());
    return pooled;
}

}  // namespace

std::expected<std::vector<std::vector<float>>, InferenceError> qwen_forward_batch(const QwenModel& model,
                                                                                  std::span<const std::string> texts) {
    std::vector<std::vector<std::uint32_t>> ids(texts.size());
    std::vector<std::uint64_t> keys(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ids[i] = final_ids(model, texts[i]);
        if (auto ok = check_ids(model, ids[i]); !ok) return std::unexpected(std::move(ok.error()));
        keys[i] = memo_key(ids[i]);
    }
    std::vector<std::vector<float>> out(texts.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (auto hit = model.memo_get(keys[i])) {
            out[i] = std::move(*hit);
        } else if (ids[i].empty()) {
            out[i].assign(model.embedding_length(), 0.0f);
            model.memo_insert(keys[i], out[i]);
        } else {
            pending.push_back(i);
        }
    }
    // Groups of at most kQwenPassRows rows keep their buffers; a longer text's are freed after the call.
    const kernels::WorkBufferPool::Lease buffers =
        model.work_buffers().take(kQwenPassRows * qwen_row_floats(model.config()));
    const std::size_t D = model.config().hidden_size;
    for (std::size_t first = 0; first < pending.size();) {
        QwenGroup g;
        std::size_t end = first;
        for (; end < pending.size(); ++end) {
            const std::size_t n = ids[pending[end]].size();
            if (!g.ids.empty() && g.rows + n > kQwenPassRows) break;
            g.ids.emplace_back(ids[pending[end]]);
            g.start.push_back(g.rows);
            g.rows += n;
        }
        decode_group(model, g, *buffers);
        const auto hidden = buffers->floats(kQwenHidden, g.ids.size() * D);
        for (std::size_t k = 0; k < g.ids.size(); ++k) {
            const std::size_t i = pending[first + k];
            out[i] = pool_last(model, hidden.subspan(k * D, D));
            model.memo_insert(keys[i], out[i]);
        }
        first = end;
    }
    return out;
}

std::expected<std::vector<float>, InferenceError> qwen_forward(const QwenModel& model, std::string_view text) {
    const std::string one(text);
    auto out = qwen_forward_batch(model, std::span(&one, 1));
    if (!out) return std::unexpected(std::move(out.error()));
    return std::move(out->front());
}

}  // namespace vantu
