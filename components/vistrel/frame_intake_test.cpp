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
      // A frame is width x height pixels of its own type: one byte each for GRAY, four for
      // FLOAT and RGBA.
      {4, 3, PXT::PIXEL_GRAY, 12, true},
      {4, 3, PXT::PIXEL_GRAY, 36, false},
      {4, 3, PXT::PIXEL_GRAYA, 24, true},
      {4, 3, PXT::PIXEL_RGBA, 48, true},
      {4, 3, PXT::PIXEL_RGBA, 36, false},
      {4, 3, PXT::PIXEL_FLOAT, 48, true},
      {4, 3, PXT::PIXEL_FLOAT, 36, false},
      {4, 3, PXT::PIXEL_UNKNOWN, 0, false},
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

// Rows: a camera's claimed format, and why it is refused ("" when it is taken).
TEST(FrameIntake, CameraFormatsAreCheckedAtActivation) {
  const struct {
    int32_t width, height, type;
    const char* why;
  } cases[] = {
      {640, 480, PXT::PIXEL_RGB, ""},
      {640, 480, PXT::PIXEL_GRAY, ""},
      {640, 480, PXT::PIXEL_FLOAT, ""},
      {4096, 4096, PXT::PIXEL_RGBA, ""},
      {-5, 480, PXT::PIXEL_RGB, "image width -5 (must be from 1 to 4096)"},
      {640, 0, PXT::PIXEL_RGB, "image height 0 (must be from 1 to 4096)"},
      {5000, 480, PXT::PIXEL_RGB, "image width 5000 (must be from 1 to 4096)"},
      {640, 480, PXT::PIXEL_YUV,
       "pixel format PIXEL_YUV (6: its frames cannot be converted to PIXEL_FLOAT; PIXEL_GRAY, "
       "PIXEL_GRAYA, PIXEL_RGB, PIXEL_RGBA and PIXEL_FLOAT can)"},
      {640, 480, PXT::PIXEL_BGR, "pixel format PIXEL_BGR (5: "},
      {640, 480, PXT::PIXEL_UNKNOWN, "pixel format PIXEL_UNKNOWN (0: "},
      {640, 480, 42, "pixel format (42: "},
  };
  for (const auto& c : cases) {
    const std::string why = checkFrameFormat(c.width, c.height, c.type);
    EXPECT_EQ(why.substr(0, std::string(c.why).size()), c.why);
    EXPECT_EQ(why.empty(), c.why[0] == '\0') << why;
  }
}

TEST(FrameIntake, ConvertsToFloatAndKeepsTheImageWhenTheTypeHasNoConversion) {
  PXT::Image image;
  image.width = 2;
  image.height = 1;
  const std::vector<uint8_t> frame{10, 20, 30, 40, 50, 60, 70, 80};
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
  // A PIXEL_FLOAT frame is copied in as well.
  const float pixels[2] = {0.25f, 0.75f};
  ASSERT_TRUE(convertFrame(PXT::PIXEL_FLOAT, reinterpret_cast<const uint8_t*>(pixels), image));
  EXPECT_EQ(reinterpret_cast<const float*>(image.data)[1], 0.75f);

  // The accepted types are exactly those the conversions take.
  for (int32_t type = -1; type <= 12; ++type) {
    PXT::Image probe;
    probe.width = 2;
    probe.height = 1;
    const std::vector<uint8_t> block(2 * 12, 0);
    EXPECT_EQ(convertibleToFloat(type), convertFrame(type, block.data(), probe)) << type;
  }
}

}  // namespace
