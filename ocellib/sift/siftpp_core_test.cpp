#include "sift/siftpp_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "sift/siftpp_core_internal.h"
#include "sift/test_images.h"

namespace {

using Keypoint = SIFTppCore::Keypoint;
using sift_test::texturedImage;

const float kSigma0 = static_cast<float>(1.6 * std::pow(2.0f, 1.0f / 3.0f));
const float kPi = 3.14159265f;

// Angle difference a - b brought into (-pi, pi].
float angleDiff(float a, float b) {
  float d = std::fmod(a - b, 2.0f * kPi);
  if (d > kPi) d -= 2.0f * kPi;
  if (d <= -kPi) d += 2.0f * kPi;
  return d;
}

TEST(ScaleSpace, FiguresForThreeLevelsOn640x480) {
  std::vector<float> img(640 * 480, 0.25f);
  SIFTppCore core(img.data(), 640, 480, 0.5f, kSigma0, 6, 3, -1, -1, 4, false);
  EXPECT_NEAR(core.sigmak(), 1.259921, 1e-6);
  EXPECT_NEAR(core.sigma0(), 2.015874, 1e-6);
  EXPECT_NEAR(core.dsigma0(), 1.226274, 1e-6);
  EXPECT_NEAR(core.baseSmoothing(), std::sqrt(1.6 * 1.6 - 1.0), 1e-5);
  const double steps[] = {1.2263, 1.5450, 1.9466, 2.4525, 3.0900};
  for (int s = 0; s <= 4; ++s) EXPECT_NEAR(core.levelStep(s), steps[s], 1e-4) << "s=" << s;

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
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], p[0]) << "o=" << o << " s=" << s;
      EXPECT_NEAR(p[0], 0.25f, 1e-5);
    }
  }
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
  EXPECT_THAT(out, testing::HasSubstr("[sift] process O[0] s = 1.24900 (sa=1.6, sb=1)\n"));
  EXPECT_THAT(out, testing::HasSubstr("[sift] o=-1  l=-1  w=1280  h=960\n"));
  EXPECT_THAT(out, testing::HasSubstr("[sift] o= 0  l= 2  w=640  h=480  s=1.94659\n"));
  EXPECT_THAT(out, testing::HasSubstr("[sift] smin=-1  smax=4  sbest=2\n"));
  for (int o = -1; o <= 4; ++o) {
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
  testing::internal::CaptureStderr();
  { SIFTppCore core(img.data(), 650, 120, 0.5f, kSigma0, 2, 3, -1, -1, 4, true); }
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dir.exists("zsBlur_o-1_l0.png"));  // 1300 wide
  EXPECT_TRUE(dir.exists("zsBlur_o0_l0.png"));   // 650 wide
  EXPECT_EQ(err, "");
}

TEST(ScaleSpace, InputAlreadySmootherThanBaseIsNotSmoothed) {
  sift_test::ScopedWorkDir dir;
  std::vector<float> img = texturedImage(64, 48, 5);
  testing::internal::CaptureStdout();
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
      ASSERT_EQ(core.level(1, -1)[y * 20 + x], core.level(0, 2)[2 * y * 40 + 2 * x]);
    }
  }
}

TEST(ScaleSpace, UpsamplingPutsInputPixelsOnEvenSamples) {
  // Without base smoothing (sigman large), level (-1, smin) is the bilinear upsampling.
  std::vector<float> img = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f, 1.0f};  // 3 x 2
  SIFTppCore core(img.data(), 3, 2, 10.0f, kSigma0, 1, 3, -1, -1, 4, false);
  const float* u = core.level(-1, -1);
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
    SIFTppCore core(img.data(), 41, 41, 0.5f, kSigma0, 1, 3, 0, -1, 4, false, straight);
    img[20 * 41 + 20] = 1.0f;
    std::vector<float> out(img.size());
    std::vector<float> scratch(img.size());
    const float sigma = 2.0f;  // radius 8
    core.gaussianSmooth(out.data(), scratch.data(), img.data(), 41, 41, sigma);
    double sum = 0.0;
    for (int y = 0; y < 41; ++y) {
      for (int x = 0; x < 41; ++x) {
        const float v = out[y * 41 + x];
        sum += v;
        if (std::abs(x - 20) > 8 || std::abs(y - 20) > 8) {
          EXPECT_EQ(v, 0.0f);
        }
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    const double g = 1.0 / (2 * M_PI * sigma * sigma);
    EXPECT_NEAR(out[20 * 41 + 20], g, 2e-3);
    EXPECT_NEAR(out[20 * 41 + 22] / out[20 * 41 + 20], std::exp(-4.0 / (2 * sigma * sigma)), 1e-4);
  }
}

