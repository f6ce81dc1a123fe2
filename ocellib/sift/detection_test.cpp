// Detection: where candidates may lie, the refinement of designed extrema, and the fast scan
// against the plain one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sift/siftpp.h"
#include "sift/siftpp_core.h"
#include "sift/test_images.h"

namespace {

using Keypoint = SIFTppCore::Keypoint;
using sift_test::texturedImage;

const float kSigma0 = static_cast<float>(1.6 * std::pow(2.0f, 1.0f / 3.0f));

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

}  // namespace
