/*
 * Finds the homography that carries the reference pattern's features onto a scene's features, and
 * judges whether the fit is a real view of the pattern. match stores pointers to the caller's
 * lists and boxes, so those lists must outlive every later call to grow, verify or guidedMatches.
 * match then buckets the scene points into a grid and hands over to search. search tries up to
 * three starting homographies in turn: the caller's hint, a USAC fit of ratio-test matches, and
 * the similarity matcher's best hypothesis. Each start is grown by guided matching at a shrinking
 * radius and then checked by verify. With refuseMirrored, a found match is compared against a
 * nested match on a mirrored copy of the nearby scene features.
 */
#include "robust/robust_matcher.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "camera/rig_transform.h"
#include "classic/similarity_hypothesis.h"
#include "match/nearest_two.h"
#include "sift/siftpp.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Reference features the mirror check's ratio test searches at most.
constexpr int32_t kQuickReferences = 160;

// Squared descriptor distance in single precision, eight partial sums (the guided search only
// compares distances; it needs no particular summation order).
float fastDistance(const float* a, const float* b) {
  // Lane k collects the components k, k+8, k+16 and so on; the fixed pairwise sum at the end gives
  // the same result for the same inputs every time.
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 128; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const float d = a[i + k] - b[i + k];
      s[k] += d * d;
    }
  }
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Descriptors of a list packed row after row (128 floats each) and their squared norms.
void packDescriptors(const SIFTpp& list, std::vector<float>* rows, std::vector<float>* norms) {
  // Rows are contiguous so productsAvx2 can step through scene features 128 floats apart; the
  // norms feed the expansion in nearestTwoSingle.
  const int32_t n = list.featureCount();
  rows->resize(static_cast<size_t>(n) * 128);
  norms->resize(n);
  for (int32_t i = 0; i < n; ++i) {
    const float* d = list.feature(i) + FEATURE_DESCRIPTOR;
    float* row = rows->data() + static_cast<size_t>(i) * 128;
    float s = 0.0f;
    for (int j = 0; j < 128; ++j) {
      row[j] = d[j];
      s += d[j] * d[j];
    }
    (*norms)[i] = s;
  }
}

// A distance equal to the current best falls through to the second branch and makes second equal
// best, so an exact duplicate fails the strict ratio test later on.
void keepNearest(float d, int32_t j, NearestMatch* n) {
  if (d < n->best) {
    n->second = n->best;
    n->best = d;
    n->scene = j;
  } else if (d < n->second) {
    n->second = d;
  }
}

// Serves CPUs without AVX2 and FMA, and the last one to three rows that productsAvx2 leaves over.
void productsPlain(const float* a, const float* b, int32_t nb, float* dots) {
  for (int32_t j = 0; j < nb; ++j) {
    float s = 0.0f;
    for (int k = 0; k < 128; ++k) s += a[k] * b[static_cast<size_t>(j) * 128 + k];
    dots[j] = s;
  }
}

// Horizontal sum: the high 128-bit half is added onto the low half, then the upper pair onto the
// lower pair, then lane 1 onto lane 0.
__attribute__((target("avx2,fma"))) float sum8(__m256 v) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
}

// Dot products of one descriptor with nb packed ones, four at a time.
__attribute__((target("avx2,fma"))) void productsAvx2(const float* a, const float* b, int32_t nb,
                                                      float* dots) {
  // The reference descriptor stays in sixteen registers for the whole call; each block reads four
  // consecutive scene rows, at offsets 0, 128, 256 and 384. With nb = 10 the blocks start at j = 0
  // and 4, and productsPlain takes rows 8 and 9.
  __m256 av[16];
  for (int k = 0; k < 16; ++k) av[k] = _mm256_loadu_ps(a + 8 * k);
  int32_t j = 0;
  for (; j + 4 <= nb; j += 4) {
    const float* b0 = b + static_cast<size_t>(j) * 128;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int k = 0; k < 16; ++k) {
      s0 = _mm256_fmadd_ps(av[k], _mm256_loadu_ps(b0 + 8 * k), s0);
      s1 = _mm256_fmadd_ps(av[k], _mm256_loadu_ps(b0 + 128 + 8 * k), s1);
      s2 = _mm256_fmadd_ps(av[k], _mm256_loadu_ps(b0 + 256 + 8 * k), s2);
      s3 = _mm256_fmadd_ps(av[k], _mm256_loadu_ps(b0 + 384 + 8 * k), s3);
    }
    dots[j] = sum8(s0);
    dots[j + 1] = sum8(s1);
    dots[j + 2] = sum8(s2);
    dots[j + 3] = sum8(s3);
  }
  if (j < nb) productsPlain(a, b + static_cast<size_t>(j) * 128, nb - j, dots + j);
}

}  // namespace