TEST(Detect, CandidatesStayOffBordersAndEdgeLevels) {
  std::vector<float> img = texturedImage(200, 150, 7);
  SIFTppCore core(img.data(), 200, 150, 0.5f, kSigma0, 4, 3, -1, -1, 4, false);
  core.detect(0.04f / 3 / 2, 10.0f);
  ASSERT_GT(core.keypoints.size(), 50u);
  int last = -1;
  for (const Keypoint& k : core.keypoints) {
    const int w = core.octaveWidth(k.octave);
    const int h = core.octaveHeight(k.octave);
    const float p = core.samplingPeriod(k.octave);
    EXPECT_GE(k.octave, last);  // octave order
    last = k.octave;
    EXPECT_GE(k.ix, 1);
    EXPECT_LE(k.ix, w - 2);
    EXPECT_GE(k.iy, 1);
    EXPECT_LE(k.iy, h - 2);
    EXPECT_GE(k.is, 0);
    EXPECT_LE(k.is, 2);
    EXPECT_LT(std::fabs(k.x / p - k.ix), 1.5f);
    EXPECT_LT(std::fabs(k.y / p - k.iy), 1.5f);
    EXPECT_LT(std::fabs(k.s - k.is), 1.5f);
    EXPECT_EQ(k.sigma, core.sigmaOf(k.octave, k.s));
  }
}

// A DoG stack of 5 levels (s = -1 ... 3) holding
// v0 - a/2 (x - cx)^2 - b/2 (y - cy)^2 - c/2 (s - cs)^2 + e (x - cx)(y - cy);
// with power-of-two coefficients every finite difference is exact.
struct DogStack {
  int w, h;
  std::vector<float> d;
  DogStack(int w_, int h_, float a, float b, float c, float e, float cx, float cy, float cs)
      : w(w_), h(h_), d(static_cast<size_t>(5) * w_ * h_) {
    for (int s = -1; s <= 3; ++s) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const float dx = x - cx, dy = y - cy, ds = s - cs;
          d[(static_cast<size_t>(s + 1) * h + y) * w + x] =
              0.5f - a / 2 * dx * dx - b / 2 * dy * dy - c / 2 * ds * ds + e * dx * dy;
        }
      }
    }
  }
  bool refine(int ix, int iy, int is, float edge, Keypoint* k) const {
    k->ix = ix;
    k->iy = iy;
    k->is = is;
    return SIFTppCore::refineCandidate(d.data(), w, h, -1, 4, 0.0066667f, edge, k);
  }
};

TEST(Refine, EdgeScoreAtTheBoundIsRejected) {
  // Dxx = -10/64, Dyy = -1/64: score = 121/10, exactly the bound (e + 1)^2 / e for e = 10.
  const DogStack stack(9, 9, 10.0f / 64, 1.0f / 64, 1.0f / 16, 0.0f, 4, 4, 1);
  Keypoint k;
  EXPECT_FALSE(stack.refine(4, 4, 1, 10.0f, &k));
  EXPECT_TRUE(stack.refine(4, 4, 1, 10.5f, &k));
  EXPECT_EQ(k.x, 4.0f);
  EXPECT_EQ(k.y, 4.0f);
  EXPECT_EQ(k.s, 1.0f);
}

TEST(Refine, SaddleWithNegativeDeterminantIsRejected) {
  const DogStack stack(9, 9, 1.0f / 64, 1.0f / 64, 1.0f / 16, 0.25f, 4, 4, 1);
  Keypoint k;
  EXPECT_FALSE(stack.refine(4, 4, 1, 10.0f, &k));
}

