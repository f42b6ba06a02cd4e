// Shape checks and the choice between the vector and scalar kernel forms.

#include "vantu/inference/kernels.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "vantu/inference/compute_pool.hpp"

#include "kernel_math.hpp"
#include "vantu/inference/cpu_features.hpp"
#include "vantu/inference/kernel_forms.hpp"
#include "vantu/types/log.hpp"

namespace vantu::kernels {

namespace {

// A product is cut into blocks of rows of A (a multiple of every form's tile
// rows) and of panels of B; a block runs the depth in steps, so that its rows
// of A and its panels of B stay in cache. It is spread over the compute pool
// once it holds this many multiply-adds.
constexpr std::size_t kRowBlock = 96;
// Counted in panels, not in outputs.
constexpr std::size_t kPanelBlock = 8;
constexpr std::size_t kDepthBlock = 256;
// The type is 128 bits wide so that m · k · n is compared without wrapping at 64 bits. A 64 × 64 ×
// 32 product, 131072 multiply-adds, is just large enough to spread.
constexpr unsigned __int128 kParallelMinWork = 1u << 17;

void require(bool ok, const char* message) {
    if (!ok) fatal_invariant(message);
}

// a · b, stopping the process when it does not fit the size type.
std::size_t checked_product(std::size_t a, std::size_t b, const char* message) {
    std::size_t out = 0;
    require(!__builtin_mul_overflow(a, b, &out), message);
    return out;
}

#if defined(__x86_64__)
bool has_avx2_fma() {
    const CpuFeatures& f = CpuFeatures::get();
    return f.avx2 && f.fma;
}
// A kernel picked through this check alone must not contain fused multiply-adds, because FMA is
// not asked for.
bool has_avx2() { return CpuFeatures::get().avx2; }
bool has_avx512_fma() {
    const CpuFeatures& f = CpuFeatures::get();
    return f.avx512f && f.fma;
}
#define VANTU_PICK(vector_ok, name) ((vector_ok) ? &avx2::name : &scalar::name)
#else
// The condition is dropped unexpanded here, so the has_ helpers need not exist on other
// processors.
#define VANTU_PICK(vector_ok, name) (&scalar::name)
#endif

// Length of one sequence's block of hidden states, checked against the buffer.
std::size_t pooled_block(std::span<const float> hidden_states, std::size_t seq_len, std::size_t hidden) {
    const std::size_t total =
        checked_product(seq_len, hidden, "seq_len * hidden_size must fit in size_t (pooling shape overflow)");
    require(hidden_states.size() == total, "hidden_states length must match seq_len * hidden_size");
    return total;
}

}  // namespace

namespace {

// The widest form of the product's tile this processor runs.
TileForm tile_form_here() {
#if defined(__x86_64__)
    // Widest first: a processor that passes this test usually passes the AVX2 one too, so the
    // order decides.
    if (has_avx512_fma()) return avx512::tile_form();
    if (has_avx2_fma()) return avx2::tile_form();
#endif
    return scalar::tile_form();
}

// out[r][j] += bias[j] for a tile of `rows` × `cols` outputs.
void add_tile_bias(float* out, std::size_t ldc, std::size_t rows, std::size_t cols, const float* bias) {
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = out + r * ldc;
        for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] + bias[j];
    }
}

// Rows [i0, i1) of C over panels [q0, q1) of B, the bias (when not null)
// added to each tile once its sums are complete.
void product_block(const TileForm& form, const float* a, std::size_t lda, const PackedMatrix& b, float* c,
                   std::size_t ldc, std::size_t i0, std::size_t i1, std::size_t q0, std::size_t q1,
                   const float* bias = nullptr) {
    // Depth is the outermost loop, so each pass adds one slice of the sums to every tile of the
    // block. For k = 600 the slices are 256, 256 and 88 deep; the first overwrites C and the later
    // two accumulate onto it.
    const std::size_t k = b.depth();
    const std::size_t n = b.outputs();
    const std::size_t panel_stride = k * kPanelWidth;
    for (std::size_t p0 = 0; p0 < k; p0 += kDepthBlock) {
        const std::size_t depth = std::min(kDepthBlock, k - p0);
        for (std::size_t q = q0; q < q1; q += form.panels) {
            // Bounded both by the panels left in this block and by the real outputs, as the last
            // panel may be partly filled. With panels 16 wide, n = 40 and q = 2, one panel is left
            // and cols is 8.
            const std::size_t cols = std::min(std::min(form.panels, q1 - q) * kPanelWidth, n - q * kPanelWidth);
            const float* panel = b.panel_data() + q * panel_stride + p0 * kPanelWidth;
            for (std::size_t i = i0; i < i1; i += form.rows) {
                const std::size_t rows = std::min(form.rows, i1 - i);
                float* out = c + i * ldc + q * kPanelWidth;
                form.tile(a + i * lda + p0, lda, panel, panel_stride, out, ldc, rows, cols, depth, p0 > 0);
                // Only the last depth slice adds the bias; adding it on every slice would count it
                // several times. For k = 600 that is the slice with p0 = 512.
                if (bias != nullptr && p0 + depth == k) add_tile_bias(out, ldc, rows, cols, bias + q * kPanelWidth);
            }
        }
    }
}

