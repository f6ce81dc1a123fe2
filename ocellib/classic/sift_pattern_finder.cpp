/*
 * Holds one reference pattern and matches camera frames against it. loadFeatures reads a
 * configuration section into the reference (image, optional half, region and optional pose) and
 * extracts its features. Each frame, setSceneImage converts the image into the scene and resets
 * the matcher. findSIFTPattern then extracts scene features if none exist, matches them and
 * optionally computes the pose. drawnResult and composeImage draw the last search from the
 * matcher's pairs and outlines and Rco/Tco.
 */
#include "classic/sift_pattern_finder.h"

#include <algorithm>
#include <cstdio>

#include "base/config.h"
#include "base/config_path.h"
#include "estimator/result_image.h"
#include "image/image_converter.h"
#include "image/image_file.h"

SIFTPatternFinder::SIFTPatternFinder() {
  // The matcher keeps pointers to these members. A copy would point at the original's members, so
  // copying is deleted.
  matcher.ref = &reference;
  matcher.scene = &scene;
  // The reference is extracted once per pattern load: its scale-space memory goes back after
  // each extraction. The scene's stays for the next frame.
  reference.keepWorkspace = false;
}

bool SIFTPatternFinder::setSceneImage(const PXT::Image* image) {
  if (image == nullptr) return false;
  PXT::ImageConverter converter;
  // When the caller passes the scene's own image, no conversion is made and the image is kept as
  // it is.
  if (image != &scene.image) converter.convert(image, &scene.image, PXT::PIXEL_FLOAT);
  scene.regionSet = false;
  // Clearing the features makes the next extractSceneFeatures run again. Resetting the matcher
  // drops the old pairs but keeps its homography.
  scene.clearFeatures();
  matcher.reset();
  return true;
}

int SIFTPatternFinder::extractSceneFeatures() {
  scene.verbose = siftVerbose;
  // Extraction runs only when the scene has no features and has an image. Repeated calls in one
  // frame return the cached count.
  if (scene.featureCount() < 1 && scene.image.data != nullptr) {
    scene.regionSet = false;
    scene.extract(nOctaves, nLevels, sigma, ethreshold, useGPU);
  }
  return scene.featureCount();
}

bool SIFTPatternFinder::findSIFTPattern(double* R, double* T) {
  // Tco is zeroed first, so after a failed search drawnResult sees Tco[2] = 0 and draws no axes.
  Tco[0] = Tco[1] = Tco[2] = 0.0;
  patternFound = false;
  extractSceneFeatures();
  if (reference.featureCount() < 1 || scene.featureCount() < 1) return false;
  patternFound = matcher.match(&reference, &scene);
  if (!patternFound) return false;
  // When R or T is requested, the result becomes the pose's plausibility, not the match's success.
  if (R != nullptr || T != nullptr) patternFound = compute3DPose(R, T);
  return patternFound;
}

