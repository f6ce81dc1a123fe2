#include "robust/robust_tracker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "camera/rig_transform.h"
#include "sift/siftpp.h"

namespace {

// The box's margin around the predicted outline: the pattern moves between two frames, and a
// feature's descriptor window reaches past its keypoint.
constexpr double kMinMargin = 16.0;
constexpr double kMarginShare = 0.06;  // of the outline's larger side

}  // namespace

bool poseHomography(const RobustView& view, const double* R, const double* T, double* H) {
  if (view.camera == nullptr || view.Rcf == nullptr || view.Tcf == nullptr) return false;
  double Rc[9], Tc[3];
  rigToCamera(view.toRig, R, T, Rc, Tc);
  const Camera& c = *view.camera;
  // Pattern points (x, 0, z) go to K·[r1 r3 t]·(x, z, 1) in the reference and in the scene.
  const cv::Matx33d K(c.fc[0], c.skew, c.cc[0], 0, c.fc[1], c.cc[1], 0, 0, 1);
  const double* Rf = view.Rcf;
  const double* Tf = view.Tcf;
  const cv::Matx33d ref(Rf[0], Rf[2], Tf[0], Rf[3], Rf[5], Tf[1], Rf[6], Rf[8], Tf[2]);
  const cv::Matx33d scene(Rc[0], Rc[2], Tc[0], Rc[3], Rc[5], Tc[1], Rc[6], Rc[8], Tc[2]);
  if (!(std::fabs(cv::determinant(ref)) > 1e-12) || !(std::fabs(cv::determinant(K)) > 1e-12))
    return false;
  const cv::Matx33d M = K * scene * ref.inv() * K.inv();
  if (!(std::fabs(M(2, 2)) > 1e-15)) return false;
  for (int i = 0; i < 9; ++i) {
    H[i] = M.val[i] / M(2, 2);
    if (!std::isfinite(H[i])) return false;
  }
  return true;
}

bool trackBox(const RobustView& view, const double* H, TrackBox* box) {
  const Camera& cam = *view.camera;
  const PXT::Image& image = view.scene->image;
  const int32_t* rg = view.reference->region;
  // Around the outline: top left, top right, bottom right, bottom left.
  const double corners[4][2] = {
      {static_cast<double>(rg[0]), static_cast<double>(rg[1])},
      {static_cast<double>(rg[0] + rg[2]), static_cast<double>(rg[1])},
      {static_cast<double>(rg[0] + rg[2]), static_cast<double>(rg[1] + rg[3])},
      {static_cast<double>(rg[0]), static_cast<double>(rg[1] + rg[3])}};
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (int i = 0; i < 4; ++i) {
    double u[2];
    if (!undistortPixel(cam, corners[i], u)) return false;
    double su, sv;
    if (!mapHomography(H, u[0], u[1], &su, &sv)) return false;
    const double ny = (sv - cam.cc[1]) / cam.fc[1];
    const double ray[3] = {(su - cam.cc[0] - cam.skew * ny) / cam.fc[0], ny, 1.0};
    double p[2];
    cam.project(ray, p);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
    box->quad[i][0] = p[0];
    box->quad[i][1] = p[1];
    x0 = std::min(x0, p[0]);
    y0 = std::min(y0, p[1]);
    x1 = std::max(x1, p[0]);
    y1 = std::max(y1, p[1]);
  }
  // An outline far larger than the image is no prediction to crop by.
  const double extent = std::max(x1 - x0, y1 - y0);
  if (!(extent < 8.0 * std::max(image.width, image.height))) return false;
  box->extent = extent;
  box->margin = std::max(kMinMargin, kMarginShare * extent);
  const double bx0 = std::max(0.0, std::floor(x0 - box->margin));
  const double by0 = std::max(0.0, std::floor(y0 - box->margin));
  const double bx1 = std::min<double>(image.width, std::ceil(x1 + box->margin));
  const double by1 = std::min<double>(image.height, std::ceil(y1 + box->margin));
  if (!(bx1 - bx0 >= 16 && by1 - by0 >= 16)) return false;
  box->x = static_cast<int32_t>(bx0);
  box->y = static_cast<int32_t>(by0);
  box->w = static_cast<int32_t>(bx1 - bx0);
  box->h = static_cast<int32_t>(by1 - by0);
  return true;
}

