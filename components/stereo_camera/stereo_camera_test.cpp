/*
 * Tests for reading a stereo sequence, playing it frame by frame and reading a calibration.
 * readSequence turns a list file or a directory into FramePairs. FileSequenceSource opens such a
 * sequence and then answers each next call with Frame, Skipped or End; restart goes back to the
 * first pair. readCalibration fills a Calibration from a configuration text, and StereoInfoSVC
 * serves its baseline. Each test writes its inputs into a TempDir and captures standard output
 * where the code under test prints its lines.
 */
#include "components/stereo_camera/stereo_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "rtm/test_support.h"

namespace {

using rtmtest::TempDir;

// Creates or truncates the file with the given text; used where only a file's existence or its
// text matters.
void touch(const std::string& path, const std::string& text = "") { std::ofstream(path) << text; }

TEST(StereoCameraSequence, ListLinesLikeVistrelFind) {
  TempDir dir;
  touch(dir.file("a_L.png"));
  touch(dir.file("a_R.png"));
  // A comment line and a blank line give no pair, so the three entries are a relative pair, a lone
  // left frame and an absolute pair.
  touch(dir.file("list.txt"), "# frames\n\na_L.png a_R.png\n  b_L.png\n/abs/l.png /abs/r.png\n");
  std::vector<stereocam::FramePair> pairs;
  std::string error;
  ASSERT_TRUE(stereocam::readSequence(dir.file("list.txt"), pairs, error)) << error;
  ASSERT_EQ(pairs.size(), 3u);
  // Not found from the working directory: taken beside the list.
  EXPECT_EQ(pairs[0].left, dir.file("a_L.png"));
  EXPECT_EQ(pairs[0].right, dir.file("a_R.png"));
  EXPECT_EQ(pairs[1].right, "");  // a left frame alone
  EXPECT_EQ(pairs[2].left, "/abs/l.png");

  // Three names on one line are refused, and the error names the list and its line, as
  // "bad.txt:1".
  touch(dir.file("bad.txt"), "a b c\n");
  EXPECT_FALSE(stereocam::readSequence(dir.file("bad.txt"), pairs, error));
  EXPECT_NE(error.find("bad.txt:1"), std::string::npos) << error;
  // A missing list fails, and so does a list that holds only a comment: a sequence without pairs
  // is an error.
  EXPECT_FALSE(stereocam::readSequence(dir.file("missing.txt"), pairs, error));
  touch(dir.file("empty.txt"), "# nothing\n");
  EXPECT_FALSE(stereocam::readSequence(dir.file("empty.txt"), pairs, error));
}

TEST(StereoCameraSequence, DirectoryPairsByName) {
  TempDir dir;
  // Partners are matched by the _L/_R or _left/_right ending before the extension, and pairs come
  // out in name order, so f0 comes before f1.
  for (const char* name :
       {"f1_left.png", "f1_right.png", "f0_L.jpg", "f0_R.jpg", "f2_left.png", "notes.txt_L.txt"})
    touch(dir.file(name));
  std::vector<stereocam::FramePair> pairs;
  std::string error;
  ASSERT_TRUE(stereocam::readSequence(dir.path(), pairs, error)) << error;
  ASSERT_EQ(pairs.size(), 2u);  // f2 has no partner, the text file is no image
  EXPECT_EQ(pairs[0].left, dir.file("f0_L.jpg"));
  EXPECT_EQ(pairs[0].right, dir.file("f0_R.jpg"));
  EXPECT_EQ(pairs[1].right, dir.file("f1_right.png"));
}

// Frames are read as they are played, not held from the start: a file replaced after the
// sequence was opened is played as it is then, one removed is skipped with its reason.
TEST(StereoCameraSequence, FramesAreReadFromDiskAsTheyArePlayed) {
  TempDir dir;
  // Saves a 4-row RGB image of the given width filled with one byte value, so data[0] of a played
  // frame shows which file was read.
  auto write = [&](const std::string& name, int width, uint8_t value) {
    PXT::Image image(width, 4, PXT::PIXEL_RGB, true);
    std::fill(image.data, image.data + image.byteCount(), value);
    ASSERT_TRUE(PXT::saveImage(dir.file(name).c_str(), &image));
  };
  std::string list;
  for (int i = 0; i < 5; ++i) {
    // Pair 4's left is 12 wide against 8 everywhere else, so that pair is skipped for its size and
    // not for a missing file.
    write("f" + std::to_string(i) + "_L.png", i == 4 ? 12 : 8, static_cast<uint8_t>(10 * i));
    write("f" + std::to_string(i) + "_R.png", 8, static_cast<uint8_t>(10 * i + 1));
    list += "f" + std::to_string(i) + "_L.png f" + std::to_string(i) + "_R.png\n";
  }
  touch(dir.file("list.txt"), list);
  stereocam::FileSequenceSource source(dir.file("list.txt"));
  std::string error;
  ASSERT_TRUE(source.open(error)) << error;
  EXPECT_EQ(source.length(), 5u);
  // 8 is the width of the first pair, read at open.
  EXPECT_EQ(source.width(false), 8);
  // Both changes come after open: the rewritten left of pair 2 plays with its new value 99, and
  // the removed right of pair 3 turns that pair into Skipped.
  write("f2_L.png", 8, 99);  // changed after opening
  ASSERT_EQ(std::remove(dir.file("f3_R.png").c_str()), 0);

  using Next = stereocam::FrameSource::Next;
  // Each row is one next call: the expected answer, and for a Frame its index and the first byte
  // of each side; a Skipped row carries its reason, End an empty one.
  const struct {
    Next next;
    size_t index;
    uint8_t left, right;
    std::string error;
  } rows[] = {
      {Next::Frame, 0, 0, 1, ""},
      {Next::Frame, 1, 10, 11, ""},
      {Next::Frame, 2, 99, 21, ""},
      {Next::Skipped, 3, 0, 0,
       "cannot read " + dir.file("f3_R.png") + ": No such file or directory"},
      {Next::Skipped, 4, 0, 0, dir.file("f4_L.png") + " differs in size from the first pair"},
      {Next::End, 0, 0, 0, ""},
  };
  for (const auto& r : rows) {
    stereocam::StereoFrame frame;
    std::string reason;
    ASSERT_EQ(source.next(frame, reason), r.next) << r.index;
    EXPECT_EQ(reason, r.error);
    // Only a Frame fills the frame, so index and pixels are checked for it alone.
    if (r.next != Next::Frame) continue;
    EXPECT_EQ(frame.index, r.index);
    EXPECT_EQ(frame.left.data[0], r.left) << r.index;
    EXPECT_EQ(frame.right.data[0], r.right) << r.index;
  }
  // After restart the first pair plays again, with index 0.
  source.restart();
  stereocam::StereoFrame first;
  EXPECT_EQ(source.next(first, error), Next::Frame);
  EXPECT_EQ(first.index, 0u);
}

// A list whose entries name files that are not there, before the one pair that is: one line
// counts them and names the first, and the pair that exists is the first one delivered, with
// its position in the list.
TEST(StereoCameraSequence, MissingFilesAreCountedOnceAndWhatExistsIsPlayed) {
  TempDir dir;
  PXT::Image image(8, 4, PXT::PIXEL_RGB, true);
  ASSERT_TRUE(PXT::saveImage(dir.file("l.png").c_str(), &image));
  ASSERT_TRUE(PXT::saveImage(dir.file("r.png").c_str(), &image));
  std::string list;
  // 100000 entries with one missing file each come before the single pair that exists; open prints
  // one line counting all of them instead of one line per pair.
  for (int i = 0; i < 100000; ++i) list += "gone" + std::to_string(i) + ".png\n";
  list += "l.png r.png\n";
  touch(dir.file("list.txt"), list);
  stereocam::FileSequenceSource source(dir.file("list.txt"));
  std::string error;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(source.open(error)) << error;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[camera] 100000 of 100001 pairs of the sequence skipped: their files are "
            "missing (the first: " +
                dir.file("gone0.png") + ": No such file or directory)\n");
  // The length counts only the pair that exists, while its index stays its place in the list
  // (100000), and lastOfPass marks it as the last frame before End.
  EXPECT_EQ(source.length(), 1u);
  stereocam::StereoFrame frame;
  ASSERT_EQ(source.next(frame, error), stereocam::FrameSource::Next::Frame) << error;
  EXPECT_EQ(frame.index, 100000u);
  EXPECT_TRUE(frame.lastOfPass);
  EXPECT_EQ(source.next(frame, error), stereocam::FrameSource::Next::End);
}

