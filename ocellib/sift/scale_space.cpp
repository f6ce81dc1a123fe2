// The scale space: the base level (input upsampled, copied or subsampled, then smoothed), and
// each further level smoothed from the one below. The plain forms (two transposed passes) and the
// fast ones (rows split across the workers, eight-wide sums in tap order) give the same planes.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "image/image_converter.h"
#include "image/image_file.h"
#include "sift/siftpp_core.h"
#include "sift/siftpp_core_internal.h"

using sift_internal::allocArena;
using sift_internal::kParallelSamples;
using sift_internal::load8;
using sift_internal::planeFloats;
using sift_internal::splat;
using sift_internal::store8;
using sift_internal::v8f;

// The 8-float vector helpers are only ever inlined into their callers, so the ABI note about
// passing AVX-sized vectors without AVX enabled does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// One pass of the 2x upsampling: each row of `src` (w samples, h rows) becomes a column of
// `dst` (h wide, 2w high), interpolated linearly with the last sample repeated.
void upsampleRowsTransposed(float* dst, const float* src, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const float* a = src + static_cast<size_t>(y) * w;
    for (int x = 0; x + 1 < w; ++x) {
      dst[static_cast<size_t>(2 * x) * h + y] = a[x];
      dst[static_cast<size_t>(2 * x + 1) * h + y] = (a[x] + a[x + 1]) / 2.0f;
    }
    dst[static_cast<size_t>(2 * w - 2) * h + y] = a[w - 1];
    dst[static_cast<size_t>(2 * w - 1) * h + y] = a[w - 1];
  }
}

// out[x] = sum over j of taps[j] * pad[x + j], each sum from 0 in tap order.
__attribute__((target_clones("avx2", "default"))) void convolveRow(float* out, const float* pad,
                                                                   int n, const float* taps,
                                                                   int ntaps) {
  int x = 0;
  // Six independent sums per pass keep the adder busy while each sum waits for its last add.
  for (; x + 48 <= n; x += 48) {
    v8f a0 = splat(0.0f), a1 = splat(0.0f), a2 = splat(0.0f);
    v8f a3 = splat(0.0f), a4 = splat(0.0f), a5 = splat(0.0f);
    for (int j = 0; j < ntaps; ++j) {
      const float t = taps[j];
      const float* p = pad + x + j;
      a0 += t * load8(p);
      a1 += t * load8(p + 8);
      a2 += t * load8(p + 16);
      a3 += t * load8(p + 24);
      a4 += t * load8(p + 32);
      a5 += t * load8(p + 40);
    }
    store8(out + x, a0);
    store8(out + x + 8, a1);
    store8(out + x + 16, a2);
    store8(out + x + 24, a3);
    store8(out + x + 32, a4);
    store8(out + x + 40, a5);
  }
  for (; x + 16 <= n; x += 16) {
    v8f a0 = splat(0.0f);
    v8f a1 = splat(0.0f);
    for (int j = 0; j < ntaps; ++j) {
      const float t = taps[j];
      a0 += t * load8(pad + x + j);
      a1 += t * load8(pad + x + 8 + j);
    }
    store8(out + x, a0);
    store8(out + x + 8, a1);
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int j = 0; j < ntaps; ++j) acc += taps[j] * pad[x + j];
    out[x] = acc;
  }
}

// out[x] = sum over j of taps[j] * rows[j][x], each sum from 0 in tap order.
__attribute__((target_clones("avx2", "default"))) void convolveColumns(float* out,
                                                                       const float* const* rows,
                                                                       int n, const float* taps,
                                                                       int ntaps) {
  int x = 0;
  for (; x + 32 <= n; x += 32) {
    v8f a0 = splat(0.0f);
    v8f a1 = splat(0.0f);
    v8f a2 = splat(0.0f);
    v8f a3 = splat(0.0f);
    for (int j = 0; j < ntaps; ++j) {
      const float t = taps[j];
      const float* r = rows[j] + x;
      a0 += t * load8(r);
      a1 += t * load8(r + 8);
      a2 += t * load8(r + 16);
      a3 += t * load8(r + 24);
    }
    store8(out + x, a0);
    store8(out + x + 8, a1);
    store8(out + x + 16, a2);
    store8(out + x + 24, a3);
  }
  for (; x + 8 <= n; x += 8) {
    v8f a0 = splat(0.0f);
    for (int j = 0; j < ntaps; ++j) a0 += taps[j] * load8(rows[j] + x);
    store8(out + x, a0);
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int j = 0; j < ntaps; ++j) acc += taps[j] * rows[j][x];
    out[x] = acc;
  }
}

