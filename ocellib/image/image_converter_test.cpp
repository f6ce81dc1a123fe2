/*
 * Tests PXT::ImageConverter by its outcomes: which (source, destination) pixel-type pairs convert,
 * report "not implemented" or reject a type; the bytes each kernel produces; the integer and float
 * results; how float data is scaled for GRAY, RGB and the colour maps; label colours; and the
 * image-level rules for null, aliased and reused destinations. Errors are checked by capturing
 * stderr, so each expected message must match exactly, newline included. Most tests call the
 * raw-buffer overload, and the Image overload is used where the destination's size and type
 * matter.
 */
#include "image/image_converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace PXT {
namespace {

using Bytes = std::vector<uint8_t>;

// The three messages the converter prints. An 'n' outcome still returns true, while a bad source
// or destination type returns false.
const char kNotImplemented[] = "Error (PXT::ImageConverter::convert): Not implemented yet\n";
const char kBadSrc[] = "Error (PXT::ImageConverter::convert): invalid SRC pixel type\n";
const char kBadDst[] = "Error (PXT::ImageConverter::convert): invalid DST pixel type\n";

// Every (source, destination) pair of the twelve types: 'c' converted, 'n' not implemented
// (message, true), 'd' invalid destination, 's' invalid source (message, false).
TEST(ImageConverterTest, PairTableOutcomes) {
  // Rows are source types and columns destination types, in enum order 0..11 as the row labels
  // list them. For example, GRAY -> YUV is table[1][6] = 'n'.
  const char* table[12] = {
      "ssssssssssss",  // UNKNOWN
      "dcccdcnndcdd",  // GRAY
      "dccccddddcdd",  // GRAYA
      "dccccccnccdd",  // RGB
      "dccccdddcccd",  // RGBA
      "dccccccndddd",  // BGR
      "dcdccccndddd",  // YUV
      "dcdcdcccdddd",  // YUYV
      "ssssssssssss",  // INT
      "dcdcdnnddcdd",  // FLOAT
      "dcdcdnnddddd",  // VOIDP
      "ssssssssssss",  // F3V
  };
  ImageConverter conv;
  // Two pixels of up to 12 bytes each fit in both buffers for any pair. The content stays zero
  // because only outcomes are checked here.
  std::vector<uint8_t> src(2 * 12, 0), dst(2 * 12, 0);
  for (int s = 0; s < 12; ++s) {
    for (int d = 0; d < 12; ++d) {
      // Stderr is captured once per pair so that a message is matched to the pair that printed it;
      // a 'c' pair must print nothing.
      testing::internal::CaptureStderr();
      const bool ok = conv.convert(src.data(), dst.data(), 2, 1, static_cast<PixelType>(s),
                                   static_cast<PixelType>(d));
      const std::string err = testing::internal::GetCapturedStderr();
      const char want = table[s][d];
      SCOPED_TRACE(testing::Message() << "src " << s << " dst " << d);
      EXPECT_EQ(ok, want == 'c' || want == 'n');
      EXPECT_EQ(err, want == 'c'   ? ""
                     : want == 'n' ? kNotImplemented
                     : want == 'd' ? kBadDst
                                   : kBadSrc);
    }
  }
  testing::internal::CaptureStderr();
  // Out-of-range enum values: 42 past the last type as source, and -1 as destination. Both
  // messages land in one capture, in call order.
  EXPECT_FALSE(conv.convert(src.data(), dst.data(), 2, 1, static_cast<PixelType>(42), PIXEL_GRAY));
  EXPECT_FALSE(conv.convert(src.data(), dst.data(), 2, 1, PIXEL_GRAY, static_cast<PixelType>(-1)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kBadSrc) + kBadDst);
}

// Byte results of the kernels, one row per source pixel block.
TEST(ImageConverterTest, ByteKernels) {
  // The pixel count of a case is in.size() divided by the source's bpp, so `in` must hold whole
  // source pixels.
  struct Case {
    PixelType src;
    Bytes in;
    PixelType dst;
    Bytes out;
  };
  // RGB (10, 20, 30) gives gray 18, not the mean 20 that the INT and FLOAT results use. Red
  // converted to YUV (81, 91, 239) comes back as 252, so the round trip is not exact. YUYV pairs
  // share U and V, so (81, 91, 100, 239) gives both pixels U 91 and V 239.
  const Case cases[] = {
      {PIXEL_RGB, {10, 20, 30}, PIXEL_GRAY, {18}},
      {PIXEL_RGB, {10, 20, 30}, PIXEL_GRAYA, {18, 255}},
      {PIXEL_RGB, {10, 20, 30}, PIXEL_RGBA, {10, 20, 30, 255}},
      {PIXEL_RGB, {10, 20, 30}, PIXEL_BGR, {30, 20, 10}},
      {PIXEL_RGB, {255, 0, 0}, PIXEL_YUV, {81, 91, 239}},
      {PIXEL_RGB, {255, 255, 255}, PIXEL_YUV, {235, 128, 128}},
      {PIXEL_RGB, {0, 0, 255}, PIXEL_YUV, {40, 239, 110}},
      {PIXEL_BGR, {30, 20, 10}, PIXEL_RGB, {10, 20, 30}},
      {PIXEL_BGR, {30, 20, 10}, PIXEL_GRAY, {18}},
      {PIXEL_BGR, {30, 20, 10}, PIXEL_GRAYA, {18, 255}},
      {PIXEL_BGR, {30, 20, 10}, PIXEL_RGBA, {10, 20, 30, 255}},
      {PIXEL_BGR, {0, 0, 255}, PIXEL_YUV, {81, 91, 239}},
      {PIXEL_RGBA, {10, 20, 30, 40}, PIXEL_GRAY, {18}},
      {PIXEL_RGBA, {10, 20, 30, 40}, PIXEL_GRAYA, {18, 40}},
      {PIXEL_RGBA, {10, 20, 30, 40}, PIXEL_RGB, {10, 20, 30}},
      {PIXEL_RGBA, {10, 20, 30, 40}, PIXEL_VOIDP, {10, 20, 30, 40}},
      {PIXEL_GRAY, {51, 7}, PIXEL_GRAYA, {51, 255, 7, 255}},
      {PIXEL_GRAY, {51}, PIXEL_RGB, {51, 51, 51}},
      {PIXEL_GRAY, {51}, PIXEL_BGR, {51, 51, 51}},
      {PIXEL_GRAYA, {51, 9}, PIXEL_GRAY, {51}},
      {PIXEL_GRAYA, {51, 9}, PIXEL_RGB, {51, 51, 51}},
      {PIXEL_GRAYA, {51, 9}, PIXEL_RGBA, {51, 51, 51, 9}},
      {PIXEL_YUV, {16, 128, 128}, PIXEL_RGB, {0, 0, 0}},
      {PIXEL_YUV, {235, 128, 128}, PIXEL_RGB, {254, 254, 254}},
      {PIXEL_YUV, {81, 91, 239}, PIXEL_RGB, {252, 0, 0}},
      {PIXEL_YUV, {81, 91, 239}, PIXEL_BGR, {0, 0, 252}},
      {PIXEL_YUV, {81, 91, 239}, PIXEL_RGBA, {252, 0, 0, 255}},
      {PIXEL_YUV, {81, 91, 239}, PIXEL_GRAY, {81}},
      {PIXEL_YUYV, {100, 128, 200, 128}, PIXEL_RGB, {97, 97, 97, 214, 214, 214}},
      {PIXEL_YUYV, {100, 128, 200, 128}, PIXEL_BGR, {97, 97, 97, 214, 214, 214}},
      {PIXEL_YUYV, {81, 91, 100, 239}, PIXEL_RGB, {252, 0, 0, 255, 22, 23}},
      {PIXEL_YUYV, {81, 91, 100, 239}, PIXEL_BGR, {0, 0, 252, 23, 22, 255}},
      {PIXEL_YUYV, {100, 1, 200, 2}, PIXEL_YUV, {100, 1, 2, 200, 1, 2}},
      {PIXEL_YUYV, {100, 1, 200, 2}, PIXEL_GRAY, {100, 200}},
      {PIXEL_YUYV, {100, 1, 200, 2}, PIXEL_YUYV, {100, 1, 200, 2}},
  };
  ImageConverter conv;
  for (const Case& c : cases) {
    Image src;
    // The 1x1 wrap only sets type and bpp. Width and rowBytes are then widened so that the one row
    // holds all given pixels, e.g. 4 YUYV bytes become 2 pixels.
    src.wrap(1, 1, c.src, const_cast<uint8_t*>(c.in.data()), false);
    src.width = static_cast<int32_t>(c.in.size()) / src.bpp;  // one row of all given pixels
    src.rowBytes = static_cast<int32_t>(c.in.size());
    Image dst;
    SCOPED_TRACE(testing::Message() << "src " << c.src << " dst " << c.dst);
    // dst starts empty and convert creates it with the source's size and c.dst, so byteCount()
    // covers exactly the expected bytes.
    ASSERT_TRUE(conv.convert(&src, &dst, c.dst));
    EXPECT_EQ(dst.type, c.dst);
    EXPECT_EQ(Bytes(dst.data, dst.data + dst.byteCount()), c.out);
  }
}

TEST(ImageConverterTest, IntAndFloatResults) {
  ImageConverter conv;
  // The second pixel sums to 764, which is not a multiple of 3, so the INT and FLOAT results show
  // how each divides.
  const uint8_t rgb[6] = {10, 20, 30, 255, 255, 254};
  int32_t ints[2];
  ASSERT_TRUE(conv.convert(rgb, ints, 2, 1, PIXEL_RGB, PIXEL_INT));
  EXPECT_EQ(ints[0], 20);
  EXPECT_EQ(ints[1], 254);  // 764 / 3, integer division
  const uint8_t rgba[8] = {10, 20, 30, 0, 1, 1, 0, 0};
  // Alpha does not weight the INT result: (10, 20, 30) with alpha 0 still gives 20, and (1, 1, 0)
  // sums to 2, which divides to 0.
  ASSERT_TRUE(conv.convert(rgba, ints, 2, 1, PIXEL_RGBA, PIXEL_INT));
  EXPECT_EQ(ints[0], 20);
  EXPECT_EQ(ints[1], 0);

  float f[2];
  ASSERT_TRUE(conv.convert(rgb, f, 2, 1, PIXEL_RGB, PIXEL_FLOAT));
  // The expected float is computed in double and then narrowed. Exact equality therefore needs the
  // same steps: the sum divided by 3, then by 255.
  EXPECT_EQ(f[0], static_cast<float>((60 / 3.0) / 255.0));
  EXPECT_NEAR(f[0], 0.0784314, 1e-7);
  EXPECT_EQ(f[1], static_cast<float>((764 / 3.0) / 255.0));
  ASSERT_TRUE(conv.convert(rgba, f, 2, 1, PIXEL_RGBA, PIXEL_FLOAT));
  EXPECT_EQ(f[0], static_cast<float>((60 / 3.0) / 255.0));
  const uint8_t gray[2] = {51, 255};
  ASSERT_TRUE(conv.convert(gray, f, 2, 1, PIXEL_GRAY, PIXEL_FLOAT));
  EXPECT_EQ(f[0], static_cast<float>(51 / 255.0));
  EXPECT_EQ(f[1], 1.0f);
  const uint8_t graya[4] = {255, 51, 102, 255};
  // GRAYA multiplies gray and alpha as fractions of 255: (255, 51) gives 1.0 * 0.2, and (102, 255)
  // gives 0.4 * 1.0.
  ASSERT_TRUE(conv.convert(graya, f, 2, 1, PIXEL_GRAYA, PIXEL_FLOAT));
  EXPECT_EQ(f[0], static_cast<float>(1.0 * (51 / 255.0)));
  EXPECT_EQ(f[1], static_cast<float>((102 / 255.0) * 1.0));
}

// Every possible channel sum against the straightforward formula.
TEST(ImageConverterTest, RgbToFloatMatchesFormulaForAllSums) {
  std::vector<uint8_t> rgb;
  for (int s = 0; s <= 765; ++s) {
    // Splits each sum s into three channels of at most 255 each: s = 765 gives 255, 255, 255, and
    // s = 4 gives 1, 1, 2.
    const int a = s / 3, b = (s - a) / 2, c = s - a - b;
    rgb.insert(rgb.end(),
               {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)});
  }
  std::vector<float> f(766);
  ASSERT_TRUE(ImageConverter().convert(rgb.data(), f.data(), 766, 1, PIXEL_RGB, PIXEL_FLOAT));
  // Exact equality over all 766 sums catches any single sum where a different formula rounds to a
  // neighbouring float.
  for (int s = 0; s <= 765; ++s) EXPECT_EQ(f[s], static_cast<float>((s / 3.0) / 255.0)) << s;
}

