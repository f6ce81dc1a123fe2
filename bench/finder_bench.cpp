// finder_bench: the recognition engine against the pipeline a user would assemble from OpenCV
// (cv::SIFT, 2-NN ratio 0.75, findHomography RANSAC 3 px, solvePnP IPPE per camera on the
// reference features back-projected onto the pattern plane, the two cameras fused), on the same
// rendered stereo frames with known poses. Frames are taken in turn by both, so that both see
// the same machine load.
//
//   finder_bench [frames (24)] [seed (2027)] [first octave of our SIFT (-1)]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "camera/rotation.h"
#include "finder/stereo_pattern_finder.h"
#include "image/image.h"
#include "tests/scene_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// The pictures are stored grey, as the demo data is.
cv::Mat greyBGR(const cv::Mat& bgr) {
  cv::Mat g, out;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  cv::cvtColor(g, out, cv::COLOR_GRAY2BGR);
  return out;
}

struct Result {
  bool pose = false;
  double R[9], T[3];
  double seconds = 0;
};

// The OpenCV pipeline for one camera: reference features with their points on the pattern.
struct PeerCamera {
  cv::Matx33d K;
  std::vector<cv::KeyPoint> refKeys;
  cv::Mat refDesc;
  std::vector<cv::Point3d> refObject;  // object coordinates of each reference feature
  double shift = 0;                    // camera → rig: x + shift

  // ref: this camera's half of the reference picture; region: the pattern's box in it;
  // (Rcf, Tcf): the object's pose in this camera.
  void setUp(const cv::Ptr<cv::SIFT>& sift, const cv::Mat& ref, const cv::Rect& region,
             const double* Rcf, const double* Tcf, const scene::CameraModel& cam) {
    K = cv::Matx33d(cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1);
    cv::Mat mask = cv::Mat::zeros(ref.size(), CV_8U);
    mask(region & cv::Rect(0, 0, ref.cols, ref.rows)).setTo(255);
    sift->detectAndCompute(ref, mask, refKeys, refDesc);
    const cv::Matx33d R(Rcf);
    const cv::Vec3d T(Tcf[0], Tcf[1], Tcf[2]);
    // The pattern plane: object y = 0, normal = column 1 of R, through T.
    const cv::Vec3d n(R(0, 1), R(1, 1), R(2, 1));
    for (const cv::KeyPoint& k : refKeys) {
      const cv::Vec3d ray((k.pt.x - cam.cx) / cam.fx, (k.pt.y - cam.cy) / cam.fy, 1.0);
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
    if (!cv::solvePnP(o, p, cv::Mat(K), cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_IPPE)) {
      return false;
    }
    cv::Mat Rm;
    cv::Rodrigues(rvec, Rm);
    Rrig = cv::Matx33d(Rm);
    Trig = cv::Vec3d(tvec.at<double>(0) + shift, tvec.at<double>(1), tvec.at<double>(2));
    return true;
  }
};

// Mean of rotation vectors and of translations, as the engine fuses its two cameras.
void fuse(const cv::Matx33d& RL, const cv::Vec3d& TL, const cv::Matx33d& RR, const cv::Vec3d& TR,
          double* R, double* T) {
  cv::Vec3d vL, vR;
  cv::Rodrigues(RL, vL);
  cv::Rodrigues(RR, vR);
  cv::Matx33d M;
  cv::Rodrigues((vL + vR) * 0.5, M);
  for (int i = 0; i < 9; ++i) R[i] = M.val[i];
  for (int i = 0; i < 3; ++i) T[i] = (TL[i] + TR[i]) / 2;
}

struct Summary {
  int found = 0, correct = 0;
  std::vector<double> rot, trans, secs;
  void add(const Result& r, const scene::Pose& truth) {
    secs.push_back(r.seconds);
    if (!r.pose) return;
    ++found;
    const double e = scene::rotationErrorDeg(r.R, truth.R);
    const double t = scene::translationErrorRel(r.T, truth.T);
    rot.push_back(e);
    trans.push_back(t);
    correct += e <= 2.0 && t <= 0.02;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, atoi(argv[1])) : 24;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(atol(argv[2])) : 2027;
  // The component's default is -1 (the image doubled first, as OpenCV's SIFT does too).
  const int octaves = argc > 3 ? atoi(argv[3]) : -1;
  const cv::Mat box = cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
  if (box.empty()) {
    fprintf(stderr, "finder_bench: cannot load data/samples/box.png\n");
    return 1;
  }
  const scene::Rig rig;
  const double W = 0.2, H = W * box.rows / box.cols;
  scene::SceneRenderer renderer(rig, box, W, H);
  const scene::Pose refPose = scene::frontalPose(0, 0.07, 0.7);
  const std::vector<scene::Pose> poses = scene::samplePoses(frames, seed);

