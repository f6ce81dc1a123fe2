/*
 * Runs two single-camera pattern finders as one stereo rig. It loads the baseline, the intrinsics
 * and the object's reference patterns, and turns the object's rig pose into a reference pose for
 * each camera. It then extracts and searches one or both cameras, on two threads when allowed, and
 * fuses the per-camera poses into one rig-frame pose. Each rig transform is only an x shift of
 * ∓baseline/2, so a pose keeps its rotation between camera and rig and only its translation moves.
 * loadPatterns uses the baseline current at that call, and computePose reads foundL/foundR as the
 * preceding find left them.
 */
#include "finder/stereo_pattern_finder.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include "base/config.h"
#include "camera/camera.h"
#include "camera/rotation.h"

namespace {

// out = M·R for the rig rotation M (row-major 3×3 products, summed in index order).
void rotate(const double* M, const double* R, double* out) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += M[i * 3 + k] * R[k * 3 + j];
      out[i * 3 + j] = s;
    }
  }
}

// Pose (R, T) in camera coordinates carried into the rig frame.
void toRig(const RigTransform& rig, const double* R, const double* T, double* Rout, double* Tout) {
  // Tout = rig.R·T + rig.T; with identity rotation and T = (0, 0, 1) on the left camera of a 0.2
  // baseline, this gives (-0.1, 0, 1).
  rotate(rig.R, R, Rout);
  for (int i = 0; i < 3; ++i) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += rig.R[i * 3 + k] * T[k];
    Tout[i] = s + rig.T[i];
  }
}

void setShift(RigTransform& rig, double x) {
  // The whole transform is reset, so any rotation it held is dropped and only the x shift remains.
  const RigTransform identity;
  rig = identity;
  rig.T[0] = x;
}

}  // namespace

void StereoPatternFinder::setBaseline(double b) {
  // The left camera sits at -b/2 and the right at +b/2, which puts the rig origin midway between
  // them.
  baseline = b;
  setShift(leftToRig, -b / 2);
  setShift(rightToRig, b / 2);
}

bool StereoPatternFinder::loadBaseline(const char* path, std::string* error) {
  // Config writes straight into baseline, so the old value is kept to restore it when the new one
  // is refused.
  const double previous = baseline;
  Config cfg;
  cfg.addVariable("StereoCamera", "CameraStereoBaseline", Config::Double, &baseline);
  if (path == nullptr || !cfg.process(path, "StereoCamera", false, false)) {
    if (verbose) printf("[sift] loading baseline information .. FAILED\n");
    return false;
  }
  // checkBaseline runs only when the key is present in the section.
  const std::string bad =
      cfg.isSet("StereoCamera", "CameraStereoBaseline") ? checkBaseline(baseline) : "";
  if (!bad.empty()) {
    baseline = previous;
    const std::string line = std::string(path) + ": [StereoCamera] CameraStereoBaseline: " + bad;
    if (error != nullptr)
      *error = line;
    else
      fprintf(stderr, "Error (StereoPatternFinder::loadBaseline): %s\n", line.c_str());
    if (verbose) printf("[sift] loading baseline information .. FAILED\n");
    return false;
  }
  if (verbose) printf("[sift] loading baseline information .. done (%.3f)\n", baseline);
  // Rebuilds both transforms from the value just read.
  setBaseline(baseline);
  return true;
}

void StereoPatternFinder::setLeftCamera(int width, int height, const double* fc, double skew,
                                        const double* cc, const double* distortion) {
  // updateProjection runs after setIntrinsic so the projection uses the new intrinsics.
  left.camera.setIntrinsic(width, height, fc, skew, cc, distortion);
  left.camera.updateProjection();
  left.verbose = false;
}

void StereoPatternFinder::setRightCamera(int width, int height, const double* fc, double skew,
                                         const double* cc, const double* distortion) {
  right.camera.setIntrinsic(width, height, fc, skew, cc, distortion);
  right.camera.updateProjection();
  right.verbose = false;
}

