// The robust estimator's pose: per camera, the homography of the pattern (RobustMatcher) on
// undistorted points, the pattern's own pose from all its inliers (IPPE, then Levenberg-Marquardt
// over their reprojection errors with the lens model and a Huber loss); for the stereo rig, one
// pose of the object in the rig frame refined over the inliers of both cameras at once. A camera
// whose points the joint pose does not explain is dropped, not averaged in.
#pragma once

#include <cmath>
#include <vector>

#include "camera/rig_transform.h"
#include "match/cminpack.h"
#include "robust/robust_matcher.h"

class Camera;
class SIFTpp;

// What the estimator needs of one camera. Nothing is owned.
struct RobustView {
  const Camera* camera = nullptr;
  const SIFTpp* reference = nullptr;  // reference features and region (this camera's half)
  SIFTpp* scene = nullptr;            // scene features
  const double* Rcf = nullptr;        // pattern pose in this camera's reference photograph
  const double* Tcf = nullptr;
  RigTransform toRig;            // this camera's coordinates → rig coordinates
  int threads = 0;               // of the nearest-two search and the similarity matcher
  const double* hint = nullptr;  // a homography on undistorted pixels to try first
  // Size of the scene image the features were taken from (0: the scene record's image).
  int sceneWidth = 0;
  int sceneHeight = 0;
};

// One camera's result.
struct RobustCamera {
  bool found = false;                              // a homography passed the verification
  HomographyMatch match;                           // on undistorted pixels
  double Himage[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // the same fitted on image pixels
  std::vector<double> object;                 // 3 per inlier: pattern point in object coordinates
  std::vector<double> image;                  // 2 per inlier: scene pixel
  std::vector<double> sigma;                  // 1 per inlier: expected position error, pixels
  bool pose = false;                          // own pose found and plausible
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // own pose, object → camera
  double T[3] = {0, 0, 0};
  double rms = NAN;  // reprojection RMS of the inliers under the own pose, pixels
};

// The pattern in one camera: matching, verification, own pose (planarPose of the inliers). A
// camera is found only with a homography of its inliers on image pixels as well.
RobustCamera estimateCamera(const RobustView& view, const RobustMatchOptions& options);

// A pattern's pose in one camera from its points alone.
struct PlanarPose {
  bool solved = false;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // object → camera
  double T[3] = {0, 0, 0};
  double rms = NAN;        // reprojection RMS of the points under the pose, pixels
  int solutions = 0;       // planar solutions IPPE gave (up to two)
  int chosen = -1;         // the one kept, in IPPE's order (0: its better fit)
  bool plausible = false;  // the pose kept passes isPlausiblePose (classic/pattern_pose.h)
  SolverSummary summary;   // the refinement of the one kept (costs: Huber per point)
};
// Both planar solutions of IPPE on the undistorted points, each refined by Levenberg-Marquardt
// over the image pixels with the lens model and a Huber loss on the residuals in units of
// sigma. A plausible pose goes before one that is not, and among equals the lower refined cost
// wins (the second solution only when clearly lower). object: 3 per point, on the pattern plane
// (object y = 0); image: 2 per point, pixels; sigma: 1 per point, the expected position error
// in pixels. Unsolved for fewer than four points or lists that do not match.
PlanarPose planarPose(const Camera& camera, const std::vector<double>& object,
                      const std::vector<double>& image, const std::vector<double>& sigma);

struct RobustFusion {
  bool pose = false;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // object → rig
  double T[3] = {0, 0, 0};
  bool used[2] = {false, false};  // the cameras the pose rests on
  double rms[2] = {NAN, NAN};     // each camera's reprojection RMS under the pose (or its own)
};

// One pose from the cameras that have one (views/cameras index-aligned; a null camera counts as
// absent).
RobustFusion fuseCameras(const RobustView* const* views, const RobustCamera* const* cameras,
                         int count);
