#pragma once

// The individual forms behind vantu/inference/kernels.hpp, for tests and
// benchmarks that compare them. They check nothing: sizes must be valid, and
// a vector form may only run when CpuFeatures reports what it needs.

#include <cstddef>
#include <cstdint>

namespace vantu::kernels {

// Sets of forms, one per instruction set.
#define VANTU_KERNEL_FORMS                                                                                             \
    void matmul_block(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n,           \
                      std::size_t ldc);                                                                                \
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

// Needs avx2 and fma (rms_norm, the activations, the softmax and mul_inplace only avx2).
namespace avx2 {
VANTU_KERNEL_FORMS
}

#undef VANTU_KERNEL_FORMS

// Needs avx512f and fma. matmul_block, like its twins above, computes C = A · Bᵀ
// into rows of C that are `ldc` apart, each output from its two rows alone
// (the same value wherever the output falls in the block).
namespace avx512 {
void matmul_block(const float* a, const float* b, float* c, std::size_t m, std::size_t k, std::size_t n,
                  std::size_t ldc);
}  // namespace avx512

}  // namespace vantu::kernels
