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
#include <optional>
#include <string>
#include <vector>

namespace scene {

struct CameraModel {
  int width = 640;
  int height = 480;
  double fx = 700.0, fy = 700.0, cx = 320.0, cy = 240.0;
  // Lens distortion (k1, k2, p1, p2, k3) of the standard model, in normalised coordinates; all
  // zero: none. The configuration then holds all five values.
  double k[5] = {0, 0, 0, 0, 0};

  bool distorted() const { return k[0] != 0 || k[1] != 0 || k[2] != 0 || k[3] != 0 || k[4] != 0; }
  // Normalised ideal coordinates to normalised distorted ones (radial k1, k2, k3; tangential
  // p1, p2), and the inverse by fixed-point iteration.
  void distort(double x, double y, double* xd, double* yd) const;
  void undistort(double xd, double yd, double* x, double* y) const;
  // Pixel of a point in camera coordinates (distortion applied).
  cv::Point2d project(const cv::Vec3d& X) const;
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

// Ranges a run of poses is drawn from (uniformly): degrees, metres; x and y are fractions of
// the distance z. Tilt leans the object back (the rig looks down on it), yaw turns it about its
// own up axis, roll turns it about the rig's viewing axis.
struct PoseRange {
  double tilt[2] = {15, 35};
  double yaw[2] = {-25, 25};
  double roll[2] = {-10, 10};
  double z[2] = {0.5, 0.9};
  double x[2] = {-0.08, 0.08};
  double y[2] = {0.02, 0.10};
};

// Rotation angle between two rotations in degrees, and the translation error relative to the
// length of the true translation.
double rotationErrorDeg(const double* R, const double* Rtrue);
double translationErrorRel(const double* T, const double* Ttrue);

// A flat quadrilateral between the cameras and the pattern (a bar, a hand), of one grey level;
// corners in rig coordinates, in order around it, all in front of the cameras.
struct Occluder {
  cv::Vec3d corners[4];
  double grey = 40.0;
};

// What a view holds besides the background and the pattern.
struct ViewExtras {
  // Motion blur of the whole picture along a line (the camera shaken during the exposure):
  // length and direction in output pixels; length 0: none.
  double blurLength = 0.0;
  double blurAngleDeg = 0.0;
  // Drawn over the pattern, in order.
  std::vector<Occluder> occluders;
  // The texture is first reduced to about the size the pattern covers, as a lens and sensor
  // average it, instead of being sampled point by point (which aliases a far pattern).
  bool prefilter = false;
  // The noise's seed when it differs from the background's (the frames of one video share one
  // background and differ in their noise).
  std::optional<uint32_t> noiseSeed;
};

// A video of the pattern carried by hand in front of a fixed rig: it sweeps sideways and up and
// down, leans toward the cameras and away, turns and rolls, comes near and goes back, is carried
// out of the view and back once, and a bar is carried past in front of it once. Every motion is
// smooth (sums of slow sinusoids, ramps with continuous speed); phases, periods and the moments
// of the two events come from the seed.
struct VideoPlan {
  double seconds = 10.0;
  double rate = 30.0;              // frames per second
  double tilt[2] = {-20.0, 30.0};  // degrees; negative: the top leans away from the cameras
  double yaw = 30.0;               // ± degrees about the pattern's own up axis
  double roll = 15.0;              // ± degrees about the viewing axis
  double z[2] = {0.45, 0.9};       // distance of the pattern's centre, metres
  double sweep[2] = {0.15, 0.07};  // sideways and vertical sweep of the centre, ± fraction of z
  double outSeconds = 1.0;         // about this long wholly out of view (0: never)
  bool bar = true;                 // a bar crosses the view in front of the pattern
};

struct VideoFrame {
  double t = 0.0;  // seconds from the first frame
  Pose pose;
  ViewExtras extras;               // the bar while it is in front, the noise seed of the frame
  double visible[2] = {0.0, 0.0};  // share of the pattern seen by the left and right camera
  bool occluded = false;           // the bar hides part of what a camera would see of it
  bool inView() const { return visible[0] > 0.0 || visible[1] > 0.0; }
};

class SceneRenderer {
 public:
  // texture: grey or BGR 8-bit; width/height: physical size of the pattern.
  SceneRenderer(const Rig& rig, const cv::Mat& texture, double width, double height);

