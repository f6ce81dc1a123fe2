/*
 * Converts among rotation vectors, axis–angle, row-major matrices and (w, x, y, z) quaternions,
 * and compares and averages rotations. Matrix to vector goes through matrixToQuaternion, which
 * normalises its result, and then quaternionToAxisAngle. Vector to matrix goes through
 * axisAngleToMatrix. meanOfTwo chains both directions, while angleBetween works on the matrices
 * directly.
 */
#include "camera/rotation.h"

#include <cmath>

void Rotation::rotationVectorToMatrix(const double* v, double* R) {
  const double theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (theta == 0.0) {
    // Only an exactly zero vector takes this path; indices 0, 4 and 8 are the diagonal.
    for (int k = 0; k < 9; ++k) R[k] = (k % 4 == 0) ? 1.0 : 0.0;
    return;
  }
  double axis[3] = {v[0] / theta, v[1] / theta, v[2] / theta};
  axisAngleToMatrix(axis, theta, R, false);
}

void Rotation::axisAngleToMatrix(double* axis, double theta, double* R, bool normalise) {
  // Normalising writes back into the caller's axis, and a zero axis is left unchanged.
  if (normalise) {
    const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (len > 0.0) {
      axis[0] /= len;
      axis[1] /= len;
      axis[2] /= len;
    }
  }
  const double x = axis[0], y = axis[1], z = axis[2];
  const double c = std::cos(theta), s = std::sin(theta), t = 1.0 - c;
  R[0] = c + t * x * x;
  R[1] = t * x * y - s * z;
  R[2] = t * x * z + s * y;
  R[3] = t * x * y + s * z;
  R[4] = c + t * y * y;
  R[5] = t * y * z - s * x;
  R[6] = t * x * z - s * y;
  R[7] = t * y * z + s * x;
  R[8] = c + t * z * z;
}

void Rotation::matrixToQuaternion(const double* R, double* q) {
  const double trace = R[0] + R[4] + R[8];
  // This branch is used while the square root stays clear of zero. Near a half-turn the trace
  // nears −1, and the largest diagonal element picks one of the other branches.
  if (1.0 + trace > 1e-8) {
    const double s = 2.0 * std::sqrt(1.0 + trace);
    q[0] = s / 4.0;
    q[1] = (R[7] - R[5]) / s;
    q[2] = (R[2] - R[6]) / s;
    q[3] = (R[3] - R[1]) / s;
  } else if (R[0] > R[4] && R[0] > R[8]) {
    // Example: a half-turn about x has diagonal (1, −1, −1), so s = 2·√4 = 4 and q = (0, 1, 0, 0).
    const double s = 2.0 * std::sqrt(1.0 + R[0] - R[4] - R[8]);
    q[0] = (R[7] - R[5]) / s;
    q[1] = s / 4.0;
    q[2] = (R[1] + R[3]) / s;
    q[3] = (R[2] + R[6]) / s;
  } else if (R[4] > R[8]) {
    const double s = 2.0 * std::sqrt(1.0 + R[4] - R[0] - R[8]);
    q[0] = (R[2] - R[6]) / s;
    q[1] = (R[1] + R[3]) / s;
    q[2] = s / 4.0;
    q[3] = (R[5] + R[7]) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + R[8] - R[0] - R[4]);
    q[0] = (R[3] - R[1]) / s;
    q[1] = (R[2] + R[6]) / s;
    q[2] = (R[5] + R[7]) / s;
    q[3] = s / 4.0;
  }
  normaliseQuaternion(q);
}

void Rotation::normaliseQuaternion(double* q) {
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (len < 1e-6) return;
  for (int k = 0; k < 4; ++k) q[k] /= len;
}

void Rotation::quaternionToAxisAngle(const double* qIn, double* axis, double& theta,
                                     bool normalise) {
  // Works on a copy, so normalise never alters the caller's quaternion.
  double q[4] = {qIn[0], qIn[1], qIn[2], qIn[3]};
  if (normalise) normaliseQuaternion(q);
  // Rounding can put w a hair outside [-1, 1], where acos and the square root give NaN.
  const double w = q[0] > 1.0 ? 1.0 : (q[0] < -1.0 ? -1.0 : q[0]);
  theta = 2.0 * std::acos(w);
  double s = std::sqrt(1.0 - w * w);
  if (std::fabs(s) < 0.0005) {
    // Small angles: 1 - w² has lost its digits, but the vector part still holds sin(θ/2)
    // accurately. Dividing by 1 instead would shrink the axis, and with it the rotation vector,
    // by a factor sin(θ/2).
    const double n = std::sqrt(q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    s = n > 0.0 ? n : 1.0;
  }
  axis[0] = q[1] / s;
  axis[1] = q[2] / s;
  axis[2] = q[3] / s;
}

void Rotation::matrixToRotationVector(const double* R, double* v, double* thetaOut) {
  double q[4];
  matrixToQuaternion(R, q);
  double theta = 0.0;
  // No second normalisation is needed, since matrixToQuaternion has already normalised q.
  quaternionToAxisAngle(q, v, theta, false);
  if (thetaOut != nullptr) {
    *thetaOut = theta;
  } else {
    v[0] *= theta;
    v[1] *= theta;
    v[2] *= theta;
  }
}

void Rotation::meanOfTwo(const double* A, const double* B, double* R) {
  double a[3], b[3];
  matrixToRotationVector(A, a);
  matrixToRotationVector(B, b);
  // B's other form, b − 2π·b/|b|, when it lies nearer to a.
  const double len = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  if (len > 0.0) {
    // Example: A at 170° and B at −170° about z give b = −170°·z. Its other form is +190°·z, which
    // lies 20° from a rather than 340°, so the mean is 180°.
    const double f = (len - 2.0 * M_PI) / len;
    const double other[3] = {b[0] * f, b[1] * f, b[2] * f};
    double near = 0.0, far = 0.0;
    for (int i = 0; i < 3; ++i) {
      near += (a[i] - b[i]) * (a[i] - b[i]);
      far += (a[i] - other[i]) * (a[i] - other[i]);
    }
    if (far < near) {
      for (int i = 0; i < 3; ++i) b[i] = other[i];
    }
  }
  double v[3];
  for (int i = 0; i < 3; ++i) v[i] = (a[i] + b[i]) / 2;
  rotationVectorToMatrix(v, R);
}

double Rotation::angleBetween(const double* A, const double* B) {
  double trace = 0.0;
  // Identical matrices give trace 3, so c = 1 and the angle is 0. Clamping keeps rounding from
  // pushing c past ±1, where acos would give NaN.
  for (int i = 0; i < 9; ++i) trace += A[i] * B[i];  // trace(Aᵀ·B)
  const double c = (trace - 1.0) / 2.0;
  return std::acos(c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c));
}
