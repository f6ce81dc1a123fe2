// SIFTppCore's frame: construction, the block that holds the octaves, the accessors and the
// choice of kernels. The stages have a file each, with their plain form (straightforward, one
// thread) and their fast form side by side: scale_space.cpp, detection.cpp, gradients.cpp and
// descriptors.cpp. Every fast form computes exactly the values of its plain counterpart: the same
// operations on the same operands in the same order for each output value. Speed comes only from
// doing independent values at once (vectors across pixels, threads across rows and keypoints)
// and from skipping work whose result is never used.
#include "sift/siftpp_core.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sift/siftpp_core_internal.h"

namespace sift_internal {

namespace {

bool haveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kHaveAvx2 = haveAvx2();

const size_t kHugePage = size_t(2) << 20;

}  // namespace

bool useAvx2 = kHaveAvx2;

bool setAvx2Kernels(bool on) {
  useAvx2 = on && kHaveAvx2;
  return useAvx2;
}

// A fresh 60 MB scale space would otherwise cost some 15000 page faults per extraction.
void* allocArena(size_t bytes) {
  if (bytes < kHugePage) return malloc(std::max<size_t>(bytes, 1));
  const size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, mapped, MADV_HUGEPAGE);
  return p;
}

void freeArena(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kHugePage) {
    free(p);
    return;
  }
  munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

}  // namespace sift_internal

using sift_internal::freeArena;
using sift_internal::planeFloats;

SIFTppCore::SIFTppCore(const float* pixels, int width, int height, float sigman, float sigma0,
                       int O, int S, int omin, int smin, int smax, bool verbose,
                       bool straightforward, int threads, SIFTppWorkspace* workspace)
    : width_(width),
      height_(height),
      sigman_(sigman),
      sigma0_(sigma0),
      O_(O),
      S_(S),
      omin_(omin),
      smin_(smin),
      smax_(smax),
      verbose_(verbose),
      straightforward_(straightforward),
      workspace_(workspace) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads_ = std::max(1, std::min(threads, 64));
  if (verbose_) {
    printf("[sift] (%d x %d)  sigman=%g  sigma0=%g  nOctaves=%d (%d)  nLevels=%d (%d,%d)\n", width_,
           height_, sigman_, sigma0_, O_, omin_, S_, smin_, smax_);
  }
  // Nothing to build for an empty image or a degenerate level range.
  if (!pixels || width_ <= 0 || height_ <= 0 || S_ <= 0 || smax_ - smin_ < 3) O_ = 0;
  if (O_ < 0) O_ = 0;
  buildScaleSpace(pixels);
}

SIFTppCore::~SIFTppCore() {
  if (!workspace_) freeArena(arena_, arenaBytes_);
}

SIFTppWorkspace::SIFTppWorkspace() = default;
SIFTppWorkspace::~SIFTppWorkspace() { release(); }

void SIFTppWorkspace::release() {
  freeArena(arena, bytes);
  arena = nullptr;
  bytes = 0;
}

int SIFTppCore::octaveWidth(int o) const { return o >= 0 ? (width_ >> o) : (width_ << -o); }
int SIFTppCore::octaveHeight(int o) const { return o >= 0 ? (height_ >> o) : (height_ << -o); }
float SIFTppCore::samplingPeriod(int o) const { return std::ldexp(1.0f, o); }

float* SIFTppCore::level(int o, int s) const {
  return octaves_[o - omin_] +
         static_cast<size_t>(s - smin_) * planeFloats(octaveWidth(o), octaveHeight(o));
}

float SIFTppCore::sigmaOf(int o, float s) const {
  return sigma0_ * std::pow(2.0f, static_cast<float>(o) + s / static_cast<float>(S_));
}

float SIFTppCore::levelStep(int s) const {
  return dsigma0_ * std::pow(sigmak_, static_cast<float>(s));
}
