// vistrel-calibrate as a user runs it: real chessboard pairs, a pair without the board, too few
// pairs, an existing configuration with object models, and hostile input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>

#include "stereo/stereo_rig.h"
#include "tests/tool_run.h"
#include "tools/config_edit.h"

using testing::HasSubstr;

namespace {

using tool_test::readAll;
using tool_test::runTool;
using tool_test::ToolRun;

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/vistrel_tools_XXXXXX";
    path = mkdtemp(pattern) ? std::string(pattern) + "/" : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string kPairs = VISTREL_SOURCE_DIR "/data/calib/";

class VistrelCalibrate : public testing::Test {
 protected:
  ToolRun calibrate(const std::string& args) { return runTool(VISTREL_CALIBRATE, dir_.path, args); }
  // A list of the first n real pairs (absolute names) and any further lines.
  std::string list(int n, const std::string& more = "") {
    const std::string path = dir_.path + "list" + std::to_string(lists_++) + ".txt";
    std::ofstream out(path);
    for (int i = 1; i <= n; ++i) {
      char name[32];
      snprintf(name, sizeof name, "%02d.jpg", i);
      out << kPairs << "left" << name << " " << kPairs << "right" << name << "\n";
    }
    out << more;
    return path;
  }
  ScratchDir dir_;
  int lists_ = 0;
};

// Eight real pairs, a ninth whose pictures show no board, and a configuration that already holds
// an object model and an older rig: the pair is named and skipped, the model kept, the rig
// replaced.
TEST_F(VistrelCalibrate, RealPairsWithOneBoardlessPairIntoAnExistingConfiguration) {
  const std::string blank = dir_.path + "blank picture.png";  // quoted in the list
  cv::imwrite(blank, cv::Mat(480, 640, CV_8UC1, cv::Scalar(128)));
  const std::string out = dir_.path + "rig.cfg";
  {
    std::ofstream cfg(out);
    cfg << "# my models\n[StereoCamera]\nCameraStereoBaseline=9\n\n[StereoCameraLeft]\n"
           "CameraIntrinsic0=1 0 1\n\n[mug]\nRefImgFile=mug_ref.png\nRefImgRegion=1 : 2 : 3 : 4\n";
  }
  const ToolRun r = calibrate("--board 9x6 --square 0.025 --out " + out + " " +
                              list(8, "\"" + blank + "\" \"" + blank + "\"\n"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("pair 9: " + blank + " " + blank +
                               ": board not found in either image, skipped"));
  EXPECT_THAT(r.out, HasSubstr("9 pairs, 8 used, 1 skipped"));
  EXPECT_THAT(r.out, HasSubstr("kept the object models mug"));
  // Each used pair's error, and the whole calibration's.
  for (int i = 1; i <= 8; ++i) {
    EXPECT_THAT(r.out, HasSubstr("pair " + std::to_string(i) + ": ")) << i;
  }
  EXPECT_THAT(r.out, HasSubstr("RMS reprojection error: "));

  stereorig::StereoRig rig;
  bool rectifying = false;
  std::string error;
  ASSERT_TRUE(stereorig::readStereoRig(out, rig, rectifying, error)) << error;
  EXPECT_TRUE(rectifying);
  EXPECT_LT(rig.error, 0.5);
  // The sample camera: about 535 px focal length, 640 x 480, a baseline of about 3.3 squares.
  EXPECT_NEAR(rig.cameraMatrix[0](0, 0), 535, 15);
  EXPECT_NEAR(rig.baseline / 0.025, 3.33, 0.15);
  EXPECT_EQ(rig.rawSize, cv::Size(640, 480));
  // The rectified cameras look where the raw ones do: no zoom into a corner of the picture.
  EXPECT_NEAR(rig.rectified[0](0, 2), 320, 40);
  EXPECT_NEAR(rig.rectified[0](1, 2), 240, 30);
  EXPECT_NEAR(rig.rectified[0](0, 0), 535, 50);

  const std::string text = readAll(out);
  EXPECT_THAT(text, HasSubstr("# my models\n"));
  EXPECT_THAT(text, HasSubstr("[mug]\nRefImgFile=mug_ref.png\nRefImgRegion=1 : 2 : 3 : 4\n"));
  int rigSections = 0;
  for (const auto& s : tools::splitSections(text)) rigSections += s.name == "StereoCamera";
  EXPECT_EQ(rigSections, 1);
  EXPECT_EQ(text.find("CameraStereoBaseline=9"), std::string::npos);
}

TEST_F(VistrelCalibrate, RefusesTooFewPairsAndWritesNothing) {
  const std::string out = dir_.path + "few.cfg";
  const ToolRun r = calibrate("--board 9x6 --square 0.025 --out " + out + " " + list(4));
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("found in both images of 4 pairs; at least 5 are needed"));
  struct stat st {};
  EXPECT_NE(stat(out.c_str(), &st), 0);
}

// Sets that cannot calibrate a rig are refused by name, with nothing written: one pair listed
// eight times (one view), and eight copies of one pair moved by a few pixels (views a camera
// cannot take of one board: the fit puts one camera behind the other).
TEST_F(VistrelCalibrate, RefusesDegenerateSetsByName) {
  std::string copies, moved;
  for (int i = 0; i < 8; ++i) {
    copies += kPairs + "left01.jpg " + kPairs + "right01.jpg\n";
    const cv::Matx23d shift(1, 0, 12.0 * (i % 3), 0, 1, 12.0 * (i / 3));
    for (const char* side : {"left", "right"}) {
      const cv::Mat picture = cv::imread(kPairs + side + "01.jpg", cv::IMREAD_GRAYSCALE);
      cv::Mat out;
      cv::warpAffine(picture, out, shift, picture.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      const std::string name = dir_.path + side + std::to_string(i) + ".png";
      cv::imwrite(name, out);
      moved += name + (side[0] == 'l' ? " " : "\n");
    }
  }
  const struct {
    std::string list, message;
  } cases[] = {
      {copies,
       "the board was found in both images of 8 pairs, but they show only 1 distinct view of it"},
      {moved, "the calibration puts one camera behind the other"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.path + "set.txt", out = dir_.path + "set.cfg";
    std::ofstream(path) << c.list;
    const ToolRun r = calibrate("--board 9x6 --square 0.025 --out " + out + " " + path);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    struct stat st {};
    EXPECT_NE(stat(out.c_str(), &st), 0);
  }
}

// A square given in millimetres makes every length a thousand times a metre rig's: the baseline
// of 83 is named with the unit it most likely was and the --square it should have been.
TEST_F(VistrelCalibrate, ABaselineNoStereoCameraHasNamesTheUnit) {
  const ToolRun r =
      calibrate("--board 9x6 --square 25 --out " + dir_.path + "mm.cfg " + kPairs + "pairs.txt");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("warning: the baseline comes out as 83."));
  EXPECT_THAT(r.out, HasSubstr("--square 25 looks like millimetres: in metres it is --square "
                               "0.025"));
}

// Grabbing from a video with a --board that does not fit its board: after ten seconds of video
// without a board the size is explained, and the run ends with the video.
TEST_F(VistrelCalibrate, GrabWithAWrongBoardSizeExplainsItAndEndsWithTheVideo) {
  const std::string video = dir_.path + "board.avi";
  {
    // Two frames a second: twelve seconds of video.
    cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 2,
                           cv::Size(1280, 480));
    ASSERT_TRUE(writer.isOpened());
    for (int f = 0; f < 24; ++f) {
      // A board of 10 x 7 squares (9x6 inner corners) in each half.
      cv::Mat frame(480, 1280, CV_8UC3, cv::Scalar(255, 255, 255));
      for (int k = 0; k < 2; ++k) {
        for (int r = 0; r < 7; ++r) {
          for (int c = 0; c < 10; ++c) {
            if ((r + c) % 2 == 1) {
              cv::rectangle(frame, cv::Rect(k * 640 + 100 + 40 * c + f, 80 + 40 * r, 40, 40),
                            cv::Scalar(0, 0, 0), -1);
            }
          }
        }
      }
      writer.write(frame);
    }
  }
  const ToolRun r = calibrate("--board 8x5 --square 0.04 --out " + dir_.path + "g.cfg --grab " +
                              video + " " + dir_.path + "grabbed.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("no board of 8x5 inner corners in either picture for 10 s: "
                               "COLSxROWS counts inner corners"));
  EXPECT_THAT(r.err, HasSubstr("the video ended after 24 frames: the board (8x5 inner corners) "
                               "was found in both pictures of 0 frames"));
}

