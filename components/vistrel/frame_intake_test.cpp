#include "components/vistrel/frame_intake.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct CompleteCase {
  int32_t width, height, sourceType;
  size_t length;
  bool complete;
};

TEST(FrameIntake, CompletenessOfClaimedSizesAndTypes) {
  const CompleteCase cases[] = {
      {4, 3, PXT::PIXEL_RGB, 36, true},
      {4, 3, PXT::PIXEL_RGB, 35, false},
      {4, 3, PXT::PIXEL_GRAY, 36, true},
      // Four bytes per pixel would read past a three-byte frame.
      {4, 3, PXT::PIXEL_RGBA, 36, false},
      {4, 3, PXT::PIXEL_FLOAT, 36, false},
      // Sizes reported negative: both negative multiply to the frame's length, and the
      // conversion would then run on a negative size.
      {-4, 3, PXT::PIXEL_RGB, 36, false},
      {-4, -3, PXT::PIXEL_RGB, 36, false},
      {0, 3, PXT::PIXEL_RGB, 0, false},
      // A size whose product wraps around in 64 bits.
      {-1, -1, PXT::PIXEL_RGB, 3, false},
  };
  for (const auto& c : cases) {
    PXT::Image image;
    image.width = c.width;
    image.height = c.height;
    EXPECT_EQ(frameComplete(image, c.sourceType, c.length), c.complete)
        << c.width << "x" << c.height << " type " << c.sourceType << " length " << c.length;
  }
}

TEST(FrameIntake, ConvertsToFloatAndKeepsTheImageWhenTheTypeHasNoConversion) {
  PXT::Image image;
  image.width = 2;
  image.height = 1;
  const std::vector<uint8_t> frame{10, 20, 30, 40, 50, 60};
  ASSERT_TRUE(convertFrame(PXT::PIXEL_RGB, frame.data(), image));
  EXPECT_EQ(image.type, PXT::PIXEL_FLOAT);
  ASSERT_NE(image.data, nullptr);
  EXPECT_EQ(image.width, 2);

  void* before = image.data;
  for (int32_t type : {static_cast<int32_t>(PXT::PIXEL_VOIDP), 99, -5}) {
    EXPECT_FALSE(convertFrame(type, frame.data(), image)) << type;
    EXPECT_EQ(image.data, before);
    EXPECT_EQ(image.type, PXT::PIXEL_FLOAT);
  }
}

}  // namespace
