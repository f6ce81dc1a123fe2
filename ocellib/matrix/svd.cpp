/*
 * Wraps JAMA's SVD for row-major arrays and Matrix objects, and builds a least-squares solver and
 * a Gauss-Jordan inverse on top of it. The array svd screens the input, pads short inputs with
 * zero rows, and copies U, the singular values and V out of the TNT arrays. The Matrix svd shapes
 * its outputs and forwards to the array form. solveBySVD decomposes A, forms Uᵀb, scales it by the
 * kept singular values and maps back through V. Its array form wraps the arrays as views, so the
 * solution lands in place.
 */
#include "matrix/svd.h"

#include <jama/jama_svd.h>
#include <tnt/tnt_array1d.h>
#include <tnt/tnt_array2d.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "matrix/matrix.h"

namespace {

bool usable(const double* a, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (!(std::fabs(a[k]) <= kSvdInputLimit)) return false;  // also NaN
  }
  return true;
}

}  // namespace

bool svd(int m, int n, const double* a, double* U, double* S, double* V, bool fullS) {
  // n ≤ 0 reports success without writing any output.
  if (n <= 0) return true;
  if (!usable(a, m > 0 ? static_cast<size_t>(m) * n : 0)) {
    const double nan = std::nan("");
    std::fill(U, U + (m > 0 ? static_cast<size_t>(m) * n : 0), nan);
    // S holds n·n values with fullS, otherwise n.
    std::fill(S, S + (fullS ? static_cast<size_t>(n) * n : n), nan);
    std::fill(V, V + static_cast<size_t>(n) * n, nan);
    return false;
  }
  // JAMA's decomposition requires m >= n; fewer rows are padded with zeros, which adds only zero
  // singular values and leaves the first m rows of U valid.
  const int rows = m < n ? n : m;
  std::vector<double> padded;
  double* input = const_cast<double*>(a);  // JAMA copies its argument before working on it
  if (m < n) {
    padded.assign(static_cast<size_t>(rows) * n, 0.0);
    if (m > 0) std::memcpy(padded.data(), a, sizeof(double) * m * n);
    input = padded.data();
  }
  const TNT::Array2D<double> A(rows, n, input);
  JAMA::SVD<double> dec(A);
  TNT::Array2D<double> u, v;
  TNT::Array1D<double> s;
  dec.getU(u);
  dec.getV(v);
  dec.getSingularValues(s);
  // Only the first m rows of u are copied; the padded rows belong to no output.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) U[i * n + j] = u[i][j];
  if (fullS) {
    // Every element is zeroed first, so values left over in S do not survive off the diagonal.
    for (int k = 0; k < n * n; ++k) S[k] = 0.0;
    for (int i = 0; i < n; ++i) S[i * n + i] = s[i];
  } else {
    for (int i = 0; i < n; ++i) S[i] = s[i];
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) V[i * n + j] = v[i][j];
  return true;
}

bool svd(const Matrix& A, Matrix& U, Matrix& S, Matrix& V, bool fullS) {
  const int m = A.rows, n = A.cols;
  if (!U.resize(m, n, false) || !S.resize(n, fullS ? n : 1, false) || !V.resize(n, n, false))
    return false;
  return svd(m, n, A.data, U.data, S.data, V.data, fullS);
}

bool solveBySVD(const Matrix& A, Matrix& x, const Matrix& b) {
  const int n = A.cols;
  // x is shaped first so the NaN fill below has n elements; for a view x this only relabels.
  x.resize(n, 1, false);
  Matrix U, s, V;
  bool finiteB = true;
  for (int i = 0; i < b.rows * b.cols; ++i) finiteB = finiteB && std::isfinite(b.data[i]);
  if (!svd(A, U, s, V, false) || !finiteB) {
    for (int i = 0; i < n; ++i) x.at(i) = std::nan("");
    return false;
  }
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += s.at(i);
  const double tolerance = sum * 4.440892098500626e-16;
  Matrix c;
  c.multTransposed(U, b);
  // c = Uᵀb holds n values; each is divided by its singular value or zeroed at or below the
  // tolerance, so a zero singular value never divides. With all singular values zero, the
  // tolerance is 0 and every entry is cut, giving x = 0.
  for (int i = 0; i < n; ++i) {
    if (s.at(i) > tolerance)
      c.at(i) = c.at(i) * (1.0 / s.at(i));
    else
      c.at(i) = 0.0;
  }
  // x = V·c; a view x receives the values in its own memory through mult's temporary and assign.
  x.mult(V, c);
  return true;
}

bool solveBySVD(int m, int n, const double* a, double* x, const double* b) {
  // The const_casts only let const arrays be wrapped as views; A and B are only read.
  const Matrix A(m, n, const_cast<double*>(a));
  Matrix X(n, 1, x);
  const Matrix B(m, 1, const_cast<double*>(b));
  return solveBySVD(A, X, B);
}

bool invertGaussJordan(int n, double* a, double* out) {
  // n = 0 succeeds trivially and a negative n fails.
  if (n <= 0) return n == 0;
  double* w = a;
  if (out != nullptr) {
    std::memcpy(out, a, sizeof(double) * n * n);
    w = out;
  }
  std::vector<int> ipiv(n, 0), rowOf(n, 0), colOf(n, 0);
  int prow = 0, pcol = 0;
  // Each pass picks the largest magnitude among rows and columns not yet pivoted. ipiv counts
  // pivots per column, and a count above 1 stops with false.
  for (int i = 0; i < n; ++i) {
    double big = 0.0;
    for (int j = 0; j < n; ++j) {
      if (ipiv[j] == 1) continue;
      for (int k = 0; k < n; ++k) {
        if (ipiv[k] == 0) {
          if (std::fabs(w[j * n + k]) >= big) {
            big = std::fabs(w[j * n + k]);
            prow = j;
            pcol = k;
          }
        } else if (ipiv[k] > 1) {
          return false;
        }
      }
    }
    ++ipiv[pcol];
    // Swapping rows prow and pcol puts the pivot on the diagonal; rowOf and colOf record the swap
    // for the final unscrambling.
    if (prow != pcol) {
      for (int l = 0; l < n; ++l) std::swap(w[prow * n + l], w[pcol * n + l]);
    }
    rowOf[i] = prow;
    colOf[i] = pcol;
    double* pivotRow = w + pcol * n;
    if (std::fabs(pivotRow[pcol]) < 1e-5) return false;
    const double p = 1.0 / pivotRow[pcol];
    // Setting the pivot to 1 before scaling leaves 1/pivot in its place, so the inverse builds up
    // in w without a separate identity. The elimination below does the same by zeroing row[pcol]
    // before subtracting.
    pivotRow[pcol] = 1.0;
    for (int l = 0; l < n; ++l) pivotRow[l] *= p;
    for (int r = 0; r < n; ++r) {
      if (r == pcol) continue;
      double* row = w + r * n;
      const double d = row[pcol];
      row[pcol] = 0.0;
      for (int l = 0; l < n; ++l) row[l] -= pivotRow[l] * d;
    }
  }
  // Each row swap becomes a column swap of the inverse, undone in reverse order.
  for (int i = n - 1; i >= 0; --i) {
    if (rowOf[i] == colOf[i]) continue;
    for (int r = 0; r < n; ++r) std::swap(w[r * n + rowOf[i]], w[r * n + colOf[i]]);
  }
  return true;
}
