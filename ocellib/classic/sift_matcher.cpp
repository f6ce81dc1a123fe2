// The matching stages: the initial matching by the ratio of the nearest two distances, one
// similarity hypothesis per initial match grown by the guided search and refined as an affine
// transform, the simple ratio-test method, and the homography of the final pairs. The distance
// kernels, the feature grid and the claims they use are in nearest_two.cpp, feature_grid.cpp and
// claims.cpp; the report and the overlays in matcher_report.cpp.
#include "classic/sift_matcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "camera/rig_transform.h"
#include "match/homography.h"
#include "match/matcher_internal.h"
#include "match/nearest_two.h"
#include "matrix/matrix.h"
#include "matrix/svd.h"
#include "sift/siftpp.h"

using match_internal::follow;
using match_internal::hasFeatures;
using match_internal::indexOf;
using match_internal::kGuidedBound;
using match_internal::kPi;
using match_internal::nearestAll;
using match_internal::NearestTwo;
using match_internal::rowOf;

// ---------------------------------------------------------------------------------------------

SIFTMatcher::~SIFTMatcher() { reset(); }

const int32_t* SIFTMatcher::region() const { return ref->region; }

void SIFTMatcher::allocatePairs() {
  pairs.assign(ref->features.height, MatchPair());
  matchCount = 0;
}

void SIFTMatcher::reset() {
  xform.A[0] = xform.A[1] = xform.A[2] = xform.A[3] = 0.0;
  xform.b[0] = xform.b[1] = 0.0;
  timeFmap = timeBrutal = timePf = timeBest = timeHomo = timeTotal = 0.0;
  matchCount = 0;
  std::vector<MatchPair>().swap(pairs);
}

double SIFTMatcher::scale(const AffineXform& X) {
  return std::sqrt(X.A[0] * X.A[3] - X.A[1] * X.A[2]);
}

namespace {
// Angle of the first column (cos, sin) of a 2×2 orthogonal factor.
double factorAngle(double c, double s) {
  // |s| can exceed 1 by rounding; asin would then give a non-number.
  s = std::max(-1.0, std::min(1.0, s));
  if (c >= 0.0) return std::asin(s);
  if (s >= 0.0) return kPi - std::asin(s);
  return -kPi - std::asin(s);
}
}  // namespace

double SIFTMatcher::rotation(const AffineXform& X) {
  double U[4], S[4], V[4];
  svd(2, 2, X.A, U, S, V, true);
  const double thetaU = factorAngle(U[0], U[2]);
  const double thetaV = factorAngle(V[0], V[2]);
  // The decomposition may return reflections for U and V (and signed zeros), which puts the
  // difference a full turn away; report it in (−π, π].
  double rho = thetaV - thetaU;
  while (rho > kPi) rho -= 2 * kPi;
  while (rho <= -kPi) rho += 2 * kPi;
  return rho;
}

void SIFTMatcher::transformPoint(const AffineXform& X, const int32_t region[4], double x, double y,
                                 double* xOut, double* yOut) {
  mapAboutCentre(X.A, X.b, region, x, y, xOut, yOut);
}

char* SIFTMatcher::label(const AffineXform& X, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  std::snprintf(buffer, size, "[%.0f %.0f s=%.1f a=%.0f](%2.0f, %.2f)", X.b[0], X.b[1], scale(X),
                rotation(X) * 180 / kPi, X.reserved0, X.reserved1);
  return buffer;
}

// ---------------------------------------------------------------------------------------------

