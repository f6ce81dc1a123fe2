/*
 * Renders synthetic stereo pictures of a flat textured pattern in front of a two-camera rig, with
 * ground truth, for pose-estimation tests. A Pose gives the pattern's rotation (row-major) and
 * translation in rig coordinates. homography turns a pose into a map from texture pixels to one
 * camera's ideal picture supersampled twice, and warpInto paints the texture through it onto
 * clutter from bigBackground. addExtras then draws occluders and motion blur into that
 * supersampled picture, and finish applies lens distortion through remap tables the constructor
 * builds, reduces to camera resolution and adds noise, so each render runs background, warp,
 * extras, finish in that order. The remaining functions project the pattern's outline, measure how
 * much of it shows, write configuration text and picture sequences or videos with their true
 * poses, and draw sample textures and poses.
 */
#include "tests/scene_renderer.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>

#include "tests/pose_error.h"

namespace scene {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Copies the nine values in row-major order, the layout Pose::R has wherever this file reads it.
void fromMatx(const cv::Matx33d& M, double* R) {
  for (int i = 0; i < 9; ++i) R[i] = M.val[i];
}

// Right-handed rotation by a radians about the x axis; rotZ below does the same about z.
cv::Matx33d rotX(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return cv::Matx33d(1, 0, 0, 0, c, -s, 0, s, c);
}

cv::Matx33d rotZ(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
}

// Maps object axes to camera axes as (X, Y, Z) → (X, −Z, Y): the pattern's up axis z points up the
// picture (camera −y) and its normal y lies along the optical axis, so an untilted pattern faces
// the camera squarely.
const cv::Matx33d kFrontal(1, 0, 0, 0, 0, -1, 0, 1, 0);

}  // namespace

// Applies the radial–tangential lens model to normalised coordinates, with k ordered k1, k2, p1,
// p2, k3 as in OpenCV; e.g. with only k1 = 0.1 the point (0.5, 0) has r² = 0.25, radial 1.025 and
// moves to (0.5125, 0).
void CameraModel::distort(double x, double y, double* xd, double* yd) const {
  const double r2 = x * x + y * y;
  const double radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
  *xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
  *yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
}

// Inverts distort by fixed-point iteration: each pass moves the guess by the gap between the
// wanted distorted point and the distortion of the current guess. It stops once that step's L1
// size falls under 1e-15 or after 200 passes, returning the last guess either way, so strong
// distortion far from the centre can leave a residual.
void CameraModel::undistort(double xd, double yd, double* x, double* y) const {
  double u = xd, v = yd;
  for (int i = 0; i < 200; ++i) {
    double pu, pv;
    distort(u, v, &pu, &pv);
    const double du = xd - pu, dv = yd - pv;
    u += du;
    v += dv;
    if (std::fabs(du) + std::fabs(dv) < 1e-15) break;
  }
  *x = u;
  *y = v;
}

// Takes a point already in this camera's frame (no baseline shift is applied here) and divides by
// its depth, which must be nonzero; distortion is applied only when the camera has any.
cv::Point2d CameraModel::project(const cv::Vec3d& X) const {
  double x = X[0] / X[2], y = X[1] / X[2];
  if (distorted()) distort(x, y, &x, &y);
  return cv::Point2d(fx * x + cx, fy * y + cy);
}

// Places the pattern's origin, the middle of its bottom edge, at (x, y, z) in rig coordinates with
// the squarely facing rotation.
Pose frontalPose(double x, double y, double z) {
  Pose p;
  fromMatx(kFrontal, p.R);
  p.T[0] = x;
  p.T[1] = y;
  p.T[2] = z;
  return p;
}

Pose viewPose(double tiltDeg, double yawDeg, double rollDeg, double x, double y, double z) {
  const double d = kPi / 180.0;
  // Yaw turns the object about its own z (up) axis; tilt and roll act in rig coordinates.
  const cv::Matx33d R = rotZ(rollDeg * d) * rotX(tiltDeg * d) * kFrontal * rotZ(yawDeg * d);
  Pose p;
  fromMatx(R, p.R);
  p.T[0] = x;
  p.T[1] = y;
  p.T[2] = z;
  return p;
}

double rotationErrorDeg(const double* R, const double* Rtrue) {
  return pose_test::rotationErrorDeg(R, Rtrue);
}

double translationErrorRel(const double* T, const double* Ttrue) {
  return pose_test::translationErrorRel(T, Ttrue);
}

// Keeps a three-channel copy of the texture so it matches the three-channel backgrounds it is
// warped onto. Each camera with distortion gets remap tables over its distorted picture
// supersampled twice; cameras without distortion get none, and finish reads tables only for
// distorted cameras.
SceneRenderer::SceneRenderer(const Rig& rig, const cv::Mat& texture, double width, double height)
    : rig_(rig), width_(width), height_(height) {
  if (texture.channels() == 1) {
    cv::cvtColor(texture, texture_, cv::COLOR_GRAY2BGR);
  } else {
    texture_ = texture.clone();
  }
  for (int k = 0; k < 2; ++k) {
    const CameraModel& c = k ? rig_.right : rig_.left;
    if (!c.distorted()) continue;
    // Must match the factor 2 that bigBackground, warpInto, addExtras and finish use, or the
    // tables would point at the wrong pixels.
    const int ss = 2;
    const double off = (ss - 1) / 2.0;
    mapX_[k].create(c.height * ss, c.width * ss, CV_32F);
    mapY_[k].create(c.height * ss, c.width * ss, CV_32F);
    for (int j = 0; j < c.height * ss; ++j) {
      for (int i = 0; i < c.width * ss; ++i) {
        // Each supersampled pixel i stands for output coordinate (i − 0.5)/2; it is undistorted
        // and sent back to the supersampled ideal coordinate 2p + 0.5. With no distortion the
        // chain is the identity, e.g. i = 0 → −0.25 → 0.
        const double u = (i - off) / ss, v = (j - off) / ss;
        double x, y;
        c.undistort((u - c.cx) / c.fx, (v - c.cy) / c.fy, &x, &y);
        mapX_[k].at<float>(j, i) = static_cast<float>((c.fx * x + c.cx) * ss + off);
        mapY_[k].at<float>(j, i) = static_cast<float>((c.fy * y + c.cy) * ss + off);
      }
    }
  }
}

