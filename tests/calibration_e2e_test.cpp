// From a real stereo rig and a real object to poses, on rendered pictures whose truth is known:
// vistrel-calibrate on chessboard pairs of a rig with turned cameras and lens distortion,
// vistrel-model on a flat picture, frames rectified as stereo-camera rectifies them, and
// vistrel-find on the result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stereo/stereo_rig.h"
#include "tests/json_lines.h"
#include "tests/rig_renderer.h"
#include "tests/scene_renderer.h"
#include "tests/scratch_dir.h"
#include "tests/tool_run.h"

namespace {

using tool_test::readAll;
using tool_test::runTool;
using tool_test::ToolRun;

ToolRun run(const std::string& exe, const std::string& args) {
  return runTool(exe, scene::scratchDir(), args);
}

// The numbers of the array `key` of a JSON line.
std::vector<double> numbers(const std::string& line, const std::string& key) {
  return json_lines::numbers(json_lines::parse(line), key);
}

struct Truth {
  std::string left, right;
  scene::Pose pose;  // object → rig of the recogniser
};

// Runs vistrel-find (with `options`) over the frames and expects every pose within 2 degrees and
// 2 % of the truth; the poses, R then T of each frame, go to *poses when given.
void expectPosesWithinTolerance(const std::string& config, const std::string& object,
                                const std::vector<Truth>& frames, const std::string& options = "",
                                std::vector<std::vector<double>>* poses = nullptr) {
  const std::string list = scene::scratchDir() + object + "_frames.txt";
  {
    std::ofstream out(list);
    for (const Truth& t : frames) out << t.left << " " << t.right << "\n";
  }
  const ToolRun r = run(VISTREL_FIND, "--config " + config + " --object " + object + " " + options +
                                          " --json --list " + list);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, frames.size());
    std::vector<double> R = numbers(line, "R"), T = numbers(line, "T");
    ASSERT_EQ(R.size(), 9u) << "frame " << i << ": no pose: " << line;
    ASSERT_EQ(T.size(), 3u);
    EXPECT_LT(scene::rotationErrorDeg(R.data(), frames[i].pose.R), 2.0) << "frame " << i;
    EXPECT_LT(scene::translationErrorRel(T.data(), frames[i].pose.T), 0.02) << "frame " << i;
    if (poses != nullptr) {
      R.insert(R.end(), T.begin(), T.end());
      poses->push_back(R);
    }
    ++i;
  }
  EXPECT_EQ(i, frames.size());
}

rigscene::RawCamera camera(bool right) { return rigscene::testCamera(right); }

class RenderedRig : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = scene::scratchDir() + "rig/";
    mkdir(dir_.c_str(), 0755);
    const rigscene::RawCamera cams[2] = {camera(false), camera(true)};
    // Views of a 9x6 board (3 cm squares) at 0.55 to 0.9 m, tilted up to 30 degrees, spread
    // over the picture; a view is kept when the whole board is inside both pictures.
    const int cols = 9, rows = 6;
    const double s = 0.03;
    std::mt19937 rng(71);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::ofstream list(dir_ + "pairs.txt");
    // The same views as one side-by-side video, for the grab mode.
    cv::VideoWriter video(dir_ + "boards.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 2,
                          cv::Size(1280, 480));
    int views = 0;
    for (int attempt = 0; attempt < 500 && views < 14; ++attempt) {
      const double z = 0.72 + 0.17 * u(rng);
      const cv::Vec3d centre(0.06 + 0.22 * z * u(rng), 0.16 * z * u(rng), z);
      const cv::Matx33d R = rigscene::rotation(30 * u(rng), 30 * u(rng), 12 * u(rng));
      const cv::Vec3d across(R(0, 0), R(1, 0), R(2, 0)), down(R(0, 1), R(1, 1), R(2, 1));
      const cv::Vec3d corner0 =
          centre - (cols - 1) / 2.0 * s * across - (rows - 1) / 2.0 * s * down;
      const rigscene::Plane board = rigscene::chessboard(cols, rows, s, corner0, across, down);
      bool visible = true;
      for (const rigscene::RawCamera& c : cams) {
        std::vector<cv::Point3d> outline = {
            board.origin, board.origin + board.width * across,
            board.origin + board.width * across + board.height * down,
            board.origin + board.height * down};
        std::vector<cv::Point2d> px;
        cv::Vec3d rvec;
        cv::Rodrigues(c.R, rvec);
        cv::projectPoints(outline, rvec, c.t, c.K, c.D, px);
        for (const cv::Point2d& p : px) {
          visible = visible && p.x > 10 && p.y > 10 && p.x < c.size.width - 10 &&
                    p.y < c.size.height - 10;
        }
      }
      if (!visible) continue;
      const std::string name = "board" + std::to_string(views);
      cv::Mat both[2];
      for (int k = 0; k < 2; ++k) {
        both[k] = rigscene::renderPlane(cams[k], board, cv::Mat());
        cv::imwrite(dir_ + name + (k ? "_R.png" : "_L.png"), both[k]);
      }
      cv::Mat frame;
      cv::hconcat(both[0], both[1], frame);
      video.write(frame);
      list << name << "_L.png " << name << "_R.png\n";
      ++views;
    }
    list.close();
    video.release();
    config_ = dir_ + "rig.cfg";
    calibration_ = run(VISTREL_CALIBRATE,
                       "--board 9x6 --square 0.03 --out " + config_ + " " + dir_ + "pairs.txt");
  }
  static std::string dir_, config_;
  static ToolRun calibration_;
};
std::string RenderedRig::dir_, RenderedRig::config_;
ToolRun RenderedRig::calibration_;

