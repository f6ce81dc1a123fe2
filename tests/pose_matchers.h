// Matchers that judge a pose by its error against the truth: the angle of the rotation between
// them and the translation error relative to the true distance.
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

namespace pose_test {

inline double rotationErrorDeg(const double* R, const double* Rtrue) {
  double t = 0.0;
  for (int i = 0; i < 9; ++i) t += R[i] * Rtrue[i];  // trace(Rᵀ·Rtrue)
  return std::acos(std::max(-1.0, std::min(1.0, (t - 1) / 2))) * 180.0 / M_PI;
}

inline double translationErrorRel(const double* T, const double* Ttrue) {
  const double d = std::hypot(std::hypot(T[0] - Ttrue[0], T[1] - Ttrue[1]), T[2] - Ttrue[2]);
  return d / std::hypot(std::hypot(Ttrue[0], Ttrue[1]), Ttrue[2]);
}

// A result with fields R (nine doubles) and T (three) within maxDeg of the true rotation and
// maxRel of the true distance.
MATCHER_P4(NearPose, Rtrue, Ttrue, maxDeg, maxRel, "") {
  const double dr = rotationErrorDeg(arg.R, Rtrue), dt = translationErrorRel(arg.T, Ttrue);
  *result_listener << "rotation off by " << dr << " degrees, translation by " << 100 * dt
                   << " % of the distance";
  return dr <= maxDeg && dt <= maxRel;
}

}  // namespace pose_test
