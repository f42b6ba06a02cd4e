/*
 * Checks the matrix product, normalisation, activation, softmax and pooling kernels in two ways:
 * against double-precision formulas or hand-worked values, and one form or call layout against
 * another, often with no tolerance at all. Inputs come from seeded generators, so a failure
 * repeats from run to run. Vector forms that the processor lacks are left out, so a run covers
 * only what the machine can execute. The last test checks that broken shapes end the process with
 * a message that names the rule.
 */
#include "vantu/inference/kernels.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vantu/inference/cpu_features.hpp"
#include "vantu/inference/kernel_forms.hpp"

namespace vantu::kernels {
namespace {

// The standard fixes the sequence of mt19937 but not the arithmetic of the distribution, so one
// seed gives the same values on each run, though perhaps other values with another standard
// library.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, float low = -1.0f, float high = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

// The tests call the avx2 functions directly, past any dispatch, so they must ask this first: on a
// processor without these features the call could end in an illegal instruction.
bool avx2_fma() { return CpuFeatures::get().avx2 && CpuFeatures::get().fma; }

// Every matmul form this processor can run, with a name for failure messages.
std::vector<std::pair<std::string, TileForm>> matmul_forms() {
    // The scalar form needs no processor feature, so the list is never empty and the loops over it
    // run at least once.
    std::vector<std::pair<std::string, TileForm>> forms = {{"scalar", scalar::tile_form()}};
    if (avx2_fma()) forms.emplace_back("avx2", avx2::tile_form());
    if (CpuFeatures::get().avx512f && CpuFeatures::get().fma) forms.emplace_back("avx512", avx512::tile_form());
    return forms;
}

// C = A · Bᵀ through one form, B packed from its rows.
void form_product(const TileForm& form, const float* a, const float* b, float* c, std::size_t m, std::size_t k,
                  std::size_t n) {
    // B holds n rows of k values, and its row j yields column j of C. The row distances passed are
    // k for A and n for C, so neither has gaps.
    packed_product(form, a, k, PackedMatrix::from_rows({b, n * k}, n, k, k), c, n, m);
}

// Checks c against a double-precision A · Bᵀ; the bound scales with Σ|a·b|.
void expect_product(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c,
                    std::size_t m, std::size_t k, std::size_t n, const std::string& what) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // The allowance follows the size of the terms, not of the result, because terms can
            // cancel: 1 and -1 give an exact sum of 0 but a magnitude of 2, which allows an error
            // of 2e-6. The added 1e-30 keeps the bound above zero when all terms are zero.
            double exact = 0.0, magnitude = 0.0;
            for (std::size_t p = 0; p < k; ++p) {
                exact += double(a[i * k + p]) * b[j * k + p];
                magnitude += std::fabs(double(a[i * k + p]) * b[j * k + p]);
            }
            // ASSERT leaves only this function, at the first wrong element; the calling test goes
            // on with its next shape.
            ASSERT_NEAR(c[i * n + j], exact, 1e-6 * magnitude + 1e-30)
                << what << " m=" << m << " k=" << k << " n=" << n << " at " << i << "," << j;
        }
    }
}

// Sizes of one product: A is m × k, B is held as n rows of k values, and C is m × n.
struct Shape {
    std::size_t m, k, n;
};

TEST(CpuFeatures, AgreeWithTheCompilerRuntimeChecks) {
    const CpuFeatures& f = CpuFeatures::get();
    // Both calls must return the same object, not two equal copies.
    EXPECT_EQ(&f, &CpuFeatures::get());
    __builtin_cpu_init();
    // The builtin returns an int that may be nonzero without being 1, so it is turned into a bool
    // before the comparison.
    EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(f.fma, __builtin_cpu_supports("fma") != 0);
    EXPECT_EQ(f.avx512f, __builtin_cpu_supports("avx512f") != 0);
}