// Clears n values per row and leaves the gap up to ldc alone, since it may hold the caller's other
// data.
void zero_rows(float* c, std::size_t ldc, std::size_t m, std::size_t n) {
    for (std::size_t i = 0; i < m; ++i) std::fill_n(c + i * ldc, n, 0.0f);
}

// The last row needs only `width` values, not a full stride: 3 rows of 4 values, 10 apart, fit in
// 24. The final test subtracts instead of adding so that it cannot overflow, and zero rows return
// before rows - 1 could wrap.
void check_strided(std::size_t size, std::size_t rows, std::size_t width, std::size_t stride, const char* message) {
    require(stride >= width, message);
    if (rows == 0) return;
    const std::size_t last = checked_product(rows - 1, stride, message);
    require(last <= size && width <= size - last, message);
}

// Checks the shapes, cuts the product into tasks of one row block by one panel block, and runs
// them through product_block on the pool or in place. Each task writes its own rectangle of C, so
// tasks need no locking and may finish in any order.
void packed_matmul(std::span<const float> a, std::size_t lda, const PackedMatrix& b, std::span<float> c,
                   std::size_t ldc, std::size_t m, bool spread, std::span<const float> bias = {}) {
    const std::size_t k = b.depth();
    const std::size_t n = b.outputs();
    check_strided(a.size(), m, k, lda, "matmul: A must hold m rows of k values, lda apart");
    check_strided(c.size(), m, n, ldc, "matmul: C must hold m rows of n values, ldc apart");
    require(bias.empty() || bias.size() >= n, "matmul: the bias must hold n values");
    if (m == 0 || n == 0) return;
    // An empty sum is zero. The depth loop of product_block would not run at all here, leaving C
    // unwritten and the bias unadded.
    if (k == 0) {
        zero_rows(c.data(), ldc, m, n);
        if (!bias.empty()) add_tile_bias(c.data(), ldc, m, n, bias.data());
        return;
    }
    const TileForm form = tile_form_here();
    const std::size_t panels = b.panels();
    const std::size_t row_blocks = (m + kRowBlock - 1) / kRowBlock;
    std::size_t panel_block = kPanelBlock;
    spread = spread && compute::threads() > 1 && static_cast<unsigned __int128>(m) * k * n >= kParallelMinWork;
    if (spread) {
        // Enough blocks for every thread twice over, where the panels allow it.
        const std::size_t wanted = 2 * compute::threads();
        // With 8 threads and m = 200 there are 3 row blocks and 16 tasks wanted, so 6 per row
        // block. If B has 20 panels, panel_block becomes 4, which gives 5 panel blocks and 15
        // tasks.
        const std::size_t per_row_block = (wanted + row_blocks - 1) / row_blocks;
        panel_block = std::clamp((panels + per_row_block - 1) / per_row_block, std::size_t{1}, kPanelBlock);
        // Rounded up to whole tiles, so that a block boundary does not split a tile that could
        // have run at full width.
        panel_block = (panel_block + form.panels - 1) / form.panels * form.panels;
    }
    const std::size_t panel_blocks = (panels + panel_block - 1) / panel_block;
    // Tasks are numbered along the panel blocks first. With 5 panel blocks of 4 panels, task 7 is
    // row block 1 and panel block 2, so i0 = 96 and q0 = 8.
    const auto run = [&](std::size_t task) {
        const std::size_t i0 = task / panel_blocks * kRowBlock;
        const std::size_t q0 = task % panel_blocks * panel_block;
        product_block(form, a.data(), lda, b, c.data(), ldc, i0, std::min(m, i0 + kRowBlock), q0,
                      std::min(panels, q0 + panel_block), bias.empty() ? nullptr : bias.data());
    };
    if (spread && row_blocks * panel_blocks > 1) {
        // The lambda borrows this function's locals by reference, which holds because parallel_for
        // returns only once every task has finished.
        compute::parallel_for(row_blocks * panel_blocks, run);
    } else {
        for (std::size_t task = 0; task < row_blocks * panel_blocks; ++task) run(task);
    }
}

