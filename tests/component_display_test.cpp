// The result window: vistrel-demo under a virtual X display (a screenshot of the screen shows
// the result image) and without any display (one line says the window is disabled, everything
// else runs as usual).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rtm/test_support.h"

// Xlib last: its macros (None, Bool, Status...) would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

using rtmtest::ChildProcess;
using rtmtest::readFile;
using rtmtest::TempDir;
using rtmtest::waitFor;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sets (or, with null, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// The demo runs in a directory of its own (its timing log and reference files land there, apart
// from any other run) that sees the sample data under the same relative paths.
std::vector<std::string> demoArgs(const TempDir& dir, const std::string& out = "out") {
  std::filesystem::create_directory_symlink(VISTREL_SOURCE_DIR "/data", dir.file("data"));
  return {VISTREL_DEMO_EXE, "--result-dir", dir.file(out), "--rate", "10"};
}

// Share of the screen's pixels that are not black (the virtual screen starts black).
double litFraction(Display* display) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image =
      XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return 0.0;
  size_t lit = 0;
  for (int y = 0; y < attributes.height; y += 2)
    for (int x = 0; x < attributes.width; x += 2)
      if (XGetPixel(image, x, y) != 0) ++lit;
  XDestroyImage(image);
  return static_cast<double>(lit) / ((attributes.width / 2) * (attributes.height / 2));
}

TEST(VistrelDisplay, WindowShowsResultUnderXvfb) {
  TempDir dir;
  // A display number nobody uses.
  int number = 0;
  for (number = 90 + getpid() % 100; number < 400; ++number) {
    const std::string n = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X" + n + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + n))
      break;
  }
  const std::string name = ":" + std::to_string(number);
  ChildProcess xvfb;
  ASSERT_TRUE(xvfb.start({"Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                         dir.path(), dir.file("xvfb.out"), dir.file("xvfb.err")));
  Display* display = nullptr;
  ASSERT_TRUE(waitFor([&] { return (display = XOpenDisplay(name.c_str())) != nullptr; }, 30))
      << readFile(dir.file("xvfb.err"));
  EXPECT_LT(litFraction(display), 0.01);

  ScopedEnv displayEnv("DISPLAY", name.c_str());
  ScopedEnv waylandEnv("WAYLAND_DISPLAY", nullptr);
  ChildProcess demo;
  ASSERT_TRUE(demo.start(demoArgs(dir), dir.path(), dir.file("demo.out"), dir.file("demo.err")));
  // The result picture (1280 x 480, mostly textured) covers well over a tenth of the screen.
  double lit = 0.0;
  EXPECT_TRUE(waitFor(
      [&] {
        lit = litFraction(display);
        return lit > 0.2 || !demo.running();
      },
      180));
  EXPECT_GT(lit, 0.2);
  int status = -1;
  ASSERT_TRUE(demo.wait(180, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir.file("demo.err"));
  EXPECT_EQ(readFile(dir.file("demo.out")).find("result window is disabled"), std::string::npos);
  XCloseDisplay(display);
}

// Rows: no display named, or one that names no X server: the demo says once that the window
// is disabled and runs as it would with one.
TEST(VistrelDisplay, HeadlessRunCarriesOnWithoutWindow) {
  const struct {
    const char* display;
    const char* line;
  } cases[] = {
      {nullptr, "no display (DISPLAY/WAYLAND_DISPLAY not set): the result window is disabled\n"},
      {":999", "no display (DISPLAY ':999' cannot be opened): the result window is disabled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    ScopedEnv displayEnv("DISPLAY", c.display);
    ScopedEnv waylandEnv("WAYLAND_DISPLAY", nullptr);
    ChildProcess demo;
    // A result directory two levels below anything that exists: made for the run.
    ASSERT_TRUE(demo.start(demoArgs(dir, "new/out"), dir.path(), dir.file("demo.out"),
                           dir.file("demo.err")));
    int status = -1;
    ASSERT_TRUE(demo.wait(300, &status));
    const std::string out = readFile(dir.file("demo.out"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(countOf(out, c.line), 1u) << out;
    EXPECT_EQ(countOf(out, "box is found."), 12u);
    EXPECT_NE(out.find("[demo] 12 of 12 frames played, 12 poses published (12 within 2 deg / 2 % "
                       "of the truth); 12 result images and the timing log "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("cannot write"), std::string::npos) << out;
    // Result images are still composed and published, and the timing log has its lines.
    size_t images = 0, logLines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("new/out"))) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("result_", 0) == 0) ++images;
      if (file.find("_log.txt") != std::string::npos) {
        const std::string log = readFile(entry.path().string());
        logLines = countOf(log, "\n");
        // Each stage is timed where it happens: SIFT extraction (the third stage) of a 640 x 480
        // pair takes well over a millisecond (marks taken back to back gave microseconds).
        std::istringstream lines(log);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
          std::istringstream words(line);
          std::string name, colon;
          double stage[4] = {-1, -1, -1, -1};
          words >> name >> colon >> stage[0] >> stage[1] >> stage[2] >> stage[3];
          EXPECT_GE(stage[2], 0.001) << line;
          EXPECT_GT(stage[3], 0.0) << line;
        }
      }
    }
    EXPECT_EQ(images, 12u);
    EXPECT_EQ(logLines, 13u);
  }
}

// A result directory that cannot be made ends the demo before it runs, with the reason.
TEST(VistrelDisplay, ResultDirectoryThatCannotBeMadeStopsTheDemo) {
  TempDir dir;
  std::ofstream(dir.file("file")) << "in the way\n";
  const struct {
    std::string out, reason;
  } cases[] = {
      {"file/out", "Not a directory"},
      {"file", "Not a directory"},
  };
  for (const auto& c : cases) {
    ChildProcess demo;
    const std::vector<std::string> args = {VISTREL_DEMO_EXE, "--result-dir", dir.file(c.out)};
    ASSERT_TRUE(demo.start(args, dir.path(), dir.file("demo.out"), dir.file("demo.err")));
    int status = -1;
    ASSERT_TRUE(demo.wait(60, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.out;
    EXPECT_THAT(readFile(dir.file("demo.err")),
                testing::HasSubstr("[demo] cannot put the results in " + dir.file(c.out) + ": " +
                                   c.reason + "\n"))
        << c.out;
    EXPECT_EQ(readFile(dir.file("demo.out")), "") << c.out;
  }
}

}  // namespace
