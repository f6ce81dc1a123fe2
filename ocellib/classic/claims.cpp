// Claims on scene features: the links between reference and scene features that the matching
// stages make and break, and the rule that settles two reference features wanting the same
// scene feature.
#include "classic/sift_matcher.h"
#include "match/matcher_internal.h"
#include "sift/siftpp.h"

using match_internal::follow;
using match_internal::indexOf;
using match_internal::rowOf;

void SIFTMatcher::clearLinks() {
  for (int32_t i = 0; i < ref->features.height; ++i) clearFeatureLink(rowOf(ref, i), FEATURE_MATCH);
  for (int32_t i = 0; i < scene->features.height; ++i) {
    clearFeatureLink(rowOf(scene, i), FEATURE_MATCH);
  }
}

void SIFTMatcher::linkPair(float* r, float* s) {
  setFeatureLink(r, FEATURE_MATCH, indexOf(scene, s));
  setFeatureLink(s, FEATURE_MATCH, indexOf(ref, r));
}

void SIFTMatcher::breakLink(float* r) {
  float* s = follow(scene, r, FEATURE_MATCH);
  if (s != nullptr) clearFeatureLink(s, FEATURE_MATCH);
  clearFeatureLink(r, FEATURE_MATCH);
}

SIFTMatcher::Claim SIFTMatcher::claim(const float* s, double d, bool keptDistances) {
  float* owner = follow(ref, s, FEATURE_MATCH);
  if (owner == nullptr) return Claim::kFree;
  const double held = keptDistances ? linkDistance_[indexOf(ref, owner)] : distance(owner, s);
  if (held <= d) return Claim::kLost;
  breakLink(owner);
  return Claim::kTaken;
}
