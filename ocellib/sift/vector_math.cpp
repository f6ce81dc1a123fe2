/*
 * Defines the table that exp4 reads and a one-time start-up check of the eight-lane exp and atan2.
 * vectorMathExact caches in a function-local static whether the processor has AVX2 and FMA and
 * whether exp8, exp8InRange, atan2_8 and atan2N<4> matched std::exp and std::atan2 bit for bit on
 * a fixed probe set. The features are tested before probeAgrees runs, and the probe returns false
 * at its first mismatch.
 */
#include "sift/vector_math.h"

#include <cstdio>

namespace sift_internal {
namespace vmath {

// exp4 indexes this by k & 31, so 32 entries cover every index the mask can produce.
const uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

}  // namespace vmath

namespace {

// Results are compared by bits, not by ==, so a +0 against a -0 counts as a mismatch.
uint32_t bitsOf(float f) {
  uint32_t b;
  memcpy(&b, &f, sizeof(b));
  return b;
}

// Compares the vectors with the library on a probe set: a sweep of the exp arguments the
// extraction uses and beyond, and quotients over every atanf range and quadrant.
__attribute__((target("avx2,fma"))) bool probeAgrees() {
  alignas(32) float a[8], b[8], r[8];
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  // Index i * 8 + l runs from 0 to 32767, so a runs from -40 to about 0.99875 (-40 + 41 * 32767 /
  // 32768). All of these are below 88 in magnitude, so exp8InRange is valid on them as well.
  for (int i = 0; i < 4096; ++i) {
    for (int l = 0; l < 8; ++l) a[l] = -40.0f + 41.0f * static_cast<float>(i * 8 + l) / 32768.0f;
    _mm256_store_ps(r, vmath::exp8(_mm256_load_ps(a)));
    for (int l = 0; l < 8; ++l) {
      if (bitsOf(r[l]) != bitsOf(std::exp(a[l]))) return false;
    }
    _mm256_store_ps(r, vmath::exp8InRange(_mm256_load_ps(a)));
    for (int l = 0; l < 8; ++l) {
      if (bitsOf(r[l]) != bitsOf(std::exp(a[l]))) return false;
    }
  }
  for (int i = 0; i < 4096; ++i) {
    for (int l = 0; l < 8; ++l) {
      // Magnitudes from about 2^-6 to 2^6, every sign.
      a[l] = std::ldexp(static_cast<float>(next() >> 8) / 16777216.0f,
                        static_cast<int>(next() % 13) - 6);
      b[l] = std::ldexp(static_cast<float>(next() >> 8) / 16777216.0f,
                        static_cast<int>(next() % 13) - 6);
      if (next() & 1) a[l] = -a[l];
      if (next() & 1) b[l] = -b[l];
    }
    _mm256_store_ps(r, vmath::atan2_8(_mm256_load_ps(a), _mm256_load_ps(b)));
    for (int l = 0; l < 8; ++l) {
      if (bitsOf(r[l]) != bitsOf(std::atan2(a[l], b[l]))) return false;
    }
    // Four vectors at once, the pairs rotated by one lane from one vector to the next.
    __m256 y4[4], x4[4], r4[4];
    // Lane l of vector u holds pair (l + u) & 7; for example, for u = 1, lane 7 holds pair 0. The
    // check below indexes a and b the same way.
    for (int u = 0; u < 4; ++u) {
      const __m256i rot = _mm256_setr_epi32(u, u + 1, u + 2, u + 3, u + 4, u + 5, u + 6, u + 7);
      y4[u] =
          _mm256_permutevar8x32_ps(_mm256_load_ps(a), _mm256_and_si256(rot, _mm256_set1_epi32(7)));
      x4[u] =
          _mm256_permutevar8x32_ps(_mm256_load_ps(b), _mm256_and_si256(rot, _mm256_set1_epi32(7)));
    }
    vmath::atan2N<4>(y4, x4, r4);
    for (int u = 0; u < 4; ++u) {
      _mm256_store_ps(r, r4[u]);
      for (int l = 0; l < 8; ++l) {
        if (bitsOf(r[l]) != bitsOf(std::atan2(a[(l + u) & 7], b[(l + u) & 7]))) return false;
      }
    }
  }
  return true;
}

// The feature test must come first: probeAgrees is compiled for AVX2 and FMA, and running it on a
// processor without them would execute instructions the processor lacks.
bool checkVectorMath() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
  return probeAgrees();
}

}  // namespace

// The static is initialised once, on the first call, so the probe's thousands of vectors run only
// once per process.
bool vectorMathExact() {
  static const bool exact = checkVectorMath();
  return exact;
}

}  // namespace sift_internal