TEST(Matmul, EveryFormMatchesThePlainProductOnOddShapes) {
    // Tails below every vector width, full and partial tiles of every form.
    // Depths past one depth block, outputs past one and two panels, rows past one tile.
    const std::vector<Shape> shapes = {{1, 1, 1},    {1, 7, 3},    {1, 9, 4},    {3, 3, 2},    {2, 33, 5},
                                       {1, 71, 6},   {5, 127, 9},  {4, 16, 8},   {4, 24, 8},   {8, 256, 16},
                                       {6, 300, 13}, {9, 130, 17}, {4, 143, 8},  {3, 200, 7},  {13, 257, 33},
                                       {7, 600, 48}, {25, 40, 31}, {80, 64, 50}, {12, 513, 32}};
    for (const auto& [name, form] : matmul_forms()) {
        for (const Shape& s : shapes) {
            const auto a = random_values(s.m * s.k, 1);
            const auto b = random_values(s.n * s.k, 2);
            // C starts at 123 rather than 0, so an element that is skipped, or added to instead of
            // overwritten, shows up as a wrong value.
            std::vector<float> c(s.m * s.n, 123.0f);
            form_product(form, a.data(), b.data(), c.data(), s.m, s.k, s.n);
            expect_product(a, b, c, s.m, s.k, s.n, name);
        }
    }
}

// An output is the same bits wherever it falls: alone, at any place in a
// tile, in a product spread over threads. A text therefore gets the same
// vector whatever shares its batch.
TEST(Matmul, EachOutputDependsOnItsTwoRowsAlone) {
    // All three sizes are odd, so no even tile size or vector width divides them.
    const Shape s{37, 533, 45};
    const auto a = random_values(s.m * s.k, 5);
    const auto b = random_values(s.n * s.k, 6);
    for (const auto& [name, form] : matmul_forms()) {
        std::vector<float> whole(s.m * s.n);
        form_product(form, a.data(), b.data(), whole.data(), s.m, s.k, s.n);
        // Steps of 5 and 3 keep this to 8 × 15 = 120 single products per form, while the sampled
        // places still move through a tile: rows 0, 5, 10 and 15 have offsets 0, 1, 2 and 3 in
        // groups of four.
        for (std::size_t i = 0; i < s.m; i += 5) {
            for (std::size_t j = 0; j < s.n; j += 3) {
                float one = 0;
                // Row i of A and row j of B as a product with one output. The comparison has no
                // tolerance, so the order of additions over the depth must not depend on the place
                // in a tile.
                form_product(form, a.data() + i * s.k, b.data() + j * s.k, &one, 1, s.k, 1);
                ASSERT_EQ(one, whole[i * s.n + j]) << name << " at " << i << "," << j;
            }
        }
    }
    const Shape big{300, 384, 200};
    const auto x = random_values(big.m * big.k, 7);
    const auto w = random_values(big.n * big.k, 8);
    std::vector<float> spread(big.m * big.n), local(big.m * big.n);
    // Both entry points must agree on all 300 × 200 = 60000 values. The check against the exact
    // product comes after, since two equal results could still both be wrong.
    matmul(x, w, spread, big.m, big.k, big.n);
    matmul_local(x, w, local, big.m, big.k, big.n);
    EXPECT_EQ(spread, local);
    expect_product(x, w, spread, big.m, big.k, big.n, "dispatch");
}

