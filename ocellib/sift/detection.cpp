// Detection: the difference-of-Gaussians stack of each octave, its extrema (every sample that
// passes the threshold and beats its 26 neighbours) and their refinement. The plain form scans
// sample by sample; the fast form splits the stack and the scan by rows across the workers and
// tests eight samples at a time, keeping the candidates in the plain order.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "sift/siftpp_core.h"
#include "sift/siftpp_core_internal.h"

using sift_internal::kParallelSamples;
using sift_internal::load8;
using sift_internal::planeFloats;
using sift_internal::store8;
using sift_internal::useAvx2;

// The 8-float vector helpers are only ever inlined into their callers, so the ABI note about
// passing AVX-sized vectors without AVX enabled does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

__attribute__((target_clones("avx2", "default"))) void subtractRows(float* d, const float* b,
                                                                    const float* a, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store8(d + i, load8(b + i) - load8(a + i));
  for (; i < n; ++i) d[i] = b[i] - a[i];
}

// Whether sample x of DoG level plane c passes the threshold and beats all 26 neighbours (in
// the planes below and above, w wide).
inline bool isExtremum(const float* const planes[3], int w, int x, float tlow) {
  const float v = planes[1][x];
  if (v >= tlow) {
    for (int k = 0; k < 3; ++k) {
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          if (k == 1 && j == 0 && i == 0) continue;
          if (!(v > planes[k][j * w + x + i])) return false;
        }
      }
    }
    return true;
  }
  if (v <= -tlow) {
    for (int k = 0; k < 3; ++k) {
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          if (k == 1 && j == 0 && i == 0) continue;
          if (!(v < planes[k][j * w + x + i])) return false;
        }
      }
    }
    return true;
  }
  return false;
}

void pushCandidate(std::vector<SIFTppCore::Keypoint>* out, int x, int y, int s) {
  SIFTppCore::Keypoint k;
  k.ix = x;
  k.iy = y;
  k.is = s;
  out->push_back(k);
}

// Candidates of one DoG row: samples x = 1 ... w - 2 of row y of level plane `c` (with the
// planes below and above), in column order.
void scanRowScalar(const float* below, const float* c, const float* above, int w, float tlow, int y,
                   int s, std::vector<SIFTppCore::Keypoint>* out) {
  const float* const planes[3] = {below, c, above};
  for (int x = 1; x <= w - 2; ++x) {
    if (isExtremum(planes, w, x, tlow)) pushCandidate(out, x, y, s);
  }
}

// Eight samples at a time: "beats all 26 neighbours" is "beyond their maximum (minimum)".
__attribute__((target("avx2"))) void scanRowAvx2(const float* below, const float* c,
                                                 const float* above, int w, float tlow, int y,
                                                 int s, std::vector<SIFTppCore::Keypoint>* out) {
  const float* const planes[3] = {below, c, above};
  const __m256 hi = _mm256_set1_ps(tlow);
  const __m256 lo = _mm256_set1_ps(-tlow);
  int x = 1;
  for (; x + 8 <= w - 1; x += 8) {
    const __m256 v = _mm256_loadu_ps(c + x);
    const __m256 pass = _mm256_cmp_ps(v, hi, _CMP_GE_OQ);
    const __m256 low = _mm256_andnot_ps(pass, _mm256_cmp_ps(v, lo, _CMP_LE_OQ));
    if (!_mm256_movemask_ps(_mm256_or_ps(pass, low))) continue;
    // The eight neighbours in the same level first: most samples lose to one of them, and a
    // block where all do skips the two other levels.
    __m256 mx = _mm256_loadu_ps(c + x - 1);
    __m256 mn = mx;
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        if (j == 0 && i <= 0) continue;
        const __m256 n = _mm256_loadu_ps(c + j * w + x + i);
        mx = _mm256_max_ps(mx, n);
        mn = _mm256_min_ps(mn, n);
      }
    }
    const __m256 up = _mm256_and_ps(pass, _mm256_cmp_ps(v, mx, _CMP_GT_OQ));
    const __m256 down = _mm256_and_ps(low, _mm256_cmp_ps(v, mn, _CMP_LT_OQ));
    if (!_mm256_movemask_ps(_mm256_or_ps(up, down))) continue;
    for (int k = 0; k < 3; k += 2) {
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          const __m256 n = _mm256_loadu_ps(planes[k] + j * w + x + i);
          mx = _mm256_max_ps(mx, n);
          mn = _mm256_min_ps(mn, n);
        }
      }
    }
    int mask =
        _mm256_movemask_ps(_mm256_or_ps(_mm256_and_ps(up, _mm256_cmp_ps(v, mx, _CMP_GT_OQ)),
                                        _mm256_and_ps(down, _mm256_cmp_ps(v, mn, _CMP_LT_OQ))));
    while (mask) {
      const int l = __builtin_ctz(mask);
      mask &= mask - 1;
      pushCandidate(out, x + l, y, s);
    }
  }
  for (; x <= w - 2; ++x) {
    if (isExtremum(planes, w, x, tlow)) pushCandidate(out, x, y, s);
  }
}

}  // namespace

