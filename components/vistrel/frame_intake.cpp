/*
 * Checks a camera's claimed frame format, works out a frame's byte length and converts a frame
 * into a PIXEL_FLOAT image. frameComplete compares a received length with frameBytes. convertFrame
 * converts in place into the image's own buffer when it can; otherwise it builds a new image and
 * swaps it in only on success.
 */
#include "components/vistrel/frame_intake.h"

#include "image/image_converter.h"

// The table is indexed by the code itself, with twelve entries for 0 to 11.
const char* pixelFormatName(int32_t code) {
  static const char* const names[] = {"PIXEL_UNKNOWN", "PIXEL_GRAY",  "PIXEL_GRAYA", "PIXEL_RGB",
                                      "PIXEL_RGBA",    "PIXEL_BGR",   "PIXEL_YUV",   "PIXEL_YUYV",
                                      "PIXEL_INT",     "PIXEL_FLOAT", "PIXEL_VOIDP", "PIXEL_F3V"};
  if (code < 0 || code > 11) return "";
  return names[code];
}

bool convertibleToFloat(int32_t pixelType) {
  switch (pixelType) {
    case PXT::PIXEL_GRAY:
    case PXT::PIXEL_GRAYA:
    case PXT::PIXEL_RGB:
    case PXT::PIXEL_RGBA:
    case PXT::PIXEL_FLOAT:
      return true;
    default:
      return false;
  }
}

std::string checkFrameFormat(int32_t width, int32_t height, int32_t pixelType) {
  // The same range text serves both the width message and the height message.
  const std::string range = " (must be from 1 to " + std::to_string(kMaxFrameSide) + ")";
  if (width < 1 || width > kMaxFrameSide) return "image width " + std::to_string(width) + range;
  if (height < 1 || height > kMaxFrameSide) return "image height " + std::to_string(height) + range;
  if (!convertibleToFloat(pixelType)) {
    const std::string name = pixelFormatName(pixelType);
    // A code outside the table, such as 42, gives "pixel format (42: ..." with no name.
    return "pixel format " + (name.empty() ? std::string() : name + " ") + "(" +
           std::to_string(pixelType) +
           ": its frames cannot be converted to PIXEL_FLOAT; PIXEL_GRAY, PIXEL_GRAYA, "
           "PIXEL_RGB, PIXEL_RGBA and PIXEL_FLOAT can)";
  }
  return std::string();
}

size_t frameBytes(const PXT::Image& image, int32_t sourceType) {
  // Non-positive sides return 0 before any multiplication: -4 x -3 in RGB would otherwise give 36
  // and match a 36-byte frame.
  if (image.width <= 0 || image.height <= 0) return 0;
  const int bpp = image.bytesPerPixel(static_cast<PXT::PixelType>(sourceType));
  if (bpp <= 0) return 0;
  return static_cast<size_t>(image.width) * static_cast<size_t>(image.height) *
         static_cast<size_t>(bpp);
}

bool frameComplete(const PXT::Image& image, int32_t sourceType, size_t length) {
  const size_t bytes = frameBytes(image, sourceType);
  // A zero size is never complete, not even against a length of 0.
  return bytes > 0 && length == bytes;
}

bool convertFrame(int32_t sourceType, const uint8_t* pixels, PXT::Image& image) {
  // Uses the image's current width and height as the frame's size.
  return convertFrame(sourceType, pixels, image.width, image.height, image);
}

bool convertFrame(int32_t sourceType, const uint8_t* pixels, int32_t width, int32_t height,
                  PXT::Image& image) {
  // The usual case, a frame of the size before: converted into the image's own block, so that
  // no frame costs a fresh block of pages (the conversions from these types cannot fail).
  if (convertibleToFloat(sourceType) && pixels != nullptr && image.owner && image.data != nullptr &&
      image.type == PXT::PIXEL_FLOAT && image.width == width && image.height == height) {
    PXT::ImageConverter converter;
    // Writes straight into the existing float buffer, so a frame of the same size needs no new
    // block.
    return converter.convert(pixels, image.data, width, height,
                             static_cast<PXT::PixelType>(sourceType), PXT::PIXEL_FLOAT);
  }
  // The fallback wraps the caller's pixels without owning them (false) and converts into a
  // separate image, so a failed conversion leaves `image` as it was.
  PXT::Image source(width, height, static_cast<PXT::PixelType>(sourceType),
                    const_cast<uint8_t*>(pixels), false);
  PXT::Image converted;
  PXT::ImageConverter converter;
  if (!converter.convert(&source, &converted, PXT::PIXEL_FLOAT)) return false;
  PXT::swap(image, converted);
  return true;
}