TEST_F(RenderedRig, CalibrationRecoversIntrinsicsAndBaselineWithinOnePercent) {
  ASSERT_EQ(calibration_.status, 0) << calibration_.out << calibration_.err;
  EXPECT_THAT(calibration_.out, testing::HasSubstr("14 pairs, 14 used, 0 skipped"));
  stereorig::StereoRig rig;
  bool rectifying = false;
  std::string error;
  ASSERT_TRUE(stereorig::readStereoRig(config_, rig, rectifying, error)) << error;
  ASSERT_TRUE(rectifying);
  for (int k = 0; k < 2; ++k) {
    const cv::Matx33d truth = camera(k == 1).K, got = rig.cameraMatrix[k];
    for (const auto& e :
         {std::make_pair(0, 0), std::make_pair(1, 1), std::make_pair(0, 2), std::make_pair(1, 2)}) {
      EXPECT_NEAR(got(e.first, e.second), truth(e.first, e.second), 0.01 * truth(e.first, e.second))
          << (k ? "right" : "left") << " K(" << e.first << "," << e.second << ")";
    }
  }
  const double trueBaseline = cv::norm(cv::Vec3d(0.12, 0.003, -0.002));
  EXPECT_NEAR(cv::norm(rig.translation), trueBaseline, 0.01 * trueBaseline);
  EXPECT_NEAR(rig.baseline, trueBaseline, 0.01 * trueBaseline);
  // The rectified cameras are one camera: same intrinsics, no skew, square pixels.
  EXPECT_EQ(rig.rectified[0], rig.rectified[1]);
  EXPECT_DOUBLE_EQ(rig.rectified[0](0, 0), rig.rectified[0](1, 1));
}

// The grab mode on a side-by-side video of the same views, two a second: every frame shows the
// board, each becomes a pair beside the list, and the calibration is as good.
TEST_F(RenderedRig, PairsGrabbedFromAVideoCalibrateAsWell) {
  const std::string grabbed = scene::scratchDir() + "grabbed/";
  mkdir(grabbed.c_str(), 0755);
  const ToolRun r = run(VISTREL_CALIBRATE,
                        "--board 9x6 --square 0.03 --out " + grabbed + "rig.cfg --grab " + dir_ +
                            "boards.avi --count 14 --every 0.5 " + grabbed + "pairs.txt");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr("pair 14 of 14 kept (the board in both pictures)\n"));
  EXPECT_THAT(r.out, testing::HasSubstr("14 pairs, 14 used, 0 skipped"));
  EXPECT_THAT(readAll(grabbed + "pairs.txt"), testing::HasSubstr("pair_01_L.png pair_01_R.png\n"));
  stereorig::StereoRig rig;
  bool rectifying = false;
  std::string error;
  ASSERT_TRUE(stereorig::readStereoRig(grabbed + "rig.cfg", rig, rectifying, error)) << error;
  for (int k = 0; k < 2; ++k) {
    const cv::Matx33d truth = camera(k == 1).K;
    EXPECT_NEAR(rig.cameraMatrix[k](0, 0), truth(0, 0), 0.01 * truth(0, 0));
    EXPECT_NEAR(rig.cameraMatrix[k](0, 2), truth(0, 2), 0.01 * truth(0, 2));
  }
  EXPECT_NEAR(rig.baseline, 0.12, 0.01 * 0.12);
}

