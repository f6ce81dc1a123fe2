/*
 * Checks both Geometry functions against hand-worked planes and lines, including the
 * single-precision tolerance of the normal and the parallel and null-output cases of the
 * intersection.
 */
#include "camera/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Geometry, PlaneFromPointsHasUnitNormal) {
  const double p0[3] = {0, 0, 5}, p1[3] = {3, 0, 5}, p2[3] = {0, 2, 5};
  double plane[4];
  EXPECT_TRUE(Geometry::planeFromPoints(plane, p0, p1, p2));
  EXPECT_NEAR(plane[0], 0.0, 1e-12);
  EXPECT_NEAR(plane[1], 0.0, 1e-12);
  EXPECT_NEAR(plane[2], 1.0, 1e-7);  // lengths are taken in single precision
  EXPECT_NEAR(plane[3], -5.0, 1e-6);

  // Tilted plane x + y + z = 1 through its axis points.
  const double a[3] = {1, 0, 0}, b[3] = {0, 1, 0}, c[3] = {0, 0, 1};
  // The edges (−1,1,0) and (−1,0,1) become halves over √2, and their cross product is (1,1,1)/2.
  // That gives the normal (1,1,1)/√3 and d = −1/√3.
  Geometry::planeFromPoints(plane, a, b, c);
  const double s = 1.0 / std::sqrt(3.0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(plane[k], s, 1e-7);
  EXPECT_NEAR(plane[3], -s, 1e-7);
}

TEST(Geometry, IntersectLinePlane) {
  const double plane[4] = {0, 0, 1, -5};
  const double origin[3] = {1, 2, 0};
  const double dir[3] = {0.5, 0, 2};
  double out[3] = {0, 0, 0};
  EXPECT_TRUE(Geometry::intersectLinePlane(plane, origin, dir, out));
  EXPECT_DOUBLE_EQ(out[0], 2.25);
  EXPECT_DOUBLE_EQ(out[1], 2.0);
  EXPECT_DOUBLE_EQ(out[2], 5.0);
  // A null out still reports whether the line meets the plane.
  EXPECT_TRUE(Geometry::intersectLinePlane(plane, origin, dir, nullptr));

  // dir·n is 1e-9, which lies inside the ±1e-8 band, so this line counts as parallel.
  const double parallel[3] = {1, 1, 1e-9};
  double untouched[3] = {7, 7, 7};
  EXPECT_FALSE(Geometry::intersectLinePlane(plane, origin, parallel, untouched));
  EXPECT_EQ(untouched[0], 7.0);
  EXPECT_EQ(untouched[2], 7.0);
}

}  // namespace
