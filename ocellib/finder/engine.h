// The recognition engine's front door: options records with one validation call each, the rig
// calibration and the object model parsed once from the configuration file into records, and one
// call that takes a stereo frame and returns its result as a value.
//
// Two estimators sit behind it:
//  - classic: the system's original estimator, kept bit for bit — similarity hypotheses from
//    single matches, guided search with a similarity/affine model, the homography of the final
//    pairs, a pose from the homography refined on the pattern's four corners, the two cameras'
//    poses averaged;
//  - robust: ratio-test matches fitted with USAC, grown by a guided search driven by the
//    homography, verified, and one pose of the object in the rig frame refined over every inlier
//    of both cameras with the lens model (see robust_pose.h).
//
// The engine owns its stereo pattern finder (references, scenes, cameras) and is not copied. One
// engine belongs to one thread at a time; inside `find` it runs the two cameras on two threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "camera/camera.h"
#include "finder/stereo_pattern_finder.h"
#include "image/image.h"
#include "match/robust_matcher.h"

enum class Estimator { Classic, Robust };

// "classic" or "robust".
const char* estimatorName(Estimator estimator);
// Parses "classic" or "robust"; false for anything else.
bool parseEstimator(const std::string& text, Estimator* out);

// SIFT extraction parameters of one camera (the component's LeftSIFT_ / RightSIFT_ parameters).
struct SiftOptions {
  int32_t nOctaves = -1;  // < 0: the image doubled first; 0: automatic count; n: n octaves
  int32_t nLevels = 3;
  float sigma = 0.5f;
  float ethreshold = 10.0f;

  // Empty when usable; otherwise one phrase naming the first bad field, e.g.
  // "nLevels = 0 (must be within 1..8)".
  std::string validate() const;
  bool operator==(const SiftOptions& o) const {
    return nOctaves == o.nOctaves && nLevels == o.nLevels && sigma == o.sigma &&
           ethreshold == o.ethreshold;
  }
  bool operator!=(const SiftOptions& o) const { return !(*this == o); }
};

struct EngineOptions {
  SiftOptions left, right;
  Estimator estimator = Estimator::Classic;
  // The robust estimator's matching settings.
  RobustMatchOptions robust;
  // Search the two images on two threads.
  bool parallel = true;
  // The robust estimator with a doubled first octave (nOctaves < 0) looks for the pattern in the
  // features of the undoubled scale space first and extracts the doubled one only in the box
  // where it found the pattern. When that box covers more than cropShare of the image and the
  // first pass found at least enoughInliers, the first pass's features stay (a large, well
  // matched pattern gains little from the finest scales). Without a find in the first pass it
  // extracts the whole image as configured.
  bool twoPass = true;
  double cropShare = 0.4;
  int enoughInliers = 250;

  // Empty when usable; otherwise the first bad field with its camera, e.g.
  // "right SIFT sigma = -1 (must be above 0 and at most 5)".
  std::string validate() const;
};

// One camera's intrinsic calibration as the configuration file gives it.
struct CameraCalibration {
  int32_t width = 0;
  int32_t height = 0;
  double fc[2] = {0, 0};
  double cc[2] = {0, 0};
  double skew = 0.0;
  double distortion[5] = {0, 0, 0, 0, 0};
  char modelType = ' ';  // 'S' standard, 'I' invertible, ' ' none (Camera's codes)
};

// Sections [StereoCameraLeft], [StereoCameraRight] and [StereoCamera] of the configuration.
struct RigCalibration {
  CameraCalibration left, right;
  bool hasRight = false;  // without it only left-camera frames can be searched
  double baseline = 0.0;  // distance between the camera centres, in the calibration's unit
};

// An object section (and [Default]) of the configuration.
struct ObjectModel {
  std::string configFile;  // the file it was read from (named in messages)
  std::string name;
  std::string imageFile;  // side-by-side reference picture (RefImgFile, opened as written)
  int32_t region[4] = {0, 0, 0, 0};   // RefImgRegion: the left camera's box (x, y, w, h)
  int32_t region2[4] = {0, 0, 0, 0};  // RefImgRegion2: the right camera's box, whole picture
  bool hasRegion2 = false;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // the object's pose in the rig frame
  double T[3] = {0, 0, 0};

  // Empty when usable; otherwise one phrase naming the first bad field, e.g. "RefImgRegion2
  // 0 : 0 : 0 : 10 has no area (w and h must be above 0)" or "CameraExtrinsic0..2: rotation
  // determinant = -1 (...)". Regions need x, y >= 0 and w, h > 0; the pose must pass
  // checkPatternPose (a rotation, finite, the pattern in front of the cameras). Where each
  // region lies in the picture is checked when the picture is loaded (Engine::setObject).
  std::string validate() const;
};