// Rows of A and C may lie apart in wider buffers, and B may be packed from
// its transpose (attention's values): the same bits as the packed rows.
TEST(Matmul, StridedOperandsAndTransposedPackingGiveTheSameBits) {
    const Shape s{19, 70, 37};
    // The row distances exceed the 70 and 37 values in use, which leaves gaps of 20 values in each
    // row of A and 13 in each row of C.
    const std::size_t lda = 90, ldc = 50;
    const auto a = random_values(s.m * s.k, 11);
    const auto b = random_values(s.n * s.k, 12);
    // The gaps of A hold 9, well outside the range of the random values, so reading past the end
    // of a row would change the sums.
    std::vector<float> wide_a(s.m * lda, 9.0f);
    for (std::size_t i = 0; i < s.m; ++i) std::copy_n(a.data() + i * s.k, s.k, wide_a.data() + i * lda);
    std::vector<float> bt(s.k * s.n);
    // bt is B transposed, with k rows of n values: value p of row j in B moves to bt[p · n + j].
    for (std::size_t j = 0; j < s.n; ++j)
        for (std::size_t p = 0; p < s.k; ++p) bt[p * s.n + j] = b[j * s.k + p];
    PackedMatrix from_columns;
    from_columns.assign_columns(bt, s.k, s.n, s.n);

    std::vector<float> plain(s.m * s.n);
    matmul_local(a, b, plain, s.m, s.k, s.n);
    std::vector<float> strided(s.m * ldc, -3.0f);
    matmul(wide_a, lda, from_columns, strided, ldc, s.m);
    for (std::size_t i = 0; i < s.m; ++i) {
        for (std::size_t j = 0; j < ldc; ++j) {
            if (j < s.n) {
                ASSERT_EQ(strided[i * ldc + j], plain[i * s.n + j]) << i << "," << j;
            } else {
                // Columns 37 to 49 lie between the rows of C and must keep their fill value.
                ASSERT_EQ(strided[i * ldc + j], -3.0f) << "gap written at " << i << "," << j;
            }
        }
    }
    // Packing again into a kept matrix reuses it for another shape.
    from_columns.assign_rows(b, 5, s.k, s.k);
    // Only the first 5 rows of B are packed now, so the new product must equal the first 5 columns
    // of the plain one. Anything left over from the packing with 37 outputs would show here.
    EXPECT_EQ(from_columns.outputs(), 5u);
    std::vector<float> five(s.m * 5);
    matmul_local(a, s.k, from_columns, five, 5, s.m);
    for (std::size_t i = 0; i < s.m; ++i)
        for (std::size_t j = 0; j < 5; ++j) ASSERT_EQ(five[i * 5 + j], plain[i * s.n + j]);
}

// A bias is added once, after the whole sum: the same bits as adding it to
// the plain product, over several depth steps, spread over threads, in a
// strided C whose gaps stay untouched, and alone when the depth is empty.
TEST(Matmul, BiasIsAddedOnceAfterTheSum) {
    // The third shape has depth 0: its plain product is all zeros, so C must become the bias
    // itself.
    for (const Shape s : {Shape{300, 600, 200}, Shape{19, 70, 37}, Shape{7, 0, 5}}) {
        const std::size_t ldc = s.n + 3;
        const auto a = random_values(s.m * s.k, 21);
        const auto b = random_values(s.n * s.k, 22);
        const auto bias = random_values(s.n, 23);
        std::vector<float> plain(s.m * s.n);
        matmul_local(a, b, plain, s.m, s.k, s.n);
        std::vector<float> biased(s.m * ldc, -3.0f);
        // The packed matrix is a temporary; it lives until the end of this statement and so for
        // the whole product.
        matmul(a, s.k, PackedMatrix::from_rows(b, s.n, s.k, s.k), biased, ldc, s.m, bias);
        for (std::size_t i = 0; i < s.m; ++i) {
            for (std::size_t j = 0; j < ldc; ++j) {
                // The expected value is one float addition to the finished sum. A bias added at
                // each depth step would count several times, and one added before the sum could
                // round differently, which the exact comparison would catch.
                const float want = j < s.n ? plain[i * s.n + j] + bias[j] : -3.0f;
                ASSERT_EQ(biased[i * ldc + j], want) << s.m << "x" << s.k << "x" << s.n << " at " << i << "," << j;
            }
        }
    }
}

TEST(Matmul, EmptyDepthWritesZerosAndEmptyOutputsWriteNothing) {
    std::vector<float> c(6, 7.0f);
    // Two rows, depth 0 and three outputs: a sum without terms is 0, so the six sevens must be
    // overwritten, not left as they are.
    matmul({}, {}, c, 2, 0, 3);
    EXPECT_EQ(c, std::vector<float>(6, 0.0f));

    std::vector<float> untouched(4, 7.0f);
    const std::vector<float> a(8, 1.0f);
    // With no outputs, and then with no rows, C needs no values, and the operand without elements
    // may be an empty span. The other operand still holds its full 2 × 4 values. That C is longer
    // than needed is accepted.
    matmul(a, {}, untouched, 2, 4, 0);
    matmul({}, a, untouched, 0, 4, 2);
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

TEST(Matmul, SingleRowIsAMatrixVectorProduct) {
    const std::vector<float> x = {1, 2, 3};
    const std::vector<float> w = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};  // 4 × 3
    std::vector<float> y(4);
    matmul(x, w, y, 1, 3, 4);
    // The first three rows of w each pick one value of x, and the row of ones adds them: 1 + 2 + 3
    // = 6.
    EXPECT_EQ(y, (std::vector<float>{1, 2, 3, 6}));
}

