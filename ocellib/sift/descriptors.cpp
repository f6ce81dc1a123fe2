// Orientations and descriptors: the orientation histogram of each keypoint and its peaks, the
// 4 x 4 x 8 descriptor at each orientation, and the pass that writes them as feature rows. The
// plain forms visit every sample of a window; the fast forms visit only the samples that reach a
// bin, eight at a time, adding each term to its bin in the plain order, and the fast pass
// computes gradients only in the blocks the windows reach, keypoints split across the workers.
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sift/siftpp.h"
#include "sift/siftpp_core.h"
#include "sift/siftpp_core_internal.h"
#include "sift/vector_math.h"

using sift_internal::kTwoPi;
using sift_internal::prefetchSpan;
using sift_internal::useAvx2;
using sift_internal::wrap2pi;

namespace sift_internal {

namespace {

// The moduli and the angles of eight samples of a gradient row, whose (modulus, angle) pairs
// start at g. The pairs of samples 0, 1 and 4, 5 go into one vector and those of 2, 3 and 6, 7
// into another, so that the shuffles within halves put them in order (no lane-crossing
// permutation, which is slow on some processors).
__attribute__((target("avx2"), always_inline)) inline void loadGradients8(const float* g,
                                                                          __m256* mod,
                                                                          __m256* ang) {
  const __m256 q0 = _mm256_loadu2_m128(g + 8, g);
  const __m256 q1 = _mm256_loadu2_m128(g + 12, g + 4);
  *mod = _mm256_shuffle_ps(q0, q1, 0x88);
  *ang = _mm256_shuffle_ps(q0, q1, 0xDD);
}

}  // namespace

void orientationHistogram(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                          int yi, float hist[36]) {
  const float sigmaw = 1.5f * sigma;
  const int W = static_cast<int>(std::floor(3.0f * sigmaw));
  const float r2max = static_cast<float>(W * W) + 0.5f;
  const float twoSigmaw2 = 2.0f * (sigmaw * sigmaw);
  for (int i = 0; i < 36; ++i) hist[i] = 0.0f;
  for (int ys = std::max(-W, 1 - yi); ys <= std::min(W, h - 2 - yi); ++ys) {
    for (int xs = std::max(-W, 1 - xi); xs <= std::min(W, w - 2 - xi); ++xs) {
      const float dx = static_cast<float>(xi + xs) - x;
      const float dy = static_cast<float>(yi + ys) - y;
      const float r2 = dx * dx + dy * dy;
      if (!(r2 < r2max)) continue;
      const float weight = std::exp(-r2 / twoSigmaw2);
      const float* g = grad + 2 * (static_cast<size_t>(yi + ys) * w + (xi + xs));
      int bin = static_cast<int>(std::floor(36.0f * g[1] / kTwoPi));
      // An angle that rounds up to a full turn belongs to the first bin.
      if (bin >= 36) bin -= 36;
      if (bin < 0) bin = 0;
      hist[bin] += g[0] * weight;
    }
  }
}

__attribute__((target("avx2,fma"))) void orientationHistogramAvx2(const float* grad, int w, int h,
                                                                  float x, float y, float sigma,
                                                                  int xi, int yi, float hist[36]) {
  const bool vectorMath = vectorMathExact();
  const float sigmaw = 1.5f * sigma;
  const int W = static_cast<int>(std::floor(3.0f * sigmaw));
  const float r2max = static_cast<float>(W * W) + 0.5f;
  const float twoSigmaw2 = 2.0f * (sigmaw * sigmaw);
  for (int i = 0; i < 36; ++i) hist[i] = 0.0f;
  const __m256 vx = _mm256_set1_ps(x);
  const __m256 vr2max = _mm256_set1_ps(r2max);
  const __m256 vt = _mm256_set1_ps(twoSigmaw2);
  const __m256 vsign = _mm256_set1_ps(-0.0f);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 v36 = _mm256_set1_ps(36.0f);
  const __m256 vtwopi = _mm256_set1_ps(kTwoPi);
  const __m256i v35 = _mm256_set1_epi32(35);
  const __m256i v36i = _mm256_set1_epi32(36);
  alignas(32) float arga[8], terma[8];
  alignas(32) int32_t bina[8];
  const int x0 = std::max(-W, 1 - xi);
  const int x1 = std::min(W, w - 2 - xi);
  for (int ys = std::max(-W, 1 - yi); ys <= std::min(W, h - 2 - yi); ++ys) {
    const float dy = static_cast<float>(yi + ys) - y;
    const __m256 vdy2 = _mm256_set1_ps(dy * dy);
    const float* grow = grad + 2 * static_cast<size_t>(yi + ys) * w;
    if (ys + 2 <= std::min(W, h - 2 - yi) && x0 <= x1) {
      prefetchSpan(grow + 4 * static_cast<size_t>(w) + 2 * (xi + x0), 2 * (x1 - x0 + 1));
    }
    // The last block of a row may reach past x1: those lanes are masked out (their gradient
    // reads stay in the plane, as the row is at most h - 2).
    for (int xs = x0; xs <= x1; xs += 8) {
      const __m256 dx = _mm256_sub_ps(
          _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(xi + xs), lanes)), vx);
      const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), vdy2);
      int mask = _mm256_movemask_ps(_mm256_cmp_ps(r2, vr2max, _CMP_LT_OQ));
      if (x1 - xs < 7) mask &= (1 << (x1 - xs + 1)) - 1;
      if (!mask) continue;
      const __m256 arg = _mm256_div_ps(_mm256_xor_ps(r2, vsign), vt);
      __m256 weight;
      if (vectorMath) {
        weight = vmath::exp8(arg);
      } else {
        _mm256_store_ps(arga, arg);
        for (int m = mask; m; m &= m - 1) {
          const int l = __builtin_ctz(m);
          arga[l] = std::exp(arga[l]);
        }
        weight = _mm256_load_ps(arga);
      }
      // Modulus and angle of the eight samples, the bins and the terms g[0] * weight lane by
      // lane as the scalar code computes them; only the additions stay scalar, in lane order.
      __m256 mod, ang;
      loadGradients8(grow + 2 * (xi + xs), &mod, &ang);
      __m256i bin =
          _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_div_ps(_mm256_mul_ps(v36, ang), vtwopi)));
      bin = _mm256_sub_epi32(bin, _mm256_and_si256(_mm256_cmpgt_epi32(bin, v35), v36i));
      bin = _mm256_max_epi32(bin, _mm256_setzero_si256());
      _mm256_store_si256(reinterpret_cast<__m256i*>(bina), bin);
      _mm256_store_ps(terma, _mm256_mul_ps(mod, weight));
      while (mask) {
        const int l = __builtin_ctz(mask);
        mask &= mask - 1;
        hist[bina[l]] += terma[l];
      }
    }
  }
}

