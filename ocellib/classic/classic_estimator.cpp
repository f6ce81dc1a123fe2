/*
 * Wraps a stereo pattern finder behind the pose-estimator interface. For each frame, find gives
 * each camera's calibration, SIFT settings, reference features and image to its finder. It then
 * runs feature extraction, the stereo search and the pose computation. Finally it fills each
 * camera's result (homography, pose, inliers, reprojection RMS) and swaps the image back to the
 * caller. The finder and its state last across frames.
 */
#include "classic/classic_estimator.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "camera/rig_calibration.h"
#include "camera/rotation.h"
#include "classic/stereo_pattern_finder.h"

namespace {

double angleDegrees(const double* A, const double* B) {
  return Rotation::angleBetween(A, B) * 180.0 / M_PI;
}

// Reprojection RMS (pixels) of the final pairs under the pose object → rig (R, T).
double pairsRms(const SIFTPatternFinder& f, const RigTransform& rig, const double* R,
                const double* T) {
  const SIFTMatcher& m = f.matcher;
  // Bounded by both the count and the vector so a count larger than the stored pairs never indexes
  // past it; a negative count gives no pairs.
  const int32_t n = std::min<int32_t>(m.matchCount, static_cast<int32_t>(m.pairs.size()));
  std::vector<double> object, image;
  for (int32_t i = 0; i < n; ++i) {
    const MatchPair& p = m.pairs[i];
    if (p.ref == nullptr || p.scene == nullptr) continue;
    const double uv[2] = {p.ref[FEATURE_X], p.ref[FEATURE_Y]};
    double X[3];
    // Pairs whose reference point patternPoint cannot map to the pattern are left out of the RMS.
    if (!patternPoint(f.camera, f.Rcf, f.Tcf, uv, X)) continue;
    object.insert(object.end(), X, X + 3);
    image.push_back(p.scene[FEATURE_X]);
    image.push_back(p.scene[FEATURE_Y]);
  }
  return reprojectionRms(f.camera, rig, R, T, object, image);
}

class ClassicEstimator : public PoseEstimator {
 public:
  ClassicEstimator() {
    finder_.verbose = false;
    // Quiet and CPU-only by default for both cameras.
    for (SIFTPatternFinder* f : {&finder_.left, &finder_.right}) f->useGPU = false;
  }

  // The stereo finder's pose lines.
  void setVerbose(bool verbose) override { finder_.verbose = verbose; }

  FrameResult find(CameraSetup* const* setups, SIFTpp* const* scenes, int cameras,
                   bool parallel) override {
    // 'B' runs both cameras; any other count runs the left one alone.
    const char which = cameras == 2 ? 'B' : 'L';
    SIFTPatternFinder* finders[2] = {&finder_.left, &finder_.right};
    RigTransform* toRig[2] = {&finder_.leftToRig, &finder_.rightToRig};
    finder_.parallel = parallel;
    // Must precede extraction: take moves each frame's image into its finder.
    for (int k = 0; k < cameras; ++k) take(*setups[k], *scenes[k], *finders[k], *toRig[k]);

    FrameResult r;
    const auto t0 = std::chrono::steady_clock::now();
    finder_.extractFeatures(which);
    // The timing covers extraction only, not the search or the pose.
    r.extractSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.found = finder_.find(which);
    double R[9], T[3];
    r.pose = finder_.computePose(which, R, T);
    // Found without a pose: the stereo finder's good-pose rule refused what the cameras gave.
    r.noPose = r.pose    ? NoPoseReason::None
               : r.found ? NoPoseReason::ImplausiblePose
                         : NoPoseReason::NotFound;
    // R and T are copied out only when a pose was produced, since otherwise they may be unset.
    if (r.pose) {
      std::copy(R, R + 9, r.R);
      std::copy(T, T + 3, r.T);
    }
    for (int k = 0; k < cameras; ++k) {
      SIFTPatternFinder& f = *finders[k];
      const RigTransform& rig = *toRig[k];
      CameraResult& c = k == 0 ? r.left : r.right;
      c.searched = true;
      c.found = k == 0 ? finder_.foundL : finder_.foundR;
      c.pose = k == 0 ? finder_.poseL : finder_.poseR;
      // Clamped at zero, as the matcher's count can be negative.
      c.inliers = std::max(0, f.matcher.matchCount);
      if (c.found) std::copy(f.matcher.homography, f.matcher.homography + 9, c.H);
      if (c.pose) cameraToRig(rig, f.Rco, f.Tco, c.R, c.T);
      c.used = c.pose && r.pose;
      // A camera that fed the combined pose is scored under that pose; otherwise under its own.
      if (c.pose) c.rms = pairsRms(f, rig, c.used ? r.R : c.R, c.used ? r.T : c.T);
      f.drawnResult(&c);
      // The frame's image goes back to the caller's scene.
      PXT::swap(f.scene.image, scenes[k]->image);
    }
    if (r.left.pose && r.right.pose) r.cameraAngle = angleDegrees(r.left.R, r.right.R);
    return r;
  }

 private:
  // Hands camera k's set-up and the frame's image to its finder (no copy of features or pixels).
  static void take(CameraSetup& s, SIFTpp& scene, SIFTPatternFinder& f, RigTransform& toRig) {
    CameraCalibration c;
    calibrationOf(s.camera, &c);
    applyCalibration(c, &f.camera);
    f.nOctaves = s.sift.nOctaves;
    f.nLevels = s.sift.nLevels;
    f.sigma = s.sift.sigma;
    f.ethreshold = s.sift.ethreshold;
    // With no features, clear instead of reading feature(0).
    if (s.reference.featureCount() > 0) {
      f.reference.setFeatures(s.reference.featureCount(), s.reference.feature(0));
    } else {
      f.reference.clearFeatures();
    }
    std::copy(s.reference.region, s.reference.region + 4, f.reference.region);
    // The region is always marked set, even when it was never filled in.
    f.reference.regionSet = true;
    std::copy(s.Rcf, s.Rcf + 9, f.Rcf);
    std::copy(s.Tcf, s.Tcf + 3, f.Tcf);
    toRig = s.toRig;
    PXT::swap(f.scene.image, scene.image);
    f.setSceneImage(&f.scene.image);
  }

  StereoPatternFinder finder_;
};

}  // namespace

std::unique_ptr<PoseEstimator> makeClassicEstimator() {
  return std::make_unique<ClassicEstimator>();
}
