#include "matrix/svd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "matrix/matrix.h"

namespace {

// Checks A = U·diag(s)·Vᵀ, UᵀU = I, VᵀV = I and s non-increasing and non-negative.
void expectDecomposes(int m, int n, const std::vector<double>& a) {
  std::vector<double> U(m * n), s(n), V(n * n);
  svd(m, n, a.data(), U.data(), s.data(), V.data(), false);
  for (int i = 0; i + 1 < n; ++i) EXPECT_GE(s[i], s[i + 1]);
  EXPECT_GE(s[n - 1], 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) sum += U[i * n + k] * s[k] * V[j * n + k];
      EXPECT_NEAR(sum, a[i * n + j], 1e-12) << m << "x" << n << " at " << i << "," << j;
    }
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      double vv = 0.0;
      for (int k = 0; k < n; ++k) vv += V[k * n + p] * V[k * n + q];
      EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, 1e-12);
      // Columns of U belonging to zero singular values may be zero when m < n.
      if (m >= n) {
        double uu = 0.0;
        for (int k = 0; k < m; ++k) uu += U[k * n + p] * U[k * n + q];
        EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, 1e-12);
      }
    }
}

TEST(Svd, ReconstructsInputOfVariousShapes) {
  expectDecomposes(2, 2, {1, 0, 0, 1});
  expectDecomposes(2, 2, {0.3, -2.0, 4.5, 1.25});
  expectDecomposes(2, 2, {1, 2, 2, 4});  // rank one
  expectDecomposes(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 10, -1, 0.5, 2});
  expectDecomposes(6, 2, {1, 0, 0, 1, 1, 1, 2, -1, 0.5, 3, -2, 0.25});
  // Fewer rows than columns is padded rather than handed to JAMA as is.
  expectDecomposes(2, 3, {1, 2, 3, 4, 5, 6});
}

TEST(Svd, IdentityAndInputUntouched) {
  const std::vector<double> a = {1, 0, 0, 1};
  std::vector<double> U(4), s(2), V(4);
  svd(2, 2, a.data(), U.data(), s.data(), V.data(), false);
  EXPECT_EQ(s, (std::vector<double>{1, 1}));
  EXPECT_EQ(a, (std::vector<double>{1, 0, 0, 1}));
}

TEST(Svd, MatrixFormReshapesAndFullSIsDiagonal) {
  Matrix A(3, 2), U(1, 1), S, V(7, 7);
  A.set(3, 2, 3.0, 1.0, 1.0, 3.0, 0.5, -2.0);
  S.set(1, 4, 9.0, 9.0, 9.0, 9.0);  // stale values must not survive off the diagonal
  svd(A, U, S, V, true);
  EXPECT_EQ(U.rows, 3);
  EXPECT_EQ(U.cols, 2);
  EXPECT_EQ(V.rows, 2);
  EXPECT_EQ(V.cols, 2);
  ASSERT_EQ(S.rows, 2);
  ASSERT_EQ(S.cols, 2);
  EXPECT_EQ(S.at(0, 1), 0.0);
  EXPECT_EQ(S.at(1, 0), 0.0);
  EXPECT_GE(S.at(0, 0), S.at(1, 1));

  Matrix s;
  svd(A, U, s, V, false);
  EXPECT_EQ(s.rows, 2);
  EXPECT_EQ(s.cols, 1);
  EXPECT_EQ(s.at(0), S.at(0, 0));
  EXPECT_EQ(s.at(1), S.at(1, 1));
}

TEST(SolveBySvd, SquareSystemGivesInverseTimesB) {
  const double a[9] = {4, -2, 1, -2, 4, -2, 1, -2, 4};
  const double truth[3] = {1.5, -0.25, 2.0};
  double b[3], x[3] = {};
  for (int i = 0; i < 3; ++i)
    b[i] = a[i * 3] * truth[0] + a[i * 3 + 1] * truth[1] + a[i * 3 + 2] * truth[2];
  EXPECT_TRUE(solveBySVD(3, 3, a, x, b));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], truth[i], 1e-14);
}

TEST(SolveBySvd, ConsistentOverdeterminedHomographySystem) {
  // Rows of the 8-unknown homography system for 6 point pairs under a known H (h8 = 1).
  const double h[8] = {1.2, 0.1, 15.0, -0.05, 0.9, -7.5, 1e-4, -2e-4};
  const double pts[6][2] = {{0, 0}, {100, 0}, {100, 80}, {0, 80}, {37, 12}, {64, 55}};
  Matrix A(12, 8), b(12, 1), x;
  for (int k = 0; k < 6; ++k) {
    const double X = pts[k][0], Y = pts[k][1];
    const double w = h[6] * X + h[7] * Y + 1.0;
    const double u = (h[0] * X + h[1] * Y + h[2]) / w;
    const double v = (h[3] * X + h[4] * Y + h[5]) / w;
    const double r0[8] = {X, Y, 1, 0, 0, 0, -u * X, -u * Y};
    const double r1[8] = {0, 0, 0, X, Y, 1, -v * X, -v * Y};
    A.setBlock(2 * k, 0, 1, 8, r0);
    A.setBlock(2 * k + 1, 0, 1, 8, r1);
    b.at(2 * k) = u;
    b.at(2 * k + 1) = v;
  }
  EXPECT_TRUE(solveBySVD(A, x, b));
  ASSERT_EQ(x.rows, 8);
  ASSERT_EQ(x.cols, 1);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(x.at(i), h[i], 1e-9 * (std::fabs(h[i]) + 1e-3)) << i;
}

