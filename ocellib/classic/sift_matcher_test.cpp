/*
 * Tests SIFTMatcher in two ways: on features extracted from synthetic textures through the
 * RealFeatures fixture, and on feature rows built by hand through HandMade, whose attach() hands
 * the designed rows to a matcher. The tests follow the order of match(): adaptive initial
 * matching, the transform helpers, refinement of the affine transform, and homography estimation
 * with its log lines. They also check that the optimised search and the straightforward loop leave
 * bit-identical pairs, links and transforms. End-to-end tests then recover known homographies: on
 * a rendered, noisy warp of a repository image, and on the Oxford boat photographs, which are
 * skipped when absent.
 */
#include "classic/sift_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "classic/matcher_test_fixtures.h"
#include "match/homography.h"
#include "sift/siftpp.h"
#include "tests/pose_matchers.h"

namespace {

using pose_test::MapsLike;

using match_test::addDesignedMatch;
using match_test::copyFeatures;
using match_test::cornerError;
using match_test::Desc;
using match_test::extractFeatures;
using match_test::HandMade;
using match_test::kPi;
using match_test::makeTexture;
using match_test::RealFeatures;

// rotated_ is the reference texture turned by 30° about (160, 120). rotation() reports that turn
// as −π/6, and the label prints the angle in whole degrees.
TEST_F(RealFeatures, RotatedSceneGivesMinusThirtyDegreesAndTheTrueHomography) {
  SIFTMatcher matcher;
  ASSERT_TRUE(matcher.match(reference_, rotated_));
  EXPECT_NEAR(SIFTMatcher::rotation(matcher.xform), -kPi / 6, 0.01);
  EXPECT_NEAR(SIFTMatcher::scale(matcher.xform), 1.0, 0.01);
  char text[128];
  EXPECT_NE(std::string(SIFTMatcher::label(matcher.xform, text)).find("a=-30]"), std::string::npos)
      << text;
  // homography[8] is 1 only after a successful estimate. The simple method leaves it 0, and so
  // does a failed estimate.
  EXPECT_EQ(matcher.homography[8], 1.0);
  EXPECT_GE(matcher.matchCount, 10);

  // Truth: p' = c + R(30°)(p − c).
  const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
  // The translation is c − R·c with c = (160, 120). With cos 30° ≈ 0.866 and sin 30° = 0.5, it
  // comes to about (81.44, −63.92).
  const double truth[9] = {c, -s, 160 - c * 160 + s * 120, s, c, 120 - s * 160 - c * 120, 0, 0, 1};
  // cornerError compares where the two homographies send the corners of kRegion, so the check
  // needs the geometry right to under a pixel, not equal coefficients.
  EXPECT_LT(cornerError(matcher.homography, truth, kRegion), 1.0);

  // Every final pair is linked both ways.
  for (int i = 0; i < matcher.matchCount; ++i) {
    const MatchPair& p = matcher.pairs[i];
    // Matching writes each partner's index into the feature row under FEATURE_MATCH on both sides.
    // Following the link from either row must land on the other.
    EXPECT_EQ(rotated_->feature(featureLink(p.ref, FEATURE_MATCH)), p.scene);
    EXPECT_EQ(reference_->feature(featureLink(p.scene, FEATURE_MATCH)), p.ref);
  }
}

TEST_F(RealFeatures, SceneWithOneFeatureFailsAtTheInitialStage) {
  // The single feature is copied into local storage that outlives the call, because setFeatures is
  // handed a raw pointer to it.
  std::vector<float> storage(rotated_->feature(0), rotated_->feature(0) + FEATURE_SIZE);
  SIFTpp single;
  single.image.create(320, 240, PXT::PIXEL_FLOAT, true);
  single.setFeatures(1, storage.data());
  SIFTMatcher matcher;
  matcher.verbose = true;
  testing::internal::CaptureStdout();
  // With one scene feature, initial matching can pair at most one row, so match() stops early. The
  // verbose log reports how many were matched.
  EXPECT_FALSE(matcher.match(reference_, &single));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_LE(matcher.matchCount, 1);
  EXPECT_NE(
      out.find("  initial matching failed (" + std::to_string(matcher.matchCount) + " matched)\n"),
      std::string::npos)
      << out;
  // rfind at position 0 checks that the output begins with this header.
  EXPECT_EQ(out.rfind("Matching SIFT features \n", 0), 0u);
}

TEST_F(RealFeatures, OptimisedMatchEqualsTheStraightforwardOne) {
  // The rotated scene, the reference against its own image, and the roles swapped (hypotheses
  // from the reference region that put many predicted positions outside the map); then scenes
  // of another texture and of the mirrored texture, where the initial matches are mostly wrong,
  // so that most hypotheses are cut short and the best may stay below four pairs (the pairs and
  // links left behind must still be those of the plain loop).
  SIFTpp other, mirrored;
  ASSERT_GT(extractFeatures(makeTexture(320, 240, 11), nullptr, &other), 100);
  cv::Mat flipped;
  cv::flip(makeTexture(320, 240, 7), flipped, 1);
  ASSERT_GT(extractFeatures(flipped, nullptr, &mirrored), 100);
  const std::pair<SIFTpp*, SIFTpp*> cases[] = {{reference_, rotated_},
                                               {reference_, reference_},
                                               {rotated_, reference_},
                                               {reference_, &other},
                                               {reference_, &mirrored}};
  // Matching writes links and ratios into the feature rows. Each path therefore gets its own
  // copies, so neither can see the other's writes; the final memcmp checks that both wrote the
  // same values.
  for (const auto& c : cases) {
    std::vector<float> refA, sceneA, refB, sceneB;
    SIFTpp ra, sa, rb, sb;
    copyFeatures(*c.first, &ra, &refA);
    copyFeatures(*c.second, &sa, &sceneA);
    copyFeatures(*c.first, &rb, &refB);
    copyFeatures(*c.second, &sb, &sceneB);
    SIFTMatcher fast, plain;
    plain.straightforward = true;
    // fast and plain must agree even in the cases where the search fails.
    const bool foundFast = fast.match(&ra, &sa);
    const bool foundPlain = plain.match(&rb, &sb);
    EXPECT_EQ(foundFast, foundPlain);
    ASSERT_EQ(fast.matchCount, plain.matchCount);
    ASSERT_EQ(fast.pairs.size(), plain.pairs.size());
    // Row offsets, −1 for an empty slot (slots past matchCount are compared as well).
    auto at = [](const float* f, const std::vector<float>& rows) {
      return f ? f - rows.data() : std::ptrdiff_t{-1};
    };
    for (size_t i = 0; i < fast.pairs.size(); ++i) {
      EXPECT_EQ(at(fast.pairs[i].ref, refA), at(plain.pairs[i].ref, refB));
      EXPECT_EQ(at(fast.pairs[i].scene, sceneA), at(plain.pairs[i].scene, sceneB));
    }
    // A bitwise comparison: the optimised path must reproduce the plain loop's arithmetic exactly,
    // not merely come close.
    EXPECT_EQ(0, std::memcmp(&fast.xform, &plain.xform, sizeof fast.xform));
    EXPECT_EQ(0, std::memcmp(fast.homography, plain.homography, sizeof fast.homography));
    EXPECT_EQ(0, std::memcmp(refA.data(), refB.data(), refA.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(sceneA.data(), sceneB.data(), sceneA.size() * sizeof(float)));
  }
}

TEST_F(RealFeatures, SimpleMethodPairsAreUniqueAndLinked) {
  SIFTMatcher matcher;
  matcher.simple = true;
  ASSERT_TRUE(matcher.match(reference_, rotated_));
  ASSERT_GE(matcher.matchCount, 10);
  std::vector<const float*> seen;
  for (int i = 0; i < matcher.matchCount; ++i) {
    const MatchPair& p = matcher.pairs[i];
    EXPECT_EQ(rotated_->feature(featureLink(p.ref, FEATURE_MATCH)), p.scene);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), p.scene), 0);
    seen.push_back(p.scene);
  }
  EXPECT_EQ(matcher.homography[8], 0.0);  // the simple method estimates no homography
}

