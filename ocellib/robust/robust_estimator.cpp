#include "robust/robust_estimator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <thread>

#include "camera/camera.h"
#include "camera/rig_transform.h"
#include "camera/rotation.h"
#include "match/homography.h"
#include "robust/robust_pose.h"
#include "robust/robust_tracker.h"
#include "sift/siftpp.h"

namespace {

double angleDegrees(const double* A, const double* B) {
  return Rotation::angleBetween(A, B) * 180.0 / M_PI;
}

// The homography (undistorted reference pixels → undistorted scene pixels) of camera `to` that
// the pose of `from`'s camera predicts: pattern points (x, 0, z) go to K·[r1 r3 t]·(x, z, 1) in
// the reference and in the scene.
bool predictHomography(const RobustView& from, const RobustCamera& seen, const RobustView& to,
                       double* H) {
  double Rr[9], Tr[3], Rc[9], Tc[3];
  cameraToRig(from.toRig, seen.R, seen.T, Rr, Tr);
  rigToCamera(to.toRig, Rr, Tr, Rc, Tc);
  const Camera& c = *to.camera;
  const cv::Matx33d K(c.fc[0], c.skew, c.cc[0], 0, c.fc[1], c.cc[1], 0, 0, 1);
  const cv::Matx33d ref(to.Rcf[0], to.Rcf[2], to.Tcf[0], to.Rcf[3], to.Rcf[5], to.Tcf[1], to.Rcf[6],
                        to.Rcf[8], to.Tcf[2]);
  const cv::Matx33d scene(Rc[0], Rc[2], Tc[0], Rc[3], Rc[5], Tc[1], Rc[6], Rc[8], Tc[2]);
  if (!(std::fabs(cv::determinant(ref)) > 1e-12) || !(std::fabs(cv::determinant(K)) > 1e-12))
    return false;
  const cv::Matx33d M = K * scene * ref.inv() * K.inv();
  if (!(std::fabs(M(2, 2)) > 1e-15)) return false;
  for (int i = 0; i < 9; ++i) H[i] = M.val[i] / M(2, 2);
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(H[i])) return false;
  }
  return true;
}

// Where the first pass's ratio-test matches point. Each match (reference feature i, scene
// feature j) implies a similarity (scale ratio, turn, shift) and with it a place of the
// region's centre in the scene (undistorted pixels).
struct SeedVote {
  double x = 0, y = 0, scale = 1, turn = 0;
  bool carried = false;  // cast by the other camera
};

// The region's centre in camera k's reference (undistorted pixels) and its distance from that
// camera (along the optical axis); false when the reference gives neither.
bool referenceCentre(const RobustView& view, double* centre, double* size, double* depth) {
  const Camera& cam = *view.camera;
  const int32_t* rg = view.reference->region;
  double c0[2], c1[2];
  const double a0[2] = {static_cast<double>(rg[0]), static_cast<double>(rg[1])};
  const double a1[2] = {static_cast<double>(rg[0] + rg[2]), static_cast<double>(rg[1] + rg[3])};
  if (!undistortPixel(cam, a0, c0) || !undistortPixel(cam, a1, c1)) return false;
  centre[0] = 0.5 * (c0[0] + c1[0]);
  centre[1] = 0.5 * (c0[1] + c1[1]);
  *size = std::max(std::fabs(c1[0] - c0[0]), std::fabs(c1[1] - c0[1]));
  const double mid[2] = {rg[0] + 0.5 * rg[2], rg[1] + 0.5 * rg[3]};
  double X[3];
  *depth = 0.0;
  if (view.Rcf != nullptr && view.Tcf != nullptr && patternPoint(cam, view.Rcf, view.Tcf, mid, X)) {
    const double* R = view.Rcf;
    *depth = R[6] * X[0] + R[7] * X[1] + R[8] * X[2] + view.Tcf[2];
  }
  return std::isfinite(*size) && *size > 0;
}

std::vector<SeedVote> seedVotes(const RobustView& view, const std::vector<FeaturePair>& seeds,
                                const double* centre) {
  const Camera& cam = *view.camera;
  const SIFTpp& ref = *view.reference;
  const SIFTpp& scene = *view.scene;
  std::vector<SeedVote> votes;
  votes.reserve(seeds.size());
  for (const FeaturePair& p : seeds) {
    const float* r = ref.feature(p.ref);
    const float* f = scene.feature(p.scene);
    const double ru[2] = {r[FEATURE_X], r[FEATURE_Y]}, fu[2] = {f[FEATURE_X], f[FEATURE_Y]};
    double pr[2], q[2];
    if (!undistortPixel(cam, ru, pr) || !undistortPixel(cam, fu, q)) continue;
    if (!(r[FEATURE_SCALE] > 0) || !(f[FEATURE_SCALE] > 0)) continue;
    SeedVote v;
    v.scale = f[FEATURE_SCALE] / r[FEATURE_SCALE];
    v.turn = f[FEATURE_ORIENTATION] - r[FEATURE_ORIENTATION];
    const double c = v.scale * std::cos(v.turn), s = v.scale * std::sin(v.turn);
    const double dx = centre[0] - pr[0], dy = centre[1] - pr[1];
    v.x = q[0] + c * dx - s * dy;
    v.y = q[1] + s * dx + c * dy;
    if (std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.scale)) votes.push_back(v);
  }
  return votes;
}

