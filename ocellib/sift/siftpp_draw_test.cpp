#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sift/siftpp.h"

namespace {

int countColour(const PXT::Image& img, int r, int g, int b) {
  int n = 0;
  for (int i = 0; i < img.width * img.height; ++i) {
    const uint8_t* p = img.data + i * 3;
    n += p[0] == r && p[1] == g && p[2] == b;
  }
  return n;
}

TEST(SIFTppDraw, DrawImagePastesGreyWithinBounds) {
  SIFTpp sp;
  PXT::Image src(4, 3, PXT::PIXEL_FLOAT, true);
  const float values[12] = {0.0f, 0.5f, 1.0f, 0.999f, 0.2f, 0.3f, 0.4f, 1.2f, -0.004f, 0, 0, 0};
  std::memcpy(src.data, values, sizeof values);
  sp.setImage(&src);

  PXT::Image dst(6, 5, PXT::PIXEL_RGB, true);
  sp.drawImage(&dst, 2, 1);
  EXPECT_EQ(dst.row(1)[2 * 3], 0);
  EXPECT_EQ(dst.row(1)[3 * 3], 127);  // trunc(0.5 · 255)
  EXPECT_EQ(dst.row(1)[4 * 3 + 1], 255);
  EXPECT_EQ(dst.row(1)[5 * 3 + 2], 254);
  EXPECT_EQ(dst.row(2)[5 * 3], 50);   // 1.2 · 255 = 306 keeps its low byte
  EXPECT_EQ(dst.row(3)[2 * 3], 255);  // trunc(−1.02) = −1 keeps its low byte
  EXPECT_EQ(dst.row(0)[0], 0);

  // A rectangle of the source.
  PXT::Image part(2, 1, PXT::PIXEL_RGB, true);
  const int32_t rect[4] = {1, 1, 2, 1};
  sp.drawImage(&part, 0, 0, rect);
  EXPECT_EQ(part.row(0)[0], 76);   // trunc(0.3 · 255)
  EXPECT_EQ(part.row(0)[3], 102);  // trunc(0.4 · 255)

  // Too large for the destination, or a destination that is not RGB: nothing happens.
  PXT::Image small(5, 5, PXT::PIXEL_RGB, true), bgr(6, 5, PXT::PIXEL_BGR, true);
  sp.drawImage(&small, 2, 1);
  sp.drawImage(&bgr, 0, 0);
  EXPECT_EQ(countColour(small, 0, 0, 0), 25);
  EXPECT_EQ(countColour(bgr, 0, 0, 0), 30);

  // Offsets that would place pixels before the destination, or a rectangle reaching outside
  // the source, are cut instead of writing or reading past the blocks.
  PXT::Image cut(6, 5, PXT::PIXEL_RGB, true);
  sp.drawImage(&cut, -2, -1);
  EXPECT_EQ(cut.row(0)[0], 102);  // source (2, 1)
  const int32_t beyond[4] = {2, 1, 5, 4};
  PXT::Image edge(6, 5, PXT::PIXEL_RGB, true);
  sp.drawImage(&edge, 0, 0, beyond);
  EXPECT_EQ(edge.row(0)[0], 102);
  EXPECT_EQ(edge.row(3)[0], 0);
}

TEST(SIFTppDraw, DrawFeaturesMatchedRedOthersPinkRegionBlue) {
  std::vector<float> rows(2 * FEATURE_SIZE, 0.0f);
  // Feature 0 at (20, 20), scale 5, orientation 0: an arrow 15 pixels long to the right.
  rows[FEATURE_X] = 20;
  rows[FEATURE_Y] = 20;
  rows[FEATURE_SCALE] = 5;
  // Feature 1 at (40, 40), orientation π/2 (y down): the arrow points downwards.
  rows[FEATURE_SIZE + FEATURE_X] = 40;
  rows[FEATURE_SIZE + FEATURE_Y] = 40;
  rows[FEATURE_SIZE + FEATURE_SCALE] = 5;
  rows[FEATURE_SIZE + FEATURE_ORIENTATION] = 1.5707963f;
  setFeatureLink(&rows[0], FEATURE_MATCH, 3);  // matched

  SIFTpp sp;
  PXT::Image src(60, 60, PXT::PIXEL_FLOAT, true);
  const int32_t region[4] = {5, 6, 50, 48};
  sp.setImage(&src, region);
  sp.setFeatures(2, rows.data());

  PXT::Image dst(70, 70, PXT::PIXEL_RGB, true);
  sp.drawFeatures(&dst, 2, 3);
  auto pixel = [&](int x, int y) { return dst.row(y) + x * 3; };
  EXPECT_EQ(pixel(22 + 10, 23)[1], 0);  // red shaft of the matched feature, offset (2, 3)
  EXPECT_EQ(pixel(22 + 10, 23)[0], 255);
  EXPECT_EQ(pixel(42, 43 + 10)[1], 120);                     // pink shaft pointing down
  EXPECT_EQ(pixel(7, 9)[2], 255);                            // region corner (5 + 2, 6 + 3) in blue
  EXPECT_EQ(pixel(5 + 50 + 2 - 1, 6 + 48 + 3 - 1)[2], 255);  // far corner
  EXPECT_EQ(countColour(dst, 0, 0, 255) + countColour(dst, 255, 0, 0) +
                countColour(dst, 255, 120, 120) + countColour(dst, 0, 0, 0),
            70 * 70);

  sp.drawFeatures(nullptr, 0, 0);  // no destination: nothing
}

}  // namespace
