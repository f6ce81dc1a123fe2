// The feature map and the ring walk of the guided search: which cells a ring visits, the
// jumping walk against the cell-by-cell one, and the rules that pick a candidate.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "classic/matcher_test_fixtures.h"
#include "classic/sift_matcher.h"
#include "sift/siftpp.h"

namespace {

using match_test::HandMade;
using match_test::kPi;

TEST(SearchFeatureMap, RingWalkVisitsOnlyItsSquareOutline) {
  // One scene feature at (x0 + dx, y0 + dy) around the predicted cell (50, 50) of a 100 × 100
  // map; the reference feature has the same descriptor, so it is found wherever it is visited.
  const struct {
    int dx, dy;
    bool found;
  } cases[] = {
      {0, 0, true},   {1, 0, false},    {0, 1, false},  {1, 1, false},   {-1, -1, true},
      {2, 2, true},   {-1, 2, true},    {2, -1, true},  {-29, 0, true},  {-30, 0, false},
      {30, 0, true},  {31, 0, false},   {0, -29, true}, {0, -30, false}, {0, 30, true},
      {0, 31, false}, {-29, -29, true}, {30, 30, true}, {30, -29, true}, {-29, 30, true},
  };
  for (bool plain : {false, true})
    for (const auto& c : cases) {
      HandMade m;
      m.matcher.straightforward = plain;
      m.refRows.add(10, 10, 2, 0, {{0, 0.5f}});
      m.sceneRows.add(50.7f + c.dx, 50.2f + c.dy, 2, 0, {{0, 0.5f}});
      m.refRows.attach(&m.ref);
      m.sceneRows.attach(&m.scene, 100, 100);
      m.matcher.ref = &m.ref;
      m.matcher.scene = &m.scene;
      m.matcher.buildFeatureMap();
      double best = 0;
      const float* f =
          m.matcher.searchFeatureMap(m.refRows.row(0), 50.9, 50.9, 30, 0, 0, 0, 0, &best);
      EXPECT_EQ(f != nullptr, c.found) << "offset " << c.dx << ", " << c.dy << " plain " << plain;
      EXPECT_EQ(best, c.found ? 0.0 : 1e8);
    }
}

TEST(SearchFeatureMap, LinearCellIndexWrapsIntoTheNeighbouringRow) {
  for (bool plain : {false, true}) {
    // Predicted cell (0, 10): ring 1 starts at linear index 9·W − 1, the last cell of row 8.
    HandMade m;
    m.matcher.straightforward = plain;
    m.refRows.add(10, 10, 2, 0, {{0, 0.5f}});
    m.sceneRows.add(99.5f, 8.5f, 2, 0, {{0, 0.5f}});
    m.refRows.attach(&m.ref);
    m.sceneRows.attach(&m.scene, 100, 100);
    m.matcher.ref = &m.ref;
    m.matcher.scene = &m.scene;
    m.matcher.buildFeatureMap();
    double best;
    EXPECT_NE(m.matcher.searchFeatureMap(m.refRows.row(0), 0.5, 10.5, 2, 0, 0, 0, 0, &best),
              nullptr);
    // A predicted position far outside the map finds nothing and touches nothing.
    EXPECT_EQ(m.matcher.searchFeatureMap(m.refRows.row(0), -5000, 1e12, 30, 0, 0, 0, 0, &best),
              nullptr);
    EXPECT_EQ(m.matcher.searchFeatureMap(m.refRows.row(0), NAN, 10, 30, 0, 0, 0, 0, &best),
              nullptr);
  }
}

TEST(SearchFeatureMap, SkippingEmptyCellsGathersWhatTheCellByCellWalkGathers) {
  // Random sparse maps, some cells holding several features; predicted positions inside, at
  // the borders and outside the map, so that sides wrap across rows and leave the map.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    const int w = 20 + trial * 3, h = 15 + trial * 2;
    HandMade m;
    m.refRows.add(0, 0, 1, 0, {});
    std::uniform_real_distribution<float> fx(0, w - 0.01f), fy(0, h - 0.01f);
    const int n = 5 + trial * 8;
    for (int i = 0; i < n; ++i) {
      const float x = fx(rng), y = fy(rng);
      m.sceneRows.add(x, y, 1, 0, {});
      if (i % 7 == 0) m.sceneRows.add(x, y, 1, 0, {});  // a cell list of two
    }
    m.refRows.attach(&m.ref);
    m.sceneRows.attach(&m.scene, w, h);
    m.matcher.ref = &m.ref;
    m.matcher.scene = &m.scene;
    SIFTMatcher plain;
    plain.straightforward = true;
    plain.ref = &m.ref;
    plain.scene = &m.scene;
    m.matcher.buildFeatureMap();
    plain.buildFeatureMap();
    std::uniform_real_distribution<double> px(-40, w + 40), py(-40, h + 40);
    std::uniform_int_distribution<int> radius(-1, 35);
    for (int q = 0; q < 300; ++q) {
      const double x = px(rng), y = py(rng);
      const int rad = radius(rng);
      const int got = m.matcher.gatherCandidates(x, y, rad);
      ASSERT_EQ(got, plain.gatherCandidates(x, y, rad)) << x << " " << y << " " << rad;
      for (int i = 0; i < got; ++i) ASSERT_EQ(m.matcher.candidate(i), plain.candidate(i)) << i;
    }
  }
}

