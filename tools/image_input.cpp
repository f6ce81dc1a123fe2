/*
 * Loads a picture with PXT::loadImage, wraps its pixels without copying as 8-bit blue-green-red
 * rows of rowBytes each, then converts them to grey or clones them, so `picture` owns its own data
 * once `image` goes out of scope; on failure `picture` is left empty.
 */
#include "tools/image_input.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "image/image_file.h"

namespace tools {

bool readPicture(const std::string& path, int flags, cv::Mat& picture, std::string& error) {
  picture.release();
  PXT::Image image;
  std::string reason;
  if (PXT::loadImage(path.c_str(), &image, PXT::PIXEL_UNKNOWN, &reason) == nullptr) {
    error = path + ": " + reason;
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