void orientationHistogramFast(const float* grad, int w, int h, float x, float y, float sigma,
                              int xi, int yi, float hist[36]) {
  if (useAvx2) {
    orientationHistogramAvx2(grad, w, h, x, y, sigma, xi, yi, hist);
  } else {
    orientationHistogram(grad, w, h, x, y, sigma, xi, yi, hist);
  }
}

int histogramPeaks(float hist[36], float angles[4]) {
  for (int pass = 0; pass < 6; ++pass) {
    float old[36];
    std::copy(hist, hist + 36, old);
    for (int i = 0; i < 36; ++i) {
      hist[i] = (old[(i + 35) % 36] + old[i] + old[(i + 1) % 36]) / 3.0f;
    }
  }
  float maxh = hist[0];
  for (int i = 1; i < 36; ++i) maxh = std::max(maxh, hist[i]);
  int n = 0;
  for (int i = 0; i < 36 && n < 4; ++i) {
    const float h0 = hist[i];
    const float hm = hist[(i + 35) % 36];
    const float hp = hist[(i + 1) % 36];
    if (h0 > 0.8f * maxh && h0 > hm && h0 > hp) {
      const float di = -0.5f * (hp - hm) / (hp + hm - 2.0f * h0);
      angles[n++] = kTwoPi * (static_cast<float>(i) + di + 0.5f) / 36.0f;
    }
  }
  return n;
}

// histogramPeaks with each smoothing pass over all bins at once: every bin gets the same sum in
// the same order, from a copy of the histogram with its last bin before the first and its first
// after the last.
__attribute__((target_clones("avx2", "default"))) int histogramPeaksFast(float hist[36],
                                                                         float angles[4]) {
  float ext[38];
  for (int pass = 0; pass < 6; ++pass) {
    ext[0] = hist[35];
    for (int i = 0; i < 36; ++i) ext[i + 1] = hist[i];
    ext[37] = hist[0];
    for (int i = 0; i < 36; ++i) hist[i] = (ext[i] + ext[i + 1] + ext[i + 2]) / 3.0f;
  }
  float maxh = hist[0];
  for (int i = 1; i < 36; ++i) maxh = std::max(maxh, hist[i]);
  int n = 0;
  for (int i = 0; i < 36 && n < 4; ++i) {
    const float h0 = hist[i];
    const float hm = hist[(i + 35) % 36];
    const float hp = hist[(i + 1) % 36];
    if (h0 > 0.8f * maxh && h0 > hm && h0 > hp) {
      const float di = -0.5f * (hp - hm) / (hp + hm - 2.0f * h0);
      angles[n++] = kTwoPi * (static_cast<float>(i) + di + 0.5f) / 36.0f;
    }
  }
  return n;
}

void normalizeDescriptor(float* d) {
  float norm = 0.0f;
  for (int i = 0; i < 128; ++i) norm += d[i] * d[i];
  norm = std::sqrt(norm);
  const float den = norm + FLT_EPSILON;
  for (int i = 0; i < 128; ++i) d[i] /= den;
}

void finishDescriptor(float* d, bool normalize) {
  if (!normalize) return;
  normalizeDescriptor(d);
  for (int i = 0; i < 128; ++i) {
    if (d[i] > 0.2f) d[i] = 0.2f;
  }
  normalizeDescriptor(d);
}

namespace {

// normalizeDescriptor of four descriptors: each norm is summed in order, the four sums side by
// side, so that each waits for its previous addition while the others go on.
__attribute__((always_inline)) inline void normalizeDescriptors4(float* const d[4]) {
  float n0 = 0.0f, n1 = 0.0f, n2 = 0.0f, n3 = 0.0f;
  for (int i = 0; i < 128; ++i) {
    n0 += d[0][i] * d[0][i];
    n1 += d[1][i] * d[1][i];
    n2 += d[2][i] * d[2][i];
    n3 += d[3][i] * d[3][i];
  }
  const float den[4] = {std::sqrt(n0) + FLT_EPSILON, std::sqrt(n1) + FLT_EPSILON,
                        std::sqrt(n2) + FLT_EPSILON, std::sqrt(n3) + FLT_EPSILON};
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 128; ++i) d[c][i] /= den[c];
  }
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) void finishDescriptors4(float* const d[4]) {
  normalizeDescriptors4(d);
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 128; ++i) {
      if (d[c][i] > 0.2f) d[c][i] = 0.2f;
    }
  }
  normalizeDescriptors4(d);
}

