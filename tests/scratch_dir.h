// A scratch directory of this test process, removed at exit: CTest runs the tests of one
// executable as parallel processes, so fixed names under the temporary directory would clash.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace scene {

// Ends with '/'.
inline const std::string& scratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      path = testing::TempDir() + "vistrel_e2e_" + std::to_string(getpid()) + "/";
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static Dir dir;
  return dir.path;
}

}  // namespace scene
