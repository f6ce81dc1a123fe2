// Rotation conversions. Angles in radians, matrices row-major 3×3, quaternions (w, x, y, z).
#pragma once

class Rotation {
 public:
  // θ = |v|; identity for θ exactly 0.
  static void rotationVectorToMatrix(const double* v, double* R);
  // Rodrigues' formula. With normalise the axis is first divided by its length, in place.
  static void axisAngleToMatrix(double* axis, double theta, double* R, bool normalise);
  // Branches on the trace, then on the largest diagonal element; the result is normalised.
  static void matrixToQuaternion(const double* R, double* q);
  // Divides by the length unless it is below 1e-6.
  static void normaliseQuaternion(double* q);
  // θ = 2·acos(w) (w taken within [-1, 1]); the axis is (x, y, z) over √(1 − w²), or, when that
  // is below 0.0005, over the length of (x, y, z) (1 if zero). With normalise a normalised copy
  // of q is used.
  static void quaternionToAxisAngle(const double* q, double* axis, double& theta, bool normalise);
  // With thetaOut, v receives the unit axis and *thetaOut the angle; without, v = θ·axis.
  static void matrixToRotationVector(const double* R, double* v, double* thetaOut = nullptr);
  // The mean of two rotations: the rotation whose rotation vector is the mean of theirs, taken
  // with B's vector on the same side as A's. Near a half-turn the two vectors of nearby rotations
  // can point opposite ways (θ·a and θ'·(−a) with θ, θ' close to π); B's then becomes its other
  // form, (θ' − 2π)·(−a), so that the mean is not a rotation by about zero.
  static void meanOfTwo(const double* A, const double* B, double* R);
  // Angle of the rotation that takes A to B (of Aᵀ·B), in [0, π]: the error of one rotation
  // against another.
  static double angleBetween(const double* A, const double* B);
};