// Frames of another size than the calibration's cameras are refused with both sizes: they would
// be searched with intrinsics made for other pictures.
TEST(StereoCameraCalibration, FramesOfAnotherSizeThanTheCalibrationAreRefused) {
  TempDir dir;
  PXT::Image image(320, 240, PXT::PIXEL_RGB, true);
  ASSERT_TRUE(PXT::saveImage(dir.file("l.png").c_str(), &image));
  ASSERT_TRUE(PXT::saveImage(dir.file("r.png").c_str(), &image));
  touch(dir.file("list.txt"), "l.png r.png\n");
  // The calibration is for 640x480 cameras, and the frames are 320x240.
  touch(dir.file("cam.cfg"),
        "[StereoCamera]\nCameraStereoBaseline=0.12\n"
        "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
        "CameraIntrinsic1=0 700 240\n"
        "[StereoCameraRight]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
        "CameraIntrinsic1=0 700 240\n");
  // Runs the component without a manager: initialize, set the two parameters, then activate, which
  // fails on the size mismatch and prints both sizes.
  stereocam::StereoCamera camera(nullptr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(camera.onInitialize(), RTC::RTC_OK);
  ASSERT_TRUE(camera.setParameter("sequence", dir.file("list.txt")));
  ASSERT_TRUE(camera.setParameter("calibration", dir.file("cam.cfg")));
  EXPECT_EQ(camera.onActivated(0), RTC::RTC_ERROR);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[camera] " + dir.file("list.txt") +
                     ": left frames of 320x240, the calibration's left camera is for 640x480"),
            std::string::npos)
      << out;
}

