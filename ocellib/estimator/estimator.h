// The ground floor of the recognition engine: the records an estimator works from and hands out,
// and the estimator interface.
//
// The engine owns one CameraSetup per camera (calibration, SIFT options, reference features and
// picture, the pattern's pose in the reference photograph, the camera's place in the rig) and one
// scene record per camera holding the frame's image. An estimator takes both and returns a
// FrameResult: the pose and, per camera, everything the result picture draws, so that nothing
// is left in an estimator's members for a caller to pick up.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/rig_transform.h"
#include "sift/sift_options.h"
#include "sift/siftpp.h"

enum class Estimator { Classic, Robust };

// "classic" or "robust".
const char* estimatorName(Estimator estimator);
// Parses "classic" or "robust"; false for anything else.
bool parseEstimator(const std::string& text, Estimator* out);

// The per-frame pose line both estimators print when verbose, with the published translation:
// the component's console carries it before "NAME is found.", and readers of it rely on it.
constexpr const char* kPoseLine = "[sift] 3D Pose : Rco[9] Tco[3]=(%5.2f %5.2f %5.2f)\n";

// The fewest reference features a camera needs: no homography comes of fewer.
constexpr int kMinReferenceFeatures = 4;

// One camera as the estimators see it. Not copied; owned by the engine.
struct CameraSetup {
  Camera camera;
  SiftOptions sift;
  // The reference: this camera's part of the object's picture (`image`), its region (the
  // pattern's box, x y w h) and its features. Estimators write the matchers' scratch slots of the
  // feature rows.
  SIFTpp reference;
  double Rcf[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // the pattern's pose in the reference photograph
  double Tcf[3] = {0, 0, 0};
  RigTransform toRig;  // this camera's coordinates → rig coordinates
};

// A match as the result picture draws it: reference pixel and scene pixel.
struct PixelPair {
  float ref[2] = {0, 0};
  float scene[2] = {0, 0};
};

// One camera's part of a frame's result.
struct CameraResult {
  bool searched = false;  // the frame had an image for this camera
  bool found = false;     // the pattern was found (a homography passed the checks)
  bool pose = false;      // this camera's own pose of the object is valid
  int inliers = 0;        // matches the homography and the pose rest on
  double H[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // reference image → scene image (found only)
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // own pose, object → rig (pose only)
  double T[3] = {0, 0, 0};
  bool used = false;  // the published pose rests on this camera
  // Reprojection RMS of the inliers, pixels: under the published pose when the camera took part
  // in it, otherwise under its own pose; NaN without a pose.
  double rms = NAN;

  // What the result picture draws, in pixels of the reference and of the scene:
  std::vector<PixelPair> pairs;  // the matches
  // The region's corners (x, y), (x, y + h), (x + w, y + h), (x + w, y) in the scene under the
  // fitted affine map (thin outline) and under the homography (thick outline).
  bool outline = false;
  double outlineCorners[4][2] = {};
  bool box = false;
  double boxCorners[4][2] = {};
  // The pose drawn as axes, object → this camera (the published pose carried into the camera,
  // or the camera's own as the estimator left it).
  bool axes = false;
  double axesR[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double axesT[3] = {0, 0, 0};
};

// Why a frame got no pose (None: it got one). The robust estimator gives every value but
// ImplausiblePose; the classic one NotFound and ImplausiblePose.
enum class NoPoseReason {
  None,
  NotFound,         // no camera found the pattern
  MirroredView,     // a camera saw a mirror image of the pattern (none saw the pattern)
  PoseFailed,       // found, but no pose could be computed from the matches
  ImplausiblePose,  // the classic rule: distance 0.2 to 10 units, top edge nearer the camera
  BehindCamera,     // the pattern would lie behind a camera
  BackSide,         // a camera would see the pattern's back
  TooOblique,       // a camera would see the pattern's face at more than the obliquity limit
  TooNear,          // nearer than the distance limit, in pattern widths
  TooFar,           // farther than the distance limit, in pattern widths
  ImplausibleSize,  // the pattern's outline in an image too small or too large
};
// The name of a reason as vistrel-find's JSON writes it, e.g. "too_oblique" ("none" for None).
const char* noPoseReasonName(NoPoseReason reason);

struct FrameResult {
  bool found = false;                            // found in either image
  bool pose = false;                             // R and T hold the object's pose
  NoPoseReason noPose = NoPoseReason::NotFound;  // why pose is false (None when it is true)
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};     // object → rig
  double T[3] = {0, 0, 0};
  CameraResult left, right;
  // Angle between the two cameras' own poses, degrees; NaN unless both have one.
  double cameraAngle = NAN;
  // Wall-clock seconds of the frame spent extracting features (the slower camera's, when the
  // cameras ran side by side).
  double extractSeconds = 0.0;
  // The pose was tracked: found from the previous frame's pose (PoseEstimator::track) rather
  // than by a search of the whole frame.
  bool tracked = false;
};

// An estimator: from the camera set-ups and the scenes to a FrameResult. The scenes hold the
// frame's images (PIXEL_FLOAT) and no features; an estimator extracts what it needs into them
// (or beside them) with each camera's SIFT options. One estimator belongs to one thread at a time.
class PoseEstimator {
 public:
  virtual ~PoseEstimator() = default;
  // The estimator's trace lines on standard output (none by default).
  virtual void setVerbose(bool verbose) { (void)verbose; }
  // `cameras`: 1 searches the left camera alone, 2 both; `parallel` runs the two cameras on two
  // threads (the results do not depend on it).
  virtual FrameResult find(CameraSetup* const* setups, SIFTpp* const* scenes, int cameras,
                           bool parallel) = 0;
  // The next frame of the same cameras after `previous`: an estimator that tracks searches
  // where the previous pose puts the object, verifies what it finds as a detection is verified,
  // and falls back to `find` when that gives no pose (or when `previous` has none). The default
  // detects every frame.
  virtual FrameResult track(CameraSetup* const* setups, SIFTpp* const* scenes, int cameras,
                            bool parallel, const FrameResult& previous) {
    (void)previous;
    return find(setups, scenes, cameras, parallel);
  }
};
