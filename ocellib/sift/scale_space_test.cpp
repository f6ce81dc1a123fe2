// The scale space: its figures, trace and level files, the base level, the smoothing, and the
// fast smoothing against the plain one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sift/siftpp_core.h"
#include "sift/test_images.h"

namespace {

using sift_test::texturedImage;

// Builds scale spaces on flat and textured images and checks the derived figures, the verbose
// trace and level files, the base level and octave subsampling, the Gaussian taps, and that the
// fast smoothing and scale space equal the plain ones bit for bit. kSigma0 is 1.6 * 2^(1/3), about
// 2.015874, which is the figure the first test reads back as sigma0.
const float kSigma0 = static_cast<float>(1.6 * std::pow(2.0f, 1.0f / 3.0f));

TEST(ScaleSpace, FiguresForThreeLevelsOn640x480) {
  std::vector<float> img(640 * 480, 0.25f);
  SIFTppCore core(img.data(), 640, 480, 0.5f, kSigma0, 6, 3, -1, -1, 4, false);
  // With 3 levels per octave, sigmak is 2^(1/3) = 1.259921.
  EXPECT_NEAR(core.sigmak(), 1.259921, 1e-6);
  EXPECT_NEAR(core.sigma0(), 2.015874, 1e-6);
  // dsigma0 = sigma0 * sqrt(1 - 1/sigmak^2) = 2.015874 * sqrt(1 - 0.629961), about 1.226274.
  EXPECT_NEAR(core.dsigma0(), 1.226274, 1e-6);
  // sa = sigma0 * sigmak^smin = 2.015874 / 1.259921 = 1.6 and sb = sigman / 2^omin = 0.5 / 0.5 =
  // 1, so the base smoothing is sqrt(1.6^2 - 1^2).
  EXPECT_NEAR(core.baseSmoothing(), std::sqrt(1.6 * 1.6 - 1.0), 1e-5);
  // Each expected step is sigmak times the one before, starting from dsigma0.
  const double steps[] = {1.2263, 1.5450, 1.9466, 2.4525, 3.0900};
  for (int s = 0; s <= 4; ++s) EXPECT_NEAR(core.levelStep(s), steps[s], 1e-4) << "s=" << s;

  // Octave -1 doubles 640 x 480, and each later octave halves the one before.
  const int sizes[][2] = {{1280, 960}, {640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}};
  for (int o = -1; o <= 4; ++o) {
    EXPECT_EQ(core.octaveWidth(o), sizes[o + 1][0]);
    EXPECT_EQ(core.octaveHeight(o), sizes[o + 1][1]);
    EXPECT_FLOAT_EQ(core.samplingPeriod(o), std::ldexp(1.0f, o));
  }
  EXPECT_FLOAT_EQ(core.sigmaOf(2, 1.5f), kSigma0 * std::pow(2.0f, 2.5f));

  // Edge replication: every level of a constant image stays flat, with no darkened border.
  for (int o = -1; o <= 4; ++o) {
    const size_t n = static_cast<size_t>(core.octaveWidth(o)) * core.octaveHeight(o);
    for (int s = -1; s <= 4; ++s) {
      const float* p = core.level(o, s);
      // Exact equality: any darkening at the border would make an edge sample differ from the
      // first one.
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], p[0]) << "o=" << o << " s=" << s;
      EXPECT_NEAR(p[0], 0.25f, 1e-5);
    }
  }
  // A flat image has no extrema, so detection finds no keypoints.
  core.detect(0.04f / 3 / 2, 10.0f);
  EXPECT_TRUE(core.keypoints.empty());
}