void SIFTppCore::detect(float threshold, float edgeThreshold) {
  keypoints.clear();
  for (int o = omin_; o < omin_ + O_; ++o) {
    if (straightforward_) {
      detectOctaveStraight(o, threshold, edgeThreshold);
    } else {
      detectOctaveFast(o, threshold, edgeThreshold);
    }
    if (verbose_) {
      printf("[sift]   keypoints.size() = %d  octave=%d  after\n",
             static_cast<int>(keypoints.size()), o);
    }
  }
  if (verbose_) {
    printf("[sift]   keypoints.size() = %d  final\n", static_cast<int>(keypoints.size()));
  }
}

void SIFTppCore::buildDoG(int o) {
  const size_t n = planeFloats(octaveWidth(o), octaveHeight(o));
  for (int s = smin_; s < smax_; ++s) {
    const float* a = level(o, s);
    const float* b = level(o, s + 1);
    float* d = scratch_ + static_cast<size_t>(s - smin_) * n;
    for (size_t i = 0; i < n; ++i) d[i] = b[i] - a[i];
  }
  hasGradients_ = false;
}

void SIFTppCore::detectOctaveStraight(int o, float threshold, float edgeThreshold) {
  const int w = octaveWidth(o);
  const int h = octaveHeight(o);
  buildDoG(o);
  const size_t plane = planeFloats(w, h);
  const size_t first = keypoints.size();
  const float tlow = 0.8f * threshold;
  for (int s = smin_ + 1; s <= smax_ - 2; ++s) {
    const float* d = scratch_ + static_cast<size_t>(s - smin_) * plane;
    for (int y = 1; y <= h - 2; ++y) {
      for (int x = 1; x <= w - 2; ++x) {
        const float* pt = d + static_cast<size_t>(y) * w + x;
        const float v = *pt;
        bool extremum = false;
        if (v >= tlow) {
          extremum = true;
          for (int k = -1; k <= 1 && extremum; ++k) {
            for (int j = -1; j <= 1 && extremum; ++j) {
              for (int i = -1; i <= 1; ++i) {
                if (i == 0 && j == 0 && k == 0) continue;
                if (!(v >
                      pt[static_cast<ptrdiff_t>(k) * static_cast<ptrdiff_t>(plane) + j * w + i])) {
                  extremum = false;
                  break;
                }
              }
            }
          }
        } else if (v <= -tlow) {
          extremum = true;
          for (int k = -1; k <= 1 && extremum; ++k) {
            for (int j = -1; j <= 1 && extremum; ++j) {
              for (int i = -1; i <= 1; ++i) {
                if (i == 0 && j == 0 && k == 0) continue;
                if (!(v <
                      pt[static_cast<ptrdiff_t>(k) * static_cast<ptrdiff_t>(plane) + j * w + i])) {
                  extremum = false;
                  break;
                }
              }
            }
          }
        }
        if (extremum) {
          Keypoint k;
          k.ix = x;
          k.iy = y;
          k.is = s;
          keypoints.push_back(k);
        }
      }
    }
  }
  // Refine in place: accepted keypoints move forward, keeping their order.
  size_t out = first;
  for (size_t i = first; i < keypoints.size(); ++i) {
    Keypoint k = keypoints[i];
    if (refineInOctave(o, threshold, edgeThreshold, &k)) keypoints[out++] = k;
  }
  keypoints.resize(out);
}