// Uses the stored texture's size; the other overload lets warpInto map a reduced copy onto the
// same physical pattern.
cv::Matx33d SceneRenderer::homography(const Pose& pose, bool rightCamera, double ss) const {
  return homography(pose, rightCamera, ss, texture_.cols, texture_.rows);
}

cv::Matx33d SceneRenderer::homography(const Pose& pose, bool rightCamera, double ss,
                                      int textureWidth, int textureHeight) const {
  const CameraModel& c = rightCamera ? rig_.right : rig_.left;
  // Rig → camera: the left camera sits at x = −b/2, so X_left = X_rig + (b/2, 0, 0).
  const double shift = rightCamera ? -rig_.baseline / 2 : rig_.baseline / 2;
  const double T[3] = {pose.T[0] + shift, pose.T[1], pose.T[2]};
  const cv::Matx33d RT(pose.R[0], pose.R[2], T[0], pose.R[3], pose.R[5], T[1], pose.R[6], pose.R[8],
                       T[2]);
  // Pixel centres sit on whole coordinates; a supersampled pixel i covers output
  // coordinates around (i − (ss − 1)/2)/ss.
  const double off = (ss - 1) / 2;
  // With ss = 2 an ideal pixel coordinate p lands at 2p + 0.5, so subpixels 0 and 1 (ideal −0.25
  // and 0.25) average back to coordinate 0.
  const cv::Matx33d K(c.fx * ss, 0, c.cx * ss + off, 0, c.fy * ss, c.cy * ss + off, 0, 0, 1);
  // Texture pixel (u, v) (centres on whole coordinates) → object (X, Z) on the pattern plane.
  const double tw = textureWidth, th = textureHeight;
  const cv::Matx33d M(width_ / tw, 0, width_ / tw * 0.5 - width_ / 2, 0, -height_ / th,
                      height_ - height_ / th * 0.5, 0, 0, 1);
  return K * RT * M;
}

// Draws repeatable clutter for the seed: a grey gradient from 90 at the top left to just under 190
// at the bottom right, then 60 random rectangles, ellipses, lines or words, then a light blur.
// Each shape takes several draws from one generator, so adding or moving a draw changes every
// later shape for that seed.
cv::Mat SceneRenderer::background(int width, int height, uint32_t seed) const {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  cv::Mat bg(height, width, CV_8UC3);
  // A soft gradient, then shapes and text of random grey levels.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t v = static_cast<uint8_t>(90 + 60.0 * x / width + 40.0 * y / height);
      bg.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
    }
  }
  auto grey = [&] {
    const int g = static_cast<int>(u(rng) * 255);
    return cv::Scalar(g, g, g);
  };
  const int shapes = 60;
  for (int i = 0; i < shapes; ++i) {
    const cv::Point p(static_cast<int>(u(rng) * width), static_cast<int>(u(rng) * height));
    const int s = 5 + static_cast<int>(u(rng) * width / 8);
    // u stays below 1, so the index is 0 to 3 and 3 goes to default.
    switch (static_cast<int>(u(rng) * 4)) {
      case 0:
        cv::rectangle(bg, p, p + cv::Point(s, s / 2 + 3), grey(), u(rng) < 0.5 ? -1 : 2,
                      cv::LINE_AA);
        break;
      case 1:
        cv::ellipse(bg, p, cv::Size(s / 2 + 2, s / 3 + 2), u(rng) * 180, 0, 360, grey(),
                    u(rng) < 0.5 ? -1 : 2, cv::LINE_AA);
        break;
      case 2:
        cv::line(bg, p, p + cv::Point(s, static_cast<int>((u(rng) - 0.5) * s)), grey(),
                 1 + static_cast<int>(u(rng) * 3), cv::LINE_AA);
        break;
      default: {
        static const char* words[] = {"VISTREL", "42", "stereo", "Box", "#7", "oak", "NOTE"};
        cv::putText(bg, words[static_cast<int>(u(rng) * 7) % 7], p, cv::FONT_HERSHEY_SIMPLEX,
                    0.4 + u(rng) * 1.2, grey(), 1 + static_cast<int>(u(rng) * 2), cv::LINE_AA);
      }
    }
  }
  cv::GaussianBlur(bg, bg, cv::Size(3, 3), 0.8);
  return bg;
}

// Each camera gets its own clutter, seeded 2·seed for the left and 2·seed + 1 for the right, drawn
// at camera resolution and enlarged twice with linear interpolation to match the supersampled
// pictures.
cv::Mat SceneRenderer::bigBackground(bool rightCamera, uint32_t seed) const {
  const CameraModel& c = rightCamera ? rig_.right : rig_.left;
  const int ss = 2;
  cv::Mat big;
  cv::resize(background(c.width, c.height, seed * 2 + (rightCamera ? 1 : 0)), big,
             cv::Size(c.width * ss, c.height * ss), 0, 0, cv::INTER_LINEAR);
  return big;
}

