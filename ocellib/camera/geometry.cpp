/*
 * Builds planes (a, b, c, d) from three points and intersects lines with such planes, all on raw
 * double arrays. The first three plane entries serve as the normal when passed to the shared dot
 * helper.
 */
#include "camera/geometry.h"

#include <cmath>

namespace {

// Normalises v when its length, taken in single precision, is positive.
void normaliseSingle(double* v) {
  // The length is rounded to float before dividing, so results carry single-precision error (the
  // tests allow 1e-7). A zero vector is left unchanged.
  const float len = static_cast<float>(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
  if (len > 0.0f) {
    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
  }
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

bool Geometry::planeFromPoints(double* plane, const double* p0, const double* p1,
                               const double* p2) {
  double u[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  double w[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  // Both edges are made unit length before the cross product, so n has length sin of the angle
  // between them, and collinear points give n = 0.
  normaliseSingle(u);
  normaliseSingle(w);
  double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
  normaliseSingle(n);
  plane[0] = n[0];
  plane[1] = n[1];
  plane[2] = n[2];
  // d = −n·p0, so p0 satisfies the plane equation.
  plane[3] = -dot(n, p0);
  return true;
}

bool Geometry::intersectLinePlane(const double* plane, const double* p0, const double* dir,
                                  double* out) {
  const double a = dot(dir, plane);
  if (a >= -1e-8 && a <= 1e-8) return false;
  if (out != nullptr) {
    // Example: plane (0,0,1,−5), p0 (1,2,0) and dir (0.5,0,2) give a = 2, t = 5/2 and out = (2.25,
    // 2, 5).
    const double t = -(dot(plane, p0) + plane[3]) / a;
    out[0] = p0[0] + t * dir[0];
    out[1] = p0[1] + t * dir[1];
    out[2] = p0[2] + t * dir[2];
  }
  return true;
}
