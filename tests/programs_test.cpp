// Command-line manners of every program: -h and --help print the usage on standard output and
// exit 0, --version prints the version; a component asked for either is not started (and the
// component leaves no log file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/program_info.h"
#include "tests/tool_run.h"

namespace {

TEST(Programs, HelpAndVersionOnEveryProgram) {
  const struct {
    const char* exe;
    const char* name;
    bool middleware;  // takes the middleware's options
  } programs[] = {
      {VISTREL_EXE, "vistrel", true},
      {STEREO_CAMERA_EXE, "stereo-camera", true},
      {VISTREL_DEMO_EXE, "vistrel-demo", true},
      {VISTREL_FIND, "vistrel-find", false},
      {VISTREL_MODEL, "vistrel-model", false},
      {VISTREL_CALIBRATE, "vistrel-calibrate", false},
      {RTM_CTL, "rtm-ctl", true},
      {VISTREL_VIEW, "vistrel-view", true},
  };
  const std::string dir = testing::TempDir() + "programs_" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(dir);
  for (const auto& p : programs) {
    for (const char* option : {"--help", "-h", "--version", "-o exec_cxt.periodic.rate:1 --help"}) {
      if (!p.middleware && option[1] == 'o') continue;
      SCOPED_TRACE(std::string(p.name) + " " + option);
      // Run in a directory of its own; a program that started anyway is stopped after a while.
      const tool_test::ToolRun r = tool_test::runTool("cd " + dir + " && timeout 60", dir,
                                                      std::string(p.exe) + " " + option);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (std::string(option) == "--version") {
        EXPECT_EQ(r.out, std::string(p.name) + " " + kVistrelVersion + "\n");
      } else {
        EXPECT_EQ(r.out.rfind(std::string("usage: ") + p.name + " ", 0), 0u) << r.out;
      }
      EXPECT_EQ(r.err, "");
    }
    // Nothing but the runs' own output files.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string file = e.path().filename().string();
      EXPECT_TRUE(file == "tool_out.txt" || file == "tool_err.txt") << p.name << " left " << file;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
