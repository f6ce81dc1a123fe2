// The eight-lane exp and atan2 must return the C library's values bit for bit.
#include "sift/vector_math.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, sizeof(b));
  return b;
}

// Same value, or both NaN.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

__attribute__((target("avx2,fma"))) void exp8(const float* in, float* out) {
  _mm256_storeu_ps(out, sift_internal::vmath::exp8(_mm256_loadu_ps(in)));
}

__attribute__((target("avx2,fma"))) void exp8InRange(const float* in, float* out) {
  _mm256_storeu_ps(out, sift_internal::vmath::exp8InRange(_mm256_loadu_ps(in)));
}

__attribute__((target("avx2,fma"))) void atan2_8(const float* y, const float* x, float* out) {
  _mm256_storeu_ps(out, sift_internal::vmath::atan2_8(_mm256_loadu_ps(y), _mm256_loadu_ps(x)));
}

// Thirty-two pairs as four vectors at once.
__attribute__((target("avx2,fma"))) void atan2_32(const float* y, const float* x, float* out) {
  __m256 yv[4], xv[4], rv[4];
  for (int u = 0; u < 4; ++u) {
    yv[u] = _mm256_loadu_ps(y + 8 * u);
    xv[u] = _mm256_loadu_ps(x + 8 * u);
  }
  sift_internal::vmath::atan2N<4>(yv, xv, rv);
  for (int u = 0; u < 4; ++u) _mm256_storeu_ps(out + 8 * u, rv[u]);
}

TEST(VectorMath, ExpEqualsTheLibrary) {
  if (!sift_internal::vectorMathExact()) GTEST_SKIP() << "vector exp and atan2 not in use here";
  // Every 257th float of [-100, 0] (the weights' arguments) and of (0, 100], then special values.
  std::vector<float> in;
  for (float sign : {-1.0f, 1.0f}) {
    for (uint32_t b = 0; b < bits(100.0f); b += 257) {
      float f;
      memcpy(&f, &b, sizeof(f));
      in.push_back(sign * f);
    }
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float f : {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 88.72f, 88.73f,
                  -103.9f, -104.0f, -87.3f, FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX, 1e-40f}) {
    in.push_back(f);
  }
  while (in.size() % 8) in.push_back(1.0f);
  size_t wrong = 0;
  float out[8];
  for (size_t i = 0; i < in.size(); i += 8) {
    exp8(&in[i], out);
    for (int l = 0; l < 8; ++l) {
      if (!same(out[l], std::exp(in[i + l])) && wrong++ < 5) {
        ADD_FAILURE() << "exp(" << in[i + l] << ") " << out[l] << " vs " << std::exp(in[i + l]);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  // The variant without special lanes, on the arguments of magnitude below 88.
  std::vector<float> inRange;
  for (float f : in) {
    if (std::fabs(f) < 88.0f) inRange.push_back(f);
  }
  while (inRange.size() % 8) inRange.push_back(-1.0f);
  wrong = 0;
  for (size_t i = 0; i < inRange.size(); i += 8) {
    exp8InRange(&inRange[i], out);
    for (int l = 0; l < 8; ++l) {
      if (!same(out[l], std::exp(inRange[i + l])) && wrong++ < 5) {
        ADD_FAILURE() << "exp(" << inRange[i + l] << ") " << out[l] << " vs "
                      << std::exp(inRange[i + l]);
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(VectorMath, Atan2EqualsTheLibrary) {
  if (!sift_internal::vectorMathExact()) GTEST_SKIP() << "vector exp and atan2 not in use here";
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Operands of every special path (zeros, infinities, NaN, x = 1, quotients beyond 2^+-60 and
  // at atanf's range limits) in all combinations, then random pairs: gradient-like differences
  // and arbitrary bit patterns.
  const float special[] = {0.0f,    -0.0f,   1.0f,  -1.0f,  inf,     -inf,    nan,
                           1e-30f,  -1e-30f, 1e30f, -1e30f, 0.4375f, 0.6875f, 1.1875f,
                           2.4375f, 3e7f,    -3e7f, 1e-9f,  FLT_MIN, 1e-41f,  FLT_MAX};
  std::vector<float> ys, xs;
  for (float y : special) {
    for (float x : special) {
      ys.push_back(y);
      xs.push_back(x);
    }
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pixel(-1.0f, 1.0f);
  for (int i = 0; i < 400000; ++i) {
    if (i % 2) {
      const uint32_t a = rng(), b = rng();
      float y, x;
      memcpy(&y, &a, sizeof(y));
      memcpy(&x, &b, sizeof(x));
      ys.push_back(y);
      xs.push_back(x);
    } else {
      ys.push_back(0.5f * (pixel(rng) - pixel(rng)));
      xs.push_back(0.5f * (pixel(rng) - pixel(rng)));
    }
  }
  // Every float y against two fixed x, in steps through the whole range.
  for (uint64_t b = 0; b < (uint64_t(1) << 32); b += 4099) {
    float y;
    const uint32_t u = static_cast<uint32_t>(b);
    memcpy(&y, &u, sizeof(y));
    ys.push_back(y);
    xs.push_back(1.7f);
    ys.push_back(y);
    xs.push_back(-0.3f);
  }
  while (ys.size() % 32) {
    ys.push_back(1.0f);
    xs.push_back(2.0f);
  }
  // Eight pairs at a time, and thirty-two.
  size_t wrong = 0;
  float out[32];
  for (int width : {8, 32}) {
    for (size_t i = 0; i < ys.size(); i += width) {
      if (width == 8) {
        atan2_8(&ys[i], &xs[i], out);
      } else {
        atan2_32(&ys[i], &xs[i], out);
      }
      for (int l = 0; l < width; ++l) {
        const float e = std::atan2(ys[i + l], xs[i + l]);
        if (!same(out[l], e) && wrong++ < 5) {
          ADD_FAILURE() << "atan2(" << ys[i + l] << ", " << xs[i + l] << ") " << out[l] << " vs "
                        << e << " (" << width << " at a time)";
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
