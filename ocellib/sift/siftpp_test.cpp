/*
 * Unit tests of SIFTpp: the scale-space settings derived from image size and parameters, image and
 * region setup, wrapping and clearing of caller rows, link fields, the records an extraction
 * writes, region filtering, output into another list, trace and print output, and agreement with
 * OpenCV's detector. Most tests build a textured float image through Textured, then call setImage
 * and extract in that order and read rows through feature(i). Rows are FEATURE_SIZE floats, and
 * the tests compare them as whole byte blocks with memcmp, so any change in value or order of rows
 * fails them.
 */
#include "sift/siftpp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "sift/test_images.h"

namespace {

using sift_test::texturedImage;

// A SIFTpp holding a textured float image of w x h.
struct Textured {
  // Members are built in declaration order, so pixels already holds the image when the constructor
  // body wraps it; source is created with owner false over this vector's block, so the vector must
  // stay unresized for as long as source and sift use it.
  std::vector<float> pixels;
  PXT::Image source;
  SIFTpp sift;
  Textured(int w, int h, uint32_t seed) : pixels(texturedImage(w, h, seed)) {
    source.wrap(w, h, PXT::PIXEL_FLOAT, pixels.data(), false);
    sift.setImage(&source);
  }
};

TEST(SIFTppSettings, OctavesLevelsAndThresholds) {
  const struct {
    int w, h, nOctaves, nLevels;
    int firstOctave, numOctaves;
    float sigma0, threshold;
  } cases[] = {
      {640, 480, -1, 3, -1, 6, 2.015874f, 0.0066667f},
      {640, 480, 0, 3, 0, 5, 2.015874f, 0.0066667f},
      {640, 480, 2, 3, 0, 2, 2.015874f, 0.0066667f},
      {20, 12, 0, 3, 0, 1, 2.015874f, 0.0066667f},
      {640, 480, -1, 4, -1, 6, 1.902731f, 0.005f},
  };
  for (const auto& c : cases) {
    const SIFTppSettings set = SIFTpp::settings(c.w, c.h, c.nOctaves, c.nLevels, 0.5f);
    EXPECT_EQ(set.firstOctave, c.firstOctave) << c.w << " " << c.nOctaves;
    EXPECT_EQ(set.numOctaves, c.numOctaves) << c.w << " " << c.nOctaves;
    EXPECT_NEAR(set.sigma0, c.sigma0, 1e-6);
    EXPECT_NEAR(set.threshold, c.threshold, 1e-7);
    EXPECT_EQ(set.sigman, 0.5f);
  }
  // Exact equality pins the rounding: float 0.04 widened to double, divided by 3 and then 2, and
  // only then rounded to float.
  EXPECT_EQ(SIFTpp::settings(640, 480, 0, 3, 0.5f).threshold,
            static_cast<float>(static_cast<double>(0.04f) / 3 / 2));
}

// A null source is refused. An RGB source is converted to float grey as the channel mean over 255:
// pixel 1 holds bytes 30, 40 and 50, giving 120 / 3 / 255, about 0.157. Without a region the whole
// image is stored and regionSet stays false.
TEST(SIFTpp, SetImageConvertsAndSetsRegion) {
  SIFTpp sift;
  EXPECT_FALSE(sift.setImage(nullptr));
  uint8_t rgb[4 * 2 * 3];
  for (int i = 0; i < 24; ++i) rgb[i] = static_cast<uint8_t>(i * 10);
  PXT::Image source(4, 2, PXT::PIXEL_RGB, rgb, false);
  ASSERT_TRUE(sift.setImage(&source));
  EXPECT_EQ(sift.image.type, PXT::PIXEL_FLOAT);
  EXPECT_NEAR(reinterpret_cast<float*>(sift.image.data)[1], (30 + 40 + 50) / 3.0 / 255.0, 1e-6);
  EXPECT_THAT(sift.region, testing::ElementsAre(0, 0, 4, 2));
  EXPECT_FALSE(sift.regionSet);

  const int32_t region[4] = {1, 0, 2, 2};
  // Passing the object's own float image skips conversion; a region of zero width is still stored,
  // but regionSet stays false.
  ASSERT_TRUE(sift.setImage(&sift.image, region));  // its own image: no conversion
  EXPECT_THAT(sift.region, testing::ElementsAre(1, 0, 2, 2));
  EXPECT_TRUE(sift.regionSet);
  const int32_t empty[4] = {1, 0, 0, 2};
  ASSERT_TRUE(sift.setImage(&sift.image, empty));
  EXPECT_THAT(sift.region, testing::ElementsAre(1, 0, 0, 2));
  EXPECT_FALSE(sift.regionSet);
}

// setFeatures refuses null rows and otherwise points at the caller's block without owning it, so
// clearFeatures drops the count but leaves the caller's values (1.5) in place.
TEST(SIFTpp, SetFeaturesWrapsAndClearKeepsCallerRows) {
  SIFTpp sift;
  EXPECT_FALSE(sift.setFeatures(3, nullptr));
  std::vector<float> rows(3 * FEATURE_SIZE, 1.5f);
  ASSERT_TRUE(sift.setFeatures(3, rows.data()));
  EXPECT_EQ(sift.featureCount(), 3);
  EXPECT_EQ(sift.feature(0), rows.data());
  EXPECT_FALSE(sift.features.owner);
  sift.clearFeatures();
  EXPECT_EQ(sift.featureCount(), 0);
  EXPECT_EQ(rows[0], 1.5f);
}

TEST(SIFTpp, FeatureLinksHoldRowIndices) {
  float f[FEATURE_SIZE] = {};
  // An all-zero row reads as -1 for both links, so a stored zero does not mean row 0.
  EXPECT_EQ(featureLink(f, FEATURE_MATCH), -1);
  EXPECT_EQ(featureLink(f, FEATURE_NEXT), -1);
  for (int32_t row : {0, 1, 4097, kMaxFeatureLinkRow}) {
    setFeatureLink(f, FEATURE_MATCH, row);
    setFeatureLink(f, FEATURE_NEXT, row / 2);
    EXPECT_EQ(featureLink(f, FEATURE_MATCH), row);
    EXPECT_EQ(featureLink(f, FEATURE_NEXT), row / 2);
  }
  clearFeatureLink(f, FEATURE_MATCH);
  EXPECT_EQ(featureLink(f, FEATURE_MATCH), -1);
}

// With no extrema, extract returns 0 and allocates no feature block at all.
TEST(SIFTpp, ConstantImageGivesNoFeatures) {
  std::vector<float> flat(64 * 48, 0.5f);
  PXT::Image source(64, 48, PXT::PIXEL_FLOAT, flat.data(), false);
  SIFTpp sift;
  sift.setImage(&source);
  EXPECT_EQ(sift.extract(-1, 3, 0.5f, 10.0f), 0);
  EXPECT_EQ(sift.features.data, nullptr);
  EXPECT_EQ(sift.featureCount(), 0);
}

TEST(SIFTpp, FeatureRecords) {
  Textured t(240, 180, 21);
  const int n = t.sift.extract(-1, 3, 0.5f, 10.0f);
  ASSERT_GT(n, 100);
  EXPECT_EQ(t.sift.features.width, FEATURE_SIZE);
  EXPECT_EQ(t.sift.features.height, n);
  EXPECT_EQ(t.sift.features.type, PXT::PIXEL_FLOAT);
  EXPECT_TRUE(t.sift.features.owner);
  int multi = 0;
  for (int i = 0; i < n; ++i) {
    const float* f = t.sift.feature(i);
    // These eight fields are zero in every freshly extracted row.
    for (int e : {3, 4, 6, 7, 136, 137, 138, 139}) ASSERT_EQ(f[e], 0.0f) << i << " " << e;
    EXPECT_GE(f[FEATURE_X], 0.0f);
    EXPECT_LE(f[FEATURE_X], 239.0f);
    EXPECT_GE(f[FEATURE_Y], 0.0f);
    EXPECT_LE(f[FEATURE_Y], 179.0f);
    EXPECT_GT(f[FEATURE_SCALE], 0.0f);
    EXPECT_GE(f[FEATURE_ORIENTATION], 0.0f);
    EXPECT_LE(f[FEATURE_ORIENTATION], 6.2831855f);
    double norm = 0.0;
    for (int e = 0; e < 128; ++e) norm += f[FEATURE_DESCRIPTOR + e] * f[FEATURE_DESCRIPTOR + e];
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
    if (i > 0) {
      const float* g = t.sift.feature(i - 1);
      // Rows that repeat the previous row's first three floats (x, y, scale) are one keypoint
      // given several orientations; each such pair must differ in orientation and descriptor.
      if (g[0] == f[0] && g[1] == f[1] && g[2] == f[2]) {
        ++multi;
        EXPECT_NE(g[FEATURE_ORIENTATION], f[FEATURE_ORIENTATION]);
        EXPECT_NE(0, memcmp(g + FEATURE_DESCRIPTOR, f + FEATURE_DESCRIPTOR, 128 * sizeof(float)));
      }
    }
  }
  EXPECT_GT(multi, 0);  // some keypoints have several orientations
}

TEST(SIFTpp, RegionKeepsOnlyKeypointsInside) {
  Textured t(400, 300, 22);
  const int all = t.sift.extract(-1, 3, 0.5f, 10.0f);
  std::vector<float> expected;
  for (int i = 0; i < all; ++i) {
    const float* f = t.sift.feature(i);
    // Region {100, 50, 200, 100} is x, y, width, height with half-open bounds: x in [100, 300), y
    // in [50, 150). The restricted extraction must give exactly these rows, bit for bit and in the
    // same order.
    if (f[0] >= 100 && f[0] < 300 && f[1] >= 50 && f[1] < 150) {
      expected.insert(expected.end(), f, f + FEATURE_SIZE);
    }
  }
  ASSERT_GT(expected.size(), 0u);
  ASSERT_LT(expected.size(), static_cast<size_t>(all) * FEATURE_SIZE);

  const int32_t region[4] = {100, 50, 200, 100};
  t.sift.setImage(&t.source, region);
  const int n = t.sift.extract(-1, 3, 0.5f, 10.0f);
  ASSERT_EQ(static_cast<size_t>(n) * FEATURE_SIZE, expected.size());
  EXPECT_EQ(0, memcmp(t.sift.feature(0), expected.data(), expected.size() * sizeof(float)));

  // A region without width does not restrict.
  const int32_t empty[4] = {100, 50, 0, 100};
  t.sift.setImage(&t.source, empty);
  EXPECT_EQ(t.sift.extract(-1, 3, 0.5f, 10.0f), all);
}

TEST(SIFTpp, ExtractIntoAnotherListReleasesOwnFeatures) {
  Textured t(120, 90, 23);
  const int n = t.sift.extract(0, 3, 0.5f, 10.0f);
  ASSERT_GT(n, 0);
  PXT::Image other;
  // With the sixth argument the rows go into other, and the object's own list is left empty.
  EXPECT_EQ(t.sift.extract(0, 3, 0.5f, 10.0f, false, &other), n);
  EXPECT_EQ(t.sift.featureCount(), 0);
  EXPECT_EQ(other.height, n);
  EXPECT_EQ(other.width, FEATURE_SIZE);
}

TEST(SIFTpp, VerboseTraceLines) {
  // The trace also writes image files, so the test runs in a scoped working directory; with the
  // fifth argument true, a blurred level of octave 1 is written as zsBlur_o1_l5.png. The 64 x 48
  // image gives 3 octaves from firstOctave -1.
  sift_test::ScopedWorkDir dir;
  Textured t(64, 48, 24);
  const int32_t region[4] = {8, 4, 40, 30};
  t.sift.setImage(&t.source, region);
  t.sift.verbose = true;
  testing::internal::CaptureStdout();
  const int n = t.sift.extract(-1, 3, 0.5f, 10.0f, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr(
                       "[sift] Extracting SIFT features from (64 x 48) image  with "
                       "xywh=[8 4 40 30]\n"
                       "[sift]   nOctaves=-1  nLevels=3  sigma=0.50  ethreshold=10.00  use_GPU=1\n"
                       "[sift]   numOctaves: 3,  firstOctave: -1,  nLevels: 3\n"
                       "[sift]   sigman=0.5 sigma0=2.01587  threshold=0.00666667,  "
                       "ethreshold=10\n"));
  EXPECT_THAT(out, testing::HasSubstr("[sift]   keypoints.size() = "));
  EXPECT_THAT(out, testing::HasSubstr("  final\n"));
  EXPECT_TRUE(dir.exists("zsBlur_o1_l5.png"));
  EXPECT_GE(n, 0);
}

TEST(SIFTpp, PrintFeaturesAndInfo) {
  Textured t(120, 90, 25);
  const int n = t.sift.extract(0, 3, 0.5f, 10.0f);
  ASSERT_GT(n, 2);
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };

  testing::internal::CaptureStdout();
  t.sift.printFeatures(nullptr, 0, 0, false);
  std::string out = testing::internal::GetCapturedStdout();
  // The default call prints a header line plus one line per feature.
  EXPECT_EQ(lines(out), n + 1);
  EXPECT_THAT(out, testing::StartsWith("SIFT Features  total=" + std::to_string(n) +
                                       "  xywh=(0 0 120 90)\n  F00 : ("));

  testing::internal::CaptureStdout();
  // Label L, start 1 and count 2 with the last flag set print a header and 17 lines for each of
  // two features, the first being F01.
  t.sift.printFeatures("L", 1, 2, true);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines(out), 1 + 2 * 17);
  EXPECT_THAT(out, testing::HasSubstr("\n  F01 : ("));

  testing::internal::CaptureStdout();
  t.sift.printInfo("Scene");
  out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("Scene  total="));
  EXPECT_THAT(out, testing::HasSubstr("  greyscale image ( 120 x   90) FLOAT(4)"));
  EXPECT_THAT(out, testing::ContainsRegex("  range of feature scale: [0-9.]+ ~ [0-9.]+\n$"));

  SIFTpp empty;
  testing::internal::CaptureStdout();
  empty.printInfo();
  out = testing::internal::GetCapturedStdout();
  // An object with no features reports a scale range of 0.00 ~ 0.00.
  EXPECT_THAT(out, testing::HasSubstr("  range of feature scale: 0.00 ~ 0.00\n"));
}