// convolveColumns for `count` consecutive output rows at once: out[g] = sum over j of taps[j] *
// rows[g + j], in tap order. Strips of 64 columns are taken down all the rows, so that the
// count + ntaps - 1 input rows of a strip are read from the L1 cache after the first output row.
__attribute__((target_clones("avx2", "default"))) void convolveColumnRows(
    float* const* out, const float* const* rows, int count, int n, const float* taps, int ntaps) {
  int x = 0;
  for (; x + 64 <= n; x += 64) {
    for (int g = 0; g < count; ++g) {
      const float* const* r = rows + g;
      v8f a0 = splat(0.0f), a1 = splat(0.0f), a2 = splat(0.0f), a3 = splat(0.0f);
      v8f a4 = splat(0.0f), a5 = splat(0.0f), a6 = splat(0.0f), a7 = splat(0.0f);
      for (int j = 0; j < ntaps; ++j) {
        const float t = taps[j];
        const float* p = r[j] + x;
        a0 += t * load8(p);
        a1 += t * load8(p + 8);
        a2 += t * load8(p + 16);
        a3 += t * load8(p + 24);
        a4 += t * load8(p + 32);
        a5 += t * load8(p + 40);
        a6 += t * load8(p + 48);
        a7 += t * load8(p + 56);
      }
      float* o = out[g] + x;
      store8(o, a0);
      store8(o + 8, a1);
      store8(o + 16, a2);
      store8(o + 24, a3);
      store8(o + 32, a4);
      store8(o + 40, a5);
      store8(o + 48, a6);
      store8(o + 56, a7);
    }
  }
  for (int g = 0; g < count; ++g) {
    const float* const* r = rows + g;
    int xx = x;
    for (; xx + 8 <= n; xx += 8) {
      v8f a0 = splat(0.0f);
      for (int j = 0; j < ntaps; ++j) a0 += taps[j] * load8(r[j] + xx);
      store8(out[g] + xx, a0);
    }
    for (; xx < n; ++xx) {
      float acc = 0.0f;
      for (int j = 0; j < ntaps; ++j) acc += taps[j] * r[j][xx];
      out[g][xx] = acc;
    }
  }
}

// Row 2y of the upsampled plane (W = 2w samples) from source row a: a[x] at 2x, (a[x] + a[x +
// 1]) / 2 at 2x + 1, the last sample twice.
void widenRow(float* out, const float* a, int w) {
  const int W = 2 * w;
  for (int x = 0; x + 1 < w; ++x) {
    out[2 * x] = a[x];
    out[2 * x + 1] = (a[x] + a[x + 1]) / 2.0f;
  }
  out[W - 2] = a[w - 1];
  out[W - 1] = a[w - 1];
}

