#include "robust/pose_rule.h"

#include <algorithm>
#include <cmath>

#include "camera/camera.h"
#include "camera/rig_transform.h"

namespace {

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// x in camera coordinates: R·x + T (t = nullptr: the direction R·x).
void toCamera(const double* R, const double* T, const double* x, double* out) {
  for (int i = 0; i < 3; ++i) {
    out[i] = R[3 * i] * x[0] + R[3 * i + 1] * x[1] + R[3 * i + 2] * x[2] + (T ? T[i] : 0.0);
  }
}

}  // namespace

PatternFace patternFace(const Camera& camera, const int32_t* region, const double* Rcf,
                        const double* Tcf) {
  PatternFace f;
  const double x = region[0], y = region[1], w = region[2], h = region[3];
  const double uv[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  for (int i = 0; i < 4; ++i) {
    if (!patternPoint(camera, Rcf, Tcf, uv[i], f.corners[i])) return f;
  }
  for (int a = 0; a < 3; ++a) {
    f.centre[a] = 0.25 * (f.corners[0][a] + f.corners[1][a] + f.corners[2][a] + f.corners[3][a]);
  }
  auto side = [&](int i, int j) {
    const double d[3] = {f.corners[j][0] - f.corners[i][0], f.corners[j][1] - f.corners[i][1],
                         f.corners[j][2] - f.corners[i][2]};
    return std::sqrt(dot3(d, d));
  };
  f.width = std::max(std::max(side(0, 1), side(2, 3)), std::max(side(1, 2), side(3, 0)));
  // The reference camera's centre in object coordinates, -Rcfᵀ·Tcf: its side of the plane is
  // the front.
  const double cameraY = -(Rcf[1] * Tcf[0] + Rcf[4] * Tcf[1] + Rcf[7] * Tcf[2]);
  if (!(f.width > 0.0) || !std::isfinite(f.width) || !(cameraY != 0.0) || !std::isfinite(cameraY))
    return f;
  f.normal[1] = cameraY > 0 ? 1.0 : -1.0;
  f.valid = true;
  return f;
}

NoPoseReason judgePose(const PatternFace& face, const Camera& camera, const double* R,
                       const double* T) {
  if (!face.valid) return NoPoseReason::PoseFailed;
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(R[i])) return NoPoseReason::PoseFailed;
  }
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(T[i])) return NoPoseReason::PoseFailed;
  }
  // A reflection is the pose of a mirror image of the pattern, never of the pattern.
  const double det = R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
                     R[2] * (R[3] * R[7] - R[4] * R[6]);
  if (!(det > 0.0)) return NoPoseReason::MirroredView;
  // In front: the centre and every corner ahead of the camera.
  double c[3], corners[4][3];
  toCamera(R, T, face.centre, c);
  bool ahead = c[2] > 0.0;
  for (int i = 0; i < 4; ++i) {
    toCamera(R, T, face.corners[i], corners[i]);
    ahead = ahead && corners[i][2] > 0.0;
  }
  if (!ahead) return NoPoseReason::BehindCamera;
  // The front toward the camera: the normal against the line of sight from the camera.
  double n[3];
  toCamera(R, nullptr, face.normal, n);
  const double distance = std::sqrt(dot3(c, c));
  const double facing = -dot3(n, c) / distance;  // cosine of the obliquity
  if (!(facing > 0.0)) return NoPoseReason::BackSide;
  if (facing < std::cos(kMaxObliquityDeg * M_PI / 180.0)) return NoPoseReason::TooOblique;
  const double widths = distance / face.width;
  if (widths < kMinPatternWidths) return NoPoseReason::TooNear;
  if (widths > kMaxPatternWidths) return NoPoseReason::TooFar;
  // The outline in the image.
  double uv[4][2];
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (int i = 0; i < 4; ++i) {
    const double nx = corners[i][0] / corners[i][2], ny = corners[i][1] / corners[i][2];
    uv[i][0] = camera.fc[0] * nx + camera.skew * ny + camera.cc[0];
    uv[i][1] = camera.fc[1] * ny + camera.cc[1];
    x0 = std::min(x0, uv[i][0]);
    y0 = std::min(y0, uv[i][1]);
    x1 = std::max(x1, uv[i][0]);
    y1 = std::max(y1, uv[i][1]);
  }
  double area = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double* a = uv[i];
    const double* b = uv[(i + 1) % 4];
    area += a[0] * b[1] - a[1] * b[0];
  }
  area = 0.5 * std::fabs(area);
  const double imageSide = std::max(camera.width, camera.height);
  const double extent = std::max(x1 - x0, y1 - y0);
  if (!(area >= kMinOutlineArea) || (imageSide > 0 && !(extent <= kMaxOutlineExtent * imageSide)))
    return NoPoseReason::ImplausibleSize;
  return NoPoseReason::None;
}
