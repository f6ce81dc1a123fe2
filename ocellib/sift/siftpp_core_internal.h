// Kernels shared by the straightforward and the optimised code paths of SIFTppCore.
#pragma once

#include <algorithm>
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
// Smooths the histogram and returns up to four peak orientations.
int histogramPeaks(float hist[36], float angles[4]);
// The descriptor as written in the algorithm: every sample of the square window.
void descriptorStraight(const float* grad, int w, int h, float x, float y, float sigma, int xi,
                        int yi, float angle, float magnification, bool normalize, float* d);
// The same descriptor, visiting only the samples that reach a spatial bin.
void descriptorFast(const float* grad, int w, int h, float x, float y, float sigma, int xi, int yi,
                    float angle, float magnification, bool normalize, float* d);
void normalizeDescriptor(float* d);

// Half-size of the rectangle around the keypoint that holds every sample reaching a spatial bin
// of the descriptor at orientation `angle` (a little wider than exact, never wider than the
// window).
inline int descriptorExtent(float sbp, float angle, int radius) {
  const float e = 2.5f * sbp * (std::fabs(std::cos(angle)) + std::fabs(std::sin(angle)));
  return std::min(radius, static_cast<int>(std::ceil(e)) + 2);
}

// Radius of the descriptor window and of the orientation window, in octave samples.
inline int descriptorRadius(float sbp) {
  return static_cast<int>(std::floor(std::sqrt(2.0f) * sbp * 5.0f / 2.0f + 0.5f));
}
inline int orientationRadius(float sigma) {
  return static_cast<int>(std::floor(3.0f * (1.5f * sigma)));
}

// Runs f(part, begin, end) over [0, n) split into contiguous parts, one per thread (the
// caller's thread takes part 0).
template <class F>
void parallelFor(int threads, int n, F&& f) {
  const int parts = std::max(1, std::min(threads, n));
  if (parts == 1) {
    if (n > 0) f(0, 0, n);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  for (int t = 1; t < parts; ++t) {
    const int b = static_cast<int>(static_cast<long long>(n) * t / parts);
    const int e = static_cast<int>(static_cast<long long>(n) * (t + 1) / parts);
    pool.emplace_back([&f, t, b, e] { f(t, b, e); });
  }
  f(0, 0, static_cast<int>(static_cast<long long>(n) / parts));
  for (std::thread& th : pool) th.join();
}

}  // namespace sift_internal
