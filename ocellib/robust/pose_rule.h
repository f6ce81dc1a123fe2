// The robust estimator's good-pose rule. A pose of the pattern is reported when, in every camera
// of the frame, the pattern lies in front of the camera, shows its front (the side the reference
// photograph saw) at an obliquity below kMaxObliquityDeg, lies between kMinPatternWidths and
// kMaxPatternWidths of its own width away, and its outline in the image has a plausible size.
// Upright, leaning toward and leaning away are all fine; only what no camera could see that way
// is refused. Lengths are the model's own, so a rig calibrated in millimetres and one in metres
// give the same verdicts.
#pragma once

#include <cstdint>

#include "estimator/estimator.h"

class Camera;

// Angle between the pattern's front normal and the line from its centre to the camera, degrees:
// at more than this the face is seen edge-on, and no match of its texture is to be trusted.
constexpr double kMaxObliquityDeg = 75.0;
// Distance of the pattern's centre from the camera, in pattern widths (the longer side of its
// outline on the plane).
constexpr double kMinPatternWidths = 1.0;
constexpr double kMaxPatternWidths = 500.0;
// The outline under the pose, in the image (pinhole projection): at least this area in square
// pixels (what the matcher can verify) and at most this many times the image's larger side
// across.
constexpr double kMinOutlineArea = 64.0;
constexpr double kMaxOutlineExtent = 20.0;

// The pattern as the model knows it, in object coordinates (the pattern plane is object y = 0).
struct PatternFace {
  bool valid = false;
  double corners[4][3] = {};  // the reference region's corners on the plane, around the outline
  double centre[3] = {0, 0, 0};
  double normal[3] = {0, 0, 0};  // unit normal on the front: toward the reference camera
  double width = 0.0;            // the outline's longer side
};

// The face of the pattern from a camera's reference: its region (x, y, w, h in the reference
// image) back-projected onto the pattern plane of the reference pose (Rcf, Tcf: object → that
// camera). Invalid when a corner's ray misses the plane or the outline has no extent.
PatternFace patternFace(const Camera& camera, const int32_t* region, const double* Rcf,
                        const double* Tcf);

// The verdict on the pose (R, T: object → camera) in one camera: None when good, otherwise the
// first rule it breaks, in the order mirrored (R a reflection), behind the camera, back side,
// too oblique, too near, too far, implausible size. An invalid face or a pose that is not finite
// gives PoseFailed.
NoPoseReason judgePose(const PatternFace& face, const Camera& camera, const double* R,
                       const double* T);
