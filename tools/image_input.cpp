#include "tools/image_input.h"

#include <cctype>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "image/image.h"
#include "image/image_file.h"
#include "tools/config_edit.h"

namespace tools {

namespace {

unsigned byteAt(const std::string& b, size_t i) { return static_cast<unsigned char>(b[i]); }

uint32_t big32(const std::string& b, size_t i) {
  return (uint32_t{byteAt(b, i)} << 24) | (uint32_t{byteAt(b, i + 1)} << 16) |
         (uint32_t{byteAt(b, i + 2)} << 8) | byteAt(b, i + 3);
}

uint32_t little32(const std::string& b, size_t i) {
  return byteAt(b, i) | (uint32_t{byteAt(b, i + 1)} << 8) | (uint32_t{byteAt(b, i + 2)} << 16) |
         (uint32_t{byteAt(b, i + 3)} << 24);
}

bool jpegSize(const std::string& b, int& width, int& height) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (byteAt(b, at) != 0xFF) return false;
    const unsigned marker = byteAt(b, at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const size_t length = (size_t{byteAt(b, at + 2)} << 8) | byteAt(b, at + 3);
    if (length < 2) return false;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return false;
      height = static_cast<int>((byteAt(b, at + 5) << 8) | byteAt(b, at + 6));
      width = static_cast<int>((byteAt(b, at + 7) << 8) | byteAt(b, at + 8));
      return true;
    }
    at += 2 + length;
  }
  return false;
}

// PNM: magic, then width and height as decimal numbers between blanks and comments.
bool pnmSize(const std::string& b, int& width, int& height) {
  size_t at = 2;
  long long values[2] = {0, 0};
  for (long long& v : values) {
    for (;;) {
      while (at < b.size() && std::isspace(byteAt(b, at))) ++at;
      if (at < b.size() && b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
        continue;
      }
      break;
    }
    if (at >= b.size() || !std::isdigit(byteAt(b, at))) return false;
    while (at < b.size() && std::isdigit(byteAt(b, at)) && v < (1LL << 31)) {
      v = v * 10 + (b[at++] - '0');
    }
  }
  if (values[0] >= (1LL << 31) || values[1] >= (1LL << 31)) return false;
  width = static_cast<int>(values[0]);
  height = static_cast<int>(values[1]);
  return true;
}

}  // namespace

bool pictureSize(const std::string& b, int& width, int& height, std::string& error) {
  width = height = 0;
  bool known = false, ok = false;
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    known = true;
    const uint32_t w = big32(b, 16), h = big32(b, 20);
    ok = w < (1u << 31) && h < (1u << 31);
    width = static_cast<int>(w);
    height = static_cast<int>(h);
  } else if (b.size() >= 3 && byteAt(b, 0) == 0xFF && byteAt(b, 1) == 0xD8 &&
             byteAt(b, 2) == 0xFF) {
    known = true;
    ok = jpegSize(b, width, height);
  } else if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    known = true;
    const int32_t w = static_cast<int32_t>(little32(b, 18));
    const int32_t h = static_cast<int32_t>(little32(b, 22));
    ok = w > 0 && h != INT32_MIN;
    width = w;
    height = h < 0 ? -h : h;
  } else if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') {
    known = true;
    ok = pnmSize(b, width, height);
  }
  if (!known) {
    error = "not a PNG, JPEG, BMP or PNM picture";
    return false;
  }
  if (!ok || width <= 0 || height <= 0) {
    error = "damaged picture header";
    return false;
  }
  return true;
}

bool readPicture(const std::string& path, int flags, cv::Mat& picture, std::string& error,
                 const PictureLimits& limits) {
  picture.release();
  std::string bytes;
  if (!readTextFile(path, limits.maxFileBytes, bytes, error)) return false;
  int width = 0, height = 0;
  std::string why;
  if (!pictureSize(bytes, width, height, why)) {
    error = path + ": " + why;
    return false;
  }
  if (static_cast<long long>(width) * height > limits.maxPixels) {
    error = path + ": " + std::to_string(width) + "x" + std::to_string(height) +
            " pixels is too large (at most " + std::to_string(limits.maxPixels) + " pixels)";
    return false;
  }
  bytes.clear();
  // The recogniser's own reader: it also refuses files cut short, which the codecs would fill
  // with grey.
  PXT::Image image;
  if (PXT::loadImage(path.c_str(), &image) == nullptr) {
    error = path + ": cannot decode the picture (damaged or cut short)";
    return false;
  }
  if (image.width != width || image.height != height) {
    error = path + ": the picture's data does not match its header";
    return false;
  }
  const cv::Mat bgr(image.height, image.width, CV_8UC3, image.data,
                    static_cast<size_t>(image.rowBytes));
  if (flags == cv::IMREAD_GRAYSCALE) {
    cv::cvtColor(bgr, picture, cv::COLOR_BGR2GRAY);
  } else {
    picture = bgr.clone();
  }
  return true;
}

}  // namespace tools
