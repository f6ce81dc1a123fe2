#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "tests/finder_test_images.h"
#include "tests/pose_matchers.h"

namespace {

using testing::HasSubstr;

TEST(EngineOptions, ValidationNamesTheBadField) {
  const struct {
    void (*change)(EngineOptions&);
    const char* message;  // empty: valid
  } cases[] = {
      {[](EngineOptions&) {}, ""},
      {[](EngineOptions& o) { o.left.nOctaves = 0; }, ""},
      {[](EngineOptions& o) { o.right.nOctaves = 5; }, ""},
      {[](EngineOptions& o) { o.left.nOctaves = -2; }, "left SIFT nOctaves = -2 (must be within"},
      {[](EngineOptions& o) { o.right.nOctaves = 17; }, "right SIFT nOctaves = 17"},
      {[](EngineOptions& o) { o.left.nLevels = 0; }, "left SIFT nLevels = 0 (must be within 1..8)"},
      {[](EngineOptions& o) { o.right.nLevels = 9; }, "right SIFT nLevels = 9"},
      {[](EngineOptions& o) { o.right.sigma = 5.5f; }, "right SIFT sigma = 5.5 (must be above 0"},
      {[](EngineOptions& o) { o.right.sigma = -1; }, "right SIFT sigma = -1"},
      {[](EngineOptions& o) { o.right.sigma = NAN; }, "right SIFT sigma = nan"},
      {[](EngineOptions& o) { o.left.ethreshold = 0; }, "left SIFT ethreshold = 0"},
      {[](EngineOptions& o) { o.left.ethreshold = 1e30f; }, "left SIFT ethreshold = 1e+30"},
      {[](EngineOptions& o) { o.left.ethreshold = INFINITY; }, "left SIFT ethreshold = inf"},
      {[](EngineOptions& o) { o.estimator = static_cast<Estimator>(7); }, "estimator = 7"},
      {[](EngineOptions& o) { o.trackGap = 0; }, ""},
      {[](EngineOptions& o) { o.trackGap = -0.1; }, "trackGap = -0.1 (must be within 0 and 60"},
      {[](EngineOptions& o) { o.trackGap = NAN; }, "trackGap = nan"},
  };
  for (const auto& c : cases) {
    EngineOptions o;
    c.change(o);
    const std::string e = o.validate();
    if (c.message[0] == '\0') {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_THAT(e, HasSubstr(c.message));
    }
    // The engine refuses what validate refuses, and keeps its options.
    Engine engine;
    std::string error;
    EXPECT_EQ(engine.setOptions(o, &error), e.empty()) << c.message;
    EXPECT_EQ(error, e);
    if (!e.empty()) {
      EXPECT_EQ(engine.options().left.nLevels, 3);
    }
  }
  Estimator parsed;
  EXPECT_TRUE(parseEstimator("robust", &parsed));
  EXPECT_EQ(parsed, Estimator::Robust);
  EXPECT_TRUE(parseEstimator("classic", &parsed));
  EXPECT_EQ(parsed, Estimator::Classic);
  EXPECT_FALSE(parseEstimator("Robust", &parsed));
  EXPECT_FALSE(parseEstimator("", &parsed));
}

// A configuration file of the given text in the test's temporary directory.
std::string writeConfig(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + "engine_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

const char* kCameras =
    "[StereoCamera]\nCameraStereoBaseline=0.12\n"
    "[StereoCameraLeft]\nCameraResolution=640 x 480\nCameraIntrinsic0=700 0 320\n"
    "CameraIntrinsic1=0 700 240\nCameraDistortion=-0.2 0.05 0 0 0\n"
    "[StereoCameraRight]\nCameraResolution=640 x 480\nCameraIntrinsic0=702 0 318\n"
    "CameraIntrinsic1=0 701 242\nCameraDistortion=0\n";
const char* kObject =
    "[Default]\nDefaultSIFTPattern=box\nEstimator=robust\n"
    "[box]\nRefImgFile=box_ref.jpg\nRefImgRegion=280 : 172 : 200 : 138\n"
    "RefImgRegion2=800 : 172 : 200 : 138\nCameraExtrinsic0=1 0 0 0\n"
    "CameraExtrinsic1=0 0 -1 0.07\nCameraExtrinsic2=0 1 0 0.7\n";

TEST(EngineRecords, ReadOnceFromTheConfiguration) {
  const std::string path = writeConfig("good.cfg", std::string(kCameras) + kObject);
  RigCalibration rig;
  ObjectModel model;
  Estimator estimator = Estimator::Classic;
  std::string error;
  ASSERT_TRUE(loadRigCalibration(path, &rig, &error)) << error;
  EXPECT_EQ(rig.left.width, 640);
  EXPECT_EQ(rig.left.modelType, 'S');  // two or more numbers: the standard model
  EXPECT_EQ(rig.left.distortion[0], -0.2);
  ASSERT_TRUE(rig.hasRight);
  EXPECT_EQ(rig.right.fc[1], 701.0);
  EXPECT_EQ(rig.right.modelType, 'I');
  EXPECT_EQ(rig.baseline, 0.12);
  ASSERT_TRUE(loadObjectModel(path, "", &model, &error)) << error;  // the Default's name
  EXPECT_EQ(model.name, "box");
  EXPECT_EQ(model.imageFile, "box_ref.jpg");
  EXPECT_EQ(model.region[2], 200);
  EXPECT_TRUE(model.hasRegion2);
  EXPECT_EQ(model.region2[0], 800);
  EXPECT_EQ(model.T[2], 0.7);
  EXPECT_EQ(model.R[5], -1.0);
  ASSERT_TRUE(loadEstimator(path, &estimator, &error));
  EXPECT_EQ(estimator, Estimator::Robust);
  // Without the key: classic.
  const std::string plain = writeConfig("plain.cfg", std::string(kCameras));
  estimator = Estimator::Robust;
  ASSERT_TRUE(loadEstimator(plain, &estimator, &error));
  EXPECT_EQ(estimator, Estimator::Classic);
}

TEST(EngineRecords, ProblemsNameTheFileAndTheKey) {
  auto without = [](std::string text, const std::string& line) {
    const size_t at = text.find(line);
    return at == std::string::npos ? text : text.erase(at, line.size());
  };
  const std::string all = std::string(kCameras) + kObject;
  const struct {
    std::string name, text, object, message;
  } cases[] = {
      {"noleft.cfg", without(all, "CameraIntrinsic0=700 0 320\n"), "",
       ": no left camera calibration (CameraIntrinsic0 in [StereoCameraLeft])"},
      {"nobaseline.cfg", without(all, "CameraStereoBaseline=0.12\n"), "",
       ": no stereo baseline (CameraStereoBaseline in [StereoCamera])"},
      {"nodefault.cfg", without(all, "DefaultSIFTPattern=box\n"), "",
       ": no object given and no DefaultSIFTPattern in section [Default]"},
      {"unknown.cfg", all, "cup", ": unknown object 'cup' (no section [cup] with RefImgFile)"},
      {"region.cfg", without(all, " : 138\nRefImgRegion2"), "",
       ": object 'box' has no valid RefImgRegion (x : y : w : h)"},
      {"nopose.cfg", without(all, "CameraExtrinsic0=1 0 0 0\n"), "",
       ": object 'box' has no pose (CameraExtrinsic0..2)"},
      {"estimator.cfg", without(all, "Estimator=robust\n") + "[Default]\nEstimator=fast\n", "",
       ": [Default] Estimator = 'fast' (must be classic or robust)"},
  };
  for (const auto& c : cases) {
    const std::string path = writeConfig(c.name, c.text);
    RigCalibration rig;
    ObjectModel model;
    Estimator estimator;
    std::string error;
    const bool ok = loadRigCalibration(path, &rig, &error) &&
                    loadObjectModel(path, c.object, &model, &error) &&
                    loadEstimator(path, &estimator, &error);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(error, path + c.message) << c.name;
  }
  std::string error;
  RigCalibration rig;
  EXPECT_FALSE(loadRigCalibration("/nonexistent/v.cfg", &rig, &error));
  EXPECT_EQ(error,
            "/nonexistent/v.cfg: cannot read the configuration file: No such file or "
            "directory");
}

// Object models that cannot be the object's, refused by the engine's own loading (the records
// and setObject, which the component and the tools call) with the field named, also after a
// model that loaded.
TEST(EngineRecords, BrokenModelsAreRefusedWithTheFieldNamed) {
  // The box photograph (324 x 223) at (150, 120) in the left half and (700, 130) in the right
  // half of a 1280 x 480 side-by-side picture.
  const std::string picture = finder_test::writeImage(
      "engine_sbs.png", finder_test::boxPicture(1280, 480, {{150, 120}, {700, 130}}));
  const std::string left = "RefImgRegion=150 : 120 : 324 : 223\n";
  const std::string right = "RefImgRegion2=700 : 130 : 324 : 223\n";
  const std::string r0 = "CameraExtrinsic0=1 0 0 0\n", r1 = "CameraExtrinsic1=0 0 -1 0.07\n",
                    r2 = "CameraExtrinsic2=0 1 0 0.7\n";
  const std::string good = "RefImgFile=" + picture + "\n" + left + right + r0 + r1 + r2;
  auto with = [&](const std::string& line, const std::string& instead) {
    std::string text = good;
    return text.replace(text.find(line), line.size(), instead);
  };
  const struct {
    const char* section;
    std::string text, message;
  } cases[] = {
      {"rightoutside", with(right, "RefImgRegion2=1100 : 130 : 324 : 223\n"),
       "RefImgRegion2 1100 : 130 : 324 : 223 does not lie inside the right half of the 1280 x 480 "
       "reference picture (x 640 to 1280, y 0 to 480)"},
      {"leftpasthalf", with(left, "RefImgRegion=500 : 120 : 324 : 223\n"),
       "RefImgRegion 500 : 120 : 324 : 223 does not lie inside the left half"},
      {"huge", with(left, "RefImgRegion=0 : 0 : 2147483647 : 2147483647\n"),
       "RefImgRegion 0 : 0 : 2147483647 : 2147483647 does not lie inside the left half"},
      {"beyondint", with(left, "RefImgRegion=0 : 0 : 4294967296 : 100\n"),
       "has no valid RefImgRegion (x : y : w : h)"},
      {"noarea", with(right, "RefImgRegion2=700 : 130 : 0 : 223\n"),
       "RefImgRegion2 700 : 130 : 0 : 223 has no area"},
      {"negative", with(left, "RefImgRegion=-5 : 120 : 324 : 223\n"),
       "RefImgRegion -5 : 120 : 324 : 223 starts outside the picture"},
      {"tiny", with(right, "RefImgRegion2=700 : 130 : 3 : 3\n"),
       "SIFT feature in its right camera's reference region (RefImgRegion2 of "},
      {"longrow", with(r0, "CameraExtrinsic0=2 0 0 0\n"),
       "CameraExtrinsic0..2: rotation row 1 has length 2"},
      {"mirrored", with(r0, "CameraExtrinsic0=-1 0 0 0\n"),
       "CameraExtrinsic0..2: rotation determinant = -1 (a mirror"},
      {"zerorow", with(r1, "CameraExtrinsic1=0 0 0 0.07\n"), "rotation row 2 has length 0"},
      {"equalrows", with(r1, "CameraExtrinsic1=1 0 0 0.07\n"),
       "rotation rows 1 and 2 are not at right angles"},
      {"infinite", with(r2, "CameraExtrinsic2=0 1 0 inf\n"),
       "translation z = inf (must be finite)"},
      {"nan", with(r2, "CameraExtrinsic2=0 1 0 nan\n"), "translation z = nan (must be finite)"},
      {"behind", with(r2, "CameraExtrinsic2=0 1 0 -0.7\n"),
       "translation z = -0.7 (the pattern lies behind the cameras"},
  };
  std::string text = std::string(kCameras) + "[good]\n" + good;
  for (const auto& c : cases) text += std::string("[") + c.section + "]\n" + c.text;
  const std::string path = writeConfig("broken.cfg", text);
  RigCalibration rig;
  std::string error;
  ASSERT_TRUE(loadRigCalibration(path, &rig, &error)) << error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    Engine engine;
    engine.setRig(rig);
    ObjectModel model;
    ASSERT_TRUE(loadObjectModel(path, "good", &model, &error) && engine.setObject(model, &error))
        << error;
    error.clear();
    const bool record = loadObjectModel(path, c.section, &model, &error);
    EXPECT_FALSE(record && engine.setObject(model, &error));
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_THAT(error, HasSubstr(path + ": object '" + c.section + "'"));
    // A model whose record loads but whose picture does not fit it leaves no object behind.
    if (record) {
      EXPECT_FALSE(engine.hasObject());
    }
  }
  // A record made in code is held to the same rules.
  ObjectModel model;
  ASSERT_TRUE(loadObjectModel(path, "good", &model, &error));
  model.R[0] = 2.0;
  Engine engine;
  engine.setRig(rig);
  EXPECT_FALSE(engine.setObject(model, &error));
  EXPECT_THAT(error, HasSubstr("object 'good': CameraExtrinsic0..2: rotation row 1 has length 2"));
}

// The demo sequence (data/demo) through the front door.
class DemoEngine : public testing::Test {
 protected:
  void SetUp() override {
    const std::string cfg = VISTREL_SOURCE_DIR "/data/demo/box.cfg";
    std::string error;
    ASSERT_TRUE(loadRigCalibration(cfg, &rig_, &error)) << error;
    ASSERT_TRUE(loadObjectModel(cfg, "", &model_, &error)) << error;
    model_.imageFile = std::string(VISTREL_SOURCE_DIR "/") + model_.imageFile;
    std::ifstream truth(VISTREL_SOURCE_DIR "/data/demo/truth.txt");
    for (std::string line; std::getline(truth, line);) {
      std::istringstream s(line);
      Frame f;
      s >> f.left >> f.right;
      for (double& v : f.R) s >> v;
      for (double& v : f.T) s >> v;
      f.left = std::string(VISTREL_SOURCE_DIR "/") + f.left;
      f.right = std::string(VISTREL_SOURCE_DIR "/") + f.right;
      frames_.push_back(f);
    }
    ASSERT_EQ(frames_.size(), 12u);
  }