// |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, the dot products four scene features at a time.
void nearestTwoSingle(const SIFTpp& ref, const SIFTpp& scene, std::vector<NearestMatch>* out) {
  const int32_t nRef = ref.featureCount(), nScene = scene.featureCount();
  // One entry per reference feature; when either list is empty the entries keep their default
  // values.
  out->assign(nRef, NearestMatch());
  if (nRef == 0 || nScene == 0) return;
  // Static, so the CPU is probed once per process; the target attribute lets the AVX2 functions
  // compile without global flags, and they run only when this test passes.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  std::vector<float> a, b, na, nb;
  packDescriptors(ref, &a, &na);
  packDescriptors(scene, &b, &nb);
  std::vector<float> dots(nScene);
  for (int32_t i = 0; i < nRef; ++i) {
    const float* ai = a.data() + static_cast<size_t>(i) * 128;
    if (avx2) {
      productsAvx2(ai, b.data(), nScene, dots.data());
    } else {
      productsPlain(ai, b.data(), nScene, dots.data());
    }
    NearestMatch& n = (*out)[i];
    // The expansion can come out slightly negative for near-identical descriptors through
    // rounding, so it is clamped at zero.
    for (int32_t j = 0; j < nScene; ++j)
      keepNearest(std::max(0.0f, na[i] + nb[j] - 2.0f * dots[j]), j, &n);
  }
}

namespace {

// Result lies in (-pi, pi]: 3.5 pi gives fmod 1.5 pi, then -0.5 pi; -1.5 pi stays -1.5 pi after
// fmod and becomes 0.5 pi.
double wrapAngle(double a) {
  a = std::fmod(a, 2 * kPi);
  if (a > kPi) a -= 2 * kPi;
  if (a <= -kPi) a += 2 * kPi;
  return a;
}

// Homography as nine doubles with H[8] = 1, from OpenCV's result; false when empty or unusable.
bool fromMat(const cv::Mat& m, double* H) {
  // Reads the matrix as doubles; a near-zero or NaN corner fails the negated test, and the
  // finiteness check after the division catches overflow.
  if (m.empty() || m.rows != 3 || m.cols != 3) return false;
  const double s = m.at<double>(2, 2);
  if (!(std::fabs(s) > 1e-15)) return false;
  for (int i = 0; i < 9; ++i) H[i] = m.at<double>(i / 3, i % 3) / s;
  H[8] = 1.0;
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(H[i])) return false;
  }
  return true;
}

// Transfer error of one pair under H (infinite behind the horizon).
double transferError(const double* H, const Point2& r, const Point2& s) {
  double u, v;
  // Infinity fails every "<= threshold" test in within, so pairs that map behind the horizon are
  // dropped.
  if (!mapHomography(H, r.x, r.y, &u, &v)) return std::numeric_limits<double>::infinity();
  return std::hypot(u - s.x, v - s.y);
}

}  // namespace

// Counting sort of scene point indices into square cells of kCell pixels over the bounds, stored
// as start offsets plus a flat item list. Counts of 2, 0 and 3 in three cells give cellStart_ = 0,
// 2, 2, 5.
void RobustMatcher::buildGrid() {
  const double width = bounds_[2] - bounds_[0], height = bounds_[3] - bounds_[1];
  gridW_ = std::max(1, static_cast<int>(std::ceil(width / kCell)));
  gridH_ = std::max(1, static_cast<int>(std::ceil(height / kCell)));
  const int cells = gridW_ * gridH_;
  std::vector<int32_t> cellOf(scenePts_->size(), -1);
  cellStart_.assign(cells + 1, 0);
  for (size_t j = 0; j < scenePts_->size(); ++j) {
    const double x = (*scenePts_)[j].x - bounds_[0], y = (*scenePts_)[j].y - bounds_[1];
    // The negated comparison also drops NaN coordinates and points outside the bounds; such points
    // are never found by the guided search.
    if (!(x >= 0 && y >= 0 && x < width && y < height)) continue;
    // The clamp guards against rounding that would put a point just inside the right or bottom
    // edge into a cell past the grid.
    const int cx = std::min(gridW_ - 1, static_cast<int>(x / kCell));
    const int cy = std::min(gridH_ - 1, static_cast<int>(y / kCell));
    cellOf[j] = cy * gridW_ + cx;
    ++cellStart_[cellOf[j] + 1];
  }
  for (int c = 0; c < cells; ++c) cellStart_[c + 1] += cellStart_[c];
  cellItems_.assign(cellStart_[cells], 0);
  // fill starts as each cell's start offset and advances as items are written, so items keep
  // ascending index order within a cell.
  std::vector<int32_t> fill(cellStart_.begin(), cellStart_.end() - 1);
  for (size_t j = 0; j < cellOf.size(); ++j) {
    if (cellOf[j] >= 0) cellItems_[fill[cellOf[j]]++] = static_cast<int32_t>(j);
  }
}

