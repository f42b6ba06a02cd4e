// The BERT encoder over a batch: the texts' token rows are stacked so that
// every projection is one matrix product over all of them, attention runs per
// text and head in blocks of query positions through the same product, and
// both are spread over the compute pool. Every row depends on its own text
// alone, so a text gives the same vector in any batch.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include "vantu/inference/bert.hpp"
#include "vantu/inference/compute_pool.hpp"
#include "vantu/inference/kernels.hpp"
#include "vantu/inference/work_buffers.hpp"

namespace vantu {

namespace {

// Score given to a pad key position before the softmax.
constexpr float kMaskedScore = -10000.0f;
// Rows stacked into one pass at most; a batch with more is run in groups of
// whole texts, which bounds the work buffers whatever the batch size.
constexpr std::size_t kMaxPassRows = 1024;
// Rows per task of the row-wise steps (bias, activation, residual, norm).
constexpr std::size_t kRowsPerTask = 32;
// A thread keeps the attention buffers of texts up to this many tokens.
constexpr std::size_t kBertKeptTokens = 512;
// Query positions per block of attention: a block's scores hold this many rows.
constexpr std::size_t kBertQueryBlock = 64;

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

std::size_t encoded_length(const TokenizedInput& in, const Sizes& z) { return std::min(in.real_length, z.positions); }

// The buffers of one call, for up to `rows` stacked rows, taken from the
// model's kept set.
struct PassBuffers {
    PassBuffers(kernels::WorkBuffers& set, std::size_t rows, const Sizes& z)
        : x(set.floats(0, rows * z.hidden)),
          qkv(set.floats(1, rows * 3 * z.hidden)),
          merged(set.floats(2, rows * z.hidden)),
          layer_output(set.floats(3, rows * z.hidden)),
          intermediate(set.floats(4, rows * z.intermediate)) {}

    std::span<float> x;             // R × H hidden states
    std::span<float> qkv;           // R × 3H queries, keys and values side by side
    std::span<float> merged;        // R × H head contexts side by side
    std::span<float> layer_output;  // R × H
    std::span<float> intermediate;  // R × I
};

// One head's work buffers, kept per thread and grown to the longest text seen.
struct HeadScratch {
    kernels::PackedMatrix keys;    // T keys over D
    kernels::PackedMatrix values;  // D outputs over T positions
    std::vector<float> scores;     // kBertQueryBlock × T
};

HeadScratch& head_scratch() {
    thread_local HeadScratch scratch;
    return scratch;
}

std::span<float> bert_scratch_span(std::vector<float>& buffer, std::size_t n) {
    if (buffer.size() < n) buffer.resize(n);
    return std::span<float>(buffer).first(n);
}

// fn(first row, end row) over `rows` rows in chunks on the compute pool.
template <typename Fn>
void for_row_chunks(std::size_t rows, Fn&& fn) {
    const std::size_t chunks = (rows + kRowsPerTask - 1) / kRowsPerTask;
    compute::parallel_for(chunks, [&](std::size_t c) {
        const std::size_t r0 = c * kRowsPerTask;
        fn(r0, std::min(rows, r0 + kRowsPerTask));
    });
}

// A group of texts stacked in one pass: text i has rows [start[i], start[i] + length[i]).
struct BertGroup {
    std::vector<const TokenizedInput*> texts;
    std::vector<std::size_t> start;
    std::vector<std::size_t> length;
    std::size_t rows = 0;
};

// out = in · Wᵀ + b over the group's rows; W is [n × k], b holds n values.
void linear(std::span<const float> in, const kernels::PackedMatrix& w, std::span<const float> b, std::span<float> out,
            std::size_t rows) {
    const std::size_t k = w.depth(), n = w.outputs();
    kernels::matmul(in.first(rows * k), k, w, out, n, rows, b);
}

// x = layer_norm(out + x) per row, `out` holding a product with its bias.
void residual_norm(std::span<const float> out, std::span<float> x, const VectorView& gamma, const VectorView& beta,
                   std::size_t rows, std::size_t hidden, float eps) {
    for_row_chunks(rows, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            const float* o = out.data() + r * hidden;
            float* h = x.data() + r * hidden;
            for (std::size_t j = 0; j < hidden; ++j) h[j] = o[j] + h[j];
        }
        kernels::layer_norm(x.subspan(r0 * hidden, (r1 - r0) * hidden), gamma.data, beta.data, hidden, eps);
    });
}

