#include "finder/engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>
#include <thread>

#include "camera/camera.h"
#include "camera/rotation.h"
#include "finder/robust_pose.h"
#include "image/image_file.h"
#include "sift/siftpp.h"

namespace {

// Pose object → camera carried into the rig frame.
void toRig(const RigTransform& rig, const double* R, const double* T, double* Rr, double* Tr) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += rig.R[i * 3 + k] * R[k * 3 + j];
      Rr[i * 3 + j] = s;
    }
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += rig.R[i * 3 + k] * T[k];
    Tr[i] = s + rig.T[i];
  }
}

void fromRig(const RigTransform& rig, const double* Rr, const double* Tr, double* R, double* T) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += rig.R[k * 3 + i] * Rr[k * 3 + j];
      R[i * 3 + j] = s;
    }
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += rig.R[k * 3 + i] * (Tr[k] - rig.T[k]);
    T[i] = s;
  }
}

double angleDegrees(const double* A, const double* B) {
  return Rotation::angleBetween(A, B) * 180.0 / M_PI;
}

void applyCalibration(const CameraCalibration& c, Camera* camera) {
  camera->width = c.width;
  camera->height = c.height;
  camera->fc[0] = c.fc[0];
  camera->fc[1] = c.fc[1];
  camera->cc[0] = c.cc[0];
  camera->cc[1] = c.cc[1];
  camera->skew = c.skew;
  for (int k = 0; k < 5; ++k) camera->distortion[k] = c.distortion[k];
  camera->modelType = c.modelType;
  camera->updateProjection();
}

void applySift(const SiftOptions& o, SIFTPatternFinder* f) {
  f->nOctaves = o.nOctaves;
  f->nLevels = o.nLevels;
  f->sigma = o.sigma;
  f->ethreshold = o.ethreshold;
}

// Object points of the classic matcher's final pairs, and their scene pixels.
void classicPoints(const SIFTPatternFinder& f, std::vector<double>* object,
                   std::vector<double>* image) {
  const SIFTMatcher& m = f.matcher;
  const int32_t n = std::min<int32_t>(m.matchCount, static_cast<int32_t>(m.pairs.size()));
  for (int32_t i = 0; i < n; ++i) {
    const MatchPair& p = m.pairs[i];
    if (p.ref == nullptr || p.scene == nullptr) continue;
    const double uv[2] = {p.ref[FEATURE_X], p.ref[FEATURE_Y]};
    double X[3];
    if (!patternPoint(f.camera, f.Rcf, f.Tcf, uv, X)) continue;
    object->insert(object->end(), X, X + 3);
    image->push_back(p.scene[FEATURE_X]);
    image->push_back(p.scene[FEATURE_Y]);
  }
}

// The homography (undistorted reference pixels → undistorted scene pixels) of camera `to` that
// the pose of `from`'s camera predicts: pattern points (x, 0, z) go to K·[r1 r3 t]·(x, z, 1) in
// the reference and in the scene.
bool predictHomography(const RobustView& from, const RobustCamera& seen, const RobustView& to,
                       double* H) {
  double Rr[9], Tr[3], Rc[9], Tc[3];
  toRig(from.toRig, seen.R, seen.T, Rr, Tr);
  fromRig(to.toRig, Rr, Tr, Rc, Tc);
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

}  // namespace

Engine::Engine() {
  finder_.verbose = false;
  for (SIFTPatternFinder* f : {&finder_.left, &finder_.right}) f->useGPU = false;
  applySiftOptions();
}

void Engine::applySiftOptions() {
  applySift(options_.left, &finder_.left);
  applySift(options_.right, &finder_.right);
  finder_.parallel = options_.parallel;
}

bool Engine::setOptions(const EngineOptions& options, std::string* error) {
  const std::string bad = options.validate();
  if (!bad.empty()) {
    if (error != nullptr) *error = bad;
    return false;
  }
  const bool reextract = hasObject_ && (options.left != extractedWith_[0] ||
                                        (rig_.hasRight && options.right != extractedWith_[1]));
  options_ = options;
  applySiftOptions();
  if (reextract) return extractReferences(error);
  return true;
}

void Engine::setRig(const RigCalibration& rig) {
  rig_ = rig;
  applyCalibration(rig.left, &finder_.left.camera);
  if (rig.hasRight) applyCalibration(rig.right, &finder_.right.camera);
  finder_.setBaseline(rig.baseline);
}

