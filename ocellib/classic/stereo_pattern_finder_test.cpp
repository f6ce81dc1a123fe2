#include "classic/stereo_pattern_finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/config.h"
#include "camera/rotation.h"
#include "classic/finder_test_support.h"
#include "tests/finder_test_images.h"
#include "tests/pose_matchers.h"

using finder_test::boxPicture;
using finder_test::SyntheticMatch;
using finder_test::writeFile;
using finder_test::writeImage;
using pose_test::NearRotation;
using pose_test::NearTranslation;
using testing::HasSubstr;

namespace {

TEST(StereoGeometry, BaselineGivesHalfShifts) {
  StereoPatternFinder s;
  s.setBaseline(120);
  EXPECT_EQ(s.leftToRig.T[0], -60);
  EXPECT_EQ(s.rightToRig.T[0], 60);
  EXPECT_EQ(s.leftToRig.T[1], 0);
  EXPECT_EQ(s.rightToRig.R[0], 1);
  EXPECT_EQ(s.rightToRig.R[1], 0);
}

TEST(StereoGeometry, LoadBaseline) {
  StereoPatternFinder s;
  s.verbose = true;
  const std::string good = writeFile("base.cfg", "[StereoCamera]\nCameraStereoBaseline=0.25\n");
  const std::string nokey = writeFile("nokey.cfg", "[StereoCamera]\nOther=1\n");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(s.loadBaseline(good.c_str()));
  EXPECT_EQ(s.baseline, 0.25);
  EXPECT_EQ(s.rightToRig.T[0], 0.125);
  // A missing file keeps the transforms; the baseline field shows the registration's NoValue.
  EXPECT_FALSE(s.loadBaseline("/nonexistent/base.cfg"));
  EXPECT_EQ(s.leftToRig.T[0], -0.125);
  EXPECT_EQ(s.baseline, Config::NoValue);
  // Without the key: done, a negative zero shown, and no shift to speak of.
  EXPECT_TRUE(s.loadBaseline(nokey.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[sift] loading baseline information .. done (0.250)\n"
            "[sift] loading baseline information .. FAILED\n"
            "[sift] loading baseline information .. done (-0.000)\n");
  EXPECT_NEAR(s.leftToRig.T[0], 0.0, 1e-30);
  EXPECT_NEAR(s.rightToRig.T[0], 0.0, 1e-30);
}

TEST(StereoGeometry, CamerasFromServiceRecordsAndFromTheFile) {
  StereoPatternFinder s;
  s.left.verbose = s.right.verbose = true;
  const double fc[2] = {600, 610}, cc[2] = {330, 250}, dist[5] = {-0.2, 0, 0, 0, 0};
  s.setLeftCamera(640, 480, fc, 0.0, cc, dist);
  EXPECT_FALSE(s.left.verbose);
  EXPECT_EQ(s.left.camera.modelType, 'I');
  EXPECT_EQ(s.left.camera.Pmat[0], 600);  // projection updated
  s.setRightCamera(800, 600, fc, 0.0, cc, dist);
  EXPECT_EQ(s.right.camera.width, 800);

  const std::string cfg = writeFile("cams.cfg", finder_test::cameraSections("-0.00002"));
  s.left.verbose = s.right.verbose = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(s.loadLeftCameraIntrinsics(cfg.c_str()));
  EXPECT_TRUE(s.loadRightCameraIntrinsics(cfg.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // verbose cleared first
  EXPECT_EQ(s.left.camera.modelType, 'I');
  EXPECT_EQ(s.left.camera.distortion[0], -0.00002);
  EXPECT_EQ(s.right.camera.fc[1], 500);
  EXPECT_FALSE(s.loadLeftCameraIntrinsics("/nonexistent/cams.cfg"));
}

// Object model files over one side-by-side reference picture (1280×480, the box at (150, 120)
// on the left and at (700, 130) on the right).
class Patterns : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const cv::Mat sbs = boxPicture(1280, 480, {{150, 120}, {700, 130}}, 5);
    const std::string image = writeImage("sbs_ref.png", sbs);
    const std::string object = "RefImgFile=" + image +
                               "\nRefImgRegion=150 : 120 : 324 : 223\n"
                               "RefImgRegion2=700 : 130 : 324 : 223\n"
                               "CameraExtrinsic0=1 0 0 0\n"
                               "CameraExtrinsic1=0 0 -1 0\n"
                               "CameraExtrinsic2=0 1 0 500\n";
    withDefault_ = writeFile("book.cfg", "[Default]\nDefaultSIFTPattern=book\n[book]\n" + object);
    withoutDefault_ = writeFile("nodefault.cfg", "[Default]\n[book]\n" + object);
    // Models that do not load, beside one that does.
    const std::string regions =
        "RefImgRegion=150 : 120 : 324 : 223\nRefImgRegion2=700 : 130 : 324 : 223\n";
    const std::string pose =
        "CameraExtrinsic0=1 0 0 0\nCameraExtrinsic1=0 0 -1 0\nCameraExtrinsic2=0 1 0 500\n";
    broken_ = writeFile(
        "broken.cfg",
        "[book]\n" + object + "[noimage]\nRefImgFile=/nonexistent/ref.png\n" + regions + pose +
            "[outside]\nRefImgFile=" + image +
            "\nRefImgRegion=150 : 120 : 324 : 223\nRefImgRegion2=1100 : 130 : 324 : 223\n" + pose +
            "[tiny]\nRefImgFile=" + image +
            "\nRefImgRegion=150 : 120 : 324 : 223\nRefImgRegion2=700 : 130 : 3 : 3\n" + pose +
            "[skewed]\nRefImgFile=" + image + "\n" + regions +
            "CameraExtrinsic0=2 0 0 0\nCameraExtrinsic1=0 0 -1 0\nCameraExtrinsic2=0 1 0 500\n" +
            "[mirrored]\nRefImgFile=" + image + "\n" + regions +
            "CameraExtrinsic0=-1 0 0 0\nCameraExtrinsic1=0 0 -1 0\nCameraExtrinsic2=0 1 0 500\n" +
            "[farpose]\nRefImgFile=" + image + "\n" + regions +
            "CameraExtrinsic0=1 0 0 0\nCameraExtrinsic1=0 0 -1 0\nCameraExtrinsic2=0 1 0 inf\n" +
            "[behind]\nRefImgFile=" + image + "\n" + regions +
            "CameraExtrinsic0=1 0 0 0\nCameraExtrinsic1=0 0 -1 0\nCameraExtrinsic2=0 1 0 -500\n");
  }
  static std::string withDefault_, withoutDefault_, broken_;
};
std::string Patterns::withDefault_, Patterns::withoutDefault_, Patterns::broken_;

// Rows: a model that fails to load in any part is not loaded (false, with the reason), even
// after a model that loaded.
TEST_F(Patterns, AModelThatFailsInAnyPartIsNotLoaded) {
  const struct {
    const char* section;
    std::string reason;
  } cases[] = {
      {"noimage",
       "[sift] Error (SIFTpp::loadFeatures): cannot open the image file '/nonexistent/ref.png'\n"},
      {"outside",
       "[sift] Error (SIFTpp::loadFeatures): region 460 : 130 : 324 : 223 lies outside the 640 x "
       "480 reference image\n"},
      {"tiny", "[sift] Error (SIFTpp::loadFeatures): "},
      {"skewed", "the pose of 'skewed' in " + broken_ + " is not a rotation and a finite "},
      {"mirrored", "the pose of 'mirrored' in "},
      {"farpose", "'farpose'"},
      {"behind", "the pattern lies behind the cameras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    StereoPatternFinder s;
    s.setBaseline(120);
    s.verbose = true;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.loadPatterns(broken_.c_str(), "book", 'B'));
    EXPECT_FALSE(s.loadPatterns(broken_.c_str(), c.section, 'B'));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(c.reason)) << out;
    EXPECT_THAT(out, HasSubstr("FAILED")) << out;
  }
}

TEST_F(Patterns, DefaultSectionNamesTheObjectAndPosesAreShifted) {
  StereoPatternFinder s;
  s.setBaseline(120);
  s.verbose = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(s.loadPatterns(withDefault_.c_str(), "", 'B'));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[sift] loaded images of the ref pattern 'book' for stereo\n"));
  EXPECT_THAT(out, HasSubstr("[sift] loaded pose   of the ref pattern 'book' for stereo\n"));
  EXPECT_FALSE(s.left.verbose);
  EXPECT_GT(s.left.reference.featureCount(), 0);
  EXPECT_GT(s.right.reference.featureCount(), 0);
  EXPECT_EQ(s.right.reference.region[0], 700 - 640);
  const double left[3] = {60, 0, 500}, right[3] = {-60, 0, 500};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.left.Tcf[i], left[i]);
    EXPECT_EQ(s.right.Tcf[i], right[i]);
  }
  EXPECT_EQ(s.right.Rcf[7], 1.0);
}

