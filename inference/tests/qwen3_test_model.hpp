// A tiny Qwen3 model directory with random weights, and a plain
// double-precision forward pass over the same weights to check against.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "vantu/inference/bpe_tokenizer.hpp"
#include "vantu/types/text.hpp"
#include "weights_test_files.hpp"

namespace vantu::qwen_test {

using weights_test::TempDir;
using weights_test::TensorSpec;

// The end token takes the first id after the 256 byte ids. The 256 written out in the
// inference_config.json text of write_model has to change with it, and TinyShape::vocab must stay
// above it, because the id picks a row of the embedding table.
inline constexpr std::uint32_t kEos = 256;

// The four query heads of 8 values make 32, twice the hidden size of 16, so code that takes
// head_dim as hidden / heads gets 4 and fails to match. head_dim must be even for the rotation,
// and kv_heads must not be zero because the reference pass divides by it.
struct TinyShape {
    std::uint64_t vocab = 260;  // embedding rows: 256 bytes, the end token, 3 spare
    std::uint64_t hidden = 16;
    std::uint64_t layers = 2;
    std::uint64_t heads = 4;
    std::uint64_t kv_heads = 2;
    std::uint64_t head_dim = 8;
    std::uint64_t intermediate = 24;
    // This only goes into config.json; reference_pooled does not read it or limit the number of
    // ids.
    std::uint64_t max_positions = 64;
    double rope_theta = 10000.0;
    double eps = 1e-6;
};

// Every tensor of the model, by name, with its shape.
struct TinyWeights {
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<std::uint64_t>> shapes;

    // at() throws for an unknown name, so a misspelt tensor name stops the test instead of reading
    // an empty vector.
    const std::vector<float>& operator[](const std::string& name) const { return values.at(name); }
};

// The suffix brings its own leading dot: layer(1, ".mlp.up_proj.weight") gives
// "layers.1.mlp.up_proj.weight".
inline std::string layer(std::size_t i, const std::string& suffix) { return "layers." + std::to_string(i) + suffix; }

// One generator feeds all tensors in the order of the add calls, so a fixed seed repeats the same
// model. Adding, removing or moving a tensor changes the values of those drawn after it.
inline TinyWeights random_weights(const TinyShape& s, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> small(-0.4f, 0.4f);
    // Norm gains are drawn around 1 and stay positive, so a norm layer can neither wipe out a
    // channel nor flip its sign.
    std::uniform_real_distribution<float> gain(0.6f, 1.4f);
    TinyWeights w;
    const auto add = [&](const std::string& name, std::vector<std::uint64_t> shape, bool is_gain) {
        std::uint64_t count = 1;
        for (const auto d : shape) count *= d;
        std::vector<float> v(count);
        for (auto& x : v) x = is_gain ? gain(rng) : small(rng);
        w.values[name] = std::move(v);
        w.shapes[name] = std::move(shape);
    };
    const std::uint64_t D = s.hidden, d = s.head_dim, I = s.intermediate;
    add("embed_tokens.weight", {s.vocab, D}, false);
    add("norm.weight", {D}, true);
    for (std::size_t i = 0; i < s.layers; ++i) {
        // Shapes are {outputs, inputs}, the row-major layout that `apply` in reference_pooled
        // indexes. With the default shape q_proj is 32×16, k_proj and v_proj are 16×16, and o_proj
        // is 16×32 to come back to the hidden size.
        add(layer(i, ".self_attn.q_proj.weight"), {s.heads * d, D}, false);
        add(layer(i, ".self_attn.k_proj.weight"), {s.kv_heads * d, D}, false);
        add(layer(i, ".self_attn.v_proj.weight"), {s.kv_heads * d, D}, false);
        add(layer(i, ".self_attn.o_proj.weight"), {D, s.heads * d}, false);
        add(layer(i, ".self_attn.q_norm.weight"), {d}, true);
        add(layer(i, ".self_attn.k_norm.weight"), {d}, true);
        add(layer(i, ".input_layernorm.weight"), {D}, true);
        add(layer(i, ".mlp.gate_proj.weight"), {I, D}, false);
        add(layer(i, ".mlp.up_proj.weight"), {I, D}, false);
        add(layer(i, ".mlp.down_proj.weight"), {D, I}, false);
        add(layer(i, ".post_attention_layernorm.weight"), {D}, true);
    }
    return w;
}

// The tensors of `names` (all when empty) as one safetensors file.
inline std::string safetensors_bytes(const TinyWeights& w, const std::vector<std::string>& names = {}) {
    std::vector<TensorSpec> specs;
    for (const auto& [name, values] : w.values) {
        // A name in `names` that the model lacks is passed over without an error. The tensors come
        // out in the map's order, sorted by name, whatever the order of `names`.
        if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
        specs.push_back({name, "F32", w.shapes.at(name), weights_test::f32_bytes(values)});
    }
    return weights_test::build_file(specs);
}

inline std::string config_json(const TinyShape& s) {
    // The eos_token_id of 999 has no row in the 260-row embedding table, while write_model puts
    // 256 into inference_config.json. The two files disagree, so the result shows which of them a
    // loader went by.
    nlohmann::json c = {{"architectures", {"Qwen3ForCausalLM"}},
                        {"vocab_size", s.vocab},
                        {"hidden_size", s.hidden},
                        {"num_hidden_layers", s.layers},
                        {"num_attention_heads", s.heads},
                        {"num_key_value_heads", s.kv_heads},
                        {"head_dim", s.head_dim},
                        {"intermediate_size", s.intermediate},
                        {"max_position_embeddings", s.max_positions},
                        {"rope_theta", s.rope_theta},
                        {"rms_norm_eps", s.eps},
                        {"eos_token_id", 999}};
    return c.dump(2);
}

// Byte-level vocabulary: byte b has id b, "<|endoftext|>" id 256; no merges.
inline void write_tokenizer(const std::filesystem::path& dir) {
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) {
        std::string text;
        // The key is the table's character for the byte, written as UTF-8. A raw byte of 0x80 or
        // more would not be valid UTF-8 by itself, and dump() throws on such strings.
        append_utf8(text, byte_to_unicode_table()[b]);
        vocab[text] = b;
    }
    vocab["<|endoftext|>"] = kEos;
    weights_test::write_bytes(dir / "vocab.json", vocab.dump());
    weights_test::write_bytes(dir / "merges.txt", "#version: 0.2\n");
}