// Votes of camera `from` as camera `to` would cast them: the scale ratio against the reference
// gives the pattern's distance (the reference's distance over the ratio), the centre at that
// distance is carried through the rig into `to`. The turn is kept (the cameras look the same
// way).
std::vector<SeedVote> transferVotes(const std::vector<SeedVote>& votes, const RobustView& from,
                                    double fromDepth, const RobustView& to, double toDepth) {
  std::vector<SeedVote> out;
  const Camera& a = *from.camera;
  const Camera& b = *to.camera;
  if (!(fromDepth > 0) || !(toDepth > 0) || a.fc[0] == 0.0 || a.fc[1] == 0.0) return out;
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (const SeedVote& v : votes) {
    const double z = fromDepth / v.scale;
    const double ny = (v.y - a.cc[1]) / a.fc[1];
    const double X[3] = {z * (v.x - a.cc[0] - a.skew * ny) / a.fc[0], z * ny, z};
    double Rr[9], Xr[3], Rc[9], Xc[3];
    cameraToRig(from.toRig, I, X, Rr, Xr);
    rigToCamera(to.toRig, Rr, Xr, Rc, Xc);
    if (!(Xc[2] > 1e-9)) continue;
    const double x = Xc[0] / Xc[2], y = Xc[1] / Xc[2];
    SeedVote w;
    w.x = b.fc[0] * x + b.skew * y + b.cc[0];
    w.y = b.fc[1] * y + b.cc[1];
    w.scale = toDepth / Xc[2];
    w.turn = v.turn;
    w.carried = true;
    if (std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.scale)) out.push_back(w);
  }
  return out;
}

// A place the votes agree on: the similarity (undistorted reference pixels to scene pixels) and
// the votes that agree, of each camera.
struct SeedBox {
  double H[9];
  int own = 0;
  int carried = 0;
};

// Matches that agree on centre, scale and turn are the trace of a pattern the coarse features
// could not hold; matches that agree with no other are what any scene gives. Returns up to
// maxBoxes similarity homographies (undistorted reference pixels to scene pixels), the best
// supported first, each resting on at least minSupport votes, or on stereoSupport when both
// cameras cast some of them (a chance agreement between the cameras must also fit the rig).
std::vector<SeedBox> seedHypotheses(const std::vector<SeedVote>& votes, const double* centre,
                                    double size, int minSupport, int stereoSupport, int maxBoxes) {
  std::vector<SeedBox> out;
  const int n = static_cast<int>(votes.size());
  if (n < std::min(minSupport, stereoSupport)) return out;
  // Perspective bends scale and turn across the pattern; the centre a far corner's feature
  // predicts is off by a fair part of the pattern's size.
  const double scaleSpread = std::log(1.8), turnSpread = 0.7;
  auto agree = [&](const SeedVote& a, const SeedVote& b) {
    const double tolerance = std::max(6.0, 0.35 * a.scale * size);
    double dt = std::fmod(b.turn - a.turn, 2 * M_PI);
    if (dt > M_PI) dt -= 2 * M_PI;
    if (dt < -M_PI) dt += 2 * M_PI;
    return std::hypot(a.x - b.x, a.y - b.y) <= tolerance &&
           std::fabs(std::log(b.scale / a.scale)) <= scaleSpread && std::fabs(dt) <= turnSpread;
  };
  std::vector<bool> taken(n, false);
  while (static_cast<int>(out.size()) < maxBoxes) {
    int best = -1, bestSupport = 0;
    for (int a = 0; a < n; ++a) {
      if (taken[a]) continue;
      int support = 0, carried = 0;
      for (int b = 0; b < n; ++b) {
        if (!taken[b] && agree(votes[a], votes[b])) {
          ++support;
          if (votes[b].carried) ++carried;
        }
      }
      const bool enough =
          support >= minSupport || (support >= stereoSupport && carried > 0 && carried < support);
      if (enough && support > bestSupport) {
        bestSupport = support;
        best = a;
      }
    }
    if (best < 0) break;
    // The cluster's similarity: the mean centre, the median scale, the mean turn.
    std::vector<double> scales;
    double x = 0, y = 0, ct = 0, st = 0;
    SeedBox box;
    for (int b = 0; b < n; ++b) {
      if (taken[b] || !agree(votes[best], votes[b])) continue;
      taken[b] = true;
      ++(votes[b].carried ? box.carried : box.own);
      x += votes[b].x;
      y += votes[b].y;
      ct += std::cos(votes[b].turn);
      st += std::sin(votes[b].turn);
      scales.push_back(votes[b].scale);
    }
    std::nth_element(scales.begin(), scales.begin() + scales.size() / 2, scales.end());
    const double m = scales[scales.size() / 2], t = std::atan2(st, ct);
    x /= static_cast<double>(scales.size());
    y /= static_cast<double>(scales.size());
    const double c = m * std::cos(t), s = m * std::sin(t);
    const double H[9] = {
        c, -s, x - c * centre[0] + s * centre[1], s, c, y - s * centre[0] - c * centre[1], 0, 0, 1};
    std::copy(H, H + 9, box.H);
    out.push_back(box);
  }
  return out;
}

