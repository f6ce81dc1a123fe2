/*
 * Writes a stereo rig as configuration text, reads such a file back into a StereoRig with checks,
 * and builds per-camera pixel maps from the raw calibration. rigText writes the three
 * rectified-camera sections first and the raw-calibration section last. readStereoRig returns true
 * only when both rectified cameras and a positive baseline are present; it reads the raw section
 * only when at least one of its keys is set. Rectifier::setUp must succeed on a rig that carries
 * the raw section before apply is called, because apply only looks up the maps that setUp builds.
 */
#include "stereo/stereo_rig.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "base/config.h"
#include "base/regular_file.h"
#include "camera/camera.h"
#include "camera/rig_calibration.h"

namespace stereorig {

namespace {

// Used both as the section name that rigText writes and as the section that readStereoRig looks
// up, so writer and reader agree on it.
const char kRaw[] = "StereoCalibration";
// 1 MiB cap on the configuration file, passed to readRegularFile.
constexpr long long kMaxConfigBytes = 1LL << 20;
// Upper bound on the width and the height of both the raw and the rectified frames.
constexpr int kMaxSide = 16384;

// Joins n doubles with single spaces, each printed with %.12g (12 significant digits); for example
// {1.5, -0.0, 1e-20} becomes "1.5 0 1e-20".
std::string numbers(const double* v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char buf[32];
    // -0.0 compares equal to 0.0, so negative zero is replaced by positive zero before printing.
    snprintf(buf, sizeof buf, "%.12g", v[i] == 0.0 ? 0.0 : v[i]);  // no "-0"
    out += (i ? " " : "") + std::string(buf);
  }
  return out;
}

// Exactly n finite numbers separated by blanks.
bool parseNumbers(const char* text, double* out, int n) {
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    char* end = nullptr;
    // strtod skips leading whitespace, so the blanks before each number need no loop of their own;
    // "inf" and "nan" parse but are then rejected by isfinite. With n=3, the text "1 2" fails at
    // the third number because end == p.
    out[i] = std::strtod(p, &end);
    if (end == p || !std::isfinite(out[i])) return false;
    p = end;
  }
  while (*p == ' ' || *p == '\t') ++p;
  // Only blanks or tabs may follow the n-th number: with n=3, "1 2 3 x" fails here because p stops
  // on the x.
  return *p == '\0';
}

// Checks orthonormality to within 1e-6 (Frobenius norm of R·Rᵀ − I) and a positive determinant.
// The reflection diag(1, 1, −1) passes the first test, but its determinant is −1, so it is
// rejected.
bool isRotation(const cv::Matx33d& R) {
  return cv::norm(R * R.t() - cv::Matx33d::eye()) < 1e-6 && cv::determinant(R) > 0;
}

}  // namespace

// Built once as a function-local static; the order matches the sections that rigText writes.
const std::vector<std::string>& rigSections() {
  static const std::vector<std::string> names = {"StereoCamera", "StereoCameraLeft",
                                                 "StereoCameraRight", kRaw};
  return names;
}

std::string rigText(const StereoRig& rig) {
  std::ostringstream s;
  s << "# The rectified stereo rig (what the recogniser sees; lengths in the unit of the board's\n"
       "# square). Made by vistrel-calibrate.\n";
  // The baseline is passed to numbers as a one-element array.
  s << "[StereoCamera]\nCameraStereoBaseline=" << numbers(&rig.baseline, 1) << "\n\n";
  const char* names[2] = {"StereoCameraLeft", "StereoCameraRight"};
  for (int k = 0; k < 2; ++k) {
    const cv::Matx33d& K = rig.rectified[k];
    s << "[" << names[k] << "]\n";
    s << "CameraResolution=" << rig.rectifiedSize.width << " x " << rig.rectifiedSize.height
      << "\n";
    // Only the two upper rows are written, and the first element of the second row is always
    // written as 0. The last row 0 0 1 is left implicit, and readStereoRig rebuilds K with it.
    const double row0[3] = {K(0, 0), K(0, 1), K(0, 2)}, row1[3] = {0.0, K(1, 1), K(1, 2)};
    s << "CameraIntrinsic0=" << numbers(row0, 3) << "\n";
    s << "CameraIntrinsic1=" << numbers(row1, 3) << "\n";
    // The rectified cameras have no distortion, because frames are remapped into them before use.
    s << "CameraDistortion=0\n\n";
  }
  s << "# The cameras as calibrated and the rectification stereo-camera applies to their frames.\n";
  s << "[" << kRaw << "]\n";
  s << "CalibrationResolution=" << rig.rawSize.width << " x " << rig.rawSize.height << "\n";
  const char* sides[2] = {"Left", "Right"};
  for (int k = 0; k < 2; ++k) {
    // Matx stores its elements row-major in val, so a matrix comes out as 9 numbers row by row;
    // the same layout is read back through val.
    s << sides[k] << "CameraMatrix=" << numbers(rig.cameraMatrix[k].val, 9) << "\n";
    s << sides[k] << "Distortion=" << numbers(rig.distortion[k].val, 5) << "\n";
  }
  s << "RightRotation=" << numbers(rig.rotation.val, 9) << "\n";
  s << "RightTranslation=" << numbers(rig.translation.val, 3) << "\n";
  for (int k = 0; k < 2; ++k) {
    s << sides[k] << "Rectification=" << numbers(rig.rectification[k].val, 9) << "\n";
  }
  s << "CalibrationError=" << numbers(&rig.error, 1) << "\n";
  return s.str();
}