TEST(ScaleSpace, VerboseTraceAndLevelFiles) {
  sift_test::ScopedWorkDir dir;
  std::vector<float> img = texturedImage(640, 480, 3);
  testing::internal::CaptureStdout();
  { SIFTppCore core(img.data(), 640, 480, 0.5f, kSigma0, 6, 3, -1, -1, 4, true); }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("[sift] (640 x 480)  sigman=0.5  sigma0=2.01587  "
                                      "nOctaves=6 (-1)  nLevels=3 (-1,4)\n"));
  // 1.24900 is sqrt(1.6^2 - 1^2), with sa = 1.6 and sb = 1 as in the first test.
  EXPECT_THAT(out, testing::HasSubstr("[sift] process O[0] s = 1.24900 (sa=1.6, sb=1)\n"));
  EXPECT_THAT(out, testing::HasSubstr("[sift] o=-1  l=-1  w=1280  h=960\n"));
  EXPECT_THAT(out, testing::HasSubstr("[sift] o= 0  l= 2  w=640  h=480  s=1.94659\n"));
  // sbest = min(smin + S, smax) = min(-1 + 3, 4) = 2.
  EXPECT_THAT(out, testing::HasSubstr("[sift] smin=-1  smax=4  sbest=2\n"));
  for (int o = -1; o <= 4; ++o) {
    // The files are numbered s + 1, so levels -1 ... 4 give l0 ... l5.
    for (int l = 0; l <= 5; ++l) {
      const std::string name = "zsBlur_o" + std::to_string(o) + "_l" + std::to_string(l) + ".png";
      EXPECT_TRUE(dir.exists(name)) << name;
    }
  }
}

// Our encoders take rows of any width: levels whose width is not a multiple of four are written
// like the others.
TEST(ScaleSpace, LevelFilesOfAnyWidthAreWritten) {
  sift_test::ScopedWorkDir dir;
  std::vector<float> img = texturedImage(650, 120, 4);
  testing::internal::CaptureStdout();
  // stderr is captured so that any warning from the encoder fails the empty check below.
  testing::internal::CaptureStderr();
  { SIFTppCore core(img.data(), 650, 120, 0.5f, kSigma0, 2, 3, -1, -1, 4, true); }
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // 650 doubled by the upsampling gives 1300.
  EXPECT_TRUE(dir.exists("zsBlur_o-1_l0.png"));  // 1300 wide
  EXPECT_TRUE(dir.exists("zsBlur_o0_l0.png"));   // 650 wide
  EXPECT_EQ(err, "");
}

TEST(ScaleSpace, InputAlreadySmootherThanBaseIsNotSmoothed) {
  sift_test::ScopedWorkDir dir;
  std::vector<float> img = texturedImage(64, 48, 5);
  testing::internal::CaptureStdout();
  // With sigman 2 and omin 0, sb = 2 is not below sa = 1.6, so no base smoothing runs and level
  // (0, -1) is the input itself.
  SIFTppCore core(img.data(), 64, 48, 2.0f, kSigma0, 1, 3, 0, -1, 4, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(core.baseSmoothing(), 0.0f);
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("process O[0]")));
  EXPECT_EQ(std::vector<float>(core.level(0, -1), core.level(0, -1) + 64 * 48), img);
}

TEST(ScaleSpace, NextOctaveBaseSubsamplesLevelSbest) {
  std::vector<float> img = texturedImage(40, 31, 6);
  SIFTppCore core(img.data(), 40, 31, 0.5f, kSigma0, 2, 3, 0, -1, 4, false);
  ASSERT_EQ(core.octaveWidth(1), 20);
  ASSERT_EQ(core.octaveHeight(1), 15);
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 20; ++x) {
      // Octave 1 takes every other sample of level sbest = 2 of octave 0, so 40 x 31 becomes 20 x
      // 15.
      ASSERT_EQ(core.level(1, -1)[y * 20 + x], core.level(0, 2)[2 * y * 40 + 2 * x]);
    }
  }
}

TEST(ScaleSpace, UpsamplingPutsInputPixelsOnEvenSamples) {
  // Without base smoothing (sigman large), level (-1, smin) is the bilinear upsampling.
  std::vector<float> img = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f, 1.0f};  // 3 x 2
  // sb = 10 / 2^-1 = 20 exceeds sa, so no smoothing alters the upsampled plane.
  SIFTppCore core(img.data(), 3, 2, 10.0f, kSigma0, 1, 3, -1, -1, 4, false);
  const float* u = core.level(-1, -1);
  // Row 0 widens {0, 1, 0.5}: 0, (0+1)/2, 1, (1+0.5)/2, then 0.5 twice. Row 1 is the mean of
  // widened rows 0 and 2, for example (0 + 0.25)/2 = 0.125. The last row repeats the row above it.
  const float expected[4][6] = {{0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.5f},
                                {0.125f, 0.5f, 0.875f, 0.8125f, 0.75f, 0.75f},
                                {0.25f, 0.5f, 0.75f, 0.875f, 1.0f, 1.0f},
                                {0.25f, 0.5f, 0.75f, 0.875f, 1.0f, 1.0f}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(u[y * 6 + x], expected[y][x]) << x << "," << y;
  }
}