void descriptorStraight(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                        int yi, float angle, float magnification, bool normalize, float* d) {
  const float sbp = magnification * sigma;
  const int W = descriptorRadius(sbp);
  for (int i = 0; i < 128; ++i) d[i] = 0.0f;
  const float st0 = std::sin(angle);
  const float ct0 = std::cos(angle);
  for (int dyi = std::max(-W, 1 - yi); dyi <= std::min(W, h - 2 - yi); ++dyi) {
    for (int dxi = std::max(-W, 1 - xi); dxi <= std::min(W, w - 2 - xi); ++dxi) {
      const float* g = grad + 2 * (static_cast<size_t>(yi + dyi) * w + (xi + dxi));
      const float mod = g[0];
      const float theta = wrap2pi(angle - g[1]);
      const float dx = static_cast<float>(xi + dxi) - x;
      const float dy = static_cast<float>(yi + dyi) - y;
      const float nx = (ct0 * dx + st0 * dy) / sbp;
      const float ny = (-st0 * dx + ct0 * dy) / sbp;
      const float nt = 8.0f * theta / kTwoPi;
      const float win = std::exp(-(nx * nx + ny * ny) / 8.0f);
      const int bx = static_cast<int>(std::floor(nx - 0.5f));
      const int by = static_cast<int>(std::floor(ny - 0.5f));
      const int bt = static_cast<int>(std::floor(nt));
      const float rx = nx - (static_cast<float>(bx) + 0.5f);
      const float ry = ny - (static_cast<float>(by) + 0.5f);
      const float rt = nt - static_cast<float>(bt);
      for (int iy = 0; iy < 2; ++iy) {
        if (by + iy < -2 || by + iy >= 2) continue;
        for (int ix = 0; ix < 2; ++ix) {
          if (bx + ix < -2 || bx + ix >= 2) continue;
          for (int it = 0; it < 2; ++it) {
            const int k = 32 * (by + iy + 2) + 8 * (bx + ix + 2) + (((bt + it) % 8) + 8) % 8;
            d[k] += win * mod * std::fabs(static_cast<float>(1 - ix) - rx) *
                    std::fabs(static_cast<float>(1 - iy) - ry) *
                    std::fabs(static_cast<float>(1 - it) - rt);
          }
        }
      }
    }
  }
  finishDescriptor(d, normalize);
}

// Adds one sample's trilinear contributions, exactly as the scalar loop does.
static inline void accumulate(float* d, int bx, int by, float rx, float ry, float nt, float win,
                              float mod) {
  const int bt = static_cast<int>(std::floor(nt));
  const float rt = nt - static_cast<float>(bt);
  const float wm = win * mod;
  for (int iy = 0; iy < 2; ++iy) {
    if (by + iy < -2 || by + iy >= 2) continue;
    for (int ix = 0; ix < 2; ++ix) {
      if (bx + ix < -2 || bx + ix >= 2) continue;
      const float wx = wm * std::fabs(static_cast<float>(1 - ix) - rx);
      const float wxy = wx * std::fabs(static_cast<float>(1 - iy) - ry);
      float* bins = d + 32 * (by + iy + 2) + 8 * (bx + ix + 2);
      bins[bt & 7] += wxy * std::fabs(1.0f - rt);
      bins[(bt + 1) & 7] += wxy * std::fabs(0.0f - rt);
    }
  }
}

void descriptorFastScalar(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                          int yi, float angle, float magnification, bool normalize, float* d) {
  const float sbp = magnification * sigma;
  const int W = descriptorRadius(sbp);
  for (int i = 0; i < 128; ++i) d[i] = 0.0f;
  const float st0 = std::sin(angle);
  const float ct0 = std::cos(angle);
  const DescriptorRowSpans spans(ct0, st0, sbp, x, y, xi, yi);
  for (int dyi = std::max(-W, 1 - yi); dyi <= std::min(W, h - 2 - yi); ++dyi) {
    const float dy = static_cast<float>(yi + dyi) - y;
    const float* grow = grad + 2 * static_cast<size_t>(yi + dyi) * w;
    int lo, hi;
    spans.span(dyi, &lo, &hi);
    for (int dxi = std::max({-W, 1 - xi, lo}); dxi <= std::min({W, w - 2 - xi, hi}); ++dxi) {
      const float dx = static_cast<float>(xi + dxi) - x;
      const float nx = (ct0 * dx + st0 * dy) / sbp;
      const float ny = (-st0 * dx + ct0 * dy) / sbp;
      const int bx = static_cast<int>(std::floor(nx - 0.5f));
      const int by = static_cast<int>(std::floor(ny - 0.5f));
      // Samples outside the 4 x 4 grid and its half-bin fringe add nothing.
      if (bx < -3 || bx > 1 || by < -3 || by > 1) continue;
      const float* g = grow + 2 * (xi + dxi);
      const float theta = wrap2pi(angle - g[1]);
      const float nt = 8.0f * theta / kTwoPi;
      const float win = std::exp(-(nx * nx + ny * ny) / 8.0f);
      const float rx = nx - (static_cast<float>(bx) + 0.5f);
      const float ry = ny - (static_cast<float>(by) + 0.5f);
      accumulate(d, bx, by, rx, ry, nt, win, g[0]);
    }
  }
  finishDescriptor(d, normalize);
}

