// The error of an estimated pose against the truth: the angle of the rotation between the two
// rotations, and the translation error relative to the true distance.
#pragma once

#include <cmath>

#include "camera/rotation.h"

namespace pose_test {

inline double rotationErrorDeg(const double* R, const double* Rtrue) {
  return Rotation::angleBetween(R, Rtrue) * 180.0 / M_PI;
}

inline double translationErrorRel(const double* T, const double* Ttrue) {
  const double d = std::hypot(std::hypot(T[0] - Ttrue[0], T[1] - Ttrue[1]), T[2] - Ttrue[2]);
  return d / std::hypot(std::hypot(Ttrue[0], Ttrue[1]), Ttrue[2]);
}

}  // namespace pose_test
