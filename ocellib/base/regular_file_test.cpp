#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// What may be read and what is refused, with the reason, before a byte is read.
TEST(RegularFile, OnlyRegularFilesOfBoundedSizeAreRead) {
  char pattern[] = "/tmp/regular_file_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern, fifo = dir + "/fifo", small = dir + "/small",
                    sparse = dir + "/sparse";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::FILE* f = std::fopen(small.c_str(), "w");
  std::fputs("0123456789", f);
  std::fclose(f);
  f = std::fopen(sparse.c_str(), "w");
  std::fclose(f);
  ASSERT_EQ(truncate(sparse.c_str(), 3LL << 30), 0);  // 3 GB claimed, nothing stored

  struct Case {
    std::string path;
    long long limit;
    std::string problem;  // empty: read
  };
  const Case cases[] = {
      {small, 10, ""},
      {small, 9, "10 bytes, more than the 9 a test file may have"},
      {sparse, 1 << 20, "3221225472 bytes, more than the 1048576 a test file may have"},
      {dir, 1 << 20, "a directory, not a regular file"},
      {fifo, 1 << 20, "not a regular file"},  // no writer: opening would wait for one
      {"/dev/zero", 1 << 20, "not a regular file"},
      {dir + "/missing", 1 << 20, "No such file or directory"},
      {"", 1 << 20, "no file name"},
  };
  for (const Case& c : cases) {
    std::string bytes = "old";
    EXPECT_EQ(readRegularFile(c.path.c_str(), c.limit, "a test file", &bytes), c.problem) << c.path;
    EXPECT_EQ(bytes, c.problem.empty()              ? "0123456789"
                     : c.problem.find("bytes") == 0 ? ""
                                                    : "old")
        << c.path;
    int fd = 123;
    EXPECT_EQ(openRegularFile(c.path.c_str(), c.limit, "a test file", &fd), c.problem);
    EXPECT_EQ(fd >= 0, c.problem.empty()) << c.path;
    if (fd >= 0) close(fd);
  }
  // A file that reports no size (as files under /proc do) is still cut at the limit.
  std::string bytes;
  EXPECT_EQ(readRegularFile("/proc/self/maps", 16, "a test file", &bytes),
            "more than the 16 bytes a test file may have");
  EXPECT_EQ(bytes, "");
  for (const std::string& p : {fifo, small, sparse}) std::remove(p.c_str());
  rmdir(dir.c_str());
}

}  // namespace
