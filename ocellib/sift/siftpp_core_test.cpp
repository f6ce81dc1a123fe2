// The whole core: the golden feature list of a fixed image, which every code path must reproduce
// bit for bit, the same on a photograph, and a workspace reused across extractions.
#include "sift/siftpp_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "sift/siftpp.h"
#include "sift/siftpp_core_internal.h"
#include "sift/test_images.h"

namespace {

using sift_test::texturedImage;

// Extracts with the default parameters and returns the feature rows' bytes.
std::vector<float> extractRows(const std::vector<float>& img, int w, int h, bool straightforward,
                               int threads) {
  PXT::Image source(w, h, PXT::PIXEL_FLOAT, const_cast<float*>(img.data()), false);
  SIFTpp sift;
  sift.setImage(&source);
  sift.straightforward = straightforward;
  sift.threads = threads;
  const int n = sift.extract(-1, 3, 0.5f, 10.0f);
  const float* rows = n > 0 ? sift.feature(0) : nullptr;
  return std::vector<float>(rows, rows + static_cast<size_t>(n) * FEATURE_SIZE);
}

// The checksum of the whole feature list of a fixed image, computed with the straightforward
// code before any optimisation. It depends on the C library's exp, atan2, sin, cos and fmod, so
// a different C library may legitimately change it; the comparison with the optimised path
// below does not.
const uint64_t kGoldenHash = 0x5013e240664bc41eull;
const int kGoldenCount = 471;

TEST(FastPath, GoldenFeatureListOfAFixedImage) {
  const int w = 320, h = 240;
  const std::vector<float> img = texturedImage(w, h, 2024);
  const std::vector<float> plain = extractRows(img, w, h, true, 1);
  const uint64_t hash = sift_test::fnv1a(plain.data(), plain.size() * sizeof(float));
  EXPECT_EQ(static_cast<int>(plain.size() / FEATURE_SIZE), kGoldenCount);
  EXPECT_EQ(hash, kGoldenHash) << std::hex << "0x" << hash;
  for (int threads : {1, 2, 3}) {
    const std::vector<float> fast = extractRows(img, w, h, false, threads);
    ASSERT_EQ(plain.size(), fast.size()) << threads;
    EXPECT_EQ(0, memcmp(plain.data(), fast.data(), plain.size() * sizeof(float))) << threads;
  }
  // The scalar kernels of processors without AVX2.
  sift_internal::setAvx2Kernels(false);
  const std::vector<float> scalar = extractRows(img, w, h, false, 2);
  sift_internal::setAvx2Kernels(true);
  ASSERT_EQ(plain.size(), scalar.size());
  EXPECT_EQ(0, memcmp(plain.data(), scalar.data(), plain.size() * sizeof(float)));
}

// A photograph (natural gradients, several thousand features) and an odd-sized piece of it:
// the optimised path's whole feature list equals the plain path's.
TEST(FastPath, PhotographGivesThePlainFeatureList) {
  const std::string path = VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png";
  PXT::Image photo;
  ASSERT_NE(PXT::loadImage(path.c_str(), &photo, PXT::PIXEL_FLOAT), nullptr) << path;
  struct Case {
    int x, y, w, h;
  };
  const Case cases[] = {{0, 0, photo.width, photo.height}, {3, 5, 333, 251}};
  for (const Case& c : cases) {
    std::vector<float> img(static_cast<size_t>(c.w) * c.h);
    for (int y = 0; y < c.h; ++y) {
      const float* row = reinterpret_cast<const float*>(photo.row(c.y + y));
      std::copy(row + c.x, row + c.x + c.w, img.begin() + static_cast<size_t>(y) * c.w);
    }
    const std::vector<float> plain = extractRows(img, c.w, c.h, true, 1);
    const std::vector<float> fast = extractRows(img, c.w, c.h, false, 2);
    ASSERT_GT(plain.size(), 100u * FEATURE_SIZE) << c.w;
    ASSERT_EQ(plain.size(), fast.size()) << c.w;
    EXPECT_EQ(0, memcmp(plain.data(), fast.data(), plain.size() * sizeof(float))) << c.w;
  }
}

// A SIFTpp keeps its scale-space block between extractions and writes each new list into the
// old list's block: a smaller image reuses them, a larger one replaces them, and none of this may
// show in the features (neither block is cleared between uses). Each result must equal a fresh
// object's. The rows of a smaller image land in the very block of the list before, also when
// that list was cleared first (as the finders clear a scene's list for each new frame).
TEST(FastPath, ReusedWorkspaceGivesTheFreshResults) {
  struct Case {
    int w, h;
    uint32_t seed;
    bool cleared;  // clearFeatures before the extraction
  };
  const Case cases[] = {{200, 150, 1, false}, {120, 90, 2, false}, {200, 150, 3, true},
                        {260, 170, 4, false}, {64, 48, 5, true},   {60, 40, 6, false}};
  for (bool keep : {true, false}) {
    SIFTpp reused;
    reused.keepWorkspace = keep;
    reused.threads = 2;
    const uint8_t* lastBlock = nullptr;
    int lastPixels = 0;
    for (const Case& c : cases) {
      const std::vector<float> img = texturedImage(c.w, c.h, c.seed);
      PXT::Image source(c.w, c.h, PXT::PIXEL_FLOAT, const_cast<float*>(img.data()), false);
      reused.setImage(&source);
      if (c.cleared) reused.clearFeatures();
      const int n = reused.extract(-1, 3, 0.5f, 10.0f);
      // Smaller than the image before: the same block, unless a cleared list's block was to be
      // given back.
      if (c.w * c.h < lastPixels && (keep || !c.cleared)) {
        EXPECT_EQ(reused.features.data, lastBlock) << c.w << "x" << c.h << " keep " << keep;
      }
      lastBlock = reused.features.data;
      lastPixels = c.w * c.h;
      const std::vector<float> fresh = extractRows(img, c.w, c.h, true, 1);
      ASSERT_GT(n, 0);
      ASSERT_EQ(fresh.size(), static_cast<size_t>(n) * FEATURE_SIZE) << c.w << "x" << c.h;
      EXPECT_EQ(0, memcmp(fresh.data(), reused.feature(0), fresh.size() * sizeof(float)))
          << c.w << "x" << c.h << " keep " << keep;
      // The next extraction writes into this list's block: scribble on it as the matcher does
      // (ratio and link fields) and on the unused ones; none of it may show next time.
      for (int i = 0; i < n; ++i) {
        float* f = reused.feature(i);
        for (int k : {3, 4, 6, 7, 136, 137, 138, 139}) f[k] = 7.0f;
      }
    }
  }
}

// Keypoints refused by keepPoint get no row, and the rows of the others are those of the whole
// list, in the same order: the filter must not touch the scale space or the kept descriptors.
TEST(FastPath, KeptPointsGiveTheRowsOfTheWholeList) {
  const int w = 320, h = 240;
  const std::vector<float> img = texturedImage(w, h, 2024);
  const std::vector<float> whole = extractRows(img, w, h, true, 1);
  const std::function<bool(float, float)> filters[] = {
      [](float x, float) { return x < 160.0f; },
      [](float x, float y) { return x + 2.0f * y > 250.0f; },
      [](float, float) { return false; },
  };
  for (size_t c = 0; c < sizeof(filters) / sizeof(filters[0]); ++c) {
    std::vector<float> expected;
    for (size_t r = 0; r < whole.size(); r += FEATURE_SIZE) {
      if (filters[c](whole[r + FEATURE_X], whole[r + FEATURE_Y]))
        expected.insert(expected.end(), whole.begin() + r, whole.begin() + r + FEATURE_SIZE);
    }
    for (bool straightforward : {true, false}) {
      PXT::Image source(w, h, PXT::PIXEL_FLOAT, const_cast<float*>(img.data()), false);
      SIFTpp sift;
      sift.setImage(&source);
      sift.straightforward = straightforward;
      sift.threads = 2;
      sift.keepPoint = filters[c];
      const int n = sift.extract(-1, 3, 0.5f, 10.0f);
      ASSERT_EQ(static_cast<size_t>(n) * FEATURE_SIZE, expected.size()) << c;
      if (n > 0) {
        EXPECT_EQ(0, memcmp(expected.data(), sift.feature(0), expected.size() * sizeof(float)))
            << c << " straightforward " << straightforward;
      }
    }
  }
}

}  // namespace
