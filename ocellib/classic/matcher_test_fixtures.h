// Fixtures shared by the matcher's tests: hand-made feature lists, a generated texture with its
// features, and helpers to copy lists and judge homographies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "classic/sift_matcher.h"
#include "match/homography.h"
#include "sift/siftpp.h"

namespace match_test {

inline constexpr double kPi = 3.141592653589793;

// ------------------------------------------------------------------------------------------
// Hand-made feature lists.

struct Desc {
  int index;
  float value;
};

class FeatureRows {
 public:
  int add(float x, float y, float scale, float orientation, std::initializer_list<Desc> desc) {
    rows_.resize(rows_.size() + FEATURE_SIZE, 0.0f);
    float* f = &rows_[rows_.size() - FEATURE_SIZE];
    f[FEATURE_X] = x;
    f[FEATURE_Y] = y;
    f[FEATURE_SCALE] = scale;
    f[FEATURE_ORIENTATION] = orientation;
    for (const Desc& d : desc) f[FEATURE_DESCRIPTOR + d.index] = d.value;
    return count() - 1;
  }
  int count() const { return static_cast<int>(rows_.size() / FEATURE_SIZE); }
  float* row(int i) { return &rows_[static_cast<size_t>(i) * FEATURE_SIZE]; }
  // Wraps the rows into `list` (not owned), on an image of w × h for the feature map.
  void attach(SIFTpp* list, int w = 640, int h = 480) {
    list->image.create(w, h, PXT::PIXEL_FLOAT, true);
    list->setFeatures(count(), rows_.data());
  }

 private:
  std::vector<float> rows_;
};

// A matcher over two hand-made lists, the reference region being (0, 0, 640, 480).
struct HandMade {
  FeatureRows refRows, sceneRows;
  SIFTpp ref, scene;
  SIFTMatcher matcher;
  void attach() {
    refRows.attach(&ref);
    sceneRows.attach(&scene);
    const int32_t region[4] = {0, 0, 640, 480};
    std::memcpy(ref.region, region, sizeof region);
    matcher.ref = &ref;
    matcher.scene = &scene;
  }
  int partnerOf(int refIndex) { return featureLink(refRows.row(refIndex), FEATURE_MATCH); }
};

// ------------------------------------------------------------------------------------------
// Real features from a generated texture.

inline cv::Mat makeTexture(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  cv::Mat img(h, w, CV_8UC1);
  cv::randu(img, 60, 190);
  cv::GaussianBlur(img, img, cv::Size(0, 0), 3.0);
  std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1), rad(4, 22), grey(0, 255);
  for (int i = 0; i < 260; ++i) {
    const cv::Point c(px(rng), py(rng));
    if (i % 3 == 0) {
      cv::circle(img, c, rad(rng), cv::Scalar(grey(rng)), cv::FILLED, cv::LINE_AA);
    } else if (i % 3 == 1) {
      cv::rectangle(img, c, c + cv::Point(rad(rng), rad(rng) / 2 + 3), cv::Scalar(grey(rng)),
                    cv::FILLED, cv::LINE_AA);
    } else {
      cv::line(img, c, c + cv::Point(rad(rng) * 2, rad(rng)), cv::Scalar(grey(rng)), 2,
               cv::LINE_AA);
    }
  }
  cv::GaussianBlur(img, img, cv::Size(0, 0), 1.0);
  return img;
}

inline void toFloatImage(const cv::Mat& grey, PXT::Image* out) {
  out->create(grey.cols, grey.rows, PXT::PIXEL_FLOAT, false);
  for (int y = 0; y < grey.rows; ++y) {
    float* row = reinterpret_cast<float*>(out->row(y));
    for (int x = 0; x < grey.cols; ++x) row[x] = grey.at<uint8_t>(y, x) / 255.0f;
  }
}

// Extracts with the component's default SIFT settings.
inline int extractFeatures(const cv::Mat& grey, const int32_t* region, SIFTpp* out) {
  PXT::Image img;
  toFloatImage(grey, &img);
  out->setImage(&img, region);
  return out->extract(-1, 3, 0.5f, 10.0f);
}

inline double cornerError(const double* H, const double* truth, const int32_t region[4]) {
  const double x = region[0], y = region[1], w = region[2], h = region[3];
  const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  Homography est(const_cast<double*>(H)), tru(const_cast<double*>(truth));
  double worst = 0.0;
  for (const auto& c : corners) {
    double ex, ey, tx, ty;
    est.mapPoint(c[0], c[1], &ex, &ey);
    tru.mapPoint(c[0], c[1], &tx, &ty);
    worst = std::max(worst, std::hypot(ex - tx, ey - ty));
  }
  return worst;
}

// The reference texture and its image rotated by +30 degrees (y down) about the centre of the
// reference region; features extracted once for all tests.
class RealFeatures : public ::testing::Test {
 protected:
  static constexpr int32_t kRegion[4] = {60, 45, 200, 150};  // centre (160, 120)
  static void SetUpTestSuite() {
    const cv::Mat texture = makeTexture(320, 240, 7);
    reference_ = new SIFTpp;
    rotated_ = new SIFTpp;
    ASSERT_GT(extractFeatures(texture, kRegion, reference_), 40);
    const cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(160, 120), -30.0, 1.0);
    cv::Mat turned;
    cv::warpAffine(texture, turned, M, texture.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    ASSERT_GT(extractFeatures(turned, nullptr, rotated_), 100);
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete rotated_;
  }
  static inline SIFTpp* reference_ = nullptr;
  static inline SIFTpp* rotated_ = nullptr;
};

// Copies a feature list into owned rows (the matcher writes into the rows it is given).
inline void copyFeatures(const SIFTpp& from, SIFTpp* to, std::vector<float>* storage) {
  storage->assign(reinterpret_cast<const float*>(from.features.data),
                  reinterpret_cast<const float*>(from.features.data) +
                      static_cast<size_t>(from.featureCount()) * FEATURE_SIZE);
  to->image.create(from.image.width, from.image.height, PXT::PIXEL_FLOAT, true);
  to->setFeatures(from.featureCount(), storage->data());
  std::memcpy(to->region, from.region, sizeof to->region);
  to->regionSet = from.regionSet;
}

// Reference feature i = 2·e_i; its nearest scene feature at squared distance ≈ ratio, the next
// one at distance 1; every other scene feature is at distance ≥ 8.
inline void addDesignedMatch(HandMade* m, int i, float ratio) {
  m->refRows.add(static_cast<float>(i), 0, 1, 0, {{i, 2.0f}});
  m->sceneRows.add(static_cast<float>(i), 0, 1, 0, {{i, 2.0f}, {127, std::sqrt(ratio)}});
  m->sceneRows.add(static_cast<float>(i), 1, 1, 0, {{i, 2.0f}, {126, 1.0f}});
}

}  // namespace match_test