// What the result picture draws of camera k: the inliers, the homography's outline (thick)
// and its local affine map at the region centre (thin), and the published pose.
void drawn(const CameraSetup& setup, const SIFTpp& sceneList, const RobustCamera& rc,
           const RigTransform& toRig, const FrameResult& r, CameraResult* c) {
  c->pairs.clear();
  c->outline = c->box = false;
  const int32_t* rg = setup.reference.region;
  if (rc.found) {
    for (const FeaturePair& p : rc.match.inliers) {
      const float* ref = setup.reference.feature(p.ref);
      const float* scene = sceneList.feature(p.scene);
      PixelPair pp;
      pp.ref[0] = ref[FEATURE_X];
      pp.ref[1] = ref[FEATURE_Y];
      pp.scene[0] = scene[FEATURE_X];
      pp.scene[1] = scene[FEATURE_Y];
      c->pairs.push_back(pp);
    }
    const double cx = rg[0] + rg[2] / 2, cy = rg[1] + rg[3] / 2;
    const double* H = rc.Himage;
    // The homography's local affine map at the region centre (drawn whatever the point's w).
    double A[4], u, v;
    homographyJacobian(H, cx, cy, A, &u, &v);
    const double b[2] = {u - cx, v - cy};
    const double x = rg[0], y = rg[1], rw = rg[2], rh = rg[3];
    const double corners[4][2] = {{x, y}, {x, y + rh}, {x + rw, y + rh}, {x + rw, y}};
    if (!(A[0] == 0.0 && A[2] == 0.0)) {
      c->outline = true;
      for (int i = 0; i < 4; ++i) {
        mapAboutCentre(A, b, rg, corners[i][0], corners[i][1], &c->outlineCorners[i][0],
                       &c->outlineCorners[i][1]);
      }
    }
    if (c->outline && H[8] == 1.0) {
      c->box = true;
      double Hc[9];
      std::copy(H, H + 9, Hc);
      Homography h(Hc);
      for (int i = 0; i < 4; ++i) {
        h.mapPoint(corners[i][0], corners[i][1], &c->boxCorners[i][0], &c->boxCorners[i][1]);
      }
    }
  }
  c->axes = r.pose;
  if (r.pose) rigToCamera(toRig, r.R, r.T, c->axesR, c->axesT);
}

// Why the frame got no pose: the fusion's verdict when a camera had a good pose of its own;
// otherwise the verdict on the own pose of the camera with the most inliers among those that
// found the pattern; a mirror image where nothing was found.
NoPoseReason noPoseReason(const RobustFusion& fusion, const RobustCamera* cameras, int n) {
  if (fusion.pose) return NoPoseReason::None;
  int best = -1;
  bool mirror = false;
  for (int k = 0; k < n; ++k) {
    if (cameras[k].pose) return fusion.refused;
    mirror = mirror || RobustMatcher::mirrored(cameras[k].match);
    if (cameras[k].found &&
        (best < 0 || cameras[k].match.inliers.size() > cameras[best].match.inliers.size()))
      best = k;
  }
  if (best >= 0) {
    const NoPoseReason why = cameras[best].refused;
    return why == NoPoseReason::None || why == NoPoseReason::NotFound ? NoPoseReason::PoseFailed
                                                                      : why;
  }
  return mirror ? NoPoseReason::MirroredView : NoPoseReason::NotFound;
}

