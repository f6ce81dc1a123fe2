// The feature grid of the guided search: the feature map (one cell per scene pixel heading a
// list of the features in it), the jump tables that let the ring walk skip empty runs of cells,
// the ring walk that gathers candidates around a predicted position, and the choice among them.
// The plain form walks cell by cell and reads the feature rows; the fast form jumps over empty
// cells and reads compact copies; both gather the same candidates in the same order.
#include <algorithm>
#include <cmath>
#include <new>

#include "classic/sift_matcher.h"
#include "match/matcher_internal.h"
#include "match/nearest_two.h"
#include "sift/siftpp.h"

using match_internal::follow;
using match_internal::guidedDistances;
using match_internal::indexOf;
using match_internal::kGuidedBound;
using match_internal::kPi;
using match_internal::rowOf;
using match_internal::truncCoordinate;

void SIFTMatcher::buildFeatureMap() {
  const int32_t W = scene->image.width;
  const int32_t H = scene->image.height;
  if (fmap.data != nullptr && fmap.width == W && fmap.height == H &&
      fmap.type == PXT::PIXEL_VOIDP) {
    fmap.fill(0);
  } else {
    fmap.release();
    fmap.create(W, H, PXT::PIXEL_VOIDP, true);
  }
  uint32_t* cells = reinterpret_cast<uint32_t*>(fmap.data);
  const int64_t cellCount = fmap.data ? static_cast<int64_t>(W) * H : 0;
  for (int32_t i = 0; i < scene->features.height; ++i) {
    float* s = rowOf(scene, i);
    clearFeatureLink(s, FEATURE_NEXT);
    int64_t x, y;
    if (!truncCoordinate(s[FEATURE_X], &x) || !truncCoordinate(s[FEATURE_Y], &y)) continue;
    // Same cell addressing as the search; a feature outside the map stays out of it rather
    // than being written past its end.
    const int64_t cell = y * W + x;
    if (cell < 0 || cell >= cellCount) continue;
    if (cells[cell] != 0) setFeatureLink(s, FEATURE_NEXT, static_cast<int32_t>(cells[cell] - 1));
    cells[cell] = static_cast<uint32_t>(i) + 1;
  }
  buildJumpTables();
  compactValid_ = false;
  if (!straightforward) {
    const int32_t n = scene->features.height;
    try {
      sceneNext_.resize(n);
      sceneOrientation_.resize(n);
      sceneScale_.resize(n);
    } catch (const std::bad_alloc&) {
      return;  // the search reads the rows
    }
    for (int32_t i = 0; i < n; ++i) {
      const float* f = rowOf(scene, i);
      sceneNext_[i] = featureLink(f, FEATURE_NEXT);
      sceneOrientation_[i] = f[FEATURE_ORIENTATION];
      sceneScale_[i] = f[FEATURE_SCALE];
    }
    compactValid_ = true;
  }
}

void SIFTMatcher::buildJumpTables() {
  jumpTablesValid_ = false;
  if (straightforward || fmap.data == nullptr) return;
  const int64_t W = fmap.width;
  const int64_t N = W * fmap.height;
  // Cell indices fit 32 bits, the map being an image with 32-bit sizes and 4-byte pixels.
  if (N >= (int64_t{1} << 31) - 1) return;
  try {
    nextRight_.resize(N);
    prevLeft_.resize(N);
    nextDown_.resize(N);
    prevUp_.resize(N);
  } catch (const std::bad_alloc&) {
    return;  // the search walks cell by cell
  }
  const uint32_t* cells = reinterpret_cast<const uint32_t*>(fmap.data);
  const int32_t none = static_cast<int32_t>(N);
  for (int64_t i = N - 1; i >= 0; --i) {
    const bool occupied = cells[i] != 0;
    nextRight_[i] = occupied ? static_cast<int32_t>(i) : (i + 1 < N ? nextRight_[i + 1] : none);
    nextDown_[i] = occupied ? static_cast<int32_t>(i) : (i + W < N ? nextDown_[i + W] : none);
  }
  for (int64_t i = 0; i < N; ++i) {
    const bool occupied = cells[i] != 0;
    prevLeft_[i] = occupied ? static_cast<int32_t>(i) : (i > 0 ? prevLeft_[i - 1] : -1);
    prevUp_[i] = occupied ? static_cast<int32_t>(i) : (i - W >= 0 ? prevUp_[i - W] : -1);
  }
  jumpTablesValid_ = true;
}

