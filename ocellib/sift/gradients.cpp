// Gradients: the modulus and angle of every sample of a level, as (modulus, angle) pairs in a
// plane twice as wide. The plain form computes whole planes of every level an octave's keypoints
// use; the fast forms compute eight samples at a time (the angle with the vector atan2 where it
// equals the library's), in the blocks that orientation and descriptor windows reach.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "sift/siftpp_core.h"
#include "sift/siftpp_core_internal.h"
#include "sift/vector_math.h"

using sift_internal::gradientKernel;
using sift_internal::kTwoPi;
using sift_internal::planeFloats;
using sift_internal::prefetchSpan;
using sift_internal::wrap2pi;

namespace sift_internal {

// Modulus and angle of the gradient at columns x0 ... x1 - 1 of rows y0 ... y1 - 1 of level L.
__attribute__((target_clones("avx2", "default"))) void gradientKernel(const float* L, float* g,
                                                                      int w, int y0, int y1, int x0,
                                                                      int x1) {
  for (int y = y0; y < y1; ++y) {
    const float* row = L + static_cast<size_t>(y) * w;
    float* out = g + 2 * static_cast<size_t>(y) * w;
    for (int x = x0; x < x1; ++x) {
      const float gx = 0.5f * (row[x + 1] - row[x - 1]);
      const float gy = 0.5f * (row[x + w] - row[x - w]);
      out[2 * x] = std::sqrt(gx * gx + gy * gy);
      out[2 * x + 1] = wrap2pi(std::atan2(gy, gx) + kTwoPi);
    }
  }
}

namespace {

// wrap2pi(atan2(gy, gx) + 2 pi): the argument lies in [pi, 3 pi], where fmod by 2 pi is either
// the argument itself or, from 2 pi on, the argument minus 2 pi, a subtraction that is exact
// (the operands are within a factor of two of each other). So no fmod call is needed.
inline float gradientAngle(float gy, float gx) {
  const float a = std::atan2(gy, gx) + kTwoPi;
  return a < kTwoPi ? a : a - kTwoPi;
}

__attribute__((target("avx2"))) void gradientKernelAvx2(const float* L, float* g, int w, int y0,
                                                        int y1, int x0, int x1) {
  const __m256 half = _mm256_set1_ps(0.5f);
  alignas(32) float ma[8], gxa[8], gya[8];
  for (int y = y0; y < y1; ++y) {
    const float* row = L + static_cast<size_t>(y) * w;
    float* out = g + 2 * static_cast<size_t>(y) * w;
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
      const __m256 gx = _mm256_mul_ps(
          half, _mm256_sub_ps(_mm256_loadu_ps(row + x + 1), _mm256_loadu_ps(row + x - 1)));
      const __m256 gy = _mm256_mul_ps(
          half, _mm256_sub_ps(_mm256_loadu_ps(row + x + w), _mm256_loadu_ps(row + x - w)));
      _mm256_store_ps(ma,
                      _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy))));
      _mm256_store_ps(gxa, gx);
      _mm256_store_ps(gya, gy);
      for (int l = 0; l < 8; ++l) {
        out[2 * (x + l)] = ma[l];
        out[2 * (x + l) + 1] = gradientAngle(gya[l], gxa[l]);
      }
    }
    for (; x < x1; ++x) {
      const float gx = 0.5f * (row[x + 1] - row[x - 1]);
      const float gy = 0.5f * (row[x + w] - row[x - w]);
      out[2 * x] = std::sqrt(gx * gx + gy * gy);
      out[2 * x + 1] = gradientAngle(gy, gx);
    }
  }
}

// Modulus and angle of eight samples from x on, from their differences gx, gy and the vector
// atan2 of them, stored as (modulus, angle) pairs.
__attribute__((target("avx2,fma"), always_inline)) inline void storeGradients8(float* out,
                                                                               __m256 gx, __m256 gy,
                                                                               __m256 atan2) {
  const __m256 twoPi = _mm256_set1_ps(kTwoPi);
  const __m256 m = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy)));
  const __m256 a = _mm256_add_ps(atan2, twoPi);
  const __m256 t =
      _mm256_blendv_ps(_mm256_sub_ps(a, twoPi), a, _mm256_cmp_ps(a, twoPi, _CMP_LT_OQ));
  // Interleave into (modulus, angle) pairs.
  const __m256 lo = _mm256_unpacklo_ps(m, t);
  const __m256 hi = _mm256_unpackhi_ps(m, t);
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// N blocks of eight samples from x on (one row of level L), their atan2 chains overlapping.
template <int N>
__attribute__((target("avx2,fma"), always_inline)) inline void gradientBlocks(const float* row,
                                                                              float* out, int w,
                                                                              int x) {
  const __m256 half = _mm256_set1_ps(0.5f);
  __m256 gx[N], gy[N], a[N];
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) {
    const float* p = row + x + 8 * u;
    gx[u] = _mm256_mul_ps(half, _mm256_sub_ps(_mm256_loadu_ps(p + 1), _mm256_loadu_ps(p - 1)));
    gy[u] = _mm256_mul_ps(half, _mm256_sub_ps(_mm256_loadu_ps(p + w), _mm256_loadu_ps(p - w)));
  }
  vmath::atan2N<N>(gy, gx, a);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) storeGradients8(out + 2 * (x + 8 * u), gx[u], gy[u], a[u]);
}