// For each reference feature, predicts its place, scale and orientation in the scene under H. It
// takes the nearest descriptor among scene features inside the radius that agree in scale and
// orientation, then applies an absolute distance cap and a local ratio test. Finally it keeps at
// most one reference feature per scene feature.
std::vector<FeaturePair> RobustMatcher::guidedMatches(const double* H, double radius,
                                                      int* visible) const {
  const int32_t nRef = ref_->featureCount();
  const int32_t nScene = scene_->featureCount();
  std::vector<int32_t> owner(nScene, -1);
  std::vector<float> ownerDistance(nScene, 0.0f);
  std::vector<int32_t> partner(nRef, -1);
  const float maxD2 = static_cast<float>(options.maxDistance * options.maxDistance);
  const float local2 = static_cast<float>(options.localRatio * options.localRatio);
  const double r2 = radius * radius;
  int seen = 0;
  for (int32_t i = 0; i < nRef; ++i) {
    const Point2& p = (*refPts_)[i];
    double u, v, J[4];
    if (!mapHomography(H, p.x, p.y, &u, &v) || !homographyJacobian(H, p.x, p.y, J)) continue;
    if (!(u >= bounds_[0] && v >= bounds_[1] && u < bounds_[2] && v < bounds_[3])) continue;
    const double det = J[0] * J[3] - J[1] * J[2];
    // A non-positive determinant means H mirrors or collapses the neighbourhood there, so no
    // partner can match.
    if (!(det > 0)) continue;
    const float* r = ref_->feature(i);
    // sqrt(det) is the local linear scale: det = 4 predicts features twice as large.
    const double scale = r[FEATURE_SCALE] * std::sqrt(det);
    // A feature shrunk below the finest scale the scene's extraction resolves has no partner.
    if (!(scale >= options.minScale)) continue;
    ++seen;
    // Orientations are gradient directions: they map with the inverse transpose of J.
    const double c = std::cos(r[FEATURE_ORIENTATION]), s = std::sin(r[FEATURE_ORIENTATION]);
    // J^-T is proportional to [J3 -J2; -J1 J0] with the positive factor 1/det, so dropping that
    // factor keeps the direction; the rows give x and y of the mapped gradient.
    const double theta = std::atan2(-J[1] * c + J[0] * s, J[3] * c - J[2] * s);
    const double gx = u - bounds_[0], gy = v - bounds_[1];
    // The cell range covers the square around the prediction; the exact circle test follows per
    // point.
    const int x0 = std::max(0, static_cast<int>((gx - radius) / kCell));
    const int x1 = std::min(gridW_ - 1, static_cast<int>((gx + radius) / kCell));
    const int y0 = std::max(0, static_cast<int>((gy - radius) / kCell));
    const int y1 = std::min(gridH_ - 1, static_cast<int>((gy + radius) / kCell));
    float best = std::numeric_limits<float>::infinity(), second = best;
    int32_t bestIndex = -1;
    for (int cy = y0; cy <= y1; ++cy) {
      for (int cx = x0; cx <= x1; ++cx) {
        const int cell = cy * gridW_ + cx;
        for (int32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
          const int32_t j = cellItems_[k];
          const Point2& q = (*scenePts_)[j];
          const double dx = q.x - u, dy = q.y - v;
          if (dx * dx + dy * dy > r2) continue;
          const float* f = scene_->feature(j);
          const double ratio = f[FEATURE_SCALE] / scale;
          // Symmetric tolerance: with a tolerance of 1.5 the scale ratio must lie between 0.667
          // and 1.5.
          if (!(ratio <= options.scaleTolerance && ratio * options.scaleTolerance >= 1.0)) continue;
          if (std::fabs(wrapAngle(f[FEATURE_ORIENTATION] - theta)) > options.orientationTolerance)
            continue;
          const float d = fastDistance(r + FEATURE_DESCRIPTOR, f + FEATURE_DESCRIPTOR);
          if (d < best) {
            second = best;
            best = d;
            bestIndex = j;
          } else if (d < second) {
            second = d;
          }
        }
      }
    }
    // Distances are squared, hence the squared local ratio; a lone candidate has an infinite
    // second and passes the ratio test, leaving only the absolute cap.
    if (bestIndex < 0 || !(best <= maxD2) || !(best < local2 * second)) continue;
    // One reference feature per scene feature: the nearer descriptor keeps it.
    const int32_t o = owner[bestIndex];
    if (o >= 0) {
      if (ownerDistance[bestIndex] <= best) continue;
      // The displaced reference feature loses its pair and is not searched again in this pass; a
      // tie keeps the earlier owner.
      partner[o] = -1;
    }
    owner[bestIndex] = i;
    ownerDistance[bestIndex] = best;
    partner[i] = bestIndex;
  }
  // Counts reference features that land inside the bounds at a resolvable scale, matched or not;
  // verify measures the inlier share against it.
  if (visible != nullptr) *visible = seen;
  std::vector<FeaturePair> out;
  // Pairs come out in ascending reference index.
  for (int32_t i = 0; i < nRef; ++i) {
    if (partner[i] >= 0) out.push_back({i, partner[i]});
  }
  return out;
}

