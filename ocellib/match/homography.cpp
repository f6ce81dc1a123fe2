/*
 * Fits a 3×3 plane homography to point pairs, maps points through it, and checks that it keeps a
 * square's orientation. estimate() normalises each point set through normalisation(), solves the
 * normalised linear system with solveBySVD, and converts the result back to raw coordinates. It
 * writes the nine doubles into H only once all of them are finite. mapPoint() and isPlausible()
 * read H as it stands, which is zeros or the caller's doubles until an estimation succeeds.
 */
#include "match/homography.h"

#include <cmath>

#include "matrix/svd.h"

Homography::Homography() : H(own_), view(3, 3, own_) {}

Homography::Homography(double* h) : H(h), view(3, 3, h) {}

void Homography::mapPoint(double x, double y, double* xOut, double* yOut) const {
  const double w = H[6] * x + H[7] * y + H[8];
  *xOut = (H[0] * x + H[1] * y + H[2]) / w;
  *yOut = (H[3] * x + H[4] * y + H[5]) / w;
}

void Homography::mapPoint(const double* in, double* out) const {
  const double x = in[0], y = in[1];  // in and out may be the same two doubles
  mapPoint(x, y, &out[0], &out[1]);
}

bool Homography::normalisation(const Matrix& P, bool inverse, double& cx, double& cy, double& s,
                               Matrix& T) {
  if (P.rows < 2 || P.cols < 1) return false;
  // Only the first 20 columns feed the centroid and spread, while estimate() still uses every
  // column in its fit.
  const int n = P.cols < 20 ? P.cols : 20;
  double sx = 0.0, sy = 0.0;
  for (int i = 0; i < n; ++i) {
    sx += P.at(0, i);
    sy += P.at(1, i);
  }
  const double mx = sx / n, my = sy / n;
  double sd = 0.0;
  for (int i = 0; i < n; ++i) {
    const double dx = P.at(0, i) - mx, dy = P.at(1, i) - my;
    sd += std::sqrt(dy * dy + dx * dx);
  }
  // Coincident points have no spread to normalise by; non-finite ones no centroid.
  if (!(sd > 0.0) || !std::isfinite(sd) || !std::isfinite(mx) || !std::isfinite(my)) return false;
  // The scale makes the mean distance from the centroid 1.414213. For example, a mean distance of
  // 10 gives s ≈ 0.1414.
  const double scale = 1.414213 / (sd / n);
  if (!std::isfinite(scale)) return false;
  cx = mx;
  cy = my;
  s = scale;
  if (inverse)
    T.set(3, 3, 1.0 / scale, 0.0, mx, 0.0, 1.0 / scale, my, 0.0, 0.0, 1.0);
  else
    T.set(3, 3, scale, 0.0, -scale * mx, 0.0, scale, -scale * my, 0.0, 0.0, 1.0);
  return true;
}

bool Homography::estimate(const Matrix& P, const Matrix& Q) {
  if (P.rows < 2 || Q.rows < 2 || P.cols != Q.cols) return false;
  const int n = P.cols;
  // Fewer than four pairs leave the eight unknowns undetermined.
  if (n < 4) return false;

  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(P.at(0, i)) || !std::isfinite(P.at(1, i)) || !std::isfinite(Q.at(0, i)) ||
        !std::isfinite(Q.at(1, i)))
      return false;
  }
  double cxa, cya, sa, cxb, cyb, sb;
  Matrix Ta, Tbi;
  if (!normalisation(P, false, cxa, cya, sa, Ta) || !normalisation(Q, true, cxb, cyb, sb, Tbi))
    return false;

  // Each pair gives two rows in h0…h7 with h8 fixed at 1. The first is u = h0·x + h1·y + h2 −
  // h6·u·x − h7·u·y, and the second is the same for v.
  Matrix M(2 * n, 8), r(2 * n, 1);
  for (int i = 0; i < n; ++i) {
    const double x = (P.at(0, i) - cxa) * sa;
    const double y = sa * (P.at(1, i) - cya);
    const double u = (Q.at(0, i) - cxb) * sb;
    const double v = sb * (Q.at(1, i) - cyb);
    const double row0[8] = {x, y, 1.0, 0.0, 0.0, 0.0, -u * x, -u * y};
    const double row1[8] = {0.0, 0.0, 0.0, x, y, 1.0, -v * x, -v * y};
    M.setBlock(2 * i, 0, 1, 8, row0);
    M.setBlock(2 * i + 1, 0, 1, 8, row1);
    r.at(2 * i) = u;
    r.at(2 * i + 1) = v;
  }

  // Solved into a scratch copy: H changes only when the fit succeeds.
  double h[9];
  // h8 is not among the eight unknowns that the solve fills, so the 3×3 view of h starts with its
  // corner at 1.
  h[8] = 1.0;
  Matrix unknowns(8, 1, h);
  if (!solveBySVD(M, unknowns, r)) return false;
  Matrix fitted(3, 3, h);
  // Combines the normalised fit with Ta and Tbi so that H applies to raw coordinates.
  fitted.mult(Tbi, fitted, Ta);
  // Rescales so the corner returns to 1. The next assignment pins it exactly, removing rounding
  // left by the division.
  if (h[8] != 1.0) fitted.scale(1.0 / h[8]);
  h[8] = 1.0;
  for (double v : h) {
    if (!std::isfinite(v)) return false;
  }
  for (int k = 0; k < 9; ++k) H[k] = h[k];
  return true;
}

bool Homography::isPlausible() const {
  // Each consecutive triple of images gives the z of a cross product. For the identity, (0,0),
  // (100,0), (100,100) give d1 = (−100, 0), d2 = (0, 100) and z = 10000 > 0, while a mirror flips
  // every sign.
  const double p[4][2] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  double q[4][2];
  for (int k = 0; k < 4; ++k) mapPoint(p[k][0], p[k][1], &q[k][0], &q[k][1]);
  for (int k = 0; k < 4; ++k) {
    const double* a = q[k];
    const double* m = q[(k + 1) % 4];
    const double* c = q[(k + 2) % 4];
    const double d1x = a[0] - m[0], d1y = a[1] - m[1];
    const double d2x = c[0] - m[0], d2y = c[1] - m[1];
    const double z = d2x * d1y - d2y * d1x;
    if (!(z > 0.0)) return false;  // also rejects NaN
  }
  return true;
}
