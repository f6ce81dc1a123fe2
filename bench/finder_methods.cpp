/*
 * Benchmark helpers and two kinds of stereo pose finders that share the Method interface. The
 * small helpers time runs, summarise samples, convert BGR frames into PXT images and fold strings
 * or doubles into a running digest. EngineMethod wraps an Engine built from a config string: run
 * hands both frames to find, and next either does the same or calls track, seeded with the
 * previous FrameResult kept in last. Pipeline is the OpenCV route. Its load detects reference
 * features in each half of a side-by-side reference picture and places them on the pattern plane.
 * Its run matches each frame against those features, filters with a RANSAC homography, solves
 * planar PnP per camera, shifts each result into rig coordinates and fuses them; load must come
 * first.
 */
#include "bench/finder_methods.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace bench {

// Wall-clock seconds elapsed on Clock since t0.
double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time used by the whole process so far, taken from CLOCK_PROCESS_CPUTIME_ID.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// v is taken by value so sorting leaves the caller's data alone; an even count averages the two
// middle values, so {1,3,5,7} gives 4.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / v.size();
}

// Bytes are copied unchanged, one row of img.rowBytes at a time, so the cv::Mat and the image may
// have different row strides.
void toImage(const cv::Mat& bgr, PXT::Image& img) {
  img.create(bgr.cols, bgr.rows, PXT::PIXEL_RGB, false);
  for (int y = 0; y < bgr.rows; ++y) std::memcpy(img.row(y), bgr.ptr(y), img.rowBytes);
}

cv::Mat grey(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return g;
}

void Digest::add(const char* s) {
  // Each byte is xored in and then multiplied with wrapping 64-bit arithmetic; h carries over
  // between calls, so the digest depends on the order of additions.
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
}

void Digest::add(const double* v, int n) {
  char buf[40];
  for (int i = 0; i < n; ++i) {
    // %.17g keeps enough digits to tell any two doubles apart, and the ';' keeps {1,2} distinct
    // from {12}.
    snprintf(buf, sizeof buf, "%.17g;", v[i]);
    add(buf);
  }
}

// ---------------------------------------------------------------------------------------------
// The engine.

std::unique_ptr<Engine> loadEngine(const std::string& config, Estimator estimator, int octaves) {
  auto engine = std::make_unique<Engine>();
  EngineSetUp setUp;
  setUp.config = config;
  setUp.options.estimator = estimator;
  setUp.options.left.nOctaves = setUp.options.right.nOctaves = octaves;
  setUp.estimatorFromFile = false;
  std::string error;
  // On failure the error goes to stderr and a null pointer is returned, which EngineMethod::load
  // turns into false.
  if (engine->setUp(setUp, &error) != SetUpFailure::None) {
    fprintf(stderr, "finder_bench: %s\n", error.c_str());
    engine.reset();
  }
  return engine;
}

bool EngineMethod::load(const SetUp& s) {
  engine_ = loadEngine(s.config, estimator_, octaves_);
  return engine_ != nullptr;
}

Estimate EngineMethod::take(const FrameResult& r) {
  Estimate e;
  // A pose counts only when the result both has a pose and reports it found; r is kept in last for
  // the next track call.
  e.pose = r.pose && r.found;
  std::copy(r.R, r.R + 9, e.R);
  std::copy(r.T, r.T + 3, e.T);
  last = r;
  return e;
}

Estimate EngineMethod::run(const cv::Mat& left, const cv::Mat& right) {
  PXT::Image li, ri;
  toImage(left, li);
  toImage(right, ri);
  return take(engine_->find(&li, &ri));
}

// Clears last so the first tracked frame of a video is not seeded from the previous video.
void EngineMethod::startVideo() { last = FrameResult(); }

Estimate EngineMethod::next(const cv::Mat& left, const cv::Mat& right) {
  // Without tracking every frame is searched from scratch.
  if (!tracking_) return run(left, right);
  PXT::Image li, ri;
  toImage(left, li);
  toImage(right, ri);
  return take(engine_->track(&li, &ri, last));
}

// ---------------------------------------------------------------------------------------------
// The OpenCV pipelines.

namespace {

struct FeatureSettings {
  cv::Ptr<cv::Feature2D> detector;
  int norm;
  float ratio;
};

// Any value not handled above falls through to SIFT with an L2 norm and a tighter 0.75 ratio; ORB
// and AKAZE use Hamming distance.
FeatureSettings settingsOf(Features f) {
  switch (f) {
    case Features::Orb:
      return {cv::ORB::create(2000), cv::NORM_HAMMING, 0.8f};
    case Features::Akaze:
      return {cv::AKAZE::create(), cv::NORM_HAMMING, 0.8f};
    case Features::Sift:
      break;
  }
  return {cv::SIFT::create(), cv::NORM_L2, 0.75f};
}

// The pipeline for one camera: reference features with their points on the pattern.
struct PeerCamera {
  cv::Matx33d K;
  cv::Mat D;  // distortion (k1, k2, p1, p2, k3) or empty
  std::vector<cv::KeyPoint> refKeys;
  cv::Mat refDesc;
  std::vector<cv::Point3d> refObject;  // object coordinates of each reference feature
  double shift = 0;                    // camera → rig: x + shift