bool Engine::setObject(const ObjectModel& model, std::string* error) {
  hasObject_ = false;
  // The model's own name for it in messages: "FILE: object 'NAME': ".
  const std::string where =
      (model.configFile.empty() ? "" : model.configFile + ": ") + "object '" + model.name + "': ";
  std::string bad = model.validate();
  if (!bad.empty()) {
    if (error != nullptr) *error = where + bad;
    return false;
  }
  PXT::Image picture;
  std::string reason;
  if (PXT::loadImage(model.imageFile.c_str(), &picture, PXT::PIXEL_FLOAT, &reason) == nullptr) {
    if (finder_.verbose) {
      printf("[sift] Error (SIFTpp::loadFeatures): cannot open the image file '%s'\n",
             model.imageFile.c_str());
    }
    if (error != nullptr) {
      *error = model.imageFile + ": cannot load the reference image of object '" + model.name +
               "'" + (model.configFile.empty() ? "" : " (RefImgFile in " + model.configFile + ")") +
               ": " + reason;
    }
    return false;
  }
  bad = regionInPicture(model, picture.width, picture.height);
  if (!bad.empty()) {
    if (error != nullptr) *error = where + bad;
    return false;
  }
  model_ = model;
  PXT::swap(picture_, picture);
  // The object's rig pose in each camera: shifted by half the baseline (rig axes are the
  // cameras' axes).
  const double b = rig_.baseline;
  for (int i = 0; i < 9; ++i) finder_.left.Rcf[i] = model.R[i];
  finder_.left.Tcf[0] = model.T[0] + b / 2;
  finder_.left.Tcf[1] = model.T[1];
  finder_.left.Tcf[2] = model.T[2];
  for (int i = 0; i < 9; ++i) finder_.right.Rcf[i] = model.R[i];
  finder_.right.Tcf[0] = model.T[0] + (-b / 2);
  finder_.right.Tcf[1] = model.T[1];
  finder_.right.Tcf[2] = model.T[2];
  const bool ok = extractReferences(error);
  if (ok && finder_.verbose) {
    printf("[sift] loaded images of the ref pattern '%s' for stereo\n", model.name.c_str());
    printf("[sift] loaded pose   of the ref pattern '%s' for stereo\n", model.name.c_str());
  }
  return ok;
}

bool Engine::extractReferences(std::string* error) {
  hasObject_ = false;
  // Each camera's half of the side-by-side picture: width/2 columns, the right half from column
  // width/2 on (a last odd column is dropped).
  const int32_t w = picture_.width / 2;
  for (int k = 0; k < 2; ++k) {
    SIFTPatternFinder& f = k == 0 ? finder_.left : finder_.right;
    f.matcher.reset();
    f.reference.clearFeatures();
    if (k == 1 && (!rig_.hasRight || !model_.hasRegion2)) {
      f.reference.image.release();
      continue;
    }
    const int32_t* region = k == 0 ? model_.region : model_.region2;
    for (int i = 0; i < 4; ++i) f.reference.region[i] = region[i];
    if (k == 1) f.reference.region[0] -= w;
    f.reference.regionSet = true;
    PXT::Image part(w, picture_.height, PXT::PIXEL_FLOAT, false);
    picture_.copyRegion(k == 0 ? 0 : w, 0, w, picture_.height, &part, 0, 0);
    PXT::swap(f.reference.image, part);
    if (finder_.verbose) {
      printf("[sift] Loading SIFT reference image from configuration file '%s' [%s]\n",
             model_.configFile.c_str(), model_.name.c_str());
    }
    f.reference.verbose = f.siftVerbose;
    const int n = f.reference.extract(f.nOctaves, f.nLevels, f.sigma, f.ethreshold, f.useGPU);
    if (finder_.verbose) {
      if (n < 1) {
        printf("[sift] Error (SIFTpp::loadFeatures): cannot extract SIFT feature at all\n");
      } else {
        printf("[sift] loading ref. pattern '%s' .. done (with 3D pose, %d features)\n",
               model_.name.c_str(), n);
      }
    }
  }
  extractedWith_[0] = options_.left;
  extractedWith_[1] = options_.right;
  // No homography comes of fewer features; a camera left with them would search in vain (or
  // claim the object on the strength of a handful of matches).
  for (int k = 0; k < 2; ++k) {
    SIFTPatternFinder& f = k == 0 ? finder_.left : finder_.right;
    if (k == 1 && f.reference.image.data == nullptr) continue;
    const int n = f.reference.featureCount();
    if (n >= SIFTPatternFinder::kMinReferenceFeatures) continue;
    if (error != nullptr) {
      *error = (model_.configFile.empty() ? "" : model_.configFile + ": ") + "object '" +
               model_.name + "': " +
               (n < 1 ? std::string("no SIFT features")
                      : "only " + std::to_string(n) + " SIFT feature" + (n == 1 ? "" : "s")) +
               " in its " + (k == 0 ? "left" : "right") + " camera's reference region (" +
               (k == 0 ? "RefImgRegion" : "RefImgRegion2") + " of " + model_.imageFile +
               "; at least " + std::to_string(SIFTPatternFinder::kMinReferenceFeatures) +
               " are needed)";
    }
    finder_.left.reference.clearFeatures();
    finder_.right.reference.clearFeatures();
    return false;
  }
  hasObject_ = true;
  return true;
}

