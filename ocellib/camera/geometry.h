// Planes (a, b, c, d) with a·x + b·y + c·z + d = 0 and line–plane intersection.
#pragma once

class Geometry {
 public:
  // Plane through three points with the unit normal (p1 − p0) × (p2 − p0). Returns true.
  static bool planeFromPoints(double* plane, const double* p0, const double* p1, const double* p2);
  // Intersection of the line p0 + t·dir with the plane into out (when given); false, out
  // untouched, when dir is parallel to the plane (|dir·n| <= 1e-8).
  static bool intersectLinePlane(const double* plane, const double* p0, const double* dir,
                                 double* out);
};
