/*
 * Checks Homography against exact and projective point pairs, fixed matrices and refused inputs.
 * fill() builds 2×N point matrices, and mapAll() produces scene points from a known truth so that
 * estimate() can be compared with it. Several tests also check that the nine doubles land in
 * caller storage and stay unchanged whenever estimate() or normalisation() returns false.
 */
#include "match/homography.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// 2×N point matrix from (x, y) pairs.
void fill(Matrix& m, const std::vector<std::pair<double, double>>& pts) {
  m.resize(2, static_cast<int32_t>(pts.size()), true);
  for (size_t i = 0; i < pts.size(); ++i) {
    m.at(0, static_cast<int32_t>(i)) = pts[i].first;
    m.at(1, static_cast<int32_t>(i)) = pts[i].second;
  }
}

// Applies the nine doubles h to every point of P.
void mapAll(const double* h, const Matrix& P, Matrix& Q) {
  Q.resize(2, P.cols, true);
  for (int i = 0; i < P.cols; ++i) {
    const double x = P.at(0, i), y = P.at(1, i), w = h[6] * x + h[7] * y + h[8];
    Q.at(0, i) = (h[0] * x + h[1] * y + h[2]) / w;
    Q.at(1, i) = (h[3] * x + h[4] * y + h[5]) / w;
  }
}

TEST(Homography, ExactFromFourPoints) {
  Matrix P, Q;
  fill(P, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  fill(Q, {{5, 5}, {25, 5}, {25, 25}, {5, 25}});
  Homography h;
  ASSERT_TRUE(h.estimate(P, Q));
  // Here Q = 2·P + 5 in both coordinates, so H is a scale of 2 and a shift of 5 with h8 = 1.
  const double expected[9] = {2, 0, 5, 0, 2, 5, 0, 0, 1};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(h.H[k], expected[k], 1e-12) << k;
  EXPECT_EQ(h.H[8], 1.0);
  EXPECT_TRUE(h.isPlausible());
}

TEST(Homography, MirrorImageIsImplausible) {
  Matrix P, Q;
  fill(P, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  fill(Q, {{-5, 5}, {-25, 5}, {-25, 25}, {-5, 25}});
  Homography h;
  ASSERT_TRUE(h.estimate(P, Q));
  // Q maps x to −2x − 5 and y to 2y + 5, a reflection, which isPlausible rejects.
  EXPECT_NEAR(h.H[0], -2.0, 1e-12);
  EXPECT_FALSE(h.isPlausible());
}

TEST(Homography, PlausibilityOfFixedMatrices) {
  struct Case {
    double h[9];
    bool plausible;
  };
  // With h6 = −0.02, w = 1 − 0.02·x is 1 at x = 0 and −1 at x = 100, so the square's image crosses
  // w = 0. All zeros give 0/0 at every corner.
  const Case cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {{0.8, -0.6, 40, 0.6, 0.8, -12, 1e-4, 2e-4, 1}, true},  // rotation with mild perspective
      {{1, 0, 0, 0, 1, 0, -0.02, 0, 1}, false},               // square crosses the horizon: folded
      {{1, 0, 0, 0, 0, 0, 0, 0, 1}, false},                   // degenerate: collapsed onto a line
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, false},                   // no homography at all (non-numbers)
  };
  for (const Case& c : cases) {
    double storage[9];
    for (int k = 0; k < 9; ++k) storage[k] = c.h[k];
    // Each case runs on its own copy through the caller-storage constructor.
    Homography h(storage);
    EXPECT_EQ(h.isPlausible(), c.plausible) << c.h[0] << " " << c.h[6];
  }
  Homography fresh;
  EXPECT_FALSE(fresh.isPlausible());
}