// An independent check of detection: most of our keypoints coincide with one of OpenCV's in
// position and scale. OpenCV's size is the keypoint diameter, twice its sigma. Its contrast
// threshold is set to 0.02 because OpenCV rejects refined extrema below threshold / nLevels,
// while our peak threshold is 0.04 / nLevels / 2: the same value only with 0.02 on its side.
// (With OpenCV's default of 0.04 it simply keeps fewer keypoints; the shared ones still agree.)
TEST(SIFTpp, KeypointsAgreeWithOpenCV) {
  const std::string path = VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png";
  cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(grey.empty()) << path;
  std::vector<cv::KeyPoint> theirs;
  // The arguments are 0 for no cap on the feature count, 3 levels, and contrast threshold 0.02,
  // chosen to match this extractor's 0.04 / 3 / 2.
  cv::SIFT::create(0, 3, 0.02)->detect(grey, theirs);

  PXT::Image img;
  ASSERT_NE(PXT::loadImage(path.c_str(), &img, PXT::PIXEL_FLOAT), nullptr);
  SIFTpp sift;
  sift.setImage(&img);
  const int n = sift.extract(-1, 3, 0.5f, 10.0f);
  ASSERT_GT(n, 1000);
  int keypoints = 0;
  int agreed = 0;
  for (int i = 0; i < n; ++i) {
    const float* f = sift.feature(i);
    // Skipping repeats of the previous row's position and scale counts each multi-orientation
    // keypoint once.
    if (i > 0 && memcmp(f, sift.feature(i - 1), 3 * sizeof(float)) == 0) continue;
    ++keypoints;
    for (const cv::KeyPoint& k : theirs) {
      const float dx = k.pt.x - f[FEATURE_X];
      const float dy = k.pt.y - f[FEATURE_Y];
      // A match lies within 1.5 pixels and within 25% in scale: an OpenCV size of 10 (sigma 5)
      // agrees with scales from 4 to about 6.67.
      if (dx * dx + dy * dy <= 1.5f * 1.5f &&
          std::fabs(k.size / 2 / f[FEATURE_SCALE] - 1.0f) <= 0.25f) {
        ++agreed;
        break;
      }
    }
  }
  // keypoints is nonzero here, since n > 1000 was asserted and the first row is always counted.
  const double share = static_cast<double>(agreed) / keypoints;
  RecordProperty("agreement", std::to_string(share));
  EXPECT_GT(share, 0.7) << agreed << " of " << keypoints;
}

}  // namespace
