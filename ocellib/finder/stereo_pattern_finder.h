// StereoPatternFinder: the recognition engine. Owns a left and a right SIFTPatternFinder and
// the stereo geometry, searches the pattern in one or both images and fuses the two
// single-camera poses into one pose in the rig frame (origin midway between the cameras, x
// from the left camera towards the right one).
#pragma once

#include <string>

#include "finder/sift_pattern_finder.h"
#include "image/image.h"

// Rotation (row-major) and translation carrying one camera's coordinates into the rig frame.
struct RigTransform {
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double T[3] = {0, 0, 0};
};

class StereoPatternFinder {
 public:
  double baseline = 0.0;
  SIFTPatternFinder left;
  SIFTPatternFinder right;
  RigTransform leftToRig;
  RigTransform rightToRig;
  bool foundL = false;
  bool foundR = false;
  bool poseL = false;
  bool poseR = false;
  bool verbose = false;
  // Search the two images on two threads in `find` (mode 'B'). The finders share nothing, so
  // the results are the same as one after the other.
  bool parallel = true;

  StereoPatternFinder() = default;
  StereoPatternFinder(const StereoPatternFinder&) = delete;
  StereoPatternFinder& operator=(const StereoPatternFinder&) = delete;

  void setBaseline(double b);
  // Section "StereoCamera", key CameraStereoBaseline. A missing key reads as no shift (true); a
  // value checkBaseline refuses gives false, the previous baseline and transforms kept, and one
  // line "PATH: [StereoCamera] CameraStereoBaseline: phrase" in `error` (without `error`, on
  // stderr after "Error (StereoPatternFinder::loadBaseline): "). `error` is written only then.
  bool loadBaseline(const char* path, std::string* error = nullptr);
  void setLeftCamera(int width, int height, const double* fc, double skew, const double* cc,
                     const double* distortion);
  void setRightCamera(int width, int height, const double* fc, double skew, const double* cc,
                      const double* distortion);
  // Camera intrinsics from "StereoCameraLeft" / "StereoCameraRight"; a refused value as in
  // SIFTPatternFinder::loadCameraIntrinsics.
  bool loadLeftCameraIntrinsics(const char* path, std::string* error = nullptr);
  bool loadRightCameraIntrinsics(const char* path, std::string* error = nullptr);
  // Loads the object's reference patterns ('L' left only, 'R' right only, else both) and
  // places its rig pose in each camera; an empty name takes DefaultSIFTPattern of "Default".
  // False when any part fails (a camera's pattern, see loadFeatures, or the pose: missing, not
  // finite or not a rotation); the reason is printed when verbose.
  bool loadPatterns(const char* path, const char* objectName, char which);

  // Extracts the scene features of the selected cameras ('L', 'R', else both, in parallel)
  // where they have none yet, so that the extraction can be timed as a stage of its own; `find`
  // then matches these features.
  void extractFeatures(char which);
  // Searches the pattern; true when found in either image. With R or T also computes the pose.
  bool find(char which, double* R = nullptr, double* T = nullptr);
  // Fused pose of the object in the rig frame into R (nine doubles) and T (three).
  bool computePose(char which, double* R, double* T);
  // Both cameras' pictures side by side (or one of them for 'L' / 'R') as PIXEL_RGB.
  bool composeResultImage(char which, PXT::Image* out, bool showFeatures, bool showMatches,
                          bool showPose);
  // The same with the matches, the pattern's outline and the found pose drawn only for the
  // cameras whose flag is set (found[0] left, found[1] right).
  bool composeResultImage(char which, PXT::Image* out, bool showFeatures, const bool found[2],
                          bool showPose);

 private:
  bool composeResults(char which, PXT::Image* out, bool showFeatures, const bool* matches,
                      bool showPose, bool foundPoseWithMatches);
};
