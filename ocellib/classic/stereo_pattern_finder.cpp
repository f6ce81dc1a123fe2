/*
 * Drives two single-camera SIFT finders, left and right, as one stereo rig. The baseline puts each
 * camera half a baseline from the rig centre along x. Patterns come from the halves of a
 * side-by-side reference and share one pose. Scenes are searched on both cameras, on two threads
 * when parallel is set and both are asked for. computePose maps each found camera's pose into rig
 * coordinates and either averages the two or keeps the only one that worked. The char which
 * selects 'L', 'R', or both for any other value.
 */
#include "classic/stereo_pattern_finder.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include "base/config.h"
#include "camera/camera.h"
#include "camera/rig_calibration.h"
#include "camera/rig_transform.h"
#include "camera/rotation.h"
#include "estimator/result_image.h"

void StereoPatternFinder::setBaseline(double b) {
  baseline = b;
  // The left camera sits at −b/2 and the right at +b/2. For example, b = 120 gives −60 and +60.
  leftToRig = rigShift(-b / 2);
  rightToRig = rigShift(b / 2);
}

bool StereoPatternFinder::loadBaseline(const char* path, std::string* error) {
  if (path == nullptr) {
    if (verbose) printf("[sift] loading baseline information .. FAILED\n");
    return false;
  }
  // Only a reported line restores the previous value. A failed read returns first, leaving
  // baseline as readRigBaseline wrote it while the shift transforms keep their old values.
  const double previous = baseline;
  bool present = false;
  std::string line;
  // The field shows what the configuration reader leaves (its NoValue without the key).
  const bool read = readRigBaseline(path, &baseline, &present, &line);
  if (!read) {
    if (verbose) printf("[sift] loading baseline information .. FAILED\n");
    return false;
  }
  if (!line.empty()) {
    baseline = previous;
    // A non-empty line is a reading problem. It goes to the caller's string when one is given, and
    // to stderr otherwise.
    if (error != nullptr)
      *error = line;
    else
      fprintf(stderr, "Error (StereoPatternFinder::loadBaseline): %s\n", line.c_str());
    if (verbose) printf("[sift] loading baseline information .. FAILED\n");
    return false;
  }
  if (verbose) printf("[sift] loading baseline information .. done (%.3f)\n", baseline);
  // Calling setBaseline with the value just read derives the two shift transforms from it.
  setBaseline(baseline);
  return true;
}

void StereoPatternFinder::setLeftCamera(int width, int height, const double* fc, double skew,
                                        const double* cc, const double* distortion) {
  left.camera.setIntrinsic(width, height, fc, skew, cc, distortion);
  // The projection is refreshed so that it reflects the new intrinsics.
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
  // Cleared so the per-camera load prints nothing.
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
  char defaultName[520] = {};
  const char* name = objectName;
  if (name == nullptr || name[0] == '\0') {
    Config cfg;
    cfg.addVariable("Default", "DefaultSIFTPattern", Config::String, defaultName);
    // With no object name, the name comes from DefaultSIFTPattern in the Default section. If the
    // file reads but the key is absent, name stays empty and the loads below fail.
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
  // -1 and +1 pick the left and right halves of the reference. Both loads are attempted before the
  // result is checked.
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
  // An empty string means the pose was accepted. Otherwise it holds the reason.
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
    for (int i = 0; i < 9; ++i) left.Rcf[i] = R[i];
    // The pose is given for the rig, and a camera's coordinates are rig minus its offset. With b =
    // 120 and T[0] = 0, left gets 60 and right −60.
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
  // The flags are cleared only on success; every failure above returns with them as set on entry.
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
    // A thread count of zero is forced to 1 for the duration, while nonzero counts are kept. Both
    // are restored afterwards.
    if (siftThreads[i] == 0) finders[i]->scene.threads = 1;
    if (matchThreads[i] == 0) finders[i]->matcher.threads = 1;
  }
  // The right finder works on a new thread and the left on the calling thread. Joining before the
  // restore keeps the counts fixed while work runs.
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
  // Thread-level splitting happens only when which is neither 'L' nor 'R'.
  if (which != 'R' && which != 'L' && parallel) {
    onBothCameras(left, right, [](SIFTPatternFinder& f) { f.extractSceneFeatures(); });
  } else {
    if (which != 'R') left.extractSceneFeatures();
    if (which != 'L') right.extractSceneFeatures();
  }
}

