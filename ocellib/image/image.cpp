/*
 * Implements the Image record: a header holding size, pixel type, bytes per pixel and row stride
 * over one contiguous, unpadded pixel block that is either owned (malloc/free) or borrowed from
 * the caller. release frees only owned blocks and resets every field. wrap, adopt and create
 * either start from that reset or keep the current block, and both wrap and create set bpp and
 * rowBytes from the type table. fill, setAlpha, copyPixelsTo, copyRegion and statistics all rely
 * on that layout. info and printInfo build a one-line summary from statistics plus per-type
 * counts, and swap exchanges every field so ownership moves without copying pixels.
 */
#include "image/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace PXT {

namespace {

// Print name, padded to five characters, and bytes per pixel of one pixel type.
struct TypeInfo {
  const char* name;
  int bytes;
};

// Indexed by PixelType value.
const TypeInfo kTypes[] = {
    {"---- ", 0},   // PIXEL_UNKNOWN
    {"GRAY ", 1},   // PIXEL_GRAY
    {"GRAYA", 2},   // PIXEL_GRAYA
    {"RGB  ", 3},   // PIXEL_RGB
    {"RGBA ", 4},   // PIXEL_RGBA
    {"BGR  ", 3},   // PIXEL_BGR
    {"YUV  ", 3},   // PIXEL_YUV
    {"YUYV ", 2},   // PIXEL_YUYV
    {"INT  ", 4},   // PIXEL_INT
    {"FLOAT", 4},   // PIXEL_FLOAT
    {"VOID*", 4},   // PIXEL_VOIDP
    {"---- ", 12},  // PIXEL_F3V: three floats, but without a print name of its own
};
// Entry count, which lets typeInfo reject values past the end of the table.
const int kTypeCount = static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0]));

// Negative values and values of kTypeCount or more fall back to the unknown entry ("---- ", 0
// bytes) instead of reading outside the table.
const TypeInfo* typeInfo(PixelType t) {
  const int v = static_cast<int>(t);
  return (v >= 0 && v < kTypeCount) ? &kTypes[v] : &kTypes[0];
}

// count * 100 / pixels without overflowing 32 bits on large images.
int percent(int64_t count, int64_t pixels) {
  // A non-positive pixel count yields 0 instead of dividing by zero; e.g. 3 of 12 pixels gives 300
  // / 12 = 25.
  return pixels > 0 ? static_cast<int>(count * 100 / pixels) : 0;
}

}  // namespace

const char* pixelTypeName(PixelType type) { return typeInfo(type)->name; }

Image::Image(int32_t w, int32_t h, PixelType t, void* pixels, bool clear) {
  wrap(w, h, t, pixels, clear);
}

Image::Image(int32_t w, int32_t h, PixelType t, bool clear) { create(w, h, t, clear); }

Image::~Image() { release(); }

int Image::bytesPerPixel(PixelType t) const {
  // On an RGB image, bytesPerPixel() gives 3, while bytesPerPixel(PIXEL_FLOAT) gives 4 whatever
  // the image's own type.
  return typeInfo(t == PIXEL_UNKNOWN ? type : t)->bytes;
}

void Image::release() {
  // Borrowed blocks are never freed here. Resetting every field makes the image read as empty,
  // with a null pointer and zero sizes.
  if (owner && data != nullptr) free(data);
  width = 0;
  height = 0;
  data = nullptr;
  type = PIXEL_UNKNOWN;
  owner = false;
  bpp = 0;
  rowBytes = 0;
}

void Image::wrap(int32_t w, int32_t h, PixelType t, void* pixels, bool clear) {
  // Releasing first frees an owned block held before, so rewrapping does not leak it.
  release();
  // A bad size or a null pointer leaves the image empty and drops the pointer; adopt detects this
  // through the null data.
  if (w <= 0 || h <= 0 || pixels == nullptr) return;
  width = w;
  height = h;
  type = t;
  bpp = static_cast<uint8_t>(typeInfo(t)->bytes);
  // Rows are unpadded, so a 10-pixel RGB row is 30 bytes.
  rowBytes = w * bpp;
  data = static_cast<uint8_t*>(pixels);
  owner = false;
  if (clear) {
    // Clearing writes into the caller's memory. Alpha-carrying types end up black but fully
    // opaque, because alpha is set after the zero fill.
    fill(0);
    if (type == PIXEL_RGBA || type == PIXEL_GRAYA) setAlpha(255);
  }
}

