#include "robust/robust_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "match/nearest_two.h"
#include "sift/siftpp.h"

namespace {

// Synthetic feature lists: reference features in a region, their images under a homography
// (positions, scales and orientations carried by its local affine map, descriptors slightly
// disturbed) among clutter, so that the truth of every match is known.
struct Synthetic {
  std::vector<float> refRows, sceneRows;
  SIFTpp ref, scene;
  std::vector<Point2> refPts, scenePts;
  double region[4] = {220, 160, 200, 150};
  double bounds[4] = {0, 0, 640, 480};

  static void mapThrough(const double* H, double x, double y, double* u, double* v, double* J) {
    const double w = H[6] * x + H[7] * y + H[8];
    *u = (H[0] * x + H[1] * y + H[2]) / w;
    *v = (H[3] * x + H[4] * y + H[5]) / w;
    J[0] = (H[0] - *u * H[6]) / w;
    J[1] = (H[1] - *u * H[7]) / w;
    J[2] = (H[3] - *v * H[6]) / w;
    J[3] = (H[4] - *v * H[7]) / w;
  }

  // H null: the scene holds clutter alone.
  void build(const double* H, uint32_t seed) {
    const View views[1] = {{H, false, 300}};
    build(views, H == nullptr ? 0 : 1, seed);
  }

  // Images of the first `count` reference features under H; mirrored: the scene shows them as a
  // mirror image does (H flips orientation, and each descriptor is the mirrored one).
  struct View {
    const double* H;
    bool mirrored;
    int count;
  };
  void build(const View* views, int nViews, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int nRef = 300, nClutter = 400;
    refRows.assign(static_cast<size_t>(nRef) * FEATURE_SIZE, 0.0f);
    sceneRows.assign(static_cast<size_t>(2 * nRef + nClutter) * FEATURE_SIZE, 0.0f);
    auto descriptor = [&](float* d) {
      double sum = 0;
      for (int k = 0; k < 128; ++k) {
        d[k] = static_cast<float>(u(rng) * u(rng));
        sum += d[k] * d[k];
      }
      for (int k = 0; k < 128; ++k) d[k] = static_cast<float>(d[k] / std::sqrt(sum));
    };
    for (int i = 0; i < nRef; ++i) {
      float* r = &refRows[static_cast<size_t>(i) * FEATURE_SIZE];
      r[FEATURE_X] = static_cast<float>(region[0] + u(rng) * region[2]);
      r[FEATURE_Y] = static_cast<float>(region[1] + u(rng) * region[3]);
      r[FEATURE_SCALE] = static_cast<float>(1.5 + 4.5 * u(rng));
      r[FEATURE_ORIENTATION] = static_cast<float>(2 * M_PI * u(rng));
      descriptor(r + FEATURE_DESCRIPTOR);
    }
    int nScene = 0;
    for (int v = 0; v < nViews; ++v) {
      const double* H = views[v].H;
      for (int i = 0; i < views[v].count && i < nRef; ++i) {
        const float* r = &refRows[static_cast<size_t>(i) * FEATURE_SIZE];
        double x, y, J[4];
        mapThrough(H, r[FEATURE_X], r[FEATURE_Y], &x, &y, J);
        if (!(x >= 0 && y >= 0 && x < 640 && y < 480)) continue;
        float* s = &sceneRows[static_cast<size_t>(nScene++) * FEATURE_SIZE];
        s[FEATURE_X] = static_cast<float>(x + 0.3 * noise(rng));
        s[FEATURE_Y] = static_cast<float>(y + 0.3 * noise(rng));
        const double det = J[0] * J[3] - J[1] * J[2];
        s[FEATURE_SCALE] = static_cast<float>(r[FEATURE_SCALE] * std::sqrt(std::fabs(det)));
        const double c = std::cos(r[FEATURE_ORIENTATION]), sn = std::sin(r[FEATURE_ORIENTATION]);
        double theta = std::atan2(-J[1] * c + J[0] * sn, J[3] * c - J[2] * sn);
        if (views[v].mirrored) theta = std::atan2(J[2] * c + J[3] * sn, J[0] * c + J[1] * sn);
        if (theta < 0) theta += 2 * M_PI;
        s[FEATURE_ORIENTATION] = static_cast<float>(theta);
        double sum = 0;
        for (int k = 0; k < 128; ++k) {
          // A mirror image's descriptor: rows (across the orientation) end for end, each
          // orientation bin o as -o.
          const int from =
              views[v].mirrored ? 32 * (3 - k / 32) + 8 * (k / 8 % 4) + (8 - k % 8) % 8 : k;
          const double d = std::max(0.0, r[FEATURE_DESCRIPTOR + from] + 0.015 * noise(rng));
          s[FEATURE_DESCRIPTOR + k] = static_cast<float>(d);
          sum += d * d;
        }
        for (int k = 0; k < 128; ++k)
          s[FEATURE_DESCRIPTOR + k] =
              static_cast<float>(s[FEATURE_DESCRIPTOR + k] / std::sqrt(sum));
      }
    }
    for (int i = 0; i < nClutter; ++i) {
      float* s = &sceneRows[static_cast<size_t>(nScene++) * FEATURE_SIZE];
      s[FEATURE_X] = static_cast<float>(640 * u(rng));
      s[FEATURE_Y] = static_cast<float>(480 * u(rng));
      s[FEATURE_SCALE] = static_cast<float>(1.5 + 6 * u(rng));
      s[FEATURE_ORIENTATION] = static_cast<float>(2 * M_PI * u(rng));
      descriptor(s + FEATURE_DESCRIPTOR);
    }
    ref.setFeatures(nRef, refRows.data());
    scene.setFeatures(nScene, sceneRows.data());
    refPts = positions(ref);
    scenePts = positions(scene);
  }

