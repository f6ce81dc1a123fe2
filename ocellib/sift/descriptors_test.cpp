// Orientations and descriptors: what they show of designed images, and the fast forms against
// the plain ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sift/siftpp_core.h"
#include "sift/siftpp_core_internal.h"
#include "sift/test_images.h"

namespace {

using Keypoint = SIFTppCore::Keypoint;
using sift_test::texturedImage;

// Base blur passed to every core in these tests, 1.6 times the cube root of two, about 2.016.
const float kSigma0 = static_cast<float>(1.6 * std::pow(2.0f, 1.0f / 3.0f));
const float kPi = 3.14159265f;

// Angle difference a - b brought into (-pi, pi].
float angleDiff(float a, float b) {
  // std::fmod keeps the sign of a - b, so d lies in (-2 pi, 2 pi) and needs at most one correction
  // in either direction.
  float d = std::fmod(a - b, 2.0f * kPi);
  if (d > kPi) d -= 2.0f * kPi;
  if (d <= -kPi) d += 2.0f * kPi;
  return d;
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
      // The dark half (0.2) has coordinates below 32 and the bright half (0.8) has coordinates of
      // 32 and above. The vertical flag chooses whether x or y decides the level.
      for (int x = 0; x < 64; ++x) img[y * 64 + x] = (vertical ? x : y) >= 32 ? 0.8f : 0.2f;
    }
    return img;
  }
  // Builds a keypoint on octave 0 and level 1, placed at 31.5, midway between the last dark and
  // first bright pixel; ix and iy round this to 32.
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
    // A single straight edge must give exactly one dominant orientation.
    ASSERT_EQ(edge.core.orientations(edge.centre(), angles), 1) << c.vertical;
    // Orientations are reported in [0, 2 pi], so the comparison with the expected angle goes
    // through angleDiff.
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
    // Stderr is captured because a rejected keypoint reports itself by printing a single "!" line.
    testing::internal::CaptureStderr();
    const int n = edge.core.orientations(k, angles);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.bang) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(err, "!\n");
      // The descriptor buffer is filled with 7.0 before the call, so the test can prove describe
      // leaves it untouched for a rejected keypoint.
      std::vector<float> d(128, 7.0f);
      edge.core.describe(k, 0.0f, d.data());
      EXPECT_EQ(d, std::vector<float>(128, 7.0f));
    } else {
      // Only the silence on stderr is checked here; the count of orientations for the in-range
      // case is not asserted.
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
  // Runs the same cases through the reference peak search and the fast one, so both must agree on
  // count, order and cap.
  for (auto peaks : {sift_internal::histogramPeaks, sift_internal::histogramPeaksFast}) {
    for (const auto& c : cases) {
      float hist[36] = {};
      // Each spike is an isolated 1.0 in an otherwise empty 36-bin histogram, so every spike is a
      // local maximum of the same height.
      for (int b : c.spikes) hist[b] = 1.0f;
      float angles[4];
      const int n = peaks(hist, angles);
      ASSERT_EQ(n, static_cast<int>(c.expectedBins.size()));
      for (int i = 0; i < n; ++i) {
        // Peaks are expected at bin centres; bin 5, for example, gives 2 pi * 5.5 / 36, about
        // 0.960 radians.
        EXPECT_NEAR(angles[i], 2 * kPi * (c.expectedBins[i] + 0.5f) / 36, 0.02) << i;
      }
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
    // Describes the same keypoint twice, once without and once with normalisation, so the
    // normalised result can be rebuilt from the raw one.
    core.setNormalize(false);
    core.describe(k, angles[0], raw);
    core.setNormalize(true);
    core.describe(k, angles[0], d);
    float expected[128];
    std::copy(raw, raw + 128, expected);
    sift_internal::normalizeDescriptor(expected);
    // Rebuilds the expected descriptor: normalise to unit length, clip each entry at 0.2, then
    // normalise again. The output must match this bitwise, not just approximately.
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
  // Requires more than ten keypoints, so the equalities were checked on a real spread of cases and
  // not one or two.
  EXPECT_GT(checked, 10);
}

TEST(Describe, QuarterTurnRotatesOrientationAndKeepsDescriptor) {
  const int n = 161;
  const std::vector<float> img = texturedImage(n, n, 9);
  // rotated(x, y) = img(y, n - 1 - x): a quarter turn about the centre; a gradient along +x in
  // img points along +y in the rotated image.
  std::vector<float> rotated(img.size());
  for (int y = 0; y < n; ++y) {
    // With n = 161 the centre pixel (80, 80) maps to itself, so the same keypoint coordinates can
    // be used in both images.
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
    // Level index and scale coincide here (s = is), and sigma is derived from them on the
    // unrotated core.
    k.sigma = a.sigmaOf(0, k.s);
    float oa[4], ob[4];
    const int na = a.orientations(k, oa);
    const int nb = b.orientations(k, ob);
    ASSERT_GE(na, 1);
    ASSERT_EQ(na, nb);
    for (int i = 0; i < na; ++i) {
      int match = -1;
      for (int j = 0; j < nb; ++j) {
        // The partner of an orientation in the rotated image lies a quarter turn (pi / 2) further,
        // within 0.02 radians; if several qualify, the last one is kept.
        if (std::fabs(angleDiff(ob[j], oa[i] + kPi / 2)) < 0.02f) match = j;
      }
      ASSERT_GE(match, 0) << "orientation " << oa[i] << " has no quarter-turned partner";
      float da[128], db[128];
      a.describe(k, oa[i], da);
      b.describe(k, ob[match], db);
      double dist = 0.0;
      for (int e = 0; e < 128; ++e) dist += (da[e] - db[e]) * (da[e] - db[e]);
      // Descriptors are compared by Euclidean distance, with a 0.05 tolerance for resampling
      // differences between the two images.
      EXPECT_LT(std::sqrt(dist), 0.05) << "level " << is;
    }
  }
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
  // Runs a full extraction on the fast core before the per-keypoint calls. The returned buffer is
  // released with free.
  EXPECT_GT(fast.extractFeatures(nullptr, &rows, &capacity), 0);
  free(rows);
  // Only every third keypoint is checked, to keep the test short while covering all levels.
  for (size_t i = 0; i < plain.keypoints.size(); i += 3) {
    const SIFTppCore::Keypoint& k = plain.keypoints[i];
    float a0[4], a1[4];
    const int n = plain.orientations(k, a0);
    ASSERT_EQ(n, fast.orientations(k, a1)) << i;
    // Orientations must match bitwise, so memcmp is used, not a tolerance.
    ASSERT_EQ(0, memcmp(a0, a1, sizeof(float) * n)) << i;
    for (int a = 0; a < n; ++a) {
      float d0[128], d1[128];
      plain.describe(k, a0[a], d0);
      // Both cores are described at the plain core's angle, so any difference comes from the
      // descriptor path alone.
      fast.describe(k, a0[a], d1);
      ASSERT_EQ(0, memcmp(d0, d1, sizeof(d0))) << i;
    }
  }
}

// Every variant of the orientation and descriptor kernels (the scalar one is what processors
// without AVX2 run) against the straightforward kernels, on full gradient planes: at the
// keypoints' orientations and at angles a turn off (which take the library's fmod), unnormalised,
// and with a magnification whose window rows are longer than the kernels' row blocks.
TEST(FastPath, KernelVariantsMatchTheStraightforwardOnes) {
  const int w = 160, h = 120;
  const std::vector<float> img = texturedImage(w, h, 12);
  SIFTppCore core(img.data(), w, h, 0.5f, kSigma0, 1, 3, 0, -1, 4, false, true);
  core.detect(0.04f / 3 / 2, 10.0f);
  ASSERT_GT(core.keypoints.size(), 20u);
  // The AVX2 descriptor is only exercised on processors that report AVX2 support; elsewhere just
  // the scalar variant is compared.
  const bool avx2 = __builtin_cpu_supports("avx2");
  for (int s = 0; s <= 2; ++s) {
    // The gradient plane is zero-filled first, so any entries the kernel leaves unwritten hold
    // zero for both kernel families.
    std::vector<float> grad(2 * static_cast<size_t>(w) * h, 0.0f);
    sift_internal::gradientKernelFast(core.level(0, s), grad.data(), w, 1, h - 1, 1, w - 1);
    for (const SIFTppCore::Keypoint& k : core.keypoints) {
      if (k.is != s) continue;
      // Rounds the non-negative keypoint coordinates to the nearest pixel, so 12.5 becomes 13 and
      // 12.4 becomes 12.
      const int xi = static_cast<int>(k.x + 0.5f), yi = static_cast<int>(k.y + 0.5f);
      float h0[36], h1[36];
      sift_internal::orientationHistogram(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, h0);
      sift_internal::orientationHistogramFast(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, h1);
      ASSERT_EQ(0, memcmp(h0, h1, sizeof(h0)));
      float angles[4], fastAngles[4];
      const int n = sift_internal::histogramPeaks(h0, angles);
      ASSERT_EQ(n, sift_internal::histogramPeaksFast(h1, fastAngles));
      // Rechecks the histograms after the peak searches, so neither search may modify its input
      // histogram.
      ASSERT_EQ(0, memcmp(h0, h1, sizeof(h0)));
      ASSERT_EQ(0, memcmp(angles, fastAngles, n * sizeof(float)));
      struct Case {
        float turn;  // added to the orientation, in turns
        float magnification;
        bool normalize;
      };
      const Case cases[] = {
          {0.0f, 3.0f, true}, {-1.0f, 3.0f, false}, {1.0f, 3.0f, true}, {0.0f, 9.0f, false}};
      for (int a = 0; a < n; ++a) {
        for (const Case& c : cases) {
          const float angle = angles[a] + c.turn * sift_internal::kTwoPi;
          float d0[128], d1[128], d2[128];
          sift_internal::descriptorStraight(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, angle,
                                            c.magnification, c.normalize, d0);
          sift_internal::descriptorFastScalar(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, angle,
                                              c.magnification, c.normalize, d1);
          ASSERT_EQ(0, memcmp(d0, d1, sizeof(d0))) << c.turn << " " << c.magnification;
          if (avx2) {
            sift_internal::descriptorFastAvx2(grad.data(), w, h, k.x, k.y, k.sigma, xi, yi, angle,
                                              c.magnification, c.normalize, d2);
            ASSERT_EQ(0, memcmp(d0, d2, sizeof(d0))) << c.turn << " " << c.magnification;
          }
        }
      }
    }
  }
}

}  // namespace
