/*
 * Maps the Estimator and NoPoseReason enums to and from their lowercase text names.
 */
#include "estimator/estimator.h"

const char* estimatorName(Estimator estimator) {
  return estimator == Estimator::Robust ? "robust" : "classic";
}

// The match is exact and case-sensitive. On any other text, *out is left unchanged and the
// function returns false.
bool parseEstimator(const std::string& text, Estimator* out) {
  if (text == "classic") {
    *out = Estimator::Classic;
  } else if (text == "robust") {
    *out = Estimator::Robust;
  } else {
    return false;
  }
  return true;
}

const char* noPoseReasonName(NoPoseReason reason) {
  switch (reason) {
    case NoPoseReason::None:
      return "none";
    case NoPoseReason::NotFound:
      return "not_found";
    case NoPoseReason::MirroredView:
      return "mirrored_view";
    case NoPoseReason::PoseFailed:
      return "pose_failed";
    case NoPoseReason::ImplausiblePose:
      return "implausible_pose";
    case NoPoseReason::BehindCamera:
      return "behind_camera";
    case NoPoseReason::BackSide:
      return "back_side";
    case NoPoseReason::TooOblique:
      return "too_oblique";
    case NoPoseReason::TooNear:
      return "too_near";
    case NoPoseReason::TooFar:
      return "too_far";
    case NoPoseReason::ImplausibleSize:
      return "implausible_size";
  }
  // Reached only for a value outside the listed enumerators, which is then reported as "none".
  return "none";
}
