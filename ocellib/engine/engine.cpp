/*
 * Turns option records, a rig calibration and an object model into two per-camera set-ups, then
 * hands each stereo frame to the classic or the robust pose estimator. setUp reads the records and
 * then calls setOptions, setRig and setObject in that order. setObject loads the side-by-side
 * reference picture and calls extractReferences, which cuts the picture into camera halves and
 * extracts their features; only that call sets hasObject_. find, track and findStamped all go
 * through search, which converts the frames into scenes_ and picks an estimator. compose draws
 * from setups_ and scenes_, so it shows the scene features of the last frame searched.
 */
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "camera/camera.h"
#include "classic/classic_estimator.h"
#include "engine/result_annotation.h"
#include "estimator/result_image.h"
#include "image/image_converter.h"
#include "image/image_file.h"
#include "sift/siftpp.h"

// Both estimators exist before the body runs, so applySiftOptions can dereference robust_. A new
// engine's set-ups take the default options_ at once.
Engine::Engine() : classic_(makeClassicEstimator()), robust_(makeRobustEstimator()) {
  // The reference is extracted once per object: its scale-space memory goes back after each
  // extraction. The scenes' stays for the next frame.
  for (CameraSetup& s : setups_) s.reference.keepWorkspace = false;
  applySiftOptions();
}

Engine::~Engine() = default;

// Called from the constructor, setOptions and every search. The robust options are rebuilt from
// defaults on each call, so a field not set here never carries over.
void Engine::applySiftOptions() {
  setups_[0].sift = options_.left;
  setups_[1].sift = options_.right;
  RobustEstimatorOptions robust;
  robust.match = options_.robust;
  robust.twoPass = options_.twoPass;
  robust.cropShare = options_.cropShare;
  robust.enoughInliers = options_.enoughInliers;
  robust_->setOptions(robust);
}

void Engine::setVerbose(bool verbose) {
  verbose_ = verbose;
  classic_->setVerbose(verbose);
  robust_->setVerbose(verbose);
}

int Engine::referenceFeatures(int camera) const {
  // Any camera number other than 0 reads the right set-up, so no value indexes past the array.
  return setups_[camera == 0 ? 0 : 1].reference.featureCount();
}

SetUpFailure Engine::setUp(const EngineSetUp& s, std::string* error) {
  // Cleared first so that every failure below leaves the engine without an object.
  hasObject_ = false;
  RigCalibration rig;
  ObjectModel model;
  EngineOptions options = s.options;
  std::string why;
  // The loaders short-circuit, so why holds the first failing loader's message. A file's Estimator
  // overrides only the local copy of the options.
  if (!loadRigCalibration(s.config, &rig, &why) ||
      !loadObjectModel(s.config, s.object, &model, &why) ||
      (s.estimatorFromFile && !loadEstimator(s.config, &options.estimator, &why))) {
    if (error != nullptr) *error = why;
    return SetUpFailure::Records;
  }
  // The options are set before the rig and the object. hasObject_ is false at this point, so
  // setOptions does not extract here, and setObject later reads the new rig_.baseline.
  if (!setOptions(options, error)) return SetUpFailure::Options;
  setRig(rig);
  if (!setObject(model, error)) return SetUpFailure::Object;
  return SetUpFailure::None;
}

bool Engine::setOptions(const EngineOptions& options, std::string* error) {
  // Validation comes before any change, so refused options leave options_ as it was.
  const std::string bad = options.validate();
  if (!bad.empty()) {
    if (error != nullptr) *error = bad;
    return false;
  }
  // Extracts again only for a loaded object whose SIFT options differ from those it was extracted
  // with. The right camera counts only when the rig has one: changing right.nOctaves on a
  // left-only rig extracts nothing.
  const bool reextract = hasObject_ && (options.left != extractedWith_[0] ||
                                        (rig_.hasRight && options.right != extractedWith_[1]));
  options_ = options;
  applySiftOptions();
  // options_ is already replaced at this point; a failed extraction leaves the new options and no
  // object.
  if (reextract) return extractReferences(error);
  return true;
}

void Engine::setRig(const RigCalibration& rig) {
  rig_ = rig;
  // A previous frame's pose belongs to the old cameras, so findStamped detects again.
  hasPrevious_ = false;
  applyCalibration(rig.left, &setups_[0].camera);
  // Without a right camera, setups_[1].camera keeps whatever it held before.
  if (rig.hasRight) applyCalibration(rig.right, &setups_[1].camera);
  // The left camera sits at -baseline/2 on the rig's x axis and the right at +baseline/2; for a
  // baseline of 0.12 that is -0.06 and +0.06.
  setups_[0].toRig = rigShift(-rig.baseline / 2);
  setups_[1].toRig = rigShift(rig.baseline / 2);
}

