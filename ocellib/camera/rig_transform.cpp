/*
 * Moves poses between a camera's frame and the rig frame, maps points through homographies and
 * affine maps, lifts a pixel onto the calibration pattern's plane, and scores a pose by
 * reprojection error. cameraToRig and rigToCamera invert each other when rig.R is a rotation.
 * reprojectionRms uses rigToCamera to bring a rig-frame pose back into the camera before
 * projecting.
 */
#include "camera/rig_transform.h"

#include <cmath>

#include "camera/camera.h"

RigTransform rigShift(double x) {
  RigTransform rig;
  // The rotation stays identity, so the camera's centre lands at (x, 0, 0) in the rig frame.
  rig.T[0] = x;
  return rig;
}

void cameraToRig(const RigTransform& rig, const double* R, const double* T, double* Rr,
                 double* Tr) {
  // Results go to temporaries first, so Rr and Tr may be the same arrays as R and T.
  double outR[9], outT[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += rig.R[i * 3 + k] * R[k * 3 + j];
      outR[i * 3 + j] = s;
    }
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += rig.R[i * 3 + k] * T[k];
    // Rr = rig.R·R and Tr = rig.R·T + rig.T: the object is taken into the camera frame, then the
    // camera frame into the rig frame.
    outT[i] = s + rig.T[i];
  }
  for (int i = 0; i < 9; ++i) Rr[i] = outR[i];
  for (int i = 0; i < 3; ++i) Tr[i] = outT[i];
}

void rigToCamera(const RigTransform& rig, const double* Rr, const double* Tr, double* R,
                 double* T) {
  double outR[9], outT[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += rig.R[k * 3 + i] * Rr[k * 3 + j];
      outR[i * 3 + j] = s;
    }
    double s = 0.0;
    // This undoes cameraToRig, using the transpose of rig.R as its inverse: R = rig.Rᵀ·Rr and T =
    // rig.Rᵀ·(Tr − rig.T).
    for (int k = 0; k < 3; ++k) s += rig.R[k * 3 + i] * (Tr[k] - rig.T[k]);
    outT[i] = s;
  }
  for (int i = 0; i < 9; ++i) R[i] = outR[i];
  for (int i = 0; i < 3; ++i) T[i] = outT[i];
}

bool mapHomography(const double* H, double x, double y, double* u, double* v) {
  const double w = H[6] * x + H[7] * y + H[8];
  // Written as !(w > 1e-12) so that a NaN w is rejected too.
  if (!(w > 1e-12)) return false;
  *u = (H[0] * x + H[1] * y + H[2]) / w;
  *v = (H[3] * x + H[4] * y + H[5]) / w;
  return std::isfinite(*u) && std::isfinite(*v);
}

bool homographyJacobian(const double* H, double x, double y, double* J, double* u, double* v) {
  const double w = H[6] * x + H[7] * y + H[8];
  const double mu = (H[0] * x + H[1] * y + H[2]) / w;
  const double mv = (H[3] * x + H[4] * y + H[5]) / w;
  J[0] = (H[0] - mu * H[6]) / w;
  J[1] = (H[1] - mu * H[7]) / w;
  J[2] = (H[3] - mv * H[6]) / w;
  J[3] = (H[4] - mv * H[7]) / w;
  if (u != nullptr) *u = mu;
  if (v != nullptr) *v = mv;
  // J, u and v are written before this check, so callers test the return before using them.
  return w > 1e-12 && std::isfinite(J[0] + J[1] + J[2] + J[3]);
}

bool undistortPixel(const Camera& camera, const double* uv, double* out) {
  return camera.undistortPoint(uv, out);
}

bool patternPoint(const Camera& camera, const double* Rcf, const double* Tcf, const double* uv,
                  double* out) {
  double u[2];
  if (!undistortPixel(camera, uv, u) || camera.fc[0] == 0.0 || camera.fc[1] == 0.0) return false;
  // y is solved first because x's row carries the term skew·y.
  const double y = (u[1] - camera.cc[1]) / camera.fc[1];
  const double x = (u[0] - camera.cc[0] - camera.skew * y) / camera.fc[0];
  const double ray[3] = {x, y, 1.0};
  // The pattern plane: object y = 0, i.e. normal = column 1 of Rcf through Tcf.
  const double n[3] = {Rcf[1], Rcf[4], Rcf[7]};
  const double a = n[0] * ray[0] + n[1] * ray[1] + n[2] * ray[2];
  const double b = n[0] * Tcf[0] + n[1] * Tcf[1] + n[2] * Tcf[2];
  if (!(std::fabs(a) > 1e-12)) return false;
  const double t = b / a;
  // A t of zero or below would put the point at or behind the camera.
  if (!(t > 0)) return false;
  const double d[3] = {t * ray[0] - Tcf[0], t * ray[1] - Tcf[1], t * ray[2] - Tcf[2]};
  // Rcfᵀ·d.
  for (int i = 0; i < 3; ++i) out[i] = Rcf[i] * d[0] + Rcf[3 + i] * d[1] + Rcf[6 + i] * d[2];
  // Set exactly so that rounding cannot leave the point slightly off the plane.
  out[1] = 0.0;  // on the plane
  return std::isfinite(out[0]) && std::isfinite(out[2]);
}

void mapAboutCentre(const double* A, const double* b, const int32_t* region, double x, double y,
                    double* u, double* v) {
  // Integer halves: region (10, 20, 5, 7) gives the centre (12, 23).
  const double cx = region[0] + region[2] / 2;
  const double cy = region[1] + region[3] / 2;
  *u = cx + A[0] * (x - cx) + A[1] * (y - cy) + b[0];
  *v = cy + A[2] * (x - cx) + A[3] * (y - cy) + b[1];
}

double reprojectionRms(const Camera& camera, const RigTransform& toRig, const double* R,
                       const double* T, const std::vector<double>& object,
                       const std::vector<double>& image) {
  const size_t n = object.size() / 3;
  // image is read at 2 values per object point, and any object values beyond a multiple of 3 are
  // ignored.
  if (n == 0) return NAN;
  double Rc[9], Tc[3];
  rigToCamera(toRig, R, T, Rc, Tc);
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double* X = object.data() + 3 * i;
    double Xc[3];
    for (int a = 0; a < 3; ++a)
      Xc[a] = Rc[a * 3] * X[0] + Rc[a * 3 + 1] * X[1] + Rc[a * 3 + 2] * X[2];
    for (int a = 0; a < 3; ++a) Xc[a] += Tc[a];
    double ex, ey;
    if (Xc[2] > 1e-9) {
      double uv[2];
      camera.project(Xc, uv);
      ex = uv[0] - image[2 * i];
      ey = uv[1] - image[2 * i + 1];
    } else {
      // Each such point adds 2e8 to the sum, which swamps ordinary errors.
      ex = ey = 1e4;  // behind the camera
    }
    s += ex * ex + ey * ey;
  }
  // The RMS is taken per point over both axes: one point 3 px off in x and 4 px off in y gives 5.
  return std::sqrt(s / n);
}