TEST(StereoCameraCalibration, ServiceLayoutOfTheCameraSections) {
  TempDir dir;
  // The two cameras differ in size, and their distortion has one term on the left and five on the
  // right.
  touch(dir.file("cam.cfg"),
        "[StereoCamera]\nCameraStereoBaseline=0.12\n"
        "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0.5 320\n"
        "CameraIntrinsic1=0 710 240\nCameraDistortion=-0.01\n"
        "[StereoCameraRight]\nCameraResolution=320 x 240\nCameraIntrinsic0=350 0 160\n"
        "CameraIntrinsic1=0 355 120\nCameraDistortion=0.1 0.2 0.3 0.4 0.5\n");
  stereocam::Calibration cal;
  std::string error;
  ASSERT_TRUE(stereocam::readCalibration(dir.file("cam.cfg"), cal, error)) << error;
  // CameraIntrinsic0 and CameraIntrinsic1 are the first two rows of the matrix, kept row by row as
  // six numbers in intrinsic[camera].
  const double left[6] = {700, 0.5, 320, 0, 710, 240};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cal.intrinsic[0][i], left[i]) << i;
  // Distortion terms fill from index 0: the single left term lands at [0][0], and the right's
  // fifth term (0.5) at [1][4].
  EXPECT_EQ(cal.distortion[0][0], -0.01);
  EXPECT_EQ(cal.width[1], 320);
  EXPECT_EQ(cal.intrinsic[1][4], 355);
  EXPECT_EQ(cal.distortion[1][4], 0.5);
  EXPECT_TRUE(cal.hasBaseline);
  EXPECT_EQ(cal.baseline, 0.12);

  stereocam::StereoInfoSVC stereo;
  // A client gets back an extrinsic parameter with 1.0 at index 0 and the baseline, 0.12, at index
  // 7.
  stereo.set(cal.baseline, true);
  StereoCameraInfoService::ExtrinsicParameter extrinsic;
  EXPECT_TRUE(stereo.getExtrinsicParameterBC(extrinsic));
  EXPECT_EQ(extrinsic[7], 0.12);  // where the component reads the baseline
  EXPECT_EQ(extrinsic[0], 1.0);

  touch(dir.file("left_only.cfg"),
        "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
        "CameraIntrinsic1=0 700 240\n");
  // A file with only the left camera fails and names the missing StereoCameraRight section.
  EXPECT_FALSE(stereocam::readCalibration(dir.file("left_only.cfg"), cal, error));
  EXPECT_NE(error.find("StereoCameraRight"), std::string::npos) << error;

  // Values a camera cannot have are named, and nothing is served.
  const struct {
    std::string text, error;
  } bad[] = {
      {"[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=nan 0 320\n"
       "CameraIntrinsic1=0 700 240\n",
       ": [StereoCameraLeft] CameraIntrinsic0: focal length fx = nan (must be finite and > 0)"},
      {"[StereoCamera]\nCameraStereoBaseline=0\n"
       "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
       "CameraIntrinsic1=0 700 240\n"
       "[StereoCameraRight]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
       "CameraIntrinsic1=0 700 240\n",
       ": [StereoCamera] CameraStereoBaseline: baseline = 0 (must be finite and non-zero)"},
  };
  // Each bad value fails with the file name, then the section, the key and the value with its
  // allowed range: a NaN fx and a zero baseline.
  for (const auto& b : bad) {
    touch(dir.file("bad.cfg"), b.text);
    EXPECT_FALSE(stereocam::readCalibration(dir.file("bad.cfg"), cal, error));
    EXPECT_EQ(error, dir.file("bad.cfg") + b.error);
  }
}