bool StereoPatternFinder::find(char which, double* R, double* T) {
  // Both flags are reset, so a camera that is not searched reports not found.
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
    // computePose's result is dropped: find answers from the found flags alone, and on failure the
    // given T is zeroed.
    computePose(which, R ? R : Rs, T ? T : Ts);
  }
  return foundL || foundR;
}

bool StereoPatternFinder::computePose(char which, double* R, double* T) {
  left.verbose = verbose;
  right.verbose = verbose;
  // A camera contributes only when it was both requested and found.
  poseL = poseR = false;
  double RqL[9], TqL[3], RqR[9], TqR[3];
  if (which != 'R' && foundL) poseL = left.compute3DPose(RqL, TqL);
  if (which != 'L' && foundR) poseR = right.compute3DPose(RqR, TqR);

  double Rco[9], Tco[3];
  if (poseL && poseR) {
    double RL[9], TL[3], RR[9], TR[3];
    cameraToRig(leftToRig, RqL, TqL, RL, TL);
    cameraToRig(rightToRig, RqR, TqR, RR, TR);
    // The mean of the rotation vectors, both on the same side (near a half-turn they can point
    // opposite ways).
    Rotation::meanOfTwo(RL, RR, Rco);
    // The translation is a plain mean. For rig x values of 0 and 0.02 it gives 0.01.
    for (int i = 0; i < 3; ++i) Tco[i] = (TL[i] + TR[i]) / 2;
  } else if (poseR) {
    cameraToRig(rightToRig, RqR, TqR, Rco, Tco);
  } else if (poseL) {
    cameraToRig(leftToRig, RqL, TqL, Rco, Tco);
  } else {
    // With no pose, T is zeroed, R is left untouched and nothing is printed.
    if (T != nullptr) T[0] = T[1] = T[2] = 0.0;
    return false;
  }
  if (R != nullptr) {
    for (int i = 0; i < 9; ++i) R[i] = Rco[i];
  }
  if (T != nullptr) {
    for (int i = 0; i < 3; ++i) T[i] = Tco[i];
  }
  if (verbose) printf(kPoseLine, Tco[0], Tco[1], Tco[2]);
  return true;
}

bool StereoPatternFinder::composeResultImage(char which, PXT::Image* out, bool showFeatures,
                                             bool showMatches, bool showPose) {
  // A null output counts as success with nothing drawn.
  if (out == nullptr) return true;
  CameraResult drawn[2];
  CameraPicture pictures[2];
  const CameraPicture* use[2] = {nullptr, nullptr};
  SIFTPatternFinder* finders[2] = {&left, &right};
  for (int k = 0; k < 2; ++k) {
    // A skipped camera leaves its use entry null.
    if ((k == 0 && which == 'R') || (k == 1 && which == 'L')) continue;
    SIFTPatternFinder& f = *finders[k];
    f.drawnResult(&drawn[k]);
    if (!showMatches) {
      drawn[k].pairs.clear();
      // Hiding matches drops the pairs together with the outline and box flags.
      drawn[k].outline = drawn[k].box = false;
    }
    if (!showPose) drawn[k].axes = false;
    pictures[k].camera = &f.camera;
    pictures[k].reference = &f.reference;
    pictures[k].scene = &f.scene;
    // Rcf is withheld when the pose is hidden, while Tcf is always passed.
    pictures[k].Rcf = showPose ? f.Rcf : nullptr;
    pictures[k].Tcf = f.Tcf;
    pictures[k].drawn = &drawn[k];
    use[k] = &pictures[k];
  }
  return composeStereoPicture(use, showFeatures, out);
}
