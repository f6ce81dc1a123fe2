// The vector kernels and the two threads of the initial matching against the plain algorithm.
#include "match/nearest_two.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classic/matcher_test_fixtures.h"
#include "classic/sift_matcher.h"
#include "sift/siftpp.h"

namespace {

using match_test::copyFeatures;
using match_test::RealFeatures;

// The straightforward algorithm: one distance at a time, one thread, claims as they come.
int straightforwardInitial(SIFTpp* ref, SIFTpp* scene, int minCount, double maxRatio,
                           std::vector<std::pair<float*, float*>>* pairs) {
  const int nRef = ref->featureCount(), nScene = scene->featureCount();
  // The squared Euclidean distance over the 128 descriptor entries is summed in double and
  // narrowed to float by the caller.
  auto dist = [](const float* a, const float* b) {
    double sum = 0.0;
    for (int i = 0; i < 128; ++i) {
      const double d = a[FEATURE_DESCRIPTOR + i] - b[FEATURE_DESCRIPTOR + i];
      sum += d * d;
    }
    return sum;
  };
  // cnt is a histogram of accepted ratios in tenths. Ratios are below 1, so the bins used are 0 to
  // 9.
  int cnt[10] = {0};
  // Links from earlier runs are cleared on both sides, so claims start empty.
  for (int i = 0; i < nRef; ++i) clearFeatureLink(ref->feature(i), FEATURE_MATCH);
  for (int i = 0; i < nScene; ++i) clearFeatureLink(scene->feature(i), FEATURE_MATCH);
  for (int i = 0; i < nRef; ++i) {
    float* r = ref->feature(i);
    // best and second start at 1000000. With a single scene feature, the ratio is therefore best /
    // 1000000.
    float best = 1000000.0f, second = 1000000.0f;
    int bestIndex = -1;
    for (int j = 0; j < nScene; ++j) {
      const float d = static_cast<float>(dist(r, scene->feature(j)));
      if (d < best) {
        second = best;
        best = d;
        bestIndex = j;
      } else if (d < second) {
        second = d;
      }
    }
    const float ratio = best / second;
    int cand = (bestIndex >= 0 && ratio < 1.0f && ratio < maxRatio) ? bestIndex : -1;
    if (cand >= 0) {
      float* s = scene->feature(cand);
      // If the scene feature already belongs to an earlier reference feature, the closer one keeps
      // it. An equal distance keeps the earlier owner. A displaced owner is unlinked and is not
      // matched again.
      const int owner = featureLink(s, FEATURE_MATCH);
      if (owner >= 0) {
        if (dist(ref->feature(owner), s) <= best) {
          cand = -1;
        } else {
          clearFeatureLink(ref->feature(owner), FEATURE_MATCH);
          clearFeatureLink(s, FEATURE_MATCH);
        }
      }
    }
    if (cand >= 0) {
      setFeatureLink(r, FEATURE_MATCH, cand);
      setFeatureLink(scene->feature(cand), FEATURE_MATCH, i);
      r[FEATURE_RATIO] = ratio;
      // The ratio is truncated to its tenth: 0.37 goes to bin 3.
      cnt[static_cast<int>(ratio * 10.0)]++;
    }
  }
  double thr = -1;
  // The threshold is the smallest tenth whose cumulative count exceeds minCount. For example, with
  // minCount 10 and bins 0 to 2 holding 4, 5 and 3, the sum passes 10 at k = 2, so thr = 0.3. Bin
  // 9 is never summed.
  for (int k = 0, sum = 0; k <= 8; ++k) {
    sum += cnt[k];
    if (sum > minCount) {
      thr = (k + 1) / 10.0;
      break;
    }
  }
  // When no tenth up to 0.9 passes, the result is 0 with pairs untouched and the links from the
  // loop still set.
  if (thr < 0) return 0;
  pairs->clear();
  for (int i = 0; i < nRef; ++i) {
    float* r = ref->feature(i);
    const int s = featureLink(r, FEATURE_MATCH);
    if (s < 0) continue;
    // Pairs below the threshold are kept in reference order. Those at or above it are unlinked on
    // both sides.
    if (r[FEATURE_RATIO] < thr) {
      pairs->emplace_back(r, scene->feature(s));
    } else {
      clearFeatureLink(r, FEATURE_MATCH);
      clearFeatureLink(scene->feature(s), FEATURE_MATCH);
    }
  }
  return static_cast<int>(pairs->size());
}

// Both runs must agree on the pair count, on each pair's row position and on every float of both
// feature lists.
TEST_F(RealFeatures, BatchedParallelInitialMatchingEqualsTheStraightforwardOne) {
  // Reference and scene roles both ways round, and the scene against itself (many ties).
  const std::pair<SIFTpp*, SIFTpp*> cases[] = {
      {reference_, rotated_}, {rotated_, reference_}, {rotated_, rotated_}};
  for (int level : {0, 1, 2})
    for (const auto& c : cases) {
      SCOPED_TRACE("distance kernel " + std::to_string(SIFTMatcher::selectDistanceKernel(level)));
      std::vector<float> refA, sceneA, refB, sceneB;
      SIFTpp ra, sa, rb, sb;
      // Each run gets its own copies, because matching writes links and ratios into the rows it is
      // given.
      copyFeatures(*c.first, &ra, &refA);
      copyFeatures(*c.second, &sa, &sceneA);
      copyFeatures(*c.first, &rb, &refB);
      copyFeatures(*c.second, &sb, &sceneB);
      // The product of the two feature counts must exceed 20000, or the parallel path would not be
      // exercised.
      ASSERT_GT(static_cast<long>(ra.featureCount()) * sa.featureCount(), 20000)
          << "too small to exercise the second thread";

      SIFTMatcher matcher;
      matcher.ref = &ra;
      matcher.scene = &sa;
      const int got = matcher.matchInitial(10, 0.9);
      std::vector<std::pair<float*, float*>> expectedPairs;
      const int expected = straightforwardInitial(&rb, &sb, 10, 0.9, &expectedPairs);

      ASSERT_EQ(got, expected);
      for (int i = 0; i < got; ++i) {
        // The two runs use different buffers, so rows are compared by their offset from each
        // buffer's start.
        EXPECT_EQ(matcher.pairs[i].ref - refA.data(), expectedPairs[i].first - refB.data());
        EXPECT_EQ(matcher.pairs[i].scene - sceneA.data(), expectedPairs[i].second - sceneB.data());
      }
      // Scratch fields (ratio and links) bit for bit.
      EXPECT_EQ(0, std::memcmp(refA.data(), refB.data(), refA.size() * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(sceneA.data(), sceneB.data(), sceneA.size() * sizeof(float)));
    }
  SIFTMatcher::selectDistanceKernel(-1);
}

}  // namespace