bool SIFTPatternFinder::loadFeatures(const char* path, const char* section, int half) {
  if (verbose) {
    printf("[sift] Loading SIFT reference image from configuration file '%s' [%s]\n",
           path ? path : "", section ? section : "");
  }
  // Zeroed buffers leave an empty string when a key is absent. An empty region then parses
  // nothing, and the reference keeps its old region.
  char file[200] = {};
  char region[200] = {};
  Config cfg;
  cfg.addVariable(section, "RefImgFile", Config::String, file);
  cfg.addVariable(section, half > 0 ? "RefImgRegion2" : "RefImgRegion", Config::String, region);
  if (path == nullptr || !cfg.process(path, section, false, false)) {
    if (verbose) printf("[sift] Error (SIFTpp::loadFeatures): cannot read camera parameters\n");
    return false;
  }
  // Values the text does not supply keep what the reference held.
  sscanf(region, "%d : %d : %d : %d", &reference.region[0], &reference.region[1],
         &reference.region[2], &reference.region[3]);
  reference.regionSet = true;

  // A relative name is looked up beside the configuration file first.
  PXT::Image loaded;
  if (PXT::loadImage(pathBesideConfig(path, file).c_str(), &loaded, PXT::PIXEL_FLOAT) == nullptr) {
    if (verbose)
      printf("[sift] Error (SIFTpp::loadFeatures): cannot open the image file '%s'\n", file);
    return false;
  }
  if (half == 0) {
    PXT::swap(reference.image, loaded);
  } else {
    // Each half is width/2 columns; the right half starts at column width/2, so a last odd
    // column is dropped.
    const int32_t w = loaded.width / 2;
    // The left half starts at column 0 and the right half at w. For a width of 641, w = 320, the
    // right half covers columns 320 to 639, and column 640 is dropped.
    const int32_t x0 = half < 0 ? 0 : w;
    PXT::Image part(w, loaded.height, PXT::PIXEL_FLOAT, false);
    loaded.copyRegion(x0, 0, w, loaded.height, &part, 0, 0);
    PXT::swap(reference.image, part);
    // RefImgRegion2 is given in full-image columns, so the right half shifts it. For example, x =
    // 400 becomes 80 when w = 320.
    if (half > 0) reference.region[0] -= w;
  }

  Camera poseReader;
  const bool withPose = poseReader.readCameraConfigFile(path, section, false, true, false);
  // Without a pose in the section, Rcf and Tcf keep their previous values, which are identity and
  // zero at construction.
  if (withPose) {
    for (int i = 0; i < 9; ++i) Rcf[i] = poseReader.R[i];
    for (int i = 0; i < 3; ++i) Tcf[i] = poseReader.T[i];
  }

  // A region that does not lie inside the placed image cannot be the object's.
  const int32_t* r = reference.region;
  const PXT::Image& placed = reference.image;
  // The sums are done in 64 bits so that a large x plus width cannot overflow. For example, x 600
  // with width 100 in a 640-wide image gives 700 and is rejected.
  if (r[2] <= 0 || r[3] <= 0 || r[0] < 0 || r[1] < 0 ||
      static_cast<int64_t>(r[0]) + r[2] > placed.width ||
      static_cast<int64_t>(r[1]) + r[3] > placed.height) {
    reference.clearFeatures();
    if (verbose) {
      printf(
          "[sift] Error (SIFTpp::loadFeatures): region %d : %d : %d : %d lies outside the %d x "
          "%d reference image\n",
          r[0], r[1], r[2], r[3], placed.width, placed.height);
    }
    return false;
  }

  reference.verbose = siftVerbose;
  // Earlier features are cleared before extraction, so `count` holds only this image's features.
  reference.clearFeatures();
  const int count = reference.extract(nOctaves, nLevels, sigma, ethreshold, useGPU);
  if (count < 1) {
    if (verbose)
      printf("[sift] Error (SIFTpp::loadFeatures): cannot extract SIFT feature at all\n");
    return false;
  }
  if (count < kMinReferenceFeatures) {
    // No homography can come of fewer.
    reference.clearFeatures();
    if (verbose) {
      printf(
          "[sift] Error (SIFTpp::loadFeatures): only %d SIFT features in the region (%d are "
          "needed)\n",
          count, kMinReferenceFeatures);
    }
    return false;
  }
  if (verbose) {
    printf("[sift] loading ref. pattern '%s' .. done (%s, %d features)\n", section,
           withPose ? "with 3D pose" : "WITHOUT 3D pose", reference.featureCount());
  }
  return true;
}

bool SIFTPatternFinder::loadCameraIntrinsics(const char* path, const char* section,
                                             std::string* error) {
  if (path == nullptr || section == nullptr) return false;
  const bool ok = camera.readCameraConfigFile(path, section, true, false, false, error);
  if (verbose) {
    printf("[sift] loading camera intrinsic parameters .. %s ('%s')\n", ok ? "done" : "FAILED",
           section);
  }
  return ok;
}

void SIFTPatternFinder::drawnResult(CameraResult* out) const {
  matcher.drawnPairs(&out->pairs);
  matcher.drawnOutlines(reference.region, out);
  // The pose axes are drawn only when the pattern lies in front of the camera.
  out->axes = Tco[2] > 0;
  std::copy(Rco, Rco + 9, out->axesR);
  std::copy(Tco, Tco + 3, out->axesT);
}

bool SIFTPatternFinder::composeImage(PXT::Image* out, bool showFeatures, bool showMatches,
                                     bool showPose) {
  CameraResult drawn;
  drawnResult(&drawn);
  // Hiding matches also removes the outline and the box, since both come from the matched
  // homography.
  if (!showMatches) {
    drawn.pairs.clear();
    drawn.outline = drawn.box = false;
  }
  if (!showPose) drawn.axes = false;
  CameraPicture picture;
  picture.camera = &camera;
  picture.reference = &reference;
  picture.scene = &scene;
  // Without showPose, the reference pose is not passed (Rcf is null), while Tcf is always passed.
  picture.Rcf = showPose ? Rcf : nullptr;
  picture.Tcf = Tcf;
  picture.drawn = &drawn;
  return composeCameraPicture(picture, showFeatures, out);
}

void SIFTPatternFinder::drawPoseAxes(PXT::Image* out, const double* R, const double* T,
                                     double length, double offsetX, double offsetY) const {
  ::drawPoseAxes(out, camera, R, T, length, offsetX, offsetY);
}
