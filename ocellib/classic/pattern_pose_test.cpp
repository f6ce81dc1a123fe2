/*
 * These tests check the finder's pose code: the physical size of a region, the bounds of the
 * plausibility test, pose recovery and refinement from synthetic matches, the failure paths, and
 * rectification with empty slots. Each fixture test gets a fresh finder and SyntheticMatch.
 * match.build is given a reference pose (kFrontal, kTcf), a scene pose and the pattern size before
 * the finder's methods run. Some cases then change the camera, the homography flag or the pairs to
 * reach a particular branch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "classic/finder_test_support.h"
#include "classic/sift_pattern_finder.h"
#include "tests/pose_matchers.h"

using finder_test::SyntheticMatch;
using pose_test::MapsLike;
using pose_test::NearRotation;
using pose_test::NearTranslation;
using testing::HasSubstr;

namespace {

// A pattern 0.2 × 0.14 m, photographed squarely at 0.7 m.
const double kW = 0.2, kH = 0.14;
const double kTcf[3] = {0.0, 0.07, 0.7};

// Focal length 500 and principal point (320, 240). With this Rcf and Tcf = (0, 0, 1), the object
// plane is z = 1. The 200-pixel region centred on the principal point spans 200 / 500 = 0.4. Its
// bottom-right corner (420, 340) lands at (0.2, 0.2, 1).
TEST(PatternSize, FrontalSquareRegionGivesItsPhysicalSize) {
  SIFTPatternFinder f;
  f.camera.setIntrinsic(640, 480, 500, 500, 0, 320, 240, 0, 0, 0, 0, 0);
  const double R[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  const double T[3] = {0, 0, 1};
  for (int i = 0; i < 9; ++i) f.Rcf[i] = R[i];
  for (int i = 0; i < 3; ++i) f.Tcf[i] = T[i];
  const int32_t region[4] = {220, 140, 200, 200};
  for (int i = 0; i < 4; ++i) f.reference.region[i] = region[i];
  double size[2], corners[12];
  f.patternSize(size, corners);
  EXPECT_NEAR(size[0], 0.4, 1e-12);
  EXPECT_NEAR(size[1], 0.4, 1e-12);
  // Corner 0 is the region's bottom-right, on the plane z = 1.
  EXPECT_NEAR(corners[0], 0.2, 1e-12);
  EXPECT_NEAR(corners[1], 0.2, 1e-12);
  EXPECT_NEAR(corners[2], 1.0, 1e-12);
  EXPECT_NEAR(corners[6], -0.2, 1e-12);  // corner 2: top-left
  EXPECT_NEAR(corners[7], -0.2, 1e-12);
}

// Only R[8] and T are read, so R need not be a rotation. Tz 0.2 fails because the distance bounds
// are strict.
TEST(PlausiblePose, DistanceFrontAndLeaningBounds) {
  struct Case {
    double Tz, r22;
    bool good;
  } cases[] = {
      {0.15, -1.0, false},                     // too close
      {12.0, -1.0, false},                     // too far
      {2.0, -1.0, true},   {2.0, 0.5, false},  // z axis leans away: 120 degrees
      {2.0, 0.0, false},                       // exactly 90 degrees is not below 90
      {0.2, -1.0, false},                      // bounds are strict
  };
  for (const Case& c : cases) {
    // r22 is R[8], the only entry the angle test reads.
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, c.r22};
    const double T[3] = {0, 0, c.Tz};
    EXPECT_EQ(SIFTPatternFinder::isPlausiblePose(R, T), c.good) << c.Tz << " " << c.r22;
  }
}

class PoseFromMatch : public testing::Test {
 protected:
  SIFTPatternFinder f;
  SyntheticMatch match;
};

// Across three tilts, yaws and positions, the pose comes back within 1e-3 in rotation and 1e-5 in
// translation. The returned R must equal the stored Rco exactly.
TEST_F(PoseFromMatch, RecoversTheScenePose) {
  struct Case {
    double tilt, yaw, x, y, z;
  } cases[] = {{20, 0, 0, 0.05, 0.7}, {35, -25, -0.05, 0.04, 0.9}, {15, 30, 0.06, 0.02, 0.5}};
  for (const Case& c : cases) {
    double R[9];
    finder_test::viewRotation(c.tilt, c.yaw, R);
    const double T[3] = {c.x, c.y, c.z};
    match.build(f, finder_test::kFrontal, kTcf, R, T, kW, kH);
    double Rout[9], Tout[3];
    EXPECT_TRUE(f.compute3DPose(Rout, Tout));
    EXPECT_THAT(Rout, NearRotation(R, 1e-3));
    EXPECT_THAT(Tout, NearTranslation(T, 1e-5));
    EXPECT_THAT(Rout, testing::ElementsAreArray(f.Rco));
  }
}

TEST_F(PoseFromMatch, SceneEqualToReferenceKeepsThePose) {
  const double* R = finder_test::kFrontal;
  match.build(f, R, kTcf, R, kTcf, kW, kH);
  double Rout[9], Tout[3];
  // Facing the camera squarely the z axis sits at 90 degrees, on the edge of the plausibility
  // test; only the pose itself matters here.
  f.compute3DPose(Rout, Tout);
  EXPECT_THAT(Rout, NearRotation(R, 1e-4));
  EXPECT_THAT(Tout, NearTranslation(kTcf, 1e-6));
}

// Starting at the true pose, the solver runs once, converges without logging, and the pose moves
// only by the float rounding of the targets.
TEST_F(PoseFromMatch, RefinementOfAnExactPoseChangesNothing) {
  double R[9];
  finder_test::viewRotation(30, -15, R);
  const double T[3] = {0.02, 0.05, 0.8};
  match.build(f, finder_test::kFrontal, kTcf, R, T, kW, kH);
  double Rr[9], Tr[3];
  for (int i = 0; i < 9; ++i) Rr[i] = R[i];
  for (int i = 0; i < 3; ++i) Tr[i] = T[i];
  testing::internal::CaptureStdout();
  const SolverSummary summary = f.refinePose(Rr, Tr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the refinement logs nothing
  // Nothing to reduce: the cost starts at the targets' rounding and stays there.
  EXPECT_EQ(summary.runs, 1);
  EXPECT_EQ(summary.stop, SolverSummary::Stop::Converged);
  EXPECT_LT(summary.initialCost, 1e-6);
  EXPECT_LE(summary.finalCost, summary.initialCost);
  // The targets come from feature positions held as floats.
  EXPECT_THAT(Rr, NearRotation(R, 1e-4));
  EXPECT_THAT(Tr, NearTranslation(T, 1e-6));
}

// The start is 3 degrees off in tilt and yaw and a few centimetres off in position. The corner
// cost must fall from above 1 to below 1e-6.
TEST_F(PoseFromMatch, RefinementPullsADisturbedPoseBack) {
  double R[9];
  finder_test::viewRotation(30, -15, R);
  const double T[3] = {0.02, 0.05, 0.8};
  match.build(f, finder_test::kFrontal, kTcf, R, T, kW, kH);
  double Rr[9], Tr[3] = {0.03, 0.04, 0.85};
  finder_test::viewRotation(33, -12, Rr);
  const SolverSummary summary = f.refinePose(Rr, Tr);
  EXPECT_EQ(summary.stop, SolverSummary::Stop::Converged) << SolverSummary::stopName(summary.stop);
  EXPECT_GT(summary.iterations, 0);
  EXPECT_GT(summary.initialCost, 1.0);  // squared pixels of the four corners
  EXPECT_LT(summary.finalCost, 1e-6);
  EXPECT_THAT(Rr, NearRotation(R, 1e-4));
  EXPECT_THAT(Tr, NearTranslation(T, 1e-6));
}

// With the reported 640-pixel width, the limits are 0.2·640 = 128 and 0.8·640 = 512, both
// inclusive. A point that passes then stops at the invalid homography, which the log text tells
// apart.
TEST_F(PoseFromMatch, PrincipalPointMustLieInTheMiddleThreeFifths) {
  double R[9];
  finder_test::viewRotation(20, 0, R);
  const double T[3] = {0, 0.05, 0.7};
  const struct {
    double cx;
    bool passes;
  } cases[] = {{128, true}, {127.9, false}, {512, true}, {512.1, false}};
  for (const auto& c : cases) {
    match.build(f, finder_test::kFrontal, kTcf, R, T, kW, kH);
    f.camera.cc[0] = c.cx;
    f.matcher.homography[8] = 0.0;  // stops right after the camera check
    f.verbose = true;
    testing::internal::CaptureStdout();
    double Tout[3] = {9, 9, 9};
    EXPECT_FALSE(f.compute3DPose(nullptr, Tout));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.passes ? "[sift] Pose estimation FAILED .. invalid homography\n"
                            : "[sift] Pose estimation FAILED .. invalid camera int. parameters "
                              "(640 x 480)\n")
        << c.cx;
    EXPECT_EQ(Tout[0], 0.0);
    EXPECT_EQ(Tout[2], 0.0);
  }
}

// Tco keeps its earlier value, showing that a failed call does not overwrite the stored pose.
TEST_F(PoseFromMatch, FailuresLeaveThePoseAloneAndZeroTheTranslationOut) {
  double R[9];
  finder_test::viewRotation(20, 0, R);
  const double T[3] = {0, 0.05, 0.7};
  match.build(f, finder_test::kFrontal, kTcf, R, T, kW, kH);
  f.Tco[0] = 1;
  f.Tco[1] = 2;
  f.Tco[2] = 3;
  f.matcher.homography[8] = 0.0;
  double Tout[3] = {5, 5, 5};
  EXPECT_FALSE(f.compute3DPose(nullptr, Tout));
  EXPECT_EQ(f.Tco[2], 3.0);
  EXPECT_EQ(Tout[0], 0.0);
  EXPECT_EQ(Tout[1], 0.0);

  // No reference features: false before any other test, quietly.
  SIFTPatternFinder empty;
  empty.verbose = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(empty.compute3DPose(nullptr, Tout));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The pose is closer than 0.2, so the result is false, yet the log prints "BAD" with the
// translation to two decimals, and Tout still holds it.
TEST_F(PoseFromMatch, ImplausiblePoseIsStillComputedAndReported) {
  double R[9];
  finder_test::viewRotation(20, 0, R);
  const double T[3] = {0.01, 0.02, 0.15};  // closer than 0.2
  match.build(f, finder_test::kFrontal, kTcf, R, T, 0.05, 0.035);
  f.verbose = true;
  double Rout[9], Tout[3];
  testing::internal::CaptureStdout();
  EXPECT_FALSE(f.compute3DPose(Rout, Tout));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("[sift] 3D Pose :  BAD  Rco[9] Tco[3]=(0.01 0.02 0.15)\n"));
  EXPECT_NEAR(Tout[2], 0.15, 1e-6);
}

TEST_F(PoseFromMatch, RectifiedHomographySkipsSlotsWithoutAPair) {
  double R[9];
  finder_test::viewRotation(20, 10, R);
  const double T[3] = {0.01, 0.05, 0.7};
  match.build(f, finder_test::kFrontal, kTcf, R, T, kW, kH);
  double full[9];
  ASSERT_TRUE(f.rectifiedHomography(full));
  // An empty slot must not enter the fit as the point (0, 0).
  f.matcher.pairs[3].scene = nullptr;
  double partial[9];
  ASSERT_TRUE(f.rectifiedHomography(partial));
  EXPECT_THAT(partial, MapsLike(full, f.reference.region, 1e-3));
  // Too few points: the estimation fails and marks the matcher.
  f.matcher.matchCount = 3;
  EXPECT_FALSE(f.rectifiedHomography(partial));
  EXPECT_EQ(partial[8], 0.0);
  EXPECT_EQ(f.matcher.matchCount, -1);
}

}  // namespace
