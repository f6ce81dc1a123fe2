// 3D pose of the pattern from the matcher's homography, its refinement on the pattern's four
// corners, and the plausibility test.
#include "classic/pattern_pose.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "camera/geometry.h"
#include "camera/rotation.h"
#include "classic/sift_pattern_finder.h"
#include "match/cminpack.h"
#include "match/homography.h"
#include "matrix/matrix.h"
#include "matrix/svd.h"

namespace {

double norm3(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double distance3(const double* a, const double* b) {
  const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return norm3(d);
}

// Region corners in the order of the pattern's corner table:
// (x + w, y + h), (x + w, y), (x, y), (x, y + h).
void regionCorners(const int32_t* region, double* c) {
  const double x = region[0], y = region[1], w = region[2], h = region[3];
  const double corners[8] = {x + w, y + h, x + w, y, x, y, x, y + h};
  for (int i = 0; i < 8; ++i) c[i] = corners[i];
}

}  // namespace

bool SIFTPatternFinder::isPlausiblePose(const double* R, const double* T) {
  return ::isPlausiblePose(R, T);
}

// The angle comes from -R[8]: -1 gives 0 degrees, 0 gives 90, which fails the strict bound, and
// 0.5 gives 120. A NaN anywhere in T or theta makes every comparison false, so the pose is
// rejected.
bool isPlausiblePose(const double* R, const double* T) {
  const double d = norm3(T);
  const double theta = std::acos(-R[8]) * 180.0 / M_PI;
  return d > kMinPoseDistance && d < kMaxPoseDistance && T[2] > kMinPoseDistance && theta < 90.0;
}

// T is zeroed first, so every failure returns zeros there while R, Rco and Tco stay as they were.
// The checks run in order: reference features, principal point, homography flag, inverse of K with
// rectification, then SVD.
bool SIFTPatternFinder::compute3DPose(double* R, double* T) {
  if (T != nullptr) T[0] = T[1] = T[2] = 0.0;
  if (reference.featureCount() < 1) return false;
  const double W = scene.image.width;
  const double cx = camera.cc[0];
  // The principal point must lie in the middle three fifths of the scene width, inclusive: for
  // width 640 that is 128 to 512. The negated form also rejects a NaN cx.
  if (!(0.2 * W <= cx && cx <= 0.8 * W)) {
    if (verbose) {
      printf("[sift] Pose estimation FAILED .. invalid camera int. parameters (%d x %d)\n",
             camera.width, camera.height);
    }
    return false;
  }
  if (matcher.homography[8] != 1.0) {
    if (verbose) printf("[sift] Pose estimation FAILED .. invalid homography\n");
    return false;
  }
  double rH[9];
  Matrix K;
  K.set(3, 3, camera.fc[0], 0.0, camera.cc[0], 0.0, camera.fc[1], camera.cc[1], 0.0, 0.0, 1.0);
  Matrix Kinv(3, 3);
  // A camera whose K cannot be inverted, or matches without a usable fit, give no pose.
  if (!invertGaussJordan(3, K.data, Kinv.data) || !rectifiedHomography(rH)) {
    if (verbose) printf("[sift] Pose estimation FAILED .. invalid homography\n");
    return false;
  }

  Matrix H(3, 3, rH);
  Matrix RT(3, 4);
  RT.setBlock(0, 0, 3, 3, Rcf);
  RT.setBlock(0, 3, 3, 1, Tcf);
  Matrix RTnew;
  // Kinv·H·K carries the reference pose [Rcf | Tcf] through the homography into the scene camera,
  // up to an unknown scale.
  RTnew.mult(Kinv, H, K, RT);

  double scale = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double row[3] = {RTnew.at(i, 0), RTnew.at(i, 1), RTnew.at(i, 2)};
    scale += norm3(row);
  }
  // Dividing by the mean of the three row norms of the rotation block makes those rows unit length
  // on average, and rescales the translation by the same factor. Row norms 2, 2 and 2 give a
  // divisor of 2.
  RTnew.divide(scale / 3);

