#include "robust/robust_pose.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "camera/rig_transform.h"
#include "camera/rotation.h"
#include "match/cminpack.h"
#include "sift/siftpp.h"

namespace {

// Scene keypoint scale (pixels) up to which a position counts as accurate to a pixel.
constexpr double kSigmaScale = 2.0;

// Row-major 3×3 helpers.
void mul33(const double* A, const double* B, double* out) {
  double r[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[i * 3 + j] = A[i * 3] * B[j] + A[i * 3 + 1] * B[3 + j] + A[i * 3 + 2] * B[6 + j];
    }
  }
  std::copy(r, r + 9, out);
}

void mulVec(const double* A, const double* x, double* out) {
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = A[i * 3] * x[0] + A[i * 3 + 1] * x[1] + A[i * 3 + 2] * x[2];
  std::copy(r, r + 3, out);
}

// Least-squares pose problem: object → rig pose seen by one or two cameras. The rotation is
// parametrised as a small rotation vector applied before the current estimate R0, so that any
// pose, a half-turn included, is an interior point.
struct PoseTerm {
  const Camera* camera = nullptr;
  RigTransform toRig;
  const std::vector<double>* object = nullptr;
  const std::vector<double>* image = nullptr;
  const std::vector<double>* sigma = nullptr;  // expected error per point (null: 1 pixel)
  std::vector<double> weight;                  // square roots of the robust weights, one per point
  int coarsePoints = 0;                        // see RobustView
  size_t step = 1;                             // every step-th point takes part in this round
  size_t used() const { return (weight.size() + step - 1) / step; }
};

struct PoseProblem {
  double R0[9];
  std::vector<PoseTerm> terms;
  int measurements() const {
    int m = 0;
    for (const PoseTerm& t : terms) m += static_cast<int>(t.used()) * 2;
    return m;
  }
};

void poseFromParameters(const PoseProblem& pr, const double* p, double* R, double* T) {
  double dR[9];
  Rotation::rotationVectorToMatrix(p, dR);
  mul33(dR, pr.R0, R);
  T[0] = p[3];
  T[1] = p[4];
  T[2] = p[5];
}

// Residuals (weighted pixel differences) of every point of every term under (R, T).
void residuals(const PoseProblem& pr, const double* R, const double* T, double* out,
               double* squares) {
  int k = 0;
  for (const PoseTerm& t : pr.terms) {
    double Rc[9], Tc[3];
    rigToCamera(t.toRig, R, T, Rc, Tc);
    const size_t n = t.weight.size();
    for (size_t i = 0; i < n; i += t.step) {
      const double* X = t.object->data() + 3 * i;
      double Xc[3], uv[2];
      mulVec(Rc, X, Xc);
      for (int a = 0; a < 3; ++a) Xc[a] += Tc[a];
      double ex, ey;
      if (Xc[2] > 1e-9) {
        t.camera->project(Xc, uv);
        ex = uv[0] - (*t.image)[2 * i];
        ey = uv[1] - (*t.image)[2 * i + 1];
      } else {
        ex = ey = 1e4;  // behind the camera
      }
      if (t.sigma != nullptr) {
        ex /= (*t.sigma)[i];
        ey /= (*t.sigma)[i];
      }
      if (squares != nullptr) squares[k / 2] = ex * ex + ey * ey;
      if (out != nullptr) {
        out[k] = t.weight[i] * ex;
        out[k + 1] = t.weight[i] * ey;
      }
      k += 2;
    }
  }
}

void lmResidual(double* p, double* hx, int /*m*/, int /*n*/, void* data) {
  const PoseProblem& pr = *static_cast<const PoseProblem*>(data);
  double R[9], T[3];
  poseFromParameters(pr, p, R, T);
  residuals(pr, R, T, hx, nullptr);
}

// Refines (R, T) by Levenberg-Marquardt with Huber weights (reweighted between rounds). The
// summary's costs are the robust cost per point (Huber on the sigma-scaled residuals) before
// the first round and at the end; a round whose result is not finite ends the refinement with
// the pose before it (stop Failed).
// The largest robust cost per point of a start from which the early rounds may take a subsample
// (PoseTerm::coarsePoints): residuals within a few expected errors.
constexpr double kCoarseStartCost = 4.0;