  // ref: this camera's half of the reference picture; region: the pattern's box in it;
  // (Rcf, Tcf): the object's pose in this camera.
  void setUp(const FeatureSettings& f, const cv::Mat& ref, const cv::Rect& region,
             const double* Rcf, const double* Tcf, const scene::CameraModel& cam) {
    K = cv::Matx33d(cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1);
    // An empty D tells undistortPoints and solvePnP there is no distortion.
    D = cam.distorted() ? cv::Mat(cv::Matx<double, 1, 5>(cam.k)) : cv::Mat();
    cv::Mat mask = cv::Mat::zeros(ref.size(), CV_8U);
    // The region is clipped to the image first, so a box reaching past the edge still yields a
    // valid mask.
    mask(region & cv::Rect(0, 0, ref.cols, ref.rows)).setTo(255);
    refKeys.clear();
    refObject.clear();
    f.detector->detectAndCompute(ref, mask, refKeys, refDesc);
    const cv::Matx33d R(Rcf);
    const cv::Vec3d T(Tcf[0], Tcf[1], Tcf[2]);
    // The pattern plane: object y = 0, normal = column 1 of R, through T.
    const cv::Vec3d n(R(0, 1), R(1, 1), R(2, 1));
    std::vector<cv::Point2d> pix, norm;
    for (const cv::KeyPoint& k : refKeys) pix.emplace_back(k.pt.x, k.pt.y);
    if (!pix.empty()) cv::undistortPoints(pix, norm, K, D);
    for (const cv::Point2d& p : norm) {
      const cv::Vec3d ray(p.x, p.y, 1.0);
      // Intersects the normalised ray (x, y, 1) with the plane n·X = n·T; for n = (0,0,1) and T =
      // (0,0,2) this gives t = 2. R^T(t·ray − T) maps the hit back to object coordinates, and y is
      // then set to exactly 0.
      const double t = n.dot(T) / n.dot(ray);
      const cv::Vec3d X = R.t() * (t * ray - T);
      refObject.emplace_back(X[0], 0.0, X[2]);
    }
  }