TEST_F(Patterns, NoDefaultNameAndMissingFile) {
  StereoPatternFinder s;
  s.verbose = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.loadPatterns(withoutDefault_.c_str(), nullptr, 'B'));
  EXPECT_FALSE(s.loadPatterns("/nonexistent/x.cfg", "", 'B'));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      out, HasSubstr("[sift] loading ref. patterns .. FAILED ('' in " + withoutDefault_ + ")\n"));
  EXPECT_THAT(out, HasSubstr("[sift] loading ref. patterns .. FAILED ('CameraDefaultSIFTPattern' "
                             "at Default in /nonexistent/x.cfg)\n"));
  EXPECT_TRUE(s.left.verbose);  // failures leave the flags raised
}

TEST_F(Patterns, LeftOnlyLeavesTheRightFinderUntouched) {
  StereoPatternFinder s;
  s.setBaseline(120);
  s.right.Tcf[0] = 7.0;
  EXPECT_TRUE(s.loadPatterns(withDefault_.c_str(), "book", 'L'));
  EXPECT_GT(s.left.reference.featureCount(), 0);
  EXPECT_EQ(s.right.reference.featureCount(), 0);
  EXPECT_EQ(s.right.reference.image.data, nullptr);
  EXPECT_EQ(s.right.Tcf[0], 7.0);
  EXPECT_EQ(s.left.Tcf[0], 60.0);
}