  double Rm[9], Tm[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) Rm[i * 3 + j] = RTnew.at(i, j);
    Tm[i] = RTnew.at(i, 3);
  }
  // Nearest rotation: U·Vᵀ of the SVD, singular values dropped.
  double U[9], S[3], V[9];
  if (!svd(3, 3, Rm, U, S, V, false)) {
    if (verbose) printf("[sift] Pose estimation FAILED .. invalid homography\n");
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      // V is read row-major, so V[j*3+k] is V(j,k) and the sum is (U·Vᵀ)(i,j).
      for (int k = 0; k < 3; ++k) s += U[i * 3 + k] * V[j * 3 + k];
      Rm[i * 3 + j] = s;
    }
  }
  // The nearest rotation and the scaled translation are only a start; refinePose fits them to the
  // projected pattern corners.
  refinePose(Rm, Tm);
  for (int i = 0; i < 9; ++i) Rco[i] = Rm[i];
  for (int i = 0; i < 3; ++i) Tco[i] = Tm[i];
  if (R != nullptr) {
    for (int i = 0; i < 9; ++i) R[i] = Rco[i];
  }
  if (T != nullptr) {
    for (int i = 0; i < 3; ++i) T[i] = Tco[i];
  }
  // Plausibility is judged after the pose is stored and copied out, so an implausible pose is
  // still kept and returned, but with false.
  const bool good = isPlausiblePose(Rco, Tco);
  if (verbose) {
    printf("[sift] 3D Pose : %4s  Rco[9] Tco[3]=(%.2f %.2f %.2f)\n", good ? "good" : "BAD", Tco[0],
           Tco[1], Tco[2]);
  }
  return good;
}

bool SIFTPatternFinder::rectifiedHomography(double* out) {
  // out[8] is zeroed first so a caller testing for 1 sees failure.
  out[8] = 0.0;
  // Only pairs with both features take part; a slot without a valid match would otherwise
  // enter the fit as the point (0, 0).
  std::vector<const MatchPair*> valid;
  // A negative matchCount, such as the -1 set below, counts as no pairs.
  const int count = matcher.matchCount < 0 ? 0 : matcher.matchCount;
  for (int i = 0; i < count && i < static_cast<int>(matcher.pairs.size()); ++i) {
    const MatchPair& pair = matcher.pairs[i];
    if (pair.ref != nullptr && pair.scene != nullptr) valid.push_back(&pair);
  }
  const int n = static_cast<int>(valid.size());
  // Both matrices get at least one column even when there are no points.
  Matrix P(2, n > 0 ? n : 1), Q(2, n > 0 ? n : 1);
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      // A model without exact undistortion leaves the points as they are.
      double r[2] = {valid[i]->ref[FEATURE_X], valid[i]->ref[FEATURE_Y]};
      double s[2] = {valid[i]->scene[FEATURE_X], valid[i]->scene[FEATURE_Y]};
      double ru[2] = {r[0], r[1]}, su[2] = {s[0], s[1]};
      camera.undistortUV(r, ru);
      camera.undistortUV(s, su);
      P.at(0, i) = ru[0];
      P.at(1, i) = ru[1];
      Q.at(0, i) = su[0];
      Q.at(1, i) = su[1];
    }
  }
  Homography h;
  if (n > 0 && h.estimate(P, Q)) {
    for (int i = 0; i < 9; ++i) out[i] = h.H[i];
    return true;
  }
  // On failure matchCount becomes -1, so distanceStats and the report afterwards see no matches.
  matcher.matchCount = -1;
  out[8] = 0.0;
  return false;
}

