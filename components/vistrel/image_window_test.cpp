#include "components/vistrel/image_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Without a display the window must stay closed: highgui would end the process.
class HeadlessWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      saved_.push_back(v != nullptr ? v : "");
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY"};
    for (int i = 0; i < 2; ++i)
      if (!saved_[i].empty()) ::setenv(names[i], saved_[i].c_str(), 1);
  }
  std::vector<std::string> saved_;
};

TEST_F(HeadlessWindow, StaysClosedAndSaysSoOnce) {
  ImageWindow window;
  EXPECT_FALSE(ImageWindow::displayAvailable());
  EXPECT_TRUE(window.setName("Result:Vistrel"));
  EXPECT_TRUE(window.setSize(1280, 480));
  window.setPixelType(3);
  std::vector<uint8_t> pixels(1280 * 480 * 3, 128);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(window.open());
  window.show(pixels.data(), 10);
  EXPECT_FALSE(window.open());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "no display (DISPLAY/WAYLAND_DISPLAY not set): the result window is disabled\n");
  EXPECT_FALSE(window.isOpen);
  EXPECT_FALSE(window.draw());
  EXPECT_FALSE(window.close());
  EXPECT_EQ(window.name, "Result:Vistrel");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 480);
}

TEST(ImageWindow, NameIsKeptWhileOpen) {
  ImageWindow window;
  EXPECT_EQ(window.name, "image window");
  window.isOpen = true;  // as after open(); no highgui call is made below
  EXPECT_FALSE(window.setName("other"));
  EXPECT_EQ(window.name, "image window");
  window.pixels = nullptr;
  EXPECT_FALSE(window.draw());
  window.isOpen = false;
}

}  // namespace