class Robust : public RobustEstimator {
 public:
  void setOptions(const RobustEstimatorOptions& options) override { options_ = options; }
  void setVerbose(bool verbose) override { verbose_ = verbose; }
  FrameResult find(CameraSetup* const* setups, SIFTpp* const* scenes, int cameras,
                   bool parallel) override;
  FrameResult track(CameraSetup* const* setups, SIFTpp* const* scenes, int cameras, bool parallel,
                    const FrameResult& previous) override;

 private:
  // The frame's result from each camera's find and the scene features it rests on (each
  // camera's own pose may be swapped for its other planar solution).
  FrameResult assemble(CameraSetup* const* setups, const RobustView* views, RobustCamera* cameras,
                       const SIFTpp* const* sceneList, int n);
  // The second pass for camera k in the box of the homography H (undistorted pixels): true
  // when it found the pattern, *camera and *list (the scene features it rests on) then replaced.
  // checkMirrored: the view has not passed the mirrored-view check yet (a view refused as
  // mirrored also replaces *camera, and gives false).
  // widen: the box is taken this many times as large about its centre (for a homography that is
  // only a guess of the pattern's outline); pixelsLeft, when given: a box larger than this many
  // pixels is not searched, and a searched box's pixels are taken from it.
  bool secondPass(int k, const CameraSetup& setup, const SIFTpp& scene, const RobustView& view,
                  const double* H, bool checkMirrored, RobustCamera* camera, const SIFTpp** list,
                  double widen = 1.0, double* pixelsLeft = nullptr);
  // Runs an extraction of camera k and adds its wall-clock time to extractSeconds_[k].
  void timedExtract(int k, const std::function<void()>& extract) {
    const auto t0 = std::chrono::steady_clock::now();
    extract();
    extractSeconds_[k] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  RobustEstimatorOptions options_;
  bool verbose_ = false;
  SIFTpp crop_[2];                         // the second pass: features of the pattern's box
  double extractSeconds_[2] = {0.0, 0.0};  // of the frame in progress
};

FrameResult Robust::find(CameraSetup* const* setups, SIFTpp* const* scenes, int n,
                         bool parallelWanted) {
  RobustView views[2];
  RobustCamera cameras[2];
  PatternFace faces[2];
  const bool parallel = parallelWanted && n == 2;
  for (int k = 0; k < n; ++k) {
    CameraSetup& f = *setups[k];
    RobustView& v = views[k];
    faces[k] = patternFace(f.camera, f.reference.region, f.Rcf, f.Tcf);
    v.face = &faces[k];
    v.camera = &f.camera;
    v.reference = &f.reference;
    v.scene = scenes[k];
    v.Rcf = f.Rcf;
    v.Tcf = f.Tcf;
    v.toRig = f.toRig;
    v.threads = parallel ? 1 : 0;
  }
  const SIFTpp* sceneList[2] = {scenes[0], n == 2 ? scenes[1] : nullptr};
  extractSeconds_[0] = extractSeconds_[1] = 0.0;
  bool twoPass[2] = {false, false};
  for (int k = 0; k < n; ++k) {
    scenes[k]->verbose = false;
    scenes[k]->regionSet = false;
    twoPass[k] = options_.twoPass && setups[k]->sift.nOctaves < 0;
  }
  auto searchable = [&](int k) {
    return setups[k]->reference.featureCount() > 0 && scenes[k]->image.data != nullptr;
  };
  // The undoubled scale space resolves nothing finer than about two pixels. The similarity
  // matcher's hypothesis is left to the full search.
  RobustMatchOptions coarse = options_.match;
  coarse.minScale = std::max(coarse.minScale, 2.0);
  coarse.useSimilarityHypothesis = false;
  auto both = [&](const std::function<void(int)>& work) {
    if (!parallel) {
      for (int k = 0; k < n; ++k) work(k);
      return;
    }
    // The two searches fill both cores: each extraction keeps to its own thread.
    const int threads[2] = {scenes[0]->threads, scenes[1]->threads};
    for (int k = 0; k < 2; ++k) {
      if (scenes[k]->threads == 0) scenes[k]->threads = 1;
    }
    std::thread second(work, 1);
    work(0);
    second.join();
    for (int k = 0; k < 2; ++k) scenes[k]->threads = threads[k];
  };

  // 1. With a doubled first octave configured: the undoubled scale space of the whole image.
  both([&](int k) {
    if (!twoPass[k] || !searchable(k)) return;
    SiftOptions undoubled = setups[k]->sift;
    undoubled.nOctaves = 0;
    timedExtract(k, [&] { scenes[k]->extract(undoubled); });
    if (scenes[k]->featureCount() > 0) cameras[k] = estimateCamera(views[k], coarse);
  });
  // A view the first pass found to be a mirror image of the pattern is no object: that camera
  // is not searched again this frame. A view the first pass found has passed that check, and
  // its finer pass does without it.
  auto mirrored = [&](int k) { return RobustMatcher::mirrored(cameras[k].match); };
  // 2. A camera that found nothing there, while the other found the pattern with a pose: the
  // other's pose predicts where the pattern lies in this image.
  double predicted[2][9];
  bool havePrediction[2] = {false, false};
  for (int k = 0; k < n && n == 2; ++k) {
    const int o = 1 - k;
    if (cameras[k].found || mirrored(k) || !cameras[o].pose || !twoPass[k] || !searchable(k))
      continue;
    havePrediction[k] = predictHomography(views[o], cameras[o], views[k], predicted[k]);
    if (!havePrediction[k] || scenes[k]->featureCount() == 0) continue;
    RobustView hinted = views[k];
    hinted.hint = predicted[k];
    RobustMatchOptions hintOnly = coarse;
    hintOnly.hintOnly = true;
    RobustCamera c = estimateCamera(hinted, hintOnly);
    // Where the other camera's two planar solutions fit its points about equally (a small or
    // distant pattern), they predict different views here: the one this image supports better
    // is the other camera's pose.
    RobustCamera swapped = cameras[o];
    swapSolutions(*views[o].camera, &swapped);
    const double own = cameras[o].rms;
    const bool ambiguous = cameras[o].other && swapped.rms <= std::max(1.2 * own, own + 0.2);
    double alternative[9];
    if (ambiguous && predictHomography(views[o], swapped, views[k], alternative)) {
      hinted.hint = alternative;
      RobustCamera a = estimateCamera(hinted, hintOnly);
      if (a.found > c.found ||
          (a.found == c.found && a.match.inliers.size() > c.match.inliers.size())) {
        cameras[o] = std::move(swapped);
        std::copy(alternative, alternative + 9, predicted[k]);
        c = std::move(a);
      }
    }
    if (c.found || c.match.inliers.size() > cameras[k].match.inliers.size()) cameras[k] = c;
  }
  // Where the first pass's matches point, in each camera: its own votes and the other's carried
  // through the rig.
  std::vector<SeedBox> seedBoxes[2];
  {
    std::vector<SeedVote> votes[2];
    double centre[2][2], size[2] = {0, 0}, depth[2] = {0, 0};
    bool usable[2] = {false, false};
    for (int k = 0; k < n; ++k) {
      if (!twoPass[k] || !searchable(k) || cameras[k].found) continue;
      usable[k] = referenceCentre(views[k], centre[k], &size[k], &depth[k]);
      if (usable[k]) votes[k] = seedVotes(views[k], cameras[k].match.seeds, centre[k]);
    }
    for (int k = 0; k < n; ++k) {
      if (!usable[k]) continue;
      std::vector<SeedVote> all = votes[k];
      const int o = 1 - k;
      if (n == 2 && usable[o]) {
        const std::vector<SeedVote> carried =
            transferVotes(votes[o], views[o], depth[o], views[k], depth[k]);
        all.insert(all.end(), carried.begin(), carried.end());
      }
      seedBoxes[k] = seedHypotheses(all, centre[k], size[k], options_.minSeedSupport,
                                    options_.minStereoSeedSupport, options_.maxSeedBoxes);
    }
  }
  // 3. The doubled scale space in the pattern's box, or in the boxes the first pass points to
  // (a homography it found but could not confirm first). Without the two passes, the whole
  // image as configured.
  both([&](int k) {
    if (!searchable(k) || mirrored(k)) return;
    if (twoPass[k]) {
      const bool candidate = cameras[k].found || RobustMatcher::plausibleButWeak(cameras[k].match);
      if (candidate && secondPass(k, *setups[k], *scenes[k], views[k], cameras[k].match.H,
                                  !cameras[k].found, &cameras[k], &sceneList[k]))
        return;
      if (cameras[k].found || mirrored(k)) return;
      // Where the other camera's pose puts the pattern, the finer features decide: the rest of
      // the image cannot hold it.
      if (havePrediction[k]) {
        secondPass(k, *setups[k], *scenes[k], views[k], predicted[k], true, &cameras[k],
                   &sceneList[k]);
        return;
      }
      // Otherwise the finer features are looked at only where the first pass's matches point:
      // the homography it grew but could not verify, then the places its ratio-test matches
      // agree on. Where they point nowhere, the object is not in this image.
      const HomographyMatch first = cameras[k].match;
      if (first.inliers.size() >= 4 && !candidate &&
          secondPass(k, *setups[k], *scenes[k], views[k], first.H, true, &cameras[k],
                     &sceneList[k]))
        return;
      if (mirrored(k)) return;
      // The smaller boxes first: they cost least, and a chance agreement among large votes
      // gathers more matches than a small pattern's few.
      std::vector<SeedBox> boxes = seedBoxes[k];
      std::stable_sort(boxes.begin(), boxes.end(), [](const SeedBox& a, const SeedBox& b) {
        return std::hypot(a.H[0], a.H[3]) < std::hypot(b.H[0], b.H[3]);
      });
      // A pattern the coarse features could not hold is a small one (or one blurred or seen at
      // a slant, which the boxes also cover): the boxes together get a share of the image.
      double pixelsLeft = options_.seedShare * scenes[k]->image.width * scenes[k]->image.height;
      for (const SeedBox& h : boxes) {
        // A pattern larger than in the reference shows its features larger too: the doubled
        // octave adds nothing to what the first pass saw of it.
        if (std::hypot(h.H[0], h.H[3]) > options_.seedMaxScale) continue;
        if (secondPass(k, *setups[k], *scenes[k], views[k], h.H, true, &cameras[k], &sceneList[k],
                       options_.seedWiden, &pixelsLeft))
          return;
        if (mirrored(k)) return;
      }
      return;
    }
    double hint[9];
    RobustView full = views[k];
    if (cameras[k].match.inliers.size() >= 4) {
      std::copy(cameras[k].match.H, cameras[k].match.H + 9, hint);
      full.hint = hint;
    } else if (havePrediction[k]) {
      full.hint = predicted[k];
    }
    timedExtract(k, [&] { scenes[k]->extract(setups[k]->sift); });
    cameras[k] = RobustCamera();
    if (scenes[k]->featureCount() > 0) cameras[k] = estimateCamera(full, options_.match);
  });

  return assemble(setups, views, cameras, sceneList, n);
}

FrameResult Robust::assemble(CameraSetup* const* setups, const RobustView* views,
                             RobustCamera* cameras, const SIFTpp* const* sceneList, int n) {
  FrameResult r;
  r.extractSeconds = std::max(extractSeconds_[0], extractSeconds_[1]);
  const RobustView* vp[2] = {&views[0], &views[1]};
  const RobustCamera* cp[2] = {&cameras[0], n == 2 ? &cameras[1] : nullptr};
  const RobustFusion fusion = fuseCameras(vp, cp, n);
  // Each camera's own pose is the planar solution nearer the published pose.
  for (int k = 0; k < n && fusion.pose; ++k) {
    RobustCamera& rc = cameras[k];
    if (!rc.pose || !rc.other) continue;
    double Ro[9], To[3], Ra[9], Ta[3];
    cameraToRig(views[k].toRig, rc.R, rc.T, Ro, To);
    cameraToRig(views[k].toRig, rc.otherR, rc.otherT, Ra, Ta);
    if (Rotation::angleBetween(Ra, fusion.R) < Rotation::angleBetween(Ro, fusion.R))
      swapSolutions(*views[k].camera, &rc);
  }
  r.pose = fusion.pose;
  r.noPose = noPoseReason(fusion, cameras, n);
  std::copy(fusion.R, fusion.R + 9, r.R);
  std::copy(fusion.T, fusion.T + 3, r.T);
  for (int k = 0; k < n; ++k) {
    const RobustCamera& rc = cameras[k];
    CameraResult& c = k == 0 ? r.left : r.right;
    c.searched = true;
    c.found = rc.found;
    c.pose = rc.pose;
    c.inliers = rc.found ? static_cast<int>(rc.object.size() / 3) : 0;
    if (c.found) std::copy(rc.Himage, rc.Himage + 9, c.H);
    if (c.pose) cameraToRig(views[k].toRig, rc.R, rc.T, c.R, c.T);
    c.used = fusion.used[k];
    c.rms = c.used ? fusion.rms[k] : (c.pose ? rc.rms : NAN);
    r.found = r.found || c.found;

    drawn(*setups[k], *sceneList[k], rc, views[k].toRig, r, &c);
  }
  if (r.left.pose && r.right.pose) r.cameraAngle = angleDegrees(r.left.R, r.right.R);
  // The stereo finder's per-frame pose line, as the classic estimator prints it.
  if (r.pose && verbose_) printf(kPoseLine, r.T[0], r.T[1], r.T[2]);
  return r;
}

FrameResult Robust::track(CameraSetup* const* setups, SIFTpp* const* scenes, int n,
                          bool parallelWanted, const FrameResult& previous) {
  // The object was not in the last frame: a detection (its finer scales only where the coarse
  // search of the whole image points).
  if (!previous.pose) return find(setups, scenes, n, parallelWanted);
  const bool parallel = parallelWanted && n == 2;
  RobustView views[2];
  RobustCamera cameras[2];
  const SIFTpp* sceneList[2] = {&crop_[0], &crop_[1]};
  extractSeconds_[0] = extractSeconds_[1] = 0.0;
  // Both cameras are searched with the previous frame's pose as the first hypothesis (grown
  // from the radius a hint gets: a wider start lets a repetitive texture pull the growth onto a
  // shifted copy of itself).
  RobustMatchOptions options = options_.match;
  options.useSimilarityHypothesis = false;
  // The previous frame's view passed the mirrored-view check; the view it predicts does without
  // it, as a detection's second pass does.
  options.refuseMirrored = false;
  auto work = [&](int k) {
    CameraSetup& f = *setups[k];
    RobustView& v = views[k];
    v.camera = &f.camera;
    v.reference = &f.reference;
    v.scene = scenes[k];
    v.Rcf = f.Rcf;
    v.Tcf = f.Tcf;
    v.toRig = f.toRig;
    v.threads = parallel ? 1 : 0;
    // A frame near the previous one: the early refinement rounds on a subsample (robust_tracker.h).
    v.coarsePoints = kTrackedPosePoints;
    scenes[k]->verbose = false;
    scenes[k]->regionSet = false;
    crop_[k].threads = parallel ? 1 : scenes[k]->threads;
    double H[9];
    if (f.reference.featureCount() == 0 || scenes[k]->image.data == nullptr ||
        !poseHomography(v, previous.R, previous.T, H))
      return;
    TrackSettings settings;
    settings.cropShare = options_.cropShare;
    settings.enoughInliers = options_.enoughInliers;
    settings.previousInliers = (k == 0 ? previous.left : previous.right).inliers;
    cameras[k] = trackCamera(v, f.sift, H, options, settings, &crop_[k], &extractSeconds_[k]);
  };
  if (parallel) {
    std::thread second(work, 1);
    work(0);
    second.join();
  } else {
    for (int k = 0; k < n; ++k) work(k);
  }
  FrameResult r = assemble(setups, views, cameras, sceneList, n);
  // A tracked pose rests on every camera the previous one rested on: a camera that lost the
  // pattern while the other kept it is searched in full, as is a frame with no tracked pose.
  const bool kept = r.pose && (!previous.left.used || r.left.used) &&
                    (n < 2 || !previous.right.used || r.right.used);
  if (kept) {
    r.tracked = true;
    return r;
  }
  return find(setups, scenes, n, parallelWanted);
}

bool Robust::secondPass(int k, const CameraSetup& f, const SIFTpp& scene, const RobustView& view,
                        const double* H, bool checkMirrored, RobustCamera* camera,
                        const SIFTpp** list, double widen, double* pixelsLeft) {
  const Camera& cam = f.camera;
  const PXT::Image& image = scene.image;
  // The pattern's box in the image: the region's corners through the homography (undistorted
  // pixels), back through the lens.
  const int32_t* rg = f.reference.region;
  const double corners[4][2] = {
      {static_cast<double>(rg[0]), static_cast<double>(rg[1])},
      {static_cast<double>(rg[0] + rg[2]), static_cast<double>(rg[1])},
      {static_cast<double>(rg[0]), static_cast<double>(rg[1] + rg[3])},
      {static_cast<double>(rg[0] + rg[2]), static_cast<double>(rg[1] + rg[3])}};
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  double quad[4][2];
  int corner = 0;
  for (const auto& c : corners) {
    double u[2];
    if (!undistortPixel(cam, c, u)) return false;
    double su, sv;
    if (!mapHomography(H, u[0], u[1], &su, &sv)) return false;
    const double ny = (sv - cam.cc[1]) / cam.fc[1];
    const double ray[3] = {(su - cam.cc[0] - cam.skew * ny) / cam.fc[0], ny, 1.0};
    double p[2];
    cam.project(ray, p);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
    // Around the outline: top left, top right, bottom right, bottom left.
    const int at[4] = {0, 1, 3, 2};
    quad[at[corner]][0] = p[0];
    quad[at[corner]][1] = p[1];
    ++corner;
    x0 = std::min(x0, p[0]);
    y0 = std::min(y0, p[1]);
    x1 = std::max(x1, p[0]);
    y1 = std::max(y1, p[1]);
  }
  if (widen > 1.0) {
    const double mx = 0.5 * (x0 + x1), my = 0.5 * (y0 + y1);
    for (auto& q : quad) {
      q[0] = mx + widen * (q[0] - mx);
      q[1] = my + widen * (q[1] - my);
    }
    x0 = mx + widen * (x0 - mx);
    x1 = mx + widen * (x1 - mx);
    y0 = my + widen * (y0 - my);
    y1 = my + widen * (y1 - my);
  }
  const double margin = std::max(16.0, 0.1 * std::max(x1 - x0, y1 - y0));
  const int32_t cx0 = static_cast<int32_t>(std::max(0.0, std::floor(x0 - margin)));
  const int32_t cy0 = static_cast<int32_t>(std::max(0.0, std::floor(y0 - margin)));
  const int32_t cx1 = static_cast<int32_t>(std::min<double>(image.width, std::ceil(x1 + margin)));
  const int32_t cy1 = static_cast<int32_t>(std::min<double>(image.height, std::ceil(y1 + margin)));
  const int32_t cw = cx1 - cx0, ch = cy1 - cy0;
  if (cw < 16 || ch < 16) return false;
  if (pixelsLeft != nullptr) {
    const double pixels = static_cast<double>(cw) * ch;
    if (pixels > *pixelsLeft) return false;
    *pixelsLeft -= pixels;
  }
  // A large box: the first pass's features stay when they are plenty.
  if (static_cast<double>(cw) * ch > options_.cropShare * image.width * image.height &&
      camera->found && static_cast<int>(camera->object.size() / 3) >= options_.enoughInliers) {
    return false;
  }

  // Only keypoints within the margin of the outline can belong to the pattern: the rest of the
  // box (most of it when the pattern is turned or seen at a slant) gets no descriptors. The
  // outline of a plane seen from the front is convex; its edges, turned inwards, bound it.
  double edges[4][3];  // a, b, c of a x + b y + c >= 0 inside, (a, b) of unit length
  double area = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double* a = quad[i];
    const double* b = quad[(i + 1) % 4];
    area += a[0] * b[1] - a[1] * b[0];
  }
  const double turn = area >= 0 ? 1.0 : -1.0;
  bool convex = std::fabs(area) > 1.0;
  for (int i = 0; i < 4 && convex; ++i) {
    const double* a = quad[i];
    const double* b = quad[(i + 1) % 4];
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len = std::hypot(dx, dy);
    if (!(len > 1e-9)) {
      convex = false;
      break;
    }
    edges[i][0] = -turn * dy / len;
    edges[i][1] = turn * dx / len;
    edges[i][2] = -(edges[i][0] * a[0] + edges[i][1] * a[1]);
    // Every other corner on the inner side.
    const double* c = quad[(i + 2) % 4];
    if (edges[i][0] * c[0] + edges[i][1] * c[1] + edges[i][2] < 0) convex = false;
  }