TEST(Refine, SingularHessianKeepsTheSample) {
  // A plateau in scale: Dss = Dxs = Dys = 0, so the third pivot vanishes and b = 0.
  const DogStack stack(9, 9, 1.0f / 64, 1.0f / 64, 0.0f, 0.0f, 4.25f, 4, 1);
  Keypoint k;
  ASSERT_TRUE(stack.refine(4, 4, 1, 10.0f, &k));
  EXPECT_EQ(k.ix, 4);
  EXPECT_EQ(k.x, 4.0f);
  EXPECT_EQ(k.y, 4.0f);
  EXPECT_EQ(k.s, 1.0f);
}

TEST(Refine, OffsetBeyondHalfSampleMovesAtMostFourTimes) {
  // The peak lies at x = 8: from x = 3 the sample moves 4 times (five iterations) to x = 7,
  // where the offset 1.0 is still above 0.6 but the iterations are used up.
  const DogStack stack(30, 9, 1.0f / 64, 1.0f / 64, 1.0f / 16, 0.0f, 8, 4, 1);
  Keypoint k;
  ASSERT_TRUE(stack.refine(3, 4, 1, 10.0f, &k));
  EXPECT_EQ(k.ix, 7);
  EXPECT_EQ(k.x, 8.0f);
  // From x = 2 it ends at x = 6 with offset 2.0, which is rejected.
  EXPECT_FALSE(stack.refine(2, 4, 1, 10.0f, &k));
  // A refined position outside the plane is rejected, even one step away.
  const DogStack outside(9, 9, 1.0f / 64, 1.0f / 64, 1.0f / 16, 0.0f, 9.0f, 4, 1);
  EXPECT_FALSE(outside.refine(7, 4, 1, 10.0f, &k));
}

TEST(Refine, Solve3PivotsAndDetectsSingularSystems) {
  // Needs a row exchange at the first column.
  const float A[9] = {0.0f, 2.0f, 1.0f, 2.0f, 1.0f, 0.0f, 1.0f, 0.0f, 3.0f};
  const float c[3] = {7.0f, 4.0f, 10.0f};  // solution (1, 2, 3)
  float b[3];
  SIFTppCore::solve3(A, c, b);
  EXPECT_NEAR(b[0], 1.0f, 1e-6);
  EXPECT_NEAR(b[1], 2.0f, 1e-6);
  EXPECT_NEAR(b[2], 3.0f, 1e-6);
  const float S[9] = {1.0f, 2.0f, 3.0f, 2.0f, 4.0f, 6.0f, 3.0f, 6.0f, 9.0f};
  SIFTppCore::solve3(S, c, b);
  EXPECT_THAT(b, testing::ElementsAre(0.0f, 0.0f, 0.0f));
}

// A 64 x 64 image split into two grey levels, and the keypoint at its centre.
struct StepEdge {
  std::vector<float> img;
  SIFTppCore core;
  explicit StepEdge(bool vertical)
      : img(stepImage(vertical)), core(img.data(), 64, 64, 0.5f, kSigma0, 1, 3, 0, -1, 4, false) {}
  static std::vector<float> stepImage(bool vertical) {
    std::vector<float> img(64 * 64);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) img[y * 64 + x] = (vertical ? x : y) >= 32 ? 0.8f : 0.2f;
    }
    return img;
  }
  Keypoint centre() const {
    Keypoint k;
    k.octave = 0;
    k.ix = k.iy = 32;
    k.is = 1;
    k.x = k.y = 31.5f;
    k.s = 1.0f;
    k.sigma = core.sigmaOf(0, 1.0f);
    return k;
  }
};

TEST(Orientations, StepEdgesPointFromDarkToBright) {
  const struct {
    bool vertical;
    float expected;
  } cases[] = {{true, 0.0f}, {false, kPi / 2}};
  for (const auto& c : cases) {
    StepEdge edge(c.vertical);
    float angles[4];
    ASSERT_EQ(edge.core.orientations(edge.centre(), angles), 1) << c.vertical;
    EXPECT_GE(angles[0], 0.0f);
    EXPECT_LE(angles[0], 2 * kPi);
    EXPECT_LT(std::fabs(angleDiff(angles[0], c.expected)), 0.1f) << angles[0];
  }
}

