// What the annotated result picture says about a frame: one status line (found, or why not),
// how it was found and where the object is, and the legend of the outline colours, written on
// the picture's bottom left corner over a dimmed band.
#ifndef ENGINE_RESULT_ANNOTATION_H
#define ENGINE_RESULT_ANNOTATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "estimator/estimator.h"
#include "image/image.h"

struct EngineOptions;

// The outline colour of each camera (red, green, blue): left yellow, right magenta (neither is
// used by the axes, the matches or the reference's outline).
extern const uint8_t kOutlineColours[2][3];

struct ResultAnnotation {
  bool found = false;  // the status line is written in green, else in red
  // "found: detected" or "found: tracked" (FrameResult::tracked), or e.g. "not found: 9
  // inliers, 12 needed", "refused: too oblique".
  std::string status;
  // "distance 0.782 m   roll 12.3  pitch -4.5  yaw 88.0 deg" for a posed frame, else empty.
  std::string pose;
};

// The annotation of a frame searched with `options` (the robust estimator's inlier threshold
// is named when too few were found).
ResultAnnotation resultAnnotation(const FrameResult& result, const EngineOptions& options);

// The roll, pitch and yaw of R = Rz(yaw) Ry(pitch) Rx(roll) (row-major), degrees.
void rollPitchYawDegrees(const double R[9], double* roll, double* pitch, double* yaw);

// Writes the annotation and, with `stereo`, the legend of both cameras' outline colours (else
// the left one's) onto a PIXEL_RGB picture in the camera frames' byte order (blue first). A
// picture too small for the text is left as it is.
void annotateResultImage(const ResultAnnotation& annotation, bool stereo, PXT::Image* picture);

#endif  // ENGINE_RESULT_ANNOTATION_H
