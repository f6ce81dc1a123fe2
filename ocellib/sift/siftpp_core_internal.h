// Kernels shared by the straightforward and the optimised code paths of SIFTppCore.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace sift_internal {

// 2*pi as the single-precision value used throughout orientation and descriptor code.
constexpr float kTwoPi = 6.2831855f;

inline float wrap2pi(float a) {
  return a >= 0.0f ? std::fmod(a, kTwoPi) : std::fmod(a, kTwoPi) + kTwoPi;
}

// Orientation histogram (36 bins) of the window around sample (xi, yi) of one gradient plane
// (modulus, angle pairs, w x h); x, y, sigma in octave samples.
void orientationHistogram(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                          int yi, float hist[36]);
void orientationHistogramFast(const float* grad, int w, int h, float x, float y, float sigma,
                              int xi, int yi, float hist[36]);
// Smooths the histogram and returns up to four peak orientations.
int histogramPeaks(float hist[36], float angles[4]);
// The descriptor as written in the algorithm: every sample of the square window.
void descriptorStraight(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                        int yi, float angle, float magnification, bool normalize, float* d);
// The same descriptor, visiting only the samples that reach a spatial bin (gradients are read
// only there): a scalar version, an AVX2 version, and the one this processor runs.
void descriptorFastScalar(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                          int yi, float angle, float magnification, bool normalize, float* d);
void descriptorFastAvx2(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                        int yi, float angle, float magnification, bool normalize, float* d);
void descriptorFast(const float* grad, int w, int h, float x, float y, float sigma, int xi, int yi,
                    float angle, float magnification, bool normalize, float* d);
void normalizeDescriptor(float* d);
// Modulus and angle pairs of columns x0 ... x1 - 1 of rows y0 ... y1 - 1 of a level plane L
// (w wide) into g, as the straightforward gradient planes hold them.
void gradientKernelFast(const float* L, float* g, int w, int y0, int y1, int x0, int x1);

// Range [*lo, *hi] of column offsets dxi (from xi) in row offset dyi whose samples can reach a
// spatial bin of the descriptor at orientation (cos, sin) = (ct0, st0): those with |nx| and |ny|
// up to 2.5 bins. The range is a sample wider on each side than the exact one, so rounding
// never drops a contributing sample; samples inside it are still tested one by one.
inline void descriptorRowSpan(float ct0, float st0, float sbp, float x, float y, int xi, int yi,
                              int dyi, int* lo, int* hi) {
  const double half = 2.5 * static_cast<double>(sbp);
  const double dy = static_cast<double>(yi + dyi) - y;
  double a = -1e9;
  double b = 1e9;
  // nx * sbp = ct0 dx + st0 dy and ny * sbp = -st0 dx + ct0 dy, both within [-half, half].
  if (std::fabs(ct0) > 1e-3f) {
    double l = (-half - st0 * dy) / ct0, h = (half - st0 * dy) / ct0;
    if (l > h) std::swap(l, h);
    a = std::max(a, l);
    b = std::min(b, h);
  }
  if (std::fabs(st0) > 1e-3f) {
    double l = (ct0 * dy - half) / st0, h = (ct0 * dy + half) / st0;
    if (l > h) std::swap(l, h);
    a = std::max(a, l);
    b = std::min(b, h);
  }
  // dx = xi + dxi - x.
  *lo = static_cast<int>(std::floor(a + x - xi)) - 1;
  *hi = static_cast<int>(std::ceil(b + x - xi)) + 1;
}
// Radius of the descriptor window and of the orientation window, in octave samples.
inline int descriptorRadius(float sbp) {
  return static_cast<int>(std::floor(std::sqrt(2.0f) * sbp * 5.0f / 2.0f + 0.5f));
}
inline int orientationRadius(float sigma) {
  return static_cast<int>(std::floor(3.0f * (1.5f * sigma)));
}

// Default chunk size of parallelFor: about sixteen chunks per thread.
inline int defaultChunk(int threads, int n) { return std::max(1, n / (16 * std::max(threads, 1))); }

// Runs f(thread, begin, end) over [0, n) cut into chunks [c * chunk, (c + 1) * chunk), which
// the threads (the caller's is thread 0) take in turn until none are left; a thread that the
// system holds back thus delays the others by one chunk at most. Each chunk runs exactly once,
// on one thread; `thread` indexes per-thread work buffers.
template <class F>
void parallelFor(int threads, int n, F&& f, int chunk = 0) {
  if (n <= 0) return;
  if (chunk <= 0) chunk = defaultChunk(threads, n);
  const int chunks = (n + chunk - 1) / chunk;
  const int parts = std::max(1, std::min(threads, chunks));
  if (parts == 1) {
    for (int c = 0; c < chunks; ++c) f(0, c * chunk, std::min(n, (c + 1) * chunk));
    return;
  }
  std::atomic<int> next(0);
  auto work = [&](int t) {
    for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      f(t, c * chunk, std::min(n, (c + 1) * chunk));
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  for (int t = 1; t < parts; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& th : pool) th.join();
}

}  // namespace sift_internal
