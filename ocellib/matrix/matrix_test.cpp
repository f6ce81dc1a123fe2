/*
 * Google Test cases for Matrix, determinant and inverse. Product results are compared bitwise
 * against a local reference product that sums from 0.0 in ascending k. A helper copies rows·cols
 * elements out of a matrix for whole-buffer comparisons. Other cases pin down which operations
 * reuse, move, copy into or leave alone a buffer, and that a view never frees caller memory. Most
 * determinant and inverse inputs give results that are exact in double, which is why EXPECT_EQ is
 * used for them.
 */
#include "matrix/matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reference product with the required summation order, for bitwise comparisons.
std::vector<double> product(const std::vector<double>& a, const std::vector<double>& b, int n,
                            int p, int m) {
  std::vector<double> out(n * m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      double s = 0.0;
      // a is n×p and b is p×m, both row-major; out(i, j) sits at i·m + j.
      for (int k = 0; k < p; ++k) s += a[i * p + k] * b[k * m + j];
      out[i * m + j] = s;
    }
  return out;
}

std::vector<double> contents(const Matrix& m) {
  // Copies rows·cols doubles from data; an empty matrix yields an empty vector.
  return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

TEST(Matrix, OwnedResizeKeepsOrderOrZeroFills) {
  Matrix m(2, 3);
  EXPECT_FALSE(m.external);
  EXPECT_EQ(contents(m), std::vector<double>(6, 0.0));
  ASSERT_TRUE(m.set(2, 3, 1, 2, 3, 4, 5, 6));
  double* buffer = m.data;

  // 3×2 has the same six elements as 2×3, so the buffer is reused: at(2, 1) is data[1 + 2·2] =
  // data[5] = 6 and at(1, 0) is data[2] = 3.
  ASSERT_TRUE(m.resize(3, 2, false));
  EXPECT_EQ(m.data, buffer);
  EXPECT_EQ(contents(m), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m.at(2, 1), 6.0);
  EXPECT_EQ(m.at(1, 0), 3.0);

  // Sixteen elements differ from six, so a fresh zero-filled buffer replaces the old contents.
  ASSERT_TRUE(m.resize(4, 4, false));
  EXPECT_EQ(m.rows, 4);
  EXPECT_EQ(contents(m), std::vector<double>(16, 0.0));

  m.release();
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.cols, 0);
  EXPECT_EQ(m.data, nullptr);
  // A negative row count is refused before any allocation.
  EXPECT_FALSE(m.resize(-1, 2, false));
}

TEST(Matrix, ViewWorksOnCallerMemoryAndNeverFreesIt) {
  double p[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 100, 100};
  {
    Matrix v(3, 3, p);
    EXPECT_TRUE(v.external);
    EXPECT_EQ(v.data, p);
    // 1..9 become 0.5..4.5 after ×2 and /4; the three trailing 100s lie outside the 3×3 view and
    // stay untouched.
    v.scale(2);
    v.divide(4);                         // element / 4
    ASSERT_TRUE(v.resize(1, 9, false));  // reshaping a view only relabels
    EXPECT_EQ(v.data, p);
    // at(0, 8) is data[8], the former 4.5, now 5.5; leaving the scope must not free the stack
    // array p.
    v.at(0, 8) += 1.0;
  }
  EXPECT_EQ(std::vector<double>(p, p + 12),
            (std::vector<double>{0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 5.5, 100, 100, 100}));

  // attach with null is a plain resize into an owned buffer.
  Matrix o;
  ASSERT_TRUE(o.attach(2, 2, nullptr, true));
  EXPECT_FALSE(o.external);
  EXPECT_NE(o.data, nullptr);
}

TEST(Matrix, SetBlockAndZero) {
  Matrix m(3, 4);
  const double block[] = {1, 2, 3, 4, 5, 6};
  // Block row 0 lands at data[1·4 + 1] = data[5..7] and block row 1 at data[9..11].
  m.setBlock(1, 1, 2, 3, block);
  EXPECT_EQ(contents(m), (std::vector<double>{0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6}));
  m.zero();
  EXPECT_EQ(contents(m), std::vector<double>(12, 0.0));
}