// rig and rectifying are reset first, so an early return leaves a default rig and a rectifying
// flag that reflects only what was read before the failure.
bool readStereoRig(const std::string& path, StereoRig& rig, bool& rectifying, std::string& error) {
  rig = StereoRig();
  rectifying = false;
  // Only a regular file of bounded size is read (a device or a pipe could block).
  std::string text;
  // A non-empty result describes why the file was not read.
  const std::string problem =
      readRegularFile(path.c_str(), kMaxConfigBytes, "a configuration file", &text);
  if (!problem.empty()) {
    error = path + ": " + problem;
    return false;
  }

  // The raw section, when there is one (read first, so that the caller learns that the file
  // means its frames to be rectified even when the rest is wrong).
  struct Key {
    const char* name;
    double* target;
    int count;
  };
  // The raw values are first read as strings, so that parseNumbers can later check each one for
  // exactly the expected count of finite numbers.
  char resolution[256] = {};
  char values[9][256] = {};
  double error0 = 0.0;
  // Each entry pairs a key with where its numbers go and how many numbers it holds, and
  // parseNumbers writes straight into the rig's matrices. CalibrationError goes into error0 and
  // reaches rig.error only after every key has parsed.
  const Key keys[] = {{"LeftCameraMatrix", rig.cameraMatrix[0].val, 9},
                      {"LeftDistortion", rig.distortion[0].val, 5},
                      {"RightCameraMatrix", rig.cameraMatrix[1].val, 9},
                      {"RightDistortion", rig.distortion[1].val, 5},
                      {"RightRotation", rig.rotation.val, 9},
                      {"RightTranslation", rig.translation.val, 3},
                      {"LeftRectification", rig.rectification[0].val, 9},
                      {"RightRectification", rig.rectification[1].val, 9},
                      {"CalibrationError", &error0, 1}};
  // The table has 9 entries, matching the first dimension of values.
  const int keyCount = static_cast<int>(sizeof keys / sizeof keys[0]);
  Config config;
  config.addVariable(kRaw, "CalibrationResolution", Config::String, resolution);
  for (int i = 0; i < keyCount; ++i) {
    config.addVariable(kRaw, keys[i].name, Config::String, values[i]);
  }
  config.process(path.c_str(), kRaw, false, false);
  rectifying = config.isSet(kRaw, "CalibrationResolution");
  // Any one key of the raw section is enough to make rectifying true. A partly written section
  // therefore counts as rectifying and then fails later, because a key that is not set leaves an
  // empty string, which neither sscanf nor parseNumbers accepts.
  for (int i = 0; i < keyCount; ++i) rectifying = rectifying || config.isSet(kRaw, keys[i].name);

  const char* names[2] = {"StereoCameraLeft", "StereoCameraRight"};
  for (int k = 0; k < 2; ++k) {
    Camera camera;
    // The second argument selects the right camera when k is 1.
    if (!readRigCamera(path, k == 1, &camera, nullptr)) {
      error = path + ": no section [" + names[k] + "] with CameraIntrinsic0";
      return false;
    }
    if (!(camera.width > 0 && camera.height > 0 && camera.width <= kMaxSide &&
          camera.height <= kMaxSide && camera.fc[0] > 0 && camera.fc[1] > 0 &&
          std::isfinite(camera.fc[0]) && std::isfinite(camera.fc[1]) &&
          std::isfinite(camera.cc[0]) && std::isfinite(camera.cc[1]) &&
          std::isfinite(camera.skew))) {
      error = path + ": [" + names[k] + "] needs CameraResolution W x H and positive focal lengths";
      return false;
    }
    // On the second pass, rig.rectifiedSize still holds the left camera's size from the first
    // pass. For example, a left camera at 640 x 480 and a right camera at 640 x 400 fail here.
    if (k == 1 &&
        (camera.width != rig.rectifiedSize.width || camera.height != rig.rectifiedSize.height)) {
      error = path + ": the two cameras' CameraResolution differ";
      return false;
    }
    rig.rectifiedSize = cv::Size(camera.width, camera.height);
    // Rebuilt as fx, skew, cx over 0, fy, cy over 0 0 1, the same form that rigText writes.
    rig.rectified[k] = cv::Matx33d(camera.fc[0], camera.skew, camera.cc[0], 0, camera.fc[1],
                                   camera.cc[1], 0, 0, 1);
  }
  {
    double baseline = 0.0;
    bool present = false;
    std::string ignored;
    // The message from readRigBaseline is discarded; the fixed message below is reported instead.
    readRigBaseline(path, &baseline, &present, &ignored);
    if (!present || !std::isfinite(baseline) || baseline <= 0) {
      error = path + ": no positive CameraStereoBaseline in [StereoCamera]";
      return false;
    }
    rig.baseline = baseline;
  }
  // Without a raw section, rawSize stays 0 x 0, so Rectifier::setUp later refuses this rig.
  if (!rectifying) return true;

  int w = 0, h = 0;
  char tail = 0;
  // sscanf returns 2 only when nothing but whitespace follows the height: "1280 x 720" gives 2,
  // while "1280 x 720 px" gives 3 and is rejected. Whitespace in the format matches zero or more
  // blanks, so "1280x720" is also accepted.
  if (sscanf(resolution, "%d x %d %c", &w, &h, &tail) != 2 || w <= 0 || h <= 0 || w > kMaxSide ||
      h > kMaxSide) {
    error = path + ": [StereoCalibration] needs CalibrationResolution=W x H";
    return false;
  }
  rig.rawSize = cv::Size(w, h);
  // The first key that fails stops the read, so the error names only that key.
  for (int i = 0; i < keyCount; ++i) {
    if (!parseNumbers(values[i], keys[i].target, keys[i].count)) {
      error = path + ": [StereoCalibration] " + keys[i].name + " needs " +
              std::to_string(keys[i].count) + " numbers";
      return false;
    }
  }
  rig.error = error0;
  for (int k = 0; k < 2; ++k) {
    const cv::Matx33d& K = rig.cameraMatrix[k];
    // The lower triangle must be exactly zero and K(2,2) exactly 1. Non-finite entries were
    // already rejected by parseNumbers.
    if (!(K(0, 0) > 0 && K(1, 1) > 0 && K(1, 0) == 0 && K(2, 0) == 0 && K(2, 1) == 0 &&
          K(2, 2) == 1)) {
      error = path + ": [StereoCalibration] " + (k ? "Right" : "Left") +
              "CameraMatrix is not a camera matrix (fx s cx 0 fy cy 0 0 1, fx, fy > 0)";
      return false;
    }
    if (!isRotation(rig.rectification[k])) {
      error = path + ": [StereoCalibration] " + (k ? "Right" : "Left") +
              "Rectification is not a rotation";
      return false;
    }
  }
  if (!isRotation(rig.rotation)) {
    error = path + ": [StereoCalibration] RightRotation is not a rotation";
    return false;
  }
  return true;
}

