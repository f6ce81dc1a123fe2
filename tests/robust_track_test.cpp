// Tracking with the robust estimator through the engine: a rendered video of a poster carried in
// front of the rig, out of view and back; and frames whose predicted pose is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "engine/engine.h"
#include "tests/scene_renderer.h"
#include "tests/scratch_dir.h"

namespace {

// A grey BGR picture as the engine receives it from a file.
void toImage(const cv::Mat& bgr, PXT::Image* img) {
  cv::Mat g, out;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  cv::cvtColor(g, out, cv::COLOR_GRAY2BGR);
  img->create(out.cols, out.rows, PXT::PIXEL_RGB, false);
  for (int y = 0; y < out.rows; ++y) std::memcpy(img->row(y), out.ptr(y), img->rowBytes);
}

// The photograph, 0.25 m wide, loaded into a robust engine.
class RobustTracking : public ::testing::Test {
 protected:
  static constexpr uint32_t kSeed = 11;

  void SetUp() override {
    load(cv::imread(VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png"), 0.25, kSeed);
  }

  // The pattern `tex`, `width` wide, its reference rendered with the background of `seed`.
  void load(const cv::Mat& tex, double width, uint32_t seed) {
    ASSERT_FALSE(tex.empty());
    seed_ = seed;
    renderer = std::make_unique<scene::SceneRenderer>(scene::Rig(), tex, width,
                                                      width * tex.rows / tex.cols);
    const std::string dir = scene::scratchDir() + "robust_track";
    mkdir(dir.c_str(), 0755);
    const auto seq =
        renderer->writeSequence(dir, "track", scene::frontalPose(0, 0.07, 0.7), {}, seed);
    EngineSetUp s;
    s.config = seq.config;
    s.options.estimator = Estimator::Robust;
    s.estimatorFromFile = false;
    std::string error;
    ASSERT_EQ(engine.setUp(s, &error), SetUpFailure::None) << error;
  }

  void render(const scene::Pose* pose, const scene::ViewExtras& extras) {
    for (int k = 0; k < 2; ++k) {
      const cv::Mat view = pose != nullptr ? renderer->renderView(*pose, k == 1, seed_, 2.0, extras)
                                           : renderer->renderEmptyView(k == 1, seed_, 2.0, extras);
      toImage(view, &frame[k]);
    }
  }

  // Within 2 degrees and 2 % of the distance.
  static bool correct(const FrameResult& r, const scene::Pose& truth) {
    return scene::rotationErrorDeg(r.R, truth.R) <= 2.0 &&
           scene::translationErrorRel(r.T, truth.T) <= 0.02;
  }

  std::unique_ptr<scene::SceneRenderer> renderer;
  Engine engine;
  PXT::Image frame[2];
  uint32_t seed_ = kSeed;
};

TEST_F(RobustTracking, FollowsTheMovingPosterAndDetectsItAgainAfterItLeft) {
  // Three seconds at 15 Hz (twice the motion of a 30 Hz frame), leaning toward the rig, out of
  // view for a third of a second.
  scene::VideoPlan plan;
  plan.seconds = 3.0;
  plan.rate = 15.0;
  plan.tilt[0] = 5.0;
  plan.tilt[1] = 30.0;
  plan.outSeconds = 0.35;
  plan.bar = false;
  const std::vector<scene::VideoFrame> frames = renderer->video(plan, kSeed);
  FrameResult previous;
  int inView = 0, tracked = 0, out = 0;
  bool wasOut = false, backSeen = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const scene::VideoFrame& f = frames[i];
    render(&f.pose, f.extras);
    const FrameResult r = engine.track(&frame[0], &frame[1], previous);
    previous = r;
    SCOPED_TRACE("frame " + std::to_string(i));
    if (!f.inView()) {
      ++out;
      wasOut = true;
      EXPECT_FALSE(r.pose);
      continue;
    }
    if (r.pose) {
      // A pose, tracked or detected, is a right one.
      EXPECT_TRUE(correct(r, f.pose)) << (r.tracked ? "tracked" : "detected");
      if (wasOut && !backSeen) {
        // Back in view: the frame before had no pose, so this one was detected.
        EXPECT_FALSE(r.tracked);
        backSeen = true;
      }
    }
    if (f.visible[0] < 1.0 || f.visible[1] < 1.0) continue;
    ++inView;
    EXPECT_TRUE(r.pose);
    tracked += r.tracked;
  }
  EXPECT_GT(out, 0);
  EXPECT_TRUE(backSeen);
  // Every whole view after a posed one is tracked, but for the odd frame that needed a search.
  EXPECT_GE(tracked, inView - 4);
}

TEST_F(RobustTracking, AWrongPredictionGivesNoWrongPose) {
  const scene::Pose here = scene::viewPose(20, 10, 5, 0.02, 0.0, 0.6);
  // Predictions that do not fit the frame: the pose of another place, another turn, another
  // distance; a frame without the object after a posed one.
  const struct {
    const char* what;
    scene::Pose predicted;
    bool objectInFrame;
  } cases[] = {
      {"beside", scene::viewPose(20, 10, 5, -0.12, 0.05, 0.6), true},
      {"turned", scene::viewPose(-15, -25, 40, 0.02, 0.0, 0.6), true},
      {"farther", scene::viewPose(20, 10, 5, 0.02, 0.0, 1.1), true},
      {"gone", here, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameResult previous;
    previous.pose = previous.found = true;
    previous.left.used = previous.right.used = true;
    std::copy(c.predicted.R, c.predicted.R + 9, previous.R);
    std::copy(c.predicted.T, c.predicted.T + 3, previous.T);
    render(c.objectInFrame ? &here : nullptr, scene::ViewExtras());
    const FrameResult r = engine.track(&frame[0], &frame[1], previous);
    if (!c.objectInFrame) {
      EXPECT_FALSE(r.pose);
      continue;
    }
    ASSERT_TRUE(r.pose);
    EXPECT_TRUE(correct(r, here));
  }
}

TEST_F(RobustTracking, OnARepetitiveTextureTheTrackedFindContinuesThePreviousFrame) {
  // Two frames of a page of small print carried past the rig: grown from the first frame's
  // pose, the second frame's matches can slide onto a copy of the text shifted by a line and
  // still pass the checks, with a tenth of the inliers.
  load(scene::printTexture(), 0.21, 2030);
  const std::vector<scene::VideoFrame> frames = renderer->video(scene::VideoPlan(), 2030);
  ASSERT_GT(frames.size(), 253u);
  FrameResult previous;
  for (const size_t i : {252, 253}) {
    SCOPED_TRACE(i);
    const scene::VideoFrame& f = frames[i];
    render(&f.pose, f.extras);
    const FrameResult r = engine.track(&frame[0], &frame[1], previous);
    ASSERT_TRUE(r.pose);
    EXPECT_TRUE(correct(r, f.pose));
    previous = r;
  }
}

TEST_F(RobustTracking, StampedFramesAreTrackedOnlyWithinTheGap) {
  const scene::Pose here = scene::viewPose(20, 10, 5, 0.02, 0.0, 0.6);
  render(&here, scene::ViewExtras());
  ASSERT_DOUBLE_EQ(engine.options().trackGap, 0.2);
  // Stamps in seconds, in the order the frames come, and whether each is tracked.
  const struct {
    double stamp;
    bool tracked;
  } frames[] = {
      {10.0, false},   // the first frame
      {10.033, true},  // the next one of a 30 Hz camera
      {10.2, true},    // within the gap
      {10.5, false},   // later than the gap
      {10.5, false},   // the same stamp again: no later frame
      {10.45, false},  // an earlier one
      {10.48, true},   // follows the one before
      {NAN, false},    // no usable stamp
      {10.5, false},   // ... and none to follow
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.stamp);
    const FrameResult r = engine.findStamped(&frame[0], &frame[1], f.stamp);
    ASSERT_TRUE(r.pose);
    EXPECT_EQ(r.tracked, f.tracked);
  }
  // A new object starts afresh.
  std::string error;
  ASSERT_TRUE(engine.setObject(engine.object(), &error)) << error;
  EXPECT_FALSE(engine.findStamped(&frame[0], &frame[1], 10.533).tracked);
}

}  // namespace