// ------------------------------------------------------------------------------------------
// Initial matching on designed distances.

TEST(MatchInitial, AdaptiveThreshold) {
  // The cases fit this rule for matchInitial(10, 0.9). Only links with a ratio below 0.9 are
  // candidates. The threshold rises in steps of 0.1 until more than 10 links lie below it. In the
  // second case, 0.4 holds 11 links, so 0.45 and 0.85 are dropped.
  const struct {
    std::vector<float> ratios;
    int expected;  // matchInitial's result
    float kept;    // links with ratios below this remain
  } cases[] = {
      // 11 links below 0.1: threshold 0.1; the three at 0.5 are dropped.
      {{0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.5f, 0.5f,
        0.5f},
       11,
       0.1f},
      // 11 links spread over [0.3, 0.4): threshold 0.4.
      {{0.305f, 0.315f, 0.325f, 0.335f, 0.345f, 0.355f, 0.365f, 0.375f, 0.385f, 0.395f, 0.399f,
        0.45f, 0.85f},
       11,
       0.4f},
      // 5 below 0.1 and 6 in [0.2, 0.3): the sum first exceeds 10 at 0.3.
      {{0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.35f},
       11,
       0.3f},
      // 10 links are not more than 10, and 0.95 is no candidate at all: nothing qualifies.
      {{0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.95f}, 0, 0.0f},
  };
  for (const auto& c : cases) {
    HandMade m;
    // addDesignedMatch makes reference row i the nearest neighbour of scene row 2i, with the given
    // distance ratio.
    for (size_t i = 0; i < c.ratios.size(); ++i)
      addDesignedMatch(&m, static_cast<int>(i), c.ratios[i]);
    m.attach();
    const int n = m.matcher.matchInitial(10, 0.9);
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(m.matcher.matchCount, c.expected);
    if (c.expected == 0) continue;
    int p = 0;
    for (size_t i = 0; i < c.ratios.size(); ++i) {
      const bool kept = c.ratios[i] < c.kept;
      // partnerOf gives −1 for a reference row whose link was removed by the threshold.
      EXPECT_EQ(m.partnerOf(static_cast<int>(i)), kept ? static_cast<int>(2 * i) : -1) << i;
      if (kept) {
        EXPECT_EQ(m.matcher.pairs[p].ref, m.refRows.row(static_cast<int>(i)));
        EXPECT_EQ(m.matcher.pairs[p].scene, m.sceneRows.row(static_cast<int>(2 * i)));
        // The kept pair's distance ratio is stored in the reference row under FEATURE_RATIO.
        EXPECT_NEAR(m.refRows.row(static_cast<int>(i))[FEATURE_RATIO], c.ratios[i], 1e-5);
        ++p;
      } else {
        // Dropped links are cleared on the scene side too, not just left unreported.
        EXPECT_EQ(featureLink(m.sceneRows.row(static_cast<int>(2 * i)), FEATURE_MATCH), -1);
      }
    }
  }
}

