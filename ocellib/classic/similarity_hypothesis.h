// The classic matcher's best similarity hypothesis as plain values, for an estimator that grows
// its own hypotheses: the matcher runs inside the call and keeps nothing.
#pragma once

#include <cstdint>
#include <vector>

class SIFTpp;

struct SimilarityHypothesis {
  // The final pairs of the match, as rows of the reference and of the scene list.
  struct Pair {
    int32_t ref = -1;
    int32_t scene = -1;
  };
  std::vector<Pair> pairs;
  // The fitted transform about the centre of the reference region: p' = c + A·(p − c) + b.
  // All zero when the matcher fitted none.
  double A[4] = {0.0, 0.0, 0.0, 0.0};
  double b[2] = {0.0, 0.0};
};

// Runs the classic matching of ref against scene (`threads` as SIFTMatcher::threads) and returns
// its pairs and transform. The matcher writes its scratch slots (ratio, match, next) into both
// lists' feature rows; nothing else is kept.
SimilarityHypothesis similarityHypothesis(SIFTpp* ref, SIFTpp* scene, int threads);