bool StereoPatternFinder::loadLeftCameraIntrinsics(const char* path, std::string* error) {
  left.verbose = false;
  return left.loadCameraIntrinsics(path, "StereoCameraLeft", error);
}

bool StereoPatternFinder::loadRightCameraIntrinsics(const char* path, std::string* error) {
  right.verbose = false;
  return right.loadCameraIntrinsics(path, "StereoCameraRight", error);
}

bool StereoPatternFinder::loadPatterns(const char* path, const char* objectName, char which) {
  left.verbose = verbose;
  right.verbose = verbose;
  // Config's string variable fills this buffer, and name then points into it.
  char defaultName[520] = {};
  const char* name = objectName;
  if (name == nullptr || name[0] == '\0') {
    Config cfg;
    cfg.addVariable("Default", "DefaultSIFTPattern", Config::String, defaultName);
    if (path == nullptr || !cfg.process(path, "Default", false, false)) {
      if (verbose) {
        printf("[sift] loading ref. patterns .. FAILED ('CameraDefaultSIFTPattern' at %s in %s)\n",
               "Default", path ? path : "");
      }
      return false;
    }
    name = defaultName;
  }
  // A camera whose pattern did not load must not go on with the pattern it held before.
  bool loaded = true;
  // Failures are collected in a flag instead of returning at once, so the right camera's load
  // still runs after the left one fails.
  if (which != 'R' && !left.loadFeatures(path, name, -1)) loaded = false;
  if (which != 'L' && !right.loadFeatures(path, name, +1)) loaded = false;
  if (!loaded) {
    if (verbose)
      printf("[sift] loading ref. patterns .. FAILED ('%s' in %s)\n", name, path ? path : "");
    return false;
  }
  if (verbose) printf("[sift] loaded images of the ref pattern '%s' for stereo\n", name);

  Camera poseReader;
  if (!poseReader.readCameraConfigFile(path, name, false, true, false)) {
    if (verbose) printf("NOT FOUND\n");
    return false;
  }
  const double* R = poseReader.R;
  const double* T = poseReader.T;
  // The pose is checked before any camera's Rcf/Tcf is written, so a refused pose leaves both
  // reference poses as they were.
  const std::string badPose = checkPatternPose(R, T);
  if (!badPose.empty()) {
    if (verbose) {
      printf(
          "[sift] loading ref. patterns .. FAILED (the pose of '%s' in %s is not a rotation "
          "and a finite translation in front of the cameras: %s)\n",
          name, path ? path : "", badPose.c_str());
    }
    return false;
  }
  if (which != 'R') {
    // The rotation is copied unchanged because the rig transforms carry no rotation.
    for (int i = 0; i < 9; ++i) left.Rcf[i] = R[i];
    // Seen from the left camera at x = -b/2, the object's x grows by b/2: with T = (0, 0, 1) and
    // baseline 0.2, left Tcf = (0.1, 0, 1) and right Tcf = (-0.1, 0, 1). These use the baseline of
    // this call, and a later setBaseline does not update them.
    left.Tcf[0] = T[0] + baseline / 2;
    left.Tcf[1] = T[1];
    left.Tcf[2] = T[2];
  }
  if (which != 'L') {
    for (int i = 0; i < 9; ++i) right.Rcf[i] = R[i];
    right.Tcf[0] = T[0] + (-baseline / 2);
    right.Tcf[1] = T[1];
    right.Tcf[2] = T[2];
  }
  if (verbose) printf("[sift] loaded pose   of the ref pattern '%s' for stereo\n", name);
  left.verbose = false;
  right.verbose = false;
  return true;
}

