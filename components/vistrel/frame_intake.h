// Frame intake of the Vistrel component: the completeness check and the float conversion of one
// camera frame, apart from the ports so that they can be exercised on arbitrary input.
#ifndef COMPONENT_FRAME_INTAKE_H
#define COMPONENT_FRAME_INTAKE_H

#include <cstddef>
#include <cstdint>

#include "image/image.h"

// True when a frame of `length` bytes fills the working `image`'s width x height at three bytes
// per pixel (the format the cameras send) and holds every pixel of `sourceType` (PIXEL_UNKNOWN:
// the image's own type). A size that is not positive (a camera may report anything) never
// matches.
bool frameComplete(const PXT::Image& image, int32_t sourceType, size_t length);

// Converts a complete frame of `sourceType` into `image` (PIXEL_FLOAT, the image's size). A
// failed conversion leaves the image (and the frame size it carries) as it was; false then.
bool convertFrame(int32_t sourceType, const uint8_t* pixels, PXT::Image& image);

#endif  // COMPONENT_FRAME_INTAKE_H