// widenRow eight source samples at a time (the same sums and halvings, interleaved by shuffles).
__attribute__((target("avx2"))) void widenRowAvx2(float* out, const float* a, int w) {
  const int W = 2 * w;
  const __m256 half = _mm256_set1_ps(0.5f);
  int x = 0;
  // Dividing by 2 and multiplying by 1/2 give the same float.
  for (; x + 9 <= w; x += 8) {
    const __m256 e = _mm256_loadu_ps(a + x);
    const __m256 o = _mm256_mul_ps(_mm256_add_ps(e, _mm256_loadu_ps(a + x + 1)), half);
    const __m256 lo = _mm256_unpacklo_ps(e, o);
    const __m256 hi = _mm256_unpackhi_ps(e, o);
    _mm256_storeu_ps(out + 2 * x, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 2 * x + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  for (; x + 1 < w; ++x) {
    out[2 * x] = a[x];
    out[2 * x + 1] = (a[x] + a[x + 1]) / 2.0f;
  }
  out[W - 2] = a[w - 1];
  out[W - 1] = a[w - 1];
}

// out[x] = (a[x] + b[x]) / 2 for x < n.
__attribute__((target_clones("avx2", "default"))) void meanRows(float* out, const float* a,
                                                                const float* b, int n) {
  int x = 0;
  for (; x + 8 <= n; x += 8) store8(out + x, (load8(a + x) + load8(b + x)) * 0.5f);
  for (; x < n; ++x) out[x] = (a[x] + b[x]) / 2.0f;
}

// out[x] = a[2x] for x < n.
__attribute__((target("avx2"))) void takeEvenSamplesAvx2(float* out, const float* a, int n) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256 p0 = _mm256_loadu_ps(a + 2 * x);
    const __m256 p1 = _mm256_loadu_ps(a + 2 * x + 8);
    _mm256_storeu_ps(out + x, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                  _mm256_castps_pd(_mm256_shuffle_ps(p0, p1, 0x88)), 0xD8)));
  }
  for (; x < n; ++x) out[x] = a[2 * x];
}

}  // namespace