// Paints the pattern onto big, which must already be the camera's picture supersampled twice;
// pixels outside the pattern keep their values.
void SceneRenderer::warpInto(cv::Mat& big, const Pose& pose, bool rightCamera,
                             bool prefilter) const {
  const cv::Matx33d H = homography(pose, rightCamera, 2);
  if (prefilter) {
    // The scale of the pattern in the supersampled picture: the square root of its area there
    // over the texture's. Well below one, a texture reduced to that scale is warped instead.
    const double tw = texture_.cols, th = texture_.rows;
    const double corners[4][2] = {
        {-0.5, -0.5}, {tw - 0.5, -0.5}, {tw - 0.5, th - 0.5}, {-0.5, th - 0.5}};
    std::vector<cv::Point2f> quad;
    bool inFront = true;
    for (const auto& c : corners) {
      const cv::Vec3d p = H * cv::Vec3d(c[0], c[1], 1.0);
      inFront = inFront && p[2] > 0;
      quad.emplace_back(static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2]));
    }
    // With any corner behind the camera the projected area means nothing, so scale stays one and
    // no reduction happens.
    const double scale = inFront ? std::sqrt(cv::contourArea(quad) / (tw * th)) : 1.0;
    // E.g. a 420 × 300 texture covering a 105 × 75 quad gives area ratio 1/16, scale 0.25 and a
    // 105 × 75 reduced copy; the floor of 8 pixels per side keeps a tiny view from shrinking the
    // texture to nothing.
    if (scale < 0.8) {
      const int w = std::max(8, static_cast<int>(std::lround(tw * scale)));
      const int h = std::max(8, static_cast<int>(std::lround(th * scale)));
      cv::Mat reduced;
      cv::resize(texture_, reduced, cv::Size(w, h), 0, 0, cv::INTER_AREA);
      // The homography is rebuilt for the reduced size so the smaller copy covers the same object
      // area.
      cv::warpPerspective(reduced, big, cv::Mat(homography(pose, rightCamera, 2, w, h)), big.size(),
                          cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
      return;
    }
  }
  // Map output pixels to texture pixels; outside the texture the background stays.
  cv::warpPerspective(texture_, big, cv::Mat(H), big.size(), cv::INTER_LINEAR,
                      cv::BORDER_TRANSPARENT);
}

namespace {

// Pixel of a point in rig coordinates in one camera's ideal (undistorted) picture, supersampled
// ss times.
cv::Point2d idealPixel(const Rig& rig, bool rightCamera, const cv::Vec3d& X, double ss) {
  const CameraModel& c = rightCamera ? rig.right : rig.left;
  const double shift = rightCamera ? -rig.baseline / 2 : rig.baseline / 2;
  const double off = (ss - 1) / 2;
  // Occluder corners are shifted into the camera like the pattern; no distortion is applied here
  // because occluders go into the ideal picture, which finish distorts as a whole.
  return cv::Point2d(c.fx * ss * (X[0] + shift) / X[2] + c.cx * ss + off,
                     c.fy * ss * X[1] / X[2] + c.cy * ss + off);
}

// Fills an occluder's four corners as one convex polygon, so its projection must stay convex and
// in front of the camera. Corners are passed with 4 fractional bits, placing them to 1/16 pixel
// instead of rounding to whole pixels.
void fillOccluder(cv::Mat& img, const Rig& rig, bool rightCamera, const Occluder& o, double ss,
                  const cv::Scalar& colour, int lineType) {
  const int bits = 4;
  std::vector<cv::Point> poly;
  for (const cv::Vec3d& X : o.corners) {
    const cv::Point2d p = idealPixel(rig, rightCamera, X, ss);
    poly.emplace_back(static_cast<int>(std::lround(p.x * (1 << bits))),
                      static_cast<int>(std::lround(p.y * (1 << bits))));
  }
  cv::fillConvexPoly(img, poly, colour, lineType, bits);
}

}  // namespace