namespace {

// USAC fit of the pairs (or a least-squares fit with robust = false); false when none.
bool fitPairs(const std::vector<FeaturePair>& pairs, const std::vector<Point2>& refPts,
              const std::vector<Point2>& scenePts, bool robust, double threshold, double* H) {
  // Four pairs are the minimum for a homography. The robust branch runs MAGSAC with up to 2000
  // iterations and 0.999 confidence; method 0 is a plain least-squares fit over all pairs.
  if (pairs.size() < 4) return false;
  std::vector<cv::Point2f> src, dst;
  src.reserve(pairs.size());
  dst.reserve(pairs.size());
  for (const FeaturePair& p : pairs) {
    src.emplace_back(static_cast<float>(refPts[p.ref].x), static_cast<float>(refPts[p.ref].y));
    dst.emplace_back(static_cast<float>(scenePts[p.scene].x),
                     static_cast<float>(scenePts[p.scene].y));
  }
  cv::Mat m;
  try {
    m = robust
            ? cv::findHomography(src, dst, cv::USAC_MAGSAC, threshold, cv::noArray(), 2000, 0.999)
            : cv::findHomography(src, dst, 0);
  } catch (const cv::Exception&) {
    return false;
  }
  return fromMat(m, H);
}

// Keeps, in their order, the pairs whose transfer error under H is at most the threshold.
std::vector<FeaturePair> within(const std::vector<FeaturePair>& pairs, const double* H,
                                const std::vector<Point2>& refPts,
                                const std::vector<Point2>& scenePts, double threshold) {
  std::vector<FeaturePair> out;
  for (const FeaturePair& p : pairs) {
    if (transferError(H, refPts[p.ref], scenePts[p.scene]) <= threshold) out.push_back(p);
  }
  return out;
}

}  // namespace