void SIFTppCore::detectOctaveFast(int o, float threshold, float edgeThreshold) {
  const int w = octaveWidth(o);
  const int h = octaveHeight(o);
  const size_t plane = planeFloats(w, h);
  const int parts = plane >= kParallelSamples ? threads_ : 1;
  // DoG stack, split by rows.
  const int nd = smax_ - smin_;
  parallel(parts, nd * h, [&](int, int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const int s = smin_ + r / h;
      const size_t off = static_cast<size_t>(r % h) * w;
      subtractRows(scratch_ + static_cast<size_t>(s - smin_) * plane + off, level(o, s + 1) + off,
                   level(o, s) + off, static_cast<size_t>(w));
    }
  });
  hasGradients_ = false;
  if (w < 3 || h < 3) return;

  // Candidates and their refinement, split by (level, row) in candidate order; each chunk keeps
  // its accepted keypoints in order and the chunks are joined in order.
  const float tlow = 0.8f * threshold;
  const int rowsPerLevel = h - 2;
  const int nrows = (smax_ - 2 - smin_) * rowsPerLevel;
  // One output list per chunk of rows, joined in chunk order.
  const int chunk = std::max(1, std::min(rowsPerLevel, sift_internal::defaultChunk(parts, nrows)));
  const int chunks = (nrows + chunk - 1) / chunk;
  if (static_cast<int>(partial_.size()) < chunks) partial_.resize(chunks);
  parallel(
      parts, nrows,
      [&](int, int r0, int r1) {
        std::vector<Keypoint>& out = partial_[r0 / chunk];
        out.clear();
        for (int r = r0; r < r1; ++r) {
          const int s = smin_ + 1 + r / rowsPerLevel;
          const int y = 1 + r % rowsPerLevel;
          const float* c =
              scratch_ + static_cast<size_t>(s - smin_) * plane + static_cast<size_t>(y) * w;
          if (useAvx2) {
            scanRowAvx2(c - plane, c, c + plane, w, tlow, y, s, &out);
          } else {
            scanRowScalar(c - plane, c, c + plane, w, tlow, y, s, &out);
          }
        }
        size_t kept = 0;
        for (size_t i = 0; i < out.size(); ++i) {
          Keypoint k = out[i];
          if (refineInOctave(o, threshold, edgeThreshold, &k)) out[kept++] = k;
        }
        out.resize(kept);
      },
      chunk);
  for (int c = 0; c < chunks; ++c) {
    keypoints.insert(keypoints.end(), partial_[c].begin(), partial_[c].end());
  }
}

bool SIFTppCore::refineInOctave(int o, float threshold, float edgeThreshold, Keypoint* k) const {
  if (!refineCandidate(scratch_, octaveWidth(o), octaveHeight(o), smin_, smax_, threshold,
                       edgeThreshold, k)) {
    return false;
  }
  const float p = samplingPeriod(o);
  k->octave = o;
  k->x = k->x * p;
  k->y = k->y * p;
  k->sigma = sigmaOf(o, k->s);
  return true;
}

