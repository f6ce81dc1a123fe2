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

void fromMatx(const cv::Matx33d& M, double* R) {
  for (int i = 0; i < 9; ++i) R[i] = M.val[i];
}

cv::Matx33d rotX(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return cv::Matx33d(1, 0, 0, 0, c, -s, 0, s, c);
}

cv::Matx33d rotZ(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
}

const cv::Matx33d kFrontal(1, 0, 0, 0, 0, -1, 0, 1, 0);

}  // namespace

void CameraModel::distort(double x, double y, double* xd, double* yd) const {
  const double r2 = x * x + y * y;
  const double radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
  *xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
  *yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
}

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

cv::Point2d CameraModel::project(const cv::Vec3d& X) const {
  double x = X[0] / X[2], y = X[1] / X[2];
  if (distorted()) distort(x, y, &x, &y);
  return cv::Point2d(fx * x + cx, fy * y + cy);
}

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
    const int ss = 2;
    const double off = (ss - 1) / 2.0;
    mapX_[k].create(c.height * ss, c.width * ss, CV_32F);
    mapY_[k].create(c.height * ss, c.width * ss, CV_32F);
    for (int j = 0; j < c.height * ss; ++j) {
      for (int i = 0; i < c.width * ss; ++i) {
        const double u = (i - off) / ss, v = (j - off) / ss;
        double x, y;
        c.undistort((u - c.cx) / c.fx, (v - c.cy) / c.fy, &x, &y);
        mapX_[k].at<float>(j, i) = static_cast<float>((c.fx * x + c.cx) * ss + off);
        mapY_[k].at<float>(j, i) = static_cast<float>((c.fy * y + c.cy) * ss + off);
      }
    }
  }
}

cv::Matx33d SceneRenderer::homography(const Pose& pose, bool rightCamera, double ss) const {
  const CameraModel& c = rightCamera ? rig_.right : rig_.left;
  // Rig → camera: the left camera sits at x = −b/2, so X_left = X_rig + (b/2, 0, 0).
  const double shift = rightCamera ? -rig_.baseline / 2 : rig_.baseline / 2;
  const double T[3] = {pose.T[0] + shift, pose.T[1], pose.T[2]};
  const cv::Matx33d RT(pose.R[0], pose.R[2], T[0], pose.R[3], pose.R[5], T[1], pose.R[6], pose.R[8],
                       T[2]);
  // Pixel centres sit on whole coordinates; a supersampled pixel i covers output
  // coordinates around (i − (ss − 1)/2)/ss.
  const double off = (ss - 1) / 2;
  const cv::Matx33d K(c.fx * ss, 0, c.cx * ss + off, 0, c.fy * ss, c.cy * ss + off, 0, 0, 1);
  // Texture pixel (u, v) (centres on whole coordinates) → object (X, Z) on the pattern plane.
  const double tw = texture_.cols, th = texture_.rows;
  const cv::Matx33d M(width_ / tw, 0, width_ / tw * 0.5 - width_ / 2, 0, -height_ / th,
                      height_ - height_ / th * 0.5, 0, 0, 1);
  return K * RT * M;
}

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

cv::Mat SceneRenderer::bigBackground(bool rightCamera, uint32_t seed) const {
  const CameraModel& c = rightCamera ? rig_.right : rig_.left;
  const int ss = 2;
  cv::Mat big;
  cv::resize(background(c.width, c.height, seed * 2 + (rightCamera ? 1 : 0)), big,
             cv::Size(c.width * ss, c.height * ss), 0, 0, cv::INTER_LINEAR);
  return big;
}

void SceneRenderer::warpInto(cv::Mat& big, const Pose& pose, bool rightCamera) const {
  // Map output pixels to texture pixels; outside the texture the background stays.
  cv::warpPerspective(texture_, big, cv::Mat(homography(pose, rightCamera, 2)), big.size(),
                      cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
}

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
    cv::Mat n(out.size(), CV_16SC3);
    cv::RNG rng(seed * 7919u + (rightCamera ? 13u : 5u));
    rng.fill(n, cv::RNG::NORMAL, 0.0, noise);
    cv::Mat sum;
    out.convertTo(sum, CV_16SC3);
    sum += n;
    sum.convertTo(out, CV_8UC3);
  }
  return out;
}

cv::Mat SceneRenderer::renderView(const Pose& pose, bool rightCamera, uint32_t seed,
                                  double noise) const {
  cv::Mat big = bigBackground(rightCamera, seed);
  warpInto(big, pose, rightCamera);
  return finish(big, rightCamera, seed, noise);
}

cv::Mat SceneRenderer::renderEmptyView(bool rightCamera, uint32_t seed, double noise,
                                       const SceneRenderer* distractor,
                                       const Pose* distractorPose) const {
  cv::Mat big = bigBackground(rightCamera, seed);
  if (distractor != nullptr && distractorPose != nullptr) {
    distractor->warpInto(big, *distractorPose, rightCamera);
  }
  return finish(big, rightCamera, seed, noise);
}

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

cv::Rect SceneRenderer::region(const Pose& pose, bool rightCamera) const {
  std::vector<cv::Point2d> c = projectCorners(pose, rightCamera);
  const CameraModel& cam = rightCamera ? rig_.right : rig_.left;
  if (cam.distorted()) {
    // Through a lens the edges bow: take points along them too.
    const cv::Matx33d H = homography(pose, rightCamera, 1.0);
    const double tw = texture_.cols, th = texture_.rows;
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
  s << "RefImgRegion2=" << r.x + rig_.left.width << " : " << r.y << " : " << r.width << " : "
    << r.height << "\n";
  for (int i = 0; i < 3; ++i) {
    s << "CameraExtrinsic" << i << "=" << refPose.R[3 * i] << " " << refPose.R[3 * i + 1] << " "
      << refPose.R[3 * i + 2] << " " << refPose.T[i] << "\n";
  }
  return s.str();
}

SceneRenderer::Sequence SceneRenderer::writeSequence(const std::string& dir,
                                                     const std::string& object, const Pose& refPose,
                                                     const std::vector<Pose>& poses, uint32_t seed,
                                                     const std::string& ext,
                                                     const std::string& pathPrefix) const {
  Sequence seq;
  std::vector<int> params;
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
    std::ofstream cfg(seq.config);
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

}  // namespace scene