// Attention of head h of one text (rows [start, start + t)) into `merged`:
// the queries are read and the contexts written in place, a block of query
// positions at a time.
void attend_head(const BertGroup& g, std::size_t text, std::size_t head, const Sizes& z, PassBuffers& buf) {
    const std::size_t t = g.length[text];
    const std::size_t s = g.start[text];
    const std::size_t h_ = z.hidden;
    const std::size_t d_ = z.head_width;
    const std::size_t w_ = 3 * h_;
    HeadScratch& hs = head_scratch();
    const float* first = buf.qkv.data() + s * w_ + head * d_;
    const std::span<const float> rows(first, (t - 1) * w_ + 2 * h_ + d_);
    hs.keys.assign_rows(rows.subspan(h_), t, d_, w_);
    hs.values.assign_columns(rows.subspan(2 * h_), t, d_, w_);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_));
    const auto& mask = g.texts[text]->attention_mask;
    const bool masked = std::any_of(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(t),
                                    [](std::uint32_t m) { return m == 0; });
    for (std::size_t q0 = 0; q0 < t; q0 += kBertQueryBlock) {
        const std::size_t bn = std::min(kBertQueryBlock, t - q0);
        const auto scores = bert_scratch_span(hs.scores, bn * t);
        kernels::matmul_local(rows.subspan(q0 * w_), w_, hs.keys, scores, t, bn);
        for (std::size_t row = 0; row < bn; ++row) {
            const auto scores_row = scores.subspan(row * t, t);
            if (!masked) {
                kernels::softmax_row(scores_row, t, scale);
                continue;
            }
            for (std::size_t j = 0; j < t; ++j) scores_row[j] = mask[j] == 0 ? kMaskedScore : scores_row[j] * scale;
            kernels::softmax_row(scores_row, t, 1.0f);
        }
        const std::span<float> context(buf.merged.data() + (s + q0) * h_ + head * d_, (bn - 1) * h_ + d_);
        kernels::matmul_local(scores, t, hs.values, context, h_, bn);
    }
    if (t > kBertKeptTokens) hs = HeadScratch{};
}

void encoder_layer(const BertLayerWeights& l, const BertGroup& g, const Sizes& z, const BertConfig& c,
                   PassBuffers& buf) {
    const std::size_t rows = g.rows;
    const std::size_t h_ = z.hidden;
    const std::span<float> x = buf.x;
    linear(x, l.qkv_packed, l.qkv_bias, buf.qkv, rows);
    compute::parallel_for(g.texts.size() * z.heads,
                          [&](std::size_t task) { attend_head(g, task / z.heads, task % z.heads, z, buf); });

    linear(buf.merged, l.attention_output_packed, l.attention_output_bias.data, buf.layer_output, rows);
    residual_norm(buf.layer_output, x, l.attention_norm_weight, l.attention_norm_bias, rows, h_, c.layer_norm_eps);

    const std::size_t i_ = z.intermediate;
    linear(x, l.intermediate_packed, l.intermediate_bias.data, buf.intermediate, rows);
    for_row_chunks(rows, [&](std::size_t r0, std::size_t r1) {
        kernels::gelu(buf.intermediate.subspan(r0 * i_), (r1 - r0) * i_, c.gelu);
    });
    linear(buf.intermediate, l.output_packed, l.output_bias.data, buf.layer_output, rows);
    residual_norm(buf.layer_output, x, l.output_norm_weight, l.output_norm_bias, rows, h_, c.layer_norm_eps);
}