// Stereo finder whose two matchers hold exact synthetic matches of given rig poses.
class Fusion : public testing::Test {
 protected:
  StereoPatternFinder s;
  SyntheticMatch leftMatch, rightMatch;
  const double b = 0.12;
  // At 0.5 m with fx = 500 the reference corners fall on whole pixels in both cameras, so
  // the regions describe the pattern exactly.
  const double Tcf[3] = {0.0, 0.07, 0.5};

  void SetUp() override { s.setBaseline(b); }

  // Rig pose (R, T) seen by camera side: camera coordinates are rig + (∓b/2, 0, 0).
  void build(bool right, const double* R, const double* T) {
    const double shift = right ? -b / 2 : b / 2;
    const double Tc[3] = {T[0] + shift, T[1], T[2]};
    const double Tref[3] = {Tcf[0] + shift, Tcf[1], Tcf[2]};
    (right ? rightMatch : leftMatch)
        .build(right ? s.right : s.left, finder_test::kFrontal, Tref, R, Tc, 0.2, 0.14);
    (right ? s.foundR : s.foundL) = true;
  }
};

TEST_F(Fusion, EqualPosesGiveThatPose) {
  double R[9];
  finder_test::viewRotation(25, 15, R);
  const double T[3] = {0.03, 0.05, 0.75};
  build(false, R, T);
  build(true, R, T);
  double Rout[9], Tout[3];
  ASSERT_TRUE(s.computePose('B', Rout, Tout));
  EXPECT_TRUE(s.poseL && s.poseR);
  EXPECT_THAT(Rout, NearRotation(R, 1e-3));
  EXPECT_THAT(Tout, NearTranslation(T, 1e-5));
}

