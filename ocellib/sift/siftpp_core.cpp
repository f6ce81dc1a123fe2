#include "sift/siftpp_core.h"

#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "image/image.h"
#include "image/image_converter.h"
#include "image/image_file.h"
#include "sift/siftpp.h"
#include "sift/siftpp_core_internal.h"

using sift_internal::kTwoPi;
using sift_internal::wrap2pi;

namespace sift_internal {

namespace {

bool haveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kHaveAvx2 = haveAvx2();

const size_t kHugePage = size_t(2) << 20;

}  // namespace

bool useAvx2 = kHaveAvx2;

bool setAvx2Kernels(bool on) {
  useAvx2 = on && kHaveAvx2;
  return useAvx2;
}

// A fresh 60 MB scale space would otherwise cost some 15000 page faults per extraction.
void* allocArena(size_t bytes) {
  if (bytes < kHugePage) return malloc(std::max<size_t>(bytes, 1));
  const size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, mapped, MADV_HUGEPAGE);
  return p;
}

void freeArena(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kHugePage) {
    free(p);
    return;
  }
  munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

}  // namespace sift_internal

using sift_internal::freeArena;
using sift_internal::planeFloats;

SIFTppCore::SIFTppCore(const float* pixels, int width, int height, float sigman, float sigma0,
                       int O, int S, int omin, int smin, int smax, bool verbose,
                       bool straightforward, int threads, SIFTppWorkspace* workspace)
    : width_(width),
      height_(height),
      sigman_(sigman),
      sigma0_(sigma0),
      O_(O),
      S_(S),
      omin_(omin),
      smin_(smin),
      smax_(smax),
      verbose_(verbose),
      straightforward_(straightforward),
      workspace_(workspace) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads_ = std::max(1, std::min(threads, 64));
  if (verbose_) {
    printf("[sift] (%d x %d)  sigman=%g  sigma0=%g  nOctaves=%d (%d)  nLevels=%d (%d,%d)\n", width_,
           height_, sigman_, sigma0_, O_, omin_, S_, smin_, smax_);
  }
  // Nothing to build for an empty image or a degenerate level range.
  if (!pixels || width_ <= 0 || height_ <= 0 || S_ <= 0 || smax_ - smin_ < 3) O_ = 0;
  if (O_ < 0) O_ = 0;
  buildScaleSpace(pixels);
}

SIFTppCore::~SIFTppCore() {
  if (!workspace_) freeArena(arena_, arenaBytes_);
}

SIFTppWorkspace::SIFTppWorkspace() = default;
SIFTppWorkspace::~SIFTppWorkspace() { release(); }

void SIFTppWorkspace::release() {
  freeArena(arena, bytes);
  arena = nullptr;
  bytes = 0;
}

int SIFTppCore::octaveWidth(int o) const { return o >= 0 ? (width_ >> o) : (width_ << -o); }
int SIFTppCore::octaveHeight(int o) const { return o >= 0 ? (height_ >> o) : (height_ << -o); }
float SIFTppCore::samplingPeriod(int o) const { return std::ldexp(1.0f, o); }

float* SIFTppCore::level(int o, int s) const {
  return octaves_[o - omin_] +
         static_cast<size_t>(s - smin_) * planeFloats(octaveWidth(o), octaveHeight(o));
}

float SIFTppCore::sigmaOf(int o, float s) const {
  return sigma0_ * std::pow(2.0f, static_cast<float>(o) + s / static_cast<float>(S_));
}

float SIFTppCore::levelStep(int s) const {
  return dsigma0_ * std::pow(sigmak_, static_cast<float>(s));
}

bool SIFTppCore::outOfBounds(const Keypoint& k, int* xi, int* yi) const {
  if (k.octave < omin_ || k.octave >= omin_ + O_) return true;
  const float p = samplingPeriod(k.octave);
  *xi = static_cast<int>(k.x / p + 0.5f);
  *yi = static_cast<int>(k.y / p + 0.5f);
  return *xi < 0 || *xi > octaveWidth(k.octave) - 1 || *yi < 0 ||
         *yi > octaveHeight(k.octave) - 1 || k.is < smin_ + 1 || k.is > smax_ - 2;
}

namespace {}  // namespace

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

namespace sift_internal {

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

void normalizeDescriptor(float* d) {
  float norm = 0.0f;
  for (int i = 0; i < 128; ++i) norm += d[i] * d[i];
  norm = std::sqrt(norm);
  const float den = norm + FLT_EPSILON;
  for (int i = 0; i < 128; ++i) d[i] /= den;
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

void finishDescriptor(float* d, bool normalize) {
  if (!normalize) return;
  normalizeDescriptor(d);
  for (int i = 0; i < 128; ++i) {
    if (d[i] > 0.2f) d[i] = 0.2f;
  }
  normalizeDescriptor(d);
}

}  // namespace sift_internal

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