// Applies the scalar form and, where available, the vector form to copies of
// one input and checks that they agree within `tolerance` (relative to 1).
void expect_forms_agree(const std::vector<float>& input, const std::function<void(bool, std::vector<float>&)>& run,
                        float tolerance, const std::string& what) {
    // On a processor without the vector forms the helper returns silently, and the calling test is
    // not marked as skipped.
    if (!avx2_fma()) return;
    // The kernels work in place, so each form needs a copy of its own.
    std::vector<float> scalar_out = input, vector_out = input;
    run(false, scalar_out);
    run(true, vector_out);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Below a magnitude of 1 the tolerance is absolute, above it relative: with 2e-5, a result
        // of 0.1 may be off by 2e-5 and one of 4 by 8e-5. A tolerance of 0 asks for equal values.
        ASSERT_NEAR(vector_out[i], scalar_out[i], tolerance * std::max(1.0f, std::fabs(scalar_out[i])))
            << what << " size " << input.size() << " at " << i;
    }
}

// Runs such as 31, 32, 33 try one value fewer than a multiple of the eight floats in an AVX2
// register, the multiple itself and one value more, so vector steps with and without a tail occur.
const std::vector<std::size_t> kLengths = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100, 129, 384};

TEST(Kernels, VectorFormsAgreeWithScalarForms) {
    for (std::size_t len : kLengths) {
        // The norms take this as three rows of len values, the activations as one run of 3 · len:
        // for len 7 that is 21 values, two groups of eight and five left over.
        const auto x = random_values(len * 3, static_cast<std::uint32_t>(len), -4.0f, 4.0f);
        const auto gamma = random_values(len, 10, 0.5f, 1.5f);
        const auto beta = random_values(len, 11);
        expect_forms_agree(
            x,
            [&](bool v, std::vector<float>& buf) {
                (v ? avx2::layer_norm : scalar::layer_norm)(buf.data(), 3, gamma.data(), beta.data(), len, 1e-12f);
            },
            2e-5f, "layer_norm");
        expect_forms_agree(
            x,
            [&](bool v, std::vector<float>& buf) {
                (v ? avx2::rms_norm : scalar::rms_norm)(buf.data(), 3, gamma.data(), len, 1e-6f);
            },
            2e-5f, "rms_norm");
        // Exact: the activations use the same exponential and the same IEEE
        // operations in every lane, in the vector body and the tail alike.
        expect_forms_agree(
            x,
            [&](bool v, std::vector<float>& buf) { (v ? avx2::gelu_erf : scalar::gelu_erf)(buf.data(), buf.size()); },
            0.0f, "gelu erf");
        expect_forms_agree(
            x,
            [&](bool v, std::vector<float>& buf) { (v ? avx2::gelu_tanh : scalar::gelu_tanh)(buf.data(), buf.size()); },
            0.0f, "gelu tanh");
        expect_forms_agree(
            x,
            [&](bool v, std::vector<float>& buf) {
                (v ? avx2::silu_inplace : scalar::silu_inplace)(buf.data(), buf.size());
            },
            0.0f, "silu");
        // The factor is x shifted by one value, so the two operands differ in alignment. One value
        // fewer is multiplied, which keeps the read from x + 1 inside x; the last value of buf
        // stays as it was in both copies.
        expect_forms_agree(
            x,
            [&](bool v, std::vector<float>& buf) {
                (v ? avx2::mul_inplace : scalar::mul_inplace)(buf.data(), x.data() + 1, buf.size() - 1);
            },
            0.0f, "mul");
        expect_forms_agree(
            x,
            [&](bool v, std::vector<float>& buf) {
                (v ? avx2::l2_normalize : scalar::l2_normalize)(buf.data(), buf.size());
            },
            1e-6f, "l2_normalize");
        // The scores form two square matrices of len × len. Length 384 would need 2 · 384 · 384 =
        // 294912 scores, so the longest lengths stop at 129 here.
        if (len <= 129) {
            const auto scores = random_values(2 * len * len, 12, -20.0f, 20.0f);
            expect_forms_agree(
                scores,
                [&](bool v, std::vector<float>& buf) {
                    (v ? avx2::softmax : scalar::softmax)(buf.data(), 2 * len, len);
                },
                1e-6f, "softmax");
        }
    }
}

