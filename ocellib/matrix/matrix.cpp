/*
 * Implements the Matrix buffer handling and products declared in matrix.h, plus determinant and
 * inverse on plain arrays. resize allocates and frees owned buffers when reshaping. The
 * constructors, attach and setValues all go through it, and elementCount validates every shape
 * before calloc. Products are built by product into a temporary owned Matrix, extended by
 * multRight for each further factor, and handed to the receiver through assign. assign moves the
 * buffer between owned matrices and copies when a view is involved. For n above 3, determinant and
 * inverse recurse through owned Matrix minors.
 */
#include "matrix/matrix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Element count of a rows×cols shape, or false for a negative or unrepresentable shape.
bool elementCount(int32_t rows, int32_t cols, size_t& count) {
  if (rows < 0 || cols < 0) return false;
  const size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
  // Dividing the maximum by sizeof(double) and by c, rather than multiplying, keeps the check
  // itself from overflowing and keeps the later byte count for calloc within size_t; c == 0 skips
  // the division and gives zero elements.
  if (c != 0 && r > std::numeric_limits<size_t>::max() / sizeof(double) / c) return false;
  count = r * c;
  return true;
}

// Plain product of A (n×p) and B (p×m) into the packed n×m buffer out.
void product(const Matrix& A, const Matrix& B, double* out) {
  // Reads A and B only through at() and writes only out, so out must not alias a factor; every
  // caller passes a freshly allocated buffer.
  for (int32_t i = 0; i < A.rows; ++i) {
    for (int32_t j = 0; j < B.cols; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < A.cols; ++k) sum += A.at(i, k) * B.at(k, j);
      out[j + i * B.cols] = sum;
    }
  }
}

}  // namespace

Matrix::Matrix(int32_t rows, int32_t cols) { resize(rows, cols, false); }

Matrix::Matrix(int32_t rows, int32_t cols, double* p) { attach(rows, cols, p, false); }

Matrix::~Matrix() {
  // A view leaves caller memory alone; only an owned, non-null buffer is freed.
  if (!external && data != nullptr) std::free(data);
}

bool Matrix::resize(int32_t newRows, int32_t newCols, bool zeroFill) {
  size_t newCount = 0;
  // A negative or oversized shape returns before anything is touched, so buffer and shape stay as
  // they were.
  if (!elementCount(newRows, newCols, newCount)) return false;
  if (!external) {
    if (data != nullptr) {
      size_t oldCount = 0;
      elementCount(rows, cols, oldCount);
      // Equal counts keep the buffer and its row-major contents, e.g. 2×3 reshaped to 3×2 keeps
      // all six values in place.
      if (oldCount != newCount) {
        std::free(data);
        data = nullptr;
      }
    }
    // After a failed calloc the old buffer is already freed, so data is null while rows and cols
    // still hold the old shape; a zero count leaves data null.
    if (data == nullptr && newCount > 0) {
      data = static_cast<double*>(std::calloc(newCount, sizeof(double)));
      if (data == nullptr) return false;
    }
  }
  rows = newRows;
  cols = newCols;
  // zero() reads rows and cols, so the fill must come after the new shape is stored.
  if (zeroFill && data != nullptr) zero();
  return true;
}

bool Matrix::attach(int32_t newRows, int32_t newCols, double* p, bool zeroFill) {
  if (p != nullptr) {
    // With p null nothing is released: the current buffer, owned or viewed, is kept and only
    // reshaped.
    release(true);
    external = true;
    data = p;
  }
  return resize(newRows, newCols, zeroFill);
}

void Matrix::release(bool freeBuffer) {
  // With freeBuffer false the pointer is dropped without freeing, so the caller takes over an
  // owned buffer.
  if (freeBuffer && !external && data != nullptr) std::free(data);
  rows = 0;
  cols = 0;
  data = nullptr;
  external = false;
}

void Matrix::zero() {
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  for (size_t k = 0; k < n; ++k) data[k] = 0.0;
}

void Matrix::scale(double x) {
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  for (size_t k = 0; k < n; ++k) data[k] *= x;
}

void Matrix::divide(double x) {
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  for (size_t k = 0; k < n; ++k) data[k] /= x;
}

