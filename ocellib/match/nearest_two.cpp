// The nearest-two kernel of the initial matching, in a plain form (one distance at a time) and
// vector forms (AVX-512, AVX2, generic vectors) chosen at run time; every form gives the same
// distances bit for bit.
#include "match/nearest_two.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>


namespace match_internal {
namespace {

// Initial matching kernel: the nearest and second-nearest scene feature of each reference
// feature. Scene descriptors are packed eight features per 32-byte group, element-major, so that
// one pass of the loop over the 128 elements advances the sums of 32 scene features at once.
// Each feature keeps its own double accumulator, summed in index order, so every distance is
// bit for bit the one of descriptorDistance().

typedef float V8f __attribute__((vector_size(32)));
typedef double V8d __attribute__((vector_size(64)));

constexpr int kLanes = 8;
constexpr int kGroups = 4;  // groups of kLanes features per pass
constexpr int kBlock = kLanes * kGroups;

// Packs the scene descriptors: block b, element i, group g holds features b*32 + g*8 + 0..7.
std::vector<float> packScene(const SIFTpp* scene, int32_t nScene) {
  const int32_t nBlocks = (nScene + kBlock - 1) / kBlock;
  std::vector<float> packed(static_cast<size_t>(nBlocks) * kDescriptorLength * kBlock, 0.0f);
  for (int32_t s = 0; s < nScene; ++s) {
    const float* d = rowOf(scene, s) + FEATURE_DESCRIPTOR;
    float* block = packed.data() + static_cast<size_t>(s / kBlock) * kDescriptorLength * kBlock;
    const int lane = s % kBlock;
    for (int i = 0; i < kDescriptorLength; ++i) block[i * kBlock + lane] = d[i];
  }
  return packed;
}

// Best and second best in scene order, in single precision, over the distances of one block.
inline void updateNearest(const double* d, int32_t first, int count, NearestTwo* nn) {
  for (int j = 0; j < count; ++j) {
    const float v = static_cast<float>(d[j]);
    if (v < nn->best) {
      nn->second = nn->best;
      nn->best = v;
      nn->index = first + j;
    } else if (v < nn->second) {
      nn->second = v;
    }
  }
}

// R reference features at a time against blocks of kBlock scene features; the accumulators
// are named values so that they stay in registers.
template <int R>
inline __attribute__((always_inline)) void nearestKernel(const SIFTpp* ref, int32_t r0,
                                                         const float* packed, int32_t nScene,
                                                         NearestTwo* out, double* table) {
  const int32_t nBlocks = (nScene + kBlock - 1) / kBlock;
  const float* rd[R];
  NearestTwo nn[R];
  for (int k = 0; k < R; ++k) rd[k] = rowOf(ref, r0 + k) + FEATURE_DESCRIPTOR;
  for (int32_t b = 0; b < nBlocks; ++b) {
    const float* block = packed + static_cast<size_t>(b) * kDescriptorLength * kBlock;
    V8d acc[R][kGroups];
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
#pragma GCC unroll 8
      for (int g = 0; g < kGroups; ++g) acc[k][g] = V8d{};
    }
    for (int i = 0; i < kDescriptorLength; ++i) {
      V8f s[kGroups];
#pragma GCC unroll 8
      for (int g = 0; g < kGroups; ++g) {
        std::memcpy(&s[g], block + i * kBlock + g * kLanes, sizeof(V8f));
      }
#pragma GCC unroll 8
      for (int k = 0; k < R; ++k) {
        V8f ri;
        for (int l = 0; l < kLanes; ++l) ri[l] = rd[k][i];
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) {
          const V8d diff = __builtin_convertvector(ri - s[g], V8d);
          acc[k][g] += diff * diff;
        }
      }
    }
    const int32_t first = b * kBlock;
    const int count = std::min<int32_t>(kBlock, nScene - first);
    for (int k = 0; k < R; ++k) {
      double d[kBlock];
      std::memcpy(d, acc[k], sizeof d);
      updateNearest(d, first, count, &nn[k]);
      if (table) {
        std::memcpy(table + static_cast<size_t>(r0 + k) * nScene + first, d,
                    count * sizeof(double));
      }
    }
  }
  for (int k = 0; k < R; ++k) out[r0 + k] = nn[k];
}