// Draws occluders first and blurs afterwards, so the blur smears occluders, pattern and background
// alike. blurLength is in camera pixels and is doubled for the supersampled picture.
void SceneRenderer::addExtras(cv::Mat& big, bool rightCamera, const ViewExtras& extras) const {
  const double ss = 2;
  for (const Occluder& o : extras.occluders) {
    fillOccluder(big, rig_, rightCamera, o, ss, cv::Scalar(o.grey, o.grey, o.grey), cv::LINE_AA);
  }
  if (extras.blurLength > 0) {
    // A line of the blur's length through the kernel's centre, its weights summing to one.
    const double length = extras.blurLength * ss;
    // E.g. blurLength 3 gives length 6, half 3 and a 7 × 7 kernel with the line from (3 − 3cos a,
    // 3 − 3sin a) to (3 + 3cos a, 3 + 3sin a).
    const int half = static_cast<int>(std::ceil(length / 2));
    cv::Mat kernel(2 * half + 1, 2 * half + 1, CV_32F, cv::Scalar(0));
    const double a = extras.blurAngleDeg * kPi / 180.0;
    const double dx = std::cos(a) * length / 2, dy = std::sin(a) * length / 2;
    const int bits = 4;
    auto fixedPoint = [&](double x, double y) {
      return cv::Point(static_cast<int>(std::lround(x * (1 << bits))),
                       static_cast<int>(std::lround(y * (1 << bits))));
    };
    cv::line(kernel, fixedPoint(half - dx, half - dy), fixedPoint(half + dx, half + dy),
             cv::Scalar(1.0), 1, cv::LINE_AA, bits);
    // Normalising keeps the picture's mean brightness; with ddepth −1 the result stays 8-bit.
    kernel /= cv::sum(kernel)[0];
    cv::filter2D(big, big, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  }
}

// Expects ideal at twice the camera's resolution. For a distorted camera remap pulls each
// distorted supersampled pixel from the ideal picture; otherwise big shares ideal's data and
// nothing is resampled. INTER_AREA then averages each 2 × 2 block into one output pixel.
cv::Mat SceneRenderer::finish(const cv::Mat& ideal, bool rightCamera, uint32_t seed,
                              double noise) const {
  const CameraModel& c = rightCamera ? rig_.right : rig_.left;
  cv::Mat big = ideal;
  if (c.distorted()) {
    const int k = rightCamera ? 1 : 0;
    cv::remap(ideal, big, mapX_[k], mapY_[k], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  }
  cv::Mat out;
  cv::resize(big, out, cv::Size(c.width, c.height), 0, 0, cv::INTER_AREA);
  if (noise > 0) {
    // Noise is summed in signed 16-bit so negative values do not wrap; converting back to 8-bit
    // saturates the sum to 0–255.
    cv::Mat n(out.size(), CV_16SC3);
    // Different offsets per camera keep the two views' noise apart for the same seed.
    cv::RNG rng(seed * 7919u + (rightCamera ? 13u : 5u));
    rng.fill(n, cv::RNG::NORMAL, 0.0, noise);
    cv::Mat sum;
    out.convertTo(sum, CV_16SC3);
    sum += n;
    sum.convertTo(out, CV_8UC3);
  }
  return out;
}

// One camera's view with no occluders or blur; seed sets both the background and the noise.
cv::Mat SceneRenderer::renderView(const Pose& pose, bool rightCamera, uint32_t seed,
                                  double noise) const {
  cv::Mat big = bigBackground(rightCamera, seed);
  warpInto(big, pose, rightCamera);
  return finish(big, rightCamera, seed, noise);
}

// Background only, or another renderer's pattern as a distractor when both pointers are given; the
// distractor is warped with its own texture and rig.
cv::Mat SceneRenderer::renderEmptyView(bool rightCamera, uint32_t seed, double noise,
                                       const SceneRenderer* distractor,
                                       const Pose* distractorPose) const {
  cv::Mat big = bigBackground(rightCamera, seed);
  if (distractor != nullptr && distractorPose != nullptr) {
    distractor->warpInto(big, *distractorPose, rightCamera);
  }
  return finish(big, rightCamera, seed, noise);
}

// noiseSeed, when set, replaces seed for the noise alone; the background still comes from seed, so
// frames sharing a seed share their clutter.
cv::Mat SceneRenderer::renderView(const Pose& pose, bool rightCamera, uint32_t seed, double noise,
                                  const ViewExtras& extras) const {
  cv::Mat big = bigBackground(rightCamera, seed);
  warpInto(big, pose, rightCamera, extras.prefilter);
  addExtras(big, rightCamera, extras);
  return finish(big, rightCamera, extras.noiseSeed.value_or(seed), noise);
}

cv::Mat SceneRenderer::renderEmptyView(bool rightCamera, uint32_t seed, double noise,
                                       const ViewExtras& extras, const SceneRenderer* distractor,
                                       const Pose* distractorPose) const {
  cv::Mat big = bigBackground(rightCamera, seed);
  if (distractor != nullptr && distractorPose != nullptr) {
    distractor->warpInto(big, *distractorPose, rightCamera, extras.prefilter);
  }
  addExtras(big, rightCamera, extras);
  return finish(big, rightCamera, extras.noiseSeed.value_or(seed), noise);
}

// Estimates the fraction of the pattern seen in one camera's ideal picture at camera resolution:
// pixels covered by the warped pattern and not by occluders, over the area of the pattern's
// projected outline. Parts outside the image count as hidden and lens distortion is not modelled;
// e.g. a pattern half past the image edge gives about 0.5.
double SceneRenderer::visibleFraction(const Pose& pose, bool rightCamera,
                                      const ViewExtras& extras) const {
  const CameraModel& c = rightCamera ? rig_.right : rig_.left;
  const cv::Matx33d H = homography(pose, rightCamera, 1.0);
  const double tw = texture_.cols, th = texture_.rows;
  const double corners[4][2] = {
      {-0.5, -0.5}, {tw - 0.5, -0.5}, {tw - 0.5, th - 0.5}, {-0.5, th - 0.5}};
  std::vector<cv::Point2d> quad;
  for (const auto& k : corners) {
    const cv::Vec3d p = H * cv::Vec3d(k[0], k[1], 1.0);
    if (p[2] <= 0) return 0.0;  // behind the camera
    quad.emplace_back(p[0] / p[2], p[1] / p[2]);
  }
  double area = 0.0;
  for (size_t i = 0; i < quad.size(); ++i) {
    const cv::Point2d& a = quad[i];
    const cv::Point2d& b = quad[(i + 1) % quad.size()];
    // Shoelace formula; its sign depends on the corners' winding, hence the absolute value next.
    area += 0.5 * (a.x * b.y - b.x * a.y);
  }
  area = std::fabs(area);
  // The negated test also catches NaN.
  if (!(area > 0)) return 0.0;
  cv::Mat mask(c.height, c.width, CV_8U, cv::Scalar(0));
  // A white texture-sized image marks covered pixels; nearest interpolation keeps the mask
  // two-valued and the transparent border leaves zero outside the pattern.
  const cv::Mat face(texture_.size(), CV_8U, cv::Scalar(255));
  cv::warpPerspective(face, mask, cv::Mat(H), mask.size(), cv::INTER_NEAREST,
                      cv::BORDER_TRANSPARENT);
  for (const Occluder& o : extras.occluders) {
    fillOccluder(mask, rig_, rightCamera, o, 1.0, cv::Scalar(0), cv::LINE_8);
  }
  // Rasterised pixel counts can slightly exceed the exact area, so the result is capped at one.
  return std::min(1.0, cv::countNonZero(mask) / area);
}

// Both views share seed and noise and sit left then right; a shorter view is padded with black
// underneath. configText's right region offset by the left width assumes this layout.
cv::Mat SceneRenderer::renderSideBySide(const Pose& pose, uint32_t seed, double noise) const {
  cv::Mat l = renderView(pose, false, seed, noise);
  cv::Mat r = renderView(pose, true, seed, noise);
  cv::Mat both(std::max(l.rows, r.rows), l.cols + r.cols, CV_8UC3, cv::Scalar(0, 0, 0));
  l.copyTo(both(cv::Rect(0, 0, l.cols, l.rows)));
  r.copyTo(both(cv::Rect(l.cols, 0, r.cols, r.rows)));
  return both;
}

namespace {

// Texture point (pixel centres on whole coordinates) to its pixel in one camera.
cv::Point2d texturePixel(const cv::Matx33d& H, const CameraModel& cam, double u, double v) {
  // H must be built with ss = 1. The ideal pixel is normalised, distorted and turned back into
  // pixels so the point matches the rendered, distorted picture.
  const cv::Vec3d p = H * cv::Vec3d(u, v, 1.0);
  cv::Point2d q(p[0] / p[2], p[1] / p[2]);
  if (cam.distorted()) {
    double x, y;
    cam.distort((q.x - cam.cx) / cam.fx, (q.y - cam.cy) / cam.fy, &x, &y);
    q = cv::Point2d(cam.fx * x + cam.cx, cam.fy * y + cam.cy);
  }
  return q;
}

}  // namespace

// Returns the pattern's outline corners in the rendered picture, in the order top left, top right,
// bottom right, bottom left of the texture.
std::vector<cv::Point2d> SceneRenderer::projectCorners(const Pose& pose, bool rightCamera) const {
  const cv::Matx33d H = homography(pose, rightCamera, 1.0);
  const CameraModel& cam = rightCamera ? rig_.right : rig_.left;
  const double tw = texture_.cols, th = texture_.rows;
  // Texture edges sit half a pixel outside the outer pixel centres.
  const double corners[4][2] = {
      {-0.5, -0.5}, {tw - 0.5, -0.5}, {tw - 0.5, th - 0.5}, {-0.5, th - 0.5}};
  std::vector<cv::Point2d> out;
  for (const auto& c : corners) out.push_back(texturePixel(H, cam, c[0], c[1]));
  return out;
}

// Bounding box of the pattern in the rendered picture, rounded to whole pixels and not clipped to
// the image, so it can extend past the edges or have negative coordinates.
cv::Rect SceneRenderer::region(const Pose& pose, bool rightCamera) const {
  std::vector<cv::Point2d> c = projectCorners(pose, rightCamera);
  const CameraModel& cam = rightCamera ? rig_.right : rig_.left;
  if (cam.distorted()) {
    // Through a lens the edges bow: take points along them too.
    const cv::Matx33d H = homography(pose, rightCamera, 1.0);
    const double tw = texture_.cols, th = texture_.rows;
    // 31 inner points per edge, 124 in all, besides the four corners.
    for (int i = 1; i < 32; ++i) {
      const double f = i / 32.0;
      c.push_back(texturePixel(H, cam, -0.5 + f * tw, -0.5));
      c.push_back(texturePixel(H, cam, -0.5 + f * tw, th - 0.5));
      c.push_back(texturePixel(H, cam, -0.5, -0.5 + f * th));
      c.push_back(texturePixel(H, cam, tw - 0.5, -0.5 + f * th));
    }
  }
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const auto& p : c) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  const int ix = static_cast<int>(std::lround(x0)), iy = static_cast<int>(std::lround(y0));
  return cv::Rect(ix, iy, static_cast<int>(std::lround(x1)) - ix,
                  static_cast<int>(std::lround(y1)) - iy);
}

// Writes rig and object settings as INI-style text: one section per camera with intrinsics and
// distortion in k's order, then one for the object with the pattern's regions in the side-by-side
// reference and its pose as three rows of R, each followed by its T value, at ten significant
// digits.
std::string SceneRenderer::configText(const std::string& object, const std::string& refFile,
                                      const Pose& refPose) const {
  std::ostringstream s;
  s.precision(10);
  s << "# Stereo rig and object model (rendered; lengths in metres)\n\n";
  s << "[StereoCamera]\nCameraStereoBaseline=" << rig_.baseline << "\n\n";
  const char* names[2] = {"StereoCameraLeft", "StereoCameraRight"};
  for (int k = 0; k < 2; ++k) {
    const CameraModel& c = k == 0 ? rig_.left : rig_.right;
    s << "[" << names[k] << "]\n";
    s << "CameraResolution=" << c.width << " x " << c.height << "\n";
    s << "CameraIntrinsic0=" << c.fx << " 0 " << c.cx << "\n";
    s << "CameraIntrinsic1=0 " << c.fy << " " << c.cy << "\n";
    if (c.distorted()) {
      s << "CameraDistortion=" << c.k[0] << " " << c.k[1] << " " << c.k[2] << " " << c.k[3] << " "
        << c.k[4] << "\n\n";
    } else {
      s << "CameraDistortion=0\n\n";
    }
  }
  s << "[Default]\nDefaultSIFTPattern=" << object << "\nEstimator=robust\n\n";
  const cv::Rect l = region(refPose, false), r = region(refPose, true);
  s << "[" << object << "]\n";
  s << "RefImgFile=" << refFile << "\n";
  s << "RefImgRegion=" << l.x << " : " << l.y << " : " << l.width << " : " << l.height << "\n";
  // Offset by the left picture's width since the reference puts the views side by side.
  s << "RefImgRegion2=" << r.x + rig_.left.width << " : " << r.y << " : " << r.width << " : "
    << r.height << "\n";
  for (int i = 0; i < 3; ++i) {
    s << "CameraExtrinsic" << i << "=" << refPose.R[3 * i] << " " << refPose.R[3 * i + 1] << " "
      << refPose.R[3 * i + 2] << " " << refPose.T[i] << "\n";
  }
  return s.str();
}

// Writes a reference picture, the configuration, one left/right pair per pose and truth.txt under
// dir, which must already exist. Each truth line holds both paths, then R's nine values and T's
// three at 17 significant digits, enough to read the doubles back exactly.
SceneRenderer::Sequence SceneRenderer::writeSequence(const std::string& dir,
                                                     const std::string& object, const Pose& refPose,
                                                     const std::vector<Pose>& poses, uint32_t seed,
                                                     const std::string& ext,
                                                     const std::string& pathPrefix) const {
  Sequence seq;
  std::vector<int> params;
  // Only jpg gets a quality setting; other formats use the codec's defaults.
  if (ext == "jpg") params = {cv::IMWRITE_JPEG_QUALITY, 92};
  // The pictures are grey: one channel keeps the files small.
  auto write = [&params](const std::string& path, const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::imwrite(path, grey, params);
  };
  const std::string refName = object + "_ref." + ext;
  seq.reference = dir + "/" + refName;
  write(seq.reference, renderSideBySide(refPose, seed));
  seq.config = dir + "/" + object + ".cfg";
  {
    // The enclosing block closes the file before any frame is written.
    std::ofstream cfg(seq.config);
    // pathPrefix, when not empty, replaces dir only in the reference path written into the
    // configuration; the files themselves always go under dir.
    cfg << configText(object, (pathPrefix.empty() ? dir : pathPrefix) + "/" + refName, refPose);
  }
  std::ofstream truth(dir + "/truth.txt");
  truth.precision(17);
  for (size_t i = 0; i < poses.size(); ++i) {
    char name[64];
    Frame f;
    f.truth = poses[i];
    snprintf(name, sizeof name, "%s_%02zu_L.%s", object.c_str(), i, ext.c_str());
    f.left = dir + "/" + name;
    snprintf(name, sizeof name, "%s_%02zu_R.%s", object.c_str(), i, ext.c_str());
    f.right = dir + "/" + name;
    // Each frame gets its own seed, 101 apart, shared by both views; renderView itself separates
    // the two views' background and noise.
    const uint32_t s = seed + 101u * static_cast<uint32_t>(i + 1);
    write(f.left, renderView(poses[i], false, s));
    write(f.right, renderView(poses[i], true, s));
    truth << f.left << " " << f.right;
    for (double v : poses[i].R) truth << " " << v;
    for (double v : poses[i].T) truth << " " << v;
    truth << "\n";
    seq.frames.push_back(f);
  }
  return seq;
}

namespace {

// A slow sinusoid of a video's motion: period and phase drawn from the seed.
struct Wave {
  double period = 1.0, phase = 0.0;
  double at(double t) const { return std::sin(2 * kPi * t / period + phase); }
};

// 0 → 1 with zero speed at both ends.
double smoothStep(double u) {
  u = std::min(1.0, std::max(0.0, u));
  // Inputs outside 0..1 clamp, so callers can pass times before or after a ramp; e.g. 0.25 →
  // 0.15625, 0.5 → 0.5.
  return u * u * (3 - 2 * u);
}

}  // namespace

// Plans a video's poses and extras without rendering: angles, depth and the pattern's centre
// follow slow sinusoids; with outSeconds positive the pattern is carried sideways out of both
// views and back; with bar set an upright bar passes in front. Every random draw comes from one
// generator in a set order (the waves, then the exit time and side, then the bar's time and side),
// so reordering them changes each video for a seed. Each frame also gets its visible fractions and
// occluded flag.
std::vector<VideoFrame> SceneRenderer::video(const VideoPlan& plan, uint32_t seed) const {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto wave = [&](double shortest, double longest) {
    Wave w;
    w.period = shortest + (longest - shortest) * u(rng);
    w.phase = 2 * kPi * u(rng);
    return w;
  };
  const double T = plan.seconds;
  // The tilt's period is shorter than the video, so that it runs through its whole range.
  const Wave tiltWave = wave(0.55 * T, 0.75 * T);
  const Wave yawWave = wave(3.5, 5.5), rollWave = wave(2.8, 4.5), zWave = wave(4.5, 7.0);
  const Wave xWave = wave(3.0, 5.0), yWave = wave(2.5, 4.0);
  // Carried out of the view: a ramp out, the time outside, a ramp back, to one side.
  const double ramp = 0.6;
  const double hold = plan.outSeconds;
  // The exit starts 58–66% into the video but early enough that both ramps, the hold and 0.3 s
  // more fit; e.g. T = 10 s and hold = 2 s cap it at 6.5 s. It never goes below zero.
  const double outStart =
      std::max(0.0, std::min(T * (0.58 + 0.08 * u(rng)), T - 2 * ramp - hold - 0.3));
  const double side = u(rng) < 0.5 ? -1.0 : 1.0;
  // The bar: 3 cm wide, upright, 0.3 m from the rig, crossing the whole view in 1.2 s.
  const double barSeconds = 1.2, barDepth = 0.3, barWidth = 0.03;
  const double barStart = T * (0.22 + 0.1 * u(rng));
  const double barSide = u(rng) < 0.5 ? -1.0 : 1.0;
  // Half the left view's width at the bar's depth plus the bar's width, half the baseline and a
  // centimetre, so the bar starts and ends outside both views; the left camera's intrinsics stand
  // for both.
  const double barReach =
      std::max(rig_.left.cx / rig_.left.fx, (rig_.left.width - rig_.left.cx) / rig_.left.fx) *
          barDepth +
      barWidth + rig_.baseline / 2 + 0.01;

  const int count = std::max(1, static_cast<int>(std::lround(T * plan.rate)));
  std::vector<VideoFrame> frames(count);
  for (int i = 0; i < count; ++i) {
    VideoFrame& f = frames[i];
    f.t = i / plan.rate;
    // Tilt and depth swing between their two limits, e.g. a tilt range of 10–40 gives 25 ± 15.
    const double tilt = 0.5 * (plan.tilt[0] + plan.tilt[1]) +
                        0.5 * (plan.tilt[1] - plan.tilt[0]) * tiltWave.at(f.t);
    const double z = 0.5 * (plan.z[0] + plan.z[1]) + 0.5 * (plan.z[1] - plan.z[0]) * zWave.at(f.t);
    f.pose = viewPose(tilt, plan.yaw * yawWave.at(f.t), plan.roll * rollWave.at(f.t), 0, 0, 0);
    // The pattern's centre (object (0, 0, height/2)) follows the sweep.
    const cv::Vec3d centre(plan.sweep[0] * z * xWave.at(f.t), plan.sweep[1] * z * yWave.at(f.t), z);
    // R's third column is the object's z axis in rig coordinates, so T = centre − R·(0, 0,
    // height/2) puts the pattern's middle at centre.
    for (int k = 0; k < 3; ++k) f.pose.T[k] = centre[k] - f.pose.R[3 * k + 2] * height_ / 2;
    // Per-frame noise seed; the background seed stays the same, so the clutter holds still across
    // the video.
    f.extras.noiseSeed = seed * 131u + static_cast<uint32_t>(i + 1);
  }

  // How far sideways the pattern must go to leave both views during the time outside.
  auto cornersOf = [&](const Pose& p) {
    std::vector<cv::Vec3d> out;
    for (const auto& c : {cv::Vec2d(-width_ / 2, 0), cv::Vec2d(width_ / 2, 0),
                          cv::Vec2d(width_ / 2, height_), cv::Vec2d(-width_ / 2, height_)}) {
      out.emplace_back(p.R[0] * c[0] + p.R[2] * c[1] + p.T[0],
                       p.R[3] * c[0] + p.R[5] * c[1] + p.T[1],
                       p.R[6] * c[0] + p.R[8] * c[1] + p.T[2]);
    }
    return out;
  };
  // reach is measured on poses before the sideways shift below is added; the shift changes no
  // depth, so the edges found stay valid.
  double reach = 0.0;
  if (hold > 0) {
    for (const VideoFrame& f : frames) {
      if (f.t < outStart + ramp || f.t > outStart + ramp + hold) continue;
      for (const cv::Vec3d& X : cornersOf(f.pose)) {
        for (bool right : {false, true}) {
          const CameraModel& c = right ? rig_.right : rig_.left;
          const double shift = right ? -rig_.baseline / 2 : rig_.baseline / 2;
          // The rig x at which this corner just leaves the image on that side.
          const double edge = side > 0 ? (c.width - c.cx) * X[2] / c.fx - shift + 0.01
                                       : -c.cx * X[2] / c.fx - shift - 0.01;
          // A corner already past the edge gives a negative need, so reach never drops below zero;
          // the largest need over frames, corners and cameras wins.
          reach = std::max(reach, side * (edge - X[0]));
        }
      }
    }
  }
  for (VideoFrame& f : frames) {
    if (hold > 0) {
      // away is 0 before outStart, rises to 1 over one ramp, stays 1 through the hold and returns
      // to 0 over the next ramp.
      const double away = smoothStep((f.t - outStart) / ramp) *
                          (1.0 - smoothStep((f.t - outStart - ramp - hold) / ramp));
      f.pose.T[0] += side * reach * away;
    }
    // Copy taken before the bar is added, to measure what would show without it.
    ViewExtras bare = f.extras;
    if (plan.bar && f.t >= barStart && f.t <= barStart + barSeconds) {
      // The bar moves linearly from −barSide·barReach to +barSide·barReach over barSeconds.
      const double x = barSide * barReach * (2 * (f.t - barStart) / barSeconds - 1);
      Occluder bar;
      // Corners in rig coordinates, 1 m tall around the rig's axis at barDepth, in an order
      // fillOccluder draws as one convex polygon.
      bar.corners[0] = cv::Vec3d(x - barWidth / 2, -0.5, barDepth);
      bar.corners[1] = cv::Vec3d(x + barWidth / 2, -0.5, barDepth);
      bar.corners[2] = cv::Vec3d(x + barWidth / 2, 0.5, barDepth);
      bar.corners[3] = cv::Vec3d(x - barWidth / 2, 0.5, barDepth);
      f.extras.occluders.push_back(bar);
    }
    for (int k = 0; k < 2; ++k) {
      f.visible[k] = visibleFraction(f.pose, k == 1, f.extras);
      if (!f.extras.occluders.empty()) {
        // A frame counts as occluded when the occluders hide more than half a percent more of the
        // pattern in either view.
        f.occluded = f.occluded || visibleFraction(f.pose, k == 1, bare) > f.visible[k] + 0.005;
      }
    }
  }
  return frames;
}

SceneRenderer::Sequence SceneRenderer::writeVideo(const std::string& dir, const std::string& object,
                                                  const Pose& refPose,
                                                  const std::vector<VideoFrame>& frames,
                                                  uint32_t seed) const {
  Sequence seq;
  auto write = [](const std::string& path, const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::imwrite(path, grey);
  };
  seq.reference = dir + "/" + object + "_ref.png";
  write(seq.reference, renderSideBySide(refPose, seed));
  seq.config = dir + "/" + object + ".cfg";
  {
    std::ofstream cfg(seq.config);
    cfg << configText(object, seq.reference, refPose);
  }
  std::ofstream list(dir + "/frames.txt");
  std::ofstream truth(dir + "/truth.txt");
  std::ofstream jsonl(dir + "/truth.jsonl");
  truth.precision(17);
  list << "# " << frames.size() << " stereo frames of " << object << ", "
       << (frames.size() > 1 ? std::lround(1.0 / (frames[1].t - frames[0].t)) : 0) << " Hz\n";
  char line[512];
  for (size_t i = 0; i < frames.size(); ++i) {
    const VideoFrame& v = frames[i];
    char name[64];
    Frame f;
    f.truth = v.pose;
    snprintf(name, sizeof name, "%s_%04zu_L.png", object.c_str(), i);
    f.left = dir + "/" + name;
    snprintf(name, sizeof name, "%s_%04zu_R.png", object.c_str(), i);
    f.right = dir + "/" + name;
    write(f.left, renderView(v.pose, false, seed, 2.0, v.extras));
    write(f.right, renderView(v.pose, true, seed, 2.0, v.extras));
    list << f.left << " " << f.right << "\n";
    truth << f.left << " " << f.right;
    for (double x : v.pose.R) truth << " " << x;
    for (double x : v.pose.T) truth << " " << x;
    truth << "\n";
    std::string R = "[", T = "[";
    for (int k = 0; k < 9; ++k) {
      // %.17g writes each double so it reads back exactly; line is reused as scratch for every
      // number.
      snprintf(line, sizeof line, "%s%.17g", k ? ", " : "", v.pose.R[k]);
      R += line;
    }
    for (int k = 0; k < 3; ++k) {
      snprintf(line, sizeof line, "%s%.17g", k ? ", " : "", v.pose.T[k]);
      T += line;
    }
    // The paths are written by this program: no character in them needs escaping but these.
    auto quoted = [](const std::string& text) {
      std::string out = "\"";
      for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    };
    snprintf(line, sizeof line,
             "{\"frame\": %zu, \"t\": %.6f, \"in_view\": %s, \"visible\": [%.4f, %.4f], "
             "\"occluded\": %s, ",
             i, v.t, v.inView() ? "true" : "false", v.visible[0], v.visible[1],
             v.occluded ? "true" : "false");
    // R and T were opened with '[' and are closed here.
    jsonl << line << "\"left\": " << quoted(f.left) << ", \"right\": " << quoted(f.right)
          << ", \"R\": " << R << "], \"T\": " << T << "]}\n";
    seq.frames.push_back(f);
  }
  return seq;
}

// Draws count repeatable poses: tilt 15–35°, yaw ±25°, roll ±10°, depth 0.5–0.9 and offsets
// proportional to depth, so the pattern's origin stays within a fixed angle of the rig's axis. y
// is only positive, placing the origin below the axis in picture terms.
std::vector<Pose> samplePoses(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Pose> poses;
  for (int i = 0; i < count; ++i) {
    const double tilt = 15 + 20 * u(rng);
    const double yaw = -25 + 50 * u(rng);
    const double roll = -10 + 20 * u(rng);
    const double z = 0.5 + 0.4 * u(rng);
    const double x = (-0.08 + 0.16 * u(rng)) * z;
    const double y = (0.02 + 0.08 * u(rng)) * z;
    poses.push_back(viewPose(tilt, yaw, roll, x, y, z));
  }
  return poses;
}

// Same draws with caller ranges, each a {low, high} pair, in the order tilt, yaw, roll, z, x, y
// per pose; x and y are again fractions of depth, and high itself is never drawn.
std::vector<Pose> samplePoses(int count, uint32_t seed, const PoseRange& r) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto draw = [&](const double* range) { return range[0] + (range[1] - range[0]) * u(rng); };
  std::vector<Pose> poses;
  for (int i = 0; i < count; ++i) {
    const double tilt = draw(r.tilt);
    const double yaw = draw(r.yaw);
    const double roll = draw(r.roll);
    const double z = draw(r.z);
    const double x = draw(r.x) * z;
    const double y = draw(r.y) * z;
    poses.push_back(viewPose(tilt, yaw, roll, x, y, z));
  }
  return poses;
}