  static std::vector<Point2> positions(const SIFTpp& list) {
    std::vector<Point2> p(list.featureCount());
    for (int i = 0; i < list.featureCount(); ++i) {
      p[i].x = list.feature(i)[FEATURE_X];
      p[i].y = list.feature(i)[FEATURE_Y];
    }
    return p;
  }

  // Largest distance of the region's corners mapped by H and by the truth.
  double cornerError(const double* H, const double* truth) const {
    const double x = region[0], y = region[1], w = region[2], h = region[3];
    const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    double worst = 0;
    for (const auto& c : corners) {
      double a, b, ta, tb, J[4];
      mapThrough(H, c[0], c[1], &a, &b, J);
      mapThrough(truth, c[0], c[1], &ta, &tb, J);
      worst = std::max(worst, std::hypot(a - ta, b - tb));
    }
    return worst;
  }
};

// The ratio test, USAC and the growth: the synthetic lists carry no images for the similarity
// matcher's fallback.
RobustMatcher ratioTestMatcher() {
  RobustMatcher m;
  m.options.useSimilarityHypothesis = false;
  return m;
}

TEST(RobustMatcher, FindsStrongPerspectiveViews) {
  // A pattern turned, shrunk and seen under strong perspective (one side about twice as long as
  // the other), and one upside down.
  const double views[][9] = {
      {0.55, -0.25, 230, 0.18, 0.42, 120, 0.0012, -0.0006, 1},
      {-0.9, 0.05, 620, -0.08, -0.85, 560, -0.0004, 0.0002, 1},
      {1.25, 0.3, -110, -0.1, 1.1, -60, 0.0009, 0.0011, 1},
  };
  uint32_t seed = 1;
  for (const auto& H : views) {
    Synthetic s;
    s.build(H, seed++);
    RobustMatcher m = ratioTestMatcher();
    const HomographyMatch r = m.match(s.ref, s.refPts, s.scene, s.scenePts, s.region, s.bounds);
    ASSERT_TRUE(r.found) << rejectionText(r.rejected);
    EXPECT_EQ(r.hypothesis, 1);
    EXPECT_LT(s.cornerError(r.H, H), 1.0);
    EXPECT_GE(static_cast<int>(r.inliers.size()), r.visible * 8 / 10);
    EXPECT_LT(r.rms, 1.0);
    // Every inlier is a true pair: the first features of the scene list are the reference's
    // images in reference order, the clutter follows.
    for (const FeaturePair& p : r.inliers) {
      double x, y, J[4];
      Synthetic::mapThrough(H, s.refPts[p.ref].x, s.refPts[p.ref].y, &x, &y, J);
      EXPECT_LT(std::hypot(s.scenePts[p.scene].x - x, s.scenePts[p.scene].y - y), 2.5);
    }
  }
}

TEST(RobustMatcher, RefusesMirroredViewsAndClutter) {
  // A mirror image of the pattern (no plane seen from its front gives one) and a scene of
  // clutter alone find nothing.
  const double mirrored[9] = {-0.6, 0.02, 520, 0.03, 0.6, 100, 0, 0, 1};
  Synthetic a;
  a.build(mirrored, 7);
  RobustMatcher m = ratioTestMatcher();
  const HomographyMatch r = m.match(a.ref, a.refPts, a.scene, a.scenePts, a.region, a.bounds);
  EXPECT_FALSE(r.found);
  Synthetic b;
  b.build(nullptr, 8);
  EXPECT_FALSE(m.match(b.ref, b.refPts, b.scene, b.scenePts, b.region, b.bounds).found);
  // Too few features to match at all.
  SIFTpp empty;
  EXPECT_EQ(m.match(empty, {}, b.scene, b.scenePts, b.region, b.bounds).rejected,
            Rejection::TooFewFeatures);
}

// A view is compared with its mirror image: a mirror image of the pattern whose texture is in
// part symmetric (here a quarter of its features also appear the right way round, as the
// symmetric parts of a mirrored print do) matches that part through an orientation-keeping
// homography, but its mirror image matches far better and the view is refused; the pattern
// seen the right way round with a mirrored quarter is found.
TEST(RobustMatcher, AViewWhoseMirrorImageMatchesBetterIsRefused) {
  const double flip[9] = {-0.6, 0.02, 520, 0.03, 0.6, 100, 0, 0, 1};   // flips orientation
  const double keep[9] = {0.55, -0.05, 150, 0.04, 0.5, 110, 0, 0, 1};  // keeps it
  const struct {
    const char* what;
    Synthetic::View views[2];
    bool found;
  } cases[] = {
      {"mirror image, a quarter the right way round",
       {{flip, true, 300}, {keep, false, 75}},
       false},
      {"the right way round, a quarter mirrored", {{keep, false, 300}, {flip, true, 75}}, true},
  };
  uint32_t seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Synthetic s;
    s.build(c.views, 2, seed++);
    RobustMatcher m = ratioTestMatcher();
    const HomographyMatch r = m.match(s.ref, s.refPts, s.scene, s.scenePts, s.region, s.bounds);
    EXPECT_EQ(r.found, c.found) << rejectionText(r.rejected);
    EXPECT_EQ(RobustMatcher::mirrored(r), !c.found);
    if (c.found) {
      EXPECT_LT(s.cornerError(r.H, keep), 1.0);
    }
    // Without the check the quarter that keeps orientation passes for the object.
    m.options.refuseMirrored = false;
    const HomographyMatch unchecked =
        m.match(s.ref, s.refPts, s.scene, s.scenePts, s.region, s.bounds);
    ASSERT_TRUE(unchecked.found) << rejectionText(unchecked.rejected);
    EXPECT_LT(s.cornerError(unchecked.H, keep), 1.0);
  }
}

