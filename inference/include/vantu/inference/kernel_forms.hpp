#pragma once

// The individual forms behind vantu/inference/kernels.hpp, for tests and
// benchmarks that compare them. They check nothing: sizes must be valid, and
// a vector form may only run when CpuFeatures reports what it needs.

#include <cstddef>
#include <cstdint>

#include "vantu/inference/kernels.hpp"

namespace vantu::kernels {

// Sets of forms, one per instruction set.
#define VANTU_KERNEL_FORMS                                                                                             \
    void layer_norm(float* x, std::size_t rows, const float* gamma, const float* beta, std::size_t hidden, float eps); \
    void rms_norm(float* x, std::size_t rows, const float* gamma, std::size_t hidden, float eps);                      \
    void gelu_tanh(float* x, std::size_t n);                                                                           \
    void gelu_erf(float* x, std::size_t n);                                                                            \
    void softmax_row(float* row, std::size_t len, float scale);                                                        \
    void softmax(float* scores, std::size_t rows, std::size_t seq);                                                    \
    void silu_inplace(float* x, std::size_t n);                                                                        \
    void mul_inplace(float* a, const float* b, std::size_t n);                                                         \
    void mean_pool(float* out, const float* rows, const std::uint32_t* mask, std::size_t seq_len, std::size_t hidden); \
    void l2_normalize(float* x, std::size_t n);

// Plain C++; runs anywhere.
namespace scalar {
VANTU_KERNEL_FORMS
}

// Needs avx2 and fma (rms_norm, gelu_tanh, silu_inplace, the softmax and mul_inplace only avx2).
namespace avx2 {
VANTU_KERNEL_FORMS
}

#undef VANTU_KERNEL_FORMS

// One tile of the packed product: C[r][j] = Σ_p A[r][p] · B[p][j] for r below
// `rows` (at most the form's tile rows) and j below `cols` (at most its tile
// panels · kPanelWidth), over `depth` positions from panel data `b` (the next
// panel `panel_stride` floats on). With `accumulate` the sums continue from
// the values in C, else from 0; each output is summed in depth order alone,
// so a tile gives the same bits for an output whatever its neighbours.
using PanelTile = void (*)(const float* a, std::size_t lda, const float* b, std::size_t panel_stride, float* c,
                           std::size_t ldc, std::size_t rows, std::size_t cols, std::size_t depth, bool accumulate);

struct TileForm {
    PanelTile tile;
    std::size_t rows;    // rows of A per tile
    std::size_t panels;  // panels of B per tile
};

// Plain C++ (a multiply and an add per step); runs anywhere.
namespace scalar {
TileForm tile_form();
}
// Needs avx2 and fma.
namespace avx2 {
TileForm tile_form();
}
// Needs avx512f and fma.
namespace avx512 {
TileForm tile_form();
}

// The packed product of rows [0, m) of A with `form`, on the calling thread.
void packed_product(const TileForm& form, const float* a, std::size_t lda, const PackedMatrix& b, float* c,
                    std::size_t ldc, std::size_t m);

}  // namespace vantu::kernels