TEST(Matrix, AssignMovesOwnedBuffersAndCopiesViews) {
  Matrix src(2, 2), dst(5, 5);
  src.set(2, 2, 1, 2, 3, 4);
  double* buffer = src.data;
  // Both owned: dst's 5×5 buffer is freed and src's pointer moves over.
  dst.assign(src);
  EXPECT_EQ(dst.data, buffer);
  EXPECT_EQ(dst.rows, 2);
  EXPECT_EQ(dst.cols, 2);
  EXPECT_EQ(src.data, nullptr);
  EXPECT_EQ(src.rows, 0);
  EXPECT_EQ(src.cols, 0);

  // Owned into a view: copied into the viewed memory, the source keeps its buffer.
  double p[4] = {};
  Matrix view(2, 2, p);
  view.assign(dst);
  EXPECT_EQ(view.data, p);
  EXPECT_EQ(std::vector<double>(p, p + 4), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(dst.data, buffer);

  // A view into a smaller owned matrix: the receiver is given room instead of being overrun.
  double q[6] = {1, 2, 3, 4, 5, 6};
  Matrix qv(2, 3, q);
  Matrix small(1, 1);
  // small owns one element, so holding six requires the resize to 2×3 before the copy.
  small.assign(qv);
  EXPECT_EQ(small.rows, 2);
  EXPECT_EQ(small.cols, 3);
  EXPECT_EQ(contents(small), std::vector<double>(q, q + 6));
  EXPECT_EQ(qv.data, q);
}

TEST(Matrix, ProductsSumFromZeroInAscendingK) {
  // 1e16 + 1 loses the 1, so only the ascending order gives exactly 0.
  Matrix a(1, 3), b(3, 1), r;
  a.set(1, 3, 1e16, 1.0, -1e16);
  b.set(3, 1, 1.0, 1.0, 1.0);
  r.mult(a, b);
  EXPECT_EQ(r.at(0), 0.0);

  Matrix t;
  Matrix at(3, 1);
  at.set(3, 1, 1e16, 1.0, -1e16);
  // at is 3×1, so atᵀ·b is 1×1 and sums the same three products in the same ascending order.
  t.multTransposed(at, b);
  EXPECT_EQ(t.rows, 1);
  EXPECT_EQ(t.cols, 1);
  EXPECT_EQ(t.at(0), 0.0);
}

TEST(Matrix, MultOfTwoThreeAndFourFactorsMatchesReference) {
  const std::vector<double> A = {0.3, -1.7, 2.2, 4.1, 0.9, -0.6};   // 2x3
  const std::vector<double> B = {1.1, 0.2, -3.3, 0.7, 5.5, -0.4};   // 3x2
  const std::vector<double> C = {0.25, -1.5, 3.75, 0.125};          // 2x2
  const std::vector<double> D = {2.0, -0.3, 0.7, 1.9, 0.01, -2.5};  // 2x3
  Matrix a(2, 3), b(3, 2), c(2, 2), d(2, 3);
  a.setBlock(0, 0, 2, 3, A.data());
  b.setBlock(0, 0, 3, 2, B.data());
  c.setBlock(0, 0, 2, 2, C.data());
  d.setBlock(0, 0, 2, 3, D.data());

  // Chained left to right to match mult's association (A·B)·C, then ·D; the shapes are 2×2, 2×2
  // and 2×3.
  const auto ab = product(A, B, 2, 3, 2);
  const auto abc = product(ab, C, 2, 2, 2);
  const auto abcd = product(abc, D, 2, 2, 3);
  Matrix r;
  r.mult(a, b);
  EXPECT_EQ(contents(r), ab);
  // r is owned, so each call moves the temporary's result buffer into it, replacing the previous
  // result.
  r.mult(a, b, c);
  EXPECT_EQ(contents(r), abc);
  r.mult(a, b, c, d);
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.cols, 3);
  EXPECT_EQ(contents(r), abcd);
}

TEST(Matrix, MultIntoAliasedViewReceiver) {
  // H <- T2 * H * T1 with H a view over caller memory, as the homography normalisation does.
  const std::vector<double> T2 = {2, 0, -1, 0, 2, 3, 0, 0, 1};
  const std::vector<double> T1 = {0.5, 0, 4, 0, 0.25, -2, 0, 0, 1};
  double h[9] = {1.5, 0.2, -7, 0.1, 0.9, 3, 0.001, -0.002, 1};
  const std::vector<double> H(h, h + 9);
  // The expected value is (T2·H)·T1, the association mult uses.
  const auto expected = product(product(T2, H, 3, 3, 3), T1, 3, 3, 3);

  Matrix t2(3, 3), t1(3, 3);
  t2.setBlock(0, 0, 3, 3, T2.data());
  t1.setBlock(0, 0, 3, 3, T1.data());
  Matrix hv(3, 3, h);
  // hv is both receiver and middle factor: the temporary reads all of h before assign copies the
  // result back into h, because hv is a view.
  hv.mult(t2, hv, t1);
  EXPECT_EQ(hv.data, h);
  EXPECT_TRUE(hv.external);
  EXPECT_EQ(std::vector<double>(h, h + 9), expected);

  // An owned receiver that is a factor of a two-factor product.
  Matrix o(3, 3);
  o.setBlock(0, 0, 3, 3, H.data());
  // o is both receiver and first factor; the owned temporary's buffer moves into o.
  o.mult(o, t1);
  EXPECT_EQ(contents(o), product(H, T1, 3, 3, 3));
}