void SIFTppCore::buildScaleSpace(const float* pixels) {
  sigmak_ = std::pow(2.0f, 1.0f / static_cast<float>(S_ > 0 ? S_ : 1));
  dsigma0_ = sigma0_ * std::sqrt(1.0f - 1.0f / (sigmak_ * sigmak_));
  if (O_ == 0) return;

  const int w0 = octaveWidth(omin_);
  const int h0 = octaveHeight(omin_);
  const int planes = smax_ - smin_ + 1;
  // Convolution scratch (one plane), the DoG stack (smax - smin planes) and the gradient planes
  // (modulus and angle for levels smin + 1 ... smax - 2) take turns in the scratch buffer.
  // The optimised path stores no DoG stack and computes the gradients of one level at a time,
  // so it needs two planes, for those gradients.
  const int scratchPlanes =
      straightforward_ ? std::max(smax_ - smin_, std::max(1, 2 * (smax_ - smin_ - 2))) : 2;
  scratchSize_ = static_cast<size_t>(scratchPlanes) * planeFloats(w0, h0);
  // The octave blocks and the scratch buffer are carved from one allocation, each block
  // starting on a cache line.
  auto rounded = [](size_t floats) { return (floats + 15) / 16 * 16; };
  size_t total = rounded(scratchSize_);
  for (int o = omin_; o < omin_ + O_; ++o) {
    total += rounded(planes * planeFloats(octaveWidth(o), octaveHeight(o)));
  }
  arenaBytes_ = total * sizeof(float);
  if (workspace_) {
    if (workspace_->bytes < arenaBytes_) {
      workspace_->release();
      workspace_->arena = static_cast<float*>(allocArena(arenaBytes_));
      if (workspace_->arena) workspace_->bytes = arenaBytes_;
    }
    arena_ = workspace_->arena;
  } else {
    arena_ = static_cast<float*>(allocArena(arenaBytes_));
  }
  if (!arena_) {
    O_ = 0;
    return;
  }
  scratch_ = arena_;
  float* next = arena_ + rounded(scratchSize_);
  octaves_.assign(O_, nullptr);
  for (int o = omin_; o < omin_ + O_; ++o) {
    octaves_[o - omin_] = next;
    next += rounded(planes * planeFloats(octaveWidth(o), octaveHeight(o)));
  }
  hasGradients_ = false;

  // Base plane, level (omin, smin). The optimised path forms the unsmoothed plane in the scratch
  // buffer (or reads the input directly), so that the smoothing below runs out of place.
  const float sa = sigma0_ * std::pow(sigmak_, static_cast<float>(smin_));
  const float sb = sigman_ / std::pow(2.0f, static_cast<float>(omin_));
  float* base = level(omin_, smin_);
  const float* unsmoothed = base;
  if (omin_ == -1 && !straightforward_) {
    upsampleFast(sb < sa ? scratch_ : base, pixels, width_, height_);
    unsmoothed = sb < sa ? scratch_ : base;
  } else if (omin_ == 0 && !straightforward_ && sb < sa) {
    unsmoothed = pixels;
  } else if (omin_ < 0) {
    int w = width_;
    int h = height_;
    upsampleRowsTransposed(scratch_, pixels, w, h);
    upsampleRowsTransposed(base, scratch_, h, 2 * w);
    w *= 2;
    h *= 2;
    for (int o = -1; o > omin_; --o) {
      upsampleRowsTransposed(scratch_, base, w, h);
      upsampleRowsTransposed(base, scratch_, h, 2 * w);
      w *= 2;
      h *= 2;
    }
  } else if (omin_ == 0) {
    memcpy(base, pixels, planeFloats(width_, height_) * sizeof(float));
  } else {
    const int step = 1 << omin_;
    for (int y = 0; y < h0; ++y) {
      for (int x = 0; x < w0; ++x) {
        base[static_cast<size_t>(y) * w0 + x] =
            pixels[static_cast<size_t>(y) * step * width_ + static_cast<size_t>(x) * step];
      }
    }
  }

  // Base smoothing from the nominal smoothing of the input up to the scale of level smin.
  if (sb < sa) {
    baseSigma_ = std::sqrt(sa * sa - sb * sb);
    gaussianSmooth(base, scratch_, unsmoothed, w0, h0, baseSigma_);
    if (verbose_) printf("[sift] process O[0] s = %.5f (sa=%g, sb=%g)\n", baseSigma_, sa, sb);
  }
  if (verbose_) {
    printf("[sift] sigmak=%g  dsigma0=%g  omin=%d  smin=%d  smax=%d\n", sigmak_, dsigma0_, omin_,
           smin_, smax_);
  }

  for (int o = omin_; o < omin_ + O_; ++o) {
    const int w = octaveWidth(o);
    const int h = octaveHeight(o);
    if (o > omin_) {
      const int sbest = std::min(smin_ + S_, smax_);
      if (verbose_) printf("[sift] smin=%d  smax=%d  sbest=%d\n", smin_, smax_, sbest);
      const float* src = level(o - 1, sbest);
      const int pw = octaveWidth(o - 1);
      float* dst = level(o, smin_);
      auto rows = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          const float* srow = src + static_cast<size_t>(2 * y) * pw;
          float* drow = dst + static_cast<size_t>(y) * w;
          if (!straightforward_ && sift_internal::useAvx2) {
            takeEvenSamplesAvx2(drow, srow, w);
          } else {
            for (int x = 0; x < w; ++x) drow[x] = srow[2 * x];
          }
        }
      };
      if (straightforward_ || planeFloats(w, h) < kParallelSamples) {
        rows(0, h);
      } else {
        parallel(threads_, h, [&](int, int y0, int y1) { rows(y0, y1); });
      }
      if (verbose_) {
        printf("[sift] o=%2d  l=%2d  w=%3d  h=%3d, sa=%g sb=%g\n", o, smin_, w, h,
               sigma0_ * std::pow(sigmak_, static_cast<float>(smin_)),
               sigma0_ * std::pow(sigmak_, static_cast<float>(sbest - S_)));
      }
    } else if (verbose_) {
      printf("[sift] o=%2d  l=%2d  w=%3d  h=%3d\n", o, smin_, w, h);
    }
    for (int s = smin_ + 1; s <= smax_; ++s) {
      const float sd = levelStep(s);
      gaussianSmooth(level(o, s), scratch_, level(o, s - 1), w, h, sd);
      if (verbose_) printf("[sift] o=%2d  l=%2d  w=%3d  h=%3d  s=%.5f\n", o, s, w, h, sd);
    }
    if (verbose_) {
      for (int s = smin_; s <= smax_; ++s) {
        PXT::Image plane(w, h, PXT::PIXEL_FLOAT, level(o, s), false);
        PXT::Image rgb;
        PXT::ImageConverter converter;
        converter.convert(&plane, &rgb, PXT::PIXEL_RGB);
        char name[80];
        snprintf(name, sizeof(name), "%s_o%d_l%d.png", "zsBlur", o, s + 1);
        PXT::saveImage(name, &rgb);
      }
    }
  }
}

