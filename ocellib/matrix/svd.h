// Singular value decomposition (JAMA on TNT arrays) and the linear solvers built on it.
// All arrays are row-major doubles owned by the caller; nothing keeps state between calls.
#pragma once

class Matrix;

// A = U·diag(s)·Vᵀ of the m×n array a (not modified). U receives m·n doubles (left singular
// vectors as columns), S the n singular values in non-increasing order (or, with fullS, an n×n
// diagonal matrix), V the n×n right singular vectors as columns. Order and signs are JAMA's.
// m < n is accepted: the input is padded with zero rows and U cut back to its m rows.
// Returns false, with every output element NaN, when an input element is not finite or exceeds
// kSvdInputLimit in magnitude: the decomposition's iteration never ends once its norms overflow.
bool svd(int m, int n, const double* a, double* U, double* S, double* V, bool fullS);

// Matrix form: reshapes U (m×n), S (n×n with fullS, else n×1) and V (n×n), then decomposes A.
bool svd(const Matrix& A, Matrix& U, Matrix& S, Matrix& V, bool fullS);

// Largest magnitude `svd` accepts; far above any geometry of the system, far below overflow.
constexpr double kSvdInputLimit = 1e150;

// Least-squares solution x (n×1) of A·x = b through the SVD; singular values not above
// 2⁻⁵¹·Σs are cut. A rank-deficient A gives the minimum-norm solution of the kept directions.
// Returns false, with x all NaN, when `svd` refuses A or b holds a value that is not finite.
// A view x receives the solution in its memory.
bool solveBySVD(const Matrix& A, Matrix& x, const Matrix& b);

// Array form: a is m×n, b has m doubles, the solution lands in the n doubles at x.
bool solveBySVD(int m, int n, const double* a, double* x, const double* b);

// Gauss-Jordan inversion with full pivoting of the n×n array a. With out given, a is copied there
// and left untouched; with out null, a is inverted in place. Returns false when a column would be
// pivoted twice or a pivot is below 1e-5 in magnitude; the working array is then garbage.
bool invertGaussJordan(int n, double* a, double* out = nullptr);
