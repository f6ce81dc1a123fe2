// Image files through OpenCV's codecs. Loaded pixels keep the codec's byte order: three bytes
// per pixel, blue-green-red, top row first, stored unchanged in a PIXEL_RGB image; saving hands
// a PIXEL_RGB image's bytes to the codec in that same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image.h"

namespace PXT {

// Largest image loadImage decodes: 16384 pixels per side and 64 Mi pixels in all (a 64-megapixel
// camera, e.g. 9344 × 7000), checked in the file's header before anything is decoded; and the
// largest image file it reads, enough for a 32-bit BMP of that many pixels.
constexpr int64_t kMaxImageSide = 16384;
constexpr int64_t kMaxImagePixels = int64_t{1} << 26;
constexpr int64_t kMaxImageFileBytes = 4 * kMaxImagePixels + (int64_t{1} << 20);

// Names the encoder chosen for a file name: the extension handed to the codec and the MIME
// type of the format.
struct ImageEncoder {
  const char* extension = nullptr;  // ".png", ".jpg" or ".bmp"
  const char* mimeType = nullptr;   // "image/png", "image/jpeg" or "image/bmp"
};

// Reads the PNG, JPEG or BMP file `name` into `dst` (a new heap image owned by the caller when
// `dst` is null) and converts it to `type` unless that is PIXEL_UNKNOWN or PIXEL_RGB. Returns
// the filled image, or null with `dst` untouched. Nothing is printed: `error` (when given)
// receives the reason, e.g. "No such file or directory", "not a regular file", a file or header
// size over the limits above, "not a PNG, JPEG or BMP image", "truncated or damaged PNG data".
// Before decoding, the file's structure is checked: data the decoder would pad (a cut-off file)
// is refused; a PNG whose only fault lies in an ancillary chunk (a bad CRC, odd content: the
// decoder is given no ancillary chunk, none changes the pixels) and a JPEG lacking only its
// end-of-image marker are read. Palette, grey, 16-bit and alpha files all arrive as 3-byte
// pixels.
Image* loadImage(const char* name, Image* dst = nullptr, PixelType type = PIXEL_UNKNOWN,
                 std::string* error = nullptr);

// The same for a PNG, JPEG or BMP file held in memory (`length` octets at `data`, at most
// kMaxImageFileBytes), under the same checks and limits.
Image* decodeImage(const uint8_t* data, size_t length, Image* dst = nullptr,
                   PixelType type = PIXEL_UNKNOWN, std::string* error = nullptr);

// Writes a PIXEL_RGB image of any width as PNG, JPEG or BMP, chosen by the extension (see
// findEncoder). Returns false on any failure, silently; `error` (when given) receives the reason
// (a name without a known extension, not PIXEL_RGB, the system's error text of the write).
bool saveImage(const char* name, const Image* img, std::string* error = nullptr);

// Chooses the encoder from the last three characters of `name`, which must follow a dot:
// png/PNG, jpg/JPG or bmp/BMP. Any other spelling or extension returns false.
bool findEncoder(const char* name, ImageEncoder* encoder);

}  // namespace PXT
