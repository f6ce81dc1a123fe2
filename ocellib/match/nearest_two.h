// The quadratic part of matching: for each reference feature, the nearest and second-nearest
// scene feature by squared descriptor distance, and the distances of the guided search's
// candidates. Every distance is summed in double precision in index order, whatever the kernel,
// so each is bit for bit the one of descriptorDistance(). The public functions serve both
// estimators; the match_internal kernels serve the classic matcher's stages.
#pragma once

#include <cstdint>
#include <vector>

#include "match/matcher_internal.h"
#include "sift/siftpp.h"

// Squared descriptor distance, summed in double precision in index order.
double descriptorDistance(const float* a, const float* b);

// The nearest and second-nearest scene feature of one reference feature: squared distances
// rounded to single precision, scene -1 when the scene list is empty.
struct NearestMatch {
  int32_t scene = -1;
  float best = 1000000.0f;
  float second = 1000000.0f;
};
// Nearest two for every reference feature of ref in scene (one entry per reference feature):
// `plain` one distance at a time on the caller's thread, otherwise the widest vector kernel on
// up to two threads (`threads` 1: the caller's alone). False, out emptied, when a list is
// missing or empty.
bool nearestTwo(const SIFTpp* ref, const SIFTpp* scene, int threads, bool plain,
                std::vector<NearestMatch>* out);

// Diagnostics: pins the vector width of the nearest-two kernel for the whole process (0 plain,
// 1 AVX2, 2 AVX-512; -1 or a width the processor lacks: the widest available) and returns the
// width now in use. Every width gives the same results.
int selectDistanceKernel(int level);

namespace match_internal {

struct NearestTwo {
  float best = 1000000.0f;
  float second = 1000000.0f;
  int32_t index = -1;
};

// Nearest two scene features of every reference feature into *out (nRef entries). `plain`: one
// distance at a time on the caller's thread; otherwise several scene features per pass with the
// widest vector kernel selected, on up to two threads (`threads` 1: the caller's alone). `table`,
// when not null, receives every distance (nRef rows of nScene).
void nearestAll(const SIFTpp* ref, const SIFTpp* scene, bool plain, int threads,
                std::vector<NearestTwo>* out, double* table);

// Distances of the guided-search candidates to r, four at a time so that the four sums run
// side by side. Every sum is summed in index order as in descriptorDistance(); a partial sum
// never decreases, so once all four exceed the acceptance bound kGuidedBound their remaining
// terms cannot bring them back and the partial sums (above the bound) are reported instead.
__attribute__((always_inline)) inline void guidedDistances(const float* r,
                                                           const float* const* candidates, int n,
                                                           double* out) {
  const float* rd = r + FEATURE_DESCRIPTOR;
  int c = 0;
  for (; c + 4 <= n; c += 4) {
    const float* d0 = candidates[c] + FEATURE_DESCRIPTOR;
    const float* d1 = candidates[c + 1] + FEATURE_DESCRIPTOR;
    const float* d2 = candidates[c + 2] + FEATURE_DESCRIPTOR;
    const float* d3 = candidates[c + 3] + FEATURE_DESCRIPTOR;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i0 = 0; i0 < kDescriptorLength; i0 += 16) {
      for (int i = i0; i < i0 + 16; ++i) {
        const double e0 = static_cast<double>(rd[i] - d0[i]);
        const double e1 = static_cast<double>(rd[i] - d1[i]);
        const double e2 = static_cast<double>(rd[i] - d2[i]);
        const double e3 = static_cast<double>(rd[i] - d3[i]);
        s0 += e0 * e0;
        s1 += e1 * e1;
        s2 += e2 * e2;
        s3 += e3 * e3;
      }
      if (s0 > kGuidedBound && s1 > kGuidedBound && s2 > kGuidedBound && s3 > kGuidedBound) break;
    }
    out[c] = s0;
    out[c + 1] = s1;
    out[c + 2] = s2;
    out[c + 3] = s3;
  }
  for (; c < n; ++c) {
    const float* d = candidates[c] + FEATURE_DESCRIPTOR;
    double sum = 0.0;
    for (int i0 = 0; i0 < kDescriptorLength; i0 += 16) {
      for (int i = i0; i < i0 + 16; ++i) {
        const double e = static_cast<double>(rd[i] - d[i]);
        sum += e * e;
      }
      if (sum > kGuidedBound) break;
    }
    out[c] = sum;
  }
}

}  // namespace match_internal