TEST(SolveBySvd, ZeroColumnGivesZeroForItsVariable) {
  // 8x8 diagonal-dominant system with column 5 all zero; row 5 asks for an impossible 3.
  Matrix A(8, 8), b(8, 1);
  double x[8];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) A.at(i, j) = (i == j) ? 4.0 + i : 0.5 / (1 + i + j);
    b.at(i) = 1.0 + i;
  }
  for (int i = 0; i < 8; ++i) A.at(i, 5) = 0.0;
  Matrix xv(8, 1, x);
  EXPECT_TRUE(solveBySVD(A, xv, b));
  EXPECT_EQ(xv.data, x);
  EXPECT_NEAR(x[5], 0.0, 1e-14);
  // The others satisfy the normal equations Aᵀ(A·x − b) = 0.
  for (int j = 0; j < 8; ++j) {
    if (j == 5) continue;
    double g = 0.0;
    for (int i = 0; i < 8; ++i) {
      double r = -b.at(i);
      for (int k = 0; k < 8; ++k) r += A.at(i, k) * x[k];
      g += A.at(i, j) * r;
    }
    EXPECT_NEAR(g, 0.0, 1e-12) << j;
  }
}

TEST(SolveBySvd, ToleranceIsTwoToMinus51TimesSumOfSingularValues) {
  // Four unit singular values make the cut 4·2⁻⁵¹ = 2⁻⁴⁹: a value 2⁻⁵⁰ is cut although it is far
  // above 2⁻⁵¹ times the largest one; 2⁻⁴⁷ is kept.
  struct Case {
    double small;
    double expected;
  };
  const Case cases[] = {{std::ldexp(1.0, -50), 0.0}, {std::ldexp(1.0, -47), std::ldexp(1.0, 47)}};
  for (const Case& c : cases) {
    const double a[25] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,      1,
                          0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, c.small};
    const double b[5] = {1, 1, 1, 1, 1};
    double x[5];
    solveBySVD(5, 5, a, x, b);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(x[i], 1.0);
    EXPECT_DOUBLE_EQ(x[4], c.expected);
  }
}

TEST(SolveBySvd, AllZeroSystemGivesZero) {
  const double a[6] = {};
  const double b[3] = {1, 2, 3};
  double x[2] = {5, 5};
  EXPECT_TRUE(solveBySVD(3, 2, a, x, b));
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[1], 0.0);
}

// Input the decomposition cannot take is refused at once: its iteration never ended on these.
TEST(Svd, RefusesNonFiniteAndOverflowingInput) {
  const double nan = std::nan(""), inf = INFINITY;
  const double bad[] = {nan, inf, -inf, 1.7e308, -1e151};
  for (double v : bad) {
    SCOPED_TRACE(v);
    const double a[9] = {v, 1, 2, 3, 4, 5, 6, 7, 8};
    double U[9], S[9], V[9];
    EXPECT_FALSE(svd(3, 3, a, U, S, V, true));
    for (int k = 0; k < 9; ++k) {
      EXPECT_TRUE(std::isnan(U[k]));
      EXPECT_TRUE(std::isnan(S[k]));
      EXPECT_TRUE(std::isnan(V[k]));
    }
    double x[3] = {1, 1, 1};
    const double b[3] = {1, 2, 3};
    EXPECT_FALSE(solveBySVD(3, 3, a, x, b));
    for (double xi : x) EXPECT_TRUE(std::isnan(xi));
    // A usable system with a bad right-hand side.
    const double good[9] = {2, 0, 0, 0, 4, 0, 0, 0, 8};
    const double badB[3] = {1, v, 3};
    if (!std::isfinite(v)) {
      EXPECT_FALSE(solveBySVD(3, 3, good, x, badB));
    }
  }
  // The limit itself is accepted.
  const double a[4] = {kSvdInputLimit, 0, 0, 1};
  double U[4], S[2], V[4];
  EXPECT_TRUE(svd(2, 2, a, U, S, V, false));
  EXPECT_EQ(S[0], kSvdInputLimit);
}

TEST(InvertGaussJordan, FixedPivotThreshold) {
  struct Case {
    std::vector<double> a;
    bool ok;
  };
  const Case cases[] = {
      {{1e-6, 0, 0, 0, 1, 0, 0, 0, 1}, false},  // invertible, but the pivot is below 1e-5
      {{1, 2, 3, 2, 4, 6, 1, 0, 1}, false},     // singular
      {{2, 0, 0, 0, 4, 0, 0, 0, 8}, true},
  };
  for (const Case& c : cases) {
    std::vector<double> w = c.a;
    EXPECT_EQ(invertGaussJordan(3, w.data()), c.ok);
  }
  std::vector<double> d = {2, 0, 0, 0, 4, 0, 0, 0, 8};
  ASSERT_TRUE(invertGaussJordan(3, d.data()));
  EXPECT_EQ(d, (std::vector<double>{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}));
}

TEST(InvertGaussJordan, WithOutputLeavesInputAndInverts) {
  // Needs row interchanges: the largest entries are off the diagonal.
  std::vector<double> a = {0, 2, 1, 9, 3, 0, 1, 1, 7, 4, 0, 5, 0.5, 6, 2, 1};
  const std::vector<double> original = a;
  std::vector<double> inv(16);
  ASSERT_TRUE(invertGaussJordan(4, a.data(), inv.data()));
  EXPECT_EQ(a, original);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * inv[k * 4 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
}

}  // namespace
