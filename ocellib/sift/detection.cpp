// Detection: the difference-of-Gaussians stack of each octave, its extrema (every sample that
// passes the threshold and beats its 26 neighbours) and their refinement. The plain form stores
// the stack and scans it sample by sample; the fast form computes the differences from the
// levels where it reads them (the same subtractions), splits the scan by rows across the workers
// and tests eight samples at a time, keeping the candidates in the plain order.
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

void pushCandidate(std::vector<SIFTppCore::Keypoint>* out, int x, int y, int s) {
  SIFTppCore::Keypoint k;
  k.ix = x;
  k.iy = y;
  k.is = s;
  out->push_back(k);
}

__attribute__((target_clones("avx2", "default"))) void subtractRows(float* d, const float* b,
                                                                    const float* a, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store8(d + i, load8(b + i) - load8(a + i));
  for (; i < n; ++i) d[i] = b[i] - a[i];
}

// Rows of three DoG levels around row y of D(s): d[k][j] is row y - 1 + j of D(s - 1 + k).
typedef const float* const DogRows[3][3];

// Whether sample x passes the threshold and beats all 26 neighbours.
inline bool isExtremum(DogRows d, int x, float tlow) {
  const float v = d[1][1][x];
  if (v >= tlow) {
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) {
        for (int i = -1; i <= 1; ++i) {
          if (k == 1 && j == 1 && i == 0) continue;
          if (!(v > d[k][j][x + i])) return false;
        }
      }
    }
    return true;
  }
  if (v <= -tlow) {
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) {
        for (int i = -1; i <= 1; ++i) {
          if (k == 1 && j == 1 && i == 0) continue;
          if (!(v < d[k][j][x + i])) return false;
        }
      }
    }
    return true;
  }
  return false;
}

// Candidates of row y of D(s): samples x = 1 ... w - 2 in column order.
void scanRowScalar(DogRows d, int w, float tlow, int y, int s,
                   std::vector<SIFTppCore::Keypoint>* out) {
  for (int x = 1; x <= w - 2; ++x) {
    if (isExtremum(d, x, tlow)) pushCandidate(out, x, y, s);
  }
}

