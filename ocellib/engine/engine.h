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
// The engine owns the camera set-ups (cameras, SIFT options, references), the scenes and the two
// estimators, and is not copied. One engine belongs to one thread at a time; inside `find` it
// runs the two cameras on two threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "camera/rig_calibration.h"
#include "estimator/estimator.h"
#include "image/image.h"
#include "robust/robust_estimator.h"
#include "robust/robust_matcher.h"
#include "sift/sift_options.h"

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
  // Engine::findStamped tracks a frame from the one before when its time stamp is later by at
  // most this many seconds (0.2: up to five frames of a 30 Hz camera; 0 never tracks).
  double trackGap = 0.2;

  // Empty when usable; otherwise the first bad field with its camera, e.g.
  // "right SIFT sigma = -1 (must be above 0 and at most 5)".
  std::string validate() const;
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

// Each returns false with one line naming the file and the problem in *error (the rig's
// sections: loadRigCalibration in camera/rig_calibration.h). An empty name takes DefaultSIFTPattern
// of [Default].
bool loadObjectModel(const std::string& path, const std::string& name, ObjectModel* model,
                     std::string* error);
// Estimator of [Default] (classic when the key is absent).
bool loadEstimator(const std::string& path, Estimator* estimator, std::string* error);

// How a configuration file sets an engine up (Engine::setUp).
struct EngineSetUp {
  std::string config;  // the configuration file
  std::string object;  // its object section ("": DefaultSIFTPattern of [Default])
  EngineOptions options;
  // Estimator of [Default] (classic without the key) instead of options.estimator.
  bool estimatorFromFile = true;
};

// Where Engine::setUp stopped.
enum class SetUpFailure {
  None,
  Records,  // the file's rig, object or estimator (loadRigCalibration, loadObjectModel, ...)
  Options,  // EngineOptions::validate
  Object,   // setObject
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The set-up of the tools, the benchmarks and the tests in one call: the rig calibration, the
  // object model and the estimator read from the file, then the options, the rig and the object
  // handed over. Stops at the first problem with one line in *error (a file's problem names the
  // file); the engine then has no object.
  SetUpFailure setUp(const EngineSetUp& setUp, std::string* error);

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
  // than kMinReferenceFeatures features.
  bool setObject(const ObjectModel& model, std::string* error);
  bool hasObject() const { return hasObject_; }
  const ObjectModel& object() const { return model_; }
  // Reference features of camera k (0 left, 1 right) as extracted.
  int referenceFeatures(int camera) const;
  // The reference loading lines and the classic estimator's pose lines on standard output.
  void setVerbose(bool verbose);

  // The working image of camera k (0 left, 1 right). A frame converted straight into it
  // (PIXEL_FLOAT) and handed to `find` is searched where it is, without a copy.
  PXT::Image* sceneImage(int camera) { return &scenes_[camera == 0 ? 0 : 1].image; }

  // One frame: right null searches the left image alone. Images of any pixel type (converted
  // into the working images unless they are those).
  FrameResult find(const PXT::Image* left, const PXT::Image* right);

  // Tracking. `track` takes the next frame of the same cameras after `previous`, this engine's
  // result for the frame before (a video played in order): the robust estimator searches where
  // the previous pose puts the object, verifies what it finds as a detection is verified
  // (inliers, outline, the cameras agreeing on one pose) and detects when that fails; the
  // result's `tracked` says which. Without a pose in `previous` it detects, the finer scales
  // extracted only where the coarse ones find the object. The classic estimator detects.
  FrameResult track(const PXT::Image* left, const PXT::Image* right, const FrameResult& previous);
  // The same for frames that come with their capture time (seconds, any origin): a frame later
  // than the last one this call saw by at most options().trackGap is tracked from it, any other
  // detected. A new object, rig or reference extraction starts afresh.
  FrameResult findStamped(const PXT::Image* left, const PXT::Image* right, double stamp);

  // The result picture of a frame (both cameras side by side, or the left alone), drawn from the
  // result and the references: the pattern with its pose axes, and for the cameras the published
  // pose rests on the matches, the pattern's outline and the found pose (none of them when the
  // frame gave no pose). PIXEL_RGB in the byte order of the camera frames and image files (blue,
  // green, red).
  bool composeResultImage(const FrameResult& result, PXT::Image* out);
  // The same picture annotated for a reader: the pattern's outline in one colour per camera,
  // and written on it whether the object was found (or why not), detected or tracked, its
  // distance and angles, and a legend of the outline colours (result_annotation.h).
  bool composeAnnotatedResultImage(const FrameResult& result, PXT::Image* out);

 private:
  bool compose(const FrameResult& result, bool cameraColours, PXT::Image* out);
  bool extractReferences(std::string* error);
  // The options' SIFT and robust settings handed to the set-ups and the robust estimator.
  void applySiftOptions();
  // find and track: detects, or tracks from *previous when given.
  FrameResult search(const PXT::Image* left, const PXT::Image* right, const FrameResult* previous);

  EngineOptions options_;
  RigCalibration rig_;
  ObjectModel model_;
  PXT::Image picture_;  // the object's reference picture (PIXEL_FLOAT), kept for re-extraction
  bool hasObject_ = false;
  bool verbose_ = false;
  SiftOptions extractedWith_[2];  // SIFT options the references were extracted with
  CameraSetup setups_[2];
  SIFTpp scenes_[2];
  std::unique_ptr<PoseEstimator> classic_;
  std::unique_ptr<RobustEstimator> robust_;
  // findStamped's last frame.
  FrameResult previous_;
  double previousStamp_ = 0.0;
  bool hasPrevious_ = false;
};