namespace {

// One row of a descriptor window, at most kRowSamples samples long, with the values the
// histogram updates need for each sample, computed eight samples at a time.
constexpr int kRowSamples = 128;

struct alignas(32) DescriptorRow {
  // ((win * mod) * |1 - ix - rx|) * |1 - iy - ry| for the quad's cells (iy, ix) = (0, 0), (0, 1),
  // (1, 0), (1, 1).
  float wxy[4][kRowSamples + 8];
  // |1 - rt| and |0 - rt| of each sample, by the parity of the lanes they go to: fe for the even
  // lane of bt and bt + 1 (mod 8), fo for the odd one.
  float fe[kRowSamples + 8];
  float fo[kRowSamples + 8];
  // The sample's quad (bx, by) as one code, 8 (by + 3) + bx + 3 (0 ... 36 for the quads that
  // reach a bin), and the byte offset of its row of kPairLanes (by bt).
  int32_t quad[kRowSamples + 8];
  int32_t spread[kRowSamples + 8];
  // Samples first ... last reach a bin (none when last < first).
  int first;
  int last;
};

// Masks of lanes t and t + 1 (mod 8).
struct PairLanes {
  alignas(32) int32_t lanes[8][8];
  PairLanes() {
    for (int t = 0; t < 8; ++t) {
      for (int l = 0; l < 8; ++l) lanes[t][l] = l == t || l == ((t + 1) & 7) ? -1 : 0;
    }
  }
};
const PairLanes kPairLanes;

// What stays the same over one descriptor.
struct DescriptorSetup {
  __m256 ct;     // cos(angle)
  __m256 nst;    // -sin(angle)
  __m256 sbp;    // spatial bin width
  __m256 angle;  // keypoint orientation
  __m256 x;      // keypoint column
  bool vectorMath;
  // The angle lies in [0, 2 pi): angle - a (a, a gradient angle, in [0, 2 pi)) never needs
  // the library's fmod.
  bool angleInTurn;
};

// Fills `r` for samples xi + c0 ... xi + c1 of the gradient row `grow`; sdy and cdy are
// sin(angle) dy and cos(angle) dy of the row.
__attribute__((target("avx2,fma"), always_inline)) inline void describeRow(const DescriptorSetup& k,
                                                                           const float* grow,
                                                                           int xi, int c0, int c1,
                                                                           float sdy, float cdy,
                                                                           DescriptorRow* r) {
  const __m256 vhalf = _mm256_set1_ps(0.5f);
  const __m256 vtwopi = _mm256_set1_ps(kTwoPi);
  const __m256 vzero = _mm256_setzero_ps();
  const __m256 vsign = _mm256_set1_ps(-0.0f);
  const __m256 vone = _mm256_set1_ps(1.0f);
  const __m256 vsdy = _mm256_set1_ps(sdy);
  const __m256 vcdy = _mm256_set1_ps(cdy);
  int first = kRowSamples;
  int last = -1;
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  for (int c = c0; c <= c1; c += 8) {
    const int j = c - c0;
    // float(xi + c) + lane is float(xi + c + lane) exactly.
    const __m256 dx =
        _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(xi + c)), lanes), k.x);
    const __m256 nx = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(k.ct, dx), vsdy), k.sbp);
    const __m256 ny = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(k.nst, dx), vcdy), k.sbp);
    const __m256 bx = _mm256_floor_ps(_mm256_sub_ps(nx, vhalf));
    const __m256 by = _mm256_floor_ps(_mm256_sub_ps(ny, vhalf));
    // Samples outside the 4 x 4 grid and its half-bin fringe (bx, by outside -3 ... 1) add
    // nothing; nor do lanes past c1.
    const __m256 lo = _mm256_set1_ps(-3.0f);
    const __m256 inside = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(bx, lo, _CMP_GE_OQ), _mm256_cmp_ps(bx, vone, _CMP_LE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(by, lo, _CMP_GE_OQ), _mm256_cmp_ps(by, vone, _CMP_LE_OQ)));
    int mask = _mm256_movemask_ps(inside);
    if (c1 - c < 7) mask &= (1 << (c1 - c + 1)) - 1;
    if (!mask) continue;
    // The samples that reach a bin form one interval of the row.
    if (first == kRowSamples) first = j + __builtin_ctz(mask);
    last = j + 31 - __builtin_clz(mask);
    __m256 mod, ang;
    loadGradients8(grow + 2 * (xi + c), &mod, &ang);
    // theta = wrap2pi(angle - a): fmod returns its argument unchanged when that is smaller than
    // 2 pi in magnitude, so only lanes at a full turn or beyond need the call.
    const __m256 v = _mm256_sub_ps(k.angle, ang);
    __m256 theta =
        _mm256_blendv_ps(v, _mm256_add_ps(v, vtwopi), _mm256_cmp_ps(v, vzero, _CMP_LT_OQ));
    if (!k.angleInTurn) {
      const int wide = mask & _mm256_movemask_ps(_mm256_or_ps(
                                  _mm256_cmp_ps(v, vtwopi, _CMP_GE_OQ),
                                  _mm256_cmp_ps(v, _mm256_set1_ps(-kTwoPi), _CMP_LE_OQ)));
      if (wide) {
        alignas(32) float va[8], ta[8];
        _mm256_store_ps(va, v);
        _mm256_store_ps(ta, theta);
        for (int l = 0; l < 8; ++l) {
          if (wide & (1 << l)) ta[l] = wrap2pi(va[l]);
        }
        theta = _mm256_load_ps(ta);
      }
    }
    const __m256 nt = _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(8.0f), theta), vtwopi);
    // Dividing by 8 and multiplying by 1/8 give the same float (both scale exactly by 2^-3 and
    // round once).
    const __m256 arg = _mm256_mul_ps(
        _mm256_xor_ps(_mm256_add_ps(_mm256_mul_ps(nx, nx), _mm256_mul_ps(ny, ny)), vsign),
        _mm256_set1_ps(0.125f));
    // Gaussian weights. In the lanes that reach a bin |nx|, |ny| < 2.5, so the argument lies
    // in (-1.6, 0]; the other lanes are never read.
    __m256 win;
    if (k.vectorMath) {
      win = vmath::exp8InRange(arg);
    } else {
      alignas(32) float arga[8], wina[8];
      _mm256_store_ps(arga, arg);
      for (int l = 0; l < 8; ++l) wina[l] = (mask & (1 << l)) ? std::exp(arga[l]) : 0.0f;
      win = _mm256_load_ps(wina);
    }
    const __m256 rx = _mm256_sub_ps(nx, _mm256_add_ps(bx, vhalf));
    const __m256 ry = _mm256_sub_ps(ny, _mm256_add_ps(by, vhalf));
    const __m256 bt = _mm256_floor_ps(nt);
    const __m256 rt = _mm256_sub_ps(nt, bt);
    const __m256 wm = _mm256_mul_ps(win, mod);
    // |1 - r| and |0 - r| (0 - r is -r exactly, and |-r| = |r|).
    const __m256 fx0 = _mm256_andnot_ps(vsign, _mm256_sub_ps(vone, rx));
    const __m256 fx1 = _mm256_andnot_ps(vsign, rx);
    const __m256 fy0 = _mm256_andnot_ps(vsign, _mm256_sub_ps(vone, ry));
    const __m256 fy1 = _mm256_andnot_ps(vsign, ry);
    const __m256 ft0 = _mm256_andnot_ps(vsign, _mm256_sub_ps(vone, rt));
    const __m256 ft1 = _mm256_andnot_ps(vsign, rt);
    // Lane bt takes |1 - rt|: for an odd bt that is the odd lane, for an even one the even.
    const __m256i ibt = _mm256_cvttps_epi32(bt);
    const __m256 odd = _mm256_castsi256_ps(_mm256_slli_epi32(ibt, 31));
    _mm256_store_ps(r->fe + j, _mm256_blendv_ps(ft0, ft1, odd));
    _mm256_store_ps(r->fo + j, _mm256_blendv_ps(ft1, ft0, odd));
    const __m256 w0 = _mm256_mul_ps(wm, fx0);
    const __m256 w1 = _mm256_mul_ps(wm, fx1);
    _mm256_store_ps(r->wxy[0] + j, _mm256_mul_ps(w0, fy0));
    _mm256_store_ps(r->wxy[1] + j, _mm256_mul_ps(w1, fy0));
    _mm256_store_ps(r->wxy[2] + j, _mm256_mul_ps(w0, fy1));
    _mm256_store_ps(r->wxy[3] + j, _mm256_mul_ps(w1, fy1));
    const __m256i ibx = _mm256_cvttps_epi32(bx);
    const __m256i iby = _mm256_cvttps_epi32(by);
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(r->quad + j),
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(iby, 3), ibx), _mm256_set1_epi32(27)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(r->spread + j),
                       _mm256_slli_epi32(_mm256_and_si256(ibt, _mm256_set1_epi32(7)), 5));
  }
  r->first = first;
  r->last = last;
}

