#pragma once

// Numeric kernels of the forward passes: 32-bit floats, flat row-major
// buffers owned by the caller; only `matmul` spreads over the compute pool. A buffer may be longer than
// the matrix it carries; a kernel touches only the elements it is told about.
// Each kernel picks its vector or scalar form from CpuFeatures; shapes are
// preconditions, and a broken one stops the process with a message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantu::kernels {

// Width of a panel of a packed matrix: the outputs one tile of the product
// computes side by side.
inline constexpr std::size_t kPanelWidth = 16;

// A matrix B of n outputs over a depth of k, laid out for the product: panels
// of kPanelWidth outputs, each holding for every depth position its outputs'
// values side by side (the last panel padded with zeros), 64-byte aligned.
// Weights are packed once when a model loads; attention packs its keys and
// values per block into a kept buffer.
class PackedMatrix {
public:
    PackedMatrix() = default;
    PackedMatrix(const PackedMatrix& other);
    PackedMatrix& operator=(const PackedMatrix& other);
    PackedMatrix(PackedMatrix&&) noexcept = default;
    PackedMatrix& operator=(PackedMatrix&&) noexcept = default;
    ~PackedMatrix() = default;

    // B from its n rows of k values, row j starting at b[j · ld] (a weight in
    // its stored [output × input] layout has ld = k).
    static PackedMatrix from_rows(std::span<const float> b, std::size_t n, std::size_t k, std::size_t ld);
    void assign_rows(std::span<const float> b, std::size_t n, std::size_t k, std::size_t ld);
    // B from Bᵀ: k rows of n values, row p starting at bt[p · ld] (for
    // attention's values, one row per key position).
    void assign_columns(std::span<const float> bt, std::size_t k, std::size_t n, std::size_t ld);

    std::size_t outputs() const { return outputs_; }
    std::size_t depth() const { return depth_; }
    std::size_t panels() const { return (outputs_ + kPanelWidth - 1) / kPanelWidth; }
    // Panel q starts at panel_data() + q · depth() · kPanelWidth.
    const float* panel_data() const { return values_.get(); }

private:
    struct Release {
        void operator()(float* p) const noexcept;
    };
    float* reserve(std::size_t n, std::size_t k);

    std::unique_ptr<float[], Release> values_;
    std::size_t capacity_ = 0;
    std::size_t outputs_ = 0;
    std::size_t depth_ = 0;
};

// C = A · Bᵀ for A [m × k] with row i at a[i · lda], and C [m × n] with row i
// at c[i · ldc]. Every output of C is written, as the sum over the depth in
// its order (one fused multiply-add per step in the vector forms): its value
// depends on its row of A and its output of B alone, the same bits whatever
// the other rows, the tile it falls in or the number of threads. A large
// product is spread over the compute pool (vantu/inference/compute_pool.hpp);
// the widest vector form the processor has (AVX-512, else AVX2 with FMA, else
// plain C++) is taken. With a `bias` of n values, bias[j] is then added to
// output j of every row, while the row's tile is still in cache.
void matmul(std::span<const float> a, std::size_t lda, const PackedMatrix& b, std::span<float> c, std::size_t ldc,
            std::size_t m, std::span<const float> bias = {});

// The same on the calling thread only (for work that is already spread).
void matmul_local(std::span<const float> a, std::size_t lda, const PackedMatrix& b, std::span<float> c, std::size_t ldc,
                  std::size_t m);

// C = A · Bᵀ with A [m × k], B [n × k] (a weight matrix in its stored
// [output × input] layout) and C [m × n], each row right after the one
// before; B is packed for the call. The same bits as the forms above.
void matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m, std::size_t k,
            std::size_t n);
void matmul_local(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m, std::size_t k,
                  std::size_t n);

// Per row of `hidden` values, in place: (x - mean) / sqrt(var + eps) * gamma + beta,
// with the population variance. A trailing part shorter than a row is left as is.
void layer_norm(std::span<float> x, std::span<const float> gamma, std::span<const float> beta, std::size_t hidden,
                float eps);

// Per row of `hidden` values, in place: x / sqrt(mean(x²) + eps) * gamma.
// x must hold whole rows and gamma exactly `hidden` values.
void rms_norm(std::span<float> x, std::span<const float> gamma, std::size_t hidden, float eps);

// The two forms of GELU: x·Φ(x) with the normal distribution's Φ (erf), or
// 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))).
enum class GeluForm : std::uint8_t { Erf, Tanh };

// GELU of the first n values, in place.
void gelu(std::span<float> x, std::size_t n, GeluForm form);

// Softmax of each row of `seq` values over heads · seq rows, in place.
void softmax(std::span<float> scores, std::size_t seq, std::size_t heads);

// Softmax of the first `len` values of a row after multiplying them by
// `scale`, in place; the rest of the row is not touched.
void softmax_row(std::span<float> row, std::size_t len, float scale);

// x · sigmoid(x) of the first n values, in place.
void silu_inplace(std::span<float> x, std::size_t n);

// a[i] = b[i] · a[i] for i < n.
void mul_inplace(std::span<float> a, std::span<const float> b, std::size_t n);

// Pooling of one sequence's [seq_len × hidden] block of hidden states into a
// new vector of `hidden` values. A mask entry of 0 marks a pad position.
std::vector<float> cls_pool(std::span<const float> hidden_states, std::size_t seq_len, std::size_t hidden);
std::vector<float> mean_pool(std::span<const float> hidden_states, std::span<const std::uint32_t> mask,
                             std::size_t seq_len, std::size_t hidden);
std::vector<float> last_token_pool(std::span<const float> hidden_states, std::span<const std::uint32_t> mask,
                                   std::size_t seq_len, std::size_t hidden);

// Scales the first n values to unit length; a zero vector is left unchanged.
void l2_normalize(std::span<float> x, std::size_t n);

// eʸ as every kernel computes it: y clamped to [-87.3, 88], relative error
// about 1e-7. The vector forms give the same bits as this function.
float exponential(float y);

}  // namespace vantu::kernels
