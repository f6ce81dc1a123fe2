// Oxford boat sequence (zoom and rotation): does the matcher find img1's central 300×200 region
// in img2..img6, and how far are the mapped region corners from the true homography? Beside it,
// OpenCV's ratio test (0.75) and RANSAC homography (3 px) on the same SIFT features.
//
// Usage: boat_bench [folder] [-v]   (default: ../shared/data/oxford/boat beside the source
// tree; -v prints the matcher's progress lines and report)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "classic/sift_matcher.h"
#include "match/homography.h"
#include "sift/siftpp.h"

namespace {

// Scales 8-bit grey to floats in [0, 1], so 255 becomes 1.0 and 128 becomes about 0.502. The
// region limits extraction, and main passes nullptr for a whole scene. The count that extract
// reports is returned.
int extract(const cv::Mat& grey, const int32_t* region, SIFTpp* out) {
  PXT::Image img(grey.cols, grey.rows, PXT::PIXEL_FLOAT, false);
  for (int y = 0; y < grey.rows; ++y) {
    float* row = reinterpret_cast<float*>(img.row(y));
    for (int x = 0; x < grey.cols; ++x) row[x] = grey.at<uint8_t>(y, x) / 255.0f;
  }
  out->setImage(&img, region);
  return out->extract(-1, 3, 0.5f, 10.0f);
}

// Reads nine whitespace-separated values in row-major order and fails on a missing file or fewer
// than nine numbers. H[8] is divided last, so every entry is divided by its original value and
// H[8] ends as 1.
bool readHomography(const std::string& file, double H[9]) {
  std::ifstream in(file);
  for (int i = 0; i < 9; ++i) {
    if (!(in >> H[i])) return false;
  }
  for (int i = 0; i < 9; ++i) H[i] /= H[8];
  return true;
}

// Largest distance between the region corners mapped by H and by the truth.
double cornerError(const double* H, const double* truth, const int32_t* region) {
  // The four corners run clockwise from the top left; for an 850×680 image the region is (275,
  // 240, 300, 200), so the corners are (275, 240), (575, 240), (575, 440) and (275, 440).
  const double x = region[0], y = region[1], w = region[2], h = region[3];
  const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  Homography est(const_cast<double*>(H)), tru(const_cast<double*>(truth));
  double worst = 0.0;
  for (const auto& c : corners) {
    double ex, ey, tx, ty;
    est.mapPoint(c[0], c[1], &ex, &ey);
    tru.mapPoint(c[0], c[1], &tx, &ty);
    // A NaN distance never replaces worst, because std::max keeps its first argument when the
    // comparison with NaN is false.
    worst = std::max(worst, std::hypot(ex - tx, ey - ty));
  }
  return worst;
}

// Row i holds the 128 descriptor floats of feature i. knnMatch's queryIdx and trainIdx therefore
// index straight back into feature(). An empty list gives a matrix with no rows.
cv::Mat descriptors(const SIFTpp& list) {
  cv::Mat d(list.featureCount(), 128, CV_32F);
  for (int i = 0; i < list.featureCount(); ++i) {
    std::copy(list.feature(i) + FEATURE_DESCRIPTOR, list.feature(i) + FEATURE_DESCRIPTOR + 128,
              d.ptr<float>(i));
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::string(VISTREL_SOURCE_DIR) + "/../shared/data/oxford/boat";
  bool verbose = false;
  // Every argument other than -v is taken as the folder, and the last one wins.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-v") {
      verbose = true;
    } else {
      dir = argv[i];
    }
  }
  const cv::Mat img1 = cv::imread(dir + "/img1.png", cv::IMREAD_GRAYSCALE);
  if (img1.empty()) {
    std::fprintf(stderr, "boat_bench: cannot read '%s/img1.png'\n", dir.c_str());
    return 1;
  }
  // Central 300×200 rectangle of the 850×680 image.
  const int32_t region[4] = {(img1.cols - 300) / 2, (img1.rows - 200) / 2, 300, 200};
  SIFTpp ref;
  extract(img1, region, &ref);
  const cv::Mat refDesc = descriptors(ref);
  std::printf("img1: %d reference features in region (%d %d %d %d)\n", ref.featureCount(),
              region[0], region[1], region[2], region[3]);
  std::printf("%-5s %7s | %-6s %7s %9s | %-6s %7s %9s\n", "pair", "scene", "ours", "matches",
              "error px", "opencv", "inliers", "error px");
  // A pair whose image or truth file cannot be read prints "missing" and is left out of the table.
  for (int n = 2; n <= 6; ++n) {
    const cv::Mat img = cv::imread(dir + "/img" + std::to_string(n) + ".png", cv::IMREAD_GRAYSCALE);
    double truth[9];
    if (img.empty() || !readHomography(dir + "/H1to" + std::to_string(n) + "p", truth)) {
      std::printf("img%d: missing\n", n);
      continue;
    }
    SIFTpp scene;
    // The scene is extracted over the whole image, while the reference uses only the central
    // region.
    extract(img, nullptr, &scene);

    // A fresh matcher for each pair starts from a new object rather than from the previous pair's
    // matcher.
    SIFTMatcher matcher;
    matcher.verbose = verbose;
    matcher.timing = verbose;
    const bool found = matcher.match(&ref, &scene);
    if (verbose) matcher.print();
    // A NaN here prints as nan in the table.
    const double ourError = found ? cornerError(matcher.homography, truth, region) : NAN;

    // OpenCV: Lowe's ratio test and RANSAC on the same descriptors and positions.
    cv::BFMatcher bf(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    bf.knnMatch(refDesc, descriptors(scene), knn, 2);
    std::vector<cv::Point2f> p, q;
    for (const auto& m : knn) {
      // The ratio test keeps a match only if the best distance is under 0.75 of the second best.
      // Query rows with fewer than two neighbours, as when the scene has a single feature, are
      // skipped.
      if (m.size() == 2 && m[0].distance < 0.75f * m[1].distance) {
        const float* r = ref.feature(m[0].queryIdx);
        const float* s = scene.feature(m[0].trainIdx);
        p.emplace_back(r[FEATURE_X], r[FEATURE_Y]);
        q.emplace_back(s[FEATURE_X], s[FEATURE_Y]);
      }
    }
    cv::Mat H, mask;
    // findHomography needs at least four correspondences. Below that H stays empty, and the row
    // shows "none", 0 inliers and nan.
    if (p.size() >= 4) H = cv::findHomography(p, q, cv::RANSAC, 3.0, mask);
    double cvError = NAN;
    int inliers = 0;
    if (!H.empty()) {
      double h[9];
      // Divided by H(2,2), as readHomography does with the truth, so both matrices end with 1.
      for (int i = 0; i < 9; ++i) h[i] = H.at<double>(i / 3, i % 3) / H.at<double>(2, 2);
      cvError = cornerError(h, truth, region);
      // RANSAC sets the mask entry to nonzero for each inlier correspondence.
      inliers = cv::countNonZero(mask);
    }
    // matchCount is printed even when the matcher reports failure.
    std::printf("1->%d  %7d | %-6s %7d %9.2f | %-6s %7d %9.2f\n", n, scene.featureCount(),
                found ? "found" : "failed", matcher.matchCount, ourError, H.empty() ? "none" : "H",
                inliers, cvError);
  }
  return 0;
}