// The four cells of one quad in registers: (by, bx), (by, bx + 1), (by + 1, bx), (by + 1,
// bx + 1), and where they live in the histogram (cells outside the 4 x 4 grid in a spare one).
struct QuadCells {
  __m256 a00, a01, a10, a11;
  float *p00, *p01, *p10, *p11;
  int quad;
};

// Offset in the histogram of cell (iy, ix) of quad code c, at index c + 8 iy + ix: the cell
// (by + 2 + iy, bx + 2 + ix) of the 4 x 4 grid, or the spare cell after it.
struct CellOffsets {
  int16_t at[48];
  CellOffsets() {
    for (int c = 0; c < 48; ++c) {
      const int cy = (c >> 3) - 1;
      const int cx = (c & 7) - 1;
      at[c] = static_cast<int16_t>(cy >= 0 && cy < 4 && cx >= 0 && cx < 4 ? 32 * cy + 8 * cx : 128);
    }
  }
};
const CellOffsets kCells;

// The histogram updates of one row, sample by sample in order. The term of sample s for cell
// c is wxy_c * T, where T holds |1 - rt| in lane bt, |0 - rt| in lane bt + 1 and 0 elsewhere:
// lane bt of the cell gets exactly wxy_c * |1 - rt| and the others add +0, which changes no
// bin. T is fe and fo in the even and odd lanes, masked to lanes bt and bt + 1 (no lane
// permutation, which is slow on some processors). When the quad moves by one cell, the two
// cells it keeps stay in registers.
__attribute__((target("avx2,fma"), always_inline)) inline void accumulateRow(const DescriptorRow& r,
                                                                             float* cells,
                                                                             QuadCells* q) {
  __m256 a00 = q->a00, a01 = q->a01, a10 = q->a10, a11 = q->a11;
  float *p00 = q->p00, *p01 = q->p01, *p10 = q->p10, *p11 = q->p11;
  int cur = q->quad;
  const char* spread = reinterpret_cast<const char*>(kPairLanes.lanes);
  const int16_t* at = kCells.at;
  for (int l = r.first; l <= r.last; ++l) {
    const int c = r.quad[l];
    if (c != cur) {
      // Codes of quads one cell apart differ by 1 (bx) or 8 (by).
      const int step = c - cur;
      if (step == 1) {
        _mm256_store_ps(p00, a00);
        _mm256_store_ps(p10, a10);
        a00 = a01;
        a10 = a11;
        p00 = p01;
        p10 = p11;
        p01 = cells + at[c + 1];
        p11 = cells + at[c + 9];
        a01 = _mm256_load_ps(p01);
        a11 = _mm256_load_ps(p11);
      } else if (step == -1) {
        _mm256_store_ps(p01, a01);
        _mm256_store_ps(p11, a11);
        a01 = a00;
        a11 = a10;
        p01 = p00;
        p11 = p10;
        p00 = cells + at[c];
        p10 = cells + at[c + 8];
        a00 = _mm256_load_ps(p00);
        a10 = _mm256_load_ps(p10);
      } else if (step == 8) {
        _mm256_store_ps(p00, a00);
        _mm256_store_ps(p01, a01);
        a00 = a10;
        a01 = a11;
        p00 = p10;
        p01 = p11;
        p10 = cells + at[c + 8];
        p11 = cells + at[c + 9];
        a10 = _mm256_load_ps(p10);
        a11 = _mm256_load_ps(p11);
      } else if (step == -8) {
        _mm256_store_ps(p10, a10);
        _mm256_store_ps(p11, a11);
        a10 = a00;
        a11 = a01;
        p10 = p00;
        p11 = p01;
        p00 = cells + at[c];
        p01 = cells + at[c + 1];
        a00 = _mm256_load_ps(p00);
        a01 = _mm256_load_ps(p01);
      } else {
        _mm256_store_ps(p00, a00);
        _mm256_store_ps(p01, a01);
        _mm256_store_ps(p10, a10);
        _mm256_store_ps(p11, a11);
        p00 = cells + at[c];
        p01 = cells + at[c + 1];
        p10 = cells + at[c + 8];
        p11 = cells + at[c + 9];
        a00 = _mm256_load_ps(p00);
        a01 = _mm256_load_ps(p01);
        a10 = _mm256_load_ps(p10);
        a11 = _mm256_load_ps(p11);
      }
      cur = c;
    }
    const __m256 T = _mm256_and_ps(
        _mm256_blend_ps(_mm256_broadcast_ss(&r.fo[l]), _mm256_broadcast_ss(&r.fe[l]), 0x55),
        _mm256_load_ps(reinterpret_cast<const float*>(spread + r.spread[l])));
    a00 = _mm256_add_ps(a00, _mm256_mul_ps(_mm256_broadcast_ss(&r.wxy[0][l]), T));
    a01 = _mm256_add_ps(a01, _mm256_mul_ps(_mm256_broadcast_ss(&r.wxy[1][l]), T));
    a10 = _mm256_add_ps(a10, _mm256_mul_ps(_mm256_broadcast_ss(&r.wxy[2][l]), T));
    a11 = _mm256_add_ps(a11, _mm256_mul_ps(_mm256_broadcast_ss(&r.wxy[3][l]), T));
  }
  q->a00 = a00;
  q->a01 = a01;
  q->a10 = a10;
  q->a11 = a11;
  q->p00 = p00;
  q->p01 = p01;
  q->p10 = p10;
  q->p11 = p11;
  q->quad = cur;
}

}  // namespace

