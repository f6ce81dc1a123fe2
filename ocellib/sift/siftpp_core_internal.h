// What the stages of SIFTppCore share: kernels of both code paths, the vector helpers, the choice
// of kernels, the worker pool and the core's parallel loop. Internal to ocellib/sift.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sift/siftpp_core.h"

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
// Smooths the histogram and returns up to four peak orientations: the plain form and one that
// smooths all bins at once, with the same values.
int histogramPeaks(float hist[36], float angles[4]);
int histogramPeaksFast(float hist[36], float angles[4]);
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
// With `normalize`: unit length, values clipped at 0.2, unit length again.
void finishDescriptor(float* d, bool normalize);
// finishDescriptor (normalising) of four descriptors at once, with the same values.
void finishDescriptors4(float* const d[4]);
// Modulus and angle pairs of columns x0 ... x1 - 1 of rows y0 ... y1 - 1 of a level plane L
// (w wide) into g: the plain kernel, and the optimised one with the same values.
void gradientKernel(const float* L, float* g, int w, int y0, int y1, int x0, int x1);
void gradientKernelFast(const float* L, float* g, int w, int y0, int y1, int x0, int x1);

// Range [*lo, *hi] of column offsets dxi (from xi) in row offset dyi whose samples can reach a
// spatial bin of the descriptor at orientation (cos, sin) = (ct0, st0): those with |nx| and |ny|
// up to 2.5 bins. The bounds of the exact range are widened by kSpanMargin samples before they
// are rounded to whole samples, so that rounding never drops a contributing sample; samples
// inside the range are still tested one by one. The kernels' single-precision nx and ny differ
// from the exact values by a few units in the last place of terms below 4 bins: at most 1e-5
// samples times the bin width over the coefficient used (at least 1e-3), under 0.1 samples for
// bins of up to ten samples.
constexpr double kSpanMargin = 0.5;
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
  *lo = static_cast<int>(std::ceil(a + x - xi - kSpanMargin));
  *hi = static_cast<int>(std::floor(b + x - xi + kSpanMargin));
}
// descriptorRowSpan for the rows of one descriptor, with the divisions done once: the bounds
// differ from it by rounding only, far inside the margin.
class DescriptorRowSpans {
 public:
  DescriptorRowSpans(float ct0, float st0, float sbp, float x, float y, int xi, int yi)
      : ct0_(ct0),
        st0_(st0),
        half_(2.5 * static_cast<double>(sbp)),
        y_(y),
        yi_(yi),
        shift_(static_cast<double>(x) - xi),
        useC_(std::fabs(ct0) > 1e-3f),
        useS_(std::fabs(st0) > 1e-3f),
        invC_(useC_ ? 1.0 / ct0 : 0.0),
        invS_(useS_ ? 1.0 / st0 : 0.0) {}
  __attribute__((always_inline)) void span(int dyi, int* lo, int* hi) const {
    const double dy = static_cast<double>(yi_ + dyi) - y_;
    double a = -1e9;
    double b = 1e9;
    if (useC_) {
      double l = (-half_ - st0_ * dy) * invC_, h = (half_ - st0_ * dy) * invC_;
      if (l > h) std::swap(l, h);
      a = std::max(a, l);
      b = std::min(b, h);
    }
    if (useS_) {
      double l = (ct0_ * dy - half_) * invS_, h = (ct0_ * dy + half_) * invS_;
      if (l > h) std::swap(l, h);
      a = std::max(a, l);
      b = std::min(b, h);
    }
    *lo = static_cast<int>(std::ceil(a + shift_ - kSpanMargin));
    *hi = static_cast<int>(std::floor(b + shift_ + kSpanMargin));
  }

 private:
  double ct0_, st0_, half_, y_;
  int yi_;
  double shift_;
  bool useC_, useS_;
  double invC_, invS_;
};

// Radius of the descriptor window and of the orientation window, in octave samples.
inline int descriptorRadius(float sbp) {
  return static_cast<int>(std::floor(std::sqrt(2.0f) * sbp * 5.0f / 2.0f + 0.5f));
}
inline int orientationRadius(float sigma) {
  return static_cast<int>(std::floor(3.0f * (1.5f * sigma)));
}

// Selects the AVX2 kernels (when the processor has them) or the scalar ones, which processors
// without AVX2 run; returns whether AVX2 kernels are now in use. For tests.
bool setAvx2Kernels(bool on);
// Whether the optimised path runs its AVX2 kernels: when the processor has AVX2, unless a test
// has switched them off.
extern bool useAvx2;