// B comes as n rows of k values, one row per output, and is packed anew on every call. A caller
// that reuses the same B saves that work by keeping a PackedMatrix. The temporary lives until
// packed_matmul returns, so pool threads can read it throughout.
void unpacked_matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m,
                     std::size_t k, std::size_t n, bool spread) {
    require(a.size() >= checked_product(m, k, "matmul: m * k overflows"), "matmul: A must hold m * k values");
    require(b.size() >= checked_product(n, k, "matmul: n * k overflows"), "matmul: B must hold n * k values");
    require(c.size() >= checked_product(m, n, "matmul: m * n overflows"), "matmul: C must hold m * n values");
    if (m == 0 || n == 0) return;
    packed_matmul(a, k, PackedMatrix::from_rows(b, n, k, k), c, n, m, spread);
}

}  // namespace

// The buffer comes from std::aligned_alloc, so it must go back through std::free and not delete.
void PackedMatrix::Release::operator()(float* p) const noexcept { std::free(p); }

// Assignment reserves storage of its own, so the copy and the source never share a buffer.
PackedMatrix::PackedMatrix(const PackedMatrix& other) { *this = other; }

PackedMatrix& PackedMatrix::operator=(const PackedMatrix& other) {
    if (this == &other) return *this;
    float* out = reserve(other.outputs_, other.depth_);
    std::copy_n(other.panel_data(), other.panels() * other.depth_ * kPanelWidth, out);
    return *this;
}

// Makes room for n outputs of depth k, rounded up to whole panels, and returns the buffer without
// clearing it. The caller must write every lane, padding included. With panels 16 wide, n = 20 and
// k = 3 take 2 · 16 · 3 = 96 floats.
float* PackedMatrix::reserve(std::size_t n, std::size_t k) {
    const std::size_t panels = (n + kPanelWidth - 1) / kPanelWidth;
    const std::size_t floats =
        checked_product(checked_product(panels, kPanelWidth, "packed matrix too large"), k, "packed matrix too large");
    // A buffer that is large enough is kept, so repacking matrices of similar size does not
    // allocate. The null test gives even an empty matrix a real pointer.
    if (floats > capacity_ || !values_) {
        const std::size_t bytes =
            checked_product(std::max<std::size_t>(floats, 16), sizeof(float), "packed matrix too large");
        // std::aligned_alloc expects a size that is a multiple of the alignment, hence the
        // rounding: 100 bytes would become 128. The AVX-512 tile's aligned loads depend on the 64.
        void* p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
        require(p != nullptr, "out of memory packing a matrix");
        values_.reset(static_cast<float*>(p));
        capacity_ = std::max<std::size_t>(floats, 16);
    }
    outputs_ = n;
    depth_ = k;
    return values_.get();
}

PackedMatrix PackedMatrix::from_rows(std::span<const float> b, std::size_t n, std::size_t k, std::size_t ld) {
    PackedMatrix out;
    out.assign_rows(b, n, k, ld);
    return out;
}

// Value p of row j goes to panel j / kPanelWidth, at depth step p and lane j % kPanelWidth, so a
// tile reads one whole vector per depth step. With panels 16 wide and k = 3, row 18 starts at 48 +
// 2 = 50 and its value p = 1 lands at 66.
void PackedMatrix::assign_rows(std::span<const float> b, std::size_t n, std::size_t k, std::size_t ld) {
    check_strided(b.size(), n, k, ld, "packing: B must hold n rows of k values, ld apart");
    float* out = reserve(n, k);
    const std::size_t stride = k * kPanelWidth;
    // The rows fill only some lanes of a partial last panel. Clearing it first keeps leftovers of
    // a reused buffer out of the vectors that tiles load whole.
    if (n % kPanelWidth != 0) std::fill_n(out + (n / kPanelWidth) * stride, stride, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
        const float* row = b.data() + j * ld;
        float* panel = out + (j / kPanelWidth) * stride + j % kPanelWidth;
        for (std::size_t p = 0; p < k; ++p) panel[p * kPanelWidth] = row[p];
    }
}