FrameResult Engine::find(const PXT::Image* left, const PXT::Image* right) {
  applySiftOptions();
  const char which = right != nullptr && rig_.hasRight ? 'B' : 'L';
  finder_.left.setSceneImage(left);
  if (which == 'B') finder_.right.setSceneImage(right);
  FrameResult r;
  r.left.searched = left != nullptr;
  r.right.searched = which == 'B';
  if (!hasObject_ || left == nullptr) {
    finder_.foundL = finder_.foundR = finder_.poseL = finder_.poseR = false;
    return r;
  }
  return options_.estimator == Estimator::Robust ? findRobust(which) : findClassic(which);
}

FrameResult Engine::findClassic(char which) {
  FrameResult r;
  const auto t0 = std::chrono::steady_clock::now();
  finder_.extractFeatures(which);
  r.extractSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.found = finder_.find(which);
  double R[9], T[3];
  r.pose = finder_.computePose(which, R, T);
  if (r.pose) {
    std::copy(R, R + 9, r.R);
    std::copy(T, T + 3, r.T);
  }
  const int n = which == 'B' ? 2 : 1;
  for (int k = 0; k < n; ++k) {
    SIFTPatternFinder& f = k == 0 ? finder_.left : finder_.right;
    const RigTransform& rig = k == 0 ? finder_.leftToRig : finder_.rightToRig;
    CameraResult& c = k == 0 ? r.left : r.right;
    c.searched = true;
    c.found = k == 0 ? finder_.foundL : finder_.foundR;
    c.pose = k == 0 ? finder_.poseL : finder_.poseR;
    c.inliers = std::max(0, f.matcher.matchCount);
    if (c.found) std::copy(f.matcher.homography, f.matcher.homography + 9, c.H);
    if (c.pose) toRig(rig, f.Rco, f.Tco, c.R, c.T);
    c.used = c.pose && r.pose;
    if (c.pose) {
      std::vector<double> object, image;
      classicPoints(f, &object, &image);
      c.rms = reprojectionRms(f.camera, rig, c.used ? r.R : c.R, c.used ? r.T : c.T, object, image);
    }
  }
  if (r.left.pose && r.right.pose) r.cameraAngle = angleDegrees(r.left.R, r.right.R);
  return r;
}

