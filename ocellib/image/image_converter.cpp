/*
 * Converts pixel blocks between pixel types. convert on Image objects sizes the destination with
 * Image::create, then the block-level convert dispatches on the source type to one from* helper,
 * which switches on the destination type and writes width * height pixels. Pairs without a
 * conversion print an error to stderr. Float sources go through floatToGray or floatToRGB, which
 * map a value range onto bytes, and 32-bit label sources (PIXEL_VOIDP) get a colour per label.
 * Both blocks must be unpadded and distinct, and the destination must be large enough for the
 * pixel count in its own type.
 */
#include "image/image_converter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace PXT {

namespace {

const char kNotImplemented[] = "Error (PXT::ImageConverter::convert): Not implemented yet\n";
const char kBadSrc[] = "Error (PXT::ImageConverter::convert): invalid SRC pixel type\n";
const char kBadDst[] = "Error (PXT::ImageConverter::convert): invalid DST pixel type\n";

bool notImplemented() {
  fputs(kNotImplemented, stderr);
  return true;
}

bool badDst() {
  fputs(kBadDst, stderr);
  return false;
}

// Saturates instead of wrapping: -5 gives 0 and 300 gives 255.
inline uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Truncation toward zero limited to 0..255; NaN gives 0. Equal to trunc-then-clamp, but
// without the undefined conversion of values outside the int range.
inline uint8_t truncToByte(double v) {
  // For example, 127.9 gives 127 and -3 gives 0. NaN fails both comparisons and gives 0.
  if (v >= 255.0) return 255;
  if (v > 0.0) return static_cast<uint8_t>(static_cast<int>(v));
  return 0;
}

inline uint8_t rgbToGray(int r, int g, int b) {
  // The weights sum to 100, so white stays 255; (100, 200, 50) gives 15350 / 100 = 153.
  return static_cast<uint8_t>((30 * r + 59 * g + 11 * b) / 100);
}

inline void rgbToYuv(int r, int g, int b, uint8_t* out) {
  const double R = r, G = g, B = b;
  // White (255, 255, 255) gives Y = 219 + 16 = 235 and U = V = 128; out-of-range results are
  // clamped.
  out[0] = clampByte(static_cast<int>(0.257 * R + 0.504 * G + 0.098 * B) + 16);
  out[1] = clampByte(static_cast<int>(-0.148 * R - 0.291 * G + 0.439 * B) + 128);
  out[2] = clampByte(static_cast<int>(0.439 * R - 0.368 * G - 0.071 * B) + 128);
}

// Writes (R, G, B) for `rgbOrder`, otherwise (B, G, R).
inline void yuvToRgb(int y, int u, int v, uint8_t* out, bool rgbOrder) {
  // Inverse of rgbToYuv; Y 16 maps to black, and U or V of 128 adds no colour.
  const double Y = 1.164 * (y - 16), U = u - 128, V = v - 128;
  const uint8_t r = clampByte(static_cast<int>(Y + 1.596 * V));
  const uint8_t g = clampByte(static_cast<int>(Y - 0.813 * V - 0.391 * U));
  const uint8_t b = clampByte(static_cast<int>(Y + 2.018 * U));
  out[0] = rgbOrder ? r : b;
  out[1] = g;
  out[2] = rgbOrder ? b : r;
}

// ((p0 + p1 + p2) / 3.0) / 255.0 for every possible channel sum: the per-frame RGB to float
// conversion becomes one table look-up per pixel with exactly the same values.
const float* channelSumToFloat() {
  // The table is built once, on the first call. There are 766 entries because three channels sum
  // to at most 765, which maps to 1.0.
  static const struct Table {
    float v[766];
    Table() {
      for (int s = 0; s < 766; ++s) v[s] = static_cast<float>((s / 3.0) / 255.0);
    }
  } table;
  return table.v;
}

const float* byteToFloat() {
  static const struct Table {
    float v[256];
    Table() {
      // Maps 0 to 0.0 and 255 to 1.0.
      for (int s = 0; s < 256; ++s) v[s] = static_cast<float>(s / 255.0);
    }
  } table;
  return table.v;
}

// Value range of a float block with the start values of Image::statistics.
void floatRange(const float* p, int64_t n, float* minv, float* maxv) {
  float lo = 1e9f, hi = -1e9f;
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] < lo) lo = p[i];
    if (p[i] > hi) hi = p[i];
  }
  *minv = lo;
  *maxv = hi;
}

