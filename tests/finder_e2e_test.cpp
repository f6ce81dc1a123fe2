// The engine on rendered stereo scenes with known poses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "image/image_file.h"
#include "tests/pose_matchers.h"
#include "tests/scene_renderer.h"
#include "tests/scratch_dir.h"

namespace {

// A fixture that renders one stereo sequence of the box for the whole suite; every test reads the
// same frames and truths through the static dir_ and seq_.
class RenderedScenes : public testing::Test {
 protected:
  // Runs once before the suite's first test. The box plane is 0.2 wide, and its height keeps the
  // photograph's aspect ratio: a 400 x 300 picture gives 0.2 * 300 / 400 = 0.15.
  static void SetUpTestSuite() {
    const cv::Mat box = cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
    ASSERT_FALSE(box.empty());
    scene::SceneRenderer r(scene::Rig(), box, 0.2, 0.2 * box.rows / box.cols);
    // mkdir's result is not checked, so if the directory already exists the sequence is written
    // into it.
    dir_ = new std::string(scene::scratchDir() + "e2e");
    mkdir(dir_->c_str(), 0755);
    // A handful of poses spread over the accepted range, on a background seed of their own.
    std::vector<scene::Pose> poses = {scene::viewPose(15, 0, 0, 0.0, 0.02, 0.55),
                                      scene::viewPose(35, 25, 5, -0.05, 0.05, 0.8),
                                      scene::viewPose(25, -25, -8, 0.06, 0.04, 0.7),
                                      scene::viewPose(20, 10, 10, -0.03, 0.06, 0.9),
                                      scene::viewPose(30, -15, 0, 0.02, 0.03, 0.6)};
    // The frames go under dir_ with the name "box", seed 31 for the background. The returned
    // Sequence supplies the configuration and the per-frame image paths and truths that the tests
    // read.
    seq_ = new scene::SceneRenderer::Sequence(
        r.writeSequence(*dir_, "box", scene::frontalPose(0, 0.07, 0.7), poses, 31));
  }
  // Frees the two heap-held statics made in SetUpTestSuite.
  static void TearDownTestSuite() {
    delete seq_;
    delete dir_;
  }

  // Set up as vistrel-find does: everything from the configuration file, the classic estimator.
  void load(Engine& e, bool parallel = true) {
    // Only the configuration and the parallel flag are set; every other EngineSetUp field keeps
    // its default.
    EngineSetUp s;
    s.config = seq_->config;  // the object of the Default section
    s.options.parallel = parallel;
    std::string error;
    ASSERT_EQ(e.setUp(s, &error), SetUpFailure::None) << error;
  }

  // Passing both as false gives the engine a null right image, so only the left camera is
  // searched. A frame that fails to load records a failure and returns a default FrameResult,
  // which the callers' ASSERTs on pose then stop at.
  static FrameResult run(Engine& e, const scene::SceneRenderer::Frame& f, bool both) {
    PXT::Image l, r;
    if (!PXT::loadImage(f.left.c_str(), &l) || !PXT::loadImage(f.right.c_str(), &r)) {
      ADD_FAILURE() << f.left;
      return FrameResult();
    }
    return e.find(&l, both ? &r : nullptr);
  }

  static std::string* dir_;
  static scene::SceneRenderer::Sequence* seq_;
};
std::string* RenderedScenes::dir_ = nullptr;
scene::SceneRenderer::Sequence* RenderedScenes::seq_ = nullptr;

// For every frame, both cameras must take part and the fused pose must lie within 2 degrees and 2
// percent of the rendered truth.
TEST_F(RenderedScenes, FusedPoseWithinTwoDegreesAndTwoPercent) {
  Engine e;
  load(e);
  for (const auto& f : seq_->frames) {
    const FrameResult r = run(e, f, true);
    ASSERT_TRUE(r.found && r.pose) << f.left;
    EXPECT_TRUE(r.left.used && r.right.used) << f.left;
    EXPECT_THAT(r, pose_test::NearPose(f.truth.R, f.truth.T, 2.0, 0.02)) << f.left;
  }
}

TEST_F(RenderedScenes, LeftCameraAlone) {
  Engine e;
  load(e);
  const auto& f = seq_->frames[1];
  const FrameResult r = run(e, f, false);
  ASSERT_TRUE(r.pose);
  EXPECT_FALSE(r.right.searched || r.right.found);
  EXPECT_THAT(r, pose_test::NearPose(f.truth.R, f.truth.T, 2.0, 0.02));
}

// memcmp compares the bytes of R and T, so the two-thread and one-thread engines must agree bit
// for bit, not merely closely; frames 0 and 2 are checked.
TEST_F(RenderedScenes, TwoThreadsGiveTheSameResultAsOneAfterTheOther) {
  Engine parallel, serial;
  load(parallel, true);
  load(serial, false);
  for (int i : {0, 2}) {
    const FrameResult p = run(parallel, seq_->frames[i], true);
    const FrameResult s = run(serial, seq_->frames[i], true);
    ASSERT_TRUE(p.pose && s.pose);
    EXPECT_EQ(std::memcmp(p.R, s.R, sizeof p.R), 0);
    EXPECT_EQ(std::memcmp(p.T, s.T, sizeof p.T), 0);
    EXPECT_EQ(p.right.inliers, s.right.inliers);
  }
}

// The result image puts the two cameras side by side, so two 640 x 480 pictures give 1280 x 480.
TEST_F(RenderedScenes, ResultImageOfBothCameras) {
  Engine e;
  load(e);
  const FrameResult r = run(e, seq_->frames[0], true);
  ASSERT_TRUE(r.pose);
  PXT::Image out;
  ASSERT_TRUE(e.composeResultImage(r, &out));
  // Narrowed references: each camera's picture has the scene's size.
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(out.height, 480);
}

}  // namespace