FrameResult Engine::findRobust(char which) {
  FrameResult r;
  const int n = which == 'B' ? 2 : 1;
  SIFTPatternFinder* finders[2] = {&finder_.left, &finder_.right};
  RobustView views[2];
  RobustCamera cameras[2];
  const bool parallel = options_.parallel && n == 2;
  for (int k = 0; k < n; ++k) {
    SIFTPatternFinder& f = *finders[k];
    RobustView& v = views[k];
    v.camera = &f.camera;
    v.reference = &f.reference;
    v.scene = &f.scene;
    v.Rcf = f.Rcf;
    v.Tcf = f.Tcf;
    v.toRig = k == 0 ? finder_.leftToRig : finder_.rightToRig;
    v.similarity = &similarity_[k];
    v.threads = parallel ? 1 : 0;
  }
  const SIFTpp* sceneList[2] = {&finders[0]->scene, &finders[1]->scene};
  extractSeconds_[0] = extractSeconds_[1] = 0.0;
  bool twoPass[2] = {false, false};
  for (int k = 0; k < n; ++k) {
    SIFTPatternFinder& f = *finders[k];
    similarity_[k].threads = parallel ? 1 : 0;
    f.scene.verbose = f.siftVerbose;
    f.scene.regionSet = false;
    twoPass[k] = options_.twoPass && f.nOctaves < 0;
  }
  auto searchable = [&](int k) {
    return finders[k]->reference.featureCount() > 0 && finders[k]->scene.image.data != nullptr;
  };
  // The undoubled scale space resolves nothing finer than about two pixels.
  RobustMatchOptions coarse = options_.robust;
  coarse.minScale = std::max(coarse.minScale, 2.0);
  auto both = [&](const std::function<void(int)>& work) {
    if (!parallel) {
      for (int k = 0; k < n; ++k) work(k);
      return;
    }
    // The two searches fill both cores: each extraction keeps to its own thread.
    const int threads[2] = {finders[0]->scene.threads, finders[1]->scene.threads};
    for (int k = 0; k < 2; ++k) {
      if (finders[k]->scene.threads == 0) finders[k]->scene.threads = 1;
    }
    std::thread second(work, 1);
    work(0);
    second.join();
    for (int k = 0; k < 2; ++k) finders[k]->scene.threads = threads[k];
  };

  // 1. With a doubled first octave configured: the undoubled scale space of the whole image.
  both([&](int k) {
    SIFTPatternFinder& f = *finders[k];
    if (!twoPass[k] || !searchable(k)) return;
    timedExtract(k, [&] { f.scene.extract(0, f.nLevels, f.sigma, f.ethreshold, f.useGPU); });
    RobustView first = views[k];
    first.similarity = nullptr;
    if (f.scene.featureCount() > 0) cameras[k] = estimateCamera(first, coarse);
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
    if (!havePrediction[k] || finders[k]->scene.featureCount() == 0) continue;
    RobustView hinted = views[k];
    hinted.similarity = nullptr;
    hinted.hint = predicted[k];
    RobustMatchOptions hintOnly = coarse;
    hintOnly.hintOnly = true;
    RobustCamera c = estimateCamera(hinted, hintOnly);
    if (c.found || c.match.inliers.size() > cameras[k].match.inliers.size()) cameras[k] = c;
  }
  // 3. The doubled scale space in the pattern's box; without a box, the whole image as
  // configured (a homography the first pass found but could not confirm is tried first).
  both([&](int k) {
    SIFTPatternFinder& f = *finders[k];
    if (!searchable(k) || mirrored(k)) return;
    if (twoPass[k]) {
      const bool candidate = cameras[k].found || RobustMatcher::plausibleButWeak(cameras[k].match);
      if (candidate && secondPass(k, views[k], cameras[k].match.H, !cameras[k].found, &cameras[k],
                                  &sceneList[k]))
        return;
      if (cameras[k].found || mirrored(k)) return;
      // Where the other camera's pose puts the pattern, the finer features decide: the rest of
      // the image cannot hold it.
      if (havePrediction[k]) {
        secondPass(k, views[k], predicted[k], true, &cameras[k], &sceneList[k]);
        return;
      }
    }
    double hint[9];
    RobustView full = views[k];
    if (cameras[k].match.inliers.size() >= 4) {
      std::copy(cameras[k].match.H, cameras[k].match.H + 9, hint);
      full.hint = hint;
    } else if (havePrediction[k]) {
      full.hint = predicted[k];
    }
    timedExtract(k,
                 [&] { f.scene.extract(f.nOctaves, f.nLevels, f.sigma, f.ethreshold, f.useGPU); });
    cameras[k] = RobustCamera();
    if (f.scene.featureCount() > 0) cameras[k] = estimateCamera(full, options_.robust);
  });

  r.extractSeconds = std::max(extractSeconds_[0], extractSeconds_[1]);
  const RobustView* vp[2] = {&views[0], &views[1]};
  const RobustCamera* cp[2] = {&cameras[0], n == 2 ? &cameras[1] : nullptr};
  const RobustFusion fusion = fuseCameras(vp, cp, n);
  r.pose = fusion.pose;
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
    if (c.pose) toRig(views[k].toRig, rc.R, rc.T, c.R, c.T);
    c.used = fusion.used[k];
    c.rms = c.used ? fusion.rms[k] : (c.pose ? rc.rms : NAN);
    r.found = r.found || c.found;

    // What the result picture draws: the inliers, the homography, the published pose.
    SIFTPatternFinder& f = *finders[k];
    SIFTMatcher& m = f.matcher;
    m.pairs.clear();
    if (rc.found) {
      for (const FeaturePair& p : rc.match.inliers) {
        MatchPair mp;
        mp.ref = f.reference.feature(p.ref);
        mp.scene = sceneList[k]->feature(p.scene);
        m.pairs.push_back(mp);
      }
      std::copy(rc.Himage, rc.Himage + 9, m.homography);
      // The thin outline: the homography's local affine map at the region centre.
      const int32_t* rg = f.reference.region;
      const double cx = rg[0] + rg[2] / 2, cy = rg[1] + rg[3] / 2;
      const double* H = rc.Himage;
      const double w = H[6] * cx + H[7] * cy + H[8];
      const double u = (H[0] * cx + H[1] * cy + H[2]) / w;
      const double v = (H[3] * cx + H[4] * cy + H[5]) / w;
      m.xform.A[0] = (H[0] - u * H[6]) / w;
      m.xform.A[1] = (H[1] - u * H[7]) / w;
      m.xform.A[2] = (H[3] - v * H[6]) / w;
      m.xform.A[3] = (H[4] - v * H[7]) / w;
      m.xform.b[0] = u - cx;
      m.xform.b[1] = v - cy;
    } else {
      m.homography[8] = 0.0;
      m.xform = AffineXform();
    }
    m.matchCount = static_cast<int32_t>(m.pairs.size());
    if (r.pose) {
      fromRig(views[k].toRig, r.R, r.T, f.Rco, f.Tco);
    } else {
      f.Tco[0] = f.Tco[1] = f.Tco[2] = 0.0;
    }
  }
  finder_.foundL = r.left.found;
  finder_.foundR = r.right.found;
  finder_.poseL = r.left.pose;
  finder_.poseR = r.right.pose;
  if (r.left.pose && r.right.pose) r.cameraAngle = angleDegrees(r.left.R, r.right.R);
  // The stereo finder's per-frame pose line, as the classic estimator prints it.
  if (r.pose && finder_.verbose)
    printf("[sift] 3D Pose : Rco[9] Tco[3]=(%5.2f %5.2f %5.2f)\n", r.T[0], r.T[1], r.T[2]);
  return r;
}