// Builds the same layout as assign_rows, but from the transposed matrix. It walks the source row
// by row, so each step copies runs of neighbouring values.
void PackedMatrix::assign_columns(std::span<const float> bt, std::size_t k, std::size_t n, std::size_t ld) {
    check_strided(bt.size(), k, n, ld, "packing: Bᵀ must hold k rows of n values, ld apart");
    float* out = reserve(n, k);
    const std::size_t stride = k * kPanelWidth;
    const std::size_t panels = (n + kPanelWidth - 1) / kPanelWidth;
    for (std::size_t p = 0; p < k; ++p) {
        const float* row = bt.data() + p * ld;
        for (std::size_t q = 0; q < panels; ++q) {
            // With panels 16 wide and n = 20, the second panel takes 4 values at each depth step
            // and the fill below zeroes the other 12 lanes.
            const std::size_t width = std::min(kPanelWidth, n - q * kPanelWidth);
            float* dst = out + q * stride + p * kPanelWidth;
            std::copy_n(row + q * kPanelWidth, width, dst);
            std::fill(dst + width, dst + kPanelWidth, 0.0f);
        }
    }
}

// Runs the given form as a single block on the calling thread, with no shape checks. The caller
// must make sure that the buffers are large enough and that the processor supports the form.
void packed_product(const TileForm& form, const float* a, std::size_t lda, const PackedMatrix& b, float* c,
                    std::size_t ldc, std::size_t m) {
    if (m == 0 || b.outputs() == 0) return;
    if (b.depth() == 0) return zero_rows(c, ldc, m, b.outputs());
    product_block(form, a, lda, b, c, ldc, 0, m, 0, b.panels());
}

void matmul(std::span<const float> a, std::size_t lda, const PackedMatrix& b, std::span<float> c, std::size_t ldc,
            std::size_t m, std::span<const float> bias) {
    packed_matmul(a, lda, b, c, ldc, m, true, bias);
}

// Stays on the calling thread whatever the size, which suits a caller that is itself one of many
// parallel tasks.
void matmul_local(std::span<const float> a, std::size_t lda, const PackedMatrix& b, std::span<float> c, std::size_t ldc,
                  std::size_t m) {
    packed_matmul(a, lda, b, c, ldc, m, false);
}

void matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m, std::size_t k,
            std::size_t n) {
    unpacked_matmul(a, b, c, m, k, n, true);
}

void matmul_local(std::span<const float> a, std::span<const float> b, std::span<float> c, std::size_t m, std::size_t k,
                  std::size_t n) {
    unpacked_matmul(a, b, c, m, k, n, false);
}

// hidden is tested first because the row count is a division by it. gamma and beta may be longer
// than hidden, and only their first hidden values are required.
void layer_norm(std::span<float> x, std::span<const float> gamma, std::span<const float> beta, std::size_t hidden,
                float eps) {
    require(hidden > 0, "hidden must be > 0");
    require(gamma.size() >= hidden, "gamma must hold hidden values");
    require(beta.size() >= hidden, "beta must hold hidden values");
    VANTU_PICK(has_avx2_fma(), layer_norm)(x.data(), x.size() / hidden, gamma.data(), beta.data(), hidden, eps);
}

// Stricter than layer_norm: x must be whole rows and gamma must match hidden exactly. The zero
// test has to precede the remainder, which would otherwise divide by zero.
void rms_norm(std::span<float> x, std::span<const float> gamma, std::size_t hidden, float eps) {
    require(hidden > 0, "hidden must be > 0");
    require(x.size() % hidden == 0, "x.len() must be a multiple of hidden");
    require(gamma.size() == hidden, "gamma.len() must equal hidden");
    VANTU_PICK(has_avx2(), rms_norm)(x.data(), x.size() / hidden, gamma.data(), hidden, eps);
}

// The erf form asks for FMA as well because its polynomial is built from fused multiply-adds. The
// tanh form uses plain multiplies and adds, so AVX2 is enough.
void gelu(std::span<float> x, std::size_t n, GeluForm form) {
    require(n <= x.size(), "gelu: x must hold n values");
    if (form == GeluForm::Erf) {
        VANTU_PICK(has_avx2_fma(), gelu_erf)(x.data(), n);
    } else {
        VANTU_PICK(has_avx2(), gelu_tanh)(x.data(), n);
    }
}