void Image::adopt(int32_t w, int32_t h, PixelType t, void* pixels) {
  wrap(w, h, t, pixels, false);
  // A block that could not be wrapped (bad size) is still ours to free.
  if (data == nullptr) {
    free(pixels);
    return;
  }
  // Set after wrap, because wrap always leaves owner false.
  owner = true;
}

void Image::create(int32_t w, int32_t h, PixelType t, bool clear) {
  // A non-positive size frees any owned block and leaves the image empty.
  if (w <= 0 || h <= 0) {
    release();
    return;
  }
  // The current block is reused when the size matches and the type matches or is PIXEL_UNKNOWN.
  // owner is left as it is, so a wrapped image of the right size keeps writing into caller memory.
  const bool keep =
      data != nullptr && width == w && height == h && (t == PIXEL_UNKNOWN || t == type);
  if (!keep) {
    release();
    const int bytes = typeInfo(t)->bytes;
    // Computed in size_t, so 640 x 480 RGB gives 921600 bytes without int overflow.
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * bytes;
    // A zero-byte request (type without pixels) still gets a distinct block, so that the
    // image is not mistaken for an empty one and conversions can name the bad type.
    uint8_t* block = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    // release has already run, so nothing from the previous state survives a failed allocation.
    if (block == nullptr) return;  // allocation failure leaves an empty image
    width = w;
    height = h;
    type = t;
    bpp = static_cast<uint8_t>(bytes);
    rowBytes = w * bpp;
    data = block;
    owner = true;
  }
  // The clear applies to a reused block as well as to a new one.
  if (clear) {
    fill(0);
    if (type == PIXEL_RGBA || type == PIXEL_GRAYA) setAlpha(255);
  }
}

void Image::fill(uint8_t value) {
  if (data == nullptr) return;
  // byteCount is width * height * bpp, which covers the whole block because rows are unpadded.
  memset(data, value, byteCount());
}

void Image::setAlpha(uint8_t value) {
  if (data == nullptr || bpp == 0) return;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The alpha byte is the last one of each pixel: byte 3 for RGBA, byte 1 for GRAYA. On other
  // types this overwrites the last channel.
  uint8_t* p = data + bpp - 1;
  for (size_t i = 0; i < n; ++i, p += bpp) *p = value;
}

void Image::copyPixelsTo(void* dst) const {
  if (data == nullptr || dst == nullptr) return;
  // dst must hold at least byteCount() bytes.
  memcpy(dst, data, byteCount());
}

void Image::setPixel3(int32_t x, int32_t y, uint8_t b0, uint8_t b1, uint8_t b2) {
  // Callers must pass coordinates inside the image and use this only on types of at least 3 bytes
  // per pixel. The offset is computed in 64 bits.
  uint8_t* p = data + (static_cast<int64_t>(x) + static_cast<int64_t>(y) * width) * bpp;
  p[0] = b0;
  p[1] = b1;
  p[2] = b2;
}

bool Image::copyRegion(int32_t x, int32_t y, int32_t w, int32_t h, Image* dst, int32_t dx,
                       int32_t dy) const {
  // Equal types guarantee equal bpp, so byte offsets agree in both images.
  if (dst == nullptr || dst->type != type || w <= 0 || h <= 0) return false;
  // Offsets outside either image would address memory outside the blocks.
  if (data == nullptr || dst->data == nullptr || x < 0 || y < 0 || dx < 0 || dy < 0 || x >= width ||
      y >= height || dx >= dst->width || dy >= dst->height)
    return false;
  // Clipping example: with a 100-pixel-wide source, x 90 and w 20, w becomes 10; with a 50-wide
  // destination and dx 45, w then becomes 5.
  if (x + w > width) w = width - x;
  if (dx + w > dst->width) w = dst->width - dx;
  if (y + h > height) h = height - y;
  if (dy + h > dst->height) h = dst->height - dy;
  const size_t bytes = static_cast<size_t>(w) * bpp;
  // Copied row by row, because a sub-rectangle is not contiguous in either block.
  for (int32_t i = 0; i < h; ++i)
    memcpy(dst->row(dy + i) + static_cast<size_t>(dx) * bpp,
           row(y + i) + static_cast<size_t>(x) * bpp, bytes);
  return true;
}