// Eight samples at a time: "beats all 26 neighbours" is "beyond their maximum (minimum)".
__attribute__((target("avx2"))) void scanRowAvx2(DogRows d, int w, float tlow, int y, int s,
                                                 std::vector<SIFTppCore::Keypoint>* out) {
  const __m256 hi = _mm256_set1_ps(tlow);
  const __m256 lo = _mm256_set1_ps(-tlow);
  int x = 1;
  for (; x + 8 <= w - 1; x += 8) {
    const __m256 v = _mm256_loadu_ps(d[1][1] + x);
    const __m256 pass = _mm256_cmp_ps(v, hi, _CMP_GE_OQ);
    const __m256 low = _mm256_andnot_ps(pass, _mm256_cmp_ps(v, lo, _CMP_LE_OQ));
    if (!_mm256_movemask_ps(_mm256_or_ps(pass, low))) continue;
    // The eight neighbours in the same level first: most samples lose to one of them, and a
    // block where all do skips the two other levels.
    __m256 mx = _mm256_loadu_ps(d[1][1] + x - 1);
    __m256 mn = mx;
    for (int j = 0; j < 3; ++j) {
      for (int i = -1; i <= 1; ++i) {
        if (j == 1 && i <= 0) continue;
        const __m256 n = _mm256_loadu_ps(d[1][j] + x + i);
        mx = _mm256_max_ps(mx, n);
        mn = _mm256_min_ps(mn, n);
      }
    }
    const __m256 up = _mm256_and_ps(pass, _mm256_cmp_ps(v, mx, _CMP_GT_OQ));
    const __m256 down = _mm256_and_ps(low, _mm256_cmp_ps(v, mn, _CMP_LT_OQ));
    if (!_mm256_movemask_ps(_mm256_or_ps(up, down))) continue;
    for (int k = 0; k < 3; k += 2) {
      for (int j = 0; j < 3; ++j) {
        for (int i = -1; i <= 1; ++i) {
          const __m256 n = _mm256_loadu_ps(d[k][j] + x + i);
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
    if (isExtremum(d, x, tlow)) pushCandidate(out, x, y, s);
  }
}

// The refinement of one candidate, reading the difference of Gaussians through at(x, y, s).
template <class At>
bool refineWith(const At& at, int w, int h, int smin, int smax, float threshold,
                float edgeThreshold, SIFTppCore::Keypoint* k) {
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
    SIFTppCore::solve3(A, c, b);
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
  if (w < 3 || h < 3) return;
  // No DoG stack is stored: the scan computes three rows of each level at a time, and the
  // refinement the samples it reads, with the stack's subtraction D(s) = L(s + 1) - L(s).
  std::vector<const float*> levels(smax_ - smin_ + 1);
  for (int s = smin_; s <= smax_; ++s) levels[s - smin_] = level(o, s);
  auto at = [&](int x, int y, int s) {
    const size_t i = static_cast<size_t>(y) * w + x;
    return levels[s + 1 - smin_][i] - levels[s - smin_][i];
  };
  const float p = samplingPeriod(o);
  // Candidates and their refinement, rows split across the workers; each row is scanned in
  // every level while its differences are at hand. Each (chunk, level) keeps its accepted
  // keypoints in order, and the lists are joined level by level, chunk by chunk: the candidate
  // order of the plain scan.
  const float tlow = 0.8f * threshold;
  const int scanLevels = smax_ - 2 - smin_;
  const int rows = h - 2;
  const int chunk = sift_internal::defaultChunk(parts, rows);
  const int chunks = (rows + chunk - 1) / chunk;
  if (static_cast<int>(partial_.size()) < chunks * scanLevels) {
    partial_.resize(chunks * scanLevels);
  }
  // Three rows of each DoG level per worker, in turn: row y of level s in slot y mod 3.
  const int dogLevels = smax_ - smin_;
  const size_t ringFloats = 3 * static_cast<size_t>(dogLevels) * w;
  if (static_cast<int>(work_.size()) < parts) work_.resize(parts);
  for (int t = 0; t < parts; ++t) {
    if (work_[t].size() < ringFloats) work_[t].resize(ringFloats);
  }
  parallel(
      parts, rows,
      [&](int part, int r0, int r1) {
        std::vector<Keypoint>* out = &partial_[static_cast<size_t>(r0 / chunk) * scanLevels];
        for (int l = 0; l < scanLevels; ++l) out[l].clear();
        float* ring = work_[part].data();
        auto dogRow = [&](int s, int y) {
          return ring + (static_cast<size_t>(s - smin_) * 3 + y % 3) * w;
        };
        auto fill = [&](int y) {
          const size_t row = static_cast<size_t>(y) * w;
          for (int s = smin_; s < smax_; ++s) {
            subtractRows(dogRow(s, y), levels[s + 1 - smin_] + row, levels[s - smin_] + row,
                         static_cast<size_t>(w));
          }
        };
        fill(r0);
        fill(r0 + 1);
        for (int y = 1 + r0; y < 1 + r1; ++y) {
          fill(y + 1);
          for (int l = 0; l < scanLevels; ++l) {
            const int s = smin_ + 1 + l;
            const float* const d[3][3] = {
                {dogRow(s - 1, y - 1), dogRow(s - 1, y), dogRow(s - 1, y + 1)},
                {dogRow(s, y - 1), dogRow(s, y), dogRow(s, y + 1)},
                {dogRow(s + 1, y - 1), dogRow(s + 1, y), dogRow(s + 1, y + 1)}};
            const size_t from = out[l].size();
            if (useAvx2) {
              scanRowAvx2(d, w, tlow, y, s, &out[l]);
            } else {
              scanRowScalar(d, w, tlow, y, s, &out[l]);
            }
            // The row's candidates are refined at once, while the levels around them are in
            // the cache; accepted ones close up, keeping their order.
            size_t kept = from;
            for (size_t i = from; i < out[l].size(); ++i) {
              Keypoint k = out[l][i];
              if (!refineWith(at, w, h, smin_, smax_, threshold, edgeThreshold, &k)) continue;
              k.octave = o;
              k.x = k.x * p;
              k.y = k.y * p;
              k.sigma = sigmaOf(o, k.s);
              out[l][kept++] = k;
            }
            out[l].resize(kept);
          }
        }
      },
      chunk);
  for (int l = 0; l < scanLevels; ++l) {
    for (int c = 0; c < chunks; ++c) {
      const std::vector<Keypoint>& list = partial_[static_cast<size_t>(c) * scanLevels + l];
      keypoints.insert(keypoints.end(), list.begin(), list.end());
    }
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
  return refineWith(at, w, h, smin, smax, threshold, edgeThreshold, k);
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
