// Scene renderer for tests, benchmarks and the sample data: warps a planar texture onto the
// pattern plane at a known pose for the two cameras of a stereo rig, over a cluttered
// background with noise, so that the true pose of every frame is known.
//
// Object frame: the pattern lies in the object's xz-plane (y = 0), x across, z up, origin at
// the middle of the bottom edge; the textured face is seen from the object's −y side. Poses are
// object → rig (X_rig = R·X_obj + T); the rig origin lies midway between the cameras, the left
// camera at x = −baseline/2. Lengths in metres.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace scene {

struct CameraModel {
  int width = 640;
  int height = 480;
  double fx = 700.0, fy = 700.0, cx = 320.0, cy = 240.0;  // no distortion
};

struct Rig {
  CameraModel left, right;
  double baseline = 0.12;
};

struct Pose {
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  double T[3] = {0, 0, 0};
};

// The pattern facing the rig squarely (object z = rig −y, x = rig x) at T.
Pose frontalPose(double x, double y, double z);
// The object turned by yawDeg about its own up axis, then leaned back by tiltDeg (the rig
// looks down on it: the object's z axis leans toward the cameras), then rolled by rollDeg about
// the rig's z axis, with its origin at (x, y, z).
Pose viewPose(double tiltDeg, double yawDeg, double rollDeg, double x, double y, double z);

// Rotation angle between two rotations in degrees, and the translation error relative to the
// length of the true translation.
double rotationErrorDeg(const double* R, const double* Rtrue);
double translationErrorRel(const double* T, const double* Ttrue);

class SceneRenderer {
 public:
  // texture: grey or BGR 8-bit; width/height: physical size of the pattern.
  SceneRenderer(const Rig& rig, const cv::Mat& texture, double width, double height);

  const Rig& rig() const { return rig_; }
  double patternWidth() const { return width_; }
  double patternHeight() const { return height_; }

  // One camera's BGR view of the pattern at the rig pose. seed chooses background and noise.
  cv::Mat renderView(const Pose& pose, bool rightCamera, uint32_t seed, double noise = 2.0) const;
  // Left and right side by side (left camera's width + right camera's width).
  cv::Mat renderSideBySide(const Pose& pose, uint32_t seed, double noise = 2.0) const;
  // Pixel positions of the pattern corners (x, y) in one camera, in the order
  // top-left, top-right, bottom-right, bottom-left.
  std::vector<cv::Point2d> projectCorners(const Pose& pose, bool rightCamera) const;
  // Bounding box (x, y, w, h) of the projected pattern, corners rounded to whole pixels.
  cv::Rect region(const Pose& pose, bool rightCamera) const;

  struct Frame {
    std::string left, right;  // image paths as written
    Pose truth;
  };
  struct Sequence {
    std::string config;  // configuration file path
    std::string reference;
    std::vector<Frame> frames;
  };
  // Writes into dir: the side-by-side reference image "<object>_ref.<ext>" rendered at refPose,
  // the configuration "<object>.cfg" (camera sections, baseline, Default and object sections
  // with regions and pose), the frames "<object>_NN_L.<ext>" / "_R.<ext>" and "truth.txt"
  // (one line per frame: left right R[9] T[3]). pathPrefix is what the configuration writes in
  // front of the reference file name (empty: dir itself). Returns what it wrote.
  Sequence writeSequence(const std::string& dir, const std::string& object, const Pose& refPose,
                         const std::vector<Pose>& poses, uint32_t seed,
                         const std::string& ext = "png",
                         const std::string& pathPrefix = std::string()) const;
  // The configuration text for a reference image written elsewhere.
  std::string configText(const std::string& object, const std::string& refFile,
                         const Pose& refPose) const;

 private:
  cv::Matx33d homography(const Pose& pose, bool rightCamera, double supersample) const;
  cv::Mat background(int width, int height, uint32_t seed) const;

  Rig rig_;
  cv::Mat texture_;
  double width_, height_;
};

// A run of varied poses the recogniser should accept (tilted 15–35°, turned ±25°, 0.5–0.9 m).
std::vector<Pose> samplePoses(int count, uint32_t seed);

}  // namespace scene