bool Engine::secondPass(int k, const RobustView& view, const double* H, bool checkMirrored,
                        RobustCamera* camera, const SIFTpp** list) {
  SIFTPatternFinder& f = k == 0 ? finder_.left : finder_.right;
  const Camera& cam = f.camera;
  const PXT::Image& image = f.scene.image;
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
    const double w = H[6] * u[0] + H[7] * u[1] + H[8];
    if (!(w > 0)) return false;
    const double su = (H[0] * u[0] + H[1] * u[1] + H[2]) / w;
    const double sv = (H[3] * u[0] + H[4] * u[1] + H[5]) / w;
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
  const double margin = std::max(16.0, 0.1 * std::max(x1 - x0, y1 - y0));
  const int32_t cx0 = static_cast<int32_t>(std::max(0.0, std::floor(x0 - margin)));
  const int32_t cy0 = static_cast<int32_t>(std::max(0.0, std::floor(y0 - margin)));
  const int32_t cx1 = static_cast<int32_t>(std::min<double>(image.width, std::ceil(x1 + margin)));
  const int32_t cy1 = static_cast<int32_t>(std::min<double>(image.height, std::ceil(y1 + margin)));
  const int32_t cw = cx1 - cx0, ch = cy1 - cy0;
  if (cw < 16 || ch < 16) return false;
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
  crop.threads = f.scene.threads;
  crop.verbose = f.siftVerbose;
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
  timedExtract(
      k, [&] { count = crop.extract(f.nOctaves, f.nLevels, f.sigma, f.ethreshold, f.useGPU); });
  if (count < 4) return false;
  for (int32_t i = 0; i < crop.featureCount(); ++i) {
    float* row = crop.feature(i);
    row[FEATURE_X] += static_cast<float>(cx0);
    row[FEATURE_Y] += static_cast<float>(cy0);
  }
  RobustView second = view;
  second.scene = &crop;
  second.similarity = nullptr;
  double hint[9];
  std::copy(H, H + 9, hint);
  second.hint = hint;
  second.sceneWidth = image.width;
  second.sceneHeight = image.height;
  RobustMatchOptions options = options_.robust;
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

void Engine::timedExtract(int k, const std::function<void()>& extract) {
  const auto t0 = std::chrono::steady_clock::now();
  extract();
  extractSeconds_[k] +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool Engine::composeResultImage(const FrameResult& result, PXT::Image* out) {
  const char which = result.right.searched ? 'B' : 'L';
  // Matches, outline and found pose only where they led to the object's pose: a frame whose
  // object was not posed shows the images and the pattern, nothing that looks like a find.
  const bool found[2] = {result.pose && result.left.used, result.pose && result.right.used};
  if (!finder_.composeResultImage(which, out, false, found, true)) return false;
  // The drawer puts red in byte 0; camera frames, image files and the window hold blue first.
  if (out == nullptr || out->data == nullptr || out->bpp != 3) return true;
  for (int32_t y = 0; y < out->height; ++y) {
    uint8_t* p = out->row(y);
    for (int32_t x = 0; x < out->width; ++x) std::swap(p[3 * x], p[3 * x + 2]);
  }
  return true;
}