TEST(SearchFeatureMap, CandidateRules) {
  // All scene features sit in cell (20, 20); cell lists run in reverse list order.
  HandMade m;
  const int r = m.refRows.add(10, 10, 2.0f, 1.0f, {{0, 0.5f}});
  // 0: far in descriptor space (d = 0.09 > 0.0625): ignored although it is the only match.
  m.sceneRows.add(20.5f, 20.5f, 2.0f, 1.0f, {{0, 0.8f}});
  m.refRows.attach(&m.ref);
  m.sceneRows.attach(&m.scene, 64, 64);
  m.matcher.ref = &m.ref;
  m.matcher.scene = &m.scene;
  m.matcher.buildFeatureMap();
  double best;
  EXPECT_EQ(m.matcher.searchFeatureMap(m.refRows.row(r), 20, 20, 30, 1.0, kPi / 4, 2.0, 0.5, &best),
            nullptr);
  EXPECT_EQ(best, 1e8);

  // Orientation, scale and the best/second rule, one table row per scene list.
  const struct {
    float orientation, scale, value;  // of the one close scene feature
    float otherValue;                 // of an inconsistent (orientation + 2) close feature
    bool found;
  } cases[] = {
      {1.0f + 0.7f, 2.0f, 0.52f, 0.0f, true},                   // within π/4
      {1.0f + 0.8f, 2.0f, 0.52f, 0.0f, false},                  // beyond π/4
      {1.0f - 2 * (float)kPi + 0.1f, 2.0f, 0.52f, 0.0f, true},  // wraps into (−π, π]
      {1.0f, 2.9f, 0.52f, 0.0f, true},                          // scale within ±50%
      {1.0f, 3.1f, 0.52f, 0.0f, false},
      {1.0f, 0.9f, 0.52f, 0.0f, false},
      // An inconsistent candidate still counts as second best (it is evaluated first, being
      // the head of the cell): 0.0004 < 0.6 · 0.0009 holds, 0.0004 < 0.6 · 0.0004 does not.
      {1.0f, 2.0f, 0.52f, 0.53f, true},
      {1.0f, 2.0f, 0.52f, 0.48f, false},
  };
  for (const auto& c : cases) {
    HandMade k;
    k.refRows.add(10, 10, 2.0f, 1.0f, {{0, 0.5f}});
    k.sceneRows.add(20.5f, 20.5f, c.scale, c.orientation, {{0, c.value}});
    if (c.otherValue != 0.0f) k.sceneRows.add(20.5f, 20.5f, 2.0f, 3.0f, {{0, c.otherValue}});
    k.refRows.attach(&k.ref);
    k.sceneRows.attach(&k.scene, 64, 64);
    k.matcher.ref = &k.ref;
    k.matcher.scene = &k.scene;
    k.matcher.buildFeatureMap();
    const float* f =
        k.matcher.searchFeatureMap(k.refRows.row(0), 20, 20, 30, 1.0, kPi / 4, 2.0, 0.5, &best);
    EXPECT_EQ(f != nullptr, c.found) << c.orientation << " " << c.scale << " " << c.otherValue;
  }

  // The walk stops at 30 candidates: 30 decoys in the centre cell hide a match one ring out,
  // 29 do not.
  for (int decoys : {29, 30}) {
    HandMade w;
    w.refRows.add(10, 10, 2.0f, 1.0f, {{0, 0.5f}});
    w.sceneRows.add(19.5f, 19.5f, 2.0f, 1.0f, {{0, 0.5f}});
    for (int i = 0; i < decoys; ++i) w.sceneRows.add(20.5f, 20.5f, 2.0f, 1.0f, {{1, 1.0f}});
    w.refRows.attach(&w.ref);
    w.sceneRows.attach(&w.scene, 64, 64);
    w.matcher.ref = &w.ref;
    w.matcher.scene = &w.scene;
    w.matcher.buildFeatureMap();
    const float* f = w.matcher.searchFeatureMap(w.refRows.row(0), 20, 20, 30, 0, 0, 0, 0, &best);
    EXPECT_EQ(f != nullptr, decoys == 29);
    EXPECT_EQ(best, decoys == 29 ? 0.0 : 1e8);
  }
}

}  // namespace