// Runs one group and writes each text's pooled, unit-length vector to `out`.
void encode_group(const BertModel& model, const BertGroup& g, const Sizes& z, PassBuffers& buf,
                  std::vector<float>* out) {
    const BertWeights& w = model.weights();
    const BertConfig& c = model.config();
    const std::size_t h_ = z.hidden;
    for (std::size_t i = 0; i < g.texts.size(); ++i) {
        const TokenizedInput& in = *g.texts[i];
        for (std::size_t p = 0; p < g.length[i]; ++p) {
            const float* word = w.word_embeddings.data.data() + in.input_ids[p] * h_;
            const float* position = w.position_embeddings.data.data() + p * h_;
            const float* type = w.token_type_embeddings.data.data() + in.token_type_ids[p] * h_;
            float* row = buf.x.data() + (g.start[i] + p) * h_;
            for (std::size_t j = 0; j < h_; ++j) row[j] = word[j] + position[j] + type[j];
        }
    }
    for_row_chunks(g.rows, [&](std::size_t r0, std::size_t r1) {
        kernels::layer_norm(buf.x.subspan(r0 * h_, (r1 - r0) * h_), w.embedding_norm_weight.data,
                            w.embedding_norm_bias.data, h_, c.layer_norm_eps);
    });
    for (const BertLayerWeights& layer : w.layers) encoder_layer(layer, g, z, c, buf);

    for (std::size_t i = 0; i < g.texts.size(); ++i) {
        const std::size_t t = g.length[i];
        const auto states = std::span<const float>(buf.x).subspan(g.start[i] * h_, t * h_);
        const auto mask = std::span<const std::uint32_t>(g.texts[i]->attention_mask).first(t);
        std::vector<float> pooled =
            model.cls_pooling() ? kernels::cls_pool(states, t, h_) : kernels::mean_pool(states, mask, t, h_);
        kernels::l2_normalize(pooled, pooled.size());
        out[i] = std::move(pooled);
    }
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
    std::size_t total = 0;
    std::size_t longest = 0;
    for (const TokenizedInput& in : inputs) {
        if (auto ok = check_input(in, model.weights(), z); !ok) return std::unexpected(std::move(ok.error()));
        total += encoded_length(in, z);
        longest = std::max(longest, encoded_length(in, z));
    }
    std::vector<std::vector<float>> out(inputs.size());
    // Groups of at most kMaxPassRows rows keep their buffers; a longer text's are freed after the call.
    const std::size_t row_floats = 6 * z.hidden + z.intermediate;
    const kernels::WorkBufferPool::Lease kept = model.work_buffers().take(kMaxPassRows * row_floats);
    PassBuffers buf(*kept, std::max(longest, std::min(total, kMaxPassRows)), z);
    std::size_t first = 0;
    while (first < inputs.size()) {
        BertGroup g;
        std::size_t end = first;
        for (; end < inputs.size(); ++end) {
            const std::size_t t = encoded_length(inputs[end], z);
            if (!g.texts.empty() && g.rows + t > kMaxPassRows) break;
            if (t == 0) continue;
            g.texts.push_back(&inputs[end]);
            g.start.push_back(g.rows);
            g.length.push_back(t);
            g.rows += t;
        }
        std::vector<std::vector<float>> pooled(g.texts.size());
        if (!g.texts.empty()) encode_group(model, g, z, buf, pooled.data());
        // Texts without tokens keep a zero vector.
        for (std::size_t i = first, k = 0; i < end; ++i) {
            if (encoded_length(inputs[i], z) == 0) {
                out[i].assign(z.hidden, 0.0f);
            } else {
                out[i] = std::move(pooled[k++]);
            }
        }
        first = end;
    }
    return out;
}

std::expected<std::vector<std::vector<float>>, InferenceError> bert_forward(const BertModel& model,
                                                                            std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    const std::vector<TokenizedInput> inputs = model.tokenizer().tokenize_batch(texts);
    return bert_encode(model, inputs);
}

}  // namespace vantu