  // Reference picture and configuration on disk, as the engine reads them.
  char dirTemplate[] = "/tmp/finder_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (dir == nullptr) return 1;
  const auto seq = renderer.writeSequence(dir, "box", refPose, {}, seed);

  StereoPatternFinder ours;
  const char* cfg = seq.config.c_str();
  ours.loadLeftCameraIntrinsics(cfg);
  ours.loadRightCameraIntrinsics(cfg);
  ours.loadBaseline(cfg);
  for (SIFTPatternFinder* f : {&ours.left, &ours.right}) {
    f->useGPU = false;
    f->nOctaves = octaves;
    f->nLevels = 3;
    f->sigma = 0.5f;
    f->ethreshold = 10.0f;
  }
  if (!ours.loadPatterns(cfg, "box", 'B')) {
    fprintf(stderr, "finder_bench: the engine cannot load the reference\n");
    return 1;
  }

  cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  const cv::Mat refPicture = cv::imread(seq.reference, cv::IMREAD_GRAYSCALE);
  PeerCamera peerL, peerR;
  const double b = rig.baseline;
  const double TcfL[3] = {refPose.T[0] + b / 2, refPose.T[1], refPose.T[2]};
  const double TcfR[3] = {refPose.T[0] - b / 2, refPose.T[1], refPose.T[2]};
  peerL.shift = -b / 2;
  peerR.shift = b / 2;
  peerL.setUp(sift, refPicture(cv::Rect(0, 0, rig.left.width, rig.left.height)),
              renderer.region(refPose, false), refPose.R, TcfL, rig.left);
  peerR.setUp(sift, refPicture(cv::Rect(rig.left.width, 0, rig.right.width, rig.right.height)),
              renderer.region(refPose, true), refPose.R, TcfR, rig.right);

  Summary sumOurs, sumPeer;
  for (int i = 0; i < frames; ++i) {
    const uint32_t s = seed + 101u * static_cast<uint32_t>(i + 1);
    const cv::Mat l = greyBGR(renderer.renderView(poses[i], false, s));
    const cv::Mat r = greyBGR(renderer.renderView(poses[i], true, s));

    Result a;
    PXT::Image li, ri;
    toImage(l, li);
    toImage(r, ri);
    auto t0 = Clock::now();
    ours.left.setSceneImage(&li);
    ours.right.setSceneImage(&ri);
    const bool found = ours.find('B');
    a.pose = ours.computePose('B', a.R, a.T) && found;
    a.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sumOurs.add(a, poses[i]);

    Result p;
    cv::Mat lg, rg;
    cv::cvtColor(l, lg, cv::COLOR_BGR2GRAY);
    cv::cvtColor(r, rg, cv::COLOR_BGR2GRAY);
    t0 = Clock::now();
    cv::Matx33d RL, RR;
    cv::Vec3d TL, TR;
    const bool okL = peerL.find(sift, lg, RL, TL);
    const bool okR = peerR.find(sift, rg, RR, TR);
    if (okL && okR) {
      fuse(RL, TL, RR, TR, p.R, p.T);
    } else if (okL || okR) {
      const cv::Matx33d& Rs = okL ? RL : RR;
      const cv::Vec3d& Ts = okL ? TL : TR;
      for (int k = 0; k < 9; ++k) p.R[k] = Rs.val[k];
      for (int k = 0; k < 3; ++k) p.T[k] = Ts[k];
    }
    p.pose = okL || okR;
    p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    sumPeer.add(p, poses[i]);
    fprintf(stderr, "\rframe %d/%d", i + 1, frames);
  }
  fprintf(stderr, "\n");

  const double mo = median(sumOurs.secs), mp = median(sumPeer.secs);
  printf("finder_bench: %d rendered stereo frames 640x480 (seed %u), object 0.2 m at 0.5-0.9 m\n",
         frames, seed);
  printf("ours: SIFT (%d, 3, 0.5, 10), cameras on two threads; peer: cv::SIFT defaults\n", octaves);
  printf("%-28s %14s %14s\n", "", "ours", "OpenCV peer");
  printf("%-28s %11d/%-2d %11d/%-2d\n", "frames found", sumOurs.found, frames, sumPeer.found,
         frames);
  printf("%-28s %14d %14d\n", "frames within 2 deg / 2 %", sumOurs.correct, sumPeer.correct);
  printf("%-28s %14.3f %14.3f\n", "median rotation error [deg]", median(sumOurs.rot),
         median(sumPeer.rot));
  printf("%-28s %14.3f %14.3f\n", "median translation err [%]", 100 * median(sumOurs.trans),
         100 * median(sumPeer.trans));
  printf("%-28s %14.3f %14.3f\n", "median seconds per frame", mo, mp);
  printf("ratio: %.3f\n", mo / mp);
  // Leave no files behind.
  std::remove(seq.config.c_str());
  std::remove(seq.reference.c_str());
  std::remove((std::string(dir) + "/truth.txt").c_str());
  rmdir(dir);
  return 0;
}