TEST(GaussianSmooth, ImpulseResponseIsNormalisedAndLimitedToRadius) {
  for (bool straight : {true, false}) {
    std::vector<float> img(41 * 41, 0.0f);
    // Run once on the plain path and once on the fast path. The impulse is set after construction,
    // so the core is built on a zero image.
    SIFTppCore core(img.data(), 41, 41, 0.5f, kSigma0, 1, 3, 0, -1, 4, false, straight);
    img[20 * 41 + 20] = 1.0f;
    std::vector<float> out(img.size());
    std::vector<float> scratch(img.size());
    // W = ceil(4 * 2) = 8 taps on each side.
    const float sigma = 2.0f;  // radius 8
    core.gaussianSmooth(out.data(), scratch.data(), img.data(), 41, 41, sigma);
    double sum = 0.0;
    for (int y = 0; y < 41; ++y) {
      for (int x = 0; x < 41; ++x) {
        const float v = out[y * 41 + x];
        sum += v;
        // The taps span only -8 ... 8, so any sample farther than 8 from the impulse in either
        // direction gets no weight.
        if (std::abs(x - 20) > 8 || std::abs(y - 20) > 8) {
          EXPECT_EQ(v, 0.0f);
        }
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    // The continuous peak 1/(2 pi sigma^2) is about 0.0398. The wider tolerance covers the
    // sampled, renormalised taps.
    const double g = 1.0 / (2 * M_PI * sigma * sigma);
    EXPECT_NEAR(out[20 * 41 + 20], g, 2e-3);
    // Two samples to the right, the ratio of normalised taps is exp(-4 / (2 * 4)) = exp(-0.5).
    EXPECT_NEAR(out[20 * 41 + 22] / out[20 * 41 + 20], std::exp(-4.0 / (2 * sigma * sigma)), 1e-4);
  }
}

TEST(FastPath, GaussianSmoothMatchesBitForBit) {
  // The sizes go from below one vector block up to widths where smoothFast splits rows. For
  // example, at sigma 0.6, W = 3, and rows wider than 2 * 16 + 6 = 38 read the middle directly.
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
      // memcmp demands identical bits, not merely close values.
      ASSERT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)))
          << w << "x" << h << " sigma " << sigma;
      std::vector<float> inPlace = img;
      // dst equal to src takes the in-place branch through the scratch plane.
      fast.gaussianSmooth(inPlace.data(), scratch.data(), inPlace.data(), w, h, sigma);
      ASSERT_EQ(0, memcmp(a.data(), inPlace.data(), a.size() * sizeof(float)));
    }
  }
}

// Every level of every octave, upsampled (with and without base smoothing) or not: the plain
// and the optimised scale spaces are equal bit for bit. The sizes leave partial vector blocks in
// the upsampling and the octave subsampling, and the large one splits their rows across workers.
TEST(FastPath, ScaleSpaceLevelsMatchThePlainOnes) {
  const int sizes[][2] = {{1, 1}, {3, 2}, {9, 5}, {17, 13}, {181, 77}, {300, 201}};
  const struct {
    int omin;
    float sigman;
  } settings[] = {{-1, 0.5f}, {-1, 10.0f}, {0, 0.5f}};
  for (const auto& sz : sizes) {
    const int w = sz[0], h = sz[1];
    const std::vector<float> img = texturedImage(w, h, w * 7 + h);
    for (const auto& set : settings) {
      SIFTppCore plain(img.data(), w, h, set.sigman, kSigma0, 3, 3, set.omin, -1, 4, false, true);
      SIFTppCore fast(img.data(), w, h, set.sigman, kSigma0, 3, 3, set.omin, -1, 4, false, false,
                      3);
      for (int o = set.omin; o < set.omin + 3; ++o) {
        const size_t n = static_cast<size_t>(plain.octaveWidth(o)) * plain.octaveHeight(o);
        // All six levels of each octave are compared, smin -1 through smax 4.
        for (int s = -1; s <= 4; ++s) {
          ASSERT_EQ(0, memcmp(plain.level(o, s), fast.level(o, s), n * sizeof(float)))
              << w << "x" << h << " omin " << set.omin << " octave " << o << " level " << s;
        }
      }
    }
  }
}

}  // namespace
