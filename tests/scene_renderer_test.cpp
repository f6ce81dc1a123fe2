#include "tests/scene_renderer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scratch_dir.h"
#include "tests/tool_run.h"

namespace {

// Top half dark, bottom half bright, and the left third of the top half mid-grey: the
// rendering must keep the texture upright and unmirrored.
cv::Mat orientationTexture() {
  cv::Mat t(60, 90, CV_8UC1, cv::Scalar(230));
  t(cv::Rect(0, 0, 90, 30)).setTo(20);
  t(cv::Rect(0, 0, 30, 30)).setTo(128);
  return t;
}

TEST(SceneRenderer, FrontalPatternLandsOnWholePixelsUpright) {
  scene::SceneRenderer r(scene::Rig(), orientationTexture(), 0.2, 0.138);
  const scene::Pose ref = scene::frontalPose(0, 0.07, 0.7);
  // fx / z = 1000 pixels per metre; the left camera sits 0.06 m left of the rig origin.
  const auto c = r.projectCorners(ref, false);
  EXPECT_NEAR(c[0].x, 280, 1e-9);
  EXPECT_NEAR(c[0].y, 172, 1e-9);
  EXPECT_NEAR(c[2].x, 480, 1e-9);
  EXPECT_NEAR(c[2].y, 310, 1e-9);
  EXPECT_EQ(r.region(ref, true), cv::Rect(160, 172, 200, 138));

  const cv::Mat view = r.renderView(ref, false, 1, 0.0);
  cv::Mat grey;
  cv::cvtColor(view, grey, cv::COLOR_BGR2GRAY);
  EXPECT_NEAR(grey.at<uint8_t>(190, 300), 128, 3);  // top left: mid-grey
  EXPECT_NEAR(grey.at<uint8_t>(190, 450), 20, 3);   // top right: dark
  EXPECT_NEAR(grey.at<uint8_t>(290, 300), 230, 3);  // bottom: bright
  EXPECT_NEAR(grey.at<uint8_t>(290, 450), 230, 3);
}

TEST(SceneRenderer, ViewPosesLeanTowardTheCameras) {
  for (const scene::Pose& p : scene::samplePoses(20, 3)) {
    EXPECT_LT(p.R[8], 0.0);  // object z axis has a component toward the rig
    const double c0 = p.R[0] * p.R[0] + p.R[3] * p.R[3] + p.R[6] * p.R[6];
    const double dot = p.R[0] * p.R[1] + p.R[3] * p.R[4] + p.R[6] * p.R[7];
    EXPECT_NEAR(c0, 1.0, 1e-12);
    EXPECT_NEAR(dot, 0.0, 1e-12);
    EXPECT_GT(p.T[2], 0.49);
  }
  const scene::Pose a = scene::viewPose(20, 0, 0, 0, 0, 1);
  const scene::Pose b = scene::viewPose(30, 0, 0, 0, 0, 1.02);
  EXPECT_NEAR(scene::rotationErrorDeg(a.R, b.R), 10.0, 1e-9);
  EXPECT_NEAR(scene::translationErrorRel(b.T, a.T), 0.02, 1e-12);
}

TEST(SceneRenderer, WritesConfigurationFramesAndTruth) {
  scene::SceneRenderer r(scene::Rig(), orientationTexture(), 0.2, 0.138);
  const std::string dir = scene::scratchDir();
  const auto poses = scene::samplePoses(2, 9);
  const auto seq = r.writeSequence(dir, "thing", scene::frontalPose(0, 0.07, 0.7), poses, 4);
  ASSERT_EQ(seq.frames.size(), 2u);
  std::ifstream cfg(seq.config);
  const std::string text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("RefImgRegion=280 : 172 : 200 : 138\n"), std::string::npos);
  EXPECT_NE(text.find("RefImgRegion2=800 : 172 : 200 : 138\n"), std::string::npos);
  EXPECT_NE(text.find("CameraStereoBaseline=0.12\n"), std::string::npos);
  EXPECT_NE(text.find("DefaultSIFTPattern=thing\n"), std::string::npos);
  std::ifstream truth(dir + "/truth.txt");
  std::string left, right;
  double v[12];
  truth >> left >> right;
  for (double& x : v) truth >> x;
  EXPECT_EQ(left, seq.frames[0].left);
  EXPECT_DOUBLE_EQ(v[11], poses[0].T[2]);
}

TEST(SceneRenderer, OccluderHidesWhatIsBehindIt) {
  scene::SceneRenderer r(scene::Rig(), orientationTexture(), 0.2, 0.138);
  const scene::Pose ref = scene::frontalPose(0, 0.07, 0.7);
  scene::ViewExtras bare;
  EXPECT_NEAR(r.visibleFraction(ref, false, bare), 1.0, 0.01);
  // A bar 0.35 m from the rig over the left half of the pattern in the left image (x 280-380).
  scene::ViewExtras barred;
  scene::Occluder bar;
  bar.corners[0] = cv::Vec3d(-0.08, -0.3, 0.35);
  bar.corners[1] = cv::Vec3d(-0.03, -0.3, 0.35);
  bar.corners[2] = cv::Vec3d(-0.03, 0.3, 0.35);
  bar.corners[3] = cv::Vec3d(-0.08, 0.3, 0.35);
  bar.grey = 90;
  barred.occluders.push_back(bar);
  EXPECT_NEAR(r.visibleFraction(ref, false, barred), 0.5, 0.02);
  cv::Mat grey;
  cv::cvtColor(r.renderView(ref, false, 1, 0.0, barred), grey, cv::COLOR_BGR2GRAY);
  EXPECT_NEAR(grey.at<uint8_t>(190, 330), 90, 3);  // the bar over the mid-grey corner
  EXPECT_NEAR(grey.at<uint8_t>(290, 330), 90, 3);  // and over the bright half
  EXPECT_NEAR(grey.at<uint8_t>(190, 450), 20, 3);  // beside it the pattern as it is
  // Carried sideways out of the image: nothing of it is seen.
  const scene::Pose gone = scene::frontalPose(0.6, 0.07, 0.7);
  EXPECT_EQ(r.visibleFraction(gone, false, bare), 0.0);
  EXPECT_EQ(r.visibleFraction(gone, true, bare), 0.0);
}