bool SIFTMatcher::match(SIFTpp* refIn, SIFTpp* sceneIn) {
  if (!hasFeatures(refIn) || !hasFeatures(sceneIn)) return false;
  ref = refIn;
  scene = sceneIn;
  if (verbose) std::printf("Matching SIFT features \n");
  if (timing) timer.start(nullptr);

  matchCount = 0;
  xform.A[0] = xform.A[1] = xform.A[2] = xform.A[3] = 0.0;
  xform.b[0] = xform.b[1] = 0.0;
  homography[8] = 0.0;

  if (simple) {
    matchSimple(0.75);
    return true;
  }

  buildFeatureMap();
  if (verbose) fmap.printInfo("  image of feature pointers : ");
  // The distance table of the initial matching serves the guided stages of this call only.
  struct TableScope {
    SIFTMatcher* m;
    ~TableScope() { m->tableWanted_ = m->tableValid_ = false; }
  } tableScope{this};
  tableWanted_ = true;
  timeFmap = timer.check(nullptr);

  matchCount = matchInitial(10, 0.9);
  if (matchCount < 10) {
    if (verbose) std::printf("  initial matching failed (%d matched)\n", matchCount);
    return false;
  }
  if (verbose) std::printf("  initial %d matches found\n", matchCount);
  timeBrutal = timer.check(nullptr);

  // One similarity hypothesis per initial match, all taken before the pairs are rebuilt.
  const int32_t n = matchCount;
  std::vector<AffineXform> hypotheses(n);
  for (int32_t i = 0; i < n; ++i) hypotheses[i] = xformFromMatch(pairs[i].ref, pairs[i].scene);
  int32_t bestCount = 0;
  int32_t bestIndex = 0;
  // A hypothesis becomes the best only with strictly more pairs than the best so far, and
  // refinement only removes pairs. So the fast path stops the guided search of a hypothesis once
  // it cannot exceed the best count any more and refines only hypotheses that did exceed it;
  // neither changes which hypothesis wins nor its refined transform. (A list matched against
  // itself shares its link slots between both roles, where the bound need not hold.)
  const bool prune = !straightforward && ref != scene;
  bool lastComplete = true;  // whether the scratch state is that of the last hypothesis in full
  for (int32_t i = 0; i < n; ++i) {
    if (prune) {
      lastComplete = false;
      if (guidedPairs(hypotheses[i], bestCount) <= bestCount) continue;
      refineXform(&hypotheses[i]);
      lastComplete = true;
    } else {
      matchWithXform(hypotheses[i]);
      refineXform(&hypotheses[i]);
    }
    if (matchCount > bestCount) {
      bestCount = matchCount;
      bestIndex = i;
    }
  }
  timePf = timer.check(nullptr);
  if (bestCount < 4) {
    // Leave the pairs and links of the last hypothesis, as the plain loop does.
    if (!lastComplete) {
      matchWithXform(hypotheses[n - 1]);
      refineXform(&hypotheses[n - 1]);
    }
    matchCount = 0;
    return false;
  }
  xform = hypotheses[bestIndex];
  std::vector<AffineXform>().swap(hypotheses);
  matchWithXform(xform);
  refineXform(&xform);
  if (verbose) {
    char text[128];
    std::printf("  final %d matches found at %s\n", matchCount, label(xform, text, sizeof text));
  }
  timeBest = timer.check(nullptr);

  const int minMatches = minMatchesForScale(scale(xform));
  const bool found = estimateHomography(minMatches);
  timeHomo = timer.check(nullptr);
  timeTotal = timer.stop(nullptr);
  return found;
}

int SIFTMatcher::minMatchesForScale(double scale) {
  const double tenfold = scale * 10;
  if (tenfold >= 2147483647.0) return INT_MAX;
  if (tenfold > 5) return static_cast<int>(tenfold);
  return 5;  // also for a scale that is not a number
}

int SIFTMatcher::matchInitial(int minCount, double maxRatio) {
  const int32_t nRef = ref->features.height;
  allocatePairs();
  int cnt[10] = {0};
  clearLinks();

  // The quadratic part, independent per reference feature.
  std::vector<NearestTwo> nearest;
  // The fast path keeps every distance for the guided stages of this match (within a memory
  // budget); the table is valid only while match() runs on these lists.
  double* table = nullptr;
  const int64_t entries = static_cast<int64_t>(nRef) * scene->features.height;
  if (tableWanted_ && !straightforward && entries <= kMaxTableEntries) {
    try {
      distanceTable_.resize(static_cast<size_t>(entries));
      table = distanceTable_.data();
    } catch (const std::bad_alloc&) {
      table = nullptr;
    }
  }
  nearestAll(ref, scene, straightforward, threads, &nearest, table);
  tableValid_ = table != nullptr;
  if (tableValid_) {
    const int32_t nScene = scene->features.height;
    linkableAfter_.assign(static_cast<size_t>(nRef) + 1, 0);
    for (int32_t i = nRef - 1; i >= 0; --i) {
      const double* row = table + static_cast<size_t>(i) * nScene;
      bool linkable = false;
      for (int32_t j = 0; j < nScene && !linkable; ++j) linkable = row[j] <= kGuidedBound;
      linkableAfter_[i] = linkableAfter_[i + 1] + (linkable ? 1 : 0);
    }
  }

  // Claims on scene features are settled in list order.
  for (int32_t i = 0; i < nRef; ++i) {
    float* r = rowOf(ref, i);
    const NearestTwo& nn = nearest[i];
    const float ratio = nn.best / nn.second;
    float* candidate = nullptr;
    if (nn.index >= 0 && ratio < 1.0f && ratio < maxRatio) candidate = rowOf(scene, nn.index);
    if (candidate != nullptr && claim(candidate, nn.best, false) == Claim::kLost) {
      candidate = nullptr;
    }
    if (candidate != nullptr) {
      linkPair(r, candidate);
      r[FEATURE_RATIO] = ratio;
      const int bin = static_cast<int>(static_cast<double>(ratio) * 10);
      cnt[std::min(std::max(bin, 0), 9)] += 1;
    } else {
      clearFeatureLink(r, FEATURE_MATCH);
    }
  }

  double threshold = -1.0;
  int sum = 0;
  for (int k = 0; k <= 8; ++k) {
    sum += cnt[k];
    if (sum > minCount) {
      threshold = (k + 1) / 10.0;
      break;
    }
  }
  if (threshold < 0.0) {
    matchCount = 0;
    return 0;
  }

  matchCount = 0;
  for (int32_t i = 0; i < nRef; ++i) {
    float* r = rowOf(ref, i);
    float* s = follow(scene, r, FEATURE_MATCH);
    if (s == nullptr) continue;
    if (r[FEATURE_RATIO] < threshold) {
      pairs[matchCount].ref = r;
      pairs[matchCount].scene = s;
      ++matchCount;
    } else {
      breakLink(r);
    }
  }
  return matchCount;
}