void SIFTppCore::upsampleFast(float* dst, const float* src, int w, int h) {
  const int W = 2 * w;
  // Row 2y takes source row y widened; row 2y + 1 the mean of that and source row y + 1 widened
  // (the last row repeats): the values of the plain path's two transposed passes, row by row.
  auto widen = [&](float* out, const float* a) {
    if (sift_internal::useAvx2) {
      widenRowAvx2(out, a, w);
    } else {
      widenRow(out, a, w);
    }
  };
  const int parts = planeFloats(W, 2 * h) >= kParallelSamples ? threads_ : 1;
  if (static_cast<int>(work_.size()) < parts) work_.resize(parts);
  for (int t = 0; t < parts; ++t) {
    if (work_[t].size() < static_cast<size_t>(W)) work_[t].resize(W);
  }
  parallel(parts, h, [&](int part, int y0, int y1) {
    float* spare = work_[part].data();
    for (int y = y0; y < y1; ++y) {
      float* even = dst + static_cast<size_t>(2 * y) * W;
      float* odd = even + W;
      // Within the rows of one part, each even row was widened as the one below the last.
      if (y == y0) widen(even, src + static_cast<size_t>(y) * w);
      if (y + 1 < h) {
        float* next = y + 1 < y1 ? odd + W : spare;
        widen(next, src + static_cast<size_t>(y + 1) * w);
        meanRows(odd, even, next, W);
      } else {
        for (int x = 0; x < W; ++x) odd[x] = even[x];
      }
    }
  });
}

void SIFTppCore::ensureTaps(float sigma, int W) {
  const size_t n = static_cast<size_t>(2 * W + 1);
  if (taps_.size() < n) taps_.resize(n);
  float sum = 0.0f;
  for (int j = 0; j <= 2 * W; ++j) {
    const float d2 = static_cast<float>((j - W) * (j - W));
    taps_[j] = std::exp(-0.5f * d2 / (sigma * sigma));
    sum += taps_[j];
  }
  for (int j = 0; j <= 2 * W; ++j) taps_[j] /= sum;
}

void SIFTppCore::gaussianSmooth(float* dst, float* scratch, const float* src, int width, int height,
                                float sigma) {
  if (width <= 0 || height <= 0) return;
  const int W = static_cast<int>(std::ceil(4.0f * sigma));
  ensureTaps(sigma, W);
  if (!straightforward_) {
    smoothFast(dst, scratch, src, width, height, sigma, W);
    return;
  }
  const float* taps = taps_.data();
  // Rows of the source into columns of the scratch plane, then rows of the scratch plane (the
  // columns of the source) into columns of the destination; both passes read contiguously.
  for (int y = 0; y < height; ++y) {
    const float* row = src + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      float acc = 0.0f;
      for (int j = 0; j <= 2 * W; ++j) {
        const int xx = std::min(std::max(x - W + j, 0), width - 1);
        acc += taps[j] * row[xx];
      }
      scratch[static_cast<size_t>(x) * height + y] = acc;
    }
  }
  for (int x = 0; x < width; ++x) {
    const float* row = scratch + static_cast<size_t>(x) * height;
    for (int y = 0; y < height; ++y) {
      float acc = 0.0f;
      for (int j = 0; j <= 2 * W; ++j) {
        const int yy = std::min(std::max(y - W + j, 0), height - 1);
        acc += taps[j] * row[yy];
      }
      dst[static_cast<size_t>(y) * width + x] = acc;
    }
  }
}

