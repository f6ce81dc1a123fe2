/*
 * Turns incoming camera samples into Frame records and turns the composed result image into an
 * RTC::CameraImage. Each conversion checks its whole input before it writes any output, so a
 * refusal leaves the caller's objects as they were. Every refusal goes through refuse, which
 * records the reason and returns false. checkRawCount supplies the pixel-count check that both
 * input paths share, and colorFormatName gives the format names used in their messages.
 */
#include "rtm/data_types/camera_frame.h"

#include <cmath>
#include <cstring>

#include "image/image_file.h"

namespace stddata {

namespace {

// An error pointer may be null: the reason is then dropped, and the caller still gets false, so
// each check can be a single return.
bool refuse(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Takes signed 64-bit sides so that a negative height prints as it came, e.g. "4x-3".
std::string sizeText(int64_t width, int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The table is indexed by the enum's numeric value, in the enum's order.
const char* colorFormatName(Img::ColorFormat format) {
  static const char* const names[] = {
      "CF_UNKNOWN", "CF_RGB", "CF_GRAY", "CF_JPEG", "CF_PNG", "RGB",  "RLE8", "RLE",
      "RAW",        "RGBA",   "RGBT",    "AYUV",    "CLJR",   "CYUV", "GREY", "IRAW",
      "IUYV",       "IY41",   "IYU1",    "IYU2",    "HDYC",   "UYNV", "UYVP", "V210",
      "V422",       "V655",   "VYUV",    "YUNV",    "YVYU",   "Y41P", "Y211", "Y41T",
      "Y42T",       "YUVP",   "Y800",    "Y8",      "Y16"};
  const auto i = static_cast<size_t>(format);
  // A value past the table's end, including a negative one cast to size_t, prints "?" instead of
  // indexing outside the array.
  return i < sizeof(names) / sizeof(names[0]) ? names[i] : "?";
}

// Raw pixels of `channels` octets each: the count must be exactly the size's.
bool checkRawCount(int64_t width, int64_t height, int channels, size_t count, const char* depth,
                   std::string* error) {
  // At most (2^31 - 1)^2 x 3: within 64 bits unsigned.
  const uint64_t needed = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                          static_cast<uint64_t>(channels);
  // Zero octets are checked before the size comparison, so an empty image gets its own message and
  // not "0 pixel octets".
  if (count == 0)
    return refuse(error, "no pixels (an empty " + sizeText(width, height) + " image)");
  // The count must match exactly. For example, 4x3 at 3 channels needs 36, so both 35 and 12 are
  // refused.
  if (static_cast<uint64_t>(count) != needed)
    return refuse(error, std::to_string(count) + " pixel octets (" + sizeText(width, height) +
                             " at " + depth + " needs " + std::to_string(needed) + ")");
  return true;
}

}  // namespace

// Checks run in this order: format, bpp, sides, count. The first failing one names the refusal,
// and the output is written only after all of them pass.
bool frameFromCameraImage(const RTC::CameraImage& image, Frame* frame, std::string* error) {
  const std::string format = image.format.in();
  // The comparison is case-sensitive, so "BITMAP" is refused.
  if (format != "" && format != "bitmap")
    return refuse(error,
                  "format \"" + format + "\" (taken: raw pixels, format \"\" or \"bitmap\")");
  int channels = 0;
  // bpp 0 counts as colour only with an empty format. "bitmap" with bpp 0 falls through to the
  // refusal.
  if (image.bpp == 24 || (image.bpp == 0 && format.empty()))
    channels = 3;
  else if (image.bpp == 8)
    channels = 1;
  else
    return refuse(error, "bpp " + std::to_string(image.bpp) + " with format \"" + format +
                             "\" (taken: 24 or 8, or 0 with an empty format)");
  // Zero sides are refused here with their size, before the count check could report a need of 0
  // octets.
  if (image.width == 0 || image.height == 0)
    return refuse(error, "an empty image (" + sizeText(image.width, image.height) + ")");
  if (!checkRawCount(image.width, image.height, channels, image.pixels.length(),
                     channels == 3 ? "3 octets a pixel" : "1 octet a pixel", error))
    return false;
  frame->tm = image.tm;
  frame->width = image.width;
  frame->height = image.height;
  frame->type = channels == 3 ? PXT::PIXEL_RGB : PXT::PIXEL_GRAY;
  const CORBA::Octet* p = image.pixels.get_buffer();
  // The pixels are copied as sent, with no reordering: a 24-bit CameraImage already holds B, G, R.
  frame->pixels.assign(p, p + image.pixels.length());
  return true;
}

bool frameFromTimedCameraImage(const Img::TimedCameraImage& image, Frame* frame,
                               CameraIntrinsics* intrinsics, std::string* error) {
  const Img::ImageData& data = image.data.image;
  // A failed capture is refused before any field of the image is looked at.
  if (image.error_code != 0)
    return refuse(error, "error_code " + std::to_string(image.error_code) +
                             " (the sender reports a failed capture)");
  const int64_t width = data.width, height = data.height;
  // Any side below 1 is refused, negative ones included.
  if (width < 1 || height < 1)
    return refuse(error, "image size " + sizeText(width, height) + " (must be at least 1x1)");
  const Img::CameraIntrinsicParameter& in = image.data.intrinsic;
  const CORBA::ULong coefficients = in.distortion_coefficient.length();
  // Coefficients after the fifth are allowed only when they are zero. For example, eight with the
  // sixth set to 0.5 are refused.
  for (CORBA::ULong i = 5; i < coefficients; ++i)
    if (in.distortion_coefficient[i] != 0.0)
      return refuse(error, std::to_string(coefficients) +
                               " distortion coefficients with a non-zero one after the fifth "
                               "(taken: k1, k2, p1, p2, k3)");

  // Everything is built in a local frame and moved into *frame only at the end, so a refusal in
  // any branch leaves *frame untouched.
  Frame out;
  const CORBA::Octet* raw = data.raw_data.get_buffer();
  const size_t count = data.raw_data.length();
  switch (data.format) {
    case Img::CF_RGB: {
      if (!checkRawCount(width, height, 3, count, "3 octets a pixel", error)) return false;
      out.type = PXT::PIXEL_RGB;
      out.pixels.resize(count);
      // The count is exactly width x height x 3, so stepping by 3 never runs past the end. Each
      // step swaps the first and third octets, turning R, G, B into B, G, R.
      for (size_t i = 0; i < count; i += 3) {
        out.pixels[i] = raw[i + 2];
        out.pixels[i + 1] = raw[i + 1];
        out.pixels[i + 2] = raw[i];
      }
      break;
    }
    case Img::CF_GRAY:
      if (!checkRawCount(width, height, 1, count, "1 octet a pixel", error)) return false;
      out.type = PXT::PIXEL_GRAY;
      out.pixels.assign(raw, raw + count);
      break;
    case Img::CF_JPEG:
    case Img::CF_PNG: {
      const bool jpeg = data.format == Img::CF_JPEG;
      // The file's leading signature is checked against its declared format before decoding, so a
      // mislabelled file is refused by its label.
      const bool isJpeg = count >= 3 && raw[0] == 0xFF && raw[1] == 0xD8 && raw[2] == 0xFF;
      const bool isPng = count >= 8 && std::memcmp(raw, "\x89PNG\r\n\x1a\n", 8) == 0;
      if (jpeg ? !isJpeg : !isPng)
        return refuse(error, std::string("raw_data is not a ") + (jpeg ? "JPEG" : "PNG") +
                                 " file (format " + colorFormatName(data.format) + ")");
      PXT::Image decoded;
      std::string why;
      // A null result means the decoder refused the data, and why holds its reason.
      if (PXT::decodeImage(raw, count, &decoded, PXT::PIXEL_UNKNOWN, &why) == nullptr)
        return refuse(error, std::string(jpeg ? "JPEG" : "PNG") + " data refused: " + why);
      // The decoded file's size must equal the size the sample declares.
      if (decoded.width != width || decoded.height != height)
        return refuse(error, std::string("a ") + (jpeg ? "JPEG" : "PNG") + " of " +
                                 sizeText(decoded.width, decoded.height) + " pixels in a " +
                                 sizeText(width, height) + " image");
      out.type = PXT::PIXEL_RGB;
      out.pixels.assign(decoded.data, decoded.data + decoded.byteCount());
      break;
    }
    default:
      return refuse(error, std::string("colour format ") + colorFormatName(data.format) +
                               " (taken: CF_RGB, CF_GRAY, CF_JPEG, CF_PNG)");
  }
  const RTC::Time& captured = image.data.captured_time;
  // The capture time is used unless both its fields are zero. Then the sample's own stamp is used
  // instead.
  out.tm = captured.sec != 0 || captured.nsec != 0 ? captured : image.tm;
  out.width = static_cast<int32_t>(width);
  out.height = static_cast<int32_t>(height);
  *frame = std::move(out);
  // The intrinsics are optional and are written only once the frame has been accepted.
  if (intrinsics != nullptr) {
    const double* m = in.matrix_element;
    // matrix_element holds fx, skew, cx, fy, cy. The 0.0 fills the fourth slot of the service's
    // six-slot layout.
    const double intrinsic[6] = {m[0], m[1], m[2], 0.0, m[3], m[4]};
    std::memcpy(intrinsics->intrinsic, intrinsic, sizeof(intrinsic));
    // Coefficients the sample lacks become zero. Zero ones past the fifth are ignored.
    for (CORBA::ULong i = 0; i < 5; ++i)
      intrinsics->distortion[i] = i < coefficients ? in.distortion_coefficient[i] : 0.0;
  }
  return true;
}

bool cameraImageFromImage(const PXT::Image& image, const RTC::Time& tm, RTC::CameraImage* out,
                          std::string* error) {
  // Only colour images with pixel memory are sent. Grey images, and images without pixels, are
  // refused.
  if (image.type != PXT::PIXEL_RGB || image.data == nullptr)
    return refuse(error, "pixel type " + std::to_string(image.type) +
                             (image.data == nullptr ? " without pixels" : "") +
                             " (a PIXEL_RGB image is sent)");
  // Sides are bounded because they are cast to CORBA::UShort just below.
  if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535)
    return refuse(error, "image size " + sizeText(image.width, image.height) +
                             " (each side must be from 1 to 65535)");
  out->tm = tm;
  out->width = static_cast<CORBA::UShort>(image.width);
  out->height = static_cast<CORBA::UShort>(image.height);
  out->bpp = 24;
  out->format = "bitmap";
  out->fDiv = 1.0;
  const size_t bytes = image.byteCount();
  // The pixels are copied in their B, G, R order, which a bpp-24 CameraImage carries as is.
  out->pixels.length(static_cast<CORBA::ULong>(bytes));
  std::memcpy(out->pixels.get_buffer(), image.data, bytes);
  return true;
}

}  // namespace stddata
