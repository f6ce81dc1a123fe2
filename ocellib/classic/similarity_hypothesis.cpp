/*
 * Runs one SIFTMatcher over two feature lists, converts its pair pointers into row indices of each
 * list, and copies the fitted A and b.
 */
#include "classic/similarity_hypothesis.h"

#include <algorithm>

#include "classic/sift_matcher.h"
#include "sift/siftpp.h"

SimilarityHypothesis similarityHypothesis(SIFTpp* ref, SIFTpp* scene, int threads) {
  SimilarityHypothesis out;
  SIFTMatcher matcher;
  matcher.threads = threads;
  matcher.match(ref, scene);
  // A failed homography leaves matchCount at -1: no pairs.
  const int32_t count =
      std::min<int32_t>(matcher.matchCount, static_cast<int32_t>(matcher.pairs.size()));
  const float* refRows = ref->feature(0);
  const float* sceneRows = scene->feature(0);
  for (int32_t k = 0; k < count; ++k) {
    const MatchPair& p = matcher.pairs[k];
    if (p.ref == nullptr || p.scene == nullptr) continue;
    SimilarityHypothesis::Pair pair;
    // Pointer difference over FEATURE_SIZE gives the row. For example, a pointer 3·FEATURE_SIZE
    // floats past row 0 is row 3.
    pair.ref = static_cast<int32_t>((p.ref - refRows) / FEATURE_SIZE);
    pair.scene = static_cast<int32_t>((p.scene - sceneRows) / FEATURE_SIZE);
    out.pairs.push_back(pair);
  }
  std::copy(matcher.xform.A, matcher.xform.A + 4, out.A);
  std::copy(matcher.xform.b, matcher.xform.b + 2, out.b);
  return out;
}
