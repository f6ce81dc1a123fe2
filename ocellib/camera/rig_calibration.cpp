/*
 * Reads a stereo rig's calibration from one configuration file. Each camera section is read into a
 * Camera and then copied into a plain CameraCalibration; the baseline is read separately.
 * loadRigCalibration runs the steps in a fixed order (file check, left camera, optional right
 * camera, baseline) and stops at the first message left in the shared string bad. calibrationOf
 * and applyCalibration copy the same fields in opposite directions.
 */
#include "camera/rig_calibration.h"

#include "base/config.h"
#include "camera/camera.h"

void calibrationOf(const Camera& c, CameraCalibration* out) {
  out->width = c.width;
  out->height = c.height;
  out->fc[0] = c.fc[0];
  out->fc[1] = c.fc[1];
  out->cc[0] = c.cc[0];
  out->cc[1] = c.cc[1];
  out->skew = c.skew;
  for (int k = 0; k < 5; ++k) out->distortion[k] = c.distortion[k];
  out->modelType = c.modelType;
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
  // Called only after every field is copied, so it sees the whole new calibration.
  camera->updateProjection();
}

const char* rigCameraSection(bool right) {
  return right ? "StereoCameraRight" : "StereoCameraLeft";
}

bool readRigCamera(const std::string& path, bool right, Camera* camera, std::string* bad) {
  // Cleared first so that a caller reusing the string sees only this read's message.
  if (bad != nullptr) bad->clear();
  return camera->readCameraConfigFile(path.c_str(), rigCameraSection(right), true, false, false,
                                      bad);
}

bool readRigBaseline(const std::string& path, double* value, bool* present, std::string* bad) {
  bad->clear();
  *present = false;
  Config cfg;
  double baseline = 0.0;
  cfg.addVariable("StereoCamera", "CameraStereoBaseline", Config::Double, &baseline);
  const bool read = cfg.process(path.c_str(), "StereoCamera", false, false);
  *value = baseline;
  // *value is already written, so it holds the reader's leftover even on failure, while *present
  // stays false.
  if (!read) return false;
  *present = cfg.isSet("StereoCamera", "CameraStereoBaseline");
  if (*present) {
    const std::string why = checkBaseline(baseline);
    if (!why.empty()) *bad = path + ": [StereoCamera] CameraStereoBaseline: " + why;
  }
  return true;
}

bool loadRigCalibration(const std::string& path, RigCalibration* rig, std::string* error) {
  const std::string problem = Config::checkFile(path.c_str());
  if (!problem.empty()) {
    *error = path + ": cannot read the configuration file: " + problem;
    return false;
  }
  RigCalibration r;
  Camera left, right;
  // A value the camera cannot use is named with its section and key; a missing section is not
  // a value.
  std::string bad;
  // readRigCamera clears bad on entry, so one string carries each step's message in turn. Each
  // message is checked before the next call clears it.
  if (!readRigCamera(path, false, &left, &bad)) {
    *error = !bad.empty()
                 ? bad
                 : path + ": no left camera calibration (CameraIntrinsic0 in [StereoCameraLeft])";
    return false;
  }
  calibrationOf(left, &r.left);
  // A false return with bad still empty only means there is no right section, which is allowed.
  r.hasRight = readRigCamera(path, true, &right, &bad);
  if (!bad.empty()) {
    *error = bad;
    return false;
  }
  if (r.hasRight) calibrationOf(right, &r.right);
  double baseline = 0.0;
  bool present = false;
  // The return is not checked: an unreadable section leaves present false, which is handled below
  // like a missing key.
  readRigBaseline(path, &baseline, &present, &bad);
  if (!bad.empty()) {
    *error = bad;
    return false;
  }
  // A left-only file without a baseline succeeds, with baseline 0.
  if (present) {
    r.baseline = baseline;
  } else if (r.hasRight) {
    // Without it the right camera's pose would land in the wrong place.
    *error = path + ": no stereo baseline (CameraStereoBaseline in [StereoCamera])";
    return false;
  }
  *rig = r;
  return true;
}
