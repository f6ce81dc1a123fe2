// The result picture of a frame: per camera the reference and the scene with the matches, the
// pattern's outlines and the pose axes, drawn from a CameraResult and the camera's references
// alone.
#pragma once

#include <cstdint>
#include <vector>

#include "camera/camera.h"
#include "estimator/estimator.h"
#include "image/image.h"
#include "sift/siftpp.h"

// What one camera's picture is drawn from. Nothing is owned.
struct CameraPicture {
  const Camera* camera = nullptr;
  const SIFTpp* reference = nullptr;  // picture (`image`) and region of the reference
  const SIFTpp* scene = nullptr;      // the frame's image
  const double* Rcf = nullptr;        // the pattern's pose in the reference photograph
  const double* Tcf = nullptr;
  const CameraResult* drawn = nullptr;  // matches, outlines and the pose drawn in the scene
  // The whole outline in this one colour (red, green, blue), telling the cameras apart; null:
  // each edge in its own colour.
  const uint8_t* outlineColour = nullptr;
};

// One camera's picture as PIXEL_RGB: reference and scene side by side (stacked when the
// reference is wide), or the scene with the reference region laid over it when the reference is
// narrowed or smaller; either alone when the other has no image.
bool composeCameraPicture(const CameraPicture& in, bool showFeatures, PXT::Image* out);
// Both cameras' pictures (a null entry leaves that camera out), each cut back to its camera's
// width when it is twice as wide, side by side.
bool composeStereoPicture(const CameraPicture* const* cameras, bool showFeatures, PXT::Image* out);

// The pieces. Red x and green z axis arrows of the pose (R, T: object → camera), length in
// calibration units; nothing for a pose not in front of the camera.
void drawPoseAxes(PXT::Image* out, const Camera& camera, const double* R, const double* T,
                  double length, double offsetX, double offsetY);
// Green lines between the matches.
void drawMatches(PXT::Image* dst, const std::vector<PixelPair>& pairs, double refOx, double refOy,
                 double sceneOx, double sceneOy);
// The thin and the thick outline, each where the result has one; all edges in `colour` (red,
// green, blue) when given.
void drawOutlines(PXT::Image* dst, const CameraResult& drawn, double ox, double oy,
                  const uint8_t* colour = nullptr);