// A 420 × 300 BGR picture, built the same on every call.
cv::Mat labelTexture() {
  // A shipping label: a cream card, a dark band with one word, a round mark and a few words.
  cv::Mat t(300, 420, CV_8UC3, cv::Scalar(215, 232, 240));
  cv::rectangle(t, cv::Rect(0, 0, 420, 70), cv::Scalar(60, 40, 30), -1, cv::LINE_AA);
  cv::putText(t, "NORDA", cv::Point(24, 52), cv::FONT_HERSHEY_DUPLEX, 1.6,
              cv::Scalar(235, 235, 235), 2, cv::LINE_AA);
  cv::circle(t, cv::Point(330, 175), 55, cv::Scalar(40, 90, 200), 7, cv::LINE_AA);
  cv::line(t, cv::Point(300, 150), cv::Point(362, 202), cv::Scalar(40, 90, 200), 7, cv::LINE_AA);
  cv::putText(t, "fragile", cv::Point(24, 140), cv::FONT_HERSHEY_SIMPLEX, 1.1,
              cv::Scalar(50, 50, 50), 2, cv::LINE_AA);
  cv::putText(t, "this side up", cv::Point(24, 190), cv::FONT_HERSHEY_SIMPLEX, 0.8,
              cv::Scalar(50, 50, 50), 2, cv::LINE_AA);
  cv::rectangle(t, cv::Rect(24, 230, 170, 40), cv::Scalar(50, 50, 50), 2, cv::LINE_AA);
  cv::putText(t, "12-4471", cv::Point(36, 260), cv::FONT_HERSHEY_PLAIN, 1.6, cv::Scalar(50, 50, 50),
              2, cv::LINE_AA);
  return t;
}