// Each round matches at the current radius, refits robustly, and keeps the fit with the most
// inliers. The next round starts from the latest fit even when it did not grow, and the radius
// halves down to finalRadius. With a start of 64 and a final radius of 8 the rounds search 64, 32,
// 16, 8, then 8 again until nothing grows, the fit fails or maxRounds runs out.
HomographyMatch RobustMatcher::grow(const double* H0, double startRadius) const {
  HomographyMatch best;
  // Stays NoInliers when no round reaches four inliers, and rms is then left unset.
  best.rejected = Rejection::NoInliers;
  double H[9];
  std::copy(H0, H0 + 9, H);
  // A non-positive startRadius selects the configured one.
  double radius = startRadius > 0 ? startRadius : options.startRadius;
  for (int round = 0; round < options.maxRounds; ++round) {
    int visible = 0;
    const std::vector<FeaturePair> matches = guidedMatches(H, radius, &visible);
    double Hn[9];
    if (!fitPairs(matches, *refPts_, *scenePts_, true, options.fitThreshold, Hn)) break;
    std::vector<FeaturePair> inliers =
        within(matches, Hn, *refPts_, *scenePts_, options.inlierThreshold);
    const bool grew = inliers.size() > best.inliers.size();
    if (grew) {
      std::copy(Hn, Hn + 9, best.H);
      best.inliers = std::move(inliers);
      best.visible = visible;
    }
    if (!grew && radius <= options.finalRadius) break;
    std::copy(Hn, Hn + 9, H);
    radius = std::max(options.finalRadius, radius / 2);
  }
  if (best.inliers.size() < 4) return best;
  // Polish: least squares on the inliers, one more guided pass at the final radius, and least
  // squares again on what stays within the inlier threshold.
  double Hl[9];
  // The polished fit replaces the grown one only when the final-radius pass keeps at least as many
  // inliers. The last within can still shrink the set.
  if (fitPairs(best.inliers, *refPts_, *scenePts_, false, 0, Hl)) {
    int visible = 0;
    std::vector<FeaturePair> inliers = within(guidedMatches(Hl, options.finalRadius, &visible), Hl,
                                              *refPts_, *scenePts_, options.inlierThreshold);
    double Hf[9];
    if (inliers.size() >= best.inliers.size() &&
        fitPairs(inliers, *refPts_, *scenePts_, false, 0, Hf)) {
      std::copy(Hf, Hf + 9, best.H);
      best.inliers = within(inliers, Hf, *refPts_, *scenePts_, options.inlierThreshold);
      best.visible = visible;
    }
  }
  double sum = 0.0;
  for (const FeaturePair& p : best.inliers) {
    const double e = transferError(best.H, (*refPts_)[p.ref], (*scenePts_)[p.scene]);
    sum += e * e;
  }
  best.rms = best.inliers.empty() ? 0.0 : std::sqrt(sum / best.inliers.size());
  // None here only means growth succeeded; search passes the result to verify.
  best.rejected = Rejection::None;
  return best;
}

// Checks run in a fixed order: an earlier rejection passes through, then the mapped outline of the
// region, then the inlier support.
Rejection RobustMatcher::verify(const HomographyMatch& m) const {
  if (m.rejected != Rejection::None) return m.rejected;
  if (m.inliers.size() < 4) return Rejection::TooFewInliers;
  const double x = region_[0], y = region_[1], w = region_[2], h = region_[3];
  const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  double q[4][2], scale[4];
  for (int k = 0; k < 4; ++k) {
    double J[4];
    if (!mapHomography(m.H, corners[k][0], corners[k][1], &q[k][0], &q[k][1]) ||
        !homographyJacobian(m.H, corners[k][0], corners[k][1], J)) {
      return Rejection::OutlineCrossesHorizon;
    }
    const double det = J[0] * J[3] - J[1] * J[2];
    if (!(det > 0)) return Rejection::OutlineMirrored;
    scale[k] = std::sqrt(det);
  }
  // Image y points down: the reference corners above turn clockwise on screen, z > 0 each.
  double area = 0.0;
  for (int k = 0; k < 4; ++k) {
    const double* a = q[k];
    const double* b = q[(k + 1) % 4];
    const double* c = q[(k + 2) % 4];
    // The cross product of consecutive edges must be positive at every corner, which rejects
    // folded, concave and reversed outlines.
    const double z = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
    if (!(z > 0)) return Rejection::OutlineFolded;
    // Shoelace sum: the identity on a unit square gives terms 0, 1, 1, 0, so the area is 1. The
    // limit of 64 is an 8 by 8 pixel square.
    area += a[0] * b[1] - b[0] * a[1];
  }
  if (!(0.5 * area >= 64.0)) return Rejection::OutlineTooSmall;
  const double lo = *std::min_element(scale, scale + 4), hi = *std::max_element(scale, scale + 4);
  if (!(lo >= 0.02 && hi <= 50.0)) return Rejection::ScaleOutOfRange;
  // Anisotropy across the corners: lo = 0.5 allows hi up to 6.
  if (!(hi <= 12.0 * lo)) return Rejection::PerspectiveTooStrong;
  // The outline is plausible; what remains is the support.
  const int n = static_cast<int>(m.inliers.size());
  if (n < options.minInliers) return Rejection::TooFewInliers;
  // With 1000 visible features and a share of 0.1, at least 100 inliers are needed.
  if (n < options.minInlierShare * m.visible) return Rejection::TooSmallShare;
  return Rejection::None;
}