// The descriptor in two steps per row: describeRow computes, eight samples at a time, every
// value of each sample that the plain code computes (the same operations lane by lane), and
// accumulateRow adds the terms to the bins sample by sample in the plain code's order. The
// updates of a row run one row behind its values, so that they do not wait for the stores.
__attribute__((target("avx2,fma"))) void descriptorFastAvx2(const float* grad, int w, int h,
                                                            float x, float y, float sigma, int xi,
                                                            int yi, float angle,
                                                            float magnification, bool normalize,
                                                            float* d) {
  const float sbp = magnification * sigma;
  const int W = descriptorRadius(sbp);
  const float st0 = std::sin(angle);
  const float ct0 = std::cos(angle);
  const DescriptorRowSpans spans(ct0, st0, sbp, x, y, xi, yi);
  DescriptorSetup k;
  k.ct = _mm256_set1_ps(ct0);
  k.nst = _mm256_set1_ps(-st0);
  k.sbp = _mm256_set1_ps(sbp);
  k.angle = _mm256_set1_ps(angle);
  k.x = _mm256_set1_ps(x);
  k.vectorMath = vectorMathExact();
  k.angleInTurn = angle >= 0.0f && angle < kTwoPi;
  // The 16 cells of 8 bins, then one cell that takes the terms of cells outside the grid.
  alignas(32) float cells[17 * 8];
  for (float& c : cells) c = 0.0f;
  QuadCells q;
  q.a00 = q.a01 = q.a10 = q.a11 = _mm256_setzero_ps();
  q.p00 = q.p01 = q.p10 = q.p11 = cells + 128;
  q.quad = 1 << 20;
  DescriptorRow rows[2];
  int filled = 0;  // rows[filled & 1] is the next to fill; rows[(filled - 1) & 1] the last
  const int y0 = std::max(-W, 1 - yi);
  const int y1 = std::min(W, h - 2 - yi);
  for (int dyi = y0; dyi <= y1; ++dyi) {
    const float dy = static_cast<float>(yi + dyi) - y;
    const float* grow = grad + 2 * static_cast<size_t>(yi + dyi) * w;
    int lo, hi;
    spans.span(dyi, &lo, &hi);
    const int x0 = std::max({-W, 1 - xi, lo});
    const int x1 = std::min({W, w - 2 - xi, hi});
    // Rows of a gradient plane lie pages apart, beyond the reach of the hardware's prefetch:
    // fetch the span of two rows further down now.
    if (dyi + 2 <= y1 && x0 <= x1) {
      prefetchSpan(grow + 4 * static_cast<size_t>(w) + 2 * (xi + x0), 2 * (x1 - x0 + 1));
    }
    for (int c0 = x0; c0 <= x1; c0 += kRowSamples) {
      const int c1 = std::min(x1, c0 + kRowSamples - 1);
      describeRow(k, grow, xi, c0, c1, st0 * dy, ct0 * dy, &rows[filled & 1]);
      if (filled > 0) accumulateRow(rows[(filled - 1) & 1], cells, &q);
      ++filled;
    }
  }
  if (filled > 0) accumulateRow(rows[(filled - 1) & 1], cells, &q);
  _mm256_store_ps(q.p00, q.a00);
  _mm256_store_ps(q.p01, q.a01);
  _mm256_store_ps(q.p10, q.a10);
  _mm256_store_ps(q.p11, q.a11);
  memcpy(d, cells, 128 * sizeof(float));
  finishDescriptor(d, normalize);
}

void descriptorFast(const float* grad, int w, int h, float x, float y, float sigma, int xi, int yi,
                    float angle, float magnification, bool normalize, float* d) {
  if (useAvx2) {
    descriptorFastAvx2(grad, w, h, x, y, sigma, xi, yi, angle, magnification, normalize, d);
  } else {
    descriptorFastScalar(grad, w, h, x, y, sigma, xi, yi, angle, magnification, normalize, d);
  }
}

}  // namespace sift_internal