// The scores are handled as heads · seq separate rows of seq values. For 12 heads and seq = 128
// that is 1536 rows, 196608 values in all.
void softmax(std::span<float> scores, std::size_t seq, std::size_t heads) {
    const std::size_t rows = checked_product(heads, seq, "softmax: heads * seq overflows");
    require(scores.size() >= checked_product(rows, seq, "softmax: heads * seq * seq overflows"),
            "softmax: scores must hold heads * seq * seq values");
    VANTU_PICK(has_avx2(), softmax)(scores.data(), rows, seq);
}

void softmax_row(std::span<float> row, std::size_t len, float scale) {
    require(len <= row.size(), "softmax_row: row must hold len values");
    VANTU_PICK(has_avx2(), softmax_row)(row.data(), len, scale);
}

void silu_inplace(std::span<float> x, std::size_t n) {
    require(n <= x.size(), "silu: x must hold n values");
    VANTU_PICK(has_avx2(), silu_inplace)(x.data(), n);
}

void mul_inplace(std::span<float> a, std::span<const float> b, std::size_t n) {
    require(n <= a.size() && n <= b.size(), "mul: a and b must hold n values");
    VANTU_PICK(has_avx2(), mul_inplace)(a.data(), b.data(), n);
}

// An empty sequence must be refused here: its zero-length buffer would pass pooled_block, and the
// copy would then read hidden values that do not exist. pooled_block is called only for its
// checks.
std::vector<float> cls_pool(std::span<const float> hidden_states, std::size_t seq_len, std::size_t hidden) {
    require(seq_len != 0, "seq_len must be non-zero for cls_pool");
    pooled_block(hidden_states, seq_len, hidden);
    return {hidden_states.begin(), hidden_states.begin() + static_cast<std::ptrdiff_t>(hidden)};
}

// The mask needs exactly one entry per position, since the chosen form is told only seq_len and
// cannot see either buffer's length.
std::vector<float> mean_pool(std::span<const float> hidden_states, std::span<const std::uint32_t> mask,
                             std::size_t seq_len, std::size_t hidden) {
    pooled_block(hidden_states, seq_len, hidden);
    require(mask.size() == seq_len, "attention_mask length must match seq_len");
    std::vector<float> out(hidden);
    VANTU_PICK(has_avx2_fma(), mean_pool)(out.data(), hidden_states.data(), mask.data(), seq_len, hidden);
    return out;
}

// Returns the hidden row of the last position with a non-zero mask. A mask of 1 1 1 0 0 picks row
// 2 and 0 0 1 1 picks row 3, so padding on either side works. If the mask is all zero, the final
// position is used.
std::vector<float> last_token_pool(std::span<const float> hidden_states, std::span<const std::uint32_t> mask,
                                   std::size_t seq_len, std::size_t hidden) {
    require(mask.size() >= seq_len, "attention_mask must hold seq_len entries");
    std::size_t pos = seq_len == 0 ? 0 : seq_len - 1;
    // Testing before decrementing lets the unsigned index reach 0 without wrapping, and an empty
    // sequence skips the loop.
    for (std::size_t s = seq_len; s-- > 0;) {
        if (mask[s] != 0) {
            pos = s;
            break;
        }
    }
    // Only the chosen row has to lie inside the buffer; the length is not compared with the full
    // seq_len · hidden.
    const std::size_t start = checked_product(pos, hidden, "seq_len * hidden_size must fit in size_t");
    require(start <= hidden_states.size() && hidden <= hidden_states.size() - start,
            "hidden_states must hold the pooled row");
    const auto first = hidden_states.begin() + static_cast<std::ptrdiff_t>(start);
    return {first, first + static_cast<std::ptrdiff_t>(hidden)};
}

void l2_normalize(std::span<float> x, std::size_t n) {
    require(n <= x.size(), "l2_normalize: x must hold n values");
    VANTU_PICK(has_avx2_fma(), l2_normalize)(x.data(), n);
}

// Follows the clamping of exp_accurate: an input of 100 gives the value at 88, and a NaN gives the
// value at -87.3, not a NaN.
float exponential(float y) { return detail::exp_accurate(y); }

}  // namespace vantu::kernels
