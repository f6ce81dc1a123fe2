// The optimised code path must reproduce the straightforward one bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sift/siftpp.h"
#include "sift/siftpp_core.h"
#include "sift/siftpp_core_internal.h"
#include "sift/test_images.h"

namespace {

using sift_test::texturedImage;

const float kSigma0 = static_cast<float>(1.6 * std::pow(2.0f, 1.0f / 3.0f));

TEST(FastPath, GaussianSmoothMatchesBitForBit) {
  const int sizes[][2] = {{1, 1}, {7, 3}, {17, 9}, {33, 40}, {181, 77}, {300, 200}};
  const float sigmas[] = {0.6f, 1.2263f, 3.09f, 7.5f};
  for (const auto& sz : sizes) {
    const int w = sz[0], h = sz[1];
    const std::vector<float> img = texturedImage(w, h, w * 31 + h);
    SIFTppCore plain(img.data(), w, h, 0.5f, kSigma0, 1, 3, 0, -1, 4, false, true);
    SIFTppCore fast(img.data(), w, h, 0.5f, kSigma0, 1, 3, 0, -1, 4, false, false, 2);
    for (float sigma : sigmas) {
      std::vector<float> a(img.size()), b(img.size()), scratch(img.size());
      plain.gaussianSmooth(a.data(), scratch.data(), img.data(), w, h, sigma);
      fast.gaussianSmooth(b.data(), scratch.data(), img.data(), w, h, sigma);
      ASSERT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)))
          << w << "x" << h << " sigma " << sigma;
      std::vector<float> inPlace = img;
      fast.gaussianSmooth(inPlace.data(), scratch.data(), inPlace.data(), w, h, sigma);
      ASSERT_EQ(0, memcmp(a.data(), inPlace.data(), a.size() * sizeof(float)));
    }
  }
}

TEST(FastPath, ScaleSpaceAndKeypointsMatchBitForBit) {
  const int w = 257, h = 190;
  const std::vector<float> img = texturedImage(w, h, 11);
  SIFTppCore plain(img.data(), w, h, 0.5f, kSigma0, 5, 3, -1, -1, 4, false, true);
  SIFTppCore fast(img.data(), w, h, 0.5f, kSigma0, 5, 3, -1, -1, 4, false, false, 3);
  for (int o = -1; o <= 3; ++o) {
    const size_t n = static_cast<size_t>(plain.octaveWidth(o)) * plain.octaveHeight(o);
    for (int s = -1; s <= 4; ++s) {
      ASSERT_EQ(0, memcmp(plain.level(o, s), fast.level(o, s), n * sizeof(float)))
          << "o=" << o << " s=" << s;
    }
  }
  plain.detect(0.04f / 3 / 2, 10.0f);
  fast.detect(0.04f / 3 / 2, 10.0f);
  ASSERT_GT(plain.keypoints.size(), 100u);
  ASSERT_EQ(plain.keypoints.size(), fast.keypoints.size());
  ASSERT_EQ(0, memcmp(plain.keypoints.data(), fast.keypoints.data(),
                      plain.keypoints.size() * sizeof(SIFTppCore::Keypoint)));

  // Features written into a one-row buffer, which must grow as orientations arrive.
  for (SIFTppCore* core : {&plain, &fast}) {
    core->setNormalize(true);
    core->setMagnification(3.0f);
  }
  int capA = 1, capB = 1;
  float* a = static_cast<float*>(calloc(FEATURE_SIZE, sizeof(float)));
  float* b = static_cast<float*>(calloc(FEATURE_SIZE, sizeof(float)));
  const int na = plain.extractFeatures(nullptr, &a, &capA);
  const int nb = fast.extractFeatures(nullptr, &b, &capB);
  EXPECT_GT(na, static_cast<int>(plain.keypoints.size()));
  ASSERT_EQ(na, nb);
  EXPECT_GE(capA, na);
  EXPECT_EQ(0, memcmp(a, b, static_cast<size_t>(na) * FEATURE_SIZE * sizeof(float)));
  free(a);
  free(b);
}