// ------------------------------------------------------------------------------------------
// Transform helpers, refinement and the homography step.

TEST(AffineXformHelpers, ScaleRotationTransformAndLabel) {
  // X is a 30° rotation matrix scaled by 2, shifted by b = (5, −3). scale() must read 2 back, and
  // rotation() must read −π/6.
  const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
  AffineXform X;
  X.A[0] = 2 * c;
  X.A[1] = -2 * s;
  X.A[2] = 2 * s;
  X.A[3] = 2 * c;
  X.b[0] = 5;
  X.b[1] = -3;
  EXPECT_NEAR(SIFTMatcher::scale(X), 2.0, 1e-12);
  EXPECT_NEAR(SIFTMatcher::rotation(X), -kPi / 6, 1e-12);
  char text[128];
  EXPECT_STREQ(SIFTMatcher::label(X, text), "[5 -3 s=2.0 a=-30]( 0, 0.00)");
  // Without a buffer, label writes nothing and returns nullptr.
  EXPECT_EQ(SIFTMatcher::label(X, nullptr), nullptr);

  // Region (10, 20, 31, 41): the centre (25, 40) uses integer halves.
  const int32_t region[4] = {10, 20, 31, 41};
  double x, y;
  // Points are transformed about the region centre. The centre (25, 40) stays put and only b moves
  // it, giving (30, 37). One pixel right of it adds A·(1, 0) = (2c, 2s).
  SIFTMatcher::transformPoint(X, region, 25, 40, &x, &y);
  EXPECT_DOUBLE_EQ(x, 30);
  EXPECT_DOUBLE_EQ(y, 37);
  SIFTMatcher::transformPoint(X, region, 26, 40, &x, &y);
  EXPECT_NEAR(x, 30 + 2 * c, 1e-12);
  EXPECT_NEAR(y, 37 + 2 * s, 1e-12);

  // A rotation near ±180° stays a number.
  for (double phi : {kPi, -kPi + 1e-9, kPi / 2}) {
    AffineXform R;
    R.A[0] = std::cos(phi);
    R.A[1] = -std::sin(phi);
    R.A[2] = std::sin(phi);
    R.A[3] = std::cos(phi);
    const double rho = SIFTMatcher::rotation(R);
    EXPECT_FALSE(std::isnan(rho));
    EXPECT_NEAR(std::cos(rho), std::cos(phi), 1e-9);
    EXPECT_NEAR(std::sin(rho), -std::sin(phi), 1e-9);
  }
}

