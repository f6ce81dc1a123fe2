// SIFTppCore: the Gaussian scale space of one PIXEL_FLOAT image, its keypoints (difference of
// Gaussians extrema, refined), their orientations and descriptors. Built for one extraction and
// then discarded; it owns every buffer it uses, except those of a workspace it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sift_internal {
class WorkerPool;
}

// Memory and worker threads that a series of extractions can share: the scale-space block of
// the last extraction (kept, so that the next one of the same or a smaller size neither maps
// nor faults in fresh pages) and the worker pool. Cores built with a workspace use and grow it
// and never free it; it frees both when destroyed. One core at a time may use a workspace.
struct SIFTppWorkspace {
  SIFTppWorkspace();
  ~SIFTppWorkspace();
  SIFTppWorkspace(const SIFTppWorkspace&) = delete;
  SIFTppWorkspace& operator=(const SIFTppWorkspace&) = delete;
  // Frees the block (the pool stays).
  void release();

  float* arena = nullptr;
  size_t bytes = 0;
  std::unique_ptr<sift_internal::WorkerPool> pool;
  int poolWorkers = 0;
};

class SIFTppCore {
 public:
  struct Keypoint {
    int32_t octave = 0;
    int32_t ix = 0;   // integer sample column in the octave
    int32_t iy = 0;   // integer sample row in the octave
    int32_t is = 0;   // integer level of the DoG extremum
    float x = 0;      // refined column in input-image pixels
    float y = 0;      // refined row in input-image pixels
    float s = 0;      // refined fractional level
    float sigma = 0;  // scale in input-image pixels
  };

  // Builds the whole scale space. `pixels` (width x height floats) is only read here.
  // `straightforward` selects the plain single-threaded code; `threads` (0 = one per core) is
  // the number of workers of the optimised code. Both paths give bit-identical results.
  SIFTppCore(const float* pixels, int width, int height, float sigman, float sigma0, int O, int S,
             int omin, int smin, int smax, bool verbose, bool straightforward = false,
             int threads = 0, SIFTppWorkspace* workspace = nullptr);
  ~SIFTppCore();
  SIFTppCore(const SIFTppCore&) = delete;
  SIFTppCore& operator=(const SIFTppCore&) = delete;

  int octaveWidth(int o) const;
  int octaveHeight(int o) const;
  float samplingPeriod(int o) const;
  float* level(int o, int s) const;
  float sigmaOf(int o, float s) const;

  // Separable Gaussian with edge replication; `dst` may equal `src`. `scratch` holds
  // width x height floats.
  void gaussianSmooth(float* dst, float* scratch, const float* src, int width, int height,
                      float sigma);

  // Fills `keypoints` with the refined extrema of the difference of Gaussians.
  void detect(float threshold, float edgeThreshold);

  // Up to four dominant orientations of `k` into `angles`; returns their number.
  int orientations(Keypoint k, float angles[4]);
  // 128-element descriptor of `k` at orientation `angle`; writes nothing when `k` is out of
  // bounds.
  void describe(Keypoint k, float angle, float* descriptor);

  // Orientations and descriptors of every keypoint with keep[i] != 0 (all when `keep` is null),
  // in keypoint order, written as SIFTpp feature rows (x, y, scale, orientation, descriptor,
  // every other field 0) into the malloc'ed block *rows of *capacity rows (null and 0 for none),
  // which grows when needed; what the block held before does not matter. Returns the number of
  // rows written. Same rows as orientations() and describe() called in order, computed with the
  // optimised code.
  int extractFeatures(const uint8_t* keep, float** rows, int* capacity);
  // Grows a block of feature rows to hold `needed` rows (at least doubling it); the new rows
  // are not cleared. False, with the block unchanged, when memory runs out.
  static bool growRows(float** rows, int* capacity, int needed);
  // Writes one feature row: position and scale from k, the orientation, zeros in the fields
  // extraction leaves unused; the descriptor is written separately.
  static void startRow(float* f, const Keypoint& k, float angle);

  void setNormalize(bool on) { normalize_ = on; }
  void setMagnification(float m) { magnification_ = m; }

  std::vector<Keypoint> keypoints;