bool SIFTppCore::refineCandidate(const float* dog, int w, int h, int smin, int smax,
                                 float threshold, float edgeThreshold, Keypoint* k) {
  const size_t plane = planeFloats(w, h);
  auto at = [&](int x, int y, int s) {
    return dog[static_cast<size_t>(s - smin) * plane + static_cast<size_t>(y) * w + x];
  };
  int x = k->ix;
  int y = k->iy;
  const int s = k->is;
  int dx = 0;
  int dy = 0;
  float Dx = 0, Dy = 0, Ds = 0, Dxx = 0, Dyy = 0, Dxy = 0;
  float b[3] = {0.0f, 0.0f, 0.0f};
  for (int iter = 0; iter < 5; ++iter) {
    x += dx;
    y += dy;
    const float v = at(x, y, s);
    Dx = (at(x + 1, y, s) - at(x - 1, y, s)) / 2.0f;
    Dy = (at(x, y + 1, s) - at(x, y - 1, s)) / 2.0f;
    Ds = (at(x, y, s + 1) - at(x, y, s - 1)) / 2.0f;
    Dxx = at(x + 1, y, s) + at(x - 1, y, s) - 2.0f * v;
    Dyy = at(x, y + 1, s) + at(x, y - 1, s) - 2.0f * v;
    const float Dss = at(x, y, s + 1) + at(x, y, s - 1) - 2.0f * v;
    Dxy = (at(x + 1, y + 1, s) + at(x - 1, y - 1, s) - at(x - 1, y + 1, s) - at(x + 1, y - 1, s)) /
          4.0f;
    const float Dxs =
        (at(x + 1, y, s + 1) + at(x - 1, y, s - 1) - at(x - 1, y, s + 1) - at(x + 1, y, s - 1)) /
        4.0f;
    const float Dys =
        (at(x, y + 1, s + 1) + at(x, y - 1, s - 1) - at(x, y - 1, s + 1) - at(x, y + 1, s - 1)) /
        4.0f;
    const float A[9] = {Dxx, Dxy, Dxs, Dxy, Dyy, Dys, Dxs, Dys, Dss};
    const float c[3] = {-Dx, -Dy, -Ds};
    solve3(A, c, b);
    dx = (b[0] > 0.6f && x < w - 2) ? 1 : (b[0] < -0.6f && x > 1) ? -1 : 0;
    dy = (b[1] > 0.6f && y < h - 2) ? 1 : (b[1] < -0.6f && y > 1) ? -1 : 0;
    if (dx == 0 && dy == 0) break;
  }
  const float val = at(x, y, s) + 0.5f * (Dx * b[0] + Dy * b[1] + Ds * b[2]);
  const float score = (Dxx + Dyy) * (Dxx + Dyy) / (Dxx * Dyy - Dxy * Dxy);
  const float xn = static_cast<float>(x) + b[0];
  const float yn = static_cast<float>(y) + b[1];
  const float sn = static_cast<float>(s) + b[2];
  const bool accept = std::fabs(val) > threshold &&
                      score < (edgeThreshold + 1.0f) * (edgeThreshold + 1.0f) / edgeThreshold &&
                      score >= 0.0f && std::fabs(b[0]) < 1.5f && std::fabs(b[1]) < 1.5f &&
                      std::fabs(b[2]) < 1.5f && xn >= 0.0f && xn <= static_cast<float>(w - 1) &&
                      yn >= 0.0f && yn <= static_cast<float>(h - 1) &&
                      sn >= static_cast<float>(smin) && sn <= static_cast<float>(smax);
  if (!accept) return false;
  k->ix = x;
  k->iy = y;
  k->is = s;
  k->x = xn;
  k->y = yn;
  k->s = sn;
  return true;
}

void SIFTppCore::solve3(const float Ain[9], const float c[3], float b[3]) {
  float A[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) A[i][j] = Ain[3 * i + j];
    A[i][3] = c[i];
  }
  for (int j = 0; j < 3; ++j) {
    float maxAbs = 0.0f;
    int pivot = j;
    for (int i = j; i < 3; ++i) {
      if (std::fabs(A[i][j]) > maxAbs) {
        maxAbs = std::fabs(A[i][j]);
        pivot = i;
      }
    }
    if (maxAbs < 1e-10f) {
      b[0] = b[1] = b[2] = 0.0f;
      return;
    }
    for (int jj = j; jj < 4; ++jj) std::swap(A[j][jj], A[pivot][jj]);
    const float p = A[j][j];
    for (int jj = j; jj < 4; ++jj) A[j][jj] /= p;
    for (int i = j + 1; i < 3; ++i) {
      const float f = A[i][j];
      for (int jj = j; jj < 4; ++jj) A[i][jj] -= f * A[j][jj];
    }
  }
  for (int i = 2; i >= 0; --i) {
    float v = A[i][3];
    for (int k = i + 1; k < 3; ++k) v -= A[i][k] * b[k];
    b[i] = v;
  }
}
