// The robust estimator on rendered views that are hard for the classic one (steep tilt, the
// pattern upside down, far and small, near and cut by the image border, a wide lens, a sparse
// label, leaning away from the cameras), and on frames without the object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "engine/engine.h"
#include "tests/pose_matchers.h"
#include "tests/scene_renderer.h"
#include "tests/scratch_dir.h"

namespace {

// The three pictures the hard views are rendered from.
enum class Texture { Box, Photo, Label };

cv::Mat texture(Texture t) {
  switch (t) {
    case Texture::Box:
      // The default flag loads colour BGR; a missing file gives an empty Mat, which load() asserts
      // against.
      return cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
    case Texture::Photo:
      return cv::imread(VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png");
    case Texture::Label:
      return scene::labelTexture();
  }
  // Only a value outside the enum reaches this line; its empty picture then fails the assertion in
  // load().
  return cv::Mat();
}

// A grey BGR picture as the engine receives it from a file.
void toImage(const cv::Mat& bgr, PXT::Image* img) {
  // Grey and then back to three equal channels, so a colour render gives the same pixels as a grey
  // file would.
  cv::Mat g, out;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  cv::cvtColor(g, out, cv::COLOR_GRAY2BGR);
  img->create(out.cols, out.rows, PXT::PIXEL_RGB, false);
  for (int y = 0; y < out.rows; ++y) std::memcpy(img->row(y), out.ptr(y), img->rowBytes);
}

// A rendered object loaded into an engine through the configuration the renderer writes.
struct Stage {
  std::unique_ptr<scene::SceneRenderer> renderer;
  Engine engine;

  void load(Texture t, double width, bool lens, Estimator estimator, const std::string& name) {
    const cv::Mat tex = texture(t);
    ASSERT_FALSE(tex.empty());
    scene::Rig rig;
    if (lens) {
      // A strong barrel distortion (negative k1) together with a shorter focal length of 560 makes
      // a wider, more distorted view.
      const double k[5] = {-0.28, 0.11, 0.0012, -0.0008, -0.02};
      for (int i = 0; i < 5; ++i) rig.left.k[i] = rig.right.k[i] = k[i];
      rig.left.fx = rig.left.fy = rig.right.fx = rig.right.fy = 560;
    }
    renderer = std::make_unique<scene::SceneRenderer>(rig, tex, width, width * tex.rows / tex.cols);
    const std::string dir = scene::scratchDir() + name;
    mkdir(dir.c_str(), 0755);
    // The empty pose list writes no frames: only the reference and the configuration are used, and
    // the views are rendered per case.
    const auto seq = renderer->writeSequence(dir, name, scene::frontalPose(0, 0.07, 0.7), {}, 5);
    EngineSetUp s;
    s.config = seq.config;
    s.options.estimator = estimator;
    s.estimatorFromFile = false;
    std::string error;
    // Any failure stops this case, with the engine's own message.
    ASSERT_EQ(engine.setUp(s, &error), SetUpFailure::None) << error;
  }

  FrameResult find(const cv::Mat& left, const cv::Mat& right) {
    PXT::Image l, r;
    toImage(left, &l);
    toImage(right, &r);
    return engine.find(&l, &r);
  }
};

TEST(RobustEstimator, HardViewsWithinADegreeAndAPercent) {
  const struct {
    const char* name;
    Texture texture;
    double width;
    bool lens;
    double tilt, yaw, roll, x, y, z;
  } cases[] = {
      {"steep", Texture::Box, 0.2, false, 55, 30, 10, 0.0, 0.03, 0.6},
      {"upside_down", Texture::Photo, 0.25, false, 25, -20, 178, 0.02, 0.04, 0.7},
      {"far", Texture::Box, 0.2, false, 30, 15, 5, -0.05, 0.08, 1.8},
      {"near", Texture::Photo, 0.25, false, 20, 10, -10, 0.0, 0.0, 0.32},
      {"lens", Texture::Box, 0.2, true, 35, -30, 20, 0.04, 0.05, 0.7},
      {"label", Texture::Label, 0.2, false, 40, 30, -15, -0.03, 0.05, 0.8},
      {"leaning_away", Texture::Photo, 0.25, false, -25, 20, 8, 0.02, -0.06, 0.8},
  };
  for (const auto& c : cases) {
    // A fresh Stage for each case, so no configuration or engine state carries from one case to
    // the next.
    Stage stage;
    stage.load(c.texture, c.width, c.lens, Estimator::Robust, c.name);
    const scene::Pose truth = scene::viewPose(c.tilt, c.yaw, c.roll, c.x, c.y, c.z);
    // Both views are rendered with seed 77 from the same true pose, one per camera.
    const FrameResult r = stage.find(stage.renderer->renderView(truth, false, 77),
                                     stage.renderer->renderView(truth, true, 77));
    ASSERT_TRUE(r.found && r.pose) << c.name << ": " << noPoseReasonName(r.noPose);
    EXPECT_EQ(r.noPose, NoPoseReason::None) << c.name;
    // One degree, and one percent of the true distance: 7 mm for the case at z = 0.7 m, 18 mm for
    // the far one at 1.8 m.
    EXPECT_THAT(r, pose_test::NearPose(truth.R, truth.T, 1.0, 0.01)) << c.name;
    for (const CameraResult* cam : {&r.left, &r.right}) {
      EXPECT_TRUE(cam->found && cam->used) << c.name;
      // Each camera must contribute its own fit, with at least 12 inliers and an rms below 1.5.
      EXPECT_GE(cam->inliers, 12) << c.name;
      EXPECT_LT(cam->rms, 1.5) << c.name;
    }
  }
}

TEST(RobustEstimator, NoPoseWithoutTheObject) {
  // Background alone, and another textured object in the pattern's place, for both estimators.
  for (Estimator estimator : {Estimator::Robust, Estimator::Classic}) {
    Stage stage;
    stage.load(Texture::Box, 0.2, false, estimator,
               std::string("absent_") + estimatorName(estimator));
    const cv::Mat photo = texture(Texture::Photo);
    scene::SceneRenderer other(scene::Rig(), photo, 0.25, 0.25 * photo.rows / photo.cols);
    const scene::Pose pose = scene::viewPose(25, 15, 5, 0.0, 0.04, 0.7);
    for (uint32_t seed : {11u, 12u, 13u}) {
      // Seed 11 renders the background alone; seeds 12 and 13 also place the photo object at the
      // pose where the pattern would be.
      const bool distractor = seed != 11u;
      const FrameResult r = stage.find(
          stage.renderer->renderEmptyView(false, seed, 2.0, distractor ? &other : nullptr, &pose),
          stage.renderer->renderEmptyView(true, seed, 2.0, distractor ? &other : nullptr, &pose));
      EXPECT_FALSE(r.pose) << estimatorName(estimator) << " seed " << seed;
      // The frame must count as not found, not as rejected for some other reason.
      EXPECT_EQ(r.noPose, NoPoseReason::NotFound) << noPoseReasonName(r.noPose);
      // Only the robust estimator is held to finding the object in neither camera; for the classic
      // one, the absence of a pose is all that is checked.
      if (estimator == Estimator::Robust) {
        EXPECT_FALSE(r.left.found || r.right.found) << "seed " << seed;
      }
    }
  }
}

}  // namespace