bool Engine::setObject(const ObjectModel& model, std::string* error) {
  hasObject_ = false;
  hasPrevious_ = false;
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
    if (verbose_) {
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
  // Needs the picture's size, so this check can only run after the load.
  bad = regionInPicture(model, picture.width, picture.height);
  if (!bad.empty()) {
    if (error != nullptr) *error = where + bad;
    return false;
  }
  // model_ and picture_ change only after every check has passed; the swap hands the pixels over
  // without copying them.
  model_ = model;
  PXT::swap(picture_, picture);
  // The object's rig pose in each camera: shifted by half the baseline (rig axes are the
  // cameras' axes).
  const double b = rig_.baseline;
  for (int i = 0; i < 9; ++i) setups_[0].Rcf[i] = model.R[i];
  // The sign is the opposite of toRig's: for T = (0, 0.07, 0.7) and b = 0.12, the left Tcf is
  // (0.06, 0.07, 0.7) and the right one is (-0.06, 0.07, 0.7).
  setups_[0].Tcf[0] = model.T[0] + b / 2;
  setups_[0].Tcf[1] = model.T[1];
  setups_[0].Tcf[2] = model.T[2];
  for (int i = 0; i < 9; ++i) setups_[1].Rcf[i] = model.R[i];
  setups_[1].Tcf[0] = model.T[0] + (-b / 2);
  setups_[1].Tcf[1] = model.T[1];
  setups_[1].Tcf[2] = model.T[2];
  const bool ok = extractReferences(error);
  if (ok && verbose_) {
    printf("[sift] loaded images of the ref pattern '%s' for stereo\n", model.name.c_str());
    printf("[sift] loaded pose   of the ref pattern '%s' for stereo\n", model.name.c_str());
  }
  return ok;
}

bool Engine::extractReferences(std::string* error) {
  hasObject_ = false;
  hasPrevious_ = false;
  // Each camera's half of the side-by-side picture: width/2 columns, the right half from column
  // width/2 on (a last odd column is dropped).
  const int32_t w = picture_.width / 2;
  for (int k = 0; k < 2; ++k) {
    CameraSetup& f = setups_[k];
    f.reference.clearFeatures();
    if (k == 1 && (!rig_.hasRight || !model_.hasRegion2)) {
      // A released image marks the right reference as unused, and the feature check below skips
      // it.
      f.reference.image.release();
      continue;
    }
    const int32_t* region = k == 0 ? model_.region : model_.region2;
    for (int i = 0; i < 4; ++i) f.reference.region[i] = region[i];
    // RefImgRegion2 is in whole-picture columns; subtracting w makes it relative to the half, so
    // 800 becomes 160 for w = 640.
    if (k == 1) f.reference.region[0] -= w;
    f.reference.regionSet = true;
    PXT::Image part(w, picture_.height, PXT::PIXEL_FLOAT, false);
    picture_.copyRegion(k == 0 ? 0 : w, 0, w, picture_.height, &part, 0, 0);
    PXT::swap(f.reference.image, part);
    if (verbose_) {
      printf("[sift] Loading SIFT reference image from configuration file '%s' [%s]\n",
             model_.configFile.c_str(), model_.name.c_str());
    }
    // Keeps the SIFT object's own messages quiet; the engine prints its own lines.
    f.reference.verbose = false;
    const int n = f.reference.extract(f.sift);
    if (verbose_) {
      if (n < 1) {
        printf("[sift] Error (SIFTpp::loadFeatures): cannot extract SIFT feature at all\n");
      } else {
        printf("[sift] loading ref. pattern '%s' .. done (with 3D pose, %d features)\n",
               model_.name.c_str(), n);
      }
    }
  }
  // Recorded before the count check, so setOptions compares against what was actually extracted
  // even after a failure.
  extractedWith_[0] = options_.left;
  extractedWith_[1] = options_.right;
  // No homography comes of fewer features; a camera left with them would search in vain (or
  // claim the object on the strength of a handful of matches).
  for (int k = 0; k < 2; ++k) {
    const SIFTpp& reference = setups_[k].reference;
    if (k == 1 && reference.image.data == nullptr) continue;
    const int n = reference.featureCount();
    if (n >= kMinReferenceFeatures) continue;
    if (error != nullptr) {
      *error = (model_.configFile.empty() ? "" : model_.configFile + ": ") + "object '" +
               model_.name + "': " +
               (n < 1 ? std::string("no SIFT features")
                      : "only " + std::to_string(n) + " SIFT feature" + (n == 1 ? "" : "s")) +
               " in its " + (k == 0 ? "left" : "right") + " camera's reference region (" +
               (k == 0 ? "RefImgRegion" : "RefImgRegion2") + " of " + model_.imageFile +
               "; at least " + std::to_string(kMinReferenceFeatures) + " are needed)";
    }
    // One short camera clears both references, and hasObject_ stays false.
    setups_[0].reference.clearFeatures();
    setups_[1].reference.clearFeatures();
    return false;
  }
  hasObject_ = true;
  return true;
}

FrameResult Engine::find(const PXT::Image* left, const PXT::Image* right) {
  // find and track never touch previous_, so they do not affect findStamped's history.
  return search(left, right, nullptr);
}

FrameResult Engine::track(const PXT::Image* left, const PXT::Image* right,
                          const FrameResult& previous) {
  return search(left, right, &previous);
}

FrameResult Engine::findStamped(const PXT::Image* left, const PXT::Image* right, double stamp) {
  const double gap = stamp - previousStamp_;
  // With a last stamp of 10.0, a stamp of 10.1 and trackGap 0.2, the frame is tracked. An equal or
  // earlier stamp, a NaN in either stamp, or trackGap 0 makes it a detection.
  const bool follows = hasPrevious_ && std::isfinite(gap) && gap > 0 && gap <= options_.trackGap;
  FrameResult r = follows ? search(left, right, &previous_) : search(left, right, nullptr);
  // Kept even when the result has no pose; track then detects.
  previous_ = r;
  previousStamp_ = stamp;
  // A non-finite stamp drops the history, so the next frame is also a detection.
  hasPrevious_ = std::isfinite(stamp);
  return r;
}

FrameResult Engine::search(const PXT::Image* left, const PXT::Image* right,
                           const FrameResult* previous) {
  // Takes the current options_ into the set-ups and the robust estimator before each frame.
  applySiftOptions();
  // Two cameras only when a right frame is given and the rig has a right camera.
  const int cameras = right != nullptr && rig_.hasRight ? 2 : 1;
  const PXT::Image* frames[2] = {left, right};
  PXT::ImageConverter converter;
  for (int k = 0; k < cameras; ++k) {
    SIFTpp& scene = scenes_[k];
    if (frames[k] == nullptr) continue;
    // A frame that already is the working image (sceneImage) is searched in place.
    if (frames[k] != &scene.image) converter.convert(frames[k], &scene.image, PXT::PIXEL_FLOAT);
    // Clears the last frame's region and features, so no stale scene feature reaches the
    // estimator.
    scene.regionSet = false;
    scene.clearFeatures();
  }
  FrameResult r;
  r.left.searched = left != nullptr;
  r.right.searched = cameras == 2;
  // The scenes are still converted, and the result reports which cameras were searched but nothing
  // found.
  if (!hasObject_ || left == nullptr) return r;
  CameraSetup* setups[2] = {&setups_[0], &setups_[1]};
  SIFTpp* scenes[2] = {&scenes_[0], &scenes_[1]};
  PoseEstimator& estimator =
      options_.estimator == Estimator::Robust ? static_cast<PoseEstimator&>(*robust_) : *classic_;
  if (previous != nullptr)
    return estimator.track(setups, scenes, cameras, options_.parallel, *previous);
  return estimator.find(setups, scenes, cameras, options_.parallel);
}

bool Engine::composeResultImage(const FrameResult& result, PXT::Image* out) {
  return compose(result, false, out);
}

bool Engine::composeAnnotatedResultImage(const FrameResult& result, PXT::Image* out) {
  if (!compose(result, true, out)) return false;
  // The annotation is drawn after compose has swapped the bytes, and only on 3-byte pixels.
  if (out != nullptr && out->data != nullptr && out->bpp == 3)
    annotateResultImage(resultAnnotation(result, options_), result.right.searched, out);
  return true;
}

bool Engine::compose(const FrameResult& result, bool cameraColours, PXT::Image* out) {
  const CameraResult* results[2] = {&result.left, &result.right};
  // Matches, outline and found pose only where they led to the object's pose: a frame whose
  // object was not posed shows the images and the pattern, nothing that looks like a find.
  const CameraResult nothing;
  CameraPicture pictures[2];
  const CameraPicture* use[2] = {nullptr, nullptr};
  // In a left-only result, use[1] stays null.
  const int cameras = result.right.searched ? 2 : 1;
  for (int k = 0; k < cameras; ++k) {
    pictures[k].camera = &setups_[k].camera;
    pictures[k].reference = &setups_[k].reference;
    pictures[k].scene = &scenes_[k];
    pictures[k].Rcf = setups_[k].Rcf;
    pictures[k].Tcf = setups_[k].Tcf;
    // A camera whose matches did not feed the published pose, or any camera of an unposed frame,
    // is drawn with the default-constructed result.
    pictures[k].drawn = result.pose && results[k]->used ? results[k] : &nothing;
    // Only the annotated picture gives each camera its own outline colour.
    if (cameraColours) pictures[k].outlineColour = kOutlineColours[k];
    use[k] = &pictures[k];
  }
  if (!composeStereoPicture(use, false, out)) return false;
  // The drawer puts red in byte 0; camera frames, image files and the window hold blue first.
  if (out == nullptr || out->data == nullptr || out->bpp != 3) return true;
  for (int32_t y = 0; y < out->height; ++y) {
    uint8_t* p = out->row(y);
    // Exchanges bytes 0 and 2 of each pixel, so (255, 0, 0) becomes (0, 0, 255).
    for (int32_t x = 0; x < out->width; ++x) std::swap(p[3 * x], p[3 * x + 2]);
  }
  return true;
}