cv::Mat printTexture() {
  // A page of small print: many short words of similar letters in lines, a title and a box.
  cv::Mat t(420, 320, CV_8UC3, cv::Scalar(245, 245, 245));
  // The constant seed makes the words come out the same on every call.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> letter(0, 25), length(2, 8);
  cv::putText(t, "Assembly notes", cv::Point(16, 36), cv::FONT_HERSHEY_TRIPLEX, 0.9,
              cv::Scalar(20, 20, 20), 1, cv::LINE_AA);
  for (int line = 0; line < 20; ++line) {
    int x = 16;
    const int y = 70 + line * 17;
    while (x < 290) {
      std::string word;
      for (int n = length(rng); n > 0; --n) word += static_cast<char>('a' + letter(rng));
      int base = 0;
      const cv::Size size = cv::getTextSize(word, cv::FONT_HERSHEY_SIMPLEX, 0.42, 1, &base);
      if (x + size.width > 304) break;
      cv::putText(t, word, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, 0.42, cv::Scalar(30, 30, 30),
                  1, cv::LINE_AA);
      x += size.width + 7;
    }
  }
  cv::rectangle(t, cv::Rect(180, 300, 120, 100), cv::Scalar(30, 30, 30), 2, cv::LINE_AA);
  return t;
}