// A complete model directory under `root` named `name`.
inline std::filesystem::path write_model(const std::filesystem::path& root, const TinyShape& s, const TinyWeights& w,
                                         const std::string& name = "tiny-qwen3") {
    const auto dir = root / name;
    std::filesystem::create_directories(dir);
    write_tokenizer(dir);
    weights_test::write_bytes(dir / "config.json", config_json(s));
    weights_test::write_bytes(dir / "inference_config.json", "{\"eos_token_id\": 256}");
    weights_test::write_bytes(dir / "model.safetensors", safetensors_bytes(w));
    return dir;
}

// The ids of a text of plain ASCII bytes, with the end token appended.
inline std::vector<std::uint32_t> ascii_ids(std::string_view text) {
    // Each char is converted straight to an id, so "ab" gives {97, 98, 256}. The text has to be
    // ASCII: where char is signed, a byte of 0x80 or more would become a huge id far past the
    // embedding rows.
    std::vector<std::uint32_t> ids(text.begin(), text.end());
    ids.push_back(kEos);
    return ids;
}

// Reference pass in doubles: pooled last-token state after the final norm,
// before truncation and normalisation.
inline std::vector<double> reference_pooled(const TinyShape& s, const TinyWeights& w,
                                            const std::vector<std::uint32_t>& ids) {
    // With the default shape G is 2 query heads per key/value head and h is 4, half a head. `ids`
    // must not be empty, since the result is read from position N - 1, and each id must be below
    // s.vocab.
    const std::size_t N = ids.size(), D = s.hidden, H = s.heads, K = s.kv_heads, d = s.head_dim, I = s.intermediate,
                      G = H / K, h = d / 2;
    using Mat = std::vector<std::vector<double>>;
    // Divides by the root mean square, with eps inside the root so that an all-zero vector stays
    // zero instead of dividing by zero, then applies the gain. It works in place, so callers that
    // still need the input pass a copy.
    const auto rms = [&](std::vector<double>& x, const std::vector<float>& g) {
        double ss = 0;
        for (const double v : x) ss += v * v;
        const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + s.eps);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] * inv * g[i];
    };
    // y = W x for W [rows × x.size()].
    const auto apply = [](const std::vector<float>& W, const std::vector<double>& x, std::size_t rows) {
        std::vector<double> y(rows, 0.0);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < x.size(); ++c) y[r] += static_cast<double>(W[r * x.size() + c]) * x[c];
        }
        return y;
    };
    // Rotates the pair (x[i], x[i + h]), so a pair's two values lie half a head apart and are not
    // neighbours. For d = 8 and theta = 10000 the angles at position t are t, t/10, t/100 and
    // t/1000; position 0 is left unchanged.
    const auto rope = [&](std::vector<double>& x, std::size_t t) {
        for (std::size_t i = 0; i < h; ++i) {
            const double angle = static_cast<double>(t) / std::pow(s.rope_theta, 2.0 * i / static_cast<double>(d));
            // Both old values are kept because x[i] is overwritten before x[i + h] is computed
            // from it.
            const double a = x[i], b = x[i + h];
            x[i] = std::cos(angle) * a - std::sin(angle) * b;
            x[i + h] = std::sin(angle) * a + std::cos(angle) * b;
        }
    };
    Mat hidden(N, std::vector<double>(D));
    for (std::size_t t = 0; t < N; ++t) {
        for (std::size_t j = 0; j < D; ++j) hidden[t][j] = w["embed_tokens.weight"][ids[t] * D + j];
    }
    for (std::size_t l = 0; l < s.layers; ++l) {
        // Queries, keys and values of all positions come from the state that enters the layer. The
        // second loop may then update hidden[t] in place, as later positions read only k and v,
        // not the hidden state of earlier ones.
        std::vector<Mat> q(N, Mat(H)), k(N, Mat(K)), v(N, Mat(K));
        for (std::size_t t = 0; t < N; ++t) {
            // The norm works on a copy; hidden[t] keeps the unnormalised state to which the
            // attention output is added.
            std::vector<double> x = hidden[t];
            rms(x, w[layer(l, ".input_layernorm.weight")]);
            const auto qa = apply(w[layer(l, ".self_attn.q_proj.weight")], x, H * d);
            const auto ka = apply(w[layer(l, ".self_attn.k_proj.weight")], x, K * d);
            const auto va = apply(w[layer(l, ".self_attn.v_proj.weight")], x, K * d);
            for (std::size_t hd = 0; hd < H; ++hd) {
                q[t][hd].assign(qa.begin() + hd * d, qa.begin() + (hd + 1) * d);
                // The norm covers one head's d values, not the whole projection, and comes before
                // the rotation. Values get neither norm nor rotation.
                rms(q[t][hd], w[layer(l, ".self_attn.q_norm.weight")]);
                rope(q[t][hd], t);
            }
            for (std::size_t hd = 0; hd < K; ++hd) {
                k[t][hd].assign(ka.begin() + hd * d, ka.begin() + (hd + 1) * d);
                rms(k[t][hd], w[layer(l, ".self_attn.k_norm.weight")]);
                rope(k[t][hd], t);
                v[t][hd].assign(va.begin() + hd * d, va.begin() + (hd + 1) * d);
            }
        }
        for (std::size_t t = 0; t < N; ++t) {
            std::vector<double> attn(H * d, 0.0);
            for (std::size_t hd = 0; hd < K * G; ++hd) {  // heads past K·G get nothing
                // With G = 2, query heads 0 and 1 read key/value head 0, and heads 2 and 3 read
                // head 1.
                const std::size_t kv = hd / G;
                // Only positions 0 to t are scored, which makes the attention causal without a
                // mask.
                std::vector<double> score(t + 1);
                double m = -INFINITY;
                for (std::size_t p = 0; p <= t; ++p) {
                    double dot = 0;
                    for (std::size_t i = 0; i < d; ++i) dot += q[t][hd][i] * k[p][kv][i];
                    score[p] = dot / std::sqrt(static_cast<double>(d));
                    m = std::max(m, score[p]);
                }
                double sum = 0;
                // Subtracting the maximum keeps exp from overflowing and makes the sum at least 1.
                // Scores 1000 and 999 become 1 and 0.368, hence weights of 0.731 and 0.269. The
                // inner assignment stores each exponential back for the loop below.
                for (auto& x : score) sum += (x = std::exp(x - m));
                for (std::size_t p = 0; p <= t; ++p) {
                    for (std::size_t i = 0; i < d; ++i) attn[hd * d + i] += score[p] / sum * v[p][kv][i];
                }
            }
            const auto o = apply(w[layer(l, ".self_attn.o_proj.weight")], attn, D);
            for (std::size_t j = 0; j < D; ++j) hidden[t][j] += o[j];
            // This copy is taken after the attention output was added, so the feed-forward half
            // sees the updated state.
            std::vector<double> x = hidden[t];
            rms(x, w[layer(l, ".post_attention_layernorm.weight")]);
            auto gate = apply(w[layer(l, ".mlp.gate_proj.weight")], x, I);
            const auto up = apply(w[layer(l, ".mlp.up_proj.weight")], x, I);
            // The gate passes through x · sigmoid(x) before it scales `up`: a gate of 2 becomes 2
            // / 1.135 = 1.76, and a gate of 0 stays 0.
            for (std::size_t i = 0; i < I; ++i) gate[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
            const auto down = apply(w[layer(l, ".mlp.down_proj.weight")], gate, D);
            for (std::size_t j = 0; j < D; ++j) hidden[t][j] += down[j];
        }
    }
    // Only the last position has attended to all ids, so it stands for the whole text, and the
    // final norm is needed for it alone.
    std::vector<double> last = hidden[N - 1];
    rms(last, w["norm.weight"]);
    return last;
}

// The first `dim` values scaled to unit length.
inline std::vector<double> unit_prefix(std::vector<double> v, std::size_t dim) {
    // The cut comes before the scaling, so the length is that of the kept values: {3, 4, 12} with
    // dim 2 gives {0.6, 0.8}, not thirteenths. `v` is a copy, so the caller's full vector survives
    // for other values of dim.
    v.resize(dim);
    double ss = 0;
    for (const double x : v) ss += x * x;
    for (auto& x : v) x /= std::sqrt(ss);
    return v;
}

}  // namespace vantu::qwen_test
