// Small dense row-major matrices of doubles for the geometry code, plus the exact determinant and
// inverse on plain n×n arrays.
//
// Ownership: a Matrix either owns its element buffer (allocated zero-filled with calloc, freed
// with free) or is a view (`external` true) on memory that belongs to the caller; a view never
// allocates, reallocates or frees, and the caller guarantees that the viewed memory holds
// rows·cols doubles. Matrices are not copied: results move between matrices with `assign`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

class Matrix {
 public:
  int32_t rows = 0;
  int32_t cols = 0;
  double* data = nullptr;  // row-major: element (i, j) is data[i * cols + j]
  bool external = false;   // true when `data` is caller memory

  // Empty matrix.
  Matrix() = default;
  // Owned, zero-filled rows×cols matrix.
  Matrix(int32_t rows, int32_t cols);
  // View of rows×cols doubles at p (p null: an owned zero-filled matrix).
  Matrix(int32_t rows, int32_t cols, double* p);
  ~Matrix();

  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  // Reshapes. An owned buffer is reallocated (zero-filled) only when the element count changes,
  // otherwise reused with its contents; a view only changes rows and cols. With zero true all
  // elements are set to 0.0. Returns false (no buffer left, shape unchanged) when allocation fails.
  bool resize(int32_t rows, int32_t cols, bool zero);
  // Makes this a view on p (releasing what it had), then resizes; p null acts as resize.
  bool attach(int32_t rows, int32_t cols, double* p, bool zero);
  // Frees an owned buffer when freeBuffer is true, then leaves the matrix empty.
  void release(bool freeBuffer = true);

  // Element access, unchecked.
  double& at(int32_t i, int32_t j) { return data[j + i * cols]; }
  double at(int32_t i, int32_t j) const { return data[j + i * cols]; }
  double& at(int32_t k) { return data[k]; }
  double at(int32_t k) const { return data[k]; }

  void zero();
  void scale(double x);
  void divide(double x);  // element / x, not element * (1 / x)

  // Reshapes to rows×cols (no zero fill) and stores the values in row-major order. Callers pass
  // rows·cols values; surplus values are ignored and missing ones leave the elements as they were.
  template <typename... Values>
  bool set(int32_t rows, int32_t cols, Values... values) {
    static_assert((std::is_arithmetic_v<Values> && ...), "Matrix::set takes numbers");
    const double v[] = {0.0, static_cast<double>(values)...};
    return setValues(rows, cols, v + 1, sizeof...(Values));
  }

  // Copies a packed blockRows×blockCols block into this matrix at (row, col); the block must fit.
  void setBlock(int32_t row, int32_t col, int32_t blockRows, int32_t blockCols, const double* src);

  // Takes src's shape. Between two owned matrices the buffer moves and src becomes empty; if
  // either is a view the elements are copied and src is left untouched (an owned receiver is
  // resized to hold them, a view receiver must already hold them).
  Matrix& assign(Matrix& src);

  // Products, each element summed from 0.0 over k ascending. The product is built in a temporary
  // first, so the receiver may be one of the factors and may be a view. On a shape mismatch the
  // error line goes to stderr and the receiver is left unchanged.
  Matrix& mult(const Matrix& A, const Matrix& B);
  Matrix& mult(const Matrix& A, const Matrix& B, const Matrix& C);
  Matrix& mult(const Matrix& A, const Matrix& B, const Matrix& C, const Matrix& D);
  // this ← Aᵀ·B; the caller guarantees A.rows == B.rows and that this is neither A nor B.
  void multTransposed(const Matrix& A, const Matrix& B);
  // this ← this·B for an owned matrix; unchanged if the new buffer cannot be allocated.
  void multRight(const Matrix& B);

 private:
  bool setValues(int32_t rows, int32_t cols, const double* v, size_t count);
};

// Determinant of the row-major n×n array a: closed forms up to n = 3, Laplace expansion along the
// first row above (zero entries skip their minor). n = 0 gives 1.0.
double determinant(int n, const double* a);

// Writes the inverse of the n×n array a into out (distinct from a). det is a precomputed
// determinant, or 0.0 to compute it. Returns false, out untouched, when det is exactly 0.0.
bool inverse(int n, const double* a, double* out, double det = 0.0);