// The same with atan2 in vectors too (only where vectorMathExact() holds).
__attribute__((target("avx2,fma"))) void gradientKernelVector(const float* L, float* g, int w,
                                                              int y0, int y1, int x0, int x1) {
  for (int y = y0; y < y1; ++y) {
    const float* row = L + static_cast<size_t>(y) * w;
    float* out = g + 2 * static_cast<size_t>(y) * w;
    // The next row (called row by row, in order) reads one more level row and writes one more
    // gradient row, each pages away.
    if (x1 > x0) {
      prefetchSpan(row + 2 * static_cast<size_t>(w) + x0 - 1, x1 - x0 + 2);
      prefetchSpan(out + 2 * static_cast<size_t>(w) + 2 * x0, 2 * (x1 - x0));
    }
    int x = x0;
    if (x1 - x0 >= 8) {
      // Four blocks at a time, then two, then one; a span that does not divide by eight ends
      // with a block that overlaps the one before it: those samples get the same values again,
      // from the same thread.
      for (; x + 32 <= x1; x += 32) gradientBlocks<4>(row, out, w, x);
      for (; x + 16 <= x1; x += 16) gradientBlocks<2>(row, out, w, x);
      for (; x < x1; x += 8) gradientBlocks<1>(row, out, w, std::min(x, x1 - 8));
    }
    for (; x < x1; ++x) {
      const float gx = 0.5f * (row[x + 1] - row[x - 1]);
      const float gy = 0.5f * (row[x + w] - row[x - w]);
      out[2 * x] = std::sqrt(gx * gx + gy * gy);
      out[2 * x + 1] = gradientAngle(gy, gx);
    }
  }
}

void gradientKernelScalar(const float* L, float* g, int w, int y0, int y1, int x0, int x1) {
  for (int y = y0; y < y1; ++y) {
    const float* row = L + static_cast<size_t>(y) * w;
    float* out = g + 2 * static_cast<size_t>(y) * w;
    for (int x = x0; x < x1; ++x) {
      const float gx = 0.5f * (row[x + 1] - row[x - 1]);
      const float gy = 0.5f * (row[x + w] - row[x - w]);
      out[2 * x] = std::sqrt(gx * gx + gy * gy);
      out[2 * x + 1] = gradientAngle(gy, gx);
    }
  }
}

}  // namespace

void gradientKernelFast(const float* L, float* g, int w, int y0, int y1, int x0, int x1) {
  if (useAvx2 && vectorMathExact()) {
    gradientKernelVector(L, g, w, y0, y1, x0, x1);
  } else if (useAvx2) {
    gradientKernelAvx2(L, g, w, y0, y1, x0, x1);
  } else {
    gradientKernelScalar(L, g, w, y0, y1, x0, x1);
  }
}

}  // namespace sift_internal

float* SIFTppCore::gradientPlane(int o, int s) {
  const size_t plane = planeFloats(octaveWidth(o), octaveHeight(o));
  const size_t all = 2 * plane * static_cast<size_t>(std::max(smax_ - smin_ - 2, 0));
  const size_t offset = 2 * plane * static_cast<size_t>(s - smin_ - 1);
  if (all <= scratchSize_) return scratch_ + offset;
  if (ownGradients_.size() < all) ownGradients_.resize(all);
  return ownGradients_.data() + offset;
}

void SIFTppCore::gradientRows(int o, int s, int y0, int y1, int x0, int x1) {
  const int w = octaveWidth(o);
  float* g = gradientPlane(o, s);
  if (straightforward_) {
    gradientKernel(level(o, s), g, w, y0, y1, x0, x1);
  } else {
    sift_internal::gradientKernelFast(level(o, s), g, w, y0, y1, x0, x1);
  }
}

void SIFTppCore::gradientPlanes(int o) {
  if (hasGradients_ && gradientOctave_ == o) return;
  const int w = octaveWidth(o);
  const int h = octaveHeight(o);
  for (int s = smin_ + 1; s <= smax_ - 2; ++s) gradientRows(o, s, 1, h - 1, 1, w - 1);
  hasGradients_ = true;
  gradientOctave_ = o;
}