// The per-keypoint operations on an optimised core, whose scratch buffer holds one level's
// gradients, keep the other levels' planes in a block of their own: the same values as on a
// plain core, after an extraction has used the scratch buffer too.
TEST(FastPath, PerKeypointOperationsMatchThePlainCore) {
  const int w = 150, h = 110;
  const std::vector<float> img = texturedImage(w, h, 21);
  SIFTppCore plain(img.data(), w, h, 0.5f, kSigma0, 3, 3, -1, -1, 4, false, true);
  SIFTppCore fast(img.data(), w, h, 0.5f, kSigma0, 3, 3, -1, -1, 4, false, false, 2);
  plain.detect(0.04f / 3 / 2, 10.0f);
  fast.detect(0.04f / 3 / 2, 10.0f);
  ASSERT_EQ(plain.keypoints.size(), fast.keypoints.size());
  ASSERT_GT(plain.keypoints.size(), 20u);
  int capacity = 0;
  float* rows = nullptr;
  EXPECT_GT(fast.extractFeatures(nullptr, &rows, &capacity), 0);
  free(rows);
  for (size_t i = 0; i < plain.keypoints.size(); i += 3) {
    const SIFTppCore::Keypoint& k = plain.keypoints[i];
    float a0[4], a1[4];
    const int n = plain.orientations(k, a0);
    ASSERT_EQ(n, fast.orientations(k, a1)) << i;
    ASSERT_EQ(0, memcmp(a0, a1, sizeof(float) * n)) << i;
    for (int a = 0; a < n; ++a) {
      float d0[128], d1[128];
      plain.describe(k, a0[a], d0);
      fast.describe(k, a0[a], d1);
      ASSERT_EQ(0, memcmp(d0, d1, sizeof(d0))) << i;
    }
  }
}

// Every variant of the orientation and descriptor kernels (the scalar one is what processors
// without AVX2 run) against the straightforward kernels, on full gradient planes.
TEST(FastPath, KernelVariantsMatchTheStraightforwardOnes) {
  const int w = 160, h = 120;
  const std::vector<float> img = texturedImage(w, h, 12);
  SIFTppCore core(img.data(), w, h, 0.5f, kSigma0, 1, 3, 0, -1, 4, false, true);
  core.detect(0.04f / 3 / 2, 10.0f);
  ASSERT_GT(core.keypoints.size(), 20u);
  const bool avx2 = __builtin_cpu_supports("avx2");
  for (int s = 0; s <= 2; ++s) {
    std::vector<float> grad(2 * static_cast<size_t>(w) * h, 0.0f);
    sift_internal::gradientKernelFast(core.level(0, s), grad.data(), w, 1, h - 1, 1, w - 1);
    for (const SIFTppCore::Keypoint& k : core.keypoints) {
      if (k.is != s) continue;
      const int xi = static_cast<int>(k.x + 0.5f), yi = static_cast<int>(k.y + 0.5f);
      float h0[36], h1[36];
      sift_internal::orientationHistogram(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, h0);
      sift_internal::orientationHistogramFast(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, h1);
      ASSERT_EQ(0, memcmp(h0, h1, sizeof(h0)));
      float angles[4];
      const int n = sift_internal::histogramPeaks(h0, angles);
      for (int a = 0; a < n; ++a) {
        float d0[128], d1[128], d2[128];
        sift_internal::descriptorStraight(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, angles[a],
                                          3.0f, true, d0);
        sift_internal::descriptorFastScalar(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, angles[a],
                                            3.0f, true, d1);
        ASSERT_EQ(0, memcmp(d0, d1, sizeof(d0)));
        if (avx2) {
          sift_internal::descriptorFastAvx2(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, angles[a],
                                            3.0f, true, d2);
          ASSERT_EQ(0, memcmp(d0, d2, sizeof(d0)));
        }
      }
    }
  }
}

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

}  // namespace
