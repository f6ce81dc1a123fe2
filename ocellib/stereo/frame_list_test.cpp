#include "stereo/frame_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "rtm/test_support.h"

namespace {

// Each case gives splitLine one line, together with the fields it should yield or a refusal.
TEST(FrameList, LinesSplitAtBlanksQuotesAndTabs) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;  // empty with ok false: refused
    bool ok;
  };
  // The cases are, in order: blank-separated fields, surrounding blanks and CR trimmed, quoted
  // paths with spaces, one quoted path, tab separation without quotes, quotes kept literally in
  // tab mode, and an unclosed quote refused.
  const Case cases[] = {
      {"l.png r.png", {"l.png", "r.png"}, true},
      {"  l.png   r.png \r", {"l.png", "r.png"}, true},
      {"\"my dir/l 1.png\" \"my dir/r 1.png\"", {"my dir/l 1.png", "my dir/r 1.png"}, true},
      {"\"my dir/l 1.png\"", {"my dir/l 1.png"}, true},
      {"my dir/l 1.png\tmy dir/r 1.png\r", {"my dir/l 1.png", "my dir/r 1.png"}, true},
      {"with \"quote\".png\t r.png ", {"with \"quote\".png", "r.png"}, true},
      {"\"never closed.png r.png", {}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields;
    EXPECT_EQ(framelist::splitLine(c.line, fields), c.ok) << c.line;
    // The fields are compared only for accepted lines, since a refused case states no fields.
    if (c.ok) {
      EXPECT_EQ(fields, c.fields) << c.line;
    }
  }
}

// Writes three small lists into a temporary directory, checks the accepted one, then checks the
// exact error text for each refused input.
TEST(FrameList, WholeListsAndWhatIsRefused) {
  rtmtest::TempDir dir;
  // This list has a comment, an empty line, a pair, an indented comment and one quoted left path,
  // so exactly two frames should remain.
  std::ofstream(dir.file("list.txt"))
      << "# frames\n\na.png b.png\n  # indented comment\n\"c d.png\"\n";
  std::ofstream(dir.file("three.txt")) << "a.png\na b c\n";
  // This file holds only a comment and a space-only line, so it yields no frame.
  std::ofstream(dir.file("empty.txt")) << "# nothing\n \n";
  std::vector<framelist::FramePaths> frames;
  std::string error;
  ASSERT_TRUE(framelist::readFrameList(dir.file("list.txt"), frames, error)) << error;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].right, "b.png");
  EXPECT_EQ(frames[1].left, "c d.png");
  EXPECT_EQ(frames[1].right, "");

  const struct {
    std::string path, error;
  } refused[] = {
      {dir.file("three.txt"), dir.file("three.txt") +
                                  ":2: a frame line holds LEFT [RIGHT], not more (quote paths "
                                  "with blanks, or separate them by a tab)"},
      {dir.file("empty.txt"), dir.file("empty.txt") + ": the frame list holds no frame"},
      {"/dev/zero", "/dev/zero: cannot read the frame list: not a regular file"},
      {dir.path(), dir.path() + ": cannot read the frame list: a directory, not a regular file"},
      {dir.file("missing.txt"),
       dir.file("missing.txt") + ": cannot read the frame list: No such file or directory"},
  };
  // frames and error are reused for every case. Each call assigns error when it fails, so each
  // comparison sees the message from that call.
  for (const auto& r : refused) {
    EXPECT_FALSE(framelist::readFrameList(r.path, frames, error)) << r.path;
    EXPECT_EQ(error, r.error);
  }
}

}  // namespace