// A model of a box made for the calibrated rig; the box is rendered through the real rig at
// varied poses and the poses come out in the rectified rig's frame, from the frames rectified
// as stereo-camera rectifies them (--rectified) and from the frames as the cameras capture
// them, which vistrel-find rectifies itself into the same pictures: the same poses.
TEST_F(RenderedRig, RawAndRectifiedFramesGivePosesWithinTwoDegreesAndTwoPercent) {
  ASSERT_EQ(calibration_.status, 0) << calibration_.err;
  const std::string texture = VISTREL_SOURCE_DIR "/data/samples/box.png";
  const ToolRun model =
      run(VISTREL_MODEL, "--config " + config_ + " --name box --image " + texture + " --width 0.2");
  ASSERT_EQ(model.status, 0) << model.out << model.err;

  stereorig::StereoRig rig;
  bool rectifying = false;
  std::string error;
  ASSERT_TRUE(stereorig::readStereoRig(config_, rig, rectifying, error)) << error;
  stereorig::Rectifier rectifier;
  ASSERT_TRUE(rectifier.setUp(rig, error)) << error;

  const cv::Mat box = cv::imread(texture);
  const cv::Mat clutter = cv::imread(VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png");
  const double W = 0.2, H = 0.2 * box.rows / box.cols;
  const rigscene::RawCamera cams[2] = {camera(false), camera(true)};
  std::vector<Truth> frames, rawFrames;
  int i = 0;
  for (const scene::Pose& p : scene::samplePoses(6, 515)) {
    // The sampled pose, about the middle of the real rig, into the left camera's frame.
    const cv::Matx33d R(p.R);
    const cv::Vec3d T(p.T[0] + 0.06, p.T[1], p.T[2]);
    const rigscene::Plane plane = rigscene::objectPlane(box, W, H, R, T);
    Truth t, captured;
    for (int k = 0; k < 2; ++k) {
      cv::Mat raw = rigscene::renderPlane(cams[k], plane, clutter, 2), rectified;
      rectifier.apply(k, raw, rectified);
      const std::string name = dir_ + "scene" + std::to_string(i) + (k ? "_R.png" : "_L.png");
      cv::imwrite(name, rectified);
      (k ? t.right : t.left) = name;
      const std::string rawName = dir_ + "raw" + std::to_string(i) + (k ? "_R.png" : "_L.png");
      cv::imwrite(rawName, raw);
      (k ? captured.right : captured.left) = rawName;
    }
    // The truth in the recogniser's frame: the rectified left camera, moved to the middle.
    const cv::Matx33d Rr = rig.rectification[0] * R;
    const cv::Vec3d Tr = rig.rectification[0] * T - cv::Vec3d(rig.baseline / 2, 0, 0);
    for (int j = 0; j < 9; ++j) t.pose.R[j] = Rr.val[j];
    for (int j = 0; j < 3; ++j) t.pose.T[j] = Tr[j];
    frames.push_back(t);
    captured.pose = t.pose;
    rawFrames.push_back(captured);
    ++i;
  }
  std::vector<std::vector<double>> rectifiedPoses, rawPoses;
  expectPosesWithinTolerance(config_, "box", frames, "--rectified", &rectifiedPoses);
  expectPosesWithinTolerance(config_, "box", rawFrames, "", &rawPoses);
  EXPECT_EQ(rawPoses, rectifiedPoses);
}

// vistrel-model alone, on a parallel rig of other intrinsics than the demo's and a picture the
// demo does not use: scenes rendered by the scene renderer are found at their true poses.
TEST(ModelFromAPicture, VistrelFindFindsRenderedScenesWithinTwoDegreesAndTwoPercent) {
  const std::string dir = scene::scratchDir() + "model/";
  mkdir(dir.c_str(), 0755);
  scene::Rig rig;
  rig.left.fx = rig.left.fy = rig.right.fx = rig.right.fy = 650;
  rig.left.cx = rig.right.cx = 318;
  rig.left.cy = rig.right.cy = 243;
  rig.baseline = 0.1;
  {
    std::ofstream cfg(dir + "rig.cfg");
    cfg << "[StereoCamera]\nCameraStereoBaseline=0.1\n\n";
    for (const char* side : {"Left", "Right"}) {
      cfg << "[StereoCamera" << side << "]\nCameraResolution=640 x 480\n"
          << "CameraIntrinsic0=650 0 318\nCameraIntrinsic1=0 650 243\nCameraDistortion=0\n\n";
    }
  }
  const std::string picture = VISTREL_SOURCE_DIR "/data/samples/box_in_scene.png";
  const ToolRun model = run(VISTREL_MODEL, "--config " + dir + "rig.cfg --name poster --image " +
                                               picture + " --width 0.3");
  ASSERT_EQ(model.status, 0) << model.out << model.err;
  const cv::Mat texture = cv::imread(picture);
  scene::SceneRenderer renderer(rig, texture, 0.3, 0.3 * texture.rows / texture.cols);
  std::vector<Truth> frames;
  int i = 0;
  for (const scene::Pose& p : scene::samplePoses(6, 4242)) {
    // Far enough for the whole picture to stay in view.
    scene::Pose pose = p;
    for (double& t : pose.T) t *= 1.3;
    Truth t;
    t.pose = pose;
    t.left = dir + "f" + std::to_string(i) + "_L.png";
    t.right = dir + "f" + std::to_string(i) + "_R.png";
    cv::imwrite(t.left, renderer.renderView(pose, false, 900 + i));
    cv::imwrite(t.right, renderer.renderView(pose, true, 900 + i));
    frames.push_back(t);
    ++i;
  }
  expectPosesWithinTolerance(dir + "rig.cfg", "poster", frames);
}

}  // namespace