AffineXform SIFTMatcher::xformFromMatch(const float* r, const float* s) const {
  AffineXform X;
  const double dTheta =
      static_cast<double>(s[FEATURE_ORIENTATION]) - static_cast<double>(r[FEATURE_ORIENTATION]);
  const double k = static_cast<double>(s[FEATURE_SCALE]) / static_cast<double>(r[FEATURE_SCALE]);
  X.A[0] = k * std::cos(dTheta);
  X.A[1] = -k * std::sin(dTheta);
  X.A[2] = k * std::sin(dTheta);
  X.A[3] = k * std::cos(dTheta);
  const int32_t* reg = region();
  const double cx = reg[0] + reg[2] / 2;
  const double cy = reg[1] + reg[3] / 2;
  const double ux = cx - r[FEATURE_X];
  const double uy = cy - r[FEATURE_Y];
  const double qx = s[FEATURE_X] + (X.A[0] * ux + X.A[1] * uy);
  const double qy = s[FEATURE_Y] + (X.A[2] * ux + X.A[3] * uy);
  X.b[0] = qx - cx;
  X.b[1] = qy - cy;
  X.reserved0 = 0.0;
  X.reserved1 = 0.0;
  return X;
}

int SIFTMatcher::matchWithXform(const AffineXform& X) { return guidedPairs(X, -1); }

int SIFTMatcher::guidedPairs(const AffineXform& X, int32_t atMost) {
  clearLinks();
  allocatePairs();
  const double k = scale(X);
  const double rho = rotation(X);
  const int32_t* reg = region();
  const int32_t nRef = ref->features.height;
  // The fast path keeps the distance of every linked pair (the exact distance the search
  // returned for it) instead of computing it again when another feature contests the link.
  const bool keep = !straightforward && ref != scene;
  if (keep) linkDistance_.resize(static_cast<size_t>(nRef));
  // Every reference feature adds at most one link, and a contest only moves one.
  int32_t links = 0;
  const bool linkable =
      tableValid_ && atMost >= 0 && linkableAfter_.size() == static_cast<size_t>(nRef) + 1;
  for (int32_t i = 0; i < nRef; ++i) {
    if (links + (linkable ? linkableAfter_[i] : nRef - i) <= atMost) return -1;
    float* r = rowOf(ref, i);
    double px, py, d;
    transformPoint(X, reg, r[FEATURE_X], r[FEATURE_Y], &px, &py);
    float* f = const_cast<float*>(searchFeatureMap(r, px, py, 30, r[FEATURE_ORIENTATION] - rho,
                                                   kPi / 4, r[FEATURE_SCALE] * k, 0.5, &d));
    if (f == nullptr) continue;
    const Claim c = claim(f, d, keep);
    if (c == Claim::kLost) continue;
    if (c == Claim::kFree) ++links;
    linkPair(r, f);
    if (keep) linkDistance_[i] = d;
  }
  for (int32_t i = 0; i < nRef; ++i) {
    float* r = rowOf(ref, i);
    float* s = follow(scene, r, FEATURE_MATCH);
    if (s == nullptr) continue;
    pairs[matchCount].ref = r;
    pairs[matchCount].scene = s;
    ++matchCount;
  }
  return matchCount;
}