  void load(Engine& engine, Estimator estimator) {
    EngineOptions options;
    options.estimator = estimator;
    std::string error;
    ASSERT_TRUE(engine.setOptions(options, &error)) << error;
    engine.setRig(rig_);
    ASSERT_TRUE(engine.setObject(model_, &error)) << error;
  }

  FrameResult run(Engine& engine, int i, bool stereo) {
    PXT::Image l, r;
    EXPECT_NE(PXT::loadImage(frames_[i].left.c_str(), &l), nullptr);
    EXPECT_NE(PXT::loadImage(frames_[i].right.c_str(), &r), nullptr);
    return engine.find(&l, stereo ? &r : nullptr);
  }

  struct Frame {
    std::string left, right;
    double R[9], T[3];
  };
  RigCalibration rig_;
  ObjectModel model_;
  std::vector<Frame> frames_;
};

TEST_F(DemoEngine, BothEstimatorsPoseTheObject) {
  for (Estimator estimator : {Estimator::Robust, Estimator::Classic}) {
    Engine engine;
    load(engine, estimator);
    for (int i : {0, 5, 11}) {
      const FrameResult r = run(engine, i, true);
      ASSERT_TRUE(r.found && r.pose) << estimatorName(estimator) << " frame " << i;
      EXPECT_THAT(r, pose_test::NearPose(frames_[i].R, frames_[i].T, 1.0, 0.01))
          << estimatorName(estimator) << " frame " << i;
      for (const CameraResult* c : {&r.left, &r.right}) {
        EXPECT_TRUE(c->searched && c->found && c->pose && c->used);
        EXPECT_GE(c->inliers, 20);
        EXPECT_LT(c->rms, 1.5);
        EXPECT_EQ(c->H[8], 1.0);
        // Each camera's own pose is near the truth too.
        EXPECT_LT(pose_test::rotationErrorDeg(c->R, frames_[i].R), 2.0);
      }
      EXPECT_LT(r.cameraAngle, 2.0);
    }
    // The left camera alone.
    const FrameResult l = run(engine, 3, false);
    EXPECT_FALSE(l.right.searched || l.right.found);
    ASSERT_TRUE(l.pose);
    EXPECT_TRUE(std::isnan(l.cameraAngle));
    EXPECT_THAT(l, pose_test::NearPose(frames_[3].R, frames_[3].T, 2.0, 0.02));
  }
}

// The demo frames flipped left to right or upside down show a mirror image of the box: neither
// estimator finds it in either camera (the robust one matched the mirror-symmetric parts of
// the box's photograph through orientation-keeping homographies, and posed some of them).
TEST_F(DemoEngine, MirroredFramesAreNoObject) {
  for (Estimator estimator : {Estimator::Robust, Estimator::Classic}) {
    Engine engine;
    load(engine, estimator);
    for (int i : {1, 7, 9, 10}) {
      for (int flip : {1, 0}) {
        PXT::Image images[2];
        for (int k = 0; k < 2; ++k) {
          const cv::Mat frame = cv::imread(k == 0 ? frames_[i].left : frames_[i].right);
          cv::Mat flipped;
          cv::flip(frame, flipped, flip);
          images[k].create(flipped.cols, flipped.rows, PXT::PIXEL_RGB, false);
          for (int y = 0; y < flipped.rows; ++y)
            std::memcpy(images[k].row(y), flipped.ptr(y), static_cast<size_t>(flipped.cols) * 3);
        }
        const FrameResult r = engine.find(&images[0], &images[1]);
        EXPECT_FALSE(r.left.found || r.right.found || r.pose)
            << estimatorName(estimator) << " frame " << i
            << (flip ? " left to right" : " upside down");
      }
    }
  }
}

// Pixels of the result picture outside the pasted reference region (the top-left corner, with
// the pattern's own axes along its lower edge) of each camera's half with the given bytes.
int sceneCount(const PXT::Image& picture, uint8_t b0, uint8_t b1, uint8_t b2) {
  int n = 0;
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* p = picture.row(y);
    for (int32_t x = 0; x < picture.width; ++x, p += 3) {
      if (y < 150 && x % 640 < 230) continue;
      n += p[0] == b0 && p[1] == b1 && p[2] == b2;
    }
  }
  return n;
}

