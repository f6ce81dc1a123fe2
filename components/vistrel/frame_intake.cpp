#include "components/vistrel/frame_intake.h"

#include "image/image_converter.h"

bool frameComplete(const PXT::Image& image, int32_t sourceType, size_t length) {
  if (image.width <= 0 || image.height <= 0) return false;
  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  if (length != pixels * 3) return false;
  // Beyond the expected length, a source type of more than three bytes per pixel would make the
  // conversion read past the frame: such frames are refused as incomplete too.
  const int bpp = image.bytesPerPixel(static_cast<PXT::PixelType>(sourceType));
  return bpp >= 0 && pixels * static_cast<size_t>(bpp) <= length;
}

bool convertFrame(int32_t sourceType, const uint8_t* pixels, PXT::Image& image) {
  PXT::Image source(image.width, image.height, static_cast<PXT::PixelType>(sourceType),
                    const_cast<uint8_t*>(pixels), false);
  PXT::Image converted;
  PXT::ImageConverter converter;
  if (!converter.convert(&source, &converted, PXT::PIXEL_FLOAT)) return false;
  PXT::swap(image, converted);
  return true;
}