// A calibration with the raw cameras of vistrel-calibrate: rectifying, the services are the
// rectified cameras of the rig sections; with rectify off, the raw cameras (intrinsics,
// distortion, the distance between them); a raw section that does not read is named.
TEST(StereoCameraCalibration, RawCalibrationRectifiedOrServedAsIs) {
  TempDir dir;
  stereorig::StereoRig rig;
  // The rig has equal raw and rectified sizes, its own raw matrix, distortion and translation per
  // camera, and one rectified matrix for both; rigText writes it as the calibration file.
  rig.rawSize = rig.rectifiedSize = cv::Size(640, 480);
  rig.cameraMatrix[0] = cv::Matx33d(690, 0, 326, 0, 694, 236, 0, 0, 1);
  rig.cameraMatrix[1] = cv::Matx33d(708, 0, 314, 0, 705, 245, 0, 0, 1);
  rig.distortion[0] = cv::Vec<double, 5>(-0.12, 0.09, 0.001, -0.0005, 0);
  rig.distortion[1] = cv::Vec<double, 5>(-0.1, 0.06, 0, 0, 0);
  rig.translation = cv::Vec3d(-0.12, 0.003, 0.004);
  rig.rectified[0] = rig.rectified[1] = cv::Matx33d(760, 0, 340, 0, 760, 241, 0, 0, 1);
  rig.baseline = 0.1201;
  touch(dir.file("rig.cfg"), stereorig::rigText(rig));

  stereocam::Calibration cal;
  std::string error;
  // Read with true, the served cameras are the rectified matrices with zero distortion, and the
  // baseline is rig.baseline.
  ASSERT_TRUE(stereocam::readCalibration(dir.file("rig.cfg"), cal, error, true)) << error;
  EXPECT_TRUE(cal.rectifying);
  const double rectified[6] = {760, 0, 340, 0, 760, 241};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cal.intrinsic[1][i], rectified[i]) << i;
  EXPECT_EQ(cal.distortion[0][0], 0.0);
  EXPECT_EQ(cal.baseline, 0.1201);

  // Read with false, the served cameras are the raw matrices and distortion, and the baseline is
  // the length of the translation, sqrt(0.12² + 0.003² + 0.004²), about 0.120104, not
  // rig.baseline.
  ASSERT_TRUE(stereocam::readCalibration(dir.file("rig.cfg"), cal, error, false)) << error;
  EXPECT_FALSE(cal.rectifying);
  const double raw[6] = {708, 0, 314, 0, 705, 245};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cal.intrinsic[1][i], raw[i]) << i;
  EXPECT_EQ(cal.distortion[0][0], -0.12);
  EXPECT_DOUBLE_EQ(cal.baseline, cv::norm(rig.translation));

  std::string text = stereorig::rigText(rig);
  // Replaces the 15 characters of "RightRotation=1" with "RightRotation=2", so the matrix stops
  // being a rotation and reading fails with that key named.
  text.replace(text.find("RightRotation=1"), 15, "RightRotation=2");
  touch(dir.file("bent.cfg"), text);
  EXPECT_FALSE(stereocam::readCalibration(dir.file("bent.cfg"), cal, error, true));
  EXPECT_NE(error.find("[StereoCalibration] RightRotation is not a rotation"), std::string::npos)
      << error;
}

}  // namespace