// Converts a one-row FLOAT image holding `values` through the Image overload and returns the
// destination bytes. A failed conversion is recorded by EXPECT_TRUE, but bytes are still returned.
Bytes floatTo(const std::vector<float>& values, PixelType dstType) {
  Image src(static_cast<int32_t>(values.size()), 1, PIXEL_FLOAT, false);
  memcpy(src.data, values.data(), values.size() * sizeof(float));
  Image dst;
  EXPECT_TRUE(ImageConverter().convert(&src, &dst, dstType));
  return Bytes(dst.data, dst.data + dst.byteCount());
}

TEST(ImageConverterTest, FloatRangeRuleToGray) {
  struct Case {
    std::vector<float> in;
    Bytes out;
  };
  // GRAY truncates on a 255 scale. For example, 0.5 * 255 = 127.5 gives 127, and in the signed
  // case (0 - (-1)) * 255 / 2 = 127.5 also gives 127.
  const Case cases[] = {
      {{0.0f, 0.5f, 0.8f}, {0, 127, 204}},        // [0, 1]: 1.0 -> 255
      {{0.0f, 100.0f, 200.0f}, {0, 100, 200}},    // byte values keep their scale
      {{-1.0f, 0.0f, 1.0f}, {0, 127, 255}},       // signed data: stretched from its minimum
      {{10.0f, 510.0f, 1010.0f}, {0, 127, 255}},  // beyond 256: stretched to its own range
      {{0.25f, 0.5f}, {63, 127}},                 // minimum snaps to 0, maximum to 1
      // Out-of-scale values saturate instead of wrapping to dark bytes.
      {{0.0f, 1.2f}, {0, 255}},
      {{0.0f, 256.0f}, {0, 255}},
  };
  // The last input value labels a failing case.
  for (const Case& c : cases) EXPECT_EQ(floatTo(c.in, PIXEL_GRAY), c.out) << c.in.back();
}