// Every bad input ends with status 2 and one message naming the problem, before anything is
// written; none of them may hang or crash the tool.
TEST_F(VistrelCalibrate, BadInputExitsTwoWithAMessage) {
  const std::string d = dir_.path;
  std::ofstream(d + "binary.txt") << std::string("l.png r.png\0\x01\x02", 15);
  std::ofstream(d + "three.txt") << "# pairs\n" << kPairs << "left01.jpg a.png b.png\n";
  std::ofstream(d + "comments.txt") << "# nothing\n\n";
  std::ofstream(d + "quote.txt") << "\"" << kPairs << "left01.jpg " << kPairs << "right01.jpg\n";
  std::ofstream(d + "missing.txt") << kPairs << "left01.jpg " << d << "missing.png\n";
  std::ofstream(d + "text.png") << "this is no picture\n";
  std::ofstream(d + "notimage.txt") << d << "text.png " << d << "text.png\n";
  // A BMP header that claims 100000 x 100000 pixels, and a JPEG cut off after 600 bytes.
  std::string bmp(54, '\0');
  const uint32_t fields[][2] = {{2, 54}, {10, 54}, {14, 40}, {18, 100000}, {22, 100000}};
  for (const auto& f : fields) {
    for (int k = 0; k < 4; ++k) bmp[f[0] + k] = static_cast<char>((f[1] >> (8 * k)) & 0xFF);
  }
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[26] = 1;   // planes
  bmp[28] = 24;  // bits per pixel
  std::ofstream(d + "huge.bmp") << bmp;
  std::ofstream(d + "huge.txt") << d << "huge.bmp " << d << "huge.bmp\n";
  std::string small = readAll(kPairs + "left01.jpg");
  std::ofstream(d + "cut.jpg") << small.substr(0, 600);
  std::ofstream(d + "cut.txt") << d << "cut.jpg " << kPairs << "right01.jpg\n";
  cv::imwrite(d + "small.png", cv::Mat(240, 320, CV_8UC1, cv::Scalar(50)));
  std::ofstream(d + "sizes.txt") << kPairs << "left01.jpg " << d << "small.png\n";
  mkfifo((d + "fifo").c_str(), 0600);
  mkdir((d + "dir.cfg").c_str(), 0700);
  const std::string good = list(6);
  const std::string opts = "--board 9x6 --square 0.025 --out " + d + "o.cfg ";

  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"--board 9x6 --square 0.025 --out " + d + "o.cfg", "give one LIST"},
      {"--board 9 --square 0.025 --out " + d + "o.cfg " + good, "--board needs COLSxROWS"},
      {"--board 1x6 --square 0.025 --out " + d + "o.cfg " + good, "--board needs COLSxROWS"},
      {"--board 2x3 --square 0.025 --out " + d + "o.cfg " + good,
       "--board needs COLSxROWS inner corners (3 to 100 each), not '2x3'"},
      {"--board 9x2 --square 0.025 --out " + d + "o.cfg " + good, "(3 to 100 each)"},
      {"--board 9x6 --square 1e30 --out " + d + "o.cfg " + good,
       "--square 1e30 is no chessboard square's side in any unit a calibration works in"},
      {"--board 9x6 --square -2 --out " + d + "o.cfg " + good, "--square needs a positive"},
      {"--board 9x6 --square nan --out " + d + "o.cfg " + good, "--square needs a positive"},
      {"--board 9x6 --square 0.025 " + good, "--out RIG.cfg is required"},
      {"--board 9x6 --square 0.025 --fast --out x " + good, "unknown option --fast"},
      {opts + d + "nothere.txt", d + "nothere.txt: No such file"},
      {opts + d, d + ": a directory, not a regular file"},
      {opts + d + "fifo", d + "fifo: not a regular file"},
      {opts + "/dev/zero", "/dev/zero: not a regular file"},
      {opts + d + "binary.txt", "binary.txt: not a text file"},
      {opts + d + "three.txt", "three.txt:2: a line holds 'LEFT RIGHT'"},
      {opts + d + "quote.txt", "quote.txt:1: a quote is not closed"},
      {opts + d + "comments.txt", "comments.txt: no image pairs"},
      {opts + d + "missing.txt", d + "missing.png: No such file"},
      {opts + d + "notimage.txt", "text.png: not a PNG, JPEG or BMP image"},
      {opts + d + "huge.txt", "huge.bmp: its header claims 100000x100000 pixels"},
      {opts + d + "cut.txt", "cut.jpg: truncated or damaged JPEG data"},
      {opts + d + "sizes.txt", "small.png: 320x240, the first image is 640x480"},
      {"--board 9x6 --square 0.025 --out " + d + "dir.cfg " + good,
       "dir.cfg: a directory, not a regular file"},
      {"--board 9x6 --square 0.025 --out " + d + "fifo " + good, "fifo: not a regular file"},
      {opts + "--count 3 --grab 0 " + d + "l.txt", "--count needs a number of pairs from 5"},
      {opts + "--every -1 --grab 0 " + d + "l.txt", "--every needs seconds from 0 to 3600"},
      {opts + "--grab " + d + "none.avi " + d + "l.txt", "none.avi: No such file"},
      {opts + "--grab " + d + "text.png " + d + "l.txt", "text.png: not a video OpenCV can play"},
      {opts + "--grab 0," + d + "text.png " + d + "l.txt", "two devices or two video files"},
  };
  for (const Case& c : cases) {
    const ToolRun r = calibrate(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    struct stat st {};
    EXPECT_NE(stat((d + "o.cfg").c_str(), &st), 0) << c.args;
  }
}

}  // namespace