// Text for each rejection; a value outside the enumeration gives "unknown".
const char* rejectionText(Rejection why) {
  switch (why) {
    case Rejection::None:
      return "found";
    case Rejection::NoHypothesis:
      return "no hypothesis";
    case Rejection::TooFewFeatures:
      return "too few features";
    case Rejection::NoInliers:
      return "no inliers";
    case Rejection::TooFewInliers:
      return "too few inliers";
    case Rejection::TooSmallShare:
      return "too small a share of the visible features";
    case Rejection::OutlineCrossesHorizon:
      return "outline crosses the horizon";
    case Rejection::OutlineMirrored:
      return "outline mirrored";
    case Rejection::OutlineFolded:
      return "outline folded or mirrored";
    case Rejection::OutlineTooSmall:
      return "outline too small";
    case Rejection::ScaleOutOfRange:
      return "scale out of range";
    case Rejection::PerspectiveTooStrong:
      return "perspective too strong";
    case Rejection::MirroredView:
      return "mirrored view";
    case Rejection::TooFewOnPlane:
      return "too few inliers on the pattern plane";
    case Rejection::NoImageHomography:
      return "no homography of the inliers on image pixels";
  }
  return "unknown";
}

bool RobustMatcher::plausibleButWeak(const HomographyMatch& m) {
  // The support rejections; TooFewInliers also comes from fewer than four inliers, before any
  // outline check.
  return m.rejected == Rejection::TooFewInliers || m.rejected == Rejection::TooSmallShare;
}

bool RobustMatcher::mirrored(const HomographyMatch& m) {
  return m.rejected == Rejection::MirroredView;
}

HomographyMatch RobustMatcher::match(const SIFTpp& ref, const std::vector<Point2>& refPts,
                                     const SIFTpp& scene, const std::vector<Point2>& scenePts,
                                     const double region[4], const double bounds[4],
                                     const double* hint) {
  HomographyMatch result;
  const int32_t nRef = ref.featureCount(), nScene = scene.featureCount();
  // Point lists must match the feature counts index for index, and the bounds must be non-empty.
  if (nRef < 4 || nScene < 4 || static_cast<int32_t>(refPts.size()) != nRef ||
      static_cast<int32_t>(scenePts.size()) != nScene || !(bounds[2] > bounds[0]) ||
      !(bounds[3] > bounds[1])) {
    result.rejected = Rejection::TooFewFeatures;
    return result;
  }
  ref_ = &ref;
  scene_ = &scene;
  refPts_ = &refPts;
  scenePts_ = &scenePts;
  std::copy(region, region + 4, region_);
  std::copy(bounds, bounds + 4, bounds_);
  buildGrid();
  seeds_.clear();
  // seeds_ is filled by search with its ratio-test pairs and handed to the caller in the result.
  result = search(hint);
  result.seeds = std::move(seeds_);
  // The nested matcher runs with refuseMirrored off, so this check never recurses.
  if (result.found && options.refuseMirrored) {
    const HomographyMatch mirrored = mirroredMatch(result);
    // A tie keeps the unmirrored match.
    if (mirrored.found && mirrored.inliers.size() > result.inliers.size()) {
      result.found = false;
      result.rejected = Rejection::MirroredView;
    }
  }
  return result;
}