// The reference feature has scale 2 and angle 0.5; the scene feature has scale 3 and angle 0.9.
// This gives a scale of 3/2 = 1.5 and a rotation of −0.4, and the transform must carry (100, 50)
// exactly onto (300, 200).
TEST(AffineXformHelpers, XformFromMatchCarriesTheFeatureOntoItsPartner) {
  HandMade m;
  m.refRows.add(100, 50, 2.0f, 0.5f, {});
  m.sceneRows.add(300, 200, 3.0f, 0.5f + 0.4f, {});
  m.attach();
  const AffineXform X = m.matcher.xformFromMatch(m.refRows.row(0), m.sceneRows.row(0));
  EXPECT_NEAR(SIFTMatcher::scale(X), 1.5, 1e-6);
  EXPECT_NEAR(SIFTMatcher::rotation(X), -0.4, 1e-6);
  double x, y;
  SIFTMatcher::transformPoint(X, m.ref.region, 100, 50, &x, &y);
  EXPECT_NEAR(x, 300, 1e-9);
  EXPECT_NEAR(y, 200, 1e-9);
}

TEST(RefineXform, DropsTheOutlierAndFitsTheRest) {
  // Scene = A·(p − c) + c + b for twelve points, the sixth moved by 40 pixels.
  HandMade m;
  const double A[4] = {1.2, -0.3, 0.25, 0.9}, b[2] = {7, -4};
  const double cx = 320, cy = 240;
  for (int i = 0; i < 12; ++i) {
    // The points form a 4 × 3 grid around the centre (320, 240), so the fit is well conditioned.
    // Pair 5 is the one shifted 40 px in x.
    const double px = 100 + 130 * (i % 4), py = 90 + 140 * (i / 4);
    const double u = px - cx, v = py - cy;
    double sx = cx + A[0] * u + A[1] * v + b[0], sy = cy + A[2] * u + A[3] * v + b[1];
    if (i == 5) sx += 40;
    m.refRows.add(static_cast<float>(px), static_cast<float>(py), 1, 0, {});
    m.sceneRows.add(static_cast<float>(sx), static_cast<float>(sy), 1, 0, {});
  }
  m.attach();
  m.matcher.pairs.assign(12, MatchPair());
  for (int i = 0; i < 12; ++i) m.matcher.pairs[i] = {m.refRows.row(i), m.sceneRows.row(i)};
  m.matcher.matchCount = 12;
  AffineXform X;
  X.reserved0 = 3;  // the reserved fields keep their values
  m.matcher.refineXform(&X);
  // refineXform drops the outlier and compacts the pairs in their original order. Pairs after
  // index 5 move down by one.
  ASSERT_EQ(m.matcher.matchCount, 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(m.matcher.pairs[i].ref, m.refRows.row(i < 5 ? i : i + 1));
  EXPECT_THAT(X.A, testing::Pointwise(testing::DoubleNear(1e-4), A));
  EXPECT_NEAR(X.b[0], b[0], 1e-2);
  EXPECT_NEAR(X.b[1], b[1], 1e-2);
  EXPECT_EQ(X.reserved0, 3);

  // With 3 pairs nothing is fitted.
  AffineXform Y;
  m.matcher.matchCount = 3;
  // With 3 pairs the fit is skipped, so Y keeps its zero A[0] and matchCount is unchanged.
  m.matcher.refineXform(&Y);
  EXPECT_EQ(Y.A[0], 0.0);
  EXPECT_EQ(m.matcher.matchCount, 3);
}

TEST(EstimateHomography, NotEnoughMirrorAndSuccess) {
  HandMade m;
  for (int i = 0; i < 12; ++i) {
    const float x = 50.0f + 37 * (i % 4), y = 60.0f + 53 * (i / 4);
    m.refRows.add(x, y, 1, 0, {});
    m.sceneRows.add(2 * x + 5, 2 * y + 5, 1, 0, {});  // a plain zoom
    // Scene rows alternate: row 2i is the zoom of reference point i, and row 2i + 1 is its mirror.
    // usePairs picks between them with `which`.
    m.sceneRows.add(-x + 600, y, 1, 0, {});           // mirror image
  }
  m.attach();
  SIFTMatcher& mt = m.matcher;
  mt.verbose = true;
  auto usePairs = [&](int count, int which) {
    mt.pairs.assign(12, MatchPair());
    for (int i = 0; i < count; ++i)
      mt.pairs[i] = {m.refRows.row(i), m.sceneRows.row(2 * i + which)};
    mt.matchCount = count;
  };

  usePairs(9, 0);
  mt.homography[8] = 1.0;
  testing::internal::CaptureStdout();
  // 9 pairs are fewer than the 10 required, so estimation returns at once. matchCount is kept, but
  // homography[8] is cleared.
  EXPECT_FALSE(mt.estimateHomography(10));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  estimating homography : 9 matches are not enough\n");
  EXPECT_EQ(mt.matchCount, 9);
  EXPECT_EQ(mt.homography[8], 0.0);

  usePairs(12, 1);
  testing::internal::CaptureStdout();
  // A mirror cannot come out of a valid estimate. On this failure matchCount is set to −1, unlike
  // the too-few case above.
  EXPECT_FALSE(mt.estimateHomography(10));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Estimating homography from 12 matches\n  estimating homography : FAILED \n");
  EXPECT_EQ(mt.matchCount, -1);
  EXPECT_EQ(mt.homography[8], 0.0);

  usePairs(12, 0);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mt.estimateHomography(10));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Estimating homography from 12 matches\n  estimating homography : success\n");
  const double truth[9] = {2, 0, 5, 0, 2, 5, 0, 0, 1};
  // The points span x 50 to 161 and y 60 to 166, so the box is (50, 60) with width 111 and height
  // 106.
  const double box[4] = {50, 60, 111, 106};  // the reference points' extent
  EXPECT_THAT(mt.homography, MapsLike(truth, box, 1e-4));
  EXPECT_EQ(mt.homography[8], 1.0);

  double mean, lo, hi;
  EXPECT_TRUE(mt.distanceStats(&mean, &lo, &hi));
  // Every pair fits the zoom exactly, so the mean residual distance is zero.
  EXPECT_EQ(mean, 0.0);
  mt.reset();
  EXPECT_TRUE(mt.pairs.empty());
  EXPECT_EQ(mt.matchCount, 0);
  // After reset there are no pairs, so distanceStats has nothing to average and returns false.
  EXPECT_FALSE(mt.distanceStats(&mean, &lo, &hi));
  EXPECT_EQ(mt.homography[8], 1.0);  // reset keeps the homography
}

