/*
 * Renders a textured plane into a camera with lens distortion by mapping every supersampled output
 * pixel back through the inverse distortion to a ray, intersecting it with the plane and sampling
 * the texture there, then shrinking the picture by area averaging. objectPlane and chessboard
 * build the Plane that renderPlane draws, from an object pose or as a board. testCamera gives the
 * two fixed cameras, and exactRectification turns such a pair into a StereoRig through
 * stereoRectify, with the right camera taken relative to the left.
 */
#include "tests/rig_renderer.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace rigscene {

cv::Mat renderPlane(const RawCamera& camera, const Plane& plane, const cv::Mat& background,
                    int ss) {
  const int w = camera.size.width * ss, h = camera.size.height * ss;
  // Supersampled pixel i covers output coordinate (i − (ss − 1)/2)/ss.
  std::vector<cv::Point2d> pixels;
  pixels.reserve(static_cast<size_t>(w) * h);
  // With ss = 3, off = 1, so supersampled pixels 0, 1 and 2 fall at output coordinates −1/3, 0 and
  // 1/3, centred on output pixel 0; the final INTER_AREA resize averages them back into that
  // pixel.
  const double off = (ss - 1) / 2.0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) pixels.emplace_back((x - off) / ss, (y - off) / ss);
  }
  std::vector<cv::Point2d> rays;
  // Without R and P, undistortPoints returns normalised coordinates, the ray (x, y, 1) in this
  // camera's frame; 50 iterations or a 1e-12 step make the inverse of the distortion close to
  // exact.
  cv::undistortPoints(pixels, rays, cv::Mat(camera.K), cv::Mat(camera.D), cv::noArray(),
                      cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-12));

  // Rays into the left camera's frame, then onto the plane.
  const cv::Matx33d Rt = camera.R.t();
  // The camera centre is where X_cam = 0 in X_cam = R·X_left + t, so X_left = −Rᵀ·t.
  const cv::Vec3d centre = -(Rt * camera.t);
  const cv::Vec3d normal = plane.across.cross(plane.down);
  const double tw = plane.texture.cols, th = plane.texture.rows;
  cv::Mat mapX(h, w, CV_32FC1), mapY(h, w, CV_32FC1);
  for (int y = 0; y < h; ++y) {
    float* mx = mapX.ptr<float>(y);
    float* my = mapY.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      const cv::Point2d& r = rays[static_cast<size_t>(y) * w + x];
      const cv::Vec3d d = Rt * cv::Vec3d(r.x, r.y, 1.0);
      const double a = normal.dot(d);
      // A pixel whose ray misses keeps a map value far outside the texture, so the transparent
      // border leaves its background pixel.
      mx[x] = my[x] = -1e6f;
      // The ray runs parallel to the plane.
      if (std::fabs(a) < 1e-12) continue;
      const double s = normal.dot(plane.origin - centre) / a;
      // The plane lies behind the camera, so the ray never reaches it.
      if (s <= 0) continue;
      const cv::Vec3d q = centre + s * d - plane.origin;
      // The 0.5 shift turns an edge-based position into remap's centre-based index: a point at the
      // origin maps to −0.5, and one at half the width maps to tw/2 − 0.5.
      mx[x] = static_cast<float>(q.dot(plane.across) / plane.width * tw - 0.5);
      my[x] = static_cast<float>(q.dot(plane.down) / plane.height * th - 0.5);
    }
  }
  cv::Mat texture = plane.texture;
  if (texture.channels() == 1) cv::cvtColor(plane.texture, texture, cv::COLOR_GRAY2BGR);
  cv::Mat big;
  if (background.empty()) {
    big = cv::Mat(h, w, CV_8UC3, cv::Scalar::all(128));
  } else {
    cv::Mat bg = background;
    if (bg.channels() == 1) cv::cvtColor(background, bg, cv::COLOR_GRAY2BGR);
    cv::resize(bg, big, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  }
  // BORDER_TRANSPARENT leaves destination pixels alone wherever the map points outside the
  // texture, which is how the background shows around the plane.
  cv::remap(texture, big, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
  cv::Mat out;
  cv::resize(big, out, camera.size, 0, 0, cv::INTER_AREA);
  return out;
}

Plane objectPlane(const cv::Mat& texture, double width, double height, const cv::Matx33d& R,
                  const cv::Vec3d& T) {
  Plane p;
  p.texture = texture;
  p.width = width;
  p.height = height;
  const cv::Vec3d x(R(0, 0), R(1, 0), R(2, 0)), z(R(0, 2), R(1, 2), R(2, 2));
  // The texture's top-left corner is the middle of the bottom edge, moved half the width back
  // along x and the full height up along z; rows then run down, which is −z.
  p.origin = T - (width / 2) * x + height * z;
  p.across = x;
  p.down = -z;
  return p;
}

Plane chessboard(int cols, int rows, double square, const cv::Vec3d& corner0,
                 const cv::Vec3d& across, const cv::Vec3d& down) {
  const int px = 32;  // texture pixels per square
  // (cols + 1) x (rows + 1) squares and one white square of margin on every side.
  const int nx = cols + 3, ny = rows + 3;
  Plane p;
  p.texture = cv::Mat(ny * px, nx * px, CV_8UC1, cv::Scalar(255));
  for (int j = 0; j <= rows; ++j) {
    for (int i = 0; i <= cols; ++i) {
      // Square (0, 0) is black, and the grid sits one square in from the white margin.
      if ((i + j) % 2 == 0) {
        p.texture(cv::Rect((i + 1) * px, (j + 1) * px, px, px)).setTo(cv::Scalar(0));
      }
    }
  }
  p.width = nx * square;
  p.height = ny * square;
  p.across = across;
  p.down = down;
  // The first inner corner sits two squares in from the texture's top-left corner.
  p.origin = corner0 - 2 * square * across - 2 * square * down;
  return p;
}

cv::Matx33d rotation(double xDeg, double yDeg, double zDeg) {
  const double d = CV_PI / 180.0;
  cv::Matx33d R;
  cv::Rodrigues(cv::Vec3d(xDeg * d, 0, 0), R);
  cv::Matx33d Ry, Rz;
  cv::Rodrigues(cv::Vec3d(0, yDeg * d, 0), Ry);
  cv::Rodrigues(cv::Vec3d(0, 0, zDeg * d), Rz);
  // The x rotation is applied first, then y, then z.
  return Rz * Ry * R;
}

RawCamera testCamera(bool right) {
  RawCamera c;
  if (!right) {
    c.K = cv::Matx33d(690, 0, 326, 0, 694, 236, 0, 0, 1);
    c.D = cv::Vec<double, 5>(-0.12, 0.09, 0.0008, -0.0005, 0);
  } else {
    c.K = cv::Matx33d(708, 0, 314, 0, 705, 245, 0, 0, 1);
    c.D = cv::Vec<double, 5>(-0.10, 0.06, -0.0006, 0.0004, 0);
    c.R = rotation(-0.8, 2.0, 0.6);
    const cv::Vec3d centre(0.12, 0.003, -0.002);  // in the left camera's frame
    // Chosen so that the right camera's centre, given in the left frame, maps to its own origin.
    c.t = -(c.R * centre);
  }
  return c;
}

stereorig::StereoRig exactRectification(const RawCamera& left, const RawCamera& right) {
  stereorig::StereoRig rig;
  rig.rawSize = rig.rectifiedSize = left.size;
  rig.cameraMatrix[0] = left.K;
  rig.cameraMatrix[1] = right.K;
  rig.distortion[0] = left.D;
  rig.distortion[1] = right.D;
  // X_right = R_r·X_left + t_r.
  rig.rotation = right.R * left.R.t();
  // From X_right = R_r·R_lᵀ·(X_leftcam − t_l) + t_r, the translation is t_r − rotation·t_l.
  rig.translation = right.t - rig.rotation * left.t;
  cv::Mat R1, R2, P1, P2, Q;
  cv::stereoRectify(cv::Mat(left.K), cv::Mat(left.D), cv::Mat(right.K), cv::Mat(right.D), left.size,
                    cv::Mat(rig.rotation), cv::Mat(rig.translation), R1, R2, P1, P2, Q,
                    cv::CALIB_ZERO_DISPARITY, 0.0, left.size);
  rig.rectification[0] = cv::Matx33d(R1);
  rig.rectification[1] = cv::Matx33d(R2);
  for (int k = 0; k < 2; ++k)
    rig.rectified[k] = cv::Matx33d(cv::Mat((k ? P2 : P1)(cv::Rect(0, 0, 3, 3))));
  // P2(0,3) is the focal length times the x translation, negative for a camera to the right; with
  // f ≈ 700 and about 0.12 m this is about −84, giving a positive baseline.
  rig.baseline = -P2.at<double>(0, 3) / P2.at<double>(0, 0);
  return rig;
}

}  // namespace rigscene