void SIFTMatcher::refineXform(AffineXform* X) {
  // The count never exceeds the pairs array, whoever set it.
  if (matchCount > static_cast<int32_t>(pairs.size())) {
    matchCount = static_cast<int32_t>(pairs.size());
  }
  const int32_t n = matchCount;
  std::vector<double> system, rhs;
  try {
    system.resize(static_cast<size_t>(std::max(n, 0)) * 2 * 6);
    rhs.resize(static_cast<size_t>(std::max(n, 0)) * 2);
  } catch (const std::bad_alloc&) {
    return;  // the transform keeps its values
  }
  const int32_t* reg = region();
  const double cx = reg[0] + reg[2] / 2;
  const double cy = reg[1] + reg[3] / 2;
  std::vector<double> residual(std::max(n, 0));
  while (matchCount >= 4) {
    std::fill(system.begin(), system.end(), 0.0);
    for (int32_t i = 0; i < matchCount; ++i) {
      const float* r = pairs[i].ref;
      const float* s = pairs[i].scene;
      const double u = r[FEATURE_X] - cx;
      const double v = r[FEATURE_Y] - cy;
      double* row0 = &system[static_cast<size_t>(2 * i) * 6];
      double* row1 = row0 + 6;
      row0[0] = u;
      row0[1] = v;
      row0[4] = 1.0;
      row1[2] = u;
      row1[3] = v;
      row1[5] = 1.0;
      rhs[2 * i] = s[FEATURE_X] - cx;
      rhs[2 * i + 1] = s[FEATURE_Y] - cy;
    }
    double solution[6];
    solveBySVD(2 * matchCount, 6, system.data(), solution, rhs.data());
    X->A[0] = solution[0];
    X->A[1] = solution[1];
    X->A[2] = solution[2];
    X->A[3] = solution[3];
    X->b[0] = solution[4];
    X->b[1] = solution[5];

    double sum = 0.0;
    for (int32_t i = 0; i < matchCount; ++i) {
      const float* r = pairs[i].ref;
      const float* s = pairs[i].scene;
      double x, y;
      transformPoint(*X, reg, r[FEATURE_X], r[FEATURE_Y], &x, &y);
      const double dx = x - s[FEATURE_X];
      const double dy = y - s[FEATURE_Y];
      residual[i] = std::sqrt(dx * dx + dy * dy);
      sum += residual[i];
    }
    const double limit = 2.5 * (sum / matchCount);
    int32_t kept = 0;
    for (int32_t i = 0; i < matchCount; ++i) {
      if (residual[i] > limit) continue;
      pairs[kept++] = pairs[i];
    }
    const int32_t removed = matchCount - kept;
    for (int32_t i = kept; i < matchCount; ++i) pairs[i] = MatchPair();
    matchCount = kept;
    if (removed == 0) break;
  }
}

int SIFTMatcher::matchSimple(double maxRatio) {
  allocatePairs();
  clearLinks();
  const int32_t nRef = ref->features.height;
  std::vector<NearestTwo> nearest;
  nearestAll(ref, scene, straightforward, threads, &nearest, nullptr);
  for (int32_t i = 0; i < nRef; ++i) {
    float* r = rowOf(ref, i);
    const NearestTwo& nn = nearest[i];
    float* candidate = nullptr;
    if (nn.index >= 0 && nn.best < nn.second * maxRatio) candidate = rowOf(scene, nn.index);
    const Claim c = candidate != nullptr ? claim(candidate, nn.best, false) : Claim::kFree;
    if (c == Claim::kLost) {
      candidate = nullptr;
    } else if (c == Claim::kTaken) {
      // The pair of the feature that lost it goes; the last pair takes its slot.
      for (int32_t p = 0; p < matchCount; ++p) {
        if (pairs[p].scene == candidate) {
          pairs[p] = pairs[matchCount - 1];
          pairs[matchCount - 1] = MatchPair();
          --matchCount;
          break;
        }
      }
    }
    if (candidate != nullptr) {
      linkPair(r, candidate);
      pairs[matchCount].ref = r;
      pairs[matchCount].scene = candidate;
      ++matchCount;
    } else {
      clearFeatureLink(r, FEATURE_MATCH);
    }
  }
  return matchCount;
}

bool SIFTMatcher::estimateHomography(int minMatches) {
  homography[8] = 0.0;
  if (matchCount < minMatches) {
    if (verbose) {
      std::printf("  estimating homography : %d matches are not enough\n", matchCount);
    }
    return false;
  }
  if (verbose) std::printf("Estimating homography from %d matches\n", matchCount);
  const int32_t n = std::min<int32_t>(matchCount, static_cast<int32_t>(pairs.size()));
  Matrix P(2, n), Q(2, n);
  for (int32_t i = 0; i < n; ++i) {
    const float* r = pairs[i].ref;
    const float* s = pairs[i].scene;
    if (r == nullptr || s == nullptr) continue;
    P.at(0, i) = r[FEATURE_X];
    P.at(1, i) = r[FEATURE_Y];
    Q.at(0, i) = s[FEATURE_X];
    Q.at(1, i) = s[FEATURE_Y];
  }
  Homography h;
  bool ok = h.estimate(P, Q);
  if (ok) ok = h.isPlausible();
  if (ok) {
    for (int i = 0; i < 9; ++i) homography[i] = h.H[i];
  } else {
    matchCount = -1;
    homography[8] = 0.0;
  }
  if (verbose) {
    std::printf(ok ? "  estimating homography : success\n" : "  estimating homography : FAILED \n");
  }
  return ok;
}
