// The robust estimator's pose: per camera, the homography of the pattern (RobustMatcher) on
// undistorted points, the pattern's own pose from all its inliers (IPPE, then Levenberg-Marquardt
// over their reprojection errors with the lens model and a Huber loss); for the stereo rig, one
// pose of the object in the rig frame refined over the inliers of both cameras at once. A camera
// whose points the joint pose does not explain is dropped, not averaged in.
#pragma once

#include <cmath>
#include <vector>

#include "camera/rig_transform.h"
#include "estimator/estimator.h"
#include "match/cminpack.h"
#include "robust/pose_rule.h"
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
  // The pattern's face, by which poses are judged (pose_rule.h); null: every pose counts as good.
  const PatternFace* face = nullptr;
  // Above 0: the pose refinement's early rounds take an even subsample of about this many of
  // the camera's inliers, the last round all of them (a start close to the answer, as in a
  // tracked frame, needs no more). 0: every round takes every inlier.
  int coarsePoints = 0;
};

// One camera's result.
struct RobustCamera {
  bool found = false;                              // a homography passed the verification
  HomographyMatch match;                           // on undistorted pixels
  double Himage[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // the same fitted on image pixels
  std::vector<double> object;                 // 3 per inlier: pattern point in object coordinates
  std::vector<double> image;                  // 2 per inlier: scene pixel
  std::vector<double> sigma;                  // 1 per inlier: expected position error, pixels
  bool pose = false;                          // own pose found and good (judgePose)
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // own pose, object → camera
  double T[3] = {0, 0, 0};
  double rms = NAN;  // reprojection RMS of the inliers under the own pose, pixels
  NoPoseReason refused = NoPoseReason::NotFound;  // why pose is false (None when it is true)
  // The other planar solution, when it is good too: a start for the joint pose of both cameras,
  // which can tell the two apart where one camera's points cannot.
  bool other = false;
  double otherR[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double otherT[3] = {0, 0, 0};
};

// Makes the camera's other planar solution its own pose (and the own one the other), the RMS
// recomputed. Nothing happens without another solution.
void swapSolutions(const Camera& camera, RobustCamera* seen);

// The pattern in one camera: matching, verification, own pose (planarPose of the inliers). A
// camera is found only with a homography of its inliers on image pixels as well.
RobustCamera estimateCamera(const RobustView& view, const RobustMatchOptions& options);

// A pattern's pose in one camera from its points alone.
struct PlanarPose {
  bool solved = false;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // object → camera
  double T[3] = {0, 0, 0};
  double rms = NAN;   // reprojection RMS of the points under the pose, pixels
  int solutions = 0;  // planar solutions IPPE gave (up to two)
  int chosen = -1;    // the one kept, in IPPE's order (0: its better fit)
  // The verdict on the pose kept (judgePose against the face; None without a face).
  NoPoseReason refused = NoPoseReason::PoseFailed;
  SolverSummary summary;  // the refinement of the one kept (costs: Huber per point)
  // The other solution, refined, when there were two.
  bool other = false;
  double otherR[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double otherT[3] = {0, 0, 0};
  NoPoseReason otherRefused = NoPoseReason::PoseFailed;
  bool accepted() const { return solved && refused == NoPoseReason::None; }
};
// Both planar solutions of IPPE on the undistorted points, each refined by Levenberg-Marquardt
// over the image pixels with the lens model and a Huber loss on the residuals in units of
// sigma. A good pose (judgePose against face, when given) goes before one that is not, and among
// equals the lower refined cost wins (the second solution only when clearly lower). object: 3
// per point, on the pattern plane (object y = 0); image: 2 per point, pixels; sigma: 1 per
// point, the expected position error in pixels. Unsolved for fewer than four points or lists
// that do not match. coarsePoints as in RobustView.
PlanarPose planarPose(const Camera& camera, const std::vector<double>& object,
                      const std::vector<double>& image, const std::vector<double>& sigma,
                      const PatternFace* face = nullptr, int coarsePoints = 0);

struct RobustFusion {
  bool pose = false;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // object → rig
  double T[3] = {0, 0, 0};
  bool used[2] = {false, false};  // the cameras the pose rests on
  double rms[2] = {NAN, NAN};     // each camera's reprojection RMS under the pose (or its own)
  NoPoseReason refused = NoPoseReason::NotFound;  // why pose is false (None when it is true)
};

// One pose from the cameras that have one (views/cameras index-aligned; a null camera counts as
// absent). The pose published must be good in every camera present (judgePose against each
// view's face): a pattern the other camera would see from behind, edge-on or behind it is no
// pose. With both cameras posed the joint refinement starts from each camera's pose and, where
// they disagree, from their other planar solutions too; the lowest cost wins.
RobustFusion fuseCameras(const RobustView* const* views, const RobustCamera* const* cameras,
                         int count);
