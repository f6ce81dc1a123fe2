// ImageWindow: one highgui window that shows an image block it does not own.
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY set, or none that can really be
// opened) highgui would end the process on first use, so the window then never opens: open()
// prints one line saying so and every other operation only records its arguments. Used from
// one thread only.
#ifndef COMPONENT_IMAGE_WINDOW_H
#define COMPONENT_IMAGE_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <string>

class ImageWindow {
 public:
  std::string name = "image window";
  int32_t height = 0;
  int32_t width = 0;
  bool isOpen = false;
  const uint8_t* pixels = nullptr;  // not owned
  int32_t pixelType = 0;            // PXT::PixelType of pixels

  ImageWindow() = default;
  ~ImageWindow();
  ImageWindow(const ImageWindow&) = delete;
  ImageWindow& operator=(const ImageWindow&) = delete;

  // False (name unchanged) while the window is open.
  bool setName(const std::string& newName);
  // Stores the size and resizes an open window.
  bool setSize(int32_t newWidth, int32_t newHeight);
  void setPixelType(int32_t type) { pixelType = type; }
  // False when already open or when there is no display.
  bool open();
  // False when not open.
  bool close();
  // Shows pixels (width x height, packed rows of 3 bytes, or 1 float for PIXEL_FLOAT) in
  // the open window; false (nothing shown) when closed, without pixels or without display.
  bool draw();
  // pixels = p, draw(), then lets highgui handle its events for waitMs milliseconds.
  void show(const uint8_t* p, int waitMs);

  // True when a display server named in the environment answers: an X server that
  // XOpenDisplay opens, or a Wayland compositor whose socket takes a connection. Otherwise
  // `why` (optional) says what is missing, e.g. "DISPLAY ':5' cannot be opened".
  static bool displayAvailable(std::string* why = nullptr);
  // True once open() found no display: the window will never show anything.
  bool disabled() const { return noDisplayReported_; }

 private:
  bool noDisplayReported_ = false;
};

#endif  // COMPONENT_IMAGE_WINDOW_H
