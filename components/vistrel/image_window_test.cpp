/*
 * Checks that ImageWindow never opens a highgui window when no display answers, reports why
 * exactly once, and still records name and size; the fixture saves and restores the display
 * variables, since each case rewrites the process environment.
 */
#include "components/vistrel/image_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Without a display the window must stay closed: highgui would end the process.
class HeadlessWindow : public ::testing::Test {
 protected:
  // An optional per variable keeps an unset variable apart from an empty one on restore.
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i)
      set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // XDG_RUNTIME_DIR is set by the cases because a relative WAYLAND_DISPLAY is looked up under it.
  static constexpr const char* kNames[3] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  std::vector<std::optional<std::string>> saved_;
};

// Rows: the display the environment names, when nothing answers there.
TEST_F(HeadlessWindow, StaysClosedAndSaysSoOnce) {
  // With both variables set the reason names DISPLAY, since displayAvailable words it by x first;
  // the relative 'wayland-9' resolves under /nonexistent and fails too.
  const struct {
    const char* display;
    const char* wayland;
    const char* why;
  } cases[] = {
      {nullptr, nullptr, "DISPLAY/WAYLAND_DISPLAY not set"},
      {":999", nullptr, "DISPLAY ':999' cannot be opened"},
      {nullptr, "/nonexistent/wayland-9",
       "WAYLAND_DISPLAY '/nonexistent/wayland-9' cannot be "
       "reached"},
      {":999", "wayland-9", "DISPLAY ':999' cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    set("XDG_RUNTIME_DIR", "/nonexistent");
    ImageWindow window;
    std::string why;
    EXPECT_FALSE(ImageWindow::displayAvailable(&why));
    EXPECT_EQ(why, c.why);
    EXPECT_TRUE(window.setName("Result:Vistrel"));
    EXPECT_TRUE(window.setSize(1280, 480));
    window.setPixelType(3);
    std::vector<uint8_t> pixels(1280 * 480 * 3, 128);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(window.open());
    window.show(pixels.data(), 10);
    // The second open returns false without printing, as noDisplayReported_ is already set, so
    // exactly one line is captured.
    EXPECT_FALSE(window.open());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("no display (") + c.why + "): the result window is disabled\n");
    EXPECT_FALSE(window.isOpen);
    EXPECT_FALSE(window.draw());
    EXPECT_FALSE(window.close());
    EXPECT_EQ(window.name, "Result:Vistrel");
    EXPECT_EQ(window.width, 1280);
    EXPECT_EQ(window.height, 480);
  }
}

TEST(ImageWindow, NameIsKeptWhileOpen) {
  ImageWindow window;
  EXPECT_EQ(window.name, "image window");
  // draw returns at the null-pixels check before any highgui call.
  window.isOpen = true;  // as after open(); no highgui call is made below
  EXPECT_FALSE(window.setName("other"));
  EXPECT_EQ(window.name, "image window");
  window.pixels = nullptr;
  EXPECT_FALSE(window.draw());
  window.isOpen = false;
}

}  // namespace
