#pragma once

// Copies adult cells from the sub-step lane layout into the model's layout.
// A field with `rows` stages per lane (7 CD4 stages, or 3 x 7 duration and CD4
// stages) holds lane j of stage row k at lanes[j + hLANES * k]; in the model's
// layout the stages of one lane are contiguous, cells[k + rows * j]. Writing a
// field into the model's layout is then a transposition of a hLANES x rows
// matrix, done here in square blocks held in vector registers: each block reads
// whole runs of lanes and writes whole runs of cells, where a cell-by-cell copy
// makes one load and one store per cell. Only copies: the values are unchanged.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KESTOVA_LANE_TRANSPOSE_X86 1
#endif

#include "../workspace.hpp"

namespace kestova {
namespace lane_transpose {

static_assert(hLANES % 4 == 0, "the lanes are transposed four at a time");

// First stage row of block b of a field with `rows` >= `width` rows: blocks of
// `width` rows, the last one moved back to end at the last row (it then writes
// some cells of the block before it a second time, with the same values).
constexpr int block_row(int b, int rows, int width) {
  return b * width + width <= rows ? b * width : rows - width;
}
constexpr int block_count(int rows, int width) { return (rows + width - 1) / width; }

template <int rows>
void scalar_to_cells(const double *lanes, double *cells) {
  for (int j = 0; j < hLANES; ++j) {
    for (int k = 0; k < rows; ++k) cells[k + rows * j] = lanes[j + hLANES * k];
  }
}

#if defined(KESTOVA_LANE_TRANSPOSE_X86)

// Blocks of 2 lanes x 2 rows in SSE2 registers (every x86-64 processor).
template <int rows>
void sse2_to_cells(const double *lanes, double *cells) {
  static_assert(rows >= 2, "blocks of two rows");
  for (int j = 0; j < hLANES; j += 2) {
    for (int b = 0; b < block_count(rows, 2); ++b) {
      const int k = block_row(b, rows, 2);
      const __m128d r0 = _mm_loadu_pd(lanes + j + hLANES * k);
      const __m128d r1 = _mm_loadu_pd(lanes + j + hLANES * (k + 1));
      _mm_storeu_pd(cells + k + rows * j, _mm_unpacklo_pd(r0, r1));
      _mm_storeu_pd(cells + k + rows * (j + 1), _mm_unpackhi_pd(r0, r1));
    }
  }
}

// Blocks of 4 lanes x 4 rows in AVX registers.
template <int rows>
__attribute__((target("avx2"))) void avx2_to_cells(const double *lanes, double *cells) {
  static_assert(rows >= 4, "blocks of four rows");
  for (int j = 0; j < hLANES; j += 4) {
    for (int b = 0; b < block_count(rows, 4); ++b) {
      const int k = block_row(b, rows, 4);
      const double *in = lanes + j + hLANES * k;
      const __m256d r0 = _mm256_loadu_pd(in);
      const __m256d r1 = _mm256_loadu_pd(in + hLANES);
      const __m256d r2 = _mm256_loadu_pd(in + 2 * hLANES);
      const __m256d r3 = _mm256_loadu_pd(in + 3 * hLANES);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1);  // r0[0] r1[0] r0[2] r1[2]
      const __m256d t1 = _mm256_unpackhi_pd(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
      const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
      double *out = cells + k + rows * j;
      _mm256_storeu_pd(out, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(out + rows, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(out + 2 * rows, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(out + 3 * rows, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
}

inline bool has_avx2() {
#if defined(__AVX2__)
  return true;
#else
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#endif
}

#endif

// Writes a field of `rows` stage rows from the lanes into the model's layout.
template <int rows>
void to_cells(const double *lanes, double *cells) {
#if defined(KESTOVA_LANE_TRANSPOSE_X86)
  if constexpr (rows >= 4) {
    if (has_avx2()) return avx2_to_cells<rows>(lanes, cells);
  }
  if constexpr (rows >= 2) return sse2_to_cells<rows>(lanes, cells);
#endif
  scalar_to_cells<rows>(lanes, cells);
}

}  // namespace lane_transpose
}  // namespace kestova