cv::Mat posterTexture() {
  // An event poster in landscape: a dark head band with a headline, a plain field with a large
  // round mark and two lines of text, a coloured foot band; most of it is flat.
  cv::Mat t(400, 560, CV_8UC3, cv::Scalar(200, 225, 235));
  cv::rectangle(t, cv::Rect(0, 0, 560, 110), cv::Scalar(90, 50, 30), -1, cv::LINE_AA);
  cv::putText(t, "AUTUMN", cv::Point(30, 76), cv::FONT_HERSHEY_TRIPLEX, 2.0,
              cv::Scalar(230, 240, 245), 3, cv::LINE_AA);
  // A filled disc overdrawn by a smaller one in the card colour leaves a ring 35 pixels wide, with
  // the star then filled inside it.
  cv::circle(t, cv::Point(430, 220), 85, cv::Scalar(40, 120, 210), -1, cv::LINE_AA);
  cv::circle(t, cv::Point(430, 220), 50, cv::Scalar(200, 225, 235), -1, cv::LINE_AA);
  const std::vector<std::vector<cv::Point>> star = {{{430, 182},
                                                     {441, 209},
                                                     {470, 211},
                                                     {447, 229},
                                                     {456, 258},
                                                     {430, 242},
                                                     {404, 258},
                                                     {413, 229},
                                                     {390, 211},
                                                     {419, 209}}};
  cv::fillPoly(t, star, cv::Scalar(40, 120, 210), cv::LINE_AA);
  cv::putText(t, "market & music", cv::Point(30, 190), cv::FONT_HERSHEY_SIMPLEX, 1.0,
              cv::Scalar(60, 60, 60), 2, cv::LINE_AA);
  cv::putText(t, "sat 14 - sun 15", cv::Point(30, 250), cv::FONT_HERSHEY_SIMPLEX, 0.8,
              cv::Scalar(60, 60, 60), 2, cv::LINE_AA);
  cv::rectangle(t, cv::Rect(0, 340, 560, 60), cv::Scalar(60, 140, 90), -1, cv::LINE_AA);
  return t;
}

}  // namespace scene