TEST(ImageConverterTest, FloatRangeRuleToRgb) {
  // Maximum exactly 1: range (0, 1) even for negative data, which turns black.
  EXPECT_EQ(floatTo({-1.0f, 0.5f, 1.0f}, PIXEL_RGB),
            (Bytes{0, 0, 0, 128, 128, 128, 255, 255, 255}));
  EXPECT_EQ(floatTo({0.0f, 100.0f, 255.0f}, PIXEL_RGB),
            (Bytes{0, 0, 0, 100, 100, 100, 255, 255, 255}));
  // Neither 1 nor 255: the measured range.
  EXPECT_EQ(floatTo({-2.0f, 0.0f, 2.0f}, PIXEL_RGB),
            (Bytes{0, 0, 0, 128, 128, 128, 255, 255, 255}));
  // The bytes are 0.5 * 256 and 0.75 * 256, so this source is not stretched over its own (0.5,
  // 0.75) range, which would give 0 and 255.
  EXPECT_EQ(floatTo({0.5f, 0.75f}, PIXEL_RGB), (Bytes{128, 128, 128, 192, 192, 192}));
}

TEST(ImageConverterTest, ColourMaps) {
  ImageConverter conv;
  const float ramp[5] = {0.0f, 0.2f, 0.5f, 1.0f, 2.0f};
  // The buffer is prefilled with 7 so that any byte the conversion skips shows up in the
  // comparison.
  Bytes out(15, 7);
  ASSERT_TRUE(conv.floatToRGB(ramp, out.data(), 5, 1, "Rainbow", 0, 1));
  // black, blue, half green / half red, white, and values past the range clamp to the end.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 255, 127, 127, 0, 255, 255, 255, 255, 255, 255}));
  const float below[1] = {-5.0f};
  ASSERT_TRUE(conv.floatToRGB(below, out.data(), 1, 1, "Rainbow", 0, 1));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0, 0, 0}));

  const float sign[4] = {-1.0f, 0.5f, 0.0f, -0.25f};
  out.assign(12, 7);
  // Sign puts negative magnitudes in blue and positive ones in red, scaled by 256 over the larger
  // magnitude 1. So -1 gives 256, limited to 255; 0.5 gives 128; -0.25 gives 64; and 0 stays
  // black.
  ASSERT_TRUE(conv.floatToRGB(sign, out.data(), 4, 1, "Sign", 0, 0));  // measured: (-1, 0.5)
  EXPECT_EQ(out, (Bytes{0, 0, 255, 128, 0, 0, 0, 0, 0, 0, 0, 64}));
  out.assign(12, 7);
  // With lo -4 and hi 2, the larger magnitude is 4: -1 gives 256 / 4 = 64, 0.5 gives 32, and -0.25
  // gives 16.
  ASSERT_TRUE(conv.floatToRGB(sign, out.data(), 4, 1, "Sign", -4, 2));
  EXPECT_EQ(out, (Bytes{0, 0, 64, 32, 0, 0, 0, 0, 0, 0, 0, 16}));

  // Grayscale over (-1, 1) matches trunc((v + 1) / 2 * 256), so -1, 0.5, 0 and -0.25 give 0, 192,
  // 128 and 96.
  ASSERT_TRUE(conv.floatToRGB(sign, out.data(), 4, 1, "Grayscale", -1, 1));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 192, 192, 192, 128, 128, 128, 96, 96, 96}));

  testing::internal::CaptureStderr();
  // Map names are matched case-sensitively, so the lowercase name fails with this message and
  // returns false.
  EXPECT_FALSE(conv.floatToRGB(sign, out.data(), 4, 1, "grayscale", 0, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: invalid conversion from FLOAT to RGB : 'grayscale'\n");
}

TEST(ImageConverterTest, DegenerateRangesStayDefined) {
  ImageConverter conv;
  const float flat[3] = {4.0f, 4.0f, 4.0f};
  // A flat source measures a zero-width range (4, 4), yet each map must still return true. Sign's
  // bytes are the only ones left unchecked.
  for (const char* map : {"Grayscale", "Rainbow", "Sign"}) {
    Bytes out(9, 7);
    ASSERT_TRUE(conv.floatToRGB(flat, out.data(), 3, 1, map, 0, 0)) << map;
    if (std::string(map) != "Sign") {
      EXPECT_EQ(out, Bytes(9, 0)) << map;
    }
  }
  const float zeros[2] = {0.0f, 0.0f};
  Bytes out(6, 7);
  ASSERT_TRUE(conv.floatToRGB(zeros, out.data(), 2, 1, "Sign", 0, 0));  // zero scale
  EXPECT_EQ(out, Bytes(6, 0));
  Bytes gray(3, 7);
  ASSERT_TRUE(conv.floatToGray(flat, gray.data(), 3, 1, 0, 0));
  EXPECT_EQ(gray, Bytes(3, 0));
  // With an explicit (0, 8) range, 4 * 255 / 8 = 127.5 truncates to 127.
  ASSERT_TRUE(conv.floatToGray(flat, gray.data(), 3, 1, 0, 8));
  EXPECT_EQ(gray, Bytes(3, 127));
}

TEST(ImageConverterTest, LabelImagesGetStableBrightColours) {
  const uint32_t labels[4] = {0, 7, 7, 9};
  // Replays the colour draws: seeding rand and taking rand() % 156 + 100 gives values in 100..255.
  // The expected bytes assume the converter seeds with each label value and draws in the same way,
  // one value for GRAY and three for RGB.
  auto draws = [](uint32_t seed, int count) {
    srand(seed);
    Bytes v;
    for (int i = 0; i < count; ++i) v.push_back(static_cast<uint8_t>(rand() % 156 + 100));
    return v;
  };
  const Bytes g7 = draws(7, 1), g9 = draws(9, 1), c7 = draws(7, 3), c9 = draws(9, 3);
  ImageConverter conv;
  // The buffer is prefilled with 1, a value no draw can produce, so unwritten label-0 pixels can
  // be told apart.
  Bytes gray(4, 1);
  ASSERT_TRUE(conv.convert(labels, gray.data(), 4, 1, PIXEL_VOIDP, PIXEL_GRAY));
  EXPECT_EQ(gray, (Bytes{1, g7[0], g7[0], g9[0]}));  // label 0 is not written
  Bytes rgb(12, 1);
  ASSERT_TRUE(conv.convert(labels, rgb.data(), 4, 1, PIXEL_VOIDP, PIXEL_RGB));
  EXPECT_EQ(rgb, (Bytes{1, 1, 1, c7[0], c7[1], c7[2], c7[0], c7[1], c7[2], c9[0], c9[1], c9[2]}));
  for (uint8_t v : rgb) EXPECT_TRUE(v == 1 || v >= 100);
}

TEST(ImageConverterTest, ImageLevelRules) {
  ImageConverter conv;
  uint8_t pixels[3] = {10, 20, 30};
  Image src(1, 1, PIXEL_RGB, pixels, false);
  // Converting an image into itself fails and leaves its type and block unchanged.
  EXPECT_FALSE(conv.convert(&src, &src, PIXEL_GRAY));
  EXPECT_EQ(src.type, PIXEL_RGB);
  EXPECT_EQ(src.data, pixels);
  EXPECT_FALSE(conv.convert(nullptr, &src));
  EXPECT_FALSE(conv.convert(&src, nullptr));
  // Same-pointer and null raw buffers fail as well.
  EXPECT_FALSE(conv.convert(pixels, pixels, 1, 1, PIXEL_RGB, PIXEL_RGB));
  EXPECT_FALSE(conv.convert(nullptr, pixels, 1, 1, PIXEL_RGB, PIXEL_RGB));

  // A wrapped caller buffer of the right shape is written in place.
  float out = -1;
  Image dst(1, 1, PIXEL_FLOAT, &out, false);
  ASSERT_TRUE(conv.convert(&src, &dst));  // type 0 keeps the destination's type
  EXPECT_EQ(dst.data, reinterpret_cast<uint8_t*>(&out));
  // 10 + 20 + 30 = 60, so the result is 20 / 255.
  EXPECT_EQ(out, static_cast<float>((60 / 3.0) / 255.0));

  // Otherwise the destination is recreated with the source's size.
  Image other(5, 5, PIXEL_FLOAT, true);
  // The 5x5 FLOAT block is replaced by a 1x1 GRAY one, and 18 matches the RGB -> GRAY kernel
  // above.
  ASSERT_TRUE(conv.convert(&src, &other, PIXEL_GRAY));
  EXPECT_EQ(other.width, 1);
  EXPECT_EQ(other.type, PIXEL_GRAY);
  EXPECT_EQ(other.data[0], 18);

  testing::internal::CaptureStderr();
  Image gray(2, 2, PIXEL_GRAY, true), rgba;
  // GRAY -> RGBA is 'd' in the pair table and fails, while GRAY -> YUV is 'n' and succeeds with a
  // message. The capture holds both messages in call order.
  EXPECT_FALSE(conv.convert(&gray, &rgba, PIXEL_RGBA));
  EXPECT_TRUE(conv.convert(&gray, &rgba, PIXEL_YUV));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kBadDst) + kNotImplemented);
}

TEST(ImageConverterTest, OddYuyvPixelCountStaysInsideBuffers) {
  // Three pixels: one full pair and a lone pixel with Y and U only.
  const uint8_t yuyv[6] = {100, 128, 200, 128, 235, 128};
  // Nine bytes for three RGB pixels, plus one guard byte of 7 that must survive.
  Bytes rgb(3 * 3 + 1, 7);
  ASSERT_TRUE(ImageConverter().convert(yuyv, rgb.data(), 3, 1, PIXEL_YUYV, PIXEL_RGB));
  // The lone pixel 235 gives 254 gray, the same value that YUV (235, 128, 128) gave above.
  EXPECT_EQ(rgb, (Bytes{97, 97, 97, 214, 214, 214, 254, 254, 254, 7}));
}

}  // namespace
}  // namespace PXT