void SIFTppCore::smoothFast(float* dst, float* scratch, const float* src, int width, int height,
                            float /*sigma*/, int W) {
  const float* taps = taps_.data();
  const int ntaps = 2 * W + 1;
  const int parts = planeFloats(width, height) >= kParallelSamples ? threads_ : 1;
  if (static_cast<int>(work_.size()) < parts) work_.resize(parts);
  if (static_cast<int>(rowPtrs_.size()) < parts) rowPtrs_.resize(parts);
  const size_t padFloats = (static_cast<size_t>(width + 2 * W) + 7) / 8 * 8;
  // The vertical pass takes kGroup output rows at a time, reading kGroup - 1 + 2W + 1 rows.
  const int kGroup = 8;
  const int ringRows = kGroup - 1 + ntaps;
  const size_t ringFloats = static_cast<size_t>(ringRows) * width;
  for (int t = 0; t < parts; ++t) {
    // Padded row for the horizontal pass, then (out of place) the ring of horizontal results;
    // row pointers for the vertical pass.
    const size_t need = padFloats + (dst == src ? 0 : ringFloats);
    if (work_[t].size() < need) work_[t].resize(need);
    if (rowPtrs_[t].size() < static_cast<size_t>(ringRows)) rowPtrs_[t].resize(ringRows);
  }
  // Row y with edge replication, convolved into out. Outputs whose taps all fall inside the row
  // read it directly; the first and last kEdge (at least W, so that all others do) read a padded
  // copy of its ends.
  const int kEdge = std::max(16, W);
  auto horizontal = [&](float* pad, float* out, int y) {
    const float* row = src + static_cast<size_t>(y) * width;
    if (width < 2 * kEdge + 2 * W) {
      for (int i = 0; i < W; ++i) pad[i] = row[0];
      memcpy(pad + W, row, static_cast<size_t>(width) * sizeof(float));
      for (int i = 0; i < W; ++i) pad[W + width + i] = row[width - 1];
      convolveRow(out, pad, width, taps, ntaps);
      return;
    }
    for (int i = 0; i < W; ++i) pad[i] = row[0];
    memcpy(pad + W, row, static_cast<size_t>(kEdge + W) * sizeof(float));
    convolveRow(out, pad, kEdge, taps, ntaps);
    convolveRow(out + kEdge, row + kEdge - W, width - 2 * kEdge, taps, ntaps);
    memcpy(pad, row + width - kEdge - W, static_cast<size_t>(kEdge + W) * sizeof(float));
    for (int i = 0; i < W; ++i) pad[kEdge + W + i] = row[width - 1];
    convolveRow(out + width - kEdge, pad, kEdge, taps, ntaps);
  };
  if (dst == src) {
    // In place: all rows into the scratch plane first (not transposed: the vertical pass below
    // walks rows too, which gives the same sums as convolving the transposed plane).
    parallel(parts, height, [&](int part, int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        horizontal(work_[part].data(), scratch + static_cast<size_t>(y) * width, y);
      }
    });
    parallel(parts, height, [&](int part, int y0, int y1) {
      const float** rows = rowPtrs_[part].data();
      for (int y = y0; y < y1; ++y) {
        for (int j = 0; j < ntaps; ++j) {
          const int yy = std::min(std::max(y - W + j, 0), height - 1);
          rows[j] = scratch + static_cast<size_t>(yy) * width;
        }
        convolveColumns(dst + static_cast<size_t>(y) * width, rows, width, taps, ntaps);
      }
    });
    return;
  }
  // Out of place, each worker takes bands of rows and keeps the horizontal results of the rows
  // its next kGroup output rows read in a ring (row yy in slot yy mod the ring's size), so that
  // the plane between the passes never leaves the cache. A band's first rows cost 2W horizontal
  // rows more.
  const int bands = std::min(height, 2 * parts);
  const int band = (height + bands - 1) / bands;
  parallel(
      parts, height,
      [&](int part, int y0, int y1) {
        float* pad = work_[part].data();
        float* ring = pad + padFloats;
        const float** rows = rowPtrs_[part].data();
        float* outRows[kGroup];
        int next = std::max(0, y0 - W);  // next row for the ring
        for (int y = y0; y < y1; y += kGroup) {
          const int count = std::min(kGroup, y1 - y);
          for (const int last = std::min(height - 1, y + count - 1 + W); next <= last; ++next) {
            horizontal(pad, ring + static_cast<size_t>(next % ringRows) * width, next);
          }
          for (int k = 0; k < count - 1 + ntaps; ++k) {
            const int yy = std::min(std::max(y - W + k, 0), height - 1);
            rows[k] = ring + static_cast<size_t>(yy % ringRows) * width;
          }
          for (int g = 0; g < count; ++g) outRows[g] = dst + static_cast<size_t>(y + g) * width;
          convolveColumnRows(outRows, rows, count, width, taps, ntaps);
        }
      },
      band);
}