TEST(Homography, ProjectiveRecoveryIntoCallerStorage) {
  const double truth[9] = {1.1, 0.15, 120, -0.08, 0.95, 60, 3e-4, -2e-4, 1};
  Matrix P, Q;
  fill(P, {{0, 0}, {200, 0}, {200, 150}, {0, 150}, {50, 20}, {120, 90}, {180, 30}, {10, 140}});
  mapAll(truth, P, Q);
  double caller[9] = {};
  Homography h(caller);
  ASSERT_TRUE(h.estimate(P, Q));
  // Pointer equality shows that the fit was written into caller and not into own storage.
  EXPECT_EQ(h.H, caller);
  // The tolerance scales with each entry's magnitude. The added 1e-3 keeps a nonzero bound for the
  // tiny perspective terms.
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(caller[k], truth[k], 1e-9 * (std::fabs(truth[k]) + 1e-3));
  EXPECT_TRUE(h.isPlausible());

  // Column 2 of P is (200, 150), so the in-place result must equal column 2 of Q.
  double pt[2] = {200, 150};
  h.mapPoint(pt, pt);  // in place
  EXPECT_NEAR(pt[0], Q.at(0, 2), 1e-9);
  EXPECT_NEAR(pt[1], Q.at(1, 2), 1e-9);
}

TEST(Homography, NormalisationUsesOnlyTheFirstTwentyPoints) {
  // Twenty points on a 5×4 grid around (50, 40), then five far away.
  std::vector<std::pair<double, double>> pts;
  // x runs 30…70 and y runs 25…55 in steps of 10, so the centroid is exactly (50, 40).
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 5; ++i) pts.push_back({30.0 + 10 * i, 25.0 + 10 * j});
  const size_t first20 = pts.size();
  // Indices 20…24 lie far enough away that any use of them would move the centroid and the scale.
  for (int i = 0; i < 5; ++i) pts.push_back({5000.0 + 100 * i, -3000.0 + 50 * i});
  Matrix all, head;
  fill(all, pts);
  fill(head, std::vector<std::pair<double, double>>(pts.begin(), pts.begin() + first20));

  double cx, cy, s, hx, hy, hs;
  Matrix T, Th;
  ASSERT_TRUE(Homography::normalisation(all, false, cx, cy, s, T));
  ASSERT_TRUE(Homography::normalisation(head, false, hx, hy, hs, Th));
  EXPECT_EQ(cx, 50.0);
  EXPECT_EQ(cy, 40.0);
  EXPECT_EQ(cx, hx);
  EXPECT_EQ(cy, hy);
  EXPECT_EQ(s, hs);
  double meanDist = 0;
  for (size_t i = 0; i < first20; ++i)
    meanDist += std::sqrt(std::pow(pts[i].first - 50, 2) + std::pow(pts[i].second - 40, 2));
  EXPECT_NEAR(s, 1.414213 / (meanDist / 20), 1e-15);
  EXPECT_EQ(T.at(0, 0), s);
  EXPECT_EQ(T.at(0, 2), -s * 50);
  EXPECT_EQ(T.at(1, 2), -s * 40);

  Matrix Ti;
  ASSERT_TRUE(Homography::normalisation(all, true, cx, cy, s, Ti));
  // The inverse undoes the shift, with 1/s on the diagonal and the centroid itself in the last
  // column.
  EXPECT_EQ(Ti.at(0, 0), 1.0 / s);
  EXPECT_EQ(Ti.at(0, 2), 50.0);
  EXPECT_EQ(Ti.at(1, 2), 40.0);

  // A matrix with no columns and one with too few rows are both refused.
  Matrix empty(2, 0), oneRow(1, 3);
  EXPECT_FALSE(Homography::normalisation(empty, false, cx, cy, s, T));
  EXPECT_FALSE(Homography::normalisation(oneRow, false, cx, cy, s, T));
}

