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
  double margin = 0.0;
};
// False when the outline does not map into the image or leaves a box under 16 x 16 pixels.
bool trackBox(const RobustView& view, const double* H, TrackBox* box);

// Which scales the box is searched on. With a doubled first octave configured, a box larger
// than cropShare of the image whose camera found at least enoughInliers in the previous frame
// keeps to the undoubled scale space, as the second pass of a detection does.
struct TrackScales {
  double cropShare = 0.4;
  int enoughInliers = 250;
  int previousInliers = 0;
};

// The tracked search in one camera: the features of the box extracted with `sift` into *crop
// (positions in the whole image), matched with H as the first hypothesis. *extractSeconds gains
// the extraction's wall-clock time.
RobustCamera trackCamera(const RobustView& view, const SiftOptions& sift, const double* H,
                         const RobustMatchOptions& options, const TrackScales& scales, SIFTpp* crop,
                         double* extractSeconds);
