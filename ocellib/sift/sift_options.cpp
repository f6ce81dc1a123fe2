/*
 * Checks a SiftOptions record against SiftLimits, field by field, and returns a message for the
 * first field out of range; the two local helpers print the value and the bounds with %g.
 */
#include "sift/sift_options.h"

#include <cstdio>

namespace {

std::string bad(const char* field, double value, const char* rule) {
  char text[40];
  snprintf(text, sizeof text, "%g", value);
  return std::string(field) + " = " + text + " (" + rule + ")";
}

std::string within(double lo, double hi) {
  char text[64];
  snprintf(text, sizeof text, "must be within %g..%g", lo, hi);
  return text;
}

}  // namespace

std::string SiftOptions::validate() const {
  using L = SiftLimits;
  if (nOctaves < L::kMinOctaves || nOctaves > L::kMaxOctaves)
    return bad("nOctaves", nOctaves, within(L::kMinOctaves, L::kMaxOctaves).c_str());
  if (nLevels < L::kMinLevels || nLevels > L::kMaxLevels)
    return bad("nLevels", nLevels, within(L::kMinLevels, L::kMaxLevels).c_str());
  // The test is negated so that a NaN sigma, which fails every comparison, is rejected; the same
  // holds for ethreshold below.
  if (!(sigma > 0.0f && sigma <= L::kMaxSigma)) {
    char rule[48];
    snprintf(rule, sizeof rule, "must be above 0 and at most %g", L::kMaxSigma);
    return bad("sigma", sigma, rule);
  }
  if (!(ethreshold >= L::kMinEdge && ethreshold <= L::kMaxEdge))
    return bad("ethreshold", ethreshold, within(L::kMinEdge, L::kMaxEdge).c_str());
  return std::string();
}
