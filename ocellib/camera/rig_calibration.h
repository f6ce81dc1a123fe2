// The stereo rig's calibration as the configuration file holds it: sections [StereoCameraLeft],
// [StereoCameraRight] (CameraResolution, CameraIntrinsic0/1, CameraDistortion) and
// [StereoCamera] (CameraStereoBaseline). The record and the one reader of these sections that
// the engine, the components and the tools use.
#pragma once

#include <cstdint>
#include <string>

class Camera;

// One camera's intrinsic calibration.
struct CameraCalibration {
  int32_t width = 0;
  int32_t height = 0;
  double fc[2] = {0, 0};
  double cc[2] = {0, 0};
  double skew = 0.0;
  double distortion[5] = {0, 0, 0, 0, 0};
  char modelType = ' ';  // 'S' standard, 'I' invertible, ' ' none (Camera's codes)
};

struct RigCalibration {
  CameraCalibration left, right;
  bool hasRight = false;  // without it only left-camera frames can be searched
  double baseline = 0.0;  // distance between the camera centres, in the calibration's unit
};

// A camera's calibration as it stands, and a camera set to a calibration.
void calibrationOf(const Camera& camera, CameraCalibration* out);
void applyCalibration(const CameraCalibration& calibration, Camera* camera);

// The section of each camera: "StereoCameraLeft", "StereoCameraRight".
const char* rigCameraSection(bool right);

// One camera's section read into `camera`, which keeps the values the section leaves out (a
// missing CameraResolution keeps its size). False without a section holding CameraIntrinsic0
// (`bad` left empty), or for a value the camera refuses (one line naming the file, section and
// key in `bad`, or on standard error when `bad` is null; the camera unchanged).
bool readRigCamera(const std::string& path, bool right, Camera* camera, std::string* bad);

// CameraStereoBaseline of [StereoCamera]: false when the file or the section cannot be read;
// otherwise *present tells whether the key is set. *value receives what the configuration reader
// leaves (Config::NoValue without a readable key). *bad names a value
// checkBaseline refuses ("PATH: [StereoCamera] CameraStereoBaseline: phrase"), empty otherwise.
bool readRigBaseline(const std::string& path, double* value, bool* present, std::string* bad);

// The whole rig: the left camera, the right one when its section is there, and the baseline
// (required with a right camera). False with one line naming the file and the problem.
bool loadRigCalibration(const std::string& path, RigCalibration* rig, std::string* error);