  // Parameters and derived values, for the front end's trace and for tests.
  float sigman() const { return sigman_; }
  float sigma0() const { return sigma0_; }
  float sigmak() const { return sigmak_; }
  float dsigma0() const { return dsigma0_; }
  int numOctaves() const { return O_; }
  int firstOctave() const { return omin_; }
  int numLevels() const { return S_; }
  int smin() const { return smin_; }
  int smax() const { return smax_; }
  // Sigma of the base smoothing, 0 when none was needed.
  float baseSmoothing() const { return baseSigma_; }
  // Sigma of the step that builds level s from level s - 1.
  float levelStep(int s) const;
  size_t scratchFloats() const { return scratchSize_; }

  // The refinement of one candidate on a DoG stack of planes of w x h (plane index s - smin).
  // Returns true and fills the keypoint's fields (octave, position, level, sigma are left to the
  // caller: x, y, s hold octave-sample coordinates) when accepted. Exposed for tests.
  static bool refineCandidate(const float* dog, int w, int h, int smin, int smax, float threshold,
                              float edgeThreshold, Keypoint* k);
  // refineCandidate on the DoG stack of octave o (in the scratch buffer), then the keypoint's
  // octave, position in input-image pixels and scale; false for a rejected candidate.
  bool refineInOctave(int o, float threshold, float edgeThreshold, Keypoint* k) const;
  // Solves A b = c for a symmetric 3x3 A by Gaussian elimination with partial pivoting; b is
  // zero when a pivot falls below 1e-10.
  static void solve3(const float A[9], const float c[3], float b[3]);

 private:
  // Scale space (scale_space.cpp).
  void buildScaleSpace(const float* pixels);
  // The 2x upsampling of the base level, rows split across the workers.
  void upsampleFast(float* dst, const float* src, int w, int h);
  void smoothFast(float* dst, float* scratch, const float* src, int width, int height, float sigma,
                  int W);
  void ensureTaps(float sigma, int W);
  // Detection (detection.cpp).
  void buildDoG(int o);
  void detectOctaveStraight(int o, float threshold, float edgeThreshold);
  void detectOctaveFast(int o, float threshold, float edgeThreshold);
  // Gradients (gradients.cpp).
  void gradientPlanes(int o);
  void gradientRows(int o, int s, int y0, int y1, int x0, int x1);
  // Where the gradient plane (modulus, angle pairs) of level s of octave o lives for
  // gradientPlanes and the per-keypoint operations: in the scratch buffer when it holds all
  // levels, otherwise (the optimised path keeps one level there) in a block of its own.
  float* gradientPlane(int o, int s);
  // Orientations and descriptors (descriptors.cpp).
  int extractFeaturesFast(const uint8_t* keep, float** rows, int* capacity);
  bool outOfBounds(const Keypoint& k, int* xi, int* yi) const;
  // Runs f(thread, begin, end) over [0, n) with `parts` threads of the core's pool (defined in
  // siftpp_core_internal.h).
  template <class F>
  void parallel(int parts, int n, F&& f, int chunk = 0);

  int width_;
  int height_;
  float sigman_;
  float sigma0_;
  int O_;
  int S_;
  int omin_;
  int smin_;
  int smax_;
  bool verbose_;
  bool straightforward_;
  int threads_;

  float sigmak_ = 0;
  float dsigma0_ = 0;
  float baseSigma_ = 0;
  float magnification_ = 3.0f;
  bool normalize_ = true;

  float* arena_ = nullptr;  // octave blocks and scratch buffer, one allocation
  size_t arenaBytes_ = 0;
  std::vector<float*> octaves_;  // first plane of each octave, inside the arena
  float* scratch_ = nullptr;
  size_t scratchSize_ = 0;
  bool hasGradients_ = false;
  int gradientOctave_ = 0;
  std::vector<float> taps_;
  std::vector<float> ownGradients_;  // gradient planes that do not fit the scratch buffer
  // Optimised path: per worker, the blocks of the current level's gradient plane its windows
  // reach (1: needed); per-thread work buffers and per-chunk keypoint lists; all kept for the
  // core's lifetime.
  std::vector<std::vector<uint8_t>> tilesNeeded_;
  std::vector<std::vector<float>> work_;
  std::vector<std::vector<const float*>> rowPtrs_;
  std::vector<std::vector<Keypoint>> partial_;
  std::unique_ptr<sift_internal::WorkerPool> pool_;  // started on first use
  SIFTppWorkspace* workspace_ = nullptr;             // when set, holds the arena and the pool
};