void Image::statistics(void* minimum, void* maximum, double* alphaPercent) const {
  // Reset first, so callers read 0 for types without alpha and on early return.
  if (alphaPercent != nullptr) *alphaPercent = 0.0;
  if (data == nullptr || minimum == nullptr || maximum == nullptr) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  // YUYV, VOIDP, F3V and unknown types reach default and leave minimum and maximum untouched.
  switch (type) {
    case PIXEL_GRAY:
    case PIXEL_GRAYA: {
      // The start values are beaten by any real pixel. Results are written as single bytes, so the
      // targets must be uint8_t.
      uint8_t lo = 255, hi = 0;
      double alpha = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = data + i * bpp;
        if (p[0] < lo) lo = p[0];
        if (p[0] > hi) hi = p[0];
        // Alpha is summed as a fraction; e.g. half the pixels at 255 and half at 0 give 50%.
        if (type == PIXEL_GRAYA) alpha += p[1] / 255.0;
      }
      *static_cast<uint8_t*>(minimum) = lo;
      *static_cast<uint8_t*>(maximum) = hi;
      if (alphaPercent != nullptr && type == PIXEL_GRAYA) *alphaPercent = 100.0 * alpha / n;
      break;
    }
    case PIXEL_RGB:
    case PIXEL_BGR:
    case PIXEL_YUV:
    case PIXEL_RGBA: {
      // Only the first three channels count toward the range, and the RGBA alpha byte is excluded.
      // minimum and maximum must each point to 3 bytes.
      uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
      double alpha = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = data + i * bpp;
        for (int c = 0; c < 3; ++c) {
          if (p[c] < lo[c]) lo[c] = p[c];
          if (p[c] > hi[c]) hi[c] = p[c];
        }
        if (type == PIXEL_RGBA) alpha += p[3] / 255.0;
      }
      memcpy(minimum, lo, 3);
      memcpy(maximum, hi, 3);
      if (alphaPercent != nullptr && type == PIXEL_RGBA) *alphaPercent = 100.0 * alpha / n;
      break;
    }
    // minimum and maximum must point to int32_t here and to float in the next case.
    case PIXEL_INT: {
      int32_t lo = 65535, hi = -65535;
      const int32_t* p = reinterpret_cast<const int32_t*>(data);
      for (int64_t i = 0; i < n; ++i) {
        if (p[i] < lo) lo = p[i];
        if (p[i] > hi) hi = p[i];
      }
      *static_cast<int32_t*>(minimum) = lo;
      *static_cast<int32_t*>(maximum) = hi;
      break;
    }
    case PIXEL_FLOAT: {
      float lo = 1e9f, hi = -1e9f;
      const float* p = reinterpret_cast<const float*>(data);
      for (int64_t i = 0; i < n; ++i) {
        if (p[i] < lo) lo = p[i];
        if (p[i] > hi) hi = p[i];
      }
      *static_cast<float*>(minimum) = lo;
      *static_cast<float*>(maximum) = hi;
      break;
    }
    default:
      break;
  }
}

