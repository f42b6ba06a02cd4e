// Scalar forms of the numeric kernels.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel_math.hpp"
#include "vantu/inference/kernel_forms.hpp"

namespace vantu::kernels::scalar {

namespace {

// R rows × one panel: a multiply and an add per output and depth step, in depth order.
template <std::size_t R>
void scalar_panel_rows(const float* a, std::size_t lda, const float* b, float* c, std::size_t ldc, std::size_t cols,
                       std::size_t depth, bool accumulate) {
    // The accumulator is a full panel wide even when cols is smaller, so the inner loop has a
    // fixed length. It reads kPanelWidth floats of b at each depth step, which means a narrow
    // panel must still be stored at full width.
    float acc[R][kPanelWidth];
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t j = 0; j < kPanelWidth; ++j) acc[r][j] = accumulate && j < cols ? c[r * ldc + j] : 0.0f;
    for (std::size_t p = 0; p < depth; ++p) {
        const float* bp = b + p * kPanelWidth;
        for (std::size_t r = 0; r < R; ++r) {
            const float av = a[r * lda + p];
            for (std::size_t j = 0; j < kPanelWidth; ++j) acc[r][j] += av * bp[j];
        }
    }
    // Lanes past cols were computed from the panel's filler and are dropped here, so c is not
    // touched beyond its cols columns.
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t j = 0; j < cols; ++j) c[r * ldc + j] = acc[r][j];
}

constexpr std::size_t kScalarTileRows = 4;

// Turns the run-time row count into a template argument. Rows must lie in 1 to kScalarTileRows,
// because the default case handles four rows and would read and write four for any other count.
// The panel stride is ignored since a call covers a single panel.
void scalar_panel_tile(const float* a, std::size_t lda, const float* b, std::size_t /*panel_stride*/, float* c,
                       std::size_t ldc, std::size_t rows, std::size_t cols, std::size_t depth, bool accumulate) {
    switch (rows) {
        case 1: return scalar_panel_rows<1>(a, lda, b, c, ldc, cols, depth, accumulate);
        case 2: return scalar_panel_rows<2>(a, lda, b, c, ldc, cols, depth, accumulate);
        case 3: return scalar_panel_rows<3>(a, lda, b, c, ldc, cols, depth, accumulate);
        default: return scalar_panel_rows<4>(a, lda, b, c, ldc, cols, depth, accumulate);
    }
}

}  // namespace

TileForm tile_form() { return {&scalar_panel_tile, kScalarTileRows, 1}; }

// Works in place with three passes per row: the mean must be final before the squared deviations
// are summed, and both before the row is overwritten. The variance divides by hidden, not hidden -
// 1. With a positive eps a constant row stays finite: its deviations are 0, so the output is beta.
void layer_norm(float* x, std::size_t rows, const float* gamma, const float* beta, std::size_t hidden, float eps) {
    const float n = static_cast<float>(hidden);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * hidden;
        float sum = 0.0f;
        for (std::size_t i = 0; i < hidden; ++i) sum += row[i];
        const float mean = sum / n;
        float squares = 0.0f;
        for (std::size_t i = 0; i < hidden; ++i) {
            const float d = row[i] - mean;
            squares += d * d;
        }
        const float inv = 1.0f / std::sqrt(squares / n + eps);
        for (std::size_t i = 0; i < hidden; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
    }
}

// Unlike layer_norm, no mean is subtracted and no beta added. For a row {3, 4} with negligible eps
// the mean square is 12.5, so the row becomes about {0.85, 1.13} before gamma.
void rms_norm(float* x, std::size_t rows, const float* gamma, std::size_t hidden, float eps) {
    const float n = static_cast<float>(hidden);
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = x + r * hidden;
        float squares = 0.0f;
        for (std::size_t i = 0; i < hidden; ++i) squares += row[i] * row[i];
        const float inv = 1.0f / std::sqrt(squares / n + eps);
        for (std::size_t i = 0; i < hidden; ++i) row[i] = row[i] * inv * gamma[i];
    }
}

void gelu_tanh(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = detail::gelu_tanh(x[i]);
}

void gelu_erf(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = detail::gelu_erf(x[i]);
}

void softmax_row(float* row, std::size_t len, float scale) {
    if (len == 0) return;
    if (scale != 1.0f)
        for (std::size_t i = 0; i < len; ++i) row[i] *= scale;
    float max = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < len; ++i) max = row[i] > max ? row[i] : max;
    float sum = 0.0f;
    for (std::size_t i = 0; i < len; ++i) {
        // Subtracting the maximum makes the largest exponent 0, so large scores cannot overflow
        // the exponential; the common factor cancels in the division by sum.
        row[i] = detail::exp_accurate(row[i] - max);
        sum += row[i];
    }
    if (sum > 0.0f) {
        const float inv = 1.0f / sum;
        for (std::size_t i = 0; i < len; ++i) row[i] *= inv;
    }
}

void softmax(float* scores, std::size_t rows, std::size_t seq) {
    for (std::size_t r = 0; r < rows; ++r) softmax_row(scores + r * seq, seq, 1.0f);
}

void silu_inplace(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = detail::silu(x[i]);
}

void mul_inplace(float* a, const float* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] * a[i];
}

void mean_pool(float* out, const float* rows, const std::uint32_t* mask, std::size_t seq_len, std::size_t hidden) {
    std::fill(out, out + hidden, 0.0f);
    std::size_t count = 0;
    for (std::size_t s = 0; s < seq_len; ++s) {
        // The mask only selects rows, it does not weight them: any non-zero value counts as one.
        // The divisor is the number of selected rows, so mask {1, 1, 0, 0} scales by 1/2, and with
        // none selected out stays zero.
        if (mask[s] == 0) continue;
        ++count;
        const float* row = rows + s * hidden;
        for (std::size_t i = 0; i < hidden; ++i) out[i] += row[i];
    }
    if (count == 0) return;
    const float inv = 1.0f / static_cast<float>(count);
    for (std::size_t i = 0; i < hidden; ++i) out[i] *= inv;
}

void l2_normalize(float* x, std::size_t n) {
    float squares = 0.0f;
    for (std::size_t i = 0; i < n; ++i) squares += x[i] * x[i];
    // Written as a negated comparison so that a NaN sum returns early as well as a zero one,
    // leaving x unchanged.
    if (!(squares > 0.0f)) return;
    const float inv = 1.0f / std::sqrt(squares);
    for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

}  // namespace vantu::kernels::scalar