// AVX-512: R references per pass against 32 scene features, as four 8-float differences each
// widened into 8 doubles. Lane order and operations are those of nearestKernel.
template <int R>
__attribute__((target("avx512f"), always_inline)) inline void nearestKernelAvx512(
    const SIFTpp* ref, int32_t r0, const float* packed, int32_t nScene, NearestTwo* out,
    double* table) {
  static_assert(kBlock == 32, "the AVX-512 kernel covers 32 features per block");
  const int32_t nBlocks = (nScene + kBlock - 1) / kBlock;
  const float* rd[R];
  NearestTwo nn[R];
  for (int k = 0; k < R; ++k) rd[k] = rowOf(ref, r0 + k) + FEATURE_DESCRIPTOR;
  for (int32_t b = 0; b < nBlocks; ++b) {
    const float* block = packed + static_cast<size_t>(b) * kDescriptorLength * kBlock;
    __m512d acc[R][4];
#pragma GCC unroll 8
    for (int k = 0; k < R; ++k) {
      for (int g = 0; g < 4; ++g) acc[k][g] = _mm512_setzero_pd();
    }
    for (int i = 0; i < kDescriptorLength; ++i) {
      __m256 s[4];
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) s[g] = _mm256_loadu_ps(block + i * kBlock + g * kLanes);
#pragma GCC unroll 8
      for (int k = 0; k < R; ++k) {
        const __m256 r = _mm256_set1_ps(rd[k][i]);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
          // The zero-masked form with a full mask: the plain one starts from an undefined
          // register that the compiler reports as uninitialised.
          const __m512d d = _mm512_maskz_cvtps_pd(0xff, _mm256_sub_ps(r, s[g]));
          acc[k][g] = _mm512_add_pd(acc[k][g], _mm512_mul_pd(d, d));
        }
      }
    }
    const int32_t first = b * kBlock;
    const int count = std::min<int32_t>(kBlock, nScene - first);
    for (int k = 0; k < R; ++k) {
      double dist[kBlock];
      for (int g = 0; g < 4; ++g) _mm512_storeu_pd(dist + 8 * g, acc[k][g]);
      updateNearest(dist, first, count, &nn[k]);
      if (table) {
        std::memcpy(table + static_cast<size_t>(r0 + k) * nScene + first, dist,
                    count * sizeof(double));
      }
    }
  }
  for (int k = 0; k < R; ++k) out[r0 + k] = nn[k];
}

__attribute__((target("avx512f"))) void nearestRangeAvx512(const SIFTpp* ref, int32_t begin,
                                                           int32_t end, const float* packed,
                                                           int32_t nScene, NearestTwo* out,
                                                           double* table) {
  int32_t r = begin;
  for (; r + 4 <= end; r += 4) nearestKernelAvx512<4>(ref, r, packed, nScene, out, table);
  for (; r < end; ++r) nearestKernelAvx512<1>(ref, r, packed, nScene, out, table);
}

__attribute__((target("avx2"))) void nearestRangeAvx2(const SIFTpp* ref, int32_t begin, int32_t end,
                                                      const float* packed, int32_t nScene,
                                                      NearestTwo* out, double* table) {
  for (int32_t r = begin; r < end; ++r) nearestKernel<1>(ref, r, packed, nScene, out, table);
}

void nearestRangeGeneric(const SIFTpp* ref, int32_t begin, int32_t end, const float* packed,
                         int32_t nScene, NearestTwo* out, double* table) {
  for (int32_t r = begin; r < end; ++r) nearestKernel<1>(ref, r, packed, nScene, out, table);
}

