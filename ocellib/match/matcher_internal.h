// Small helpers shared by the matcher's stages (nearest-two kernel, feature grid, claims and the
// matching stages). Internal to ocellib/match.
#pragma once

#include <cstdint>

#include "sift/siftpp.h"

namespace match_internal {

constexpr double kPi = 3.141592653589793;
constexpr int kDescriptorLength = 128;

// Squared distance bound of the guided search: candidates beyond it are never taken.
constexpr double kGuidedBound = 0.0625;

inline bool hasFeatures(const SIFTpp* p) {
  return p != nullptr && p->features.data != nullptr && p->features.height > 0 &&
         p->features.width == FEATURE_SIZE;
}

inline float* rowOf(const SIFTpp* list, int32_t i) { return list->feature(i); }

inline int32_t indexOf(const SIFTpp* list, const float* f) {
  return static_cast<int32_t>((f - reinterpret_cast<const float*>(list->features.data)) /
                              FEATURE_SIZE);
}

// Follows a link slot of `f` into `list`; null when the slot holds no link (or a stale one that
// points outside the list).
inline float* follow(const SIFTpp* list, const float* f, int slot) {
  const int32_t i = featureLink(f, slot);
  if (i < 0 || i >= list->features.height) return nullptr;
  return rowOf(list, i);
}

// Truncation toward zero of a coordinate; false for values no image can contain (including
// non-numbers), whose conversion to an integer would be undefined.
inline bool truncCoordinate(double v, int64_t* out) {
  if (!(v > -1e9 && v < 1e9)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

}  // namespace match_internal