// Label images: every distinct non-zero label gets a stable bright shade (gray) or colour.
void labelsTo(const uint32_t* s, uint8_t* d, int64_t n, int channels) {
  // last caches the current label, so a run of equal labels skips reseeding.
  uint32_t last = 0;
  uint8_t colour[3] = {0, 0, 0};
  for (int64_t i = 0; i < n; ++i, d += channels) {
    const uint32_t label = s[i];
    // Destination bytes of label 0 are not written and keep whatever the block held before.
    if (label == 0) continue;
    if (label != last) {  // reseeding with the same label would draw the same values again
      // Seeding with the label makes the colour depend on the label alone, so a label that
      // reappears later gets the same shade. This changes the global rand state.
      srand(label);
      // rand() % 156 + 100 keeps every channel between 100 and 255, well above the background.
      for (int c = 0; c < channels; ++c) colour[c] = static_cast<uint8_t>(rand() % 156 + 100);
      last = label;
    }
    for (int c = 0; c < channels; ++c) d[c] = colour[c];
  }
}

bool fromGray(const uint8_t* s, uint8_t* d, int64_t n, PixelType dstType) {
  switch (dstType) {
    case PIXEL_GRAY:
      // GRAY is one byte per pixel, so n bytes are copied.
      memcpy(d, s, n);
      return true;
    case PIXEL_GRAYA:
      for (int64_t i = 0; i < n; ++i, d += 2) {
        d[0] = s[i];
        d[1] = 255;
      }
      return true;
    case PIXEL_RGB:
    case PIXEL_BGR:
      for (int64_t i = 0; i < n; ++i, d += 3) d[0] = d[1] = d[2] = s[i];
      return true;
    case PIXEL_YUV:
    case PIXEL_YUYV:
      return notImplemented();
    case PIXEL_FLOAT: {
      const float* lut = byteToFloat();
      float* f = reinterpret_cast<float*>(d);
      for (int64_t i = 0; i < n; ++i) f[i] = lut[s[i]];
      return true;
    }
    default:
      return badDst();
  }
}

bool fromGrayA(const uint8_t* s, uint8_t* d, int64_t n, PixelType dstType) {
  switch (dstType) {
    case PIXEL_GRAY:
      for (int64_t i = 0; i < n; ++i, s += 2) d[i] = s[0];
      return true;
    case PIXEL_GRAYA:
      memcpy(d, s, n * 2);
      return true;
    case PIXEL_RGB:
      for (int64_t i = 0; i < n; ++i, s += 2, d += 3) d[0] = d[1] = d[2] = s[0];
      return true;
    case PIXEL_RGBA:
      for (int64_t i = 0; i < n; ++i, s += 2, d += 4) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = s[1];
      }
      return true;
    case PIXEL_FLOAT: {
      float* f = reinterpret_cast<float*>(d);
      for (int64_t i = 0; i < n; ++i, s += 2)
        f[i] = static_cast<float>((s[0] / 255.0) * (s[1] / 255.0));
      return true;
    }
    default:
      return badDst();
  }
}

