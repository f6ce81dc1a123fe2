// The robust estimator behind the estimator interface: ratio-test matches fitted with USAC,
// grown by a guided search driven by the homography, verified, and one pose of the object in the
// rig frame refined over every inlier of both cameras with the lens model (robust_pose.h). With a
// doubled first octave it searches the undoubled scale space of the whole image first and the
// doubled one only in boxes: where it found the pattern, where the other camera's pose puts it,
// or, when it found nothing, where its ratio-test matches of both cameras agree on a place. It
// never searches the doubled scale space of the whole image, so a frame without the object costs
// little more than the first pass.
#pragma once

#include <memory>

#include "estimator/estimator.h"
#include "robust/robust_matcher.h"

struct RobustEstimatorOptions {
  RobustMatchOptions match;
  // The second pass (see the engine's options): on, the share of the image above which a box
  // keeps the first pass's features, and the inliers that make them enough.
  bool twoPass = true;
  double cropShare = 0.4;
  int enoughInliers = 250;
  // Where the first pass found no candidate: the ratio-test matches that must agree on a place
  // before the finer features are looked at there (of one camera, or of both cameras together),
  // the places looked at at most, how much larger than the pattern's outline the box around
  // such a place is taken, and the share of the image all these boxes together may cover. A
  // place whose votes put the pattern at more than seedMaxScale times its size in the reference
  // is passed over.
  int minSeedSupport = 3;
  int minStereoSeedSupport = 2;
  int maxSeedBoxes = 3;
  double seedWiden = 1.5;
  double seedShare = 1.0;
  double seedMaxScale = 1.4;
};

class RobustEstimator : public PoseEstimator {
 public:
  virtual void setOptions(const RobustEstimatorOptions& options) = 0;
};

std::unique_ptr<RobustEstimator> makeRobustEstimator();
