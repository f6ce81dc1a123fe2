#include "components/vistrel/image_window.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "image/image.h"

#if defined(VISTREL_HAVE_X11)
// Xlib last: its macros (None, Bool, Status...) would clash with the headers above.
#include <X11/Xlib.h>
#endif

namespace {

const char* envValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool xServerAnswers(const char* display) {
#if defined(VISTREL_HAVE_X11)
  Display* d = XOpenDisplay(display);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
#else
  (void)display;
  return true;  // cannot be told without Xlib
#endif
}

// The compositor's socket: an absolute WAYLAND_DISPLAY, or one in XDG_RUNTIME_DIR.
bool waylandAnswers(const char* display) {
  std::string path = display;
  if (path[0] != '/') {
    const char* runtime = envValue("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool ImageWindow::displayAvailable(std::string* why) {
  const char* x = envValue("DISPLAY");
  const char* wayland = envValue("WAYLAND_DISPLAY");
  if (wayland != nullptr && waylandAnswers(wayland)) return true;
  if (x != nullptr && xServerAnswers(x)) return true;
  if (why != nullptr) {
    if (x == nullptr && wayland == nullptr) {
      *why = "DISPLAY/WAYLAND_DISPLAY not set";
    } else if (x != nullptr) {
      *why = std::string("DISPLAY '") + x + "' cannot be opened";
    } else {
      *why = std::string("WAYLAND_DISPLAY '") + wayland + "' cannot be reached";
    }
  }
  return false;
}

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
  // Looked at once: a display that could not be opened is not tried again every frame.
  if (noDisplayReported_) return false;
  std::string why;
  if (!displayAvailable(&why)) {
    std::cout << "no display (" << why << "): the result window is disabled" << std::endl;
    noDisplayReported_ = true;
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
