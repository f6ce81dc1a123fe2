// The calibration of a real stereo camera and its rectification, as vistrel-calibrate writes
// them into the configuration file and stereo-camera reads them back.
//
// The recogniser models the rig as two identical pinhole cameras without distortion, side by
// side on a horizontal baseline and looking the same way. A real rig becomes such a rig by
// rectification: each camera's frames are undistorted and turned (rotation `rectification`) so
// that both image planes are parallel to the baseline and rows correspond. The file holds
//   - the rectified cameras in the sections the recogniser reads, [StereoCamera]
//     (CameraStereoBaseline), [StereoCameraLeft] and [StereoCameraRight] (CameraResolution,
//     CameraIntrinsic0/1, CameraDistortion=0); poses are then reported in the frame of the
//     rectified cameras, with its origin midway between them;
//   - the raw calibration and the rectification in [StereoCalibration]:
//       CalibrationResolution  W x H of the frames as captured
//       LeftCameraMatrix, RightCameraMatrix    K of each raw camera, 9 numbers row by row
//       LeftDistortion, RightDistortion        k1 k2 p1 p2 k3
//       RightRotation, RightTranslation        the right camera's pose in the left camera's
//                                              frame: X_right = R·X_left + T (9 and 3 numbers)
//       LeftRectification, RightRectification raw camera frame → rectified frame (9 numbers)
//       CalibrationError       RMS reprojection error of the stereo calibration in pixels
//     Frames are rectified into the rectified cameras of the rig sections, so what the camera
//     serves and what it sends always agree.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace stereorig {

struct StereoRig {
  cv::Size rawSize;
  cv::Matx33d cameraMatrix[2];
  cv::Vec<double, 5> distortion[2];
  cv::Matx33d rotation = cv::Matx33d::eye();
  cv::Vec3d translation;
  cv::Matx33d rectification[2] = {cv::Matx33d::eye(), cv::Matx33d::eye()};
  double error = 0.0;
  // The rectified cameras (the rig sections).
  cv::Size rectifiedSize;
  cv::Matx33d rectified[2];
  double baseline = 0.0;
};

// Section names of the rig, in the order rigText writes them.
const std::vector<std::string>& rigSections();

// The four sections as configuration text, each number with enough digits to read back the
// same value.
std::string rigText(const StereoRig& rig);

// Reads the four sections of `path`. False with the problem in `error`. `rectifying` tells
// whether the file holds a [StereoCalibration] section at all, also when the result is false
// (without one the rig's cameras are taken as they are, and only the rig sections are read).
bool readStereoRig(const std::string& path, StereoRig& rig, bool& rectifying, std::string& error);

// Undistortion and rectification maps of both cameras.
class Rectifier {
 public:
  bool setUp(const StereoRig& rig, std::string& error);
  bool ready() const { return !mapX_[0].empty(); }
  // A frame of camera 0 (left) or 1 (right), captured at the raw size, into its rectified
  // camera; bilinear interpolation, black outside the raw frame.
  void apply(int camera, const cv::Mat& raw, cv::Mat& rectified) const;
  cv::Size rawSize() const { return rawSize_; }

 private:
  cv::Mat mapX_[2], mapY_[2];
  cv::Size rawSize_;
};

}  // namespace stereorig
