// The classic estimator behind the estimator interface: similarity hypotheses from single
// matches, guided search with a similarity/affine model, the homography of the final pairs, a
// pose from the homography refined on the pattern's four corners, the two cameras' poses
// averaged. Its finders and matchers stay inside this folder.
#pragma once

#include <memory>

#include "estimator/estimator.h"

std::unique_ptr<PoseEstimator> makeClassicEstimator();
