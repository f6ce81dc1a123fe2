// What the matcher shows of its result: distance statistics, the printed report, and the
// overlays of the matches and of the fitted transforms.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "image/image_drawer.h"
#include "match/homography.h"
#include "classic/sift_matcher.h"
#include "sift/siftpp.h"

bool SIFTMatcher::distanceStats(double* mean, double* min, double* max) const {
  const int32_t n = std::min<int32_t>(matchCount, static_cast<int32_t>(pairs.size()));
  if (n < 1) return false;
  double sum = 0.0, lo = 0.0, hi = 0.0;
  bool first = true;
  for (int32_t i = 0; i < n; ++i) {
    if (pairs[i].ref == nullptr || pairs[i].scene == nullptr) continue;
    const double d = std::sqrt(distance(pairs[i].ref, pairs[i].scene));
    sum += d;
    if (first || d < lo) lo = d;
    if (first || d > hi) hi = d;
    first = false;
  }
  if (mean) *mean = sum / n;
  if (min) *min = lo;
  if (max) *max = hi;
  return true;
}

void SIFTMatcher::print(const char* title) const {
  const PXT::Image none;
  std::printf("%s  %d\n", title ? title : "SIFT Matching", matchCount);
  std::printf("  Refer: %4d features in ", ref ? ref->featureCount() : 0);
  (ref ? ref->features : none).printInfo("");
  std::printf("  Scene: %4d features in ", scene ? scene->featureCount() : 0);
  (scene ? scene->features : none).printInfo("");
  std::printf("  AffineXform [ %9.4f %9.4f   %9.4f ]\n", xform.A[0], xform.A[1], xform.b[0]);
  std::printf("     [A  b]   [ %9.4f %9.4f   %9.4f ]\n", xform.A[2], xform.A[3], xform.b[1]);
  if (timing) {
    std::printf(
        "  stopwatch: fmap:%6.3f brutal:%6.3f pf:%6.3f best:%6.3f homo:%6.3f  Total:%6.4f\n",
        timeFmap, timeBrutal, timePf, timeBest, timeHomo, timeTotal);
  }
}

void SIFTMatcher::drawMatches(PXT::Image* dst, double refOx, double refOy, double sceneOx,
                              double sceneOy) const {
  if (dst == nullptr || pairs.empty()) return;
  PXT::ImageDrawer drawer(dst);
  const int32_t n = std::min<int32_t>(matchCount, static_cast<int32_t>(pairs.size()));
  for (int32_t i = 0; i < n; ++i) {
    const float* r = pairs[i].ref;
    const float* s = pairs[i].scene;
    if (r == nullptr || s == nullptr) continue;
    drawer.drawLine(r[FEATURE_X] + refOx, r[FEATURE_Y] + refOy, s[FEATURE_X] + sceneOx,
                    s[FEATURE_Y] + sceneOy, 0, 255, 0);
  }
}

void SIFTMatcher::drawXform(PXT::Image* dst, const int32_t region[4], double ox, double oy) const {
  if (dst == nullptr || region == nullptr) return;
  if (xform.A[0] == 0.0 && xform.A[2] == 0.0) return;
  const double x = region[0], y = region[1], w = region[2], h = region[3];
  const double corners[4][2] = {{x, y}, {x, y + h}, {x + w, y + h}, {x + w, y}};
  static const int colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {80, 80, 80}};
  double q[4][2];
  PXT::ImageDrawer drawer(dst);
  for (int i = 0; i < 4; ++i) {
    transformPoint(xform, region, corners[i][0], corners[i][1], &q[i][0], &q[i][1]);
  }
  drawer.lineWidth = 1.0;
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4;
    drawer.drawLine(q[i][0] + ox, q[i][1] + oy, q[j][0] + ox, q[j][1] + oy, colours[i][0],
                    colours[i][1], colours[i][2]);
  }
  if (homography[8] != 1.0) return;
  Homography H(const_cast<double*>(homography));
  for (int i = 0; i < 4; ++i) H.mapPoint(corners[i][0], corners[i][1], &q[i][0], &q[i][1]);
  drawer.lineWidth = 3.0;
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4;
    drawer.drawLine(q[i][0] + ox, q[i][1] + oy, q[j][0] + ox, q[j][1] + oy, colours[i][0],
                    colours[i][1], colours[i][2]);
  }
}
