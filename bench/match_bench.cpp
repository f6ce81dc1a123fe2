// Initial matching speed: our brute-force matchInitial against OpenCV's BFMatcher (L2, k = 2) on
// the same descriptors. Reference features of a 200×150 region of a 640×480 photo are matched
// against the features of the whole photo. Runs alternate; medians are reported, and the last
// line is "ratio: ours/opencv".
//
// Usage: match_bench [image] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "classic/sift_matcher.h"
#include "sift/siftpp.h"

namespace {

// Scans data/bench in sorted order and returns the first image that is 640×480. Failing that it
// returns the first image of any size, which main then resizes; with no images at all it returns
// an empty path that imread cannot read.
std::string defaultImage() {
  const std::filesystem::path dir = std::filesystem::path(VISTREL_SOURCE_DIR) / "data" / "bench";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp") {
      names.push_back(e.path().string());
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const cv::Mat m = cv::imread(n, cv::IMREAD_GRAYSCALE);
    if (m.cols == 640 && m.rows == 480) return n;
  }
  return names.empty() ? std::string() : names.front();
}

// Converts 8-bit grey to floats in [0, 1] and extracts features, from the whole image when region
// is null. The parameters are the same ones sift_bench uses.
int extract(const cv::Mat& grey, const int32_t* region, SIFTpp* out) {
  PXT::Image img(grey.cols, grey.rows, PXT::PIXEL_FLOAT, false);
  for (int y = 0; y < grey.rows; ++y) {
    float* row = reinterpret_cast<float*>(img.row(y));
    for (int x = 0; x < grey.cols; ++x) row[x] = grey.at<uint8_t>(y, x) / 255.0f;
  }
  out->setImage(&img, region);
  return out->extract(-1, 3, 0.5f, 10.0f);
}

// One row of 128 floats per feature, copied from the feature's descriptor offset, so that
// BFMatcher sees exactly the descriptors matchInitial compares.
cv::Mat descriptors(const SIFTpp& list) {
  cv::Mat d(list.featureCount(), 128, CV_32F);
  for (int i = 0; i < list.featureCount(); ++i) {
    std::copy(list.feature(i) + FEATURE_DESCRIPTOR, list.feature(i) + FEATURE_DESCRIPTOR + 128,
              d.ptr<float>(i));
  }
  return d;
}

// Upper middle element; with the default odd count of 21 runs it is the true median.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // An empty first argument also falls back to the default image.
  const std::string file = argc > 1 && argv[1][0] ? argv[1] : defaultImage();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  cv::Mat grey = cv::imread(file, cv::IMREAD_GRAYSCALE);
  if (grey.empty()) {
    std::fprintf(stderr, "match_bench: cannot read image '%s'\n", file.c_str());
    return 1;
  }
  if (grey.cols != 640 || grey.rows != 480) {
    std::printf("image %dx%d resized to 640x480\n", grey.cols, grey.rows);
    cv::resize(grey, grey, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
  }
  // A 200×150 box at (220, 165), centred in the 640×480 frame: 220 + 100 = 320 and 165 + 75 = 240.
  const int32_t region[4] = {220, 165, 200, 150};
  SIFTpp ref, scene;
  extract(grey, region, &ref);
  extract(grey, nullptr, &scene);
  std::printf("image: %s\n", file.c_str());
  std::printf("features: reference %d (region 200x150), scene %d (640x480)\n", ref.featureCount(),
              scene.featureCount());
  // Nothing to match with an empty side; that would only time empty loops.
  if (ref.featureCount() == 0 || scene.featureCount() == 0) return 1;

  SIFTMatcher matcher;
  matcher.ref = &ref;
  matcher.scene = &scene;
  const cv::Mat refDesc = descriptors(ref), sceneDesc = descriptors(scene);
  cv::BFMatcher bf(cv::NORM_L2);

  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, theirs;
  int ourCount = 0;
  size_t theirCount = 0;
  // Each run times ours first and then OpenCV's, so drift in machine load hits both sides alike.
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    ourCount = matcher.matchInitial(10, 0.9);
    auto t1 = Clock::now();
    std::vector<std::vector<cv::DMatch>> knn;
    bf.knnMatch(refDesc, sceneDesc, knn, 2);
    auto t2 = Clock::now();
    // knnMatch returns one list per reference descriptor, so this counts queries rather than
    // accepted matches.
    theirCount = knn.size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double a = median(ours), b = median(theirs);
  std::printf("ours   matchInitial:        median %8.3f ms over %d runs (%d matches kept)\n", a,
              runs, ourCount);
  std::printf("opencv BFMatcher knn(k=2):  median %8.3f ms over %d runs (%zu queries)\n", b, runs,
              theirCount);
  // Below 1 means matchInitial was faster.
  std::printf("ratio: %.3f\n", a / b);
  return 0;
}
