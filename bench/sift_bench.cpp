// sift_bench: our SIFTpp::extract against OpenCV's SIFT on the same 640 x 480 photograph, both
// with two threads, in alternating runs. Prints the median times, the feature counts, the peak
// memory of one extraction and, on the last line, "ratio: X" (our median / OpenCV's median).
//
//   sift_bench [image] [runs per side]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "sift/siftpp.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Resident set size and its high-water mark from /proc/self/status, in kB.
long statusKb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t n = strlen(key);
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, key, n) == 0) value = strtol(line + n, nullptr, 10);
  }
  fclose(f);
  return value;
}

// Peak resident memory that one call of `run` adds to the process, in MB: the high-water mark
// is reset (Linux clear_refs 5) before the call and read after it.
double peakMb(const std::function<void()>& run) {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (!f) return -1.0;
  fputs("5", f);
  fclose(f);
  const long before = statusKb("VmRSS:");
  run();
  const long peak = statusKb("VmHWM:");
  return (peak - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path =
      argc > 1 ? argv[1] : VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png";
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
  const int threads = 2;

  PXT::Image img;
  if (!PXT::loadImage(path.c_str(), &img, PXT::PIXEL_FLOAT)) {
    fprintf(stderr, "Error (sift_bench): cannot read '%s'\n", path.c_str());
    return 1;
  }
  const cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    fprintf(stderr, "Error (sift_bench): OpenCV cannot read '%s'\n", path.c_str());
    return 1;
  }

  SIFTpp ours;
  ours.threads = threads;
  ours.setImage(&img);
  cv::setNumThreads(threads);
  cv::Ptr<cv::SIFT> theirs = cv::SIFT::create();
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;

  int ourCount = 0;
  auto runOurs = [&] { ourCount = ours.extract(-1, 3, 0.5f, 10.0f); };
  auto runTheirs = [&] {
    keypoints.clear();
    theirs->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
  };

  // Memory first, while neither side has warmed the allocator; then one warm-up run each.
  ours.clearFeatures();
  const double ourPeak = peakMb(runOurs);
  ours.clearFeatures();
  const double theirPeak = peakMb(runTheirs);
  runOurs();
  runTheirs();

  std::vector<double> ourTimes, theirTimes;
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      const Clock::time_point t0 = Clock::now();
      if (side == 0) {
        runOurs();
      } else {
        runTheirs();
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (side == 0 ? ourTimes : theirTimes).push_back(ms);
    }
  }
  const double ourMedian = median(ourTimes);
  const double theirMedian = median(theirTimes);

  printf("image: %s (%d x %d)\n", path.c_str(), img.width, img.height);
  printf("threads: %d each, %d alternating runs each after one warm-up\n", threads, runs);
  printf("ours   SIFTpp::extract(-1, 3, 0.5, 10): median %7.1f ms  features  %d\n", ourMedian,
         ourCount);
  printf("opencv cv::SIFT::create() defaults   : median %7.1f ms  keypoints %d\n", theirMedian,
         static_cast<int>(keypoints.size()));
  printf("peak memory of one extraction: ours %.1f MB, opencv %.1f MB\n", ourPeak, theirPeak);
  printf("ratio: %.3f\n", ourMedian / theirMedian);
  return 0;
}
