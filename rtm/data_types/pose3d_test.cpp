/*
 * Checks the conversions between roll, pitch and yaw and a row-major rotation, and the pose
 * conversion that uses them. The first test compares rotationFromOrientation with an independent
 * product of the three elementary rotations, then checks that orientationFromRotation returns the
 * angles up to whole turns. The second test works near ±90° pitch, where only the rotation is
 * compared, and also feeds in a slightly non-orthonormal matrix. The third test checks that the
 * stamp, position and angles are copied, and that any non-finite input is refused with the output
 * left alone.
 */
#include "rtm/data_types/pose3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace stddata {
namespace {

const double kPi = 3.14159265358979323846;

// Rz(y) · Ry(p) · Rx(r) multiplied out from the three elementary rotations.
void product(double r, double p, double y, double out[9]) {
  // Each matrix is row-major, element [3 * row + column], which is the layout the functions under
  // test use.
  const double Rx[9] = {1, 0, 0, 0, std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r)};
  const double Ry[9] = {std::cos(p), 0, std::sin(p), 0, 1, 0, -std::sin(p), 0, std::cos(p)};
  const double Rz[9] = {std::cos(y), -std::sin(y), 0, std::sin(y), std::cos(y), 0, 0, 0, 1};
  // The products are taken as (Rz · Ry) · Rx, in that order: swapping the factors would give a
  // different rotation and the comparison would fail.
  double zy[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      zy[3 * i + j] = 0;
      for (int k = 0; k < 3; ++k) zy[3 * i + j] += Rz[3 * i + k] * Ry[3 * k + j];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      out[3 * i + j] = 0;
      for (int k = 0; k < 3; ++k) out[3 * i + j] += zy[3 * i + k] * Rx[3 * k + j];
    }
}

// The largest absolute elementwise difference, so one bad entry is enough to fail a check.
double maxDifference(const double a[9], const double b[9]) {
  double d = 0;
  for (int i = 0; i < 9; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(Pose3DTest, AnglesAndRotationRoundTrip) {
  const double angles[][3] = {
      {0, 0, 0},         {0.1, -0.2, 0.3},    {-3.0, 1.2, 2.9},  {kPi, 0.5, -kPi / 2},
      {1.0, -1.5, -0.7}, {-0.4, 1.5707, 3.1}, {2.5, -0.01, 0.0}, {0.0, 0.0, kPi},
  };
  for (const auto& a : angles) {
    SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
    RTC::Orientation3D o{a[0], a[1], a[2]};
    double R[9], expected[9];
    rotationFromOrientation(o, R);
    product(a[0], a[1], a[2], expected);
    EXPECT_LT(maxDifference(R, expected), 1e-15);
    // The angles come back, roll and yaw at ±pi on either side of the cut.
    const RTC::Orientation3D back = orientationFromRotation(R);
    // std::remainder folds the difference into [-pi, pi], so a roll of kPi that comes back as -kPi
    // gives a difference of -2pi and a remainder of 0.
    EXPECT_NEAR(std::remainder(back.r - a[0], 2 * kPi), 0, 1e-9);
    // Pitch is compared without wrapping, since every test pitch lies within [-pi/2, pi/2], where
    // the returned pitch is unique.
    EXPECT_NEAR(back.p, a[1], 1e-9);
    EXPECT_NEAR(std::remainder(back.y - a[2], 2 * kPi), 0, 1e-9);
  }
}

// Near ±90° pitch yaw and roll are ill defined one by one; the rotation they give is not.
TEST(Pose3DTest, GimbalLockGivesTheRotationBack) {
  for (double sign : {1.0, -1.0}) {
    for (double gap : {1e-3, 1e-6, 1e-8, 1e-11, 1e-15, 0.0}) {
      for (double roll : {0.0, 0.7, -2.9}) {
        for (double yaw : {0.0, 1.1, -3.0}) {
          SCOPED_TRACE(testing::Message() << sign << " " << gap << " " << roll << " " << yaw);
          double R[9], back[9];
          // The gap ranges from clearly off the lock down to exactly ±pi/2, as far as doubles
          // allow.
          product(roll, sign * (kPi / 2 - gap), yaw, R);
          const RTC::Orientation3D o = orientationFromRotation(R);
          EXPECT_LE(std::abs(o.p), kPi / 2);
          rotationFromOrientation(o, back);
          // Only the rebuilt rotation is compared here, because yaw and roll split the turn
          // differently near the lock.
          EXPECT_LT(maxDifference(R, back), 1e-14);
          if (gap == 0.0) {
            // At a gap of 0, cos(pitch) is about 6e-17, below the 1e-12 threshold, so yaw is
            // exactly 0. At a gap of 1e-11, the first-column norm is about 1e-11, so atan2 is
            // still used.
            EXPECT_EQ(o.y, 0.0);
          }
        }
      }
    }
  }
  // An estimator's rotation is orthonormal only to its rounding: near the lock the angles still
  // describe it to that accuracy.
  double R[9], back[9];
  product(0.3, kPi / 2 - 1e-7, -1.2, R);
  // Perturbations of about 1e-11 break orthonormality, so the tolerance is loosened to 1e-9.
  const double noise[9] = {3e-11, -2e-11, 1e-11, -4e-11, 2e-11, 5e-11, 1e-11, -3e-11, 2e-11};
  for (int i = 0; i < 9; ++i) R[i] += noise[i];
  rotationFromOrientation(orientationFromRotation(R), back);
  EXPECT_LT(maxDifference(R, back), 1e-9);
}

TEST(Pose3DTest, PoseAsTimedPose3D) {
  double R[9];
  product(0.1, -0.2, 0.3, R);
  const double T[3] = {0.1, -0.2, 0.75};
  RTC::TimedPose3D pose;
  ASSERT_TRUE(timedPose3DFromPose(R, T, RTC::Time{1700000000, 123456789}, &pose));
  EXPECT_EQ(pose.tm.sec, 1700000000u);
  EXPECT_EQ(pose.tm.nsec, 123456789u);
  EXPECT_EQ(pose.data.position.x, 0.1);
  EXPECT_EQ(pose.data.position.y, -0.2);
  EXPECT_EQ(pose.data.position.z, 0.75);
  EXPECT_NEAR(pose.data.orientation.r, 0.1, 1e-15);
  EXPECT_NEAR(pose.data.orientation.p, -0.2, 1e-15);
  EXPECT_NEAR(pose.data.orientation.y, 0.3, 1e-15);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 12; ++i) {
    double r[9], t[3] = {T[0], T[1], T[2]};
    std::copy(R, R + 9, r);
    (i < 9 ? r[i] : t[i - 9]) = i % 2 ? nan : inf;
    RTC::TimedPose3D kept;
    // A marker value that shows *out stays untouched on refusal.
    kept.data.position.x = 5;
    EXPECT_FALSE(timedPose3DFromPose(r, t, RTC::Time{0, 0}, &kept)) << i;
    EXPECT_EQ(kept.data.position.x, 5) << i;
  }
}

}  // namespace
}  // namespace stddata
