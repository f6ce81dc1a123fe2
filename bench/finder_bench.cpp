// finder_bench: the recognition engine's estimators, classic and robust, against the pipeline a
// user would assemble from OpenCV (cv::SIFT, 2-NN ratio 0.75, findHomography RANSAC 3 px, solvePnP
// IPPE per camera on the reference features back-projected onto the pattern plane, the two
// cameras fused), on the same inputs:
//  - rendered stereo sets with known poses (the scene renderer of tests/): several textures,
//    wide ranges of tilt, yaw, roll and distance, a distorted lens, and object-absent frames
//    (background alone, or another object) on which any pose is a false positive;
//  - real photograph sequences with true homographies (../shared/data: Oxford boat, HPatches
//    v_wormhole and v_churchill): a central region of image 1 found in images 2..6, judged by
//    the mean distance of its four corners from where the true homography puts them;
//  - with --range, the working range: frames correct per distance and per tilt.
// Frames are taken in turn by every method, so that all see the same machine load.
//
//   finder_bench [--frames N] [--absent N] [--seed S] [--sets NAME,NAME,...] [--octaves N]
//                [--methods classic,robust] [--no-real] [--real-only] [--range] [--list] [-v]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "image/image.h"
#include "match/homography.h"
#include "tests/scene_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Processor time of the whole process (all threads), seconds.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A BGR picture as the engine receives it from an image file: three bytes per pixel, same order.
void toImage(const cv::Mat& bgr, PXT::Image& img) {
  img.create(bgr.cols, bgr.rows, PXT::PIXEL_RGB, false);
  for (int y = 0; y < bgr.rows; ++y) std::memcpy(img.row(y), bgr.ptr(y), img.rowBytes);
}

cv::Mat grey(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return g;
}