namespace {

// Runs work(left) and work(right) on two threads, each finder kept to its own thread where its
// extraction and matching would otherwise choose their own worker counts (results do not depend
// on them): the two fill both cores.
template <typename Work>
void onBothCameras(SIFTPatternFinder& left, SIFTPatternFinder& right, Work work) {
  SIFTPatternFinder* const finders[2] = {&left, &right};
  int siftThreads[2], matchThreads[2];
  for (int i = 0; i < 2; ++i) {
    siftThreads[i] = finders[i]->scene.threads;
    matchThreads[i] = finders[i]->matcher.threads;
    // A count of 0 becomes 1 only while both threads run, so each finder works on a single thread.
    // The saved counts are restored after the join.
    if (siftThreads[i] == 0) finders[i]->scene.threads = 1;
    if (matchThreads[i] == 0) finders[i]->matcher.threads = 1;
  }
  // The right camera runs on a new thread and the left one on the caller's thread. The work is
  // captured by reference, so the join must come before returning.
  std::thread rightThread([&] { work(right); });
  work(left);
  rightThread.join();
  for (int i = 0; i < 2; ++i) {
    finders[i]->scene.threads = siftThreads[i];
    finders[i]->matcher.threads = matchThreads[i];
  }
}

}  // namespace

void StereoPatternFinder::extractFeatures(char which) {
  if (which != 'R' && which != 'L' && parallel) {
    onBothCameras(left, right, [](SIFTPatternFinder& f) { f.extractSceneFeatures(); });
  } else {
    if (which != 'R') left.extractSceneFeatures();
    if (which != 'L') right.extractSceneFeatures();
  }
}

bool StereoPatternFinder::find(char which, double* R, double* T) {
  // Both flags are cleared first, so a camera that is not searched reads as not found in
  // computePose.
  foundL = foundR = false;
  if (which != 'R' && which != 'L' && parallel) {
    onBothCameras(left, right, [this](SIFTPatternFinder& f) {
      (&f == &left ? foundL : foundR) = f.findSIFTPattern(nullptr, nullptr);
    });
  } else {
    if (which != 'R') foundL = left.findSIFTPattern(nullptr, nullptr);
    if (which != 'L') foundR = right.findSIFTPattern(nullptr, nullptr);
  }
  if (R != nullptr || T != nullptr) {
    // computePose needs both outputs; stand in for the one not given.
    double Rs[9], Ts[3];
    computePose(which, R ? R : Rs, T ? T : Ts);
  }
  return foundL || foundR;
}

bool StereoPatternFinder::computePose(char which, double* R, double* T) {
  left.verbose = verbose;
  right.verbose = verbose;
  poseL = poseR = false;
  double RqL[9], TqL[3], RqR[9], TqR[3];
  // A camera gives a pose only when it was selected and its search succeeded.
  if (which != 'R' && foundL) poseL = left.compute3DPose(RqL, TqL);
  if (which != 'L' && foundR) poseR = right.compute3DPose(RqR, TqR);

  double Rco[9], Tco[3];
  if (poseL && poseR) {
    double RL[9], TL[3], RR[9], TR[3];
    toRig(leftToRig, RqL, TqL, RL, TL);
    toRig(rightToRig, RqR, TqR, RR, TR);
    // The mean of the rotation vectors, both on the same side (near a half-turn they can point
    // opposite ways).
    Rotation::meanOfTwo(RL, RR, Rco);
    // The translations are averaged component by component: TL = (0.1, 0, 1) and TR = (0.12, 0, 1)
    // give (0.11, 0, 1).
    for (int i = 0; i < 3; ++i) Tco[i] = (TL[i] + TR[i]) / 2;
  } else if (poseR) {
    toRig(rightToRig, RqR, TqR, Rco, Tco);
  } else if (poseL) {
    toRig(leftToRig, RqL, TqL, Rco, Tco);
  } else {
    // With no pose T is zeroed, while R is left as the caller passed it.
    if (T != nullptr) T[0] = T[1] = T[2] = 0.0;
    return false;
  }
  if (R != nullptr) {
    for (int i = 0; i < 9; ++i) R[i] = Rco[i];
  }
  if (T != nullptr) {
    for (int i = 0; i < 3; ++i) T[i] = Tco[i];
  }
  if (verbose)
    printf("[sift] 3D Pose : Rco[9] Tco[3]=(%5.2f %5.2f %5.2f)\n", Tco[0], Tco[1], Tco[2]);
  return true;
}