TEST(Kernels, NormsMatchTheirFormulas) {
    const std::size_t hidden = 37;
    // Two full rows of 37 values and 5 values that don't fill a third.
    auto x = random_values(2 * hidden + 5, 20, -3.0f, 3.0f);
    const auto gamma = random_values(hidden, 21);
    const auto beta = random_values(hidden, 22);
    const auto original = x;
    layer_norm(x, gamma, beta, hidden, 1e-5f);
    auto y = original;
    // rms_norm gets the full rows alone, because it stops the process when the length is not a
    // multiple of hidden; layer_norm above accepts the extra 5 values.
    rms_norm(std::span(y).first(2 * hidden), gamma, hidden, 1e-6f);
    for (std::size_t r = 0; r < 2; ++r) {
        double mean = 0, var = 0, squares = 0;
        for (std::size_t i = 0; i < hidden; ++i) mean += original[r * hidden + i];
        mean /= hidden;
        // The variance needs the finished mean, hence a second pass over the row.
        for (std::size_t i = 0; i < hidden; ++i) {
            const double v = original[r * hidden + i];
            var += (v - mean) * (v - mean);
            squares += v * v;
        }
        // The variance is divided by hidden, not by hidden - 1.
        var /= hidden;
        for (std::size_t i = 0; i < hidden; ++i) {
            const double v = original[r * hidden + i];
            // Epsilon is added under the root, to the variance here and to the mean square for
            // rms_norm below, and not to the root itself.
            EXPECT_NEAR(x[r * hidden + i], (v - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i], 1e-5);
            EXPECT_NEAR(y[r * hidden + i], v / std::sqrt(squares / hidden + 1e-6) * gamma[i], 1e-5);
        }
    }
    // The trailing part shorter than a row is left unchanged.
    for (std::size_t i = 2 * hidden; i < x.size(); ++i) EXPECT_EQ(x[i], original[i]);
}

TEST(Kernels, LayerNormOfConstantRowsGivesBetaAndLargeOffsetsStayStable) {
    for (std::size_t hidden : {5, 64, 384}) {
        const auto beta = random_values(hidden, 30);
        const std::vector<float> gamma(hidden, 2.0f);
        std::vector<float> x(hidden, 2.5f);
        layer_norm(x, gamma, beta, hidden, 1e-12f);
        // Each value minus the mean is 0, so gamma drops out and beta must come back exactly. This
        // works without a tolerance because 2.5 and its sums, such as 384 · 2.5 = 960, are exact
        // in float.
        for (std::size_t i = 0; i < hidden; ++i) EXPECT_EQ(x[i], beta[i]) << hidden;

        // A large common offset: the two-pass variance keeps the spread of ±1.
        std::vector<float> shifted(hidden);
        // Near 10000 floats lie about 0.001 apart, so the ±1 survives. Their squares, near 1e8,
        // lie 8 apart, so a variance taken as mean of squares minus squared mean would lose the
        // true value of about 1.
        for (std::size_t i = 0; i < hidden; ++i) shifted[i] = 10000.0f + (i % 2 ? 1.0f : -1.0f);
        const std::vector<float> ones(hidden, 1.0f), zeros(hidden, 0.0f);
        layer_norm(shifted, ones, zeros, hidden, 1e-12f);
        // An odd length has one -1 more than it has +1: five values sum to -1, so the mean is -0.2
        // and the deviation √(1 - 0.04) ≈ 0.98. An even length has mean 0 and deviation 1.
        const double mean = hidden % 2 ? -1.0 / hidden : 0.0;
        const double sd = std::sqrt(1.0 - mean * mean);
        for (std::size_t i = 0; i < hidden; ++i) {
            EXPECT_NEAR(shifted[i], ((i % 2 ? 1.0 : -1.0) - mean) / sd, 1e-3) << hidden;
        }
    }
}