TEST(Homography, FitUsesAllPointsBeyondTheTwenty) {
  const double truth[9] = {0.9, -0.1, 30, 0.12, 1.05, -20, 1e-4, 5e-5, 1};
  std::vector<std::pair<double, double>> pts;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 5; ++i) pts.push_back({30.0 + 10 * i, 25.0 + 10 * j});
  // Indices 20…24 lie outside the statistics window but inside the linear system.
  for (int i = 0; i < 5; ++i) pts.push_back({400.0 + 30 * i, 300.0 - 20 * i});
  Matrix P, Q;
  fill(P, pts);
  mapAll(truth, P, Q);

  // Consistent data: recovered exactly although the far points are not in the statistics.
  Homography h;
  ASSERT_TRUE(h.estimate(P, Q));
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(h.H[k], truth[k], 1e-8 * (std::fabs(truth[k]) + 1e-3));

  // Moving one of the last five points changes the fit: they are part of the least squares.
  Q.at(0, 24) += 5.0;
  Homography moved;
  ASSERT_TRUE(moved.estimate(P, Q));
  double diff = 0;
  // Only h0…h7 are compared, since h8 is 1 in both fits.
  for (int k = 0; k < 8; ++k) diff = std::max(diff, std::fabs(moved.H[k] - h.H[k]));
  EXPECT_GT(diff, 1e-6);
}

TEST(Homography, ShapeErrorsLeaveHUntouched) {
  double caller[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Homography h(caller);
  Matrix P4, Q5, P3, Q3, oneRow(1, 4);
  fill(P4, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  fill(Q5, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 2}});
  fill(P3, {{0, 0}, {1, 0}, {1, 1}});
  fill(Q3, {{0, 0}, {1, 0}, {1, 1}});
  // Column counts 4 and 5 differ, the next two calls each pass a set with one row, and the last
  // has only three pairs.
  EXPECT_FALSE(h.estimate(P4, Q5));
  EXPECT_FALSE(h.estimate(oneRow, P4));
  EXPECT_FALSE(h.estimate(P4, oneRow));
  EXPECT_FALSE(h.estimate(P3, Q3));  // three pairs cannot fix eight unknowns
  // caller still holds 1…9, so no failed call wrote into H.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(caller[k], k + 1.0);
}

// Point sets a fit cannot be made from are refused, H untouched: non-finite points once stalled
// the solver, coincident ones divided by a zero spread.
TEST(Homography, DegenerateOrNonFinitePointsAreRefused) {
  const double nan = std::nan(""), inf = INFINITY;
  using Pts = std::vector<std::pair<double, double>>;
  const Pts square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}};
  struct Case {
    const char* what;
    Pts p, q;
  };
  // The huge scene points are finite, but their centroid is about (−2e307, 2e307). Squaring their
  // offsets from it overflows, so the spread is infinite and the fit is refused. Coincident points
  // give a spread of 0 instead.
  const Case cases[] = {
      {"NaN reference point", {{0, 0}, {10, 0}, {nan, 10}, {0, 10}, {5, 5}}, square},
      {"infinite scene point", square, {{0, 0}, {10, 0}, {10, 10}, {0, inf}, {5, 5}}},
      {"huge scene point", square, {{0, 0}, {10, 0}, {10, 10}, {0, 1e308}, {-1e308, 5}}},
      {"coincident reference points", {{3, 4}, {3, 4}, {3, 4}, {3, 4}, {3, 4}}, square},
      {"coincident scene points", square, {{7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7}}},
  };
  for (const Case& c : cases) {
    double caller[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Homography h(caller);
    Matrix P, Q;
    fill(P, c.p);
    fill(Q, c.q);
    EXPECT_FALSE(h.estimate(P, Q)) << c.what;
    for (int k = 0; k < 9; ++k) EXPECT_EQ(caller[k], k + 1.0) << c.what;
  }
  Matrix same;
  // Two identical points give a spread of zero.
  fill(same, {{3, 4}, {3, 4}});
  double cx = -1, cy = -1, s = -1;
  Matrix T;
  EXPECT_FALSE(Homography::normalisation(same, false, cx, cy, s, T));
  // normalisation writes nothing on failure, so s keeps its starting −1.
  EXPECT_EQ(s, -1.0);
}

}  // namespace
