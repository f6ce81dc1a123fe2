// Test support: a finder whose matcher holds an exact synthetic match of a planar pattern seen
// at a reference pose and at a scene pose, so the pose code can be checked without SIFT.
#pragma once

#include <cmath>
#include <vector>

#include "camera/rotation.h"
#include "classic/sift_pattern_finder.h"
#include "match/homography.h"
#include "matrix/matrix.h"

namespace finder_test {

// Rotation about a unit axis (Rodrigues), row-major.
inline void axisRotation(const double* axis, double angle, double* R) {
  const double c = std::cos(angle), s = std::sin(angle), x = axis[0], y = axis[1], z = axis[2];
  const double M[9] = {c + (1 - c) * x * x,     (1 - c) * x * y - s * z, (1 - c) * x * z + s * y,
                       (1 - c) * x * y + s * z, c + (1 - c) * y * y,     (1 - c) * y * z - s * x,
                       (1 - c) * x * z - s * y, (1 - c) * y * z + s * x, c + (1 - c) * z * z};
  for (int i = 0; i < 9; ++i) R[i] = M[i];
}

inline void multiply(const double* A, const double* B, double* out) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += A[i * 3 + k] * B[k * 3 + j];
      out[i * 3 + j] = s;
    }
  }
}

// Object x = camera x, object z = camera −y: the pattern faces the camera squarely.
const double kFrontal[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};

// The frontal pattern leaned back by tiltDeg (its z axis toward the camera) and turned by
// yawDeg about its own z axis.
inline void viewRotation(double tiltDeg, double yawDeg, double* R) {
  const double xAxis[3] = {1, 0, 0}, zAxis[3] = {0, 0, 1};
  double tilt[9], yaw[9], tmp[9];
  axisRotation(xAxis, tiltDeg * M_PI / 180, tilt);
  axisRotation(zAxis, yawDeg * M_PI / 180, yaw);
  multiply(tilt, kFrontal, tmp);
  multiply(tmp, yaw, R);
}

// Holds the feature rows the finder's reference and scene wrap.
struct SyntheticMatch {
  std::vector<float> refRows, sceneRows;

  // Camera 640×480, fx = fy = 500, principal point (320, 240), no distortion ('I', k = 0);
  // a W×H pattern at reference pose (Rcf, Tcf) and scene pose (R, T); the reference region is
  // the pattern's projection (frontal reference poses give an exact rectangle).
  void build(SIFTPatternFinder& f, const double* Rcf, const double* Tcf, const double* R,
             const double* T, double W, double H) {
    f.camera.setIntrinsic(640, 480, 500, 500, 0, 320, 240, 0, 0, 0, 0, 0);
    f.camera.modelType = 'I';
    f.camera.updateProjection();
    for (int i = 0; i < 9; ++i) f.Rcf[i] = Rcf[i];
    for (int i = 0; i < 3; ++i) f.Tcf[i] = Tcf[i];
    f.scene.image.create(640, 480, PXT::PIXEL_FLOAT, true);
    f.reference.image.create(640, 480, PXT::PIXEL_FLOAT, true);
    // Region from the projected corners (x, z) = (−W/2, H) top-left and (W/2, 0) bottom-right.
    double tl[2], br[2];
    project(f.camera, Rcf, Tcf, -W / 2, H, tl);
    project(f.camera, Rcf, Tcf, W / 2, 0, br);
    f.reference.region[0] = static_cast<int32_t>(std::lround(tl[0]));
    f.reference.region[1] = static_cast<int32_t>(std::lround(tl[1]));
    f.reference.region[2] = static_cast<int32_t>(std::lround(br[0])) - f.reference.region[0];
    f.reference.region[3] = static_cast<int32_t>(std::lround(br[1])) - f.reference.region[1];
    f.reference.regionSet = true;

    const int n = 7;
    refRows.assign(static_cast<size_t>(n * n) * FEATURE_SIZE, 0.0f);
    sceneRows.assign(refRows.size(), 0.0f);
    Matrix P(2, n * n), Q(2, n * n);
    for (int i = 0; i < n * n; ++i) {
      const double x = W * ((i % n) / (n - 1.0) - 0.5), z = H * ((i / n) / (n - 1.0));
      double r[2], s[2];
      project(f.camera, Rcf, Tcf, x, z, r);
      project(f.camera, R, T, x, z, s);
      // Float rows: keep the reference on float positions exactly, the scene too.
      refRows[i * FEATURE_SIZE + FEATURE_X] = static_cast<float>(r[0]);
      refRows[i * FEATURE_SIZE + FEATURE_Y] = static_cast<float>(r[1]);
      sceneRows[i * FEATURE_SIZE + FEATURE_X] = static_cast<float>(s[0]);
      sceneRows[i * FEATURE_SIZE + FEATURE_Y] = static_cast<float>(s[1]);
      P.at(0, i) = refRows[i * FEATURE_SIZE + FEATURE_X];
      P.at(1, i) = refRows[i * FEATURE_SIZE + FEATURE_Y];
      Q.at(0, i) = sceneRows[i * FEATURE_SIZE + FEATURE_X];
      Q.at(1, i) = sceneRows[i * FEATURE_SIZE + FEATURE_Y];
    }
    f.reference.setFeatures(n * n, refRows.data());
    f.scene.setFeatures(n * n, sceneRows.data());
    f.matcher.pairs.assign(n * n, MatchPair());
    for (int i = 0; i < n * n; ++i) {
      f.matcher.pairs[i].ref = &refRows[i * FEATURE_SIZE];
      f.matcher.pairs[i].scene = &sceneRows[i * FEATURE_SIZE];
    }
    f.matcher.matchCount = n * n;
    Homography h(f.matcher.homography);
    h.estimate(P, Q);
  }

  static void project(const Camera& c, const double* R, const double* T, double x, double z,
                      double* uv) {
    const double X[3] = {R[0] * x + R[2] * z + T[0], R[3] * x + R[5] * z + T[1],
                         R[6] * x + R[8] * z + T[2]};
    c.project(X, uv);
  }
};

}  // namespace finder_test