SolverSummary refinePose(PoseProblem& pr, double* R, double* T, double huber = 1.0,
                         int rounds = 3) {
  SolverSummary summary;
  for (PoseTerm& t : pr.terms) t.step = 1;
  const int m = pr.measurements();
  std::vector<double> squares(m / 2);
  double cost = std::numeric_limits<double>::infinity();
  bool coarse = false;
  for (int round = 0; round <= rounds; ++round) {
    // Weights from the current residuals.
    for (PoseTerm& t : pr.terms) std::fill(t.weight.begin(), t.weight.end(), 1.0);
    residuals(pr, R, T, nullptr, squares.data());
    int k = 0;
    cost = 0.0;
    for (PoseTerm& t : pr.terms) {
      for (double& w : t.weight) {
        const double e = std::sqrt(squares[k++]);
        w = e <= huber ? 1.0 : std::sqrt(huber / e);
        cost += e <= huber ? 0.5 * e * e : huber * (e - 0.5 * huber);
      }
    }
    cost /= std::max(1, m / 2);
    if (round == 0) {
      summary.initialCost = cost;
      // Only a start that explains the points already may take the early rounds on a
      // subsample (a far start needs every point to find its way).
      coarse = cost <= kCoarseStartCost;
    }
    if (round == rounds || m < 6) break;
    // The rounds before the last on a subsample where asked and the start is close; the
    // weights, the last round and the costs on every point.
    for (PoseTerm& t : pr.terms) {
      const size_t n = t.weight.size();
      const size_t want = static_cast<size_t>(std::max(0, t.coarsePoints));
      t.step = coarse && round < rounds - 1 && want > 0 && n > want ? n / want : 1;
    }
    const int used = pr.measurements();
    std::copy(R, R + 9, pr.R0);
    double p[6] = {0, 0, 0, T[0], T[1], T[2]};
    const double opts[5] = {1e-3, 1e-12, 1e-12, 1e-14, 1e-6};
    CMinpack lm;
    summary.addRun(lm.LM2(lmResidual, p, nullptr, 6, used, 40, opts, &pr), lm);
    for (PoseTerm& t : pr.terms) t.step = 1;
    double Rn[9], Tn[3];
    poseFromParameters(pr, p, Rn, Tn);
    bool finite = true;
    for (double v : Rn) finite = finite && std::isfinite(v);
    for (double v : Tn) finite = finite && std::isfinite(v);
    if (!finite) {
      summary.stop = SolverSummary::Stop::Failed;
      break;
    }
    std::copy(Rn, Rn + 9, R);
    std::copy(Tn, Tn + 3, T);
  }
  summary.finalCost = cost;
  return summary;
}

double rmsOf(const Camera& camera, const RigTransform& toRig, const double* R, const double* T,
             const std::vector<double>& object, const std::vector<double>& image) {
  return reprojectionRms(camera, toRig, R, T, object, image);
}

// The verdict on the pose object → rig (Rr, Tr) in the camera of view v (None without a face).
NoPoseReason verdictIn(const RobustView& v, const double* Rr, const double* Tr) {
  if (v.face == nullptr) return NoPoseReason::None;
  double R[9], T[3];
  rigToCamera(v.toRig, Rr, Tr, R, T);
  return judgePose(*v.face, *v.camera, R, T);
}

}  // namespace

void swapSolutions(const Camera& camera, RobustCamera* seen) {
  if (!seen->other) return;
  std::swap_ranges(seen->R, seen->R + 9, seen->otherR);
  std::swap_ranges(seen->T, seen->T + 3, seen->otherT);
  seen->rms = rmsOf(camera, RigTransform(), seen->R, seen->T, seen->object, seen->image);
}

