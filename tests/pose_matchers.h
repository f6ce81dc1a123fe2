// Matchers that judge a pose by its error against the truth (tests/pose_error.h).
#pragma once

#include <gmock/gmock.h>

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

}  // namespace pose_test
