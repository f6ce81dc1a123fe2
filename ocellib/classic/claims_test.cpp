// The claim rule: which of two reference features keeps a scene feature both want.
#include <gtest/gtest.h>

#include <initializer_list>

#include "classic/matcher_test_fixtures.h"
#include "classic/sift_matcher.h"
#include "sift/siftpp.h"

namespace {

using match_test::addDesignedMatch;
using match_test::Desc;
using match_test::HandMade;

TEST(MatchInitial, ContestedSceneFeatureTieRule) {
  // Two reference features (after 11 fillers) want the all-zero scene feature Z. Their squared
  // distances to it are built from one or two descriptor values.
  const struct {
    std::initializer_list<Desc> earlier, later;
    bool earlierKeeps;
  } cases[] = {
      {{{0, 0.25f}}, {{0, 0.3f}}, true},   // earlier closer
      {{{0, 0.3f}}, {{0, 0.25f}}, false},  // later closer: the earlier link is broken
      {{{0, 0.25f}}, {{1, 0.25f}}, true},  // equal (0.0625, exact in single): the earlier keeps it
      // Equal in double (0.3f² = 0.0900000071525573...), but the later best rounds below that
      // in single precision, so the later one takes the scene feature.
      {{{0, 0.3f}}, {{1, 0.3f}}, false},
      // Exact doubles: later 0.11838064945166571 < earlier 0.11838064945166948, but the later
      // best is compared in single precision (0.11838065087795258), so the earlier keeps it.
      {{{0, 0.344064891f}}, {{0, 0.344064862f}, {1, 0.00014320566f}}, true},
  };
  for (const auto& c : cases) {
    HandMade m;
    for (int i = 0; i < 11; ++i) addDesignedMatch(&m, 10 + i, 0.05f);
    const int earlier = m.refRows.add(0, 5, 1, 0, c.earlier);
    const int later = m.refRows.add(0, 6, 1, 0, c.later);
    const int zero = m.sceneRows.add(0, 5, 1, 0, {});
    m.sceneRows.add(0, 6, 1, 0, {{100, 2.0f}});  // a distant second best for both
    m.attach();
    ASSERT_EQ(SIFTMatcher::distance(m.refRows.row(earlier), m.sceneRows.row(zero)) ==
                  SIFTMatcher::distance(m.refRows.row(later), m.sceneRows.row(zero)),
              &c == &cases[2] || &c == &cases[3]);
    EXPECT_EQ(m.matcher.matchInitial(10, 0.9), 12);
    const int winner = c.earlierKeeps ? earlier : later;
    const int loser = c.earlierKeeps ? later : earlier;
    EXPECT_EQ(m.partnerOf(winner), zero);
    EXPECT_EQ(m.partnerOf(loser), -1);
    EXPECT_EQ(featureLink(m.sceneRows.row(zero), FEATURE_MATCH), winner);
  }
}

}  // namespace