// RGB and RGBA sources differ only in their pixel stride and in the pairs they offer.
bool fromRgb(const uint8_t* s, uint8_t* d, int64_t n, PixelType dstType, bool alpha) {
  // sb is the source stride: 4 for RGBA and 3 for RGB.
  const int sb = alpha ? 4 : 3;
  switch (dstType) {
    case PIXEL_GRAY:
      for (int64_t i = 0; i < n; ++i, s += sb) d[i] = rgbToGray(s[0], s[1], s[2]);
      return true;
    case PIXEL_GRAYA:
      for (int64_t i = 0; i < n; ++i, s += sb, d += 2) {
        d[0] = rgbToGray(s[0], s[1], s[2]);
        // An RGB source has no alpha, so the result is opaque.
        d[1] = alpha ? s[3] : 255;
      }
      return true;
    case PIXEL_RGB:
      if (!alpha) {
        memcpy(d, s, n * 3);
        return true;
      }
      for (int64_t i = 0; i < n; ++i, s += 4, d += 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
      return true;
    case PIXEL_RGBA:
      if (alpha) {
        memcpy(d, s, n * 4);
        return true;
      }
      for (int64_t i = 0; i < n; ++i, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
      return true;
    case PIXEL_BGR:
      // These three destinations accept only RGB, not RGBA, sources.
      if (alpha) return badDst();
      for (int64_t i = 0; i < n; ++i, s += 3, d += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
      return true;
    case PIXEL_YUV:
      if (alpha) return badDst();
      for (int64_t i = 0; i < n; ++i, s += 3, d += 3) rgbToYuv(s[0], s[1], s[2], d);
      return true;
    case PIXEL_YUYV:
      if (alpha) return badDst();
      return notImplemented();
    case PIXEL_INT: {
      int32_t* o = reinterpret_cast<int32_t*>(d);
      // Integer mean, truncated: (10, 20, 31) gives 20.
      for (int64_t i = 0; i < n; ++i, s += sb) o[i] = (s[0] + s[1] + s[2]) / 3;
      return true;
    }
    case PIXEL_FLOAT: {
      const float* lut = channelSumToFloat();
      float* f = reinterpret_cast<float*>(d);
      // The channel sum, 0 to 765, indexes the precomputed table directly.
      for (int64_t i = 0; i < n; ++i, s += sb) f[i] = lut[s[0] + s[1] + s[2]];
      return true;
    }
    case PIXEL_VOIDP:
      // Only RGBA sources have 4 bytes per pixel, which matches the 32-bit destination words
      // copied raw.
      if (!alpha) return badDst();
      memcpy(d, s, n * 4);
      return true;
    default:
      return badDst();
  }
}

bool fromBgr(const uint8_t* s, uint8_t* d, int64_t n, PixelType dstType) {
  switch (dstType) {
    case PIXEL_GRAY:
      // BGR bytes are reordered into r, g, b before weighting.
      for (int64_t i = 0; i < n; ++i, s += 3) d[i] = rgbToGray(s[2], s[1], s[0]);
      return true;
    case PIXEL_GRAYA:
      for (int64_t i = 0; i < n; ++i, s += 3, d += 2) {
        d[0] = rgbToGray(s[2], s[1], s[0]);
        d[1] = 255;
      }
      return true;
    case PIXEL_RGB:
      for (int64_t i = 0; i < n; ++i, s += 3, d += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
      return true;
    case PIXEL_RGBA:
      for (int64_t i = 0; i < n; ++i, s += 3, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
      }
      return true;
    case PIXEL_BGR:
      memcpy(d, s, n * 3);
      return true;
    case PIXEL_YUV:
      for (int64_t i = 0; i < n; ++i, s += 3, d += 3) rgbToYuv(s[2], s[1], s[0], d);
      return true;
    case PIXEL_YUYV:
      return notImplemented();
    default:
      return badDst();
  }
}

bool fromYuv(const uint8_t* s, uint8_t* d, int64_t n, PixelType dstType) {
  switch (dstType) {
    case PIXEL_GRAY:
      // The Y channel alone gives the gray value.
      for (int64_t i = 0; i < n; ++i, s += 3) d[i] = s[0];
      return true;
    case PIXEL_RGB:
    case PIXEL_BGR:
      for (int64_t i = 0; i < n; ++i, s += 3, d += 3)
        yuvToRgb(s[0], s[1], s[2], d, dstType == PIXEL_RGB);
      return true;
    case PIXEL_RGBA:
      for (int64_t i = 0; i < n; ++i, s += 3, d += 4) {
        yuvToRgb(s[0], s[1], s[2], d, true);
        d[3] = 255;
      }
      return true;
    case PIXEL_YUV:
      memcpy(d, s, n * 3);
      return true;
    case PIXEL_YUYV:
      return notImplemented();
    default:
      return badDst();
  }
}

bool fromYuyv(const uint8_t* s, uint8_t* d, int64_t n, PixelType dstType) {
  // Pixels come in pairs sharing U and V. A lone last pixel (odd count) has no V byte of its
  // own; it is converted with a neutral V so that its destination bytes are still defined.
  const int64_t pairs = n / 2;
  const bool odd = (n % 2) != 0;
  switch (dstType) {
    case PIXEL_GRAY:
      // Y bytes sit at even offsets, because the pair loops read each pair as Y0, U, Y1, V.
      for (int64_t i = 0; i < n; ++i) d[i] = s[2 * i];
      return true;
    case PIXEL_RGB:
    case PIXEL_BGR: {
      const bool rgb = dstType == PIXEL_RGB;
      for (int64_t i = 0; i < pairs; ++i, s += 4, d += 6) {
        // Both pixels of a pair share s[1] as U and s[3] as V.
        yuvToRgb(s[0], s[1], s[3], d, rgb);
        yuvToRgb(s[2], s[1], s[3], d + 3, rgb);
      }
      // After the loop, s points at the lone pixel's Y and U bytes.
      if (odd) yuvToRgb(s[0], s[1], 128, d, rgb);
      return true;
    }
    case PIXEL_YUV:
      // Each pair expands into two full Y, U, V triplets.
      for (int64_t i = 0; i < pairs; ++i, s += 4, d += 6) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[3];
        d[3] = s[2];
        d[4] = s[1];
        d[5] = s[3];
      }
      if (odd) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = 128;
      }
      return true;
    case PIXEL_YUYV:
      // 2 bytes per pixel.
      memcpy(d, s, n * 2);
      return true;
    default:
      return badDst();
  }
}

bool fromFloat(const ImageConverter& conv, const float* s, uint8_t* d, int w, int h, int64_t n,
               PixelType dstType) {
  if (dstType == PIXEL_FLOAT) {
    memcpy(d, s, n * sizeof(float));
    return true;
  }
  if (dstType == PIXEL_BGR || dstType == PIXEL_YUV) return notImplemented();
  if (dstType != PIXEL_GRAY && dstType != PIXEL_RGB) return badDst();

  // Data normalised to [0, 1] and data holding byte values keep their natural contrast; any
  // other range is stretched to its own extent.
  float minv, maxv;
  floatRange(s, n, &minv, &maxv);
  // Example: values within [0.2, 0.8] become the range 0..1, and values within [3, 200] become
  // 0..255. Values in [-3, 5] keep their own extent.
  if (minv >= 0 && maxv <= 255) {
    minv = 0;
    maxv = maxv <= 1.5f ? 1.0f : 255.0f;
  }
  if (dstType == PIXEL_GRAY) {
    // Negative data is stretched over its own range; e.g. with [-3, 5], the value 1 maps to 4 *
    // 255 / 8 = 127.5, which becomes 127.
    if (minv < 0) return conv.floatToGray(s, d, w, h, minv, maxv);
    if (maxv <= 1) return conv.floatToGray(s, d, w, h, 0, 1);
    if (maxv <= 256) return conv.floatToGray(s, d, w, h, 0, 255);
    return conv.floatToGray(s, d, w, h, minv, maxv);
  }
  // Exact comparison works because the normalisation above assigns exactly 1 or 255.
  if (maxv == 1) return conv.floatToRGB(s, d, w, h, "Grayscale", 0, 1);
  if (maxv == 255) return conv.floatToRGB(s, d, w, h, "Grayscale", 0, 255);
  return conv.floatToRGB(s, d, w, h, "Grayscale", minv, maxv);
}

bool fromLabels(const uint32_t* s, uint8_t* d, int64_t n, PixelType dstType) {
  switch (dstType) {
    case PIXEL_GRAY:
      labelsTo(s, d, n, 1);
      return true;
    case PIXEL_RGB:
      labelsTo(s, d, n, 3);
      return true;
    case PIXEL_BGR:
    case PIXEL_YUV:
      return notImplemented();
    default:
      return badDst();
  }
}

int64_t pixelCount(int w, int h) {
  // Non-positive dimensions give a count of 0, so every pixel loop is skipped.
  return (w > 0 && h > 0) ? static_cast<int64_t>(w) * static_cast<int64_t>(h) : 0;
}

}  // namespace

bool ImageConverter::convert(const Image* src, Image* dst, PixelType dstType) const {
  // src and dst must differ, because create on dst could resize or reallocate the block that src
  // reads from.
  if (src == nullptr || dst == nullptr || src == dst) return false;
  // With PIXEL_UNKNOWN, dst keeps its type. An empty dst then gets a 1-byte unknown-type block
  // from create, which the block conversion rejects as an invalid destination.
  if (dstType == PIXEL_UNKNOWN) dstType = dst->type;
  dst->create(src->width, src->height, dstType, false);
  // dst->type is read after create. If allocation failed, dst->data is null and the block
  // conversion returns false.
  return convert(src->data, dst->data, src->width, src->height, src->type, dst->type);
}

bool ImageConverter::convert(const void* srcBlock, void* dstBlock, int w, int h, PixelType srcType,
                             PixelType dstType) const {
  // In-place conversion is refused, because most paths read source bytes after writing destination
  // bytes at the same index.
  if (srcBlock == nullptr || dstBlock == nullptr || srcBlock == dstBlock) return false;
  const uint8_t* s = static_cast<const uint8_t*>(srcBlock);
  uint8_t* d = static_cast<uint8_t*>(dstBlock);
  const int64_t n = pixelCount(w, h);
  switch (srcType) {
    case PIXEL_GRAY:
      return fromGray(s, d, n, dstType);
    case PIXEL_GRAYA:
      return fromGrayA(s, d, n, dstType);
    case PIXEL_RGB:
      return fromRgb(s, d, n, dstType, false);
    case PIXEL_RGBA:
      return fromRgb(s, d, n, dstType, true);
    case PIXEL_BGR:
      return fromBgr(s, d, n, dstType);
    case PIXEL_YUV:
      return fromYuv(s, d, n, dstType);
    case PIXEL_YUYV:
      return fromYuyv(s, d, n, dstType);
    case PIXEL_FLOAT:
      // Float sources also need w and h, which floatToGray and floatToRGB take.
      return fromFloat(*this, reinterpret_cast<const float*>(s), d, w, h, n, dstType);
    case PIXEL_VOIDP:
      return fromLabels(reinterpret_cast<const uint32_t*>(s), d, n, dstType);
    default:
      fputs(kBadSrc, stderr);
      return false;
  }
}

bool ImageConverter::floatToGray(const float* src, uint8_t* dst, int w, int h, float lo,
                                 float hi) const {
  if (src == nullptr || dst == nullptr) return false;
  const int64_t n = pixelCount(w, h);
  // hi <= lo means the data's own range is used.
  if (hi <= lo) floatRange(src, n, &lo, &hi);
  const double base = lo, range = static_cast<double>(hi) - base;
  // !(range > 0) also catches a NaN range.
  if (!(range > 0)) {  // all values equal: nothing to stretch
    memset(dst, 0, n);
    return true;
  }
  // Values outside [lo, hi] saturate instead of wrapping around (256 would otherwise turn black).
  for (int64_t i = 0; i < n; ++i) dst[i] = truncToByte((src[i] - base) * 255.0 / range);
  return true;
}

bool ImageConverter::floatToRGB(const float* src, uint8_t* dst, int w, int h, const char* map,
                                float lo, float hi) const {
  if (src == nullptr || dst == nullptr) return false;
  const int64_t n = pixelCount(w, h);
  const char* name = map != nullptr ? map : "";
  // The map name selects one of three renderings; any other name, including null, is rejected.
  enum { kGray, kRainbow, kSign } kind;
  if (strcmp(name, "Grayscale") == 0) {
    kind = kGray;
  } else if (strcmp(name, "Rainbow") == 0) {
    kind = kRainbow;
  } else if (strcmp(name, "Sign") == 0) {
    kind = kSign;
  } else {
    fprintf(stderr, "Error: invalid conversion from FLOAT to RGB : '%s'\n", name);
    return false;
  }
  if (hi <= lo) floatRange(src, n, &lo, &hi);

  if (kind == kGray) {
    const double base = lo, range = static_cast<double>(hi) - base;
    if (!(range > 0)) {
      memset(dst, 0, n * 3);
      return true;
    }
    for (int64_t i = 0; i < n; ++i, dst += 3)
      dst[0] = dst[1] = dst[2] = truncToByte((src[i] - base) / range * 256.0 + 0.5);
    return true;
  }

  if (kind == kRainbow) {
    static const uint8_t colors[6][3] = {{0, 0, 0},   {0, 0, 255},   {0, 255, 0},
                                         {255, 0, 0}, {255, 255, 0}, {255, 255, 255}};
    // 0.2 per segment: five segments join the six colours.
    const float step = 1.0f / (6 - 1);
    const float range = hi - lo;
    for (int64_t i = 0; i < n; ++i, dst += 3) {
      float t = range > 0 ? (src[i] - lo) / range : 0.0f;
      // The ramp is defined on [0, 1]; anything else would index outside the table.
      if (!(t > 0.0f)) t = 0.0f;
      if (t > 1.0f) t = 1.0f;
      const int k = static_cast<int>(t / step);
      // t = 1 gives k = 5, the last colour, which has no next colour to blend with.
      if (k >= 5) {
        memcpy(dst, colors[5], 3);
        continue;
      }
      // For t = 0.5, k is 2 and f is about 0.5, so green and red blend to about (127, 127, 0).
      const float f = (t - k * step) / step;
      for (int c = 0; c < 3; ++c)
        dst[c] = truncToByte((1 - f) * colors[k][c] + f * colors[k + 1][c]);
    }
    return true;
  }

  // Sign: positive values in byte 0, negative ones in byte 2, scaled by the larger bound.
  memset(dst, 0, n * 3);
  // For lo -2 and hi 4, scale is 4; the value -1 then gives 0.25 * 255 + 0.5 = 64.25, which
  // becomes 64 in byte 2.
  const double scale =
      std::fmax(std::fabs(static_cast<double>(lo)), std::fabs(static_cast<double>(hi)));
  // An all-zero range leaves the zeroed output.
  if (!(scale > 0)) return true;
  for (int64_t i = 0; i < n; ++i, dst += 3) {
    const double v = src[i];
    const uint8_t m = truncToByte(std::fabs(v) / scale * 255.0 + 0.5);
    dst[v >= 0 ? 0 : 2] = m;
  }
  return true;
}

}  // namespace PXT
