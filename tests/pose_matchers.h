// Matchers that judge a pose by its error against the truth (tests/pose_error.h), and a
// homography by where it maps points.
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "tests/pose_error.h"

namespace pose_test {

// A result with fields R (nine doubles) and T (three) within maxDeg of the true rotation and
// maxRel of the true distance.
MATCHER_P4(NearPose, Rtrue, Ttrue, maxDeg, maxRel, "") {
  const double dr = rotationErrorDeg(arg.R, Rtrue), dt = translationErrorRel(arg.T, Ttrue);
  *result_listener << "rotation off by " << dr << " degrees, translation by " << 100 * dt
                   << " % of the distance";
  return dr <= maxDeg && dt <= maxRel;
}

// Nine doubles (a rotation, row-major) within maxDeg of the rotation Rtrue.
MATCHER_P2(NearRotation, Rtrue, maxDeg, "") {
  const double dr = rotationErrorDeg(arg, Rtrue);
  *result_listener << "rotation off by " << dr << " degrees";
  return dr <= maxDeg;
}

// Three doubles (a translation) within maxDistance of Ttrue, in their own unit.
MATCHER_P2(NearTranslation, Ttrue, maxDistance, "") {
  const double d = std::hypot(std::hypot(arg[0] - Ttrue[0], arg[1] - Ttrue[1]), arg[2] - Ttrue[2]);
  *result_listener << "translation off by " << d;
  return d <= maxDistance;
}

// A homography (nine doubles, row-major) that maps the four corners of box (x, y, w, h) within
// maxPixels of where Htrue maps them.
MATCHER_P3(MapsLike, Htrue, box, maxPixels, "") {
  const double x = box[0], y = box[1], w = box[2], h = box[3];
  const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  double worst = 0.0;
  for (const auto& c : corners) {
    double p[2], q[2];
    for (int k = 0; k < 2; ++k) {
      const double* H = k == 0 ? &arg[0] : &Htrue[0];
      double* out = k == 0 ? p : q;
      const double w = H[6] * c[0] + H[7] * c[1] + H[8];
      out[0] = (H[0] * c[0] + H[1] * c[1] + H[2]) / w;
      out[1] = (H[3] * c[0] + H[4] * c[1] + H[5]) / w;
    }
    const double e = std::hypot(p[0] - q[0], p[1] - q[1]);
    worst = std::isnan(e) ? e : std::max(worst, e);
  }
  *result_listener << "a corner maps " << worst << " pixels off";
  return worst <= maxPixels;
}

}  // namespace pose_test