bool Matrix::setValues(int32_t newRows, int32_t newCols, const double* v, size_t count) {
  if (!resize(newRows, newCols, false)) return false;
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // Copies min(rows·cols, count) values; e.g. set(2, 2, …) with five values copies four and
  // ignores the fifth.
  for (size_t k = 0; k < n && k < count; ++k) data[k] = v[k];
  return true;
}

void Matrix::setBlock(int32_t row, int32_t col, int32_t blockRows, int32_t blockCols,
                      const double* src) {
  // Unchecked: each block row is one contiguous memcpy of blockCols doubles into row row + r,
  // valid only while the block fits inside the rows and cols.
  for (int32_t r = 0; r < blockRows; ++r) {
    std::memcpy(&at(row + r, col), src + static_cast<size_t>(r) * blockCols,
                static_cast<size_t>(blockCols) * sizeof(double));
  }
}

Matrix& Matrix::assign(Matrix& src) {
  // Without this check the owned path would free the buffer and then adopt the freed pointer.
  if (&src == this) return *this;
  if (external || src.external) {
    if (!external) {
      // An owned receiver gets a buffer of the right size rather than being overrun.
      if (!resize(src.rows, src.cols, false)) return *this;
    }
    rows = src.rows;
    cols = src.cols;
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    // memmove also handles two views over overlapping memory; identical pointers need no copy.
    if (n > 0 && data != src.data) std::memmove(data, src.data, n * sizeof(double));
    return *this;
  }
  // Both owned: the receiver's buffer is freed and src's pointer adopted, so src must be emptied
  // or its destructor would free the same buffer again.
  if (data != nullptr) std::free(data);
  rows = src.rows;
  cols = src.cols;
  data = src.data;
  src.rows = 0;
  src.cols = 0;
  src.data = nullptr;
  return *this;
}

Matrix& Matrix::mult(const Matrix& A, const Matrix& B) {
  if (A.cols != B.rows) {
    std::fprintf(stderr, "Error : Matrix mult() : (%dx%d) * (%dx%d)\n", A.rows, A.cols, B.rows,
                 B.cols);
    return *this;
  }
  // tmp is owned and separate from A, B and the receiver, so a receiver that is also a factor is
  // read completely before being overwritten.
  Matrix tmp(A.rows, B.cols);
  // Null data with a nonzero shape means calloc failed; an empty result legitimately has null
  // data.
  if (tmp.data == nullptr && A.rows > 0 && B.cols > 0) return *this;
  product(A, B, tmp.data);
  return assign(tmp);
}

Matrix& Matrix::mult(const Matrix& A, const Matrix& B, const Matrix& C) {
  if (A.cols != B.rows || B.cols != C.rows) {
    std::fprintf(stderr, "Error : Matrix mult() : (%dx%d) * (%dx%d) * (%dx%d)\n", A.rows, A.cols,
                 B.rows, B.cols, C.rows, C.cols);
    return *this;
  }
  Matrix tmp(A.rows, B.cols);
  if (tmp.data == nullptr && A.rows > 0 && B.cols > 0) return *this;
  product(A, B, tmp.data);
  // A·B is finished before C is applied, so the product associates as (A·B)·C, and the D overload
  // as ((A·B)·C)·D.
  tmp.multRight(C);
  if (tmp.cols != C.cols) return *this;  // allocation failed
  return assign(tmp);
}

Matrix& Matrix::mult(const Matrix& A, const Matrix& B, const Matrix& C, const Matrix& D) {
  if (A.cols != B.rows || B.cols != C.rows || C.cols != D.rows) {
    std::fprintf(stderr, "Error : Matrix mult() : (%dx%d) * (%dx%d) * (%dx%d) * (%dx%d)\n", A.rows,
                 A.cols, B.rows, B.cols, C.rows, C.cols, D.rows, D.cols);
    return *this;
  }
  Matrix tmp(A.rows, B.cols);
  if (tmp.data == nullptr && A.rows > 0 && B.cols > 0) return *this;
  product(A, B, tmp.data);
  tmp.multRight(C);
  tmp.multRight(D);
  if (tmp.cols != D.cols) return *this;  // allocation failed
  return assign(tmp);
}

