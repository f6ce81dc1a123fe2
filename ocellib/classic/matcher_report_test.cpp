// The matcher's printed report and its overlays.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "classic/matcher_test_fixtures.h"
#include "classic/sift_matcher.h"
#include "sift/siftpp.h"

namespace {

using match_test::HandMade;
using match_test::RealFeatures;

// The match must succeed, because every later check reads the fitted pairs, transform and
// homography.
TEST_F(RealFeatures, OverlaysDrawTheMatchLinesAndTheOutlines) {
  SIFTMatcher matcher;
  ASSERT_TRUE(matcher.match(reference_, rotated_));

  // After a successful match the matched features are red and all others pink.
  PXT::Image features(320, 240, PXT::PIXEL_RGB, true);
  rotated_->drawFeatures(&features, 0, 0);
  int red = 0, pink = 0;
  // The test counts exact RGB triples over the 320 × 240 buffer, which holds three bytes per
  // pixel.
  for (int i = 0; i < 320 * 240; ++i) {
    const uint8_t* p = features.data + i * 3;
    red += p[0] == 255 && p[1] == 0 && p[2] == 0;
    pink += p[0] == 255 && p[1] == 120 && p[2] == 120;
  }
  EXPECT_GT(red, 0);
  EXPECT_GT(pink, 0);
  PXT::Image lines(640, 240, PXT::PIXEL_RGB, true);
  matcher.drawMatches(&lines, 0, 0, 320, 0);
  // The line for the first pair starts at its reference feature, because the reference offset is
  // (0, 0).
  const float* r = matcher.pairs[0].ref;
  // Adding 0.5 before truncation rounds the non-negative feature coordinates to the nearest pixel.
  const uint8_t* start =
      lines.row(static_cast<int>(r[FEATURE_Y] + 0.5)) + static_cast<int>(r[FEATURE_X] + 0.5) * 3;
  EXPECT_EQ(start[0], 0);
  EXPECT_EQ(start[1], 255);

  // Affine outline, plus the homography's thick one while the homography is valid: the first
  // edge (c0 -> c1) is red.
  auto redPixels = [&](bool withHomography) {
    PXT::Image outline(320, 240, PXT::PIXEL_RGB, true);
    // Zeroing the last homography entry makes drawnOutlines skip the box. The saved value is
    // restored right after, so the next call sees the fitted homography again.
    const double h8 = matcher.homography[8];
    if (!withHomography) matcher.homography[8] = 0.0;
    matcher.drawXform(&outline, kRegion, 0, 0);
    matcher.homography[8] = h8;
    int count = 0;
    for (int i = 0; i < 320 * 240; ++i) {
      const uint8_t* p = outline.data + i * 3;
      count += p[0] == 255 && p[1] == 0 && p[2] == 0;
    }
    return count;
  };
  const int thin = redPixels(false);
  EXPECT_GE(thin, 125);  // one pixel per step along the edge's major axis (about 130)
  // The thick homography outline must add more than 100 red pixels on top of the affine one.
  EXPECT_GT(redPixels(true), thin + 100);
  AffineXform none;
  // Swapping in a default AffineXform makes drawnOutlines see no transform; swapping back restores
  // the fitted one for the rest of the test.
  std::swap(none, matcher.xform);
  EXPECT_EQ(redPixels(true), 0);  // no transform, nothing drawn
  std::swap(none, matcher.xform);
}

// One reference feature and two scene features give the counts 1 and 2. matchCount 3 is printed as
// set, and the timings left unset print as 0.000.
TEST(Match, PrintReport) {
  HandMade m;
  m.refRows.add(1, 1, 1, 0, {});
  m.sceneRows.add(1, 1, 1, 0, {});
  m.sceneRows.add(2, 1, 1, 0, {});
  m.attach();
  m.matcher.matchCount = 3;
  m.matcher.xform.A[0] = 1.5;
  m.matcher.xform.A[1] = -0.25;
  m.matcher.xform.A[2] = 0.25;
  m.matcher.xform.A[3] = 1.5;
  m.matcher.xform.b[0] = 12.345;
  m.matcher.xform.b[1] = -6.5;
  m.matcher.timing = true;
  m.matcher.timeFmap = 0.001;
  m.matcher.timeTotal = 0.25;
  testing::internal::CaptureStdout();
  m.matcher.print();
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind from position 0 matches only at the start, so this checks the report's prefix.
  EXPECT_EQ(out.rfind("SIFT Matching  3\n  Refer:    1 features in  (", 0), 0u) << out;
  EXPECT_NE(out.find("\n  Scene:    2 features in  ("), std::string::npos) << out;
  EXPECT_NE(out.find("\n  AffineXform [    1.5000   -0.2500     12.3450 ]\n"
                     "     [A  b]   [    0.2500    1.5000     -6.5000 ]\n"
                     "  stopwatch: fmap: 0.001 brutal: 0.000 pf: 0.000 best: 0.000 homo: 0.000"
                     "  Total:0.2500\n"),
            std::string::npos)
      << out;
}

}  // namespace