// The result picture is in the camera frames' byte order, blue first: the red x axis of the
// found pose covers more pixels than the outline's blue edge. A frame without a pose shows no
// match line, outline or found pose: here the object is found, but its model says it lies a
// hundred times farther than it is, beyond the classic estimator's distances, or (for the
// robust estimator, whose distances are in the object's own size) that the reference saw it
// 80 degrees from square, so that the frame's view is edge-on.
TEST_F(DemoEngine, ResultPictureInFrameByteOrderAndNoFindWithoutAPose) {
  for (Estimator estimator : {Estimator::Robust, Estimator::Classic}) {
    SCOPED_TRACE(estimatorName(estimator));
    Engine engine;
    load(engine, estimator);
    FrameResult r = run(engine, 0, true);
    ASSERT_TRUE(r.pose);
    PXT::Image picture;
    ASSERT_TRUE(engine.composeResultImage(r, &picture));
    ASSERT_EQ(picture.width, 1280);
    const int red = sceneCount(picture, 0, 0, 255), blue = sceneCount(picture, 255, 0, 0);
    EXPECT_GT(red, blue + 200);
    EXPECT_GT(sceneCount(picture, 0, 255, 0), 500);  // match lines

    ObjectModel refusing = model_;
    if (estimator == Estimator::Classic) {
      refusing.T[2] *= 100;
    } else {
      const double a = 80 * M_PI / 180, c = std::cos(a), s = std::sin(a);
      // The model turned about the rig's x axis through the object's origin.
      const double Rx[9] = {1, 0, 0, 0, c, -s, 0, s, c};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          refusing.R[3 * i + j] = Rx[3 * i] * model_.R[j] + Rx[3 * i + 1] * model_.R[3 + j] +
                                  Rx[3 * i + 2] * model_.R[6 + j];
    }
    std::string error;
    ASSERT_TRUE(engine.setObject(refusing, &error)) << error;
    r = run(engine, 0, true);
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.pose);
    EXPECT_EQ(r.noPose, estimator == Estimator::Classic ? NoPoseReason::ImplausiblePose
                                                        : NoPoseReason::TooOblique)
        << noPoseReasonName(r.noPose);
    ASSERT_TRUE(engine.composeResultImage(r, &picture));
    EXPECT_EQ(sceneCount(picture, 0, 255, 0), 0);
    EXPECT_EQ(sceneCount(picture, 0, 0, 255), 0);
  }
}