TEST(Kernels, GeluFormsFollowTheirFormulas) {
    // The checks below go by position: 0 is zero, 3 to 5 are large values that must come back
    // unchanged, and 8 is -1e13, whose result must vanish. Further values belong at the end.
    const std::vector<float> in = {0.0f,  4.0f,  5.0f,   100.0f, 1e13f, FLT_MAX, -4.0f, -7.5f,  -1e13f,
                                   1.0f,  -1.0f, 0.5f,   -0.5f,  2.5f,  -2.5f,   1e-4f, -1e-4f, 3.3f,
                                   -3.3f, 0.05f, -0.05f, 7.0f,   -7.0f, 12.0f,   -12.0f};
    for (const GeluForm form : {GeluForm::Erf, GeluForm::Tanh}) {
        std::vector<float> x = in;
        gelu(x, x.size(), form);
        EXPECT_EQ(x[0], 0.0f);
        for (std::size_t i = 3; i <= 5; ++i) EXPECT_EQ(x[i], in[i]) << in[i];
        EXPECT_LT(std::fabs(x[8]), 1e-20f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The formula check leaves out inputs whose cube overflows float: 1e13 cubed is 1e39,
            // above the largest float of about 3.4e38. The checks by position have covered these.
            if (!std::isfinite(in[i] * in[i] * in[i])) continue;
            // For the Erf form, erfc(-v/√2) stands in for 1 + erf(v/√2), which would cancel almost
            // to nothing for v far below 0.
            const double v = in[i];
            // 0.5·v·(1 + tanh(u)) written as v / (1 + e^(-2u)) to keep its digits for negative v.
            const double exact = form == GeluForm::Erf
                                     ? 0.5 * v * std::erfc(-v / std::sqrt(2.0))
                                     : v / (1.0 + std::exp(-2.0 * 0.7978845608 * (v + 0.044715 * v * v * v)));
            EXPECT_NEAR(x[i], exact, 4e-7 * std::max(1.0, std::fabs(exact)) + 1e-30) << v;
            // Small negative outputs keep their relative accuracy.
            if (std::fabs(exact) > 1e-30) {
                // The bound above would accept 0 for a result as small as the one at -7.5, so the
                // ratio is tested as well. An exact value of 0, as for input 0, must not reach
                // this division.
                EXPECT_NEAR(x[i] / exact, 1.0, 1e-5) << v;
            }
        }
        // A value gives the same result in a vector step (position 0) and in the tail (position 8).
        for (float v : {0.3f, -1.7f, 2.2f, -3.9f, 4.6f}) {
            std::vector<float> buf(9, v);
            gelu(buf, buf.size(), form);
            EXPECT_EQ(buf[0], buf[8]) << v;
        }
    }
}