TEST(SceneRenderer, VideoMovesSmoothlyThroughItsRangesAndLeavesTheViewOnce) {
  scene::SceneRenderer r(scene::Rig(), orientationTexture(), 0.2, 0.138);
  const scene::VideoPlan plan;  // 10 s at 30 Hz, tilt -20..30, out of view about 1 s, a bar
  const std::vector<scene::VideoFrame> frames = r.video(plan, 5);
  ASSERT_EQ(frames.size(), 300u);
  double lowest = 90, highest = -90;
  int outRuns = 0, out = 0, occluded = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const scene::VideoFrame& f = frames[i];
    // Tilt turns about the rig's x axis: the object's up axis has z component -sin(tilt).
    const double tilt = -std::asin(f.pose.R[8]) * 180 / M_PI;
    lowest = std::min(lowest, tilt);
    highest = std::max(highest, tilt);
    const double centreZ = f.pose.T[2] + f.pose.R[8] * 0.138 / 2;
    EXPECT_GE(centreZ, 0.45 - 1e-9) << i;
    EXPECT_LE(centreZ, 0.9 + 1e-9) << i;
    out += !f.inView();
    occluded += f.occluded;
    EXPECT_FALSE(f.occluded && !f.inView()) << i;
    if (i == 0) continue;
    const scene::VideoFrame& p = frames[i - 1];
    EXPECT_NEAR(f.t - p.t, 1 / 30.0, 1e-12);
    EXPECT_LT(scene::rotationErrorDeg(f.pose.R, p.pose.R), 3.0) << i;
    EXPECT_LT(std::hypot(f.pose.T[0] - p.pose.T[0], f.pose.T[1] - p.pose.T[1]), 0.06) << i;
    outRuns += !f.inView() && p.inView();
  }
  EXPECT_NEAR(lowest, -20, 0.5);
  EXPECT_NEAR(highest, 30, 0.5);
  EXPECT_EQ(outRuns, 1);
  EXPECT_GE(out, 28);
  EXPECT_LE(out, 45);
  EXPECT_GT(occluded, 5);
}

// The numbers of "key": [...] in a line of JSON.
std::vector<double> jsonNumbers(const std::string& line, const std::string& key) {
  std::vector<double> v;
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + key + "\": \\[([^\\]]*)\\]"))) return v;
  std::stringstream s(m[1].str());
  for (std::string item; std::getline(s, item, ',');) v.push_back(std::stod(item));
  return v;
}

#ifdef VISTREL_FIND
TEST(SceneRenderer, WrittenVideoPlaysInVistrelFind) {
  const cv::Mat box = cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
  scene::SceneRenderer r(scene::Rig(), box, 0.2, 0.2 * box.rows / box.cols);
  scene::VideoPlan plan;
  plan.seconds = 0.1;
  plan.tilt[0] = 15;  // leaning toward the cameras, as every estimator takes it
  plan.tilt[1] = 30;
  plan.outSeconds = 0;
  plan.bar = false;
  const auto frames = r.video(plan, 7);
  ASSERT_EQ(frames.size(), 3u);
  const std::string dir = scene::scratchDir() + "video";
  mkdir(dir.c_str(), 0755);
  const auto seq = r.writeVideo(dir, "clip", scene::frontalPose(0, 0.07, 0.7), frames, 7);
  std::ifstream truth(dir + "/truth.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(truth, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"frame\": 1, \"t\": 0.033333, \"in_view\": true"), std::string::npos);
  EXPECT_NE(lines[1].find("\"left\": \"" + seq.frames[1].left + "\""), std::string::npos);

  // Frame by frame, and as one video: the first frame detected, the others tracked from it.
  for (const bool track : {false, true}) {
    SCOPED_TRACE(track ? "--track" : "frame by frame");
    const tool_test::ToolRun run =
        tool_test::runTool(VISTREL_FIND, scene::scratchDir(),
                           "--config " + seq.config + " --json " + (track ? "--track " : "") +
                               "--list " + dir + "/frames.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    std::stringstream out(run.out);
    size_t i = 0;
    for (std::string line; std::getline(out, line); ++i) {
      ASSERT_LT(i, lines.size());
      const std::vector<double> R = jsonNumbers(line, "R"), T = jsonNumbers(line, "T");
      ASSERT_EQ(R.size(), 9u) << line;
      ASSERT_EQ(T.size(), 3u) << line;
      EXPECT_EQ(jsonNumbers(lines[i], "T"),
                std::vector<double>(frames[i].pose.T, frames[i].pose.T + 3));
      EXPECT_LT(scene::rotationErrorDeg(R.data(), frames[i].pose.R), 2.0) << i;
      EXPECT_LT(scene::translationErrorRel(T.data(), frames[i].pose.T), 0.02) << i;
      const bool tracked = track && i > 0;
      const std::regex mode(std::string("\"mode\": ?\"") + (tracked ? "tracked" : "detected"));
      EXPECT_TRUE(std::regex_search(line, mode)) << line;
    }
    EXPECT_EQ(i, 3u);
  }
}
#endif

}  // namespace