// p holds a rotation vector in p[0..2] and the translation in p[3..5]. The object's x axis (a,
// first column of R) spans the width and its z axis (c, third column) the height. T is the middle
// of the edge from q3 to q0, and the corners follow regionCorners' order. The eight residuals are
// absolute pixel differences between each projected corner and its target.
void poseRefinementResidual(double* p, double* hx, int /*m*/, int /*n*/, void* data) {
  const PoseRefinementData& d = *static_cast<const PoseRefinementData*>(data);
  double R[9];
  Rotation::rotationVectorToMatrix(p, R);
  const double* T = p + 3;
  const double a[3] = {R[0], R[3], R[6]};
  const double c[3] = {R[2], R[5], R[8]};
  double q[4][3];
  for (int i = 0; i < 3; ++i) {
    q[0][i] = T[i] + (d.W / 2) * a[i];
    q[1][i] = q[0][i] + d.Hh * c[i];
    q[2][i] = T[i] - (d.W / 2) * a[i] + d.Hh * c[i];
    q[3][i] = T[i] - (d.W / 2) * a[i];
  }
  for (int k = 0; k < 4; ++k) {
    double uv[2];
    d.camera->project(q[k], uv);
    hx[2 * k] = std::fabs(uv[0] - d.targets[2 * k]);
    hx[2 * k + 1] = std::fabs(uv[1] - d.targets[2 * k + 1]);
  }
}

// The targets are the reference region's corners mapped through matcher.homography, so that
// homography must be fitted. The width and height come from patternSize. x is all zeros, so the
// solver drives the eight residuals toward zero from the given R and T, which it overwrites.
SolverSummary SIFTPatternFinder::refinePose(double* R, double* T) {
  double corners[8];
  regionCorners(reference.region, corners);
  PoseRefinementData data;
  Homography h(matcher.homography);
  for (int k = 0; k < 4; ++k) h.mapPoint(corners + 2 * k, data.targets + 2 * k);
  double size[2];
  patternSize(size);
  data.W = size[0];
  data.Hh = size[1];
  data.camera = &camera;

  double x[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double p[6];
  Rotation::matrixToRotationVector(R, p);
  p[3] = T[0];
  p[4] = T[1];
  p[5] = T[2];
  CMinpack lm;
  SolverSummary summary;
  summary.addRun(lm.LM2(poseRefinementResidual, p, x, 6, 8, 100, nullptr, &data), lm);
  summary.initialCost = lm.info[0];
  summary.finalCost = lm.info[1];
  Rotation::rotationVectorToMatrix(p, R);
  T[0] = p[3];
  T[1] = p[4];
  T[2] = p[5];
  return summary;
}

// The plane passes through Tcf, Tcf plus Rcf's first column and Tcf plus its third column. Each
// region corner is unprojected from the camera origin onto that plane. size[0] averages the bottom
// and top edges (P3-P0 and P2-P1), and size[1] averages the right and left edges (P1-P0 and
// P3-P2).
void SIFTPatternFinder::patternSize(double* size, double* corners3d) const {
  // The object's xz-plane in reference-camera coordinates.
  const double p1[3] = {Tcf[0] + Rcf[0], Tcf[1] + Rcf[3], Tcf[2] + Rcf[6]};
  const double p2[3] = {Tcf[0] + Rcf[2], Tcf[1] + Rcf[5], Tcf[2] + Rcf[8]};
  double plane[4];
  Geometry::planeFromPoints(plane, Tcf, p1, p2);
  double corners[8];
  regionCorners(reference.region, corners);
  const double origin[3] = {0, 0, 0};
  // Corners the camera cannot place stay non-numbers, which the refinement and the
  // plausibility test then reject.
  double P[4][3];
  for (int k = 0; k < 4; ++k) {
    double ray[3] = {NAN, NAN, NAN};
    P[k][0] = P[k][1] = P[k][2] = NAN;
    camera.unproject(corners + 2 * k, ray);
    Geometry::intersectLinePlane(plane, origin, ray, P[k]);
  }
  size[0] = (distance3(P[3], P[0]) + distance3(P[2], P[1])) / 2;
  size[1] = (distance3(P[1], P[0]) + distance3(P[3], P[2])) / 2;
  if (corners3d != nullptr) {
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 3; ++i) corners3d[k * 3 + i] = P[k][i];
    }
  }
}