int Image::info(char* buffer) const {
  if (buffer == nullptr) return 0;
  // 160 matches the line buffer in printInfo; buffer must hold at least that many bytes.
  const size_t cap = 160;
  const char* name = pixelTypeName(type);
  const int64_t pixels = static_cast<int64_t>(width) * height;
  int n = 0;
  if (data == nullptr) {
    // An image without pixels gets only its header described.
    n = snprintf(buffer, cap, "(%4d x %4d) %s(%d)  data==NULL  ", width, height, name, bpp);
  } else {
    switch (type) {
      case PIXEL_GRAY:
      case PIXEL_GRAYA: {
        uint8_t lo = 0, hi = 0;
        double alpha = 0.0;
        statistics(&lo, &hi, &alpha);
        int64_t nonZero = 0;
        // Counts pixels whose gray byte is non-zero, ignoring alpha.
        for (int64_t i = 0; i < pixels; ++i) nonZero += data[i * bpp] != 0;
        n = snprintf(buffer, cap, "(%4d x %4d) %s(%d)  min=%3d  max=%3d  NonZero=%d(%d%%)", width,
                     height, name, bpp, lo, hi, static_cast<int>(nonZero),
                     percent(nonZero, pixels));
        // The alpha figure is appended only when the first part fit, so buffer + n stays inside
        // the buffer.
        if (type == PIXEL_GRAYA && n >= 0 && static_cast<size_t>(n) < cap)
          n += snprintf(buffer + n, cap - n, "a=%.0f%%  ", alpha);
        break;
      }
      case PIXEL_RGB:
      case PIXEL_RGBA:
      case PIXEL_BGR:
      case PIXEL_YUV: {
        uint8_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        double alpha = 0.0;
        statistics(lo, hi, &alpha);
        n = snprintf(buffer, cap, "(%4d x %4d) %s(%d)  min[3]=(%3d %3d %3d) max[3]=(%3d %3d %3d)  ",
                     width, height, name, bpp, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
        if (type == PIXEL_RGBA && n >= 0 && static_cast<size_t>(n) < cap)
          n += snprintf(buffer + n, cap - n, "a=%.0f%%  ", alpha);
        break;
      }
      case PIXEL_INT: {
        int32_t lo = 0, hi = 0;
        statistics(&lo, &hi);
        const int32_t* p = reinterpret_cast<const int32_t*>(data);
        int64_t nonZero = 0, nonNeg = 0;
        for (int64_t i = 0; i < pixels; ++i) {
          nonZero += p[i] != 0;
          nonNeg += p[i] >= 0;
        }
        // The non-negative count is shown only when some value is negative.
        if (lo < 0)
          n = snprintf(buffer, cap,
                       "(%4d x %4d) %s(%d)  min=%3d  max=%3d  NonZero=%d(%d%%) NonNeg=%d(%d%%)",
                       width, height, name, bpp, lo, hi, static_cast<int>(nonZero),
                       percent(nonZero, pixels), static_cast<int>(nonNeg), percent(nonNeg, pixels));
        else
          n = snprintf(buffer, cap, "(%4d x %4d) %s(%d)  min=%3d  max=%3d  NonZero=%d(%d%%)", width,
                       height, name, bpp, lo, hi, static_cast<int>(nonZero),
                       percent(nonZero, pixels));
        break;
      }
      case PIXEL_FLOAT: {
        float lo = 0, hi = 0;
        statistics(&lo, &hi);
        const float* p = reinterpret_cast<const float*>(data);
        int64_t nonZero = 0;
        for (int64_t i = 0; i < pixels; ++i) nonZero += p[i] != 0.0f;
        n = snprintf(buffer, cap, "(%4d x %4d) %s(%d)  min=%g  max=%g  NonZero=%d(%d%%)", width,
                     height, name, bpp, static_cast<double>(lo), static_cast<double>(hi),
                     static_cast<int>(nonZero), percent(nonZero, pixels));
        break;
      }
      case PIXEL_VOIDP: {
        // Pixels are read as 32-bit words, matching this type's 4 bytes.
        const uint32_t* p = reinterpret_cast<const uint32_t*>(data);
        int64_t nonNull = 0;
        for (int64_t i = 0; i < pixels; ++i) nonNull += p[i] != 0;
        n = snprintf(buffer, cap, "(%4d x %4d) %s(%d)  NonNullPixels = %d (%.0f%%)  ", width,
                     height, name, bpp, static_cast<int>(nonNull),
                     pixels > 0 ? nonNull * 100.0 / pixels : 0.0);
        break;
      }
      default:
        // Unknown, YUYV and F3V images reach this branch.
        n = snprintf(buffer, cap, "(%4d x %4d) Invalid pixel type", width, height);
        break;
    }
  }
  // snprintf reports what it would have written; the caller gets what is in the buffer.
  if (n < 0) return 0;
  // snprintf may report more than fits; a truncated line returns 159, the characters actually
  // present.
  return static_cast<size_t>(n) < cap ? n : static_cast<int>(cap - 1);
}

void Image::printInfo(const char* label) const {
  char line[160];
  // The return value is not needed, because info always writes a terminated string when given a
  // buffer.
  info(line);
  printf("%s %s\n", label != nullptr ? label : "IMG", line);
}

// Exchanging all seven fields moves ownership along with the block; with copying deleted, this is
// how an owned block changes hands.
void swap(Image& a, Image& b) {
  std::swap(a.width, b.width);
  std::swap(a.height, b.height);
  std::swap(a.data, b.data);
  std::swap(a.type, b.type);
  std::swap(a.owner, b.owner);
  std::swap(a.bpp, b.bpp);
  std::swap(a.rowBytes, b.rowBytes);
}

}  // namespace PXT
