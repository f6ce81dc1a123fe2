// A real stereo rig for tests: two cameras with their own intrinsics and lens distortion
// (k1 k2 p1 p2 k3, the standard model), the right one turned and shifted against the left, and a
// textured plane rendered into them. Every output pixel is traced back through the distortion
// to the plane (supersampled), so the pictures are what such a rig would capture of a plane whose
// pose is known exactly.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "stereo/stereo_rig.h"

namespace rigscene {

struct RawCamera {
  cv::Size size{640, 480};
  cv::Matx33d K = cv::Matx33d::eye();
  cv::Vec<double, 5> D;
  // Left camera frame → this camera's frame: X_cam = R·X_left + t.
  cv::Matx33d R = cv::Matx33d::eye();
  cv::Vec3d t;
};

// A textured rectangle in the left camera's frame: `origin` is the texture's top-left corner
// (the outer edge of its first pixel), `across` and `down` unit vectors along the texture's
// rows and columns, width and height its physical size.
struct Plane {
  cv::Mat texture;  // 8-bit grey or BGR
  cv::Vec3d origin, across, down;
  double width = 0.0, height = 0.0;
};

// The plane as the camera sees it, over `background` (resized to the camera's size; grey 128
// when empty). 8-bit BGR.
cv::Mat renderPlane(const RawCamera& camera, const Plane& plane, const cv::Mat& background,
                    int supersample = 3);

// The picture of the recogniser's object frame (x across, z up, origin at the middle of the
// bottom edge) placed by the pose object → left camera (X_left = R·X + T).
Plane objectPlane(const cv::Mat& texture, double width, double height, const cv::Matx33d& R,
                  const cv::Vec3d& T);

// A chessboard of cols x rows inner corners, squares of `square` metres, one white square of
// margin around it; its first inner corner lies at `corner0`, rows run along `across`, columns
// along `down` (board frame → left camera given by these).
Plane chessboard(int cols, int rows, double square, const cv::Vec3d& corner0,
                 const cv::Vec3d& across, const cv::Vec3d& down);

cv::Matx33d rotation(double xDeg, double yDeg, double zDeg);

// The real rig of the tests: the right camera 12 cm to the right and turned by a few degrees,
// both with intrinsics of their own and barrel distortion.
RawCamera testCamera(bool right);
// Its exact rectification (what a perfect calibration would write), with the raw calibration
// and the rectified cameras filled in.
stereorig::StereoRig exactRectification(const RawCamera& left, const RawCamera& right);

}  // namespace rigscene