  const Rig& rig() const { return rig_; }
  double patternWidth() const { return width_; }
  double patternHeight() const { return height_; }

  // One camera's BGR view of the pattern at the rig pose. seed chooses background and noise.
  cv::Mat renderView(const Pose& pose, bool rightCamera, uint32_t seed, double noise = 2.0) const;
  // The same background and noise without the pattern (an object-absent frame); with a
  // distractor, that other pattern at its pose instead.
  cv::Mat renderEmptyView(bool rightCamera, uint32_t seed, double noise = 2.0,
                          const SceneRenderer* distractor = nullptr,
                          const Pose* distractorPose = nullptr) const;
  // The same with motion blur, occluders, a prefiltered texture or a noise seed of its own.
  cv::Mat renderView(const Pose& pose, bool rightCamera, uint32_t seed, double noise,
                     const ViewExtras& extras) const;
  cv::Mat renderEmptyView(bool rightCamera, uint32_t seed, double noise, const ViewExtras& extras,
                          const SceneRenderer* distractor = nullptr,
                          const Pose* distractorPose = nullptr) const;
  // Share of the pattern's face inside one camera's image and not behind an occluder, 0..1
  // (lens distortion aside).
  double visibleFraction(const Pose& pose, bool rightCamera, const ViewExtras& extras) const;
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

  // The frames of a video of this pattern (see VideoPlan), with what each camera sees of it.
  std::vector<VideoFrame> video(const VideoPlan& plan, uint32_t seed) const;
  // Writes a video into dir as the tools and the camera component play it: the reference
  // "<object>_ref.png" rendered at refPose, the configuration "<object>.cfg", the frames
  // "<object>_NNNN_L.png" / "_R.png", the frame list "frames.txt" (LEFT RIGHT), "truth.txt"
  // (one line per frame: left right R[9] T[3], out-of-view frames included) and "truth.jsonl"
  // (one object per frame: frame, t, left, right, in_view, visible [left, right], occluded,
  // R, T). Paths in the files are dir's as given (make it absolute to play the video from
  // anywhere). seed chooses the background (one for the whole video).
  Sequence writeVideo(const std::string& dir, const std::string& object, const Pose& refPose,
                      const std::vector<VideoFrame>& frames, uint32_t seed) const;

 private:
  cv::Matx33d homography(const Pose& pose, bool rightCamera, double supersample) const;
  // The same for a texture of another size (a reduced copy of the texture).
  cv::Matx33d homography(const Pose& pose, bool rightCamera, double supersample, int textureWidth,
                         int textureHeight) const;
  cv::Mat background(int width, int height, uint32_t seed) const;
  // Supersampled ideal picture (background, patterns) through the lens, downsampled, noise.
  cv::Mat finish(const cv::Mat& big, bool rightCamera, uint32_t seed, double noise) const;
  void warpInto(cv::Mat& big, const Pose& pose, bool rightCamera, bool prefilter = false) const;
  // Occluders and motion blur of extras into the supersampled picture.
  void addExtras(cv::Mat& big, bool rightCamera, const ViewExtras& extras) const;
  cv::Mat bigBackground(bool rightCamera, uint32_t seed) const;

  Rig rig_;
  cv::Mat texture_;
  double width_, height_;
  // For a distorted camera: for every supersampled output pixel, where it lies in the ideal
  // (undistorted) supersampled picture.
  cv::Mat mapX_[2], mapY_[2];
};

// A run of varied poses the recogniser should accept (tilted 15–35°, turned ±25°, 0.5–0.9 m).
std::vector<Pose> samplePoses(int count, uint32_t seed);
// A run of poses drawn from the given ranges.
std::vector<Pose> samplePoses(int count, uint32_t seed, const PoseRange& range);

// Generated textures (BGR), the same on every run: a sparse label (large plain areas, a few
// words and a mark: few features) and a page of small print (many similar features).
cv::Mat labelTexture();
cv::Mat printTexture();
// A landscape poster of few features: plain colour fields, a large headline, a round mark and
// two lines of text (sparser than a photograph, richer than the label).
cv::Mat posterTexture();

}  // namespace scene
