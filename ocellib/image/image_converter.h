// Conversion between the pixel types of PXT::Image. The converter keeps no state; make one on
// the stack where it is needed. Errors are reported on stderr and by the boolean result.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace PXT {

class ImageConverter {
 public:
  // Converts `src` into `dst`, (re)creating `dst` with the source's size and `dstType`
  // (PIXEL_UNKNOWN keeps the destination's current type). A destination that already has the
  // right size and type keeps its block, so a wrapped caller buffer is written in place.
  bool convert(const Image* src, Image* dst, PixelType dstType = PIXEL_UNKNOWN) const;

  // Converts w x h pixels between two caller-owned blocks laid out as PXT::Image rows.
  bool convert(const void* src, void* dst, int w, int h, PixelType srcType,
               PixelType dstType) const;

  // Float to one byte per pixel: trunc((v - lo) * 255 / (hi - lo)), limited to 0..255.
  // hi <= lo selects the measured range of the source.
  bool floatToGray(const float* src, uint8_t* dst, int w, int h, float lo, float hi) const;

  // Float to three bytes per pixel through the colour map "Grayscale", "Rainbow" or "Sign".
  // hi <= lo selects the measured range of the source.
  bool floatToRGB(const float* src, uint8_t* dst, int w, int h, const char* map, float lo,
                  float hi) const;
};

}  // namespace PXT
