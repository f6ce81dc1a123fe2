#include "camera/rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

void expectMatrixNear(const double* a, const double* b, double tol) {
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(a[k], b[k], tol) << "element " << k;
}

TEST(Rotation, ZeroVectorAndIdentity) {
  const double zero[3] = {0, 0, 0};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double R[9];
  Rotation::rotationVectorToMatrix(zero, R);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(R[k], identity[k]);

  double v[3] = {9, 9, 9}, theta = 9;
  Rotation::matrixToRotationVector(identity, v);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[1], 0.0);
  EXPECT_EQ(v[2], 0.0);
  Rotation::matrixToRotationVector(identity, v, &theta);
  EXPECT_EQ(theta, 0.0);
}

TEST(Rotation, QuarterTurnAboutZ) {
  const double v[3] = {0, 0, kPi / 2};
  const double expected[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  double R[9];
  Rotation::rotationVectorToMatrix(v, R);
  expectMatrixNear(R, expected, 1e-15);

  double axis[3] = {0, 0, 2};
  Rotation::axisAngleToMatrix(axis, kPi / 2, R, true);
  EXPECT_EQ(axis[2], 1.0);  // normalised in place
  expectMatrixNear(R, expected, 1e-15);

  double q[4];
  Rotation::matrixToQuaternion(expected, q);
  EXPECT_NEAR(q[0], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(q[3], std::sqrt(0.5), 1e-15);
}

TEST(Rotation, VectorMatrixRoundTrip) {
  const double vectors[][3] = {
      {0.1, -0.2, 0.3}, {0, 0, 1.5}, {2.0, 1.0, -0.5}, {-1e-4, 2e-4, 0}, {0, -3.0, 0}};
  for (const auto& v : vectors) {
    double R[9], back[3], axis[3], theta;
    Rotation::rotationVectorToMatrix(v, R);
    // Orthonormal rows.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const double d =
            R[i * 3] * R[j * 3] + R[i * 3 + 1] * R[j * 3 + 1] + R[i * 3 + 2] * R[j * 3 + 2];
        EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-14);
      }
    Rotation::matrixToRotationVector(R, back);
    // acos loses digits for the smallest angle; small rotations must not shrink (the axis keeps
    // unit length below the 0.0005 cut-off of sin(θ/2)).
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], v[k], 1e-10) << v[0] << " " << v[1];
    Rotation::matrixToRotationVector(R, axis, &theta);
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    EXPECT_NEAR(theta, len, 1e-10);
    EXPECT_NEAR(std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]), 1.0, 1e-12);
  }
}

TEST(Rotation, HalfTurnsTakeTheDiagonalBranches) {
  struct Case {
    double R[9];
    double q[4];
    double v[3];
  };
  const Case cases[] = {
      {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}, {kPi, 0, 0}},
      {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}, {0, kPi, 0}},
      {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, kPi}},
  };
  for (const Case& c : cases) {
    double q[4], v[3];
    Rotation::matrixToQuaternion(c.R, q);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q[k], c.q[k]);
    Rotation::matrixToRotationVector(c.R, v);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], c.v[k], 1e-15);
  }
  // The same through Rodrigues' formula, where sin π is not exactly 0.
  const double v[3] = {kPi, 0, 0};
  double R[9], back[3];
  Rotation::rotationVectorToMatrix(v, R);
  Rotation::matrixToRotationVector(R, back);
  EXPECT_NEAR(back[0], kPi, 1e-12);
  EXPECT_NEAR(back[1], 0.0, 1e-12);
  EXPECT_NEAR(back[2], 0.0, 1e-12);
}

TEST(Rotation, QuaternionEdgeCases) {
  double q[4] = {1e-7, 0, 0, 0};
  Rotation::normaliseQuaternion(q);
  EXPECT_EQ(q[0], 1e-7);  // too short to normalise

  // w a rounding step above 1 must not turn the angle into NaN.
  const double over[4] = {1.0 + 2.220446049250313e-16, 0, 0, 0};
  double axis[3], theta;
  Rotation::quaternionToAxisAngle(over, axis, theta, false);
  EXPECT_EQ(theta, 0.0);
  EXPECT_EQ(axis[0], 0.0);

  const double unnormalised[4] = {0, 0, 0, 2};
  Rotation::quaternionToAxisAngle(unnormalised, axis, theta, true);
  EXPECT_NEAR(theta, kPi, 1e-15);
  EXPECT_EQ(axis[2], 1.0);
  EXPECT_EQ(unnormalised[3], 2.0);
}

// Rotation by angle (degrees) about the unit vector through (x, y, z).
void about(double x, double y, double z, double degrees, double* R) {
  double axis[3] = {x, y, z};
  Rotation::axisAngleToMatrix(axis, degrees * kPi / 180, R, true);
}

double angleBetweenDeg(const double* A, const double* B) {
  double t = 0;
  for (int i = 0; i < 9; ++i) t += A[i] * B[i];
  return std::acos(std::max(-1.0, std::min(1.0, (t - 1) / 2))) * 180 / kPi;
}

TEST(Rotation, MeanOfTwoStaysBetweenThemAtAHalfTurn) {
  // A, B and the rotation the mean must be: near a half-turn nearby rotations have rotation
  // vectors that point opposite ways, whose plain mean is a rotation by about zero.
  const struct {
    double a[4], b[4], mean[4];  // axis x, y, z and angle in degrees
  } cases[] = {
      {{1, 2, 3, 30}, {1, 2, 3, 30}, {1, 2, 3, 30}},
      {{0, 0, 1, 10}, {0, 0, 1, 20}, {0, 0, 1, 15}},
      {{1, 0, 0, 0.1}, {-1, 0, 0, 0.1}, {1, 0, 0, 0}},
      {{0.3, -0.5, 0.81, 179.8}, {-0.3, 0.5, -0.81, 179.8}, {0.3, -0.5, 0.81, 180}},
      {{-0.3, 0.5, -0.81, 179.8}, {0.3, -0.5, 0.81, 179.8}, {0.3, -0.5, 0.81, 180}},
      {{1, 0, 0, 170}, {1, 0, 0, -170}, {1, 0, 0, 180}},
      {{0, 0, 1, 179.9}, {0, 0, 1, 180.3}, {0, 0, 1, 180.1}},
      {{0, 1, 0, 120}, {0, 1, 0, 160}, {0, 1, 0, 140}},
  };
  for (const auto& c : cases) {
    double A[9], B[9], expected[9], mean[9];
    about(c.a[0], c.a[1], c.a[2], c.a[3], A);
    about(c.b[0], c.b[1], c.b[2], c.b[3], B);
    about(c.mean[0], c.mean[1], c.mean[2], c.mean[3], expected);
    Rotation::meanOfTwo(A, B, mean);
    EXPECT_LT(angleBetweenDeg(mean, expected), 1e-5) << c.a[3] << " and " << c.b[3];
    // Either order gives the same rotation.
    Rotation::meanOfTwo(B, A, mean);
    EXPECT_LT(angleBetweenDeg(mean, expected), 1e-5) << c.b[3] << " and " << c.a[3];
  }
}

}  // namespace