RobustCamera estimateCamera(const RobustView& view, const RobustMatchOptions& options) {
  RobustCamera out;
  const Camera& cam = *view.camera;
  const SIFTpp& ref = *view.reference;
  const SIFTpp& scene = *view.scene;
  const int32_t nRef = ref.featureCount(), nScene = scene.featureCount();
  if (nRef < 4 || nScene < 4) {
    out.match.rejected = Rejection::TooFewFeatures;
    return out;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto undistorted = [&](const SIFTpp& list, int32_t n) {
    std::vector<Point2> pts(n);
    for (int32_t i = 0; i < n; ++i) {
      const double uv[2] = {list.feature(i)[FEATURE_X], list.feature(i)[FEATURE_Y]};
      double u[2];
      if (undistortPixel(cam, uv, u)) {
        pts[i].x = u[0];
        pts[i].y = u[1];
      } else {
        pts[i].x = pts[i].y = nan;
      }
    }
    return pts;
  };
  const std::vector<Point2> refPts = undistorted(ref, nRef);
  const std::vector<Point2> scenePts = undistorted(scene, nScene);

  // The region's box and the scene image's extent on undistorted pixels.
  const int32_t* rg = ref.region;
  double region[4], bounds[4];
  {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    const double corners[4][2] = {
        {static_cast<double>(rg[0]), static_cast<double>(rg[1])},
        {static_cast<double>(rg[0] + rg[2]), static_cast<double>(rg[1])},
        {static_cast<double>(rg[0]), static_cast<double>(rg[1] + rg[3])},
        {static_cast<double>(rg[0] + rg[2]), static_cast<double>(rg[1] + rg[3])}};
    for (const auto& c : corners) {
      double u[2] = {c[0], c[1]};
      undistortPixel(cam, c, u);
      x0 = std::min(x0, u[0]);
      y0 = std::min(y0, u[1]);
      x1 = std::max(x1, u[0]);
      y1 = std::max(y1, u[1]);
    }
    region[0] = x0;
    region[1] = y0;
    region[2] = x1 - x0;
    region[3] = y1 - y0;
    const double W = view.sceneWidth > 0 ? view.sceneWidth : scene.image.width;
    const double H = view.sceneHeight > 0 ? view.sceneHeight : scene.image.height;
    x0 = 0, y0 = 0, x1 = W, y1 = H;
    const double edges[8][2] = {{0, 0}, {W / 2, 0}, {W, 0}, {W, H / 2},
                                {W, H}, {W / 2, H}, {0, H}, {0, H / 2}};
    for (const auto& e : edges) {
      double u[2];
      if (!undistortPixel(cam, e, u)) continue;
      x0 = std::min(x0, u[0]);
      y0 = std::min(y0, u[1]);
      x1 = std::max(x1, u[0]);
      y1 = std::max(y1, u[1]);
    }
    bounds[0] = x0;
    bounds[1] = y0;
    bounds[2] = x1;
    bounds[3] = y1;
  }

  RobustMatcher matcher;
  matcher.options = options;
  matcher.threads = view.threads;
  out.match = matcher.match(ref, refPts, scene, scenePts, region, bounds, view.hint);
  if (!out.match.found) return out;

  // Inliers: pattern points and scene pixels.
  std::vector<cv::Point2f> rawRef, rawScene;
  for (const FeaturePair& p : out.match.inliers) {
    const float* r = ref.feature(p.ref);
    const float* s = scene.feature(p.scene);
    const double uv[2] = {r[FEATURE_X], r[FEATURE_Y]};
    double X[3];
    if (!patternPoint(cam, view.Rcf, view.Tcf, uv, X)) continue;
    out.object.insert(out.object.end(), X, X + 3);
    out.image.push_back(s[FEATURE_X]);
    out.image.push_back(s[FEATURE_Y]);
    // Keypoints are located to a fraction of their scale: larger ones move more under a change
    // of view.
    out.sigma.push_back(std::max(1.0, s[FEATURE_SCALE] / kSigmaScale));
    rawRef.emplace_back(r[FEATURE_X], r[FEATURE_Y]);
    rawScene.emplace_back(s[FEATURE_X], s[FEATURE_Y]);
  }
  if (out.sigma.size() < 6) {
    out.match.found = false;
    out.match.rejected = Rejection::TooFewOnPlane;
    return out;
  }
  // The homography of the inliers on image pixels (what the result reports and draws): without
  // one the camera has no find.
  bool imageHomography = false;
  try {
    const cv::Mat Hi = cv::findHomography(rawRef, rawScene, 0);
    if (!Hi.empty() && std::fabs(Hi.at<double>(2, 2)) > 1e-15) {
      for (int i = 0; i < 9; ++i) out.Himage[i] = Hi.at<double>(i / 3, i % 3) / Hi.at<double>(2, 2);
      out.Himage[8] = 1.0;
      imageHomography = true;
      for (double v : out.Himage) imageHomography = imageHomography && std::isfinite(v);
    }
  } catch (const cv::Exception&) {
    imageHomography = false;
  }
  if (!imageHomography) {
    std::fill(out.Himage, out.Himage + 9, 0.0);
    out.match.found = false;
    out.match.rejected = Rejection::NoImageHomography;
    return out;
  }
  out.found = true;

  const PlanarPose own =
      planarPose(cam, out.object, out.image, out.sigma, view.face, view.coarsePoints);
  out.refused = own.refused;
  if (!own.solved) return out;
  std::copy(own.R, own.R + 9, out.R);
  std::copy(own.T, own.T + 3, out.T);
  out.rms = own.rms;
  out.pose = own.accepted();
  out.other = out.pose && own.other && own.otherRefused == NoPoseReason::None;
  if (out.other) {
    std::copy(own.otherR, own.otherR + 9, out.otherR);
    std::copy(own.otherT, own.otherT + 3, out.otherT);
  }
  return out;
}

PlanarPose planarPose(const Camera& cam, const std::vector<double>& object,
                      const std::vector<double>& image, const std::vector<double>& sigma,
                      const PatternFace* face, int coarsePoints) {
  PlanarPose out;
  const size_t n = object.size() / 3;
  if (n < 4 || image.size() != 2 * n || sigma.size() != n) return out;
  // IPPE works on the plane z = 0: (X, Y, Z) → (X, Z, −Y), on undistorted normalised points.
  std::vector<cv::Point3d> plane;
  std::vector<cv::Point2d> normalised;
  plane.reserve(n);
  normalised.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double* X = object.data() + 3 * i;
    const double uv[2] = {image[2 * i], image[2 * i + 1]};
    double q[2];
    if (!undistortPixel(cam, uv, q)) return out;
    plane.emplace_back(X[0], X[2], 0.0);
    const double y = (q[1] - cam.cc[1]) / cam.fc[1];
    normalised.emplace_back((q[0] - cam.cc[0] - cam.skew * y) / cam.fc[0], y);
  }
  std::vector<cv::Mat> rvecs, tvecs;
  try {
    out.solutions = cv::solvePnPGeneric(plane, normalised, cv::Mat::eye(3, 3, CV_64F),
                                        cv::noArray(), rvecs, tvecs, false, cv::SOLVEPNP_IPPE);
  } catch (const cv::Exception&) {
    out.solutions = 0;
  }
  out.solutions =
      std::min<int>(out.solutions, static_cast<int>(std::min(rvecs.size(), tvecs.size())));
  // Each planar solution refined over the image pixels with the lens model; the lower cost is
  // kept (the first on a tie, IPPE's better fit on the normalised points).
  for (int k = 0; k < out.solutions && k < 2; ++k) {
    cv::Mat Rp;
    cv::Rodrigues(rvecs[k], Rp);
    // Object → plane: M = [1 0 0; 0 0 1; 0 −1 0].
    const double M[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0};
    double Rpl[9];
    for (int i = 0; i < 9; ++i) Rpl[i] = Rp.at<double>(i / 3, i % 3);
    double R[9], T[3] = {tvecs[k].at<double>(0), tvecs[k].at<double>(1), tvecs[k].at<double>(2)};
    mul33(Rpl, M, R);
    PoseProblem pr;
    PoseTerm t;
    t.camera = &cam;
    t.object = &object;
    t.image = &image;
    t.sigma = &sigma;
    t.weight.assign(n, 1.0);
    t.coarsePoints = coarsePoints;
    pr.terms.push_back(t);
    const SolverSummary summary = refinePose(pr, R, T);
    // A pose that could be reported goes before one that could not (the other solution can
    // put the pattern behind the camera or show its back). Among equals the second replaces
    // the first only when clearly better: both often refine into the same minimum, their costs
    // then differing by rounding alone.
    const NoPoseReason verdict = face != nullptr ? judgePose(*face, cam, R, T) : NoPoseReason::None;
    const bool good = verdict == NoPoseReason::None;
    const bool keptGood = out.accepted();
    const double best = out.summary.finalCost;
    const bool better =
        out.chosen < 0 || (good && !keptGood) ||
        (good == keptGood && (summary.finalCost < best - 1e-9 - 1e-6 * best ||
                              (std::isnan(best) && !std::isnan(summary.finalCost))));
    if (!better) {
      out.other = true;
      std::copy(R, R + 9, out.otherR);
      std::copy(T, T + 3, out.otherT);
      out.otherRefused = verdict;
      continue;
    }
    if (out.chosen >= 0) {
      out.other = true;
      std::copy(out.R, out.R + 9, out.otherR);
      std::copy(out.T, out.T + 3, out.otherT);
      out.otherRefused = out.refused;
    }
    out.refused = verdict;
    out.solved = true;
    out.chosen = k;
    out.summary = summary;
    std::copy(R, R + 9, out.R);
    std::copy(T, T + 3, out.T);
  }
  if (out.solved) out.rms = rmsOf(cam, RigTransform(), out.R, out.T, object, image);
  return out;
}

