// Plane-to-plane homography: nine doubles h0…h8 (row-major, h8 = 1.0 after a successful
// estimation), either the record's own storage or nine doubles of the caller.
#pragma once

#include "matrix/matrix.h"

class Homography {
 public:
  double* H;    // own storage or the caller's nine doubles
  Matrix view;  // 3×3 view on H for the products of the estimation

  // Own storage, all zero until an estimation fills it.
  Homography();
  // Works directly on the caller's nine doubles; estimations write there.
  explicit Homography(double* h);
  Homography(const Homography&) = delete;
  Homography& operator=(const Homography&) = delete;

  // (x, y) → (h0·x + h1·y + h2, h3·x + h4·y + h5) / (h6·x + h7·y + h8); no test of the divisor.
  void mapPoint(double x, double y, double* xOut, double* yOut) const;
  void mapPoint(const double* in, double* out) const;

  // Least-squares fit of H carrying column i of P (reference, 2×N) onto column i of Q (scene),
  // normalised with the statistics of the first 20 points of each set. Returns false, H
  // untouched, when a set has fewer than 2 rows, the column counts differ, N < 4, a point is not
  // finite, the first 20 points of a set coincide (no spread to normalise by), or the fit is
  // not finite.
  bool estimate(const Matrix& P, const Matrix& Q);

  // Maps the square (0,0) (100,0) (100,100) (0,100) and requires every turn to keep its sign:
  // folded, mirrored, degenerate or non-finite images fail.
  bool isPlausible() const;

  // Centroid (cx, cy) and scale s = 1.414213 / mean distance to it over the first min(N, 20)
  // points of P, and T = [s 0 −s·cx; 0 s −s·cy; 0 0 1] or, with inverse, its exact inverse.
  // Returns false, writing nothing, when P has fewer than 2 rows or no column, or when those
  // points coincide or are not finite (no finite scale).
  static bool normalisation(const Matrix& P, bool inverse, double& cx, double& cy, double& s,
                            Matrix& T);

 private:
  double own_[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};
