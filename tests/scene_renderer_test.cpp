#include "tests/scene_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <string>

#include "tests/scratch_dir.h"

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

}  // namespace