// Visits, in walking order, the occupied cells among `count` cells from `start` with the step
// of `side` (+1, +W, −1, −W), jumping over empty runs with the tables built beside the feature
// map; the same cells in the same order as a cell-by-cell walk. Stops early once the candidate
// table is full, since further cells would add nothing.
template <typename Take>
void SIFTMatcher::walkSide(int64_t start, int side, int count, int* held, Take take) const {
  const int64_t W = fmap.width;
  const int64_t N = W * fmap.height;
  const int64_t span = count - 1;
  switch (side) {
    case 0: {  // right: indices start … start + span, ascending
      const int64_t lo = std::max<int64_t>(start, 0), hi = std::min(start + span, N - 1);
      if (lo > hi) return;
      for (int64_t j = nextRight_[lo]; j <= hi && *held < kMaxCandidates;) {
        take(j);
        j = j + 1 < N ? nextRight_[j + 1] : N;
      }
      return;
    }
    case 2: {  // left: indices start … start − span, descending
      const int64_t lo = std::max<int64_t>(start - span, 0), hi = std::min(start, N - 1);
      if (lo > hi) return;
      for (int64_t j = prevLeft_[hi]; j >= lo && *held < kMaxCandidates;) {
        take(j);
        j = j - 1 >= 0 ? prevLeft_[j - 1] : -1;
      }
      return;
    }
    case 1: {  // down: start + t·W for t = 0 … span, ascending
      const int64_t t0 = start < 0 ? (-start + W - 1) / W : 0;
      if (start > N - 1) return;
      const int64_t t1 = std::min<int64_t>(span, (N - 1 - start) / W);
      if (t0 > t1) return;
      const int64_t last = start + t1 * W;
      for (int64_t j = nextDown_[start + t0 * W]; j <= last && *held < kMaxCandidates;) {
        take(j);
        j = j + W < N ? nextDown_[j + W] : N;
      }
      return;
    }
    default: {  // up: start − t·W for t = 0 … span, descending
      if (start < 0) return;
      const int64_t t0 = start > N - 1 ? (start - (N - 1) + W - 1) / W : 0;
      const int64_t t1 = std::min<int64_t>(span, start / W);
      if (t0 > t1) return;
      const int64_t last = start - t1 * W;
      for (int64_t j = prevUp_[start - t0 * W]; j >= last && *held < kMaxCandidates;) {
        take(j);
        j = j - W >= 0 ? prevUp_[j - W] : -1;
      }
      return;
    }
  }
}

int SIFTMatcher::gatherCandidates(double px, double py, int radius) {
  if (radius <= 0) radius = 100;
  const int64_t W = fmap.width;
  const int64_t cellCount = fmap.data ? W * fmap.height : 0;
  const uint32_t* cells = reinterpret_cast<const uint32_t*>(fmap.data);

  // Gather candidates ring by ring. Ring k walks right, down, left and up, 2k + 1 cells per
  // side, from (x0 - k, y0 - k) around the square up to (x0 + k + 1, y0 + k + 1).
  int held = 0;
  int64_t x0, y0;
  if (cellCount > 0 && truncCoordinate(px, &x0) && truncCoordinate(py, &y0)) {
    const int64_t steps[4] = {1, W, -1, -W};
    const bool jump = !straightforward && jumpTablesValid_;
    const bool compact = compactValid_;
    auto take = [&](int64_t cell) {
      if (compact) {
        for (int32_t i = static_cast<int32_t>(cells[cell]) - 1; i >= 0 && held < kMaxCandidates;
             i = sceneNext_[i]) {
          candidateIndex_[held] = i;
          candidates_[held++] = rowOf(scene, i);
        }
        return;
      }
      const float* f = rowOf(scene, static_cast<int32_t>(cells[cell] - 1));
      while (f != nullptr && held < kMaxCandidates) {
        candidates_[held++] = f;
        f = follow(scene, f, FEATURE_NEXT);
      }
    };
    for (int k = 0; k < radius; ++k) {
      int64_t cell = (y0 - k) * W + (x0 - k);
      for (int side = 0; side < 4; ++side) {
        if (jump) {
          walkSide(cell, side, 2 * k + 1, &held, take);
        } else {
          for (int j = 0; j < 2 * k + 1; ++j) {
            if (cell >= 0 && cell < cellCount && cells[cell] != 0) take(cell);
            cell += steps[side];
          }
        }
        if (jump) cell += steps[side] * (2 * k + 1);
        if (!(k > 0 && held < kMaxCandidates)) break;
      }
      if (held >= kMaxCandidates) break;
    }
  }

  return held;
}