TEST(Kernels, SoftmaxWeights) {
    // Equal values give 1/seq; rows of each head are independent.
    std::vector<float> equal(2 * 5 * 5, 3.0f);
    softmax(equal, 5, 2);
    for (float w : equal) EXPECT_FLOAT_EQ(w, 0.2f);

    // One value 100 above the rest takes almost all weight, in the vector body and the tail.
    for (std::size_t hot : {std::size_t{2}, std::size_t{9}}) {
        // A row of 11 is one group of eight and three more, so place 2 lies in the vector body and
        // place 9 in the tail. Only the first row has the high score; the other ten fill up the
        // seq × seq matrix that softmax takes.
        std::vector<float> row(11 * 11, 0.5f);
        row[hot] = 100.5f;
        softmax(row, 11, 1);
        EXPECT_GT(row[hot], 0.9999f);
        double sum = 0;
        for (std::size_t i = 0; i < 11; ++i) sum += row[i];
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }

    // Large scores do not overflow: only differences to the row maximum count.
    std::vector<float> big = {30000.0f, 29999.0f, 30000.0f, 29990.0f, -1e30f, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
    // These nine scores form one 3 × 3 head. e^30000 would be infinite, but less its maximum the
    // first row is 0, -1, 0. The second row also holds -1e30, which must give a finite weight too.
    softmax(std::span(big).first(9), 3, 1);
    for (float w : std::span(big).first(9)) EXPECT_TRUE(std::isfinite(w));
    EXPECT_EQ(big[9], 1.0f);  // beyond heads · seq · seq: untouched
}

TEST(Kernels, ExponentialIsAccurateAndClamped) {
    EXPECT_EQ(exponential(0.0f), 1.0f);
    // Inputs beyond the limits count as the limit: -1000 gives the small positive value at -87.3
    // instead of 0, and 1000 the finite value at 88 instead of infinity.
    EXPECT_EQ(exponential(-1000.0f), exponential(-87.3f));
    EXPECT_EQ(exponential(1000.0f), exponential(88.0f));
    EXPECT_TRUE(std::isfinite(exponential(88.0f)));
    EXPECT_GT(exponential(-87.3f), 0.0f);
    double worst = 0;
    // About 12800 points. Rounding that builds up in y does no harm, since the exact value is
    // taken at the same y.
    for (float y = -87.0f; y < 88.0f; y += 0.0137f) {
        const double exact = std::exp(double(y));
        worst = std::max(worst, std::fabs(exponential(y) / exact - 1.0));
    }
    // The bound is on the relative error, at about two and a half times the float epsilon of
    // 1.19e-7.
    EXPECT_LT(worst, 3e-7);
}

TEST(Kernels, SoftmaxRowScalesAndLeavesTheRestAlone) {
    for (std::size_t len : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{21}}) {
        std::vector<float> row = random_values(len + 3, static_cast<std::uint32_t>(len), -30.0f, 30.0f);
        const auto in = row;
        // The factor is applied to the scores before the exponential: at 0.25, scores of 8 and 4
        // weigh e^2 and e^1. The three values after len are outside the row.
        softmax_row(row, len, 0.25f);
        // With the maximum subtracted, the largest term is 1 and the sum is at least 1, so neither
        // overflow nor a division by zero can arise in the reference.
        double top = -1e300, sum = 0;
        for (std::size_t i = 0; i < len; ++i) top = std::max(top, 0.25 * in[i]);
        for (std::size_t i = 0; i < len; ++i) sum += std::exp(0.25 * in[i] - top);
        for (std::size_t i = 0; i < len; ++i) EXPECT_NEAR(row[i], std::exp(0.25 * in[i] - top) / sum, 1e-6) << len;
        for (std::size_t i = len; i < row.size(); ++i) EXPECT_EQ(row[i], in[i]);
    }
}

TEST(Kernels, SiluAndElementwiseProduct) {
    std::vector<float> x = random_values(19, 40, -6.0f, 6.0f);
    const auto in = x;
    silu_inplace(x, x.size());
    // The reference is x / (1 + e^-x); for x = 2 that is 2 / 1.1353 ≈ 1.7616.
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], in[i] / (1.0 + std::exp(-double(in[i]))), 1e-6);

    std::vector<float> a = random_values(29, 41);
    const auto a_in = a;
    const auto b = random_values(29, 42);
    // Only 27 of the 29 values are multiplied, three groups of eight and three more, so the last
    // two must keep their input.
    mul_inplace(a, b, 27);
    for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(a[i], a_in[i] * b[i]);
    EXPECT_EQ(a[27], a_in[27]);
    EXPECT_EQ(a[28], a_in[28]);
}

TEST(Kernels, Pooling) {
    // 3 positions × 4 hidden values; row r holds r*10 + column.
    std::vector<float> states(12);
    for (std::size_t i = 0; i < 12; ++i) states[i] = static_cast<float>((i / 4) * 10 + i % 4);
    using V = std::vector<float>;
    using M = std::vector<std::uint32_t>;

    EXPECT_EQ(cls_pool(states, 3, 4), (V{0, 1, 2, 3}));
    // A mask value of 7 counts as present, not as a weight: rows 0 and 2 average to (0 + 20) / 2 =
    // 10 in column 0, where weighting would give 140 / 8 = 17.5.
    EXPECT_EQ(mean_pool(states, M{1, 0, 7}, 3, 4), (V{10, 11, 12, 13}));
    // Without an attended position the mean would be 0 / 0; the result must be zeros instead, and
    // so for an empty sequence.
    EXPECT_EQ(mean_pool(states, M{0, 0, 0}, 3, 4), (V{0, 0, 0, 0}));
    EXPECT_EQ(mean_pool({}, {}, 0, 4), (V{0, 0, 0, 0}));
    // The last row whose mask is nonzero counts, here row 1. When the mask is all zeros, the last
    // row of the sequence is taken, and for a seq_len of 0 the first row of the states.
    EXPECT_EQ(last_token_pool(states, M{1, 1, 0}, 3, 4), (V{10, 11, 12, 13}));
    EXPECT_EQ(last_token_pool(states, M{0, 0, 0}, 3, 4), (V{20, 21, 22, 23}));
    EXPECT_EQ(last_token_pool(states, M{}, 0, 4), (V{0, 1, 2, 3}));

    // Wide rows go through vector steps and a tail alike.
    const std::size_t hidden = 21;
    const auto wide = random_values(5 * hidden, 50);
    const M mask = {1, 1, 0, 1, 0};
    const auto pooled = mean_pool(wide, mask, 5, hidden);
    for (std::size_t i = 0; i < hidden; ++i) {
        // Rows 0, 1 and 3 are attended, so the divisor is 3 and not the sequence length of 5.
        EXPECT_NEAR(pooled[i], (wide[i] + wide[hidden + i] + wide[3 * hidden + i]) / 3.0, 1e-6);
    }
}

