#include "estimator/estimator.h"

const char* estimatorName(Estimator estimator) {
  return estimator == Estimator::Robust ? "robust" : "classic";
}

bool parseEstimator(const std::string& text, Estimator* out) {
  if (text == "classic") {
    *out = Estimator::Classic;
  } else if (text == "robust") {
    *out = Estimator::Robust;
  } else {
    return false;
  }
  return true;
}