TEST_F(Fusion, RotationsAboutOneAxisAverageTheirAngles) {
  // About the x axis beyond 90 degrees the object's z axis leans toward the cameras, so both
  // poses are plausible; the fused rotation turns by the mean angle about the same axis.
  const double axis[3] = {1, 0, 0};
  const struct { double left, right; } cases[] = {{100, 110}, {110, 130}};
  for (const auto& c : cases) {
    double RL[9], RR[9], Rmid[9];
    finder_test::axisRotation(axis, c.left * M_PI / 180, RL);
    finder_test::axisRotation(axis, c.right * M_PI / 180, RR);
    finder_test::axisRotation(axis, (c.left + c.right) / 2 * M_PI / 180, Rmid);
    const double TL[3] = {0.0, 0.05, 0.6}, TR[3] = {0.02, 0.05, 0.64};
    build(false, RL, TL);
    build(true, RR, TR);
    double Rout[9], Tout[3];
    ASSERT_TRUE(s.computePose('B', Rout, Tout));
    EXPECT_THAT(Rout, NearRotation(Rmid, 1e-3)) << c.left << " " << c.right;
    EXPECT_NEAR(Tout[0], 0.01, 1e-5);
    EXPECT_NEAR(Tout[2], 0.62, 1e-5);
  }
}

TEST_F(Fusion, PatternRolledUpsideDownFusesToTheHalfTurn) {
  // A tilted pattern rolled by 180 degrees about the viewing axis is a half-turn: the two
  // cameras' rotations, 0.2 degrees either side of it, have rotation vectors pointing opposite
  // ways, and their fused rotation must be the half-turn, not a rotation by about zero.
  const double zAxis[3] = {0, 0, 1};
  double view[9], rollL[9], rollR[9], rollMid[9], RL[9], RR[9], Rmid[9];
  finder_test::viewRotation(30, 0, view);
  finder_test::axisRotation(zAxis, 179.8 * M_PI / 180, rollL);
  finder_test::axisRotation(zAxis, 180.2 * M_PI / 180, rollR);
  finder_test::axisRotation(zAxis, M_PI, rollMid);
  finder_test::multiply(rollL, view, RL);
  finder_test::multiply(rollR, view, RR);
  finder_test::multiply(rollMid, view, Rmid);
  const double T[3] = {0.0, -0.03, 0.6};
  build(false, RL, T);
  build(true, RR, T);
  double Rout[9], Tout[3];
  ASSERT_TRUE(s.computePose('B', Rout, Tout));
  ASSERT_TRUE(s.poseL && s.poseR);
  EXPECT_THAT(Rout, NearRotation(Rmid, 0.01));
}

TEST_F(Fusion, OneCameraAloneAndNeither) {
  double R[9];
  finder_test::viewRotation(20, -10, R);
  const double T[3] = {-0.02, 0.04, 0.8};
  build(false, R, T);
  build(true, R, T);
  double Rout[9], Tout[3];

  // 'L': the right finder is not used; the left pose shifted by −b/2.
  s.right.matcher.homography[8] = 0.0;  // would fail if it were used
  ASSERT_TRUE(s.computePose('L', Rout, Tout));
  EXPECT_FALSE(s.poseR);
  EXPECT_THAT(Tout, NearTranslation(T, 1e-5));
  EXPECT_NEAR(s.left.Tco[0] - b / 2, Tout[0], 1e-12);

  // Left found but its pose invalid (principal point outside), right valid: right alone.
  build(true, R, T);
  s.left.camera.cc[0] = 600;
  ASSERT_TRUE(s.computePose('B', Rout, Tout));
  EXPECT_FALSE(s.poseL);
  EXPECT_TRUE(s.poseR);
  EXPECT_NEAR(s.right.Tco[0] + b / 2, Tout[0], 1e-12);
  EXPECT_THAT(Rout, NearRotation(R, 1e-3));

  // Found in neither image: false, T zeroed, R untouched, nothing printed.
  s.foundL = s.foundR = false;
  s.verbose = true;
  Rout[0] = 42.0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.computePose('B', Rout, Tout));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Tout[0], 0.0);
  EXPECT_EQ(Tout[2], 0.0);
  EXPECT_EQ(Rout[0], 42.0);
}

TEST_F(Fusion, FindWithoutScenesFindsNothing) {
  double R[9], T[3] = {1, 1, 1};
  EXPECT_FALSE(s.find('B', R, T));
  EXPECT_FALSE(s.foundL || s.foundR);
  EXPECT_EQ(T[2], 0.0);
}

}  // namespace