// Both estimators print the stereo finder's pose line for a posed frame when verbose.
TEST_F(DemoEngine, PoseLineOfBothEstimators) {
  for (Estimator estimator : {Estimator::Robust, Estimator::Classic}) {
    Engine engine;
    load(engine, estimator);
    engine.setVerbose(true);
    testing::internal::CaptureStdout();
    const FrameResult r = run(engine, 2, true);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.pose);
    char line[96];
    snprintf(line, sizeof line, "[sift] 3D Pose : Rco[9] Tco[3]=(%5.2f %5.2f %5.2f)\n", r.T[0],
             r.T[1], r.T[2]);
    EXPECT_THAT(out, HasSubstr(line)) << estimatorName(estimator);
  }
}

TEST_F(DemoEngine, ReferencesFollowTheSiftOptions) {
  Engine engine;
  load(engine, Estimator::Robust);
  const int doubled = engine.referenceFeatures(0);
  EngineOptions options = engine.options();
  options.left.nOctaves = options.right.nOctaves = 0;  // no doubled first octave
  std::string error;
  ASSERT_TRUE(engine.setOptions(options, &error)) << error;
  const int single = engine.referenceFeatures(0);
  EXPECT_LT(single, doubled);
  const FrameResult r = run(engine, 4, true);
  ASSERT_TRUE(r.pose);
  EXPECT_THAT(r, pose_test::NearPose(frames_[4].R, frames_[4].T, 1.0, 0.01));
  // Without an object there is nothing to find.
  Engine empty;
  EXPECT_FALSE(run(empty, 4, true).found);
  // An object whose picture does not load is refused, and the engine has none.
  ObjectModel missing = model_;
  missing.imageFile = "/nonexistent/box_ref.jpg";
  EXPECT_FALSE(engine.setObject(missing, &error));
  EXPECT_EQ(error,
            "/nonexistent/box_ref.jpg: cannot load the reference image of object 'box' (RefImgFile "
            "in " VISTREL_SOURCE_DIR "/data/demo/box.cfg): No such file or directory");
  EXPECT_FALSE(engine.hasObject());
  EXPECT_FALSE(run(engine, 4, true).found);
}

}  // namespace