TEST(Matrix, MultShapeMismatchReportsAndKeepsReceiver) {
  Matrix a(2, 3), b(2, 3), c(3, 3), d(4, 1);
  struct Case {
    int factors;
    const char* message;
  };
  const Case cases[] = {
      {2, "Error : Matrix mult() : (2x3) * (2x3)\n"},
      {3, "Error : Matrix mult() : (2x3) * (2x3) * (3x3)\n"},
      {4, "Error : Matrix mult() : (2x3) * (3x3) * (3x3) * (4x1)\n"},
  };
  // Each case fails only at its last pair. With four factors, a·c and c·c fit but c (3×3) against
  // d (4×1) does not, and the receiver must keep its buffer and values.
  for (const Case& k : cases) {
    Matrix r(2, 2);
    r.set(2, 2, 1, 2, 3, 4);
    double* buffer = r.data;
    testing::internal::CaptureStderr();
    if (k.factors == 2) r.mult(a, b);
    if (k.factors == 3) r.mult(a, b, c);
    if (k.factors == 4) r.mult(a, c, c, d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
    EXPECT_EQ(r.data, buffer);
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(r.cols, 2);
    EXPECT_EQ(contents(r), (std::vector<double>{1, 2, 3, 4}));
  }
}

TEST(Determinant, ClosedFormsAndLaplace) {
  struct Case {
    int n;
    std::vector<double> a;
    double det;
  };
  // Integer inputs keep every step exact: 3·6 − 8·4 = −14; the 4×4 with a zero first row skips
  // every term and gives 0; the 5×5 upper bidiagonal gives 2·3·4·5·6 = 720.
  const Case cases[] = {
      {1, {-3.5}, -3.5},
      {2, {3, 8, 4, 6}, -14},
      {3, {6, 1, 1, 4, -2, 5, 2, 8, 7}, -306},
      {4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 1},
      {4, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3}, 0},
      {4, {1, 0, 2, -1, 3, 0, 0, 5, 2, 1, 4, -3, 1, 0, 5, 0}, 30},
      {5, {2, 1, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 5, 1, 0, 0, 0, 0, 6}, 720},
  };
  for (const Case& c : cases) EXPECT_EQ(determinant(c.n, c.a.data()), c.det) << "n=" << c.n;
}

TEST(Inverse, ExactSingularAndCallerDeterminant) {
  const double singular[9] = {1, 2, 3, 2, 4, 6, 1, 0, 1};
  double out[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
  // Row 2 is twice row 1, so the determinant is 0 and out keeps its 7s.
  EXPECT_FALSE(inverse(3, singular, out));
  EXPECT_EQ(std::vector<double>(out, out + 9), std::vector<double>(9, 7.0));

  const double diag[9] = {2, 0, 0, 0, 4, 0, 0, 0, 8};
  // det = 2·4·8 = 64, and out[0] = (4·8 − 0)/64 = 0.5.
  ASSERT_TRUE(inverse(3, diag, out));
  EXPECT_EQ(std::vector<double>(out, out + 9),
            (std::vector<double>{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}));

  // A caller-supplied determinant is used unchecked: twice the true value halves the result.
  ASSERT_TRUE(inverse(3, diag, out, 128.0));
  // out[0] = (4·8)/128 and out[8] = (2·4)/128.
  EXPECT_EQ(out[0], 0.25);
  EXPECT_EQ(out[8], 0.0625);

  const double two[4] = {4, 7, 2, 6};
  // det = 4·6 − 7·2 = 10, so out is {6, −7, −2, 4}/10; decimal results need EXPECT_DOUBLE_EQ.
  ASSERT_TRUE(inverse(2, two, out));
  EXPECT_DOUBLE_EQ(out[0], 0.6);
  EXPECT_DOUBLE_EQ(out[1], -0.7);
  EXPECT_DOUBLE_EQ(out[2], -0.2);
  EXPECT_DOUBLE_EQ(out[3], 0.4);
}

TEST(Inverse, FourByFourByAdjugate) {
  const std::vector<double> a = {1, 0, 2, -1, 3, 0, 0, 5, 2, 1, 4, -3, 1, 0, 5, 0};
  double out[16];
  // n = 4 takes the cofactor path; a·out is not exact, so it is checked against the identity
  // within 1e-12.
  ASSERT_TRUE(inverse(4, a.data(), out));
  const auto id = product(a, std::vector<double>(out, out + 16), 4, 4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(id[i * 4 + j], i == j ? 1.0 : 0.0, 1e-12);
}

}  // namespace
