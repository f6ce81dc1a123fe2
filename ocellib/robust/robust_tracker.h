// Tracking for the robust estimator: a frame that follows one with a pose is searched where that
// pose puts the pattern. Per camera the pose's homography (undistorted reference pixels →
// undistorted scene pixels) gives the pattern's outline in the new image; the features, with the
// finest scales configured, are extracted only in the box around it, and matched against the
// reference features with that homography as the first hypothesis. What is found goes through
// the same matching, verification and pose as a detection (RobustMatcher, estimateCamera): the
// reference is matched anew in every frame, so the pose does not drift from frame to frame.
#pragma once

#include <cstdint>

#include "robust/robust_pose.h"
#include "sift/sift_options.h"

class SIFTpp;

// The homography (undistorted reference pixels → undistorted scene pixels) of the pattern in the
// camera of `view` when the object stands at R, T (object → rig). False when the pose or the
// reference photograph's pose gives none.
bool poseHomography(const RobustView& view, const double* R, const double* T, double* H);

// The image box (x, y, w, h) around the pattern's outline under H with a margin for the motion
// since, clipped to the image, and the outline's corners (image pixels, around the outline).
struct TrackBox {
  int32_t x = 0, y = 0, w = 0, h = 0;
  double quad[4][2] = {};
  double extent = 0.0;  // the outline's larger side, pixels
  double margin = 0.0;
};
// False when the outline does not map into the image or leaves a box under 16 x 16 pixels.
bool trackBox(const RobustView& view, const double* H, TrackBox* box);

// A tracked camera's pose refinement takes about this many of its inliers in the rounds before
// the last (RobustView::coarsePoints); the last round and the verdicts take all of them.
constexpr int kTrackedPosePoints = 100;

// What the tracked search takes from the previous frame and the detection's settings.
//  - Scales: with a doubled first octave configured, a box larger than cropShare of the image
//    whose camera found at least enoughInliers in the previous frame keeps to the undoubled
//    scale space, as the second pass of a detection does.
//  - Continuity: a find is kept only when the outline lies near the predicted one (every corner
//    within the box's margin plus a quarter of the outline's size) and it rests on at least
//    keptShare of the previous frame's inliers in that camera (when that frame had any). A
//    growth that slid onto a shifted copy of a repetitive texture, or a handful of matches that
//    pass the checks where the previous frame had hundreds, is searched again by the ratio
//    test over the box's features, and then goes back to a detection.
struct TrackSettings {
  double cropShare = 0.4;
  int enoughInliers = 250;
  int previousInliers = 0;
  double keptShare = 0.35;
};

// The tracked search in one camera: the features of the box extracted with `sift` into *crop
// (positions in the whole image), matched with H as the first hypothesis, the find checked for
// continuity (TrackSettings). *extractSeconds gains the extraction's wall-clock time.
RobustCamera trackCamera(const RobustView& view, const SiftOptions& sift, const double* H,
                         const RobustMatchOptions& options, const TrackSettings& settings,
                         SIFTpp* crop, double* extractSeconds);
