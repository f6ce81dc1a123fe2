/*
 * Checks how the stereo camera reads its inputs, each test in a fresh TempDir. It covers frame
 * lists and directories parsed by readSequence, calibration sections parsed by readCalibration,
 * and the extrinsic record StereoInfoSVC builds from the baseline.
 */
#include "tools/stereo_camera.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "rtm/test_support.h"

namespace {

using rtmtest::TempDir;

// The temporary ofstream is closed at the end of the statement, so the file exists before the next
// call reads it; an empty file is enough where only names matter.
void touch(const std::string& path, const std::string& text = "") { std::ofstream(path) << text; }

TEST(StereoCameraSequence, ListLinesLikeVistrelFind) {
  TempDir dir;
  touch(dir.file("a_L.png"));
  touch(dir.file("a_R.png"));
  // Five lines give three pairs: the '#' line and the blank line are skipped, and the indented
  // line yields a left frame alone.
  touch(dir.file("list.txt"), "# frames\n\na_L.png a_R.png\n  b_L.png\n/abs/l.png /abs/r.png\n");
  std::vector<stereocam::FramePair> pairs;
  std::string error;
  ASSERT_TRUE(stereocam::readSequence(dir.file("list.txt"), pairs, error)) << error;
  ASSERT_EQ(pairs.size(), 3u);
  // Not found from the working directory: taken beside the list.
  EXPECT_EQ(pairs[0].left, dir.file("a_L.png"));
  EXPECT_EQ(pairs[0].right, dir.file("a_R.png"));
  EXPECT_EQ(pairs[1].right, "");  // a left frame alone
  // An absolute path is kept as written.
  EXPECT_EQ(pairs[2].left, "/abs/l.png");

  // Three fields on a line is an error, and the message names the file and line as "bad.txt:1".
  touch(dir.file("bad.txt"), "a b c\n");
  EXPECT_FALSE(stereocam::readSequence(dir.file("bad.txt"), pairs, error));
  EXPECT_NE(error.find("bad.txt:1"), std::string::npos) << error;
  // A missing file fails, and so does a list with nothing but comments.
  EXPECT_FALSE(stereocam::readSequence(dir.file("missing.txt"), pairs, error));
  touch(dir.file("empty.txt"), "# nothing\n");
  EXPECT_FALSE(stereocam::readSequence(dir.file("empty.txt"), pairs, error));
}

// f1 and f2 use "left"/"right", f0 uses "_L"/"_R", f2 has no right frame, and notes.txt_L.txt has
// a non-image extension.
TEST(StereoCameraSequence, DirectoryPairsByName) {
  TempDir dir;
  for (const char* name :
       {"f1_left.png", "f1_right.png", "f0_L.jpg", "f0_R.jpg", "f2_left.png", "notes.txt_L.txt"})
    touch(dir.file(name));
  std::vector<stereocam::FramePair> pairs;
  std::string error;
  ASSERT_TRUE(stereocam::readSequence(dir.path(), pairs, error)) << error;
  ASSERT_EQ(pairs.size(), 2u);  // f2 has no partner, the text file is no image
  // Name order puts f0 first, though f1 was created first.
  EXPECT_EQ(pairs[0].left, dir.file("f0_L.jpg"));
  EXPECT_EQ(pairs[0].right, dir.file("f0_R.jpg"));
  EXPECT_EQ(pairs[1].right, dir.file("f1_right.png"));
}

// The baseline section comes first in the file, so the sections are found by name and not by
// position.
TEST(StereoCameraCalibration, ServiceLayoutOfTheCameraSections) {
  TempDir dir;
  touch(dir.file("cam.cfg"),
        "[StereoCamera]\nCameraStereoBaseline=0.12\n"
        "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0.5 320\n"
        "CameraIntrinsic1=0 710 240\nCameraDistortion=-0.01\n"
        "[StereoCameraRight]\nCameraResolution=320 x 240\nCameraIntrinsic0=350 0 160\n"
        "CameraIntrinsic1=0 355 120\nCameraDistortion=0.1 0.2 0.3 0.4 0.5\n");
  stereocam::Calibration cal;
  std::string error;
  ASSERT_TRUE(stereocam::readCalibration(dir.file("cam.cfg"), cal, error)) << error;
  // The rows "700 0.5 320" and "0 710 240" join into the six-value service layout.
  const double left[6] = {700, 0.5, 320, 0, 710, 240};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cal.intrinsic[0][i], left[i]) << i;
  EXPECT_EQ(cal.distortion[0][0], -0.01);
  EXPECT_EQ(cal.width[1], 320);
  EXPECT_EQ(cal.intrinsic[1][4], 355);
  EXPECT_EQ(cal.distortion[1][4], 0.5);
  EXPECT_TRUE(cal.hasBaseline);
  EXPECT_EQ(cal.baseline, 0.12);

  stereocam::StereoInfoSVC stereo;
  stereo.set(cal.baseline, true);
  StereoCameraInfoService::ExtrinsicParameter extrinsic;
  EXPECT_TRUE(stereo.getExtrinsicParameterBC(extrinsic));
  // The first element, the top-left rotation entry, is 1.
  EXPECT_EQ(extrinsic[7], 0.12);  // where the component reads the baseline
  EXPECT_EQ(extrinsic[0], 1.0);

  touch(dir.file("left_only.cfg"),
        "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
        "CameraIntrinsic1=0 700 240\n");
  // A file with only the left section fails, and the error names the section it lacks.
  EXPECT_FALSE(stereocam::readCalibration(dir.file("left_only.cfg"), cal, error));
  EXPECT_NE(error.find("StereoCameraRight"), std::string::npos) << error;
}

}  // namespace
