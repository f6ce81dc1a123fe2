// Picture files for the tools, read by the recogniser's own reader, so that the tools take a
// picture exactly as the recogniser would: a regular file of bounded size, a PNG, JPEG or BMP
// whose header is checked against the largest image before anything is decoded, data cut short
// refused, and the picture as stored (an EXIF orientation is not applied).
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace tools {

// Decodes `path` into 8-bit grey (cv::IMREAD_GRAYSCALE) or blue-green-red (cv::IMREAD_COLOR);
// false with a message naming the file and the problem.
bool readPicture(const std::string& path, int flags, cv::Mat& picture, std::string& error);

}  // namespace tools
