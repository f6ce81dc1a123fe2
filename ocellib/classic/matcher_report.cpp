// What the matcher shows of its result: distance statistics, the printed report, and the
// overlays of the matches and of the fitted transforms.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "classic/sift_matcher.h"
#include "estimator/result_image.h"
#include "match/homography.h"
#include "sift/siftpp.h"

// Only the first min(matchCount, pairs.size()) slots are read. A count below 1 returns false and
// leaves every output untouched. Each output pointer may be null to skip that value.
bool SIFTMatcher::distanceStats(double* mean, double* min, double* max) const {
  const int32_t n = std::min<int32_t>(matchCount, static_cast<int32_t>(pairs.size()));
  if (n < 1) return false;
  double sum = 0.0, lo = 0.0, hi = 0.0;
  bool first = true;
  for (int32_t i = 0; i < n; ++i) {
    if (pairs[i].ref == nullptr || pairs[i].scene == nullptr) continue;
    // The statistics use the square root of distance(). Two slots with values 9 and 16 give 3 and
    // 4, so mean 3.5, min 3 and max 4.
    const double d = std::sqrt(distance(pairs[i].ref, pairs[i].scene));
    sum += d;
    // first seeds lo and hi from the first counted slot, so slots skipped for a null feature
    // cannot leave a minimum of 0.
    if (first || d < lo) lo = d;
    if (first || d > hi) hi = d;
    first = false;
  }
  if (mean) *mean = sum / n;
  if (min) *min = lo;
  if (max) *max = hi;
  return true;
}

// A null title prints "SIFT Matching". A missing ref or scene prints 0 features and the info of an
// empty image, so the report keeps the same lines.
void SIFTMatcher::print(const char* title) const {
  const PXT::Image none;
  std::printf("%s  %d\n", title ? title : "SIFT Matching", matchCount);
  std::printf("  Refer: %4d features in ", ref ? ref->featureCount() : 0);
  (ref ? ref->features : none).printInfo("");
  std::printf("  Scene: %4d features in ", scene ? scene->featureCount() : 0);
  (scene ? scene->features : none).printInfo("");
  // A is printed as a row-major 2×2 with b as its last column: A[0] A[1] b[0], then A[2] A[3]
  // b[1].
  std::printf("  AffineXform [ %9.4f %9.4f   %9.4f ]\n", xform.A[0], xform.A[1], xform.b[0]);
  std::printf("     [A  b]   [ %9.4f %9.4f   %9.4f ]\n", xform.A[2], xform.A[3], xform.b[1]);
  // The stopwatch line appears only when timing is set, whatever the time fields hold.
  if (timing) {
    std::printf(
        "  stopwatch: fmap:%6.3f brutal:%6.3f pf:%6.3f best:%6.3f homo:%6.3f  Total:%6.4f\n",
        timeFmap, timeBrutal, timePf, timeBest, timeHomo, timeTotal);
  }
}

// Clears out first, then adds one pixel pair per slot whose two features are both present, in slot
// order, taking the x and y of each feature.
void SIFTMatcher::drawnPairs(std::vector<PixelPair>* out) const {
  out->clear();
  const int32_t n = std::min<int32_t>(matchCount, static_cast<int32_t>(pairs.size()));
  for (int32_t i = 0; i < n; ++i) {
    const float* r = pairs[i].ref;
    const float* s = pairs[i].scene;
    if (r == nullptr || s == nullptr) continue;
    PixelPair p;
    p.ref[0] = r[FEATURE_X];
    p.ref[1] = r[FEATURE_Y];
    p.scene[0] = s[FEATURE_X];
    p.scene[1] = s[FEATURE_Y];
    out->push_back(p);
  }
}

// Both flags are cleared before any early return, so a null region or an unfitted transform leaves
// nothing marked for drawing.
void SIFTMatcher::drawnOutlines(const int32_t region[4], CameraResult* out) const {
  out->outline = false;
  out->box = false;
  if (region == nullptr) return;
  const double x = region[0], y = region[1], w = region[2], h = region[3];
  // The corners go down the left edge first, then along the bottom and up the right edge, so edge
  // c0 -> c1 is the region's left side.
  const double corners[4][2] = {{x, y}, {x, y + h}, {x + w, y + h}, {x + w, y}};
  // Without a fitted transform nothing is drawn, the homography's outline neither.
  if (xform.A[0] == 0.0 && xform.A[2] == 0.0) return;
  out->outline = true;
  for (int i = 0; i < 4; ++i) {
    transformPoint(xform, region, corners[i][0], corners[i][1], &out->outlineCorners[i][0],
                   &out->outlineCorners[i][1]);
  }
  // Only a homography whose last entry is exactly 1 counts as fitted; a failed rectification
  // writes 0 there.
  if (homography[8] != 1.0) return;
  out->box = true;
  // The const_cast is needed because Homography takes a non-const pointer; here it is used only to
  // map the four corners.
  Homography H(const_cast<double*>(homography));
  for (int i = 0; i < 4; ++i) {
    H.mapPoint(corners[i][0], corners[i][1], &out->boxCorners[i][0], &out->boxCorners[i][1]);
  }
}

// The offsets place each image's features in dst. For example, the test draws the scene 320 pixels
// right of the reference on a 640-wide image.
void SIFTMatcher::drawMatches(PXT::Image* dst, double refOx, double refOy, double sceneOx,
                              double sceneOy) const {
  std::vector<PixelPair> drawn;
  drawnPairs(&drawn);
  ::drawMatches(dst, drawn, refOx, refOy, sceneOx, sceneOy);
}

// A null dst or region draws nothing. Otherwise drawOutlines receives whichever outlines
// drawnOutlines marked.
void SIFTMatcher::drawXform(PXT::Image* dst, const int32_t region[4], double ox, double oy) const {
  if (dst == nullptr || region == nullptr) return;
  CameraResult drawn;
  drawnOutlines(region, &drawn);
  drawOutlines(dst, drawn, ox, oy);
}
