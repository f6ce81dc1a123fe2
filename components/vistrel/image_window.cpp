#include "components/vistrel/image_window.h"

#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "image/image.h"

namespace {

bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

bool ImageWindow::displayAvailable() { return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY"); }

ImageWindow::~ImageWindow() {
  close();
  pixels = nullptr;
}

bool ImageWindow::setName(const std::string& newName) {
  if (isOpen) return false;
  name = newName;
  return true;
}

bool ImageWindow::setSize(int32_t newWidth, int32_t newHeight) {
  width = newWidth;
  height = newHeight;
  // A window that does not exist has nothing to resize (and without a display highgui must not
  // be touched at all).
  if (isOpen && width > 0 && height > 0) {
    try {
      cv::resizeWindow(name, width, height);
    } catch (const cv::Exception&) {
    }
  }
  return true;
}

bool ImageWindow::open() {
  if (isOpen) return false;
  if (!displayAvailable()) {
    if (!noDisplayReported_) {
      std::cout << "no display (DISPLAY/WAYLAND_DISPLAY not set): the result window is disabled"
                << std::endl;
      noDisplayReported_ = true;
    }
    return false;
  }
  try {
    cv::namedWindow(name, cv::WINDOW_NORMAL);
    if (width > 0 && height > 0) cv::resizeWindow(name, width, height);
  } catch (const cv::Exception& e) {
    std::cout << "the result window could not be opened: " << e.what() << std::endl;
    return false;
  }
  isOpen = true;
  return true;
}

bool ImageWindow::close() {
  if (!isOpen) return false;
  try {
    cv::destroyWindow(name);
  } catch (const cv::Exception&) {
  }
  isOpen = false;
  return true;
}

bool ImageWindow::draw() {
  if (!isOpen || pixels == nullptr || width <= 0 || height <= 0) return false;
  try {
    void* data = const_cast<uint8_t*>(pixels);
    if (pixelType == PXT::PIXEL_FLOAT) {
      // Rows are packed; the step says so, whatever the width.
      cv::Mat image(height, width, CV_32FC1, data, static_cast<size_t>(width) * sizeof(float));
      cv::imshow(name, image);
    } else {
      // Three bytes per pixel in the image files' order, which is also highgui's.
      cv::Mat image(height, width, CV_8UC3, data, static_cast<size_t>(width) * 3);
      cv::imshow(name, image);
    }
  } catch (const cv::Exception&) {
    return false;
  }
  return true;
}

void ImageWindow::show(const uint8_t* p, int waitMs) {
  pixels = p;
  draw();
  if (!isOpen) return;
  try {
    cv::waitKey(waitMs);
  } catch (const cv::Exception&) {
  }
}