// FNV-1a over text: a digest of an estimator's answers, to see at a glance that a change of the
// code left them bit for bit as they were.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const char* s) {
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  }
  void add(const double* v, int n) {
    char buf[40];
    for (int i = 0; i < n; ++i) {
      snprintf(buf, sizeof buf, "%.17g;", v[i]);
      add(buf);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Estimators of a stereo frame.

struct Estimate {
  bool pose = false;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double T[3] = {0, 0, 0};
};

struct SetUp {
  std::string config;     // configuration file as the engine reads it
  std::string reference;  // side-by-side reference picture
  scene::Pose refPose;
  scene::Rig rig;
  cv::Rect regionL, regionR;
};

class Method {
 public:
  virtual ~Method() = default;
  virtual const char* name() const = 0;
  virtual bool load(const SetUp& s) = 0;
  virtual Estimate run(const cv::Mat& left, const cv::Mat& right) = 0;
};

// Our engine through its front door, with either estimator.
class EngineMethod : public Method {
 public:
  EngineMethod(Estimator estimator, int octaves) : estimator_(estimator), octaves_(octaves) {}
  const char* name() const override { return estimatorName(estimator_); }
  bool load(const SetUp& s) override {
    engine_ = std::make_unique<Engine>();
    EngineOptions options;
    options.estimator = estimator_;
    options.left.nOctaves = options.right.nOctaves = octaves_;
    RigCalibration rig;
    ObjectModel model;
    std::string error;
    if (!engine_->setOptions(options, &error) || !loadRigCalibration(s.config, &rig, &error) ||
        !loadObjectModel(s.config, "", &model, &error)) {
      fprintf(stderr, "finder_bench: %s\n", error.c_str());
      return false;
    }
    engine_->setRig(rig);
    if (!engine_->setObject(model, &error)) {
      fprintf(stderr, "finder_bench: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  Estimate run(const cv::Mat& left, const cv::Mat& right) override {
    PXT::Image li, ri;
    toImage(left, li);
    toImage(right, ri);
    const FrameResult r = engine_->find(&li, &ri);
    Estimate e;
    e.pose = r.pose && r.found;
    std::copy(r.R, r.R + 9, e.R);
    std::copy(r.T, r.T + 3, e.T);
    last = r;
    return e;
  }
  FrameResult last;

 private:
  Estimator estimator_;
  int octaves_;
  std::unique_ptr<Engine> engine_;
};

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
  void setUp(const cv::Ptr<cv::SIFT>& sift, const cv::Mat& ref, const cv::Rect& region,
             const double* Rcf, const double* Tcf, const scene::CameraModel& cam) {
    K = cv::Matx33d(cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1);
    D = cam.distorted() ? cv::Mat(cv::Matx<double, 1, 5>(cam.k)) : cv::Mat();
    cv::Mat mask = cv::Mat::zeros(ref.size(), CV_8U);
    mask(region & cv::Rect(0, 0, ref.cols, ref.rows)).setTo(255);
    refKeys.clear();
    refObject.clear();
    sift->detectAndCompute(ref, mask, refKeys, refDesc);
    const cv::Matx33d R(Rcf);
    const cv::Vec3d T(Tcf[0], Tcf[1], Tcf[2]);
    // The pattern plane: object y = 0, normal = column 1 of R, through T.
    const cv::Vec3d n(R(0, 1), R(1, 1), R(2, 1));
    std::vector<cv::Point2d> pix, norm;
    for (const cv::KeyPoint& k : refKeys) pix.emplace_back(k.pt.x, k.pt.y);
    if (!pix.empty()) cv::undistortPoints(pix, norm, K, D);
    for (const cv::Point2d& p : norm) {
      const cv::Vec3d ray(p.x, p.y, 1.0);
      const double t = n.dot(T) / n.dot(ray);
      const cv::Vec3d X = R.t() * (t * ray - T);
      refObject.emplace_back(X[0], 0.0, X[2]);
    }
  }

  // Pose of the object in rig coordinates, or false.
  bool find(const cv::Ptr<cv::SIFT>& sift, const cv::Mat& img, cv::Matx33d& Rrig,
            cv::Vec3d& Trig) const {
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    sift->detectAndCompute(img, cv::noArray(), keys, desc);
    if (keys.size() < 2 || refKeys.size() < 2) return false;
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(refDesc, desc, knn, 2);
    std::vector<cv::Point2f> src, dst;
    std::vector<cv::Point3d> obj;
    for (const auto& m : knn) {
      if (m.size() == 2 && m[0].distance < 0.75f * m[1].distance) {
        src.push_back(refKeys[m[0].queryIdx].pt);
        dst.push_back(keys[m[0].trainIdx].pt);
        obj.push_back(refObject[m[0].queryIdx]);
      }
    }
    if (src.size() < 4) return false;
    std::vector<uint8_t> inliers;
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
    if (!cv::solvePnP(o, p, cv::Mat(K), D, rvec, tvec, false, cv::SOLVEPNP_IPPE)) return false;
    cv::Mat Rm;
    cv::Rodrigues(rvec, Rm);
    Rrig = cv::Matx33d(Rm);
    Trig = cv::Vec3d(tvec.at<double>(0) + shift, tvec.at<double>(1), tvec.at<double>(2));
    return true;
  }
};

// Mean of the two rotations (quaternions brought to the same hemisphere first, so that two
// rotations near a half-turn do not cancel) and of the translations.
void fuse(const cv::Matx33d& RL, const cv::Vec3d& TL, const cv::Matx33d& RR, const cv::Vec3d& TR,
          double* R, double* T) {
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
  const double a = 2 * std::acos(std::min(1.0, std::max(-1.0, q[0])));
  const double s = std::sqrt(std::max(0.0, 1 - q[0] * q[0]));
  const cv::Vec3d v = s > 1e-12 ? cv::Vec3d(q[1], q[2], q[3]) * (a / s) : cv::Vec3d(0, 0, 0);
  cv::Matx33d M;
  cv::Rodrigues(v, M);
  for (int i = 0; i < 9; ++i) R[i] = M.val[i];
  for (int i = 0; i < 3; ++i) T[i] = (TL[i] + TR[i]) / 2;
}

class Pipeline : public Method {
 public:
  Pipeline() : sift_(cv::SIFT::create()) {}
  const char* name() const override { return "pipeline"; }
  bool load(const SetUp& s) override {
    const cv::Mat refPicture = cv::imread(s.reference, cv::IMREAD_GRAYSCALE);
    if (refPicture.empty()) return false;
    const double b = s.rig.baseline;
    const double TcfL[3] = {s.refPose.T[0] + b / 2, s.refPose.T[1], s.refPose.T[2]};
    const double TcfR[3] = {s.refPose.T[0] - b / 2, s.refPose.T[1], s.refPose.T[2]};
    left_.shift = -b / 2;
    right_.shift = b / 2;
    left_.setUp(sift_, refPicture(cv::Rect(0, 0, s.rig.left.width, s.rig.left.height)), s.regionL,
                s.refPose.R, TcfL, s.rig.left);
    right_.setUp(sift_,
                 refPicture(cv::Rect(s.rig.left.width, 0, s.rig.right.width, s.rig.right.height)),
                 s.regionR, s.refPose.R, TcfR, s.rig.right);
    return true;
  }
  Estimate run(const cv::Mat& left, const cv::Mat& right) override {
    const cv::Mat lg = grey(left), rg = grey(right);
    cv::Matx33d RL, RR;
    cv::Vec3d TL, TR;
    const bool okL = left_.find(sift_, lg, RL, TL);
    const bool okR = right_.find(sift_, rg, RR, TR);
    Estimate e;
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
  cv::Ptr<cv::SIFT> sift_;
  PeerCamera left_, right_;
};

// ---------------------------------------------------------------------------------------------
// Rendered sets.

enum class Texture { Box, Photo, Label, Print };

struct RenderedSet {
  const char* name;
  const char* what;
  Texture texture;
  double width;  // physical width of the pattern, metres
  scene::PoseRange range;
  bool distorted;
};

scene::PoseRange poseRange(double tilt0, double tilt1, double yaw, double roll0, double roll1,
                           double z0, double z1) {
  scene::PoseRange r;
  r.tilt[0] = tilt0;
  r.tilt[1] = tilt1;
  r.yaw[0] = -yaw;
  r.yaw[1] = yaw;
  r.roll[0] = roll0;
  r.roll[1] = roll1;
  r.z[0] = z0;
  r.z[1] = z1;
  return r;
}

std::vector<RenderedSet> allSets() {
  return {
      {"tabletop", "box 0.20 m, tilt 10-50, yaw +-45, roll +-30, 0.4-1.3 m", Texture::Box, 0.20,
       poseRange(10, 50, 45, -30, 30, 0.4, 1.3), false},
      {"steep", "box 0.20 m, tilt 45-62, yaw +-50, roll +-20, 0.4-1.0 m", Texture::Box, 0.20,
       poseRange(45, 62, 50, -20, 20, 0.4, 1.0), false},
      {"rolled", "photo 0.25 m, tilt 10-40, yaw +-30, roll -180..180, 0.4-1.0 m", Texture::Photo,
       0.25, poseRange(10, 40, 30, -180, 180, 0.4, 1.0), false},
      {"far", "box 0.20 m, tilt 10-45, yaw +-30, roll +-20, 1.2-2.0 m (70-115 px)", Texture::Box,
       0.20, poseRange(10, 45, 30, -20, 20, 1.2, 2.0), false},
      {"near", "photo 0.25 m, tilt 10-40, yaw +-30, roll +-20, 0.3-0.5 m (350-580 px)",
       Texture::Photo, 0.25, poseRange(10, 40, 30, -20, 20, 0.3, 0.5), false},
      {"lowtex", "sparse label 0.20 m, tilt 10-50, yaw +-45, roll +-30, 0.4-1.1 m", Texture::Label,
       0.20, poseRange(10, 50, 45, -30, 30, 0.4, 1.1), false},
      {"print", "small print 0.12 m, tilt 10-50, yaw +-45, roll +-30, 0.3-0.8 m", Texture::Print,
       0.12, poseRange(10, 50, 45, -30, 30, 0.3, 0.8), false},
      {"lens",
       "box 0.20 m through a 5-coefficient lens, tilt 10-50, yaw +-45, roll +-30, 0.4-1.2 m",
       Texture::Box, 0.20, poseRange(10, 50, 45, -30, 30, 0.4, 1.2), true},
  };
}

cv::Mat loadTexture(Texture t) {
  switch (t) {
    case Texture::Box:
      return cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
    case Texture::Photo:
      return cv::imread(VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png");
    case Texture::Label:
      return scene::labelTexture();
    case Texture::Print:
      return scene::printTexture();
  }
  return cv::Mat();
}

struct Tally {
  int frames = 0, absent = 0;
  int posed = 0, correct = 0, falsePositives = 0;
  std::vector<double> rot, trans, secs, cpu;
  std::vector<double> rotCommon;
  std::vector<bool> posedAt;
  std::vector<double> rotAt;
  Digest digest;
};

struct Options {
  int frames = 20;
  int absent = 6;
  uint32_t seed = 2027;
  int octaves = -1;
  bool real = true;
  bool rendered = true;
  bool verbose = false;
  bool range = false;
  std::vector<std::string> sets;
  std::vector<std::string> methods;  // empty: all
};

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p <= list.size()) {
    const size_t q = std::min(list.find(',', p), list.size());
    if (q > p) out.push_back(list.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

void printRow(const char* method, const Tally& t, const Tally& pipeline) {
  const double s = median(t.secs), c = median(t.cpu);
  printf("  %-9s %4d/%-3d %5d %4d/%-2d %8.3f %9.3f %9.3f %8.3f %6.2f %8.3f %6.2f\n", method,
         t.correct, t.frames, t.posed - t.correct, t.falsePositives, t.absent, median(t.rot),
         100 * median(t.trans), median(t.rotCommon), s, s / median(pipeline.secs), c,
         c / median(pipeline.cpu));
}

void runSet(const RenderedSet& set, const Options& o,
            std::vector<std::unique_ptr<Method>>& methods) {
  const cv::Mat texture = loadTexture(set.texture);
  if (texture.empty()) {
    fprintf(stderr, "finder_bench: no texture for set %s\n", set.name);
    return;
  }
  scene::Rig rig;
  if (set.distorted) {
    // A wide lens as a calibration tool reports it: five coefficients, barrel distortion of
    // about 25 pixels at the image corners.
    const double k[5] = {-0.28, 0.11, 0.0012, -0.0008, -0.02};
    for (int i = 0; i < 5; ++i) rig.left.k[i] = rig.right.k[i] = k[i];
    rig.left.fx = rig.left.fy = rig.right.fx = rig.right.fy = 560;
  }
  const double W = set.width, H = W * texture.rows / texture.cols;
  scene::SceneRenderer renderer(rig, texture, W, H);
  // Another object, for half of the absent frames.
  const cv::Mat otherTexture =
      loadTexture(set.texture == Texture::Box ? Texture::Photo : Texture::Box);
  scene::SceneRenderer other(rig, otherTexture, 0.2, 0.2 * otherTexture.rows / otherTexture.cols);

  SetUp s;
  s.rig = rig;
  s.refPose = scene::frontalPose(0, 0.07, 0.7);
  char dirTemplate[] = "/tmp/finder_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (dir == nullptr) return;
  const auto seq = renderer.writeSequence(dir, set.name, s.refPose, {}, o.seed);
  s.config = seq.config;
  s.reference = seq.reference;
  s.regionL = renderer.region(s.refPose, false);
  s.regionR = renderer.region(s.refPose, true);

  std::vector<Tally> tally(methods.size());
  bool loaded = true;
  for (size_t m = 0; m < methods.size(); ++m) {
    if (!methods[m]->load(s)) {
      fprintf(stderr, "finder_bench: %s cannot load the reference of set %s\n", methods[m]->name(),
              set.name);
      loaded = false;
    }
  }
  uint32_t setSeed = o.seed;
  for (const char* c = set.name; *c; ++c) setSeed = setSeed * 31u + static_cast<unsigned char>(*c);
  const std::vector<scene::Pose> poses = scene::samplePoses(o.frames, setSeed, set.range);
  const std::vector<scene::Pose> otherPoses =
      scene::samplePoses(o.absent, setSeed + 7, poseRange(10, 45, 40, -30, 30, 0.4, 1.0));
  const int total = loaded ? o.frames + o.absent : 0;
  for (int i = 0; i < total; ++i) {
    const bool absent = i >= o.frames;
    const uint32_t fs = setSeed + 101u * static_cast<uint32_t>(i + 1);
    cv::Mat l, r;
    if (!absent) {
      l = renderer.renderView(poses[i], false, fs);
      r = renderer.renderView(poses[i], true, fs);
    } else {
      const int a = i - o.frames;
      const bool distractor = a % 2 == 1;
      l = renderer.renderEmptyView(false, fs, 2.0, distractor ? &other : nullptr, &otherPoses[a]);
      r = renderer.renderEmptyView(true, fs, 2.0, distractor ? &other : nullptr, &otherPoses[a]);
    }
    // The pictures are grey, as the demo data is.
    cv::cvtColor(grey(l), l, cv::COLOR_GRAY2BGR);
    cv::cvtColor(grey(r), r, cv::COLOR_GRAY2BGR);
    for (size_t m = 0; m < methods.size(); ++m) {
      Tally& t = tally[m];
      const auto t0 = Clock::now();
      const double c0 = cpuSeconds();
      const Estimate e = methods[m]->run(l, r);
      t.secs.push_back(seconds(t0));
      t.cpu.push_back(cpuSeconds() - c0);
      double er = NAN, et = NAN;
      if (!absent && e.pose) {
        er = scene::rotationErrorDeg(e.R, poses[i].R);
        et = scene::translationErrorRel(e.T, poses[i].T);
      }
      if (o.verbose) {
        fprintf(stderr, "\n  %-8s %s %2d: %s rot %6.3f trans %6.3f%%", methods[m]->name(),
                absent ? "absent" : "frame ", i, e.pose ? "pose" : "----", er, 100 * et);
        if (const EngineMethod* em = dynamic_cast<const EngineMethod*>(methods[m].get())) {
          const FrameResult& f = em->last;
          for (const CameraResult* c : {&f.left, &f.right}) {
            fprintf(stderr, "  [%c%c%c %3d %.2fpx]", c->found ? 'F' : '-', c->pose ? 'P' : '-',
                    c->used ? 'U' : '-', c->inliers, c->rms);
          }
          fprintf(stderr, " angle %.2f", f.cameraAngle);
        }
      }
      t.digest.add(e.pose ? "P" : "-");
      if (absent) {
        ++t.absent;
        t.falsePositives += e.pose;
        t.posedAt.push_back(false);
        t.rotAt.push_back(NAN);
        continue;
      }
      ++t.frames;
      t.posedAt.push_back(e.pose);
      t.rotAt.push_back(er);
      if (!e.pose) continue;
      t.digest.add(e.R, 9);
      t.digest.add(e.T, 3);
      ++t.posed;
      t.rot.push_back(er);
      t.trans.push_back(et);
      t.correct += er <= 2.0 && et <= 0.02;
    }
    fprintf(stderr, "\r%s %d/%d", set.name, i + 1, total);
  }
  fprintf(stderr, "\r%*s\r", 40, "");
  // Rotation errors over the frames every method posed.
  for (int i = 0; i < o.frames && loaded; ++i) {
    bool all = true;
    for (const Tally& t : tally) all = all && t.posedAt[i];
    if (!all) continue;
    for (Tally& t : tally) t.rotCommon.push_back(t.rotAt[i]);
  }
  printf("\nset %s: %s; %d frames + %d absent\n", set.name, set.what, o.frames, o.absent);
  printf("  %-9s %8s %5s %7s %8s %9s %9s %8s %6s %8s %6s\n", "", "correct", "wrong", "FP",
         "rot[deg]", "trans[%]", "rot(all)", "s/frame", "ratio", "cpu s", "ratio");
  for (size_t m = 0; m < methods.size(); ++m) printRow(methods[m]->name(), tally[m], tally.back());
  for (size_t m = 0; m + 1 < methods.size(); ++m) {
    printf("  %s digest %016llx\n", methods[m]->name(),
           static_cast<unsigned long long>(tally[m].digest.h));
  }
  fflush(stdout);
  std::remove(seq.config.c_str());
  std::remove(seq.reference.c_str());
  std::remove((std::string(dir) + "/truth.txt").c_str());
  rmdir(dir);
}

// ---------------------------------------------------------------------------------------------
// Working range: frames correct per distance and per tilt.

void runRange(const Options& o, std::vector<std::unique_ptr<Method>>& methods) {
  const cv::Mat texture = loadTexture(Texture::Box);
  const double W = 0.20, H = W * texture.rows / texture.cols;
  const scene::Rig rig;
  scene::SceneRenderer renderer(rig, texture, W, H);
  SetUp s;
  s.rig = rig;
  s.refPose = scene::frontalPose(0, 0.07, 0.7);
  char dirTemplate[] = "/tmp/finder_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (dir == nullptr) return;
  const auto seq = renderer.writeSequence(dir, "range", s.refPose, {}, o.seed);
  s.config = seq.config;
  s.reference = seq.reference;
  s.regionL = renderer.region(s.refPose, false);
  s.regionR = renderer.region(s.refPose, true);
  for (auto& m : methods) {
    if (!m->load(s)) return;
  }
  struct Bin {
    const char* what;
    double value;
    scene::PoseRange range;
  };
  std::vector<Bin> bins;
  for (double z : {0.25, 0.3, 0.4, 0.6, 0.9, 1.3, 1.8, 2.4, 3.0, 3.6}) {
    bins.push_back({"distance [m]", z, poseRange(15, 35, 25, -15, 15, z, z)});
  }
  for (double tilt : {2.0, 5.0, 10.0, 20.0, 30.0, 40.0, 50.0, 55.0, 60.0, 65.0, 70.0, 75.0}) {
    bins.push_back({"tilt [deg]", tilt, poseRange(tilt, tilt, 10, -15, 15, 0.5, 0.8)});
  }
  printf(
      "\nworking range: box 0.20 m (reference 200 px wide at 0.7 m), %d frames per row;\n"
      "distance rows: tilt 15-35, yaw +-25, roll +-15; tilt rows: 0.5-0.8 m, yaw +-10\n",
      o.frames);
  printf("  %-13s %6s %9s", "", "value", "width px");
  for (auto& m : methods) printf(" %9s", m->name());
  printf("\n");
  const char* last = "";
  for (size_t b = 0; b < bins.size(); ++b) {
    const Bin& bin = bins[b];
    const std::vector<scene::Pose> poses =
        scene::samplePoses(o.frames, o.seed + 977u * static_cast<uint32_t>(b + 1), bin.range);
    std::vector<int> correct(methods.size(), 0);
    std::vector<double> widths;
    for (int i = 0; i < o.frames; ++i) {
      const uint32_t fs = o.seed + 31u * static_cast<uint32_t>(b * 100 + i + 1);
      cv::Mat l = renderer.renderView(poses[i], false, fs);
      cv::Mat r = renderer.renderView(poses[i], true, fs);
      cv::cvtColor(grey(l), l, cv::COLOR_GRAY2BGR);
      cv::cvtColor(grey(r), r, cv::COLOR_GRAY2BGR);
      const auto c = renderer.projectCorners(poses[i], false);
      widths.push_back(0.5 * (cv::norm(c[1] - c[0]) + cv::norm(c[2] - c[3])));
      for (size_t m = 0; m < methods.size(); ++m) {
        const Estimate e = methods[m]->run(l, r);
        if (e.pose && scene::rotationErrorDeg(e.R, poses[i].R) <= 2.0 &&
            scene::translationErrorRel(e.T, poses[i].T) <= 0.02) {
          ++correct[m];
        }
      }
      fprintf(stderr, "\r%s %g %d/%d", bin.what, bin.value, i + 1, o.frames);
    }
    fprintf(stderr, "\r%*s\r", 40, "");
    printf("  %-13s %6g %9.0f", strcmp(last, bin.what) ? bin.what : "", bin.value, median(widths));
    for (size_t m = 0; m < methods.size(); ++m) printf(" %6d/%-2d", correct[m], o.frames);
    printf("\n");
    fflush(stdout);
    last = bin.what;
  }
  std::remove(seq.config.c_str());
  std::remove(seq.reference.c_str());
  std::remove((std::string(dir) + "/truth.txt").c_str());
  rmdir(dir);
}

// ---------------------------------------------------------------------------------------------
// Real sequences: homographies only.

bool readHomography(const std::string& file, double H[9]) {
  std::ifstream in(file);
  for (int i = 0; i < 9; ++i) {
    if (!(in >> H[i])) return false;
  }
  for (int i = 0; i < 9; ++i) H[i] /= H[8];
  return true;
}

// Mean distance of the region corners mapped by H from those mapped by the truth.
double cornerError(const double* H, const double* truth, const cv::Rect& region) {
  const double x = region.x, y = region.y, w = region.width, h = region.height;
  const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  Homography est(const_cast<double*>(H)), tru(const_cast<double*>(truth));
  double sum = 0.0;
  for (const auto& c : corners) {
    double ex, ey, tx, ty;
    est.mapPoint(c[0], c[1], &ex, &ey);
    tru.mapPoint(c[0], c[1], &tx, &ty);
    sum += std::hypot(ex - tx, ey - ty);
  }
  return std::isfinite(sum) ? sum / 4 : 1e9;
}

// One method on a real sequence: the homography of image 1's region into image n.
class HomographyMethod {
 public:
  virtual ~HomographyMethod() = default;
  virtual const char* name() const = 0;
  virtual void load(const cv::Mat& img1, const cv::Rect& region) = 0;
  virtual bool run(const cv::Mat& img, double* H) = 0;
};

// Our engine on one camera: image 1 is the reference picture's left half, a pinhole camera
// without distortion, the object facing it; the left camera's homography is the answer.
class EngineHomography : public HomographyMethod {
 public:
  EngineHomography(Estimator estimator, int octaves) : estimator_(estimator), octaves_(octaves) {}
  ~EngineHomography() override {
    if (!dir_.empty()) {
      std::remove((dir_ + "/ref.png").c_str());
      std::remove((dir_ + "/ref.cfg").c_str());
      rmdir(dir_.c_str());
    }
  }
  const char* name() const override { return estimatorName(estimator_); }
  void load(const cv::Mat& img1, const cv::Rect& region) override {
    if (dir_.empty()) {
      char dirTemplate[] = "/tmp/finder_bench_real_XXXXXX";
      if (const char* d = mkdtemp(dirTemplate)) dir_ = d;
    }
    cv::Mat both(img1.rows, 2 * img1.cols, CV_8UC1, cv::Scalar(0));
    img1.copyTo(both(cv::Rect(0, 0, img1.cols, img1.rows)));
    cv::imwrite(dir_ + "/ref.png", both);
    const std::string cfg = dir_ + "/ref.cfg";
    {
      std::ofstream c(cfg);
      c << "[StereoCameraLeft]\nCameraResolution=" << img1.cols << " x " << img1.rows
        << "\nCameraIntrinsic0=" << img1.cols << " 0 " << img1.cols / 2.0 << "\nCameraIntrinsic1=0 "
        << img1.cols << " " << img1.rows / 2.0
        << "\nCameraDistortion=0\n[Default]\nDefaultSIFTPattern=ref\n[ref]\nRefImgFile=" << dir_
        << "/ref.png\nRefImgRegion=" << region.x << " : " << region.y << " : " << region.width
        << " : " << region.height
        << "\nCameraExtrinsic0=1 0 0 0\nCameraExtrinsic1=0 0 -1 0\nCameraExtrinsic2=0 1 0 1\n";
    }
    engine_ = std::make_unique<Engine>();
    EngineOptions options;
    options.estimator = estimator_;
    options.left.nOctaves = options.right.nOctaves = octaves_;
    RigCalibration rig;
    ObjectModel model;
    std::string error;
    if (!engine_->setOptions(options, &error) || !loadRigCalibration(cfg, &rig, &error) ||
        !loadObjectModel(cfg, "", &model, &error) || (engine_->setRig(rig), false) ||
        !engine_->setObject(model, &error)) {
      fprintf(stderr, "finder_bench: %s\n", error.c_str());
      engine_.reset();
    }
  }
  bool run(const cv::Mat& g, double* H) override {
    if (!engine_) return false;
    cv::Mat bgr;
    cv::cvtColor(g, bgr, cv::COLOR_GRAY2BGR);
    PXT::Image img;
    toImage(bgr, img);
    const FrameResult r = engine_->find(&img, nullptr);
    if (verbose) {
      fprintf(stderr, "  %s: %s, %d inliers, rms %.2f\n", name(), r.left.found ? "found" : "-",
              r.left.inliers, r.left.rms);
    }
    if (!r.left.found) return false;
    std::copy(r.left.H, r.left.H + 9, H);
    return true;
  }
  bool verbose = false;

 private:
  Estimator estimator_;
  int octaves_;
  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

class PipelineHomography : public HomographyMethod {
 public:
  PipelineHomography() : sift_(cv::SIFT::create()) {}
  const char* name() const override { return "pipeline"; }
  void load(const cv::Mat& img1, const cv::Rect& region) override {
    cv::Mat mask = cv::Mat::zeros(img1.size(), CV_8U);
    mask(region).setTo(255);
    sift_->detectAndCompute(img1, mask, refKeys_, refDesc_);
  }
  bool run(const cv::Mat& g, double* H) override {
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    sift_->detectAndCompute(g, cv::noArray(), keys, desc);
    if (keys.size() < 2) return false;
    cv::BFMatcher bf(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    bf.knnMatch(refDesc_, desc, knn, 2);
    std::vector<cv::Point2f> p, q;
    for (const auto& m : knn) {
      if (m.size() == 2 && m[0].distance < 0.75f * m[1].distance) {
        p.push_back(refKeys_[m[0].queryIdx].pt);
        q.push_back(keys[m[0].trainIdx].pt);
      }
    }
    if (p.size() < 4) return false;
    const cv::Mat h = cv::findHomography(p, q, cv::RANSAC, 3.0);
    if (h.empty()) return false;
    for (int i = 0; i < 9; ++i) H[i] = h.at<double>(i / 3, i % 3) / h.at<double>(2, 2);
    return true;
  }

 private:
  cv::Ptr<cv::SIFT> sift_;
  std::vector<cv::KeyPoint> refKeys_;
  cv::Mat refDesc_;
};

// The shared photographs: $VISTREL_DATA, or ../shared/data beside the source tree (or beside the
// directory that holds it, for a worktree).
std::string dataDir() {
  if (const char* env = std::getenv("VISTREL_DATA")) return env;
  const std::string candidates[] = {std::string(VISTREL_SOURCE_DIR) + "/../shared/data",
                                    std::string(VISTREL_SOURCE_DIR) + "/../../shared/data"};
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return c;
  }
  return candidates[0];
}

struct RealSequence {
  const char* name;
  const char* dir;  // under ../shared/data
  const char* image;
  const char* truth;  // printf pattern with the image number
};

void runReal(const RealSequence& sequence,
             std::vector<std::unique_ptr<HomographyMethod>>& methods) {
  const std::string dir = dataDir() + "/" + sequence.dir;
  char name[256];
  snprintf(name, sizeof name, sequence.image, 1);
  const cv::Mat img1 = cv::imread(dir + "/" + name, cv::IMREAD_GRAYSCALE);
  if (img1.empty()) {
    printf("\nreal %s: %s/%s missing, skipped\n", sequence.name, dir.c_str(), name);
    return;
  }
  // The central half of image 1 in each direction.
  const cv::Rect region(img1.cols / 4, img1.rows / 4, img1.cols / 2, img1.rows / 2);
  for (auto& m : methods) m->load(img1, region);
  struct Row {
    int correct = 0, found = 0, pairs = 0;
    std::vector<double> err, secs;
    std::string perPair;
  };
  std::vector<Row> rows(methods.size());
  for (int n = 2; n <= 6; ++n) {
    snprintf(name, sizeof name, sequence.image, n);
    const cv::Mat img = cv::imread(dir + "/" + name, cv::IMREAD_GRAYSCALE);
    char truthName[64];
    snprintf(truthName, sizeof truthName, sequence.truth, n);
    double truth[9];
    if (img.empty() || !readHomography(dir + "/" + truthName, truth)) continue;
    for (size_t m = 0; m < methods.size(); ++m) {
      double H[9];
      const auto t0 = Clock::now();
      const bool ok = methods[m]->run(img, H);
      rows[m].secs.push_back(seconds(t0));
      ++rows[m].pairs;
      const double e = ok ? cornerError(H, truth, region) : NAN;
      rows[m].found += ok;
      rows[m].correct += ok && e <= 5.0;
      if (ok) rows[m].err.push_back(e);
      char cell[32];
      if (ok) {
        snprintf(cell, sizeof cell, " %7.1f", e);
      } else {
        snprintf(cell, sizeof cell, " %7s", "-");
      }
      rows[m].perPair += cell;
    }
    fprintf(stderr, "\r%s %d/6", sequence.name, n);
  }
  fprintf(stderr, "\r%*s\r", 40, "");
  printf("\nreal %s: region %dx%d at (%d, %d) of image 1 found in images 2-6 (%dx%d)\n",
         sequence.name, region.width, region.height, region.x, region.y, img1.cols, img1.rows);
  printf("  %-9s %8s %9s %8s %6s   corner error per pair [px]: 1-2 .. 1-6\n", "", "<= 5 px",
         "med [px]", "s/pair", "ratio");
  const double pipelineSecs = median(rows.back().secs);
  for (size_t m = 0; m < methods.size(); ++m) {
    const double s = median(rows[m].secs);
    printf("  %-9s %6d/%-2d %8.2f %8.3f %6.2f  %s\n", methods[m]->name(), rows[m].correct,
           rows[m].pairs, median(rows[m].err), s, s / pipelineSecs, rows[m].perPair.c_str());
  }
  fflush(stdout);
}

void usage() {
  fprintf(stderr,
          "usage: finder_bench [--frames N] [--absent N] [--seed S] [--sets NAME,...] "
          "[--octaves N] [--methods classic,robust] [--no-real] [--real-only] [--range] [--list] "
          "[-v]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--frames") {
      o.frames = std::max(1, atoi(next()));
    } else if (a == "--absent") {
      o.absent = std::max(0, atoi(next()));
    } else if (a == "--seed") {
      o.seed = static_cast<uint32_t>(atol(next()));
    } else if (a == "--octaves") {
      o.octaves = atoi(next());
    } else if (a == "--sets") {
      o.sets = splitList(next());
    } else if (a == "--methods") {
      o.methods = splitList(next());
    } else if (a == "--range") {
      o.range = true;
    } else if (a == "--no-real") {
      o.real = false;
    } else if (a == "--real-only") {
      o.rendered = false;
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "--list") {
      for (const RenderedSet& s : allSets()) printf("%-9s %s\n", s.name, s.what);
      printf("%-9s %s\n", "boat", "Oxford boat (zoom and rotation)");
      printf("%-9s %s\n", "wormhole", "HPatches v_wormhole (viewpoint)");
      printf("%-9s %s\n", "churchill", "HPatches v_churchill (viewpoint)");
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  auto wanted = [&](const char* name) {
    return o.sets.empty() || std::find(o.sets.begin(), o.sets.end(), name) != o.sets.end();
  };
  printf("finder_bench: stereo 640x480, fx 700 (560 through the lens), baseline 0.12 m; seed %u\n",
         o.seed);
  printf("ours: SIFT (%d, 3, 0.5, 10), cameras on two threads; pipeline: cv::SIFT defaults\n",
         o.octaves);
  printf(
      "correct: within 2 deg and 2 %% of the distance; wrong: posed but not correct;\n"
      "FP: poses on object-absent frames; rot, trans: medians over the frames a method posed,\n"
      "rot(all): median over the frames every method posed; s/frame: median wall-clock seconds\n"
      "per stereo frame, ratio: over the pipeline's; cpu s: median processor seconds (all\n"
      "threads), ratio: over the pipeline's\n");
  auto use = [&](const char* name) {
    return o.methods.empty() ||
           std::find(o.methods.begin(), o.methods.end(), name) != o.methods.end();
  };
  if (o.rendered) {
    std::vector<std::unique_ptr<Method>> methods;
    if (use("classic"))
      methods.push_back(std::make_unique<EngineMethod>(Estimator::Classic, o.octaves));
    if (use("robust"))
      methods.push_back(std::make_unique<EngineMethod>(Estimator::Robust, o.octaves));
    // The pipeline always runs: the ratios are taken to it.
    methods.push_back(std::make_unique<Pipeline>());
    if (o.range) {
      runRange(o, methods);
    } else {
      for (const RenderedSet& s : allSets()) {
        if (wanted(s.name)) runSet(s, o, methods);
      }
    }
  }
  if (o.real) {
    std::vector<std::unique_ptr<HomographyMethod>> methods;
    for (Estimator e : {Estimator::Classic, Estimator::Robust}) {
      if (!use(estimatorName(e))) continue;
      auto m = std::make_unique<EngineHomography>(e, o.octaves);
      m->verbose = o.verbose;
      methods.push_back(std::move(m));
    }
    methods.push_back(std::make_unique<PipelineHomography>());
    const RealSequence real[] = {
        {"boat", "oxford/boat", "img%d.png", "H1to%dp"},
        {"wormhole", "hpatches/v_wormhole", "%d.png", "H_1_%d"},
        {"churchill", "hpatches/v_churchill", "%d.png", "H_1_%d"},
    };
    for (const RealSequence& r : real) {
      if (wanted(r.name)) runReal(r, methods);
    }
  }
  return 0;
}