// Empty when each region of the model lies inside its camera's half of a side-by-side
// reference picture of width x height (each half width/2 columns, the right one from column
// width/2); otherwise the region, the half and the picture's size.
std::string regionInPicture(const ObjectModel& model, int32_t width, int32_t height);

// A camera's calibration as it stands.
void calibrationOf(const Camera& camera, CameraCalibration* out);

// Each returns false with one line naming the file and the problem in *error.
bool loadRigCalibration(const std::string& path, RigCalibration* rig, std::string* error);
// An empty name takes DefaultSIFTPattern of [Default].
bool loadObjectModel(const std::string& path, const std::string& name, ObjectModel* model,
                     std::string* error);
// Estimator of [Default] (classic when the key is absent).
bool loadEstimator(const std::string& path, Estimator* estimator, std::string* error);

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
};

struct FrameResult {
  bool found = false;                         // found in either image
  bool pose = false;                          // R and T hold the object's pose
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // object → rig
  double T[3] = {0, 0, 0};
  CameraResult left, right;
  // Angle between the two cameras' own poses, degrees; NaN unless both have one.
  double cameraAngle = NAN;
  // Wall-clock seconds of the frame spent extracting features (the slower camera's, when the
  // cameras ran side by side).
  double extractSeconds = 0.0;
};

class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Validated options; they take effect at the next frame, and references are extracted again
  // when the SIFT options change. False with the bad field in *error (options unchanged).
  bool setOptions(const EngineOptions& options, std::string* error);
  const EngineOptions& options() const { return options_; }
  // Cameras and baseline (applied at once; a loaded object's reference poses follow the new
  // baseline at the next setObject).
  void setRig(const RigCalibration& rig);
  const RigCalibration& rig() const { return rig_; }
  // Loads the object's reference picture and extracts its features for both cameras (the left
  // one alone when the rig has no right camera). False with the problem in *error, and the
  // engine then has no object, for a model that validate() refuses, a picture that does not
  // load, a region that does not lie inside its camera's half of the picture (RefImgRegion in
  // the left half, RefImgRegion2 in the right one), and a camera's region that gives fewer
  // than SIFTPatternFinder::kMinReferenceFeatures features.
  bool setObject(const ObjectModel& model, std::string* error);
  bool hasObject() const { return hasObject_; }
  const ObjectModel& object() const { return model_; }

  // One frame: right null searches the left image alone. Images of any pixel type.
  FrameResult find(const PXT::Image* left, const PXT::Image* right);

  // The result picture of the last frame (both cameras side by side, or the left alone): the
  // pattern with its pose axes, and for the cameras the published pose rests on the matches, the
  // pattern's outline and the found pose (none of them when the frame gave no pose). PIXEL_RGB
  // in the byte order of the camera frames and image files (blue, green, red).
  bool composeResultImage(const FrameResult& result, PXT::Image* out);

  // The stereo finder underneath: cameras and references, for reports.
  StereoPatternFinder& finder() { return finder_; }

 private:
  bool extractReferences(std::string* error);
  void applySiftOptions();
  FrameResult findClassic(char which);
  FrameResult findRobust(char which);
  // The robust estimator's second pass for camera k (see EngineOptions::twoPass), in the box of
  // the homography H (undistorted pixels): true when it found the pattern, *camera and *list
  // (the scene features it rests on) then replaced. checkMirrored: the view has not passed the
  // mirrored-view check yet (a view refused as mirrored also replaces *camera, and gives false).
  bool secondPass(int k, const struct RobustView& view, const double* H, bool checkMirrored,
                  struct RobustCamera* camera, const SIFTpp** list);
  // Runs an extraction of camera k and adds its wall-clock time to extractSeconds_[k].
  void timedExtract(int k, const std::function<void()>& extract);

  EngineOptions options_;
  RigCalibration rig_;
  ObjectModel model_;
  PXT::Image picture_;  // the object's reference picture (PIXEL_FLOAT), kept for re-extraction
  bool hasObject_ = false;
  SiftOptions extractedWith_[2];  // SIFT options the references were extracted with
  StereoPatternFinder finder_;
  SIFTMatcher similarity_[2];  // fallback hypotheses of the robust estimator
  SIFTpp crop_[2];             // the robust estimator's second pass: features of the pattern's box
  double extractSeconds_[2] = {0.0, 0.0};  // of the frame in progress
};
