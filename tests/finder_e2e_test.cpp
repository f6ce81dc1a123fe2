// The engine on rendered stereo scenes with known poses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "classic/stereo_pattern_finder.h"
#include "image/image_file.h"
#include "tests/scene_renderer.h"
#include "tests/scratch_dir.h"

namespace {

class RenderedScenes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const cv::Mat box = cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
    ASSERT_FALSE(box.empty());
    scene::SceneRenderer r(scene::Rig(), box, 0.2, 0.2 * box.rows / box.cols);
    dir_ = new std::string(scene::scratchDir() + "e2e");
    mkdir(dir_->c_str(), 0755);
    // A handful of poses spread over the accepted range, on a background seed of their own.
    std::vector<scene::Pose> poses = {scene::viewPose(15, 0, 0, 0.0, 0.02, 0.55),
                                      scene::viewPose(35, 25, 5, -0.05, 0.05, 0.8),
                                      scene::viewPose(25, -25, -8, 0.06, 0.04, 0.7),
                                      scene::viewPose(20, 10, 10, -0.03, 0.06, 0.9),
                                      scene::viewPose(30, -15, 0, 0.02, 0.03, 0.6)};
    seq_ = new scene::SceneRenderer::Sequence(
        r.writeSequence(*dir_, "box", scene::frontalPose(0, 0.07, 0.7), poses, 31));
  }
  static void TearDownTestSuite() {
    delete seq_;
    delete dir_;
  }

  // Set up as vistrel-find does: everything from the configuration file.
  void load(StereoPatternFinder& s) {
    const char* cfg = seq_->config.c_str();
    ASSERT_TRUE(s.loadLeftCameraIntrinsics(cfg));
    ASSERT_TRUE(s.loadRightCameraIntrinsics(cfg));
    ASSERT_TRUE(s.loadBaseline(cfg));
    for (SIFTPatternFinder* f : {&s.left, &s.right}) {
      f->useGPU = false;
      f->nOctaves = -1;
      f->sigma = 0.5f;
    }
    ASSERT_TRUE(s.loadPatterns(cfg, "", 'B'));  // the Default section names the object
  }

  static bool run(StereoPatternFinder& s, const scene::SceneRenderer::Frame& f, char which,
                  double* R, double* T) {
    PXT::Image l, r;
    if (!PXT::loadImage(f.left.c_str(), &l) || !PXT::loadImage(f.right.c_str(), &r)) return false;
    s.left.setSceneImage(&l);
    s.right.setSceneImage(&r);
    const bool found = s.find(which);
    return s.computePose(which, R, T) && found;
  }

  static std::string* dir_;
  static scene::SceneRenderer::Sequence* seq_;
};
std::string* RenderedScenes::dir_ = nullptr;
scene::SceneRenderer::Sequence* RenderedScenes::seq_ = nullptr;

TEST_F(RenderedScenes, FusedPoseWithinTwoDegreesAndTwoPercent) {
  StereoPatternFinder s;
  load(s);
  for (const auto& f : seq_->frames) {
    double R[9], T[3];
    ASSERT_TRUE(run(s, f, 'B', R, T)) << f.left;
    EXPECT_TRUE(s.poseL && s.poseR) << f.left;
    EXPECT_LT(scene::rotationErrorDeg(R, f.truth.R), 2.0) << f.left;
    EXPECT_LT(scene::translationErrorRel(T, f.truth.T), 0.02) << f.left;
  }
}

TEST_F(RenderedScenes, LeftCameraAlone) {
  StereoPatternFinder s;
  load(s);
  const auto& f = seq_->frames[1];
  double R[9], T[3];
  ASSERT_TRUE(run(s, f, 'L', R, T));
  EXPECT_FALSE(s.foundR);
  EXPECT_LT(scene::rotationErrorDeg(R, f.truth.R), 2.0);
  EXPECT_LT(scene::translationErrorRel(T, f.truth.T), 0.02);
}

TEST_F(RenderedScenes, TwoThreadsGiveTheSameResultAsOneAfterTheOther) {
  StereoPatternFinder parallel, serial;
  load(parallel);
  load(serial);
  serial.parallel = false;
  for (int i : {0, 2}) {
    double Rp[9], Tp[3], Rs[9], Ts[3];
    ASSERT_TRUE(run(parallel, seq_->frames[i], 'B', Rp, Tp));
    ASSERT_TRUE(run(serial, seq_->frames[i], 'B', Rs, Ts));
    EXPECT_EQ(std::memcmp(Rp, Rs, sizeof Rp), 0);
    EXPECT_EQ(std::memcmp(Tp, Ts, sizeof Tp), 0);
    EXPECT_EQ(parallel.right.matcher.matchCount, serial.right.matcher.matchCount);
  }
}

TEST_F(RenderedScenes, ResultImageOfBothCameras) {
  StereoPatternFinder s;
  load(s);
  double R[9], T[3];
  ASSERT_TRUE(run(s, seq_->frames[0], 'B', R, T));
  PXT::Image out;
  ASSERT_TRUE(s.composeResultImage('B', &out, false, true, true));
  // Narrowed references: each camera's picture has the scene's size.
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(out.height, 480);
}

}  // namespace
