// The image record of the whole system: a plain header over a contiguous pixel block that it
// either owns (allocated with malloc/realloc, freed with free) or merely points into.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PXT {

// The numeric values equal the service-level pixel format codes; never renumber them.
enum PixelType : int32_t {
  PIXEL_UNKNOWN = 0,
  PIXEL_GRAY = 1,
  PIXEL_GRAYA = 2,
  PIXEL_RGB = 3,
  PIXEL_RGBA = 4,
  PIXEL_BGR = 5,
  PIXEL_YUV = 6,
  PIXEL_YUYV = 7,
  PIXEL_INT = 8,
  PIXEL_FLOAT = 9,
  PIXEL_VOIDP = 10,
  PIXEL_F3V = 11,
};

// Five-character print name of a pixel type ("---- " for unknown values).
const char* pixelTypeName(PixelType type);

class Image {
 public:
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* data = nullptr;  // first byte of row 0; owned only when `owner` is true
  PixelType type = PIXEL_UNKNOWN;
  bool owner = false;
  uint8_t bpp = 0;       // bytes per pixel, always bytesPerPixel(type)
  int32_t rowBytes = 0;  // width * bpp; rows are unpadded

  Image() = default;
  Image(int32_t w, int32_t h, PixelType t, void* pixels, bool clear);  // wraps caller memory
  Image(int32_t w, int32_t h, PixelType t, bool clear);                // owns a new block
  ~Image();

  // Ownership moves only through swap(); a second owning copy would double-free.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Bytes per pixel of `t`, or of this image's own type when `t` is PIXEL_UNKNOWN.
  int bytesPerPixel(PixelType t = PIXEL_UNKNOWN) const;

  void release();
  void wrap(int32_t w, int32_t h, PixelType t, void* pixels, bool clear);
  void adopt(int32_t w, int32_t h, PixelType t, void* pixels);  // takes over a malloc'ed block
  void create(int32_t w, int32_t h, PixelType t, bool clear);
  void fill(uint8_t value);
  void setAlpha(uint8_t value);
  void copyPixelsTo(void* dst) const;
  uint8_t* row(int32_t y) const { return data + static_cast<int64_t>(y) * rowBytes; }
  void setPixel3(int32_t x, int32_t y, uint8_t b0, uint8_t b1, uint8_t b2);
  bool copyRegion(int32_t x, int32_t y, int32_t w, int32_t h, Image* dst, int32_t dx,
                  int32_t dy) const;
  // Value range in the pixel's own representation (bytes per channel, int32 or float);
  // `alphaPercent` is written only when given.
  void statistics(void* minimum, void* maximum, double* alphaPercent = nullptr) const;
  // One-line description into `buffer` (160 characters); returns the characters written.
  int info(char* buffer) const;
  void printInfo(const char* label = nullptr) const;

  size_t byteCount() const {
    return static_cast<size_t>(width) * static_cast<size_t>(height) * bpp;
  }
};

void swap(Image& a, Image& b);

}  // namespace PXT