bool SIFTppCore::outOfBounds(const Keypoint& k, int* xi, int* yi) const {
  if (k.octave < omin_ || k.octave >= omin_ + O_) return true;
  const float p = samplingPeriod(k.octave);
  *xi = static_cast<int>(k.x / p + 0.5f);
  *yi = static_cast<int>(k.y / p + 0.5f);
  return *xi < 0 || *xi > octaveWidth(k.octave) - 1 || *yi < 0 ||
         *yi > octaveHeight(k.octave) - 1 || k.is < smin_ + 1 || k.is > smax_ - 2;
}

int SIFTppCore::orientations(Keypoint k, float angles[4]) {
  int xi = 0;
  int yi = 0;
  if (outOfBounds(k, &xi, &yi)) {
    fputs("!\n", stderr);
    return 0;
  }
  gradientPlanes(k.octave);
  const int o = k.octave;
  const int w = octaveWidth(o);
  const int h = octaveHeight(o);
  const float p = samplingPeriod(o);
  const float x = k.x / p;
  const float y = k.y / p;
  const float sigma = k.sigma / p;
  const float* g = gradientPlane(o, k.is);
  float hist[36];
  sift_internal::orientationHistogram(g, w, h, x, y, sigma, xi, yi, hist);
  return sift_internal::histogramPeaks(hist, angles);
}

void SIFTppCore::describe(Keypoint k, float angle, float* descriptor) {
  int xi = 0;
  int yi = 0;
  if (outOfBounds(k, &xi, &yi)) return;
  gradientPlanes(k.octave);
  const int o = k.octave;
  const int w = octaveWidth(o);
  const int h = octaveHeight(o);
  const float p = samplingPeriod(o);
  const float* g = gradientPlane(o, k.is);
  sift_internal::descriptorStraight(g, w, h, k.x / p, k.y / p, k.sigma / p, xi, yi, angle,
                                    magnification_, normalize_, descriptor);
}

void SIFTppCore::startRow(float* f, const Keypoint& k, float angle) {
  f[FEATURE_X] = k.x;
  f[FEATURE_Y] = k.y;
  f[FEATURE_SCALE] = k.sigma;
  f[3] = 0.0f;
  f[4] = 0.0f;
  f[FEATURE_ORIENTATION] = angle;
  f[6] = 0.0f;
  f[FEATURE_RATIO] = 0.0f;
  for (int i = FEATURE_DESCRIPTOR + 128; i < FEATURE_SIZE; ++i) f[i] = 0.0f;
}

bool SIFTppCore::growRows(float** rows, int* capacity, int needed) {
  if (needed <= *capacity) return true;
  const int grown = std::max(needed, 2 * *capacity);
  float* block = static_cast<float*>(
      realloc(*rows, static_cast<size_t>(grown) * FEATURE_SIZE * sizeof(float)));
  if (!block) return false;
  *rows = block;
  *capacity = grown;
  return true;
}

int SIFTppCore::extractFeatures(const uint8_t* keep, float** rows, int* capacity) {
  if (!straightforward_) return extractFeaturesFast(keep, rows, capacity);
  int count = 0;
  for (size_t i = 0; i < keypoints.size(); ++i) {
    if (keep && !keep[i]) continue;
    const Keypoint& k = keypoints[i];
    float angles[4];
    const int n = orientations(k, angles);
    if (!growRows(rows, capacity, count + n)) break;
    for (int j = 0; j < n; ++j) {
      float* f = *rows + static_cast<size_t>(count) * FEATURE_SIZE;
      startRow(f, k, angles[j]);
      describe(k, angles[j], f + FEATURE_DESCRIPTOR);
      ++count;
    }
  }
  return count;
}

namespace {

// Gradients are computed on demand in blocks of kTileW samples of kTileH rows.
const int kTileW = 32;
const int kTileH = 1;

// Marks (1) in `flags` (tx blocks a row) the blocks of rows 1 ... h - 2 that hold columns
// 1 ... w - 2 within `reach` of (x, y), plus a sample on each side.
__attribute__((target_clones("avx2", "default"))) void markDisc(uint8_t* flags, int tx, int w,
                                                                int h, float x, float y,
                                                                float reach) {
  const int r0 = std::max(1, static_cast<int>(std::floor(y - reach)));
  const int r1 = std::min(h - 2, static_cast<int>(std::ceil(y + reach)));
  for (int row = r0; row <= r1; ++row) {
    const float dy = static_cast<float>(row) - y;
    const float span = std::sqrt(std::max(0.0f, reach * reach - dy * dy)) + 1.0f;
    const int c0 = std::max(static_cast<int>(std::floor(x - span)), 1);
    const int c1 = std::min(static_cast<int>(std::ceil(x + span)), w - 2);
    if (c0 > c1) continue;
    uint8_t* f = flags + static_cast<size_t>(row) * tx;
    for (int a = c0 / kTileW; a <= c1 / kTileW; ++a) f[a] = 1;
  }
}

}  // namespace