RobustCamera trackCamera(const RobustView& view, const SiftOptions& sift, const double* H,
                         const RobustMatchOptions& options, const TrackSettings& settings,
                         SIFTpp* crop, double* extractSeconds) {
  RobustCamera none;
  TrackBox box;
  if (view.scene == nullptr || view.scene->image.data == nullptr || !trackBox(view, H, &box))
    return none;
  const PXT::Image& image = view.scene->image;

  // Only keypoints within the margin of the outline can belong to the pattern. The outline of
  // a plane seen from the front is convex; its edges, turned inwards, bound it. An outline that
  // is not convex keeps every keypoint of the box.
  std::array<double, 12> edges{};
  double area = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double* a = box.quad[i];
    const double* b = box.quad[(i + 1) % 4];
    area += a[0] * b[1] - a[1] * b[0];
  }
  const double turn = area >= 0 ? 1.0 : -1.0;
  bool convex = std::fabs(area) > 1.0;
  for (int i = 0; i < 4 && convex; ++i) {
    const double* a = box.quad[i];
    const double* b = box.quad[(i + 1) % 4];
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len = std::hypot(dx, dy);
    if (!(len > 1e-9)) {
      convex = false;
      break;
    }
    edges[3 * i] = -turn * dy / len;
    edges[3 * i + 1] = turn * dx / len;
    edges[3 * i + 2] = -(edges[3 * i] * a[0] + edges[3 * i + 1] * a[1]);
    const double* c = box.quad[(i + 2) % 4];
    if (edges[3 * i] * c[0] + edges[3 * i + 1] * c[1] + edges[3 * i + 2] < 0) convex = false;
  }
  crop->verbose = false;
  crop->regionSet = false;
  crop->keepPoint = nullptr;
  if (convex) {
    const double ox = box.x, oy = box.y, margin = box.margin;
    crop->keepPoint = [edges, ox, oy, margin](float x, float y) {
      const double px = x + ox, py = y + oy;
      for (int i = 0; i < 4; ++i) {
        if (edges[3 * i] * px + edges[3 * i + 1] * py + edges[3 * i + 2] < -margin) return false;
      }
      return true;
    };
  }
  PXT::Image part(box.w, box.h, PXT::PIXEL_FLOAT, false);
  image.copyRegion(box.x, box.y, box.w, box.h, &part, 0, 0);
  crop->setImage(&part);
  crop->clearFeatures();
  // The finest scales as a detection takes them: a large box that was well matched keeps to
  // the undoubled scale space.
  SiftOptions extraction = sift;
  RobustMatchOptions matching = options;
  if (sift.nOctaves < 0 &&
      static_cast<double>(box.w) * box.h > settings.cropShare * image.width * image.height &&
      settings.previousInliers >= settings.enoughInliers) {
    extraction.nOctaves = 0;
    // The undoubled scale space resolves nothing finer than about two pixels.
    matching.minScale = std::max(matching.minScale, 2.0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int count = crop->extract(extraction);
  *extractSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (count < 4) return none;
  for (int32_t i = 0; i < crop->featureCount(); ++i) {
    float* row = crop->feature(i);
    row[FEATURE_X] += static_cast<float>(box.x);
    row[FEATURE_Y] += static_cast<float>(box.y);
  }
  RobustView tracked = view;
  tracked.scene = crop;
  double hint[9];
  std::copy(H, H + 9, hint);
  tracked.hint = hint;
  tracked.sceneWidth = image.width;
  tracked.sceneHeight = image.height;
  // Continuity with the previous frame.
  auto continues = [&](const RobustCamera& c) {
    if (!c.found) return false;
    if (static_cast<double>(c.match.inliers.size()) < settings.keptShare * settings.previousInliers)
      return false;
    TrackBox seen;
    if (!trackBox(view, c.match.H, &seen)) return false;
    const double tolerance = box.margin + 0.25 * box.extent;
    for (int i = 0; i < 4; ++i) {
      if (std::hypot(seen.quad[i][0] - box.quad[i][0], seen.quad[i][1] - box.quad[i][1]) >
          tolerance)
        return false;
    }
    return true;
  };
  RobustCamera found = estimateCamera(tracked, matching);
  if (continues(found)) return found;
  if (found.found && found.match.hypothesis == 3) {
    // The growth from the prediction verified but does not continue the previous frame: the
    // ratio test over the box's features.
    tracked.hint = nullptr;
    found = estimateCamera(tracked, matching);
    if (continues(found)) return found;
  }
  return none;
}
