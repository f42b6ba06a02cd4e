// AVX-512F form of the matrix product's tile.

#include "vantu/inference/kernel_forms.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <utility>

// Raises the instruction set for the marked functions alone, so the rest of the file still runs on
// plain x86-64. The processor must be checked before a tile is called, which tile_form_here does.
#define VANTU_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace vantu::kernels::avx512 {

namespace {

// Lanes of a panel that hold column `first` onwards of `cols`.
inline __mmask16 panel_lanes(std::size_t cols, std::size_t first) {
    // Returning early keeps the unsigned subtraction below from wrapping when the panel starts
    // past the last column.
    if (cols <= first) return 0;
    const std::size_t left = cols - first;
    // With 20 columns, first = 0 gives all 16 lanes and first = 16 leaves 4, so the mask is
    // 0b1111. The full case is split off because 32 columns would otherwise shift a 32-bit value
    // by 32.
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
}

// R rows × P panels of 16 outputs: one 16-lane accumulator per row and panel,
// one fused multiply-add per output and depth step, in depth order.
template <int R, int P>
VANTU_AVX512 void panel_tile_rows(const float* a, std::size_t lda, const float* b, std::size_t panel_stride, float* c,
                                  std::size_t ldc, std::size_t cols, std::size_t depth, bool accumulate) {
    // The largest tile, 12 × 2, keeps 24 accumulators, 2 panel vectors and 1 broadcast value, 27
    // of the 32 vector registers.
    __m512 acc[R][P];
    __mmask16 lanes[P];
#pragma GCC unroll 2
    for (int q = 0; q < P; ++q) lanes[q] = panel_lanes(cols, 16 * static_cast<std::size_t>(q));
#pragma GCC unroll 16
    // When not accumulating, C is never read and may hold anything.
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int q = 0; q < P; ++q)
            acc[r][q] = accumulate ? _mm512_maskz_loadu_ps(lanes[q], c + r * ldc + 16 * q) : _mm512_setzero_ps();
    const float* rows[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) rows[r] = a + r * lda;
    for (std::size_t p = 0; p < depth; ++p) {
        __m512 bv[P];
#pragma GCC unroll 2
        // The aligned load needs b on a 64-byte boundary and panel_stride a multiple of 16 floats.
        for (int q = 0; q < P; ++q) bv[q] = _mm512_load_ps(b + q * panel_stride + p * 16);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 av = _mm512_set1_ps(rows[r][p]);
#pragma GCC unroll 2
            for (int q = 0; q < P; ++q) acc[r][q] = _mm512_fmadd_ps(av, bv[q], acc[r][q]);
        }
    }
#pragma GCC unroll 16
    // The masked store leaves C beyond `cols` untouched, which may belong to another row or task.
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int q = 0; q < P; ++q) _mm512_mask_storeu_ps(c + r * ldc + 16 * q, lanes[q], acc[r][q]);
}

constexpr int kPanelTileRows = 12;
constexpr int kPanelTilePanels = 2;
using PanelRowsFn = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, std::size_t,
                             std::size_t, bool);

// The index sequence counts from 0, so entry r - 1 holds the tile for r rows.
template <int P, std::size_t... R>
constexpr std::array<PanelRowsFn, kPanelTileRows> panel_rows_of(std::index_sequence<R...>) {
    return {&panel_tile_rows<static_cast<int>(R) + 1, P>...};
}

constexpr std::array<std::array<PanelRowsFn, kPanelTileRows>, kPanelTilePanels> kPanelRows = {
    panel_rows_of<1>(std::make_index_sequence<kPanelTileRows>{}),
    panel_rows_of<2>(std::make_index_sequence<kPanelTileRows>{})};

// Needs 1 to 12 rows and 1 to 32 columns, since zero rows would index before the table. For 5 rows
// and 20 columns it calls panel_tile_rows<5, 2>.
void panel_tile(const float* a, std::size_t lda, const float* b, std::size_t panel_stride, float* c, std::size_t ldc,
                std::size_t rows, std::size_t cols, std::size_t depth, bool accumulate) {
    const std::size_t panels = cols > 16 ? 2 : 1;
    kPanelRows[panels - 1][rows - 1](a, lda, b, panel_stride, c, ldc, cols, depth, accumulate);
}

}  // namespace

TileForm tile_form() { return {&panel_tile, kPanelTileRows, kPanelTilePanels}; }

}  // namespace vantu::kernels::avx512

#else

namespace vantu::kernels::avx512 {
TileForm tile_form() { return scalar::tile_form(); }
}  // namespace vantu::kernels::avx512

#endif