  // Pose of the object in rig coordinates, or false.
  bool find(const FeatureSettings& f, const cv::Mat& img, cv::Matx33d& Rrig,
            cv::Vec3d& Trig) const {
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    f.detector->detectAndCompute(img, cv::noArray(), keys, desc);
    // knnMatch with k = 2 needs at least two descriptors on each side.
    if (keys.size() < 2 || refKeys.size() < 2) return false;
    cv::BFMatcher matcher(f.norm);
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(refDesc, desc, knn, 2);
    std::vector<cv::Point2f> src, dst;
    std::vector<cv::Point3d> obj;
    for (const auto& m : knn) {
      // Ratio test: with ratio 0.8, best distances 30 and 40 keep the match (30 < 32), while 35
      // and 40 drop it.
      if (m.size() == 2 && m[0].distance < f.ratio * m[1].distance) {
        src.push_back(refKeys[m[0].queryIdx].pt);
        dst.push_back(keys[m[0].trainIdx].pt);
        obj.push_back(refObject[m[0].queryIdx]);
      }
    }
    if (src.size() < 4) return false;
    std::vector<uint8_t> inliers;
    // The homography only serves as an outlier filter, with a 3-pixel threshold; inliers lines up
    // index by index with src, dst and obj.
    const cv::Mat H = cv::findHomography(src, dst, cv::RANSAC, 3.0, inliers);
    if (H.empty()) return false;
    std::vector<cv::Point3d> o;
    std::vector<cv::Point2d> p;
    for (size_t i = 0; i < inliers.size(); ++i) {
      if (inliers[i]) {
        o.push_back(obj[i]);
        p.emplace_back(dst[i].x, dst[i].y);
      }
    }
    if (o.size() < 8) return false;
    cv::Mat rvec, tvec;
    // IPPE suits these points because every reference object point lies in the y = 0 plane.
    if (!cv::solvePnP(o, p, cv::Mat(K), D, rvec, tvec, false, cv::SOLVEPNP_IPPE)) return false;
    cv::Mat Rm;
    cv::Rodrigues(rvec, Rm);
    Rrig = cv::Matx33d(Rm);
    // shift moves the camera-frame translation into rig x; with baseline 0.1, the left camera
    // subtracts 0.05.
    Trig = cv::Vec3d(tvec.at<double>(0) + shift, tvec.at<double>(1), tvec.at<double>(2));
    return true;
  }
};

// Mean of the two rotations (quaternions brought to the same hemisphere first, so that two
// rotations near a half-turn do not cancel) and of the translations.
void fuse(const cv::Matx33d& RL, const cv::Vec3d& TL, const cv::Matx33d& RR, const cv::Vec3d& TR,
          double* R, double* T) {
  // Rotation matrix to unit quaternion (w, x, y, z) via its Rodrigues vector; a zero angle gives
  // the identity quaternion.
  auto quat = [](const cv::Matx33d& M) {
    cv::Vec3d v;
    cv::Rodrigues(M, v);
    const double a = cv::norm(v);
    const cv::Vec3d axis = a > 0 ? v / a : cv::Vec3d(1, 0, 0);
    return cv::Vec4d(std::cos(a / 2), axis[0] * std::sin(a / 2), axis[1] * std::sin(a / 2),
                     axis[2] * std::sin(a / 2));
  };
  const cv::Vec4d qL = quat(RL);
  cv::Vec4d qR = quat(RR);
  if (qL.dot(qR) < 0) qR = -qR;
  cv::Vec4d q = qL + qR;
  q /= cv::norm(q);
  // Back to angle-axis: a = 2·acos(w), with w clamped against rounding; when sin(a/2) is almost
  // zero the result is the zero rotation.
  const double a = 2 * std::acos(std::min(1.0, std::max(-1.0, q[0])));
  const double s = std::sqrt(std::max(0.0, 1 - q[0] * q[0]));
  const cv::Vec3d v = s > 1e-12 ? cv::Vec3d(q[1], q[2], q[3]) * (a / s) : cv::Vec3d(0, 0, 0);
  cv::Matx33d M;
  cv::Rodrigues(v, M);
  for (int i = 0; i < 9; ++i) R[i] = M.val[i];
  // Translations are averaged plainly.
  for (int i = 0; i < 3; ++i) T[i] = (TL[i] + TR[i]) / 2;
}

class Pipeline : public Method {
 public:
  explicit Pipeline(Features features) : features_(features), settings_(settingsOf(features)) {}
  const char* name() const override {
    switch (features_) {
      case Features::Orb:
        return "orb";
      case Features::Akaze:
        return "akaze";
      case Features::Sift:
        break;
    }
    return "pipeline";
  }
  bool ours() const override { return false; }
  bool load(const SetUp& s) override {
    // Loaded as grey to match the grey frames that run passes to find.
    const cv::Mat refPicture = cv::imread(s.reference, cv::IMREAD_GRAYSCALE);
    if (refPicture.empty()) return false;
    const double b = s.rig.baseline;
    // Each camera sits at x = ∓b/2 in the rig, so the object's x seen from the left camera is
    // larger by b/2. With T[0] = 0 and b = 0.1, the left camera gets 0.05 and the right camera
    // −0.05.
    const double TcfL[3] = {s.refPose.T[0] + b / 2, s.refPose.T[1], s.refPose.T[2]};
    const double TcfR[3] = {s.refPose.T[0] - b / 2, s.refPose.T[1], s.refPose.T[2]};
    left_.shift = -b / 2;
    right_.shift = b / 2;
    // The reference picture holds both views side by side: the left view starts at column 0 and
    // the right view at column left.width.
    left_.setUp(settings_, refPicture(cv::Rect(0, 0, s.rig.left.width, s.rig.left.height)),
                s.regionL, s.refPose.R, TcfL, s.rig.left);
    right_.setUp(settings_,
                 refPicture(cv::Rect(s.rig.left.width, 0, s.rig.right.width, s.rig.right.height)),
                 s.regionR, s.refPose.R, TcfR, s.rig.right);
    return true;
  }
  Estimate run(const cv::Mat& left, const cv::Mat& right) override {
    const cv::Mat lg = grey(left), rg = grey(right);
    cv::Matx33d RL, RR;
    cv::Vec3d TL, TR;
    const bool okL = left_.find(settings_, lg, RL, TL);
    const bool okR = right_.find(settings_, rg, RR, TR);
    Estimate e;
    // With both cameras the poses are fused; with one, its pose is copied. With neither, pose is
    // false and R and T keep the Estimate defaults.
    if (okL && okR) {
      fuse(RL, TL, RR, TR, e.R, e.T);
    } else if (okL || okR) {
      const cv::Matx33d& Rs = okL ? RL : RR;
      const cv::Vec3d& Ts = okL ? TL : TR;
      for (int k = 0; k < 9; ++k) e.R[k] = Rs.val[k];
      for (int k = 0; k < 3; ++k) e.T[k] = Ts[k];
    }
    e.pose = okL || okR;
    return e;
  }

 private:
  Features features_;
  FeatureSettings settings_;
  PeerCamera left_, right_;
};

}  // namespace

// Each call builds a fresh Pipeline, which has no reference features until load runs.
std::unique_ptr<Method> makePipeline(Features features) {
  return std::make_unique<Pipeline>(features);
}

}  // namespace bench
