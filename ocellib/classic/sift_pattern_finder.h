// SIFTPatternFinder: finds one reference pattern in the images of one camera and turns the
// match into the pattern's 3D pose in that camera's frame.
//
// Owns its reference and scene SIFTpp records, the matcher that links them and the camera
// model. Not copied. One finder belongs to one thread at a time; two finders may run on two
// threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "camera/camera.h"
#include "classic/sift_matcher.h"
#include "estimator/estimator.h"
#include "image/image.h"
#include "match/cminpack.h"
#include "sift/siftpp.h"

class SIFTPatternFinder {
 public:
  SIFTpp reference;
  SIFTpp scene;
  SIFTMatcher matcher;
  Camera camera;
  double Rcf[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // pattern pose in the reference photograph
  double Tcf[3] = {0, 0, 0};
  double Rco[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // last pose found in the scene
  double Tco[3] = {0, 0, 0};
  bool patternFound = false;
  bool verbose = false;
  bool useGPU = true;
  bool siftVerbose = false;
  int32_t nOctaves = 0;
  int32_t nLevels = 3;
  float sigma = 1.6f;
  float ethreshold = 10.0f;

  SIFTPatternFinder();
  SIFTPatternFinder(const SIFTPatternFinder&) = delete;
  SIFTPatternFinder& operator=(const SIFTPatternFinder&) = delete;

  // The per-frame hand-over: converts image to the scene's PIXEL_FLOAT image, drops the scene's
  // region and features and resets the matcher. Returns true (false for a null image).
  bool setSceneImage(const PXT::Image* image);
  // Extracts the scene features when there are none yet (an image set, none extracted since);
  // returns how many the scene has.
  int extractSceneFeatures();
  // Extracts the scene features when there are none yet and matches them against the
  // reference; with R or T given also computes the 3D pose (its validity is then the result).
  bool findSIFTPattern(double* R = nullptr, double* T = nullptr);
  // Reference pattern from one section of the object-model file: half < 0 the left half of the
  // reference image, 0 the whole image, > 0 the right half (region from RefImgRegion2). False
  // (with an "[sift] Error" line when verbose) for an unreadable file or image, a region that
  // does not lie inside the (half) image, or fewer than kMinReferenceFeatures features; the
  // reference then has no features.
  bool loadFeatures(const char* path, const char* section, int half);
  // The fewest reference features a homography can be estimated from.
  static constexpr int kMinReferenceFeatures = ::kMinReferenceFeatures;
  // The camera's intrinsics from a calibration section (Camera::readCameraConfigFile): a value
  // the camera refuses gives false with its line in `error` (on stderr without `error`).
  bool loadCameraIntrinsics(const char* path, const char* section, std::string* error = nullptr);

  // 3D pose from the matcher's homography into Rco/Tco (and R, T when given); true when the
  // pose is plausible. T receives zeros first.
  bool compute3DPose(double* R = nullptr, double* T = nullptr);
  // Homography between the undistorted reference and scene points of the matcher's pairs.
  bool rectifiedHomography(double* out);
  // Polishes (R, T) so that the pattern's four corners project onto the scene positions the
  // matcher's homography gives the region corners. The summary's costs are the squared pixel
  // distances of the four corners summed, before and after.
  SolverSummary refinePose(double* R, double* T);
  // Physical width and height of the pattern from the reference region and pose; corners3d
  // (twelve doubles, optional) receives the corners in reference-camera coordinates.
  void patternSize(double* size, double* corners3d = nullptr) const;
  // Plausibility of a pose (::isPlausiblePose of pattern_pose.h).
  static bool isPlausiblePose(const double* R, const double* T);

  // What the result picture draws of the last search: the matcher's pairs and outlines, and the
  // scene pose Rco/Tco as axes where it lies in front of the camera.
  void drawnResult(CameraResult* out) const;
  // The picture of this camera: reference and scene with matches and poses.
  bool composeImage(PXT::Image* out, bool showFeatures, bool showMatches, bool showPose);
  // Red x and green z axis arrows of the pose (R, T), length in calibration units.
  void drawPoseAxes(PXT::Image* out, const double* R, const double* T, double length,
                    double offsetX, double offsetY) const;
};

// Levenberg-Marquardt residual of the pose refinement: data is a PoseRefinementData record;
// p = rotation vector and translation; hx receives |projected corner - target| per coordinate.
struct PoseRefinementData {
  double W = 0.0;
  double Hh = 0.0;
  double targets[8] = {};
  const Camera* camera = nullptr;
};
void poseRefinementResidual(double* p, double* hx, int m, int n, void* data);
