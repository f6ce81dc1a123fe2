// The optimised gradient kernels against the plain one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sift/siftpp_core_internal.h"
#include "sift/test_images.h"

namespace {

// Spans of every remainder modulo eight, narrower and wider than one block of eight, from the
// left border and from inside the row, on the AVX2 kernels (with the vector atan2 where it holds)
// and on the scalar ones of processors without AVX2.
TEST(Gradients, OptimisedKernelsEqualThePlainOne) {
  const int w = 77, h = 9;
  const std::vector<float> level = sift_test::texturedImage(w, h, 31);
  const struct {
    int x0, x1;
  } spans[] = {{1, 2}, {1, 8}, {1, 9}, {1, 17}, {5, 13}, {3, 30}, {9, 76}, {1, 76}};
  for (bool avx2 : {true, false}) {
    sift_internal::setAvx2Kernels(avx2);
    for (const auto& s : spans) {
      std::vector<float> plain(2 * w * h, -1.0f), fast(2 * w * h, -1.0f);
      sift_internal::gradientKernel(level.data(), plain.data(), w, 1, h - 1, s.x0, s.x1);
      sift_internal::gradientKernelFast(level.data(), fast.data(), w, 1, h - 1, s.x0, s.x1);
      EXPECT_EQ(0, std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(float)))
          << "columns " << s.x0 << " ... " << s.x1 - 1 << ", AVX2 " << avx2;
    }
  }
  sift_internal::setAvx2Kernels(true);
}

}  // namespace