// The box adds half the outline's width to the left and right and half its height above and below,
// then is clipped to the bounds.
HomographyMatch RobustMatcher::mirroredMatch(const HomographyMatch& found) const {
  HomographyMatch none;
  // The scene around the found outline: its box and half as much again on every side (a
  // mirrored pattern covers the parts of it that matched).
  const double x = region_[0], y = region_[1], w = region_[2], h = region_[3];
  const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const auto& c : corners) {
    double u, v;
    if (!mapHomography(found.H, c[0], c[1], &u, &v)) return none;
    x0 = std::min(x0, u);
    y0 = std::min(y0, v);
    x1 = std::max(x1, u);
    y1 = std::max(y1, v);
  }
  const double mx = 0.5 * (x1 - x0), my = 0.5 * (y1 - y0);
  const double box[4] = {std::max(bounds_[0], x0 - mx), std::max(bounds_[1], y0 - my),
                         std::min(bounds_[2], x1 + mx), std::min(bounds_[3], y1 + my)};
  // Empty after clipping when the outline lies outside the bounds.
  if (!(box[2] > box[0] && box[3] > box[1])) return none;
  // Mirroring x: an orientation a becomes pi - a; in a descriptor (rows across the keypoint's
  // orientation, columns along it) the rows swap end for end and each orientation bin o becomes
  // -o.
  std::vector<float> rows;
  std::vector<Point2> points;
  const int32_t nScene = scene_->featureCount();
  for (int32_t j = 0; j < nScene; ++j) {
    const Point2& p = (*scenePts_)[j];
    if (!(p.x >= box[0] && p.y >= box[1] && p.x < box[2] && p.y < box[3])) continue;
    const float* f = scene_->feature(j);
    const size_t at = rows.size();
    rows.insert(rows.end(), f, f + FEATURE_SIZE);
    float* m = rows.data() + at;
    // Both the stored feature and its point are negated in x, so the mirrored list is consistent
    // with itself.
    m[FEATURE_X] = -f[FEATURE_X];
    float a = static_cast<float>(kPi) - f[FEATURE_ORIENTATION];
    // Keeps the orientation non-negative when the original exceeds pi.
    if (a < 0.0f) a += static_cast<float>(2 * kPi);
    m[FEATURE_ORIENTATION] = a;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        for (int o = 0; o < 8; ++o) {
          // Bin o maps to (8 - o) % 8: bin 0 stays 0, bin 1 becomes 7, bin 4 stays 4; row r
          // becomes 3 - r.
          m[FEATURE_DESCRIPTOR + 32 * (3 - r) + 8 * c + (8 - o) % 8] =
              f[FEATURE_DESCRIPTOR + 32 * r + 8 * c + o];
        }
      }
    }
    points.push_back({-p.x, p.y});
  }
  if (points.size() < 4) return none;
  SIFTpp mirror;
  mirror.setFeatures(static_cast<int>(points.size()), rows.data());
  RobustMatcher matcher;
  matcher.options = options;
  matcher.options.refuseMirrored = false;
  matcher.options.useSimilarityHypothesis = false;
  matcher.options.hintOnly = false;
  // quickNearest_ restricts the ratio test to the largest-scale reference features, and the hint
  // and similarity steps are switched off.
  matcher.quickNearest_ = true;
  // Negating x swaps the box edges: a box from 100 to 300 becomes -300 to -100, so left stays
  // below right.
  const double mirroredBox[4] = {-box[2], box[1], -box[0], box[3]};
  return matcher.match(*ref_, *refPts_, mirror, points, region_, mirroredBox);
}