// The single-precision search finds the nearest two the exact distances give, for lists whose
// lengths do and do not fill the kernel's groups of four.
TEST(RobustMatcher, NearestTwoInSinglePrecisionAgreesWithTheExactDistances) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 0.2f);
  auto list = [&](int n, std::vector<float>* rows, SIFTpp* out) {
    rows->assign(static_cast<size_t>(n) * FEATURE_SIZE, 0.0f);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 128; ++k) (*rows)[i * FEATURE_SIZE + FEATURE_DESCRIPTOR + k] = u(rng);
    }
    out->setFeatures(n, rows->data());
  };
  for (const int nScene : {1, 3, 4, 7, 61}) {
    std::vector<float> refRows, sceneRows;
    SIFTpp ref, scene;
    list(23, &refRows, &ref);
    list(nScene, &sceneRows, &scene);
    std::vector<NearestMatch> fast;
    nearestTwoSingle(ref, scene, &fast);
    ASSERT_EQ(fast.size(), 23u);
    for (int i = 0; i < 23; ++i) {
      std::vector<double> d;
      for (int j = 0; j < nScene; ++j)
        d.push_back(descriptorDistance(ref.feature(i), scene.feature(j)));
      const int best = static_cast<int>(std::min_element(d.begin(), d.end()) - d.begin());
      EXPECT_EQ(fast[i].scene, best) << nScene << " scene features, reference " << i;
      EXPECT_NEAR(fast[i].best, d[best], 1e-5);
      if (nScene > 1) {
        std::nth_element(d.begin(), d.begin() + 1, d.end());
        EXPECT_NEAR(fast[i].second, d[1], 1e-5);
      }
    }
  }
}

}  // namespace