  SIFTpp& crop = crop_[k];
  crop.threads = scene.threads;
  crop.verbose = false;
  crop.keepPoint = nullptr;
  if (convex) {
    std::array<double, 12> e;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j) e[3 * i + j] = edges[i][j];
    const double ox = cx0, oy = cy0;
    crop.keepPoint = [e, ox, oy, margin](float x, float y) {
      const double px = x + ox, py = y + oy;
      for (int i = 0; i < 4; ++i) {
        if (e[3 * i] * px + e[3 * i + 1] * py + e[3 * i + 2] < -margin) return false;
      }
      return true;
    };
  }
  PXT::Image part(cw, ch, PXT::PIXEL_FLOAT, false);
  image.copyRegion(cx0, cy0, cw, ch, &part, 0, 0);
  crop.setImage(&part);
  crop.clearFeatures();
  int count = 0;
  timedExtract(k, [&] { count = crop.extract(f.sift); });
  if (count < 4) return false;
  for (int32_t i = 0; i < crop.featureCount(); ++i) {
    float* row = crop.feature(i);
    row[FEATURE_X] += static_cast<float>(cx0);
    row[FEATURE_Y] += static_cast<float>(cy0);
  }
  RobustView second = view;
  second.scene = &crop;
  double hint[9];
  std::copy(H, H + 9, hint);
  second.hint = hint;
  second.sceneWidth = image.width;
  second.sceneHeight = image.height;
  RobustMatchOptions options = options_.match;
  options.useSimilarityHypothesis = false;
  options.refuseMirrored = options.refuseMirrored && checkMirrored;
  RobustCamera fine = estimateCamera(second, options);
  if (RobustMatcher::mirrored(fine.match)) {
    // A mirror image: nothing to fall back on.
    *camera = std::move(fine);
    return false;
  }
  if (!fine.found) return false;
  *camera = std::move(fine);
  *list = &crop;
  return true;
}

}  // namespace

std::unique_ptr<RobustEstimator> makeRobustEstimator() { return std::make_unique<Robust>(); }
