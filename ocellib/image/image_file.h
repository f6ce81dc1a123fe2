// Image files through OpenCV's codecs. Loaded pixels keep the codec's byte order: three bytes
// per pixel, blue-green-red, top row first, stored unchanged in a PIXEL_RGB image; saving hands
// a PIXEL_RGB image's bytes to the codec in that same order.
#pragma once

#include "image/image.h"

namespace PXT {

// Names the encoder chosen for a file name: the extension handed to the codec and the MIME
// type of the format.
struct ImageEncoder {
  const char* extension = nullptr;  // ".png", ".jpg" or ".bmp"
  const char* mimeType = nullptr;   // "image/png", "image/jpeg" or "image/bmp"
};

// Reads `name` into `dst` (a new heap image owned by the caller when `dst` is null) and
// converts it to `type` unless that is PIXEL_UNKNOWN or PIXEL_RGB. Returns the filled image,
// or null, silently and with `dst` untouched, when the file is missing, unreadable or not an
// image. Palette, grey, 16-bit and alpha files all arrive as 3-byte pixels.
Image* loadImage(const char* name, Image* dst = nullptr, PixelType type = PIXEL_UNKNOWN);

// Writes a PIXEL_RGB image whose width is a multiple of four as PNG, JPEG or BMP, chosen by
// the extension (see findEncoder). Returns false on any failure; only the width rule prints.
bool saveImage(const char* name, const Image* img);

// Chooses the encoder from the last three characters of `name`, which must follow a dot:
// png/PNG, jpg/JPG or bmp/BMP. Any other spelling or extension returns false.
bool findEncoder(const char* name, ImageEncoder* encoder);

}  // namespace PXT