int supportedKernelLevel() {
  static const int level = __builtin_cpu_supports("avx512f") ? 2
                           : __builtin_cpu_supports("avx2")  ? 1
                                                             : 0;
  return level;
}

std::atomic<int> kernelLevel{-1};  // −1: the widest the processor supports

// Every variant computes the same IEEE operations in the same order; only the width differs.
void nearestRange(const SIFTpp* ref, int32_t begin, int32_t end, const float* packed,
                  int32_t nScene, NearestTwo* out, double* table) {
  const int pinned = kernelLevel.load(std::memory_order_relaxed);
  const int level = pinned >= 0 ? pinned : supportedKernelLevel();
  if (level == 2) {
    nearestRangeAvx512(ref, begin, end, packed, nScene, out, table);
  } else if (level == 1) {
    nearestRangeAvx2(ref, begin, end, packed, nScene, out, table);
  } else {
    nearestRangeGeneric(ref, begin, end, packed, nScene, out, table);
  }
}

// Work below this many distances is not worth a second thread.
constexpr int64_t kParallelThreshold = 20000;

}  // namespace

void nearestAll(const SIFTpp* ref, const SIFTpp* scene, bool plain, int threads,
                std::vector<NearestTwo>* out, double* table) {
  const int32_t nRef = ref->features.height;
  const int32_t nScene = scene->features.height;
  out->assign(nRef, NearestTwo());
  if (plain) {
    for (int32_t r = 0; r < nRef; ++r) {
      for (int32_t j = 0; j < nScene; ++j) {
        const double d = descriptorDistance(rowOf(ref, r), rowOf(scene, j));
        updateNearest(&d, j, 1, &(*out)[r]);
      }
    }
    return;
  }
  const std::vector<float> packed = packScene(scene, nScene);
  const int64_t work = static_cast<int64_t>(nRef) * nScene;
  if (work < kParallelThreshold || nRef < 2 || threads == 1 ||
      std::thread::hardware_concurrency() < 2) {
    nearestRange(ref, 0, nRef, packed.data(), nScene, out->data(), table);
    return;
  }
  // Reference features are independent here; the claims between them are settled afterwards
  // in list order by the caller.
  const int32_t half = nRef / 2;
  std::thread worker;
  try {
    worker = std::thread(nearestRange, ref, half, nRef, packed.data(), nScene, out->data(), table);
  } catch (...) {
    nearestRange(ref, 0, nRef, packed.data(), nScene, out->data(), table);
    return;
  }
  nearestRange(ref, 0, half, packed.data(), nScene, out->data(), table);
  worker.join();
}

}  // namespace match_internal

using match_internal::kDescriptorLength;

int selectDistanceKernel(int level) {
  const int widest = match_internal::supportedKernelLevel();
  if (level < 0 || level > widest) level = -1;
  match_internal::kernelLevel.store(level, std::memory_order_relaxed);
  return level >= 0 ? level : widest;
}

double descriptorDistance(const float* a, const float* b) {
  double sum = 0.0;
  const float* da = a + FEATURE_DESCRIPTOR;
  const float* db = b + FEATURE_DESCRIPTOR;
  for (int i = 0; i < kDescriptorLength; ++i) {
    const double d = static_cast<double>(da[i] - db[i]);
    sum += d * d;
  }
  return sum;
}

bool nearestTwo(const SIFTpp* ref, const SIFTpp* scene, int threads, bool plain,
                std::vector<NearestMatch>* out) {
  out->clear();
  if (!match_internal::hasFeatures(ref) || !match_internal::hasFeatures(scene)) return false;
  std::vector<match_internal::NearestTwo> nearest;
  match_internal::nearestAll(ref, scene, plain, threads, &nearest, nullptr);
  out->resize(nearest.size());
  for (size_t i = 0; i < nearest.size(); ++i) {
    (*out)[i].scene = nearest[i].index;
    (*out)[i].best = nearest[i].best;
    (*out)[i].second = nearest[i].second;
  }
  return true;
}
