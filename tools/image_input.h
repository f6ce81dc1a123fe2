// Picture files for the tools, read with checks that come before any decoding: a regular file
// of bounded size, a PNG, JPEG, BMP or PNM whose header announces no more pixels than the
// caller allows (a small file can claim a huge image), and then the recogniser's own reader,
// so that the tools take a picture exactly as the recogniser would (as stored: an EXIF
// orientation is not applied).
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace tools {

struct PictureLimits {
  size_t maxFileBytes = size_t{256} << 20;
  long long maxPixels = 64LL << 20;
};

// The width and height a picture file announces in its header; false with the reason in
// `error` for a file that is not a PNG, JPEG, BMP or PNM picture with a usable header.
bool pictureSize(const std::string& bytes, int& width, int& height, std::string& error);

// Decodes `path` into 8-bit grey (cv::IMREAD_GRAYSCALE) or blue-green-red (cv::IMREAD_COLOR);
// false with a message naming the file and the problem.
bool readPicture(const std::string& path, int flags, cv::Mat& picture, std::string& error,
                 const PictureLimits& limits = PictureLimits());

}  // namespace tools
