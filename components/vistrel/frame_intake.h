// Frame intake of the Vistrel component: the camera format check, the completeness check and the
// float conversion of one camera frame, apart from the ports so that they can be exercised on
// arbitrary input.
#ifndef COMPONENT_FRAME_INTAKE_H
#define COMPONENT_FRAME_INTAKE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image.h"

// The largest frame side the component takes (a camera, or ImgResWidth/ImgResHeight).
constexpr int32_t kMaxFrameSide = 4096;

// Name of a pixel format code as the service interfaces give it; empty for unknown codes.
const char* pixelFormatName(int32_t code);

// True for the pixel types the image conversions turn into PIXEL_FLOAT: PIXEL_GRAY,
// PIXEL_GRAYA, PIXEL_RGB, PIXEL_RGBA and PIXEL_FLOAT.
bool convertibleToFloat(int32_t pixelType);

// Empty when a camera's frames of width x height and `pixelType` can be taken; otherwise one
// phrase naming the bad value, e.g. "image width -5 (must be from 1 to 4096)".
std::string checkFrameFormat(int32_t width, int32_t height, int32_t pixelType);

// Bytes of one frame of the image's size in `sourceType`: width x height x bytes per pixel
// (three for the RGB types); 0 for a size that is not positive or a type without pixels.
size_t frameBytes(const PXT::Image& image, int32_t sourceType);

// True when a frame of `length` bytes is exactly one frame of the working `image`'s size in
// `sourceType`.
bool frameComplete(const PXT::Image& image, int32_t sourceType, size_t length);

// Converts a complete frame of `sourceType` into `image` (PIXEL_FLOAT, the image's size), also
// when the frame is PIXEL_FLOAT already. A failed conversion leaves the image (and the frame
// size it carries) as it was; false then.
bool convertFrame(int32_t sourceType, const uint8_t* pixels, PXT::Image& image);
// The same for a frame of width x height converted into `out` (its size replaced).
bool convertFrame(int32_t sourceType, const uint8_t* pixels, int32_t width, int32_t height,
                  PXT::Image& out);

#endif  // COMPONENT_FRAME_INTAKE_H