int SIFTppCore::extractFeaturesFast(const uint8_t* keep, float** rows, int* capacity) {
  const int n = static_cast<int>(keypoints.size());
  if (n == 0) return 0;
  std::vector<float> angles(4 * static_cast<size_t>(n));
  std::vector<int> counts(n, 0);
  std::vector<uint8_t> valid(n, 0);
  std::vector<int> firstRow(n, 0);
  int written = 0;

  // Keypoints are taken in runs of the same octave and level (detection lists them so); each
  // run's level gets its gradients in the first two planes of the scratch buffer.
  int i = 0;
  while (i < n) {
    const int o = keypoints[i].octave;
    const int lv = keypoints[i].is;
    int j = i + 1;
    while (j < n && keypoints[j].octave == o && keypoints[j].is == lv) ++j;
    const bool octaveOk = o >= omin_ && o < omin_ + O_;
    const int w = octaveOk ? octaveWidth(o) : 0;
    const int h = octaveOk ? octaveHeight(o) : 0;
    const float p = octaveOk ? samplingPeriod(o) : 1.0f;
    const int tx = (w + kTileW - 1) / kTileW;
    const int ty = (h + kTileH - 1) / kTileH;
    const size_t perLevel = static_cast<size_t>(tx) * ty;
    // Gradient planes that the per-keypoint operations computed for this octave serve as
    // they are.
    const bool full = octaveOk && hasGradients_ && gradientOctave_ == o;
    const float* g = full ? gradientPlane(o, lv) : scratch_;
    const int parts = j - i > 16 ? threads_ : 1;
    // Each worker marks the blocks its keypoints' windows reach in a map of its own (1: needed);
    // the maps are joined when the blocks are computed, so that workers never write to the same
    // cache line.
    if (octaveOk && !full) {
      if (static_cast<int>(tilesNeeded_.size()) < parts) tilesNeeded_.resize(parts);
      for (int t = 0; t < parts; ++t) tilesNeeded_[t].assign(perLevel, 0);
    }
    // Out-of-bounds keypoints get no orientation, with the same message as orientations().
    for (int k = i; k < j; ++k) {
      counts[k] = 0;
      valid[k] = 0;
      if (keep && !keep[k]) continue;
      int xi = 0;
      int yi = 0;
      if (outOfBounds(keypoints[k], &xi, &yi)) {
        fputs("!\n", stderr);
        continue;
      }
      valid[k] = 1;
    }
    auto geometry = [&](const Keypoint& k, float* x, float* y, float* sigma, int* xi, int* yi) {
      *x = k.x / p;
      *y = k.y / p;
      *sigma = k.sigma / p;
      *xi = static_cast<int>(*x + 0.5f);
      *yi = static_cast<int>(*y + 0.5f);
    };

    if (octaveOk && !full) {
      // Gradients only where orientation and descriptor windows reach: every sample either
      // reads lies within 2.5 * sqrt(2) spatial bins (descriptor) or the orientation radius
      // plus half a sample of (x, y); blocks meeting that disc (with a margin) are marked, then
      // computed row by row, runs of marked blocks at once.
      parallel(parts, j - i, [&](int t, int b, int e) {
        for (int k = i + b; k < i + e; ++k) {
          if (!valid[k]) continue;
          float x, y, sigma;
          int xi, yi;
          geometry(keypoints[k], &x, &y, &sigma, &xi, &yi);
          const float reach =
              std::max(2.5f * std::sqrt(2.0f) * magnification_ * sigma,
                       static_cast<float>(sift_internal::orientationRadius(sigma)) + 0.5f) +
              2.0f;
          markDisc(tilesNeeded_[t].data(), tx, w, h, x, y, reach);
        }
      });
      parallel(threads_, h, [&](int, int r0, int r1) {
        std::vector<uint8_t> flags(tx);
        for (int row = r0; row < r1; ++row) {
          const size_t at = static_cast<size_t>(row) * tx;
          memcpy(flags.data(), &tilesNeeded_[0][at], tx);
          for (int t = 1; t < parts; ++t) {
            for (int a = 0; a < tx; ++a) flags[a] |= tilesNeeded_[t][at + a];
          }
          for (int a = 0; a < tx;) {
            if (!flags[a]) {
              ++a;
              continue;
            }
            int b = a;
            while (b < tx && flags[b]) ++b;
            sift_internal::gradientKernelFast(level(o, lv), scratch_, w, row, row + 1,
                                              std::max(1, a * kTileW), std::min(w - 1, b * kTileW));
            a = b;
          }
        }
      });
    }
    if (octaveOk) {
      // Orientations.
      parallel(parts, j - i, [&](int, int b, int e) {
        for (int k = i + b; k < i + e; ++k) {
          if (!valid[k]) continue;
          const Keypoint& kp = keypoints[k];
          float x, y, sigma;
          int xi, yi;
          geometry(kp, &x, &y, &sigma, &xi, &yi);
          float hist[36];
          sift_internal::orientationHistogramFast(g, w, h, x, y, sigma, xi, yi, hist);
          counts[k] = sift_internal::histogramPeaksFast(hist, &angles[4 * static_cast<size_t>(k)]);
        }
      });
    }

    // Rows of this octave's features; the buffer grows when they outnumber it.
    int total = written;
    for (int k = i; k < j; ++k) {
      firstRow[k] = total;
      total += counts[k];
    }
    if (!growRows(rows, capacity, total)) return written;

    if (octaveOk && total > written) {
      // Descriptors, normalised four at a time.
      float* block = *rows;
      parallel(parts, j - i, [&](int, int b, int e) {
        float* pending[4];
        int npending = 0;
        for (int k = i + b; k < i + e; ++k) {
          const Keypoint& kp = keypoints[k];
          float x, y, sigma;
          int xi, yi;
          geometry(kp, &x, &y, &sigma, &xi, &yi);
          for (int a = 0; a < counts[k]; ++a) {
            float* f = block + static_cast<size_t>(firstRow[k] + a) * FEATURE_SIZE;
            const float angle = angles[4 * static_cast<size_t>(k) + a];
            startRow(f, kp, angle);
            sift_internal::descriptorFast(g, w, h, x, y, sigma, xi, yi, angle, magnification_,
                                          false, f + FEATURE_DESCRIPTOR);
            if (!normalize_) continue;
            pending[npending++] = f + FEATURE_DESCRIPTOR;
            if (npending == 4) {
              sift_internal::finishDescriptors4(pending);
              npending = 0;
            }
          }
        }
        for (int c = 0; c < npending; ++c) sift_internal::finishDescriptor(pending[c], true);
      });
    }
    written = total;
    i = j;
  }
  // The scratch buffer now holds only parts of some octave's gradients.
  hasGradients_ = false;
  return written;
}
