// The SIFT extraction parameters of one camera, with the one table of their usable ranges that
// the records, the component's parameters and the command-line tools all check against.
#pragma once

#include <cstdint>
#include <string>

// The usable range of each parameter. An octave count beyond what any image halves into, more
// levels than the scale space is built for, or a smoothing or edge ratio outside these, only
// cost memory and time or leave no features.
struct SiftLimits {
  static constexpr int32_t kMinOctaves = -1;  // -1: the image doubled first
  static constexpr int32_t kMaxOctaves = 16;
  static constexpr int32_t kMinLevels = 1;
  static constexpr int32_t kMaxLevels = 8;
  static constexpr float kMaxSigma = 5.0f;  // and above 0
  static constexpr float kMinEdge = 1.0f;
  static constexpr float kMaxEdge = 100.0f;
};

struct SiftOptions {
  int32_t nOctaves = -1;  // < 0: the image doubled first; 0: automatic count; n: n octaves
  int32_t nLevels = 3;
  float sigma = 0.5f;
  float ethreshold = 10.0f;

  // Empty when usable; otherwise one phrase naming the first bad field, e.g.
  // "nLevels = 0 (must be within 1..8)".
  std::string validate() const;
  bool operator==(const SiftOptions& o) const {
    return nOctaves == o.nOctaves && nLevels == o.nLevels && sigma == o.sigma &&
           ethreshold == o.ethreshold;
  }
  bool operator!=(const SiftOptions& o) const { return !(*this == o); }
};