// Releases the maps before anything else, so ready() reports false after any failure.
bool Rectifier::setUp(const StereoRig& rig, std::string& error) {
  for (int k = 0; k < 2; ++k) {
    mapX_[k].release();
    mapY_[k].release();
  }
  // A raw width of zero means no raw section was read; a rectified width of zero means a default
  // rig.
  if (rig.rawSize.width <= 0 || rig.rectifiedSize.width <= 0) {
    error = "no rectification in the calibration";
    return false;
  }
  try {
    for (int k = 0; k < 2; ++k) {
      // For each pixel of the rectified image (size rectifiedSize, camera rectified[k]), the map
      // goes back through rectification[k] and the distortion to a raw position under
      // cameraMatrix[k]. The result is two float maps, one for x and one for y.
      cv::initUndistortRectifyMap(cv::Mat(rig.cameraMatrix[k]), cv::Mat(rig.distortion[k]),
                                  cv::Mat(rig.rectification[k]), cv::Mat(rig.rectified[k]),
                                  rig.rectifiedSize, CV_32FC1, mapX_[k], mapY_[k]);
    }
  } catch (const cv::Exception& e) {
    error = std::string("cannot build the rectification maps: ") + e.what();
    // ready() tests only mapX_[0], so releasing the x maps is enough for it to report false.
    for (int k = 0; k < 2; ++k) mapX_[k].release();
    return false;
  }
  // rawSize_ is updated only on success, so it always matches the maps that were built.
  rawSize_ = rig.rawSize;
  return true;
}

void Rectifier::apply(int camera, const cv::Mat& raw, cv::Mat& rectified) const {
  // The output takes the size of the maps, that is rectifiedSize, whatever the size of raw; the
  // maps address raw pixels as laid out at rawSize().
  cv::remap(raw, rectified, mapX_[camera], mapY_[camera], cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            cv::Scalar::all(0));
}

}  // namespace stereorig
