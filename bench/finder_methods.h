// What finder_bench races on a stereo frame: the engine through its front door with either
// estimator, and the pipelines a user would assemble from OpenCV (features, 2-NN ratio test,
// findHomography RANSAC 3 px, solvePnP IPPE per camera on the reference features back-projected
// onto the pattern plane, the two cameras fused), with SIFT, ORB or AKAZE features. Plus the
// small helpers the bench's runs share: clocks, medians, digests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "image/image.h"
#include "tests/scene_renderer.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0);
// Processor time of the whole process (all threads), seconds.
double cpuSeconds();
double median(std::vector<double> v);
double mean(const std::vector<double>& v);

// A BGR picture as the engine receives it from an image file: three bytes per pixel, same order.
void toImage(const cv::Mat& bgr, PXT::Image& img);
cv::Mat grey(const cv::Mat& bgr);

// FNV-1a over text: a digest of an estimator's answers, to see at a glance that a change of the
// code left them bit for bit as they were.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const char* s);
  void add(const double* v, int n);
};

struct Estimate {
  bool pose = false;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double T[3] = {0, 0, 0};
};

// What a method learns of the object before the frames: the configuration the engine reads,
// the side-by-side reference picture, the pose it was rendered at and the pattern's box in
// each half.
struct SetUp {
  std::string config;
  std::string reference;
  scene::Pose refPose;
  scene::Rig rig;
  cv::Rect regionL, regionR;
};

class Method {
 public:
  virtual ~Method() = default;
  virtual const char* name() const = 0;
  // Ours or a peer: digests are kept of ours, ratios taken to the peers.
  virtual bool ours() const = 0;
  virtual bool load(const SetUp& s) = 0;
  // One frame on its own.
  virtual Estimate run(const cv::Mat& left, const cv::Mat& right) = 0;
  // A video starts: the frames that follow come in order from one camera.
  virtual void startVideo() {}
  // The next frame of a video. Unless a method carries something from frame to frame, each is
  // a frame on its own.
  virtual Estimate next(const cv::Mat& left, const cv::Mat& right) { return run(left, right); }
};

// Our engine set up from a configuration file (Engine::setUp) with the given estimator and octave
// count; null, with the problem on standard error, when it does not load.
std::unique_ptr<Engine> loadEngine(const std::string& config, Estimator estimator, int octaves);

// Our engine through its front door, with either estimator. With `tracking` the frames of a
// video go through Engine::track, each started from the one before ("tracked"); otherwise each
// is a fresh detection.
class EngineMethod : public Method {
 public:
  EngineMethod(Estimator estimator, int octaves, bool tracking = false)
      : estimator_(estimator), octaves_(octaves), tracking_(tracking) {}
  const char* name() const override { return tracking_ ? "tracked" : estimatorName(estimator_); }
  bool ours() const override { return true; }
  bool load(const SetUp& s) override;
  Estimate run(const cv::Mat& left, const cv::Mat& right) override;
  void startVideo() override;
  Estimate next(const cv::Mat& left, const cv::Mat& right) override;
  bool tracking() const { return tracking_; }
  FrameResult last;

 private:
  Estimate take(const FrameResult& r);

  Estimator estimator_;
  int octaves_;
  bool tracking_;
  std::unique_ptr<Engine> engine_;
};

// The features of a pipeline.
enum class Features { Sift, Orb, Akaze };

// The OpenCV pipeline with the given features: cv::SIFT defaults with the L2 norm and ratio
// 0.75 ("pipeline"); cv::ORB with 2000 features or cv::AKAZE defaults, Hamming norm and ratio
// 0.8 ("orb", "akaze"), the ratio OpenCV's own examples take for binary descriptors.
std::unique_ptr<Method> makePipeline(Features features);

}  // namespace bench