void Matrix::multTransposed(const Matrix& A, const Matrix& B) {
  // The result is A.cols × B.cols and is written straight into this, which is why this must not be
  // A or B.
  if (!resize(A.cols, B.cols, false)) return;
  for (int32_t i = 0; i < A.cols; ++i) {
    for (int32_t j = 0; j < B.cols; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < A.rows; ++k) sum += A.at(k, i) * B.at(k, j);
      at(i, j) = sum;
    }
  }
}

void Matrix::multRight(const Matrix& B) {
  // A view or a shape mismatch returns with nothing changed, because the result goes into a new
  // buffer that replaces data.
  if (external || cols != B.rows) return;
  size_t n = 0;
  if (!elementCount(rows, B.cols, n)) return;
  double* out = nullptr;
  if (n > 0) {
    out = static_cast<double*>(std::calloc(n, sizeof(double)));
    if (out == nullptr) return;
  }
  // product still reads the old data while filling out, so the old buffer is freed only
  // afterwards.
  product(*this, B, out);
  if (data != nullptr) std::free(data);
  data = out;
  cols = B.cols;
}

double determinant(int n, const double* a) {
  switch (n) {
    case 0:
      return 1.0;
    case 1:
      return a[0];
    case 2:
      return a[0] * a[3] - a[1] * a[2];
    case 3:
      return a[0] * a[4] * a[8] + a[1] * a[5] * a[6] + a[2] * a[3] * a[7] - a[0] * a[5] * a[7] -
             a[1] * a[3] * a[8] - a[2] * a[4] * a[6];
    default:
      break;
  }
  // Expansion along row 0: the minor for column l takes rows 1..n−1 without column l, e.g. for n =
  // 4 and l = 1 from source columns 0, 2, 3. One minor buffer is refilled for each l because each
  // recursive call finishes before the next fill.
  const int m = n - 1;
  Matrix minor(m, m);
  double det = 0.0;
  for (int l = 0; l < n; ++l) {
    if (a[l] == 0.0) continue;
    for (int r = 0; r < m; ++r) {
      const double* src = a + (r + 1) * n;
      for (int c = 0; c < m; ++c) minor.at(r, c) = src[c < l ? c : c + 1];
    }
    const double term = a[l] * determinant(m, minor.data);
    // Signs alternate +, −, +, … across the first row.
    det += (l % 2 == 0) ? term : -term;
  }
  return det;
}

bool inverse(int n, const double* a, double* out, double det) {
  // Only 0.0 triggers computing det; any other passed value is used as given.
  if (det == 0.0) det = determinant(n, a);
  if (det == 0.0) return false;
  switch (n) {
    case 1:
      out[0] = 1.0 / det;
      return true;
    case 2:
      out[0] = a[3] / det;
      out[1] = -a[1] / det;
      out[2] = -a[2] / det;
      out[3] = a[0] / det;
      return true;
    case 3:
      out[0] = (a[4] * a[8] - a[5] * a[7]) / det;
      out[1] = (a[2] * a[7] - a[1] * a[8]) / det;
      out[2] = (a[1] * a[5] - a[2] * a[4]) / det;
      out[3] = (a[5] * a[6] - a[3] * a[8]) / det;
      out[4] = (a[0] * a[8] - a[2] * a[6]) / det;
      out[5] = (a[2] * a[3] - a[0] * a[5]) / det;
      out[6] = (a[3] * a[7] - a[4] * a[6]) / det;
      out[7] = (a[1] * a[6] - a[0] * a[7]) / det;
      out[8] = (a[0] * a[4] - a[1] * a[3]) / det;
      return true;
    default:
      break;
  }
  // n = 1..3 returned above, so only n ≤ 0 gets here; it writes nothing and reports success.
  if (n < 1) return true;
  const int m = n - 1;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // Cofactor of (j, i): a without row j and column i.
      Matrix minor(m, m);
      for (int r = 0, rr = 0; r < n; ++r) {
        if (r == j) continue;
        for (int c = 0, cc = 0; c < n; ++c) {
          if (c == i) continue;
          minor.at(rr, cc++) = a[r * n + c];
        }
        ++rr;
      }
      const double cof = determinant(m, minor.data);
      // Adjugate over det: out(i, j) is the cofactor of (j, i). E.g. for n = 4, out[1] uses a
      // without row 1 and column 0, with sign (−1)^(0+1) = −1.
      out[i * n + j] = ((i + j) % 2 == 0 ? cof : -cof) / det;
    }
  }
  return true;
}