TEST(Kernels, L2Normalize) {
    std::vector<float> zero(40, 0.0f);
    // A vector of length zero has no direction; it must stay zero rather than turn into NaN
    // through a division by its norm.
    l2_normalize(zero, zero.size());
    EXPECT_EQ(zero, std::vector<float>(40, 0.0f));

    std::vector<float> v = {3.0f, 4.0f};
    // The norm is √(9 + 16) = 5, which gives 3/5 and 4/5.
    l2_normalize(v, 2);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);

    for (std::size_t len : kLengths) {
        auto x = random_values(len, 60 + static_cast<std::uint32_t>(len));
        l2_normalize(x, len);
        double norm = 0;
        for (float f : x) norm += double(f) * f;
        EXPECT_NEAR(norm, 1.0, 1e-5) << len;
    }
}

// GoogleTest runs suites whose name ends in DeathTest before the others, because forking is less
// reliable once other tests have started threads.
TEST(KernelsDeathTest, BrokenShapesStopTheProcess) {
    std::vector<float> x(6, 1.0f), gamma(3, 1.0f);
    const std::vector<std::uint32_t> mask(2, 1);
    // With this length seq_len · hidden wraps around: times 2 it becomes the maximum minus 1. The
    // overflow must therefore be found before the product is compared with a length.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // The messages are regular expressions searched for in the error output, hence the escaped
    // brackets and stars. rms_norm with hidden 4 breaks two rules at once, and the one on the
    // length of x must be reported first.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { rms_norm(x, gamma, 0, 1e-6f); }, "hidden must be > 0"},
        {[&] { rms_norm(x, gamma, 4, 1e-6f); }, "x.len\\(\\) must be a multiple of hidden"},
        {[&] { rms_norm(x, std::span(gamma).first(2), 3, 1e-6f); }, "gamma.len\\(\\) must equal hidden"},
        {[&] { layer_norm(x, gamma, gamma, 0, 1e-6f); }, "hidden must be > 0"},
        {[&] { cls_pool(x, 0, 3); }, "seq_len must be non-zero for cls_pool"},
        {[&] { cls_pool(x, huge, 2); }, "seq_len \\* hidden_size must fit"},
        {[&] { mean_pool(x, mask, huge, 3); }, "seq_len \\* hidden_size must fit"},
        {[&] { cls_pool(x, 3, 3); }, "hidden_states length must match seq_len \\* hidden_size"},
        {[&] { mean_pool(x, mask, 3, 2); }, "attention_mask length must match seq_len"},
        {[&] { matmul(x, x, x, 2, 4, 1); }, "A must hold"},
        {[&] { matmul(x, 3, PackedMatrix::from_rows(x, 2, 3, 3), x, 2, 2, std::span(gamma).first(1)); },
         "the bias must hold n values"},
        {[&] { softmax(x, 2, 2); }, "scores must hold"},
    };
    // EXPECT_DEATH runs the call in a child process, so the test process goes on to the next case
    // and its buffers stay unchanged.
    for (const auto& [call, message] : cases) EXPECT_DEATH(call(), message);
}

}  // namespace
}  // namespace vantu::kernels