TEST(Orientations, OutOfBoundsKeypointGetsNoneAndBang) {
  StepEdge edge(true);
  const struct {
    float x;
    int is;
    bool bang;
  } cases[] = {{63.6f, 1, true}, {63.0f, 1, false}, {30.0f, 3, true}, {30.0f, -1, true}};
  for (const auto& c : cases) {
    Keypoint k = edge.centre();
    k.x = c.x;
    k.is = c.is;
    float angles[4];
    testing::internal::CaptureStderr();
    const int n = edge.core.orientations(k, angles);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.bang) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(err, "!\n");
      std::vector<float> d(128, 7.0f);
      edge.core.describe(k, 0.0f, d.data());
      EXPECT_EQ(d, std::vector<float>(128, 7.0f));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(Orientations, HistogramPeaksInBinOrderAtMostFour) {
  const struct {
    std::vector<int> spikes;
    std::vector<int> expectedBins;
  } cases[] = {{{5, 20}, {5, 20}},                    // two equal global peaks
               {{0, 7, 14, 21, 28}, {0, 7, 14, 21}},  // five: only the first four
               {{30}, {30}}};
  for (const auto& c : cases) {
    float hist[36] = {};
    for (int b : c.spikes) hist[b] = 1.0f;
    float angles[4];
    const int n = sift_internal::histogramPeaks(hist, angles);
    ASSERT_EQ(n, static_cast<int>(c.expectedBins.size()));
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(angles[i], 2 * kPi * (c.expectedBins[i] + 0.5f) / 36, 0.02) << i;
    }
  }
}

TEST(Describe, NormalisedClippedUnitDescriptor) {
  std::vector<float> img = texturedImage(160, 120, 8);
  SIFTppCore core(img.data(), 160, 120, 0.5f, kSigma0, 3, 3, 0, -1, 4, false);
  core.detect(0.04f / 3 / 2, 10.0f);
  ASSERT_FALSE(core.keypoints.empty());
  int checked = 0;
  for (const Keypoint& k : core.keypoints) {
    float angles[4];
    const int n = core.orientations(k, angles);
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 4);
    float raw[128], d[128];
    core.setNormalize(false);
    core.describe(k, angles[0], raw);
    core.setNormalize(true);
    core.describe(k, angles[0], d);
    float expected[128];
    std::copy(raw, raw + 128, expected);
    sift_internal::normalizeDescriptor(expected);
    for (float& v : expected) v = std::min(v, 0.2f);
    sift_internal::normalizeDescriptor(expected);
    double norm = 0.0;
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(d[i], expected[i]);
      ASSERT_GE(d[i], 0.0f);
      norm += d[i] * d[i];
    }
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(Describe, QuarterTurnRotatesOrientationAndKeepsDescriptor) {
  const int n = 161;
  const std::vector<float> img = texturedImage(n, n, 9);
  // rotated(x, y) = img(y, n - 1 - x): a quarter turn about the centre; a gradient along +x in
  // img points along +y in the rotated image.
  std::vector<float> rotated(img.size());
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) rotated[y * n + x] = img[(n - 1 - x) * n + y];
  }
  SIFTppCore a(img.data(), n, n, 0.5f, kSigma0, 1, 3, 0, -1, 4, false);
  SIFTppCore b(rotated.data(), n, n, 0.5f, kSigma0, 1, 3, 0, -1, 4, false);
  for (int is = 0; is <= 2; ++is) {
    Keypoint k;
    k.octave = 0;
    k.ix = k.iy = 80;
    k.is = is;
    k.x = k.y = 80.0f;
    k.s = static_cast<float>(is);
    k.sigma = a.sigmaOf(0, k.s);
    float oa[4], ob[4];
    const int na = a.orientations(k, oa);
    const int nb = b.orientations(k, ob);
    ASSERT_GE(na, 1);
    ASSERT_EQ(na, nb);
    for (int i = 0; i < na; ++i) {
      int match = -1;
      for (int j = 0; j < nb; ++j) {
        if (std::fabs(angleDiff(ob[j], oa[i] + kPi / 2)) < 0.02f) match = j;
      }
      ASSERT_GE(match, 0) << "orientation " << oa[i] << " has no quarter-turned partner";
      float da[128], db[128];
      a.describe(k, oa[i], da);
      b.describe(k, ob[match], db);
      double dist = 0.0;
      for (int e = 0; e < 128; ++e) dist += (da[e] - db[e]) * (da[e] - db[e]);
      EXPECT_LT(std::sqrt(dist), 0.05) << "level " << is;
    }
  }
}

}  // namespace