const float* SIFTMatcher::searchFeatureMap(const float* r, double px, double py, int radius,
                                           double theta, double thetaTolerance, double sigma,
                                           double scaleTolerance, double* bestDistance) {
  const int held = gatherCandidates(px, py, radius);

  double distances[kMaxCandidates];
  const int32_t rIndex = tableValid_ ? indexOf(ref, r) : -1;
  if (straightforward) {
    for (int c = 0; c < held; ++c) distances[c] = distance(r, candidates_[c]);
  } else if (rIndex >= 0 && rIndex < ref->features.height && rowOf(ref, rIndex) == r) {
    // The same sums, taken from the initial matching's table.
    const double* row =
        distanceTable_.data() + static_cast<size_t>(rIndex) * scene->features.height;
    if (compactValid_) {
      for (int c = 0; c < held; ++c) distances[c] = row[candidateIndex_[c]];
    } else {
      for (int c = 0; c < held; ++c) distances[c] = row[indexOf(scene, candidates_[c])];
    }
  } else {
    guidedDistances(r, candidates_, held, distances);
  }
  // What the tests below read of each candidate: its orientation and scale.
  float orientations[kMaxCandidates], scales[kMaxCandidates];
  for (int c = 0; c < held; ++c) {
    if (compactValid_) {
      orientations[c] = sceneOrientation_[candidateIndex_[c]];
      scales[c] = sceneScale_[candidateIndex_[c]];
    } else {
      orientations[c] = candidates_[c][FEATURE_ORIENTATION];
      scales[c] = candidates_[c][FEATURE_SCALE];
    }
  }
  double best = 1e8, second = 1e8;
  const float* bestFeature = nullptr;
  for (int c = 0; c < held; ++c) {
    const float* f = candidates_[c];
    // Candidates beyond the bound are skipped below whatever their geometry; the fast path
    // skips them before testing it.
    if (!straightforward && distances[c] > kGuidedBound) continue;
    bool consistent = true;
    if (thetaTolerance > 0) {
      double delta = orientations[c] - theta;
      // Angles far out of range would keep the loops below spinning for ages.
      if (std::fabs(delta) > 1000.0) delta = std::fmod(delta, 2 * kPi);
      while (delta > kPi) delta -= 2 * kPi;
      while (delta <= -kPi) delta += 2 * kPi;
      if (std::fabs(delta) > thetaTolerance) consistent = false;
    }
    if (scaleTolerance > 0) {
      const double s = scales[c];
      if (s > (1 + scaleTolerance) * sigma || s < (1 - scaleTolerance) * sigma) consistent = false;
    }
    const double d = distances[c];
    if (d > kGuidedBound) continue;
    if (d < best && consistent) {
      if (best < second) second = best;
      best = d;
      bestFeature = f;
    } else if (d < second) {
      second = d;
    }
  }
  *bestDistance = best;
  if (bestFeature != nullptr && best < 0.6 * second) return bestFeature;
  return nullptr;
}