// Order of tries: the hint (hypothesis 3), then the ratio test (1), then the similarity hypothesis
// (2). The first verified result is returned. Otherwise the result with the most inliers is kept,
// and with hintOnly only the hint is tried.
HomographyMatch RobustMatcher::search(const double* hint) {
  HomographyMatch result;
  const SIFTpp& ref = *ref_;
  const SIFTpp& scene = *scene_;
  const std::vector<Point2>& refPts = *refPts_;
  const std::vector<Point2>& scenePts = *scenePts_;
  const int32_t nRef = ref.featureCount(), nScene = scene.featureCount();
  if (hint != nullptr) {
    // A homography from another pass over the same image is close already.
    HomographyMatch grown = grow(hint, options.hintRadius);
    grown.hypothesis = 3;
    grown.rejected = verify(grown);
    if (grown.rejected == Rejection::None) {
      grown.found = true;
      return grown;
    }
    result = std::move(grown);
  }
  if (options.hintOnly) return result;

  // 1. Ratio test, one reference feature per scene feature, USAC.
  std::vector<NearestMatch> nearest;
  if (quickNearest_) {
    // The mirror check needs a hypothesis to grow, not every ratio-test match: the reference
    // features of the largest scales (the most distinctive) are searched, in single precision
    // with eight partial sums; the growth then takes every feature.
    nearest.assign(nRef, NearestMatch());
    std::vector<int32_t> searched(nRef);
    for (int32_t i = 0; i < nRef; ++i) searched[i] = i;
    // nth_element moves the kQuickReferences largest scales to the front, unordered; with 500
    // reference features, 160 are searched.
    if (nRef > kQuickReferences) {
      std::nth_element(searched.begin(), searched.begin() + kQuickReferences, searched.end(),
                       [&](int32_t a, int32_t b) {
                         return ref.feature(a)[FEATURE_SCALE] > ref.feature(b)[FEATURE_SCALE];
                       });
      searched.resize(kQuickReferences);
    }
    for (const int32_t i : searched) {
      const float* r = ref.feature(i) + FEATURE_DESCRIPTOR;
      NearestMatch& n = nearest[i];
      for (int32_t j = 0; j < nScene; ++j) {
        const float d = fastDistance(r, scene.feature(j) + FEATURE_DESCRIPTOR);
        if (d < n.best) {
          n.second = n.best;
          n.best = d;
          n.scene = j;
        } else if (d < n.second) {
          n.second = d;
        }
      }
    }
  } else {
    nearestTwoSingle(ref, scene, &nearest);
  }
  // Squared, because the distances are squared: a ratio of 0.8 compares against 0.64.
  const float ratio2 = static_cast<float>(options.ratio * options.ratio);
  std::vector<int32_t> owner(nScene, -1);
  for (int32_t i = 0; i < nRef; ++i) {
    const NearestMatch& n = nearest[i];
    if (n.scene < 0 || !(n.best < ratio2 * n.second)) continue;
    // A sum that is not finite means some coordinate is NaN or infinite.
    if (!std::isfinite(refPts[i].x + refPts[i].y + scenePts[n.scene].x + scenePts[n.scene].y))
      continue;
    const int32_t o = owner[n.scene];
    // The smaller best distance keeps the scene feature, and a tie keeps the earlier reference;
    // the loser gets no pair at all.
    if (o >= 0 && nearest[o].best <= n.best) continue;
    owner[n.scene] = i;
  }
  std::vector<FeaturePair> initial;
  for (int32_t j = 0; j < nScene; ++j) {
    if (owner[j] >= 0) initial.push_back({owner[j], j});
  }
  seeds_ = initial;
  double H[9];
  // Six pairs are required here, two more than the fit itself needs.
  if (initial.size() >= 6 && fitPairs(initial, refPts, scenePts, true, options.fitThreshold, H)) {
    HomographyMatch grown = grow(H);
    grown.hypothesis = 1;
    grown.rejected = verify(grown);
    if (grown.rejected == Rejection::None) {
      grown.found = true;
      return grown;
    }
    // >= lets a ratio-test result replace a hint result with equally many inliers; the similarity
    // step below needs strictly more.
    if (grown.inliers.size() >= result.inliers.size()) result = std::move(grown);
  }

  // 2. The similarity matcher's best hypothesis (it writes its scratch slots into both lists).
  if (!options.useSimilarityHypothesis) return result;
  const SimilarityHypothesis X =
      similarityHypothesis(const_cast<SIFTpp*>(&ref), const_cast<SIFTpp*>(&scene), threads);
  std::vector<FeaturePair> pairs;
  for (const SimilarityHypothesis::Pair& p : X.pairs) {
    if (std::isfinite(refPts[p.ref].x + refPts[p.ref].y + scenePts[p.scene].x +
                      scenePts[p.scene].y))
      pairs.push_back({p.ref, p.scene});
  }
  // A zero linear part means the similarity matcher produced no hypothesis.
  if (X.A[0] == 0.0 && X.A[1] == 0.0 && X.A[2] == 0.0 && X.A[3] == 0.0) return result;
  bool have = pairs.size() >= 8 && fitPairs(pairs, refPts, scenePts, false, 0, H);
  if (!have) {
    // The affine transform about the raw region's centre, as a homography.
    const int32_t* rr = ref.region;
    // The half sizes use integer division: a width of 101 gives 50.
    const double cx = rr[0] + rr[2] / 2, cy = rr[1] + rr[3] / 2;
    // x' = A(x - c) + c + b, written out so that its translation is c + b - A c.
    const double A[9] = {X.A[0], X.A[1], cx + X.b[0] - X.A[0] * cx - X.A[1] * cy,
                         X.A[2], X.A[3], cy + X.b[1] - X.A[2] * cx - X.A[3] * cy,
                         0,      0,      1};
    std::copy(A, A + 9, H);
  }
  HomographyMatch grown = grow(H);
  grown.hypothesis = 2;
  grown.rejected = verify(grown);
  if (grown.rejected == Rejection::None) {
    grown.found = true;
    return grown;
  }
  if (grown.inliers.size() > result.inliers.size()) result = std::move(grown);
  return result;
}
