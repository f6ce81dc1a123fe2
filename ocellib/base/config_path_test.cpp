#include "base/config_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A file beside the configuration wins over one of the same name in the working directory;
// a name found only relative to the working directory is kept as written.
TEST(PathBesideConfig, PrefersTheConfigurationsDirectoryThenTheWorkingDirectory) {
  char pattern[] = "/tmp/config_path_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(mkdir((dir + "/models").c_str(), 0700), 0);
  std::ofstream(dir + "/models/ref.png") << "x";
  const std::string cfg = dir + "/models/rig.cfg";
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"ref.png", dir + "/models/ref.png"},  // beside the configuration
      {"other.png", "other.png"},            // nowhere: as written
      {"/abs/ref.png", "/abs/ref.png"},      // absolute
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pathBesideConfig(cfg.c_str(), c.name), c.expected) << c.name;
  // A configuration named without a directory: the name as written.
  EXPECT_EQ(pathBesideConfig("rig.cfg", "ref.png"), "ref.png");
  // Directories are not files.
  EXPECT_EQ(pathBesideConfig((dir + "/x.cfg").c_str(), "models"), "models");
  std::remove((dir + "/models/ref.png").c_str());
  rmdir((dir + "/models").c_str());
  rmdir(dir.c_str());
}

}  // namespace