TEST(Match, MissingOrEmptyListsChangeNothing) {
  HandMade m;
  m.refRows.add(1, 1, 1, 0, {});
  m.attach();
  SIFTpp empty;
  m.matcher.matchCount = 7;
  m.matcher.verbose = true;
  testing::internal::CaptureStdout();
  // An empty scene or a null reference returns false before anything is printed or written.
  EXPECT_FALSE(m.matcher.match(&m.ref, &empty));
  EXPECT_FALSE(m.matcher.match(nullptr, &m.ref));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m.matcher.matchCount, 7);
}

TEST(Match, MinMatchesFollowsTheScale) {
  const struct {
    double scale;
    int expected;
  } cases[] = {{0.3, 5}, {1.0, 10}, {2.25, 22}, {NAN, 5}, {1e30, 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(SIFTMatcher::minMatchesForScale(c.scale), c.expected);
}

// ------------------------------------------------------------------------------------------
// Zoom and rotation with known homographies: the Oxford boat sequence, and its rendered
// equivalent that lives in the repository.

bool readHomography(const std::string& file, double H[9]) {
  std::ifstream in(file);
  for (int i = 0; i < 9; ++i) {
    // Reads nine whitespace-separated numbers. A short or unreadable file gives false, with H
    // partly written.
    if (!(in >> H[i])) return false;
  }
  // H[8] is divided last, so the first eight entries are scaled by its original value and H[8]
  // itself becomes 1. A zero H[8] leaves H unscaled.
  for (int i = 0; i < 9; ++i) H[i] /= H[8] == 0 ? 1 : H[8];
  return true;
}

// The region of `first` is found in each of `views` within three pixels of the truth.
void expectViewsFound(const cv::Mat& first, const int32_t region[4],
                      const std::vector<std::pair<cv::Mat, std::vector<double>>>& views) {
  SIFTpp reference;
  // The reference is extracted inside `region` only and must yield more than 50 features. Each
  // whole scene must yield more than 100.
  ASSERT_GT(extractFeatures(first, region, &reference), 50);
  for (size_t n = 0; n < views.size(); ++n) {
    // Views are numbered from 2, as the boat images are.
    SCOPED_TRACE("view " + std::to_string(n + 2));
    SIFTpp scene;
    ASSERT_GT(extractFeatures(views[n].first, nullptr, &scene), 100);
    SIFTMatcher matcher;
    ASSERT_TRUE(matcher.match(&reference, &scene));
    EXPECT_LT(cornerError(matcher.homography, views[n].second.data(), region), 3.0);
  }
}

// The boat's homographies 1 to 2 and 1 to 3 (zoomed out by 0.89 and 0.74, turned by 14 and 40
// degrees) applied to the repository's photograph, with a little noise: the check the real
// photographs make, on a fresh clone too.
TEST(RenderedZoomAndRotation, FindsTheBoatsViewsTwoAndThreeWithinThreePixels) {
  const cv::Mat first =
      cv::imread(VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(first.empty());
  const std::vector<double> boat[2] = {{0.85828552, 0.21564369, 9.9101418, -0.2115844, 0.8587636,
                                        130.47838, 2.0702435e-06, 1.288611e-06, 1},
                                       {0.56887079, 0.46997572, 25.515642, -0.46783159, 0.56548769,
                                        348.19925, 6.469742e-06, -1.1704138e-06, 1}};
  std::vector<std::pair<cv::Mat, std::vector<double>>> views;
  // A fixed seed makes the noise, and so the test, repeatable.
  cv::RNG rng(5);
  for (const std::vector<double>& H : boat) {
    cv::Mat view, noise(first.size(), CV_16S);
    // Without WARP_INVERSE_MAP, H maps the first image onto the view, the same direction as the
    // truth. Replicated borders avoid black edges, which would create false features.
    cv::warpPerspective(first, view, cv::Mat(3, 3, CV_64F, const_cast<double*>(H.data())),
                        first.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    rng.fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::Mat noisy;
    // The noise (σ = 2) is added in signed 16-bit so negative values do not wrap. Converting back
    // to 8-bit then clamps to 0..255.
    view.convertTo(noisy, CV_16S);
    noisy += noise;
    noisy.convertTo(view, CV_8U);
    views.emplace_back(view, H);
  }
  const int32_t region[4] = {170, 140, 300, 200};
  expectViewsFound(first, region, views);
}

// The photographs themselves, where they are (they carry no licence to ship: see data/README.md;
// make test names this test when it skips).
TEST(OxfordBoat, FindsImagesTwoAndThreeWithinThreePixels) {
  const std::string dir = VISTREL_OXFORD_BOAT_DIR;
  const cv::Mat img1 = cv::imread(dir + "/img1.png", cv::IMREAD_GRAYSCALE);
  // Without the photographs the test is skipped, not failed.
  if (img1.empty()) GTEST_SKIP() << "no Oxford boat images in " << dir;
  std::vector<std::pair<cv::Mat, std::vector<double>>> views;
  for (int n : {2, 3}) {
    std::vector<double> truth(9);
    views.emplace_back(cv::imread(dir + "/img" + std::to_string(n) + ".png", cv::IMREAD_GRAYSCALE),
                       truth);
    ASSERT_FALSE(views.back().first.empty());
    // The boat's ground truth is read from H1to2p and H1to3p beside the images.
    ASSERT_TRUE(
        readHomography(dir + "/H1to" + std::to_string(n) + "p", views.back().second.data()));
  }
  const int32_t region[4] = {275, 240, 300, 200};
  expectViewsFound(img1, region, views);
}

}  // namespace