inline size_t planeFloats(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

// Planes smaller than this are not worth a second thread.
constexpr size_t kParallelSamples = 1 << 15;

// The block of the octaves and the scratch buffer: large blocks are mapped directly and marked
// for transparent huge pages.
void* allocArena(size_t bytes);
void freeArena(void* p, size_t bytes);

#pragma GCC diagnostic push
// The 8-float vector helpers are only ever inlined into their callers, so the ABI note about
// passing AVX-sized vectors without AVX enabled does not concern them (the files that call them
// switch it off too).
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v8f __attribute__((vector_size(32)));

inline v8f load8(const float* p) {
  v8f v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void store8(float* p, v8f v) { memcpy(p, &v, sizeof(v)); }
inline v8f splat(float a) { return v8f{} + a; }
#pragma GCC diagnostic pop

// Fetches floats [p, p + n) into the cache ahead of use.
inline void prefetchSpan(const float* p, int n) {
  const char* a = reinterpret_cast<const char*>(p);
  const char* end = reinterpret_cast<const char*>(p + n);
  for (; a < end; a += 64) _mm_prefetch(a, _MM_HINT_T0);
  _mm_prefetch(end - 1, _MM_HINT_T0);
}

// Default chunk size of parallelFor: about sixteen chunks per thread.
inline int defaultChunk(int threads, int n) { return std::max(1, n / (16 * std::max(threads, 1))); }

// Worker threads kept for one core's lifetime. run() hands [0, n), cut into chunks
// [c * chunk, (c + 1) * chunk), to the caller's thread (index 0) and the workers, which take
// chunks in turn until none are left: each chunk runs exactly once, and a thread that the system
// holds back delays the others by one chunk at most (one that has not started yet by nothing).
class WorkerPool {
 public:
  explicit WorkerPool(int workers) {
    for (int i = 1; i <= workers; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // f(thread, begin, end); `thread` indexes per-thread work buffers (0 ... workers).
  template <class F>
  void run(int n, int chunk, F&& f) {
    const int chunks = (n + chunk - 1) / chunk;
    std::atomic<int> next(0);
    const std::function<void(int)> job = [&](int t) {
      for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
        f(t, c * chunk, std::min(n, (c + 1) * chunk));
      }
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job(0);
    // Every chunk is taken; wait for those still running elsewhere. Workers that have not
    // started see no job any more.
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void loop(int index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (job_ && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      const std::function<void(int)>* job = job_;
      ++active_;
      lock.unlock();
      (*job)(index);
      lock.lock();
      if (--active_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t generation_ = 0;
  int active_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Runs f(thread, begin, end) over [0, n) in chunks (defaultChunk when `chunk` is 0) on `pool`,
// or on the caller's thread alone when `threads` is 1 or the pool is null.
template <class F>
void parallelFor(WorkerPool* pool, int threads, int n, F&& f, int chunk = 0) {
  if (n <= 0) return;
  if (chunk <= 0) chunk = defaultChunk(threads, n);
  const int chunks = (n + chunk - 1) / chunk;
  if (!pool || threads <= 1 || chunks == 1) {
    for (int c = 0; c < chunks; ++c) f(0, c * chunk, std::min(n, (c + 1) * chunk));
    return;
  }
  pool->run(n, chunk, f);
}

}  // namespace sift_internal

// Runs f(thread, begin, end) over [0, n) with `parts` threads of the core's pool (or of the
// workspace's, which it then starts or resizes).
template <class F>
void SIFTppCore::parallel(int parts, int n, F&& f, int chunk) {
  sift_internal::WorkerPool* pool = pool_.get();
  if (workspace_ && parts > 1) {
    // The workspace's pool serves as long as it has the workers this core needs.
    if (!workspace_->pool || workspace_->poolWorkers != threads_ - 1) {
      workspace_->pool.reset();
      workspace_->pool = std::make_unique<sift_internal::WorkerPool>(threads_ - 1);
      workspace_->poolWorkers = threads_ - 1;
    }
    pool = workspace_->pool.get();
  } else if (parts > 1 && !pool) {
    pool_ = std::make_unique<sift_internal::WorkerPool>(threads_ - 1);
    pool = pool_.get();
  }
  sift_internal::parallelFor(pool, std::min(parts, threads_), n, f, chunk);
}