RobustFusion fuseCameras(const RobustView* const* views, const RobustCamera* const* cameras,
                         int count) {
  RobustFusion f;
  const int present = std::min(count, 2);
  std::vector<int> have;
  for (int i = 0; i < present; ++i) {
    if (cameras[i] != nullptr && cameras[i]->pose) have.push_back(i);
  }
  if (have.empty()) return f;

  // The verdict on a rig pose: the first camera present that refuses it.
  auto verdict = [&](const double* R, const double* T) {
    for (int i = 0; i < present; ++i) {
      if (cameras[i] == nullptr) continue;
      const NoPoseReason v = verdictIn(*views[i], R, T);
      if (v != NoPoseReason::None) return v;
    }
    return NoPoseReason::None;
  };

  // Each camera's own pose in the rig frame.
  double Rr[2][9], Tr[2][3];
  for (int i : have) cameraToRig(views[i]->toRig, cameras[i]->R, cameras[i]->T, Rr[i], Tr[i]);

  // Camera i's own pose alone, when every camera present takes it.
  NoPoseReason firstRefusal = NoPoseReason::None;
  auto single = [&](int i) {
    const NoPoseReason v = verdict(Rr[i], Tr[i]);
    if (v != NoPoseReason::None) {
      if (firstRefusal == NoPoseReason::None) firstRefusal = v;
      f.refused = firstRefusal;
      return false;
    }
    f.pose = true;
    f.refused = NoPoseReason::None;
    std::copy(Rr[i], Rr[i] + 9, f.R);
    std::copy(Tr[i], Tr[i] + 3, f.T);
    f.used[i] = true;
    f.rms[i] = cameras[i]->rms;
    for (int j = 0; j < present; ++j) {
      if (j != i && cameras[j] != nullptr && !cameras[j]->object.empty()) {
        f.rms[j] = rmsOf(*views[j]->camera, views[j]->toRig, f.R, f.T, cameras[j]->object,
                         cameras[j]->image);
      }
    }
    return true;
  };
  // Camera `first` alone, else the other posed camera alone.
  auto singleFrom = [&](int first) {
    if (single(first)) return;
    for (int i : have) {
      if (i != first && single(i)) return;
    }
  };
  if (have.size() == 1) {
    singleFrom(have[0]);
    return f;
  }

  // Both: one pose over the inliers of both cameras, started from each camera's own pose, and
  // where the two disagree from their other planar solutions as well (a camera's points may fit
  // both about equally; the two cameras' together tell them apart).
  PoseProblem pr;
  for (int i : have) {
    PoseTerm t;
    t.camera = views[i]->camera;
    t.toRig = views[i]->toRig;
    t.object = &cameras[i]->object;
    t.image = &cameras[i]->image;
    t.sigma = &cameras[i]->sigma;
    t.weight.assign(cameras[i]->object.size() / 3, 1.0);
    t.coarsePoints = views[i]->coarsePoints;
    pr.terms.push_back(t);
  }
  struct Start {
    double R[9], T[3];
  };
  std::vector<Start> starts;
  const bool agree = Rotation::angleBetween(Rr[0], Rr[1]) < 0.035;  // about 2 degrees
  for (int i : have) {
    Start s;
    std::copy(Rr[i], Rr[i] + 9, s.R);
    std::copy(Tr[i], Tr[i] + 3, s.T);
    starts.push_back(s);
    if (agree) break;
  }
  for (int i : have) {
    if (agree || !cameras[i]->other) continue;
    Start s;
    cameraToRig(views[i]->toRig, cameras[i]->otherR, cameras[i]->otherT, s.R, s.T);
    starts.push_back(s);
  }
  double bestR[9], bestT[3], bestCost = std::numeric_limits<double>::infinity();
  for (Start& s : starts) {
    const double cost = refinePose(pr, s.R, s.T).finalCost;
    if (cost < bestCost) {
      bestCost = cost;
      std::copy(s.R, s.R + 9, bestR);
      std::copy(s.T, s.T + 3, bestT);
    }
  }
  const int more = cameras[0]->match.inliers.size() >= cameras[1]->match.inliers.size() ? 0 : 1;
  if (!std::isfinite(bestCost)) {
    singleFrom(more);
    return f;
  }
  // A camera whose points the joint pose does not explain is dropped.
  double joint[2];
  bool explained[2];
  for (int i : have) {
    joint[i] = rmsOf(*views[i]->camera, views[i]->toRig, bestR, bestT, cameras[i]->object,
                     cameras[i]->image);
    explained[i] = joint[i] <= std::max(2.0, 2.5 * cameras[i]->rms);
  }
  if (!explained[0] || !explained[1] || verdict(bestR, bestT) != NoPoseReason::None) {
    // Keep the camera that its own pose and the joint pose explain best.
    singleFrom(explained[0] != explained[1] ? (explained[0] ? 0 : 1) : more);
    return f;
  }
  f.pose = true;
  f.refused = NoPoseReason::None;
  std::copy(bestR, bestR + 9, f.R);
  std::copy(bestT, bestT + 3, f.T);
  f.used[0] = f.used[1] = true;
  f.rms[0] = joint[0];
  f.rms[1] = joint[1];
  return f;
}
