/*
 * Unit tests pin down how Image manages its pixel block and reports on it. Two tests follow one
 * image through a chain of create, wrap, adopt and release calls, so each expectation depends on
 * the state the earlier calls left behind. Other tests build images over caller-owned arrays
 * (owner false) to feed known values into the statistics and the info text. The info text is
 * compared character for character.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace PXT {
namespace {

// A default image has no block, no size and no type; the wrap and adopt test starts from this
// state.
TEST(ImageTest, FreshImageIsEmpty) {
  Image img;
  EXPECT_EQ(img.width, 0);
  EXPECT_EQ(img.height, 0);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.type, PIXEL_UNKNOWN);
  EXPECT_FALSE(img.owner);
  EXPECT_EQ(img.bpp, 0);
  EXPECT_EQ(img.rowBytes, 0);
}

// Re-creating with the same size and type reuses the block, so the pointer stays the same and,
// unless clearing is asked for, so do the contents. Row bytes are width times bytes per pixel,
// e.g. 4 × 3 = 12 for RGB and 4 × 1 = 4 after switching to GRAY.
TEST(ImageTest, CreateKeepsMatchingBlockAndContent) {
  Image img(4, 3, PIXEL_RGB, true);
  ASSERT_NE(img.data, nullptr);
  EXPECT_TRUE(img.owner);
  EXPECT_EQ(img.rowBytes, 12);
  img.data[5] = 77;
  uint8_t* block = img.data;
  img.create(4, 3, PIXEL_RGB, false);
  EXPECT_EQ(img.data, block);
  EXPECT_EQ(img.data[5], 77);
  img.create(4, 3, PIXEL_UNKNOWN, false);  // type 0 keeps the current type
  EXPECT_EQ(img.data, block);
  EXPECT_EQ(img.type, PIXEL_RGB);
  // Asking to clear keeps the same block but zeroes it, so the byte written earlier reads back as
  // 0.
  img.create(4, 3, PIXEL_RGB, true);
  EXPECT_EQ(img.data, block);
  EXPECT_EQ(img.data[5], 0);
  img.create(4, 3, PIXEL_GRAY, false);
  EXPECT_EQ(img.type, PIXEL_GRAY);
  EXPECT_EQ(img.rowBytes, 4);
  // A zero width yields no block and a zero width, not a partial image.
  img.create(0, 3, PIXEL_GRAY, false);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.width, 0);
}

// Clearing a type with alpha sets the colour channels to 0 and alpha to 255 instead of zeroing
// every byte.
TEST(ImageTest, ClearedAlphaTypesAreOpaqueBlack) {
  Image rgba(3, 2, PIXEL_RGBA, true);
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = rgba.data + i * 4;
    EXPECT_EQ(p[0] | p[1] | p[2], 0);
    EXPECT_EQ(p[3], 255);
  }
  Image graya(3, 2, PIXEL_GRAYA, true);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(graya.data[i * 2], 0);
    EXPECT_EQ(graya.data[i * 2 + 1], 255);
  }
  // The clear also reaches wrapped caller memory: all eight bytes of buf, which start as 9, get
  // the 0/255 pattern.
  std::vector<uint8_t> buf(8, 9);
  Image wrapped(2, 2, PIXEL_GRAYA, buf.data(), true);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0, 255, 0, 255, 0, 255, 0, 255}));
}

// Invalid wraps (zero width or a null pointer) leave the image without a block and must not write
// into buf, even though clearing was requested.
TEST(ImageTest, WrapAndReleaseLeaveCallerMemoryAlone) {
  std::vector<uint8_t> buf(12, 42);
  Image img;
  img.wrap(0, 2, PIXEL_RGB, buf.data(), true);
  EXPECT_EQ(img.data, nullptr);
  img.wrap(2, 2, PIXEL_RGB, nullptr, true);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(buf, std::vector<uint8_t>(12, 42));

  img.wrap(2, 2, PIXEL_RGB, buf.data(), false);
  EXPECT_EQ(img.data, buf.data());
  EXPECT_FALSE(img.owner);
  // Releasing a wrapped, non-owned block resets the image but leaves buf's 42s in place.
  img.release();
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.type, PIXEL_UNKNOWN);
  EXPECT_EQ(buf, std::vector<uint8_t>(12, 42));

  // Adopted blocks are freed by the image (leak checkers see the difference).
  void* block = malloc(16);
  img.adopt(2, 2, PIXEL_FLOAT, block);
  EXPECT_TRUE(img.owner);
  EXPECT_EQ(img.data, block);
  img.release();
  EXPECT_FALSE(img.owner);
  // A block that cannot be adopted (bad size) is freed, not leaked.
  img.adopt(0, 0, PIXEL_FLOAT, malloc(16));
  EXPECT_EQ(img.data, nullptr);
}

// After the swap each image carries the other's pointer, ownership flag, type and row bytes. b now
// owns a's allocated block, while a only views buf, where one RGB pixel gives 3 row bytes.
TEST(ImageTest, SwapMovesOwnership) {
  Image a(2, 2, PIXEL_GRAY, true);
  std::vector<uint8_t> buf(3, 0);
  Image b(1, 1, PIXEL_RGB, buf.data(), false);
  uint8_t* block = a.data;
  swap(a, b);
  EXPECT_EQ(b.data, block);
  EXPECT_TRUE(b.owner);
  EXPECT_EQ(b.type, PIXEL_GRAY);
  EXPECT_EQ(a.data, buf.data());
  EXPECT_FALSE(a.owner);
  EXPECT_EQ(a.rowBytes, 3);
}

// setPixel3 writes the three colour channels at column 2, row 1 and leaves the alpha from the
// clear at 255. The test reads the pixel at row(1) plus 2 × 4 bytes.
TEST(ImageTest, PixelAccessAndFill) {
  Image img(3, 2, PIXEL_RGBA, true);
  img.setPixel3(2, 1, 1, 2, 3);
  const uint8_t* p = img.row(1) + 2 * 4;
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p[2], 3);
  EXPECT_EQ(p[3], 255);
  // setAlpha changes only the alpha byte. fill then sets all 24 bytes of the 3 × 2 × 4 block,
  // which copyPixelsTo exports.
  img.setAlpha(7);
  EXPECT_EQ(p[3], 7);
  img.fill(9);
  std::vector<uint8_t> copy(24, 0);
  img.copyPixelsTo(copy.data());
  EXPECT_EQ(copy, std::vector<uint8_t>(24, 9));
  Image empty;
  empty.fill(1);  // no block: nothing happens
}

// src is made without clearing because every byte is then set to 1..25. The 4 × 4 request at (3,3)
// is cut to the 2 × 2 left inside the 5 × 5 source and lands at column 1, row 2 of dst. Source row
// 3 starts at 16, so its columns 3 and 4 give 19 and 20.
TEST(ImageTest, CopyRegionClipsAndChecks) {
  Image src(5, 5, PIXEL_GRAY, false);
  for (int i = 0; i < 25; ++i) src.data[i] = static_cast<uint8_t>(i + 1);
  Image dst(10, 10, PIXEL_GRAY, true);
  ASSERT_TRUE(src.copyRegion(3, 3, 4, 4, &dst, 1, 2));
  int written = 0;
  for (int i = 0; i < 100; ++i) written += dst.data[i] != 0;
  EXPECT_EQ(written, 4);  // 2 x 2 block
  EXPECT_EQ(dst.row(2)[1], 19);
  EXPECT_EQ(dst.row(2)[2], 20);
  EXPECT_EQ(dst.row(3)[1], 24);
  EXPECT_EQ(dst.row(3)[2], 25);

  // Clipping against the destination's right and bottom edges.
  Image small(3, 3, PIXEL_GRAY, true);
  // Only one column (3 − 2) and two rows (3 − 1) fit, so small's column 2 receives src(0,0) = 1
  // and src(0,1) = 6.
  ASSERT_TRUE(src.copyRegion(0, 0, 5, 5, &small, 2, 1));
  EXPECT_EQ(small.row(1)[2], 1);
  EXPECT_EQ(small.row(2)[2], 6);

  Image rgb(10, 10, PIXEL_RGB, true);
  // A null destination, a different pixel type and a zero-sized region are each refused.
  EXPECT_FALSE(src.copyRegion(0, 0, 2, 2, nullptr, 0, 0));
  EXPECT_FALSE(src.copyRegion(0, 0, 2, 2, &rgb, 0, 0));
  EXPECT_FALSE(src.copyRegion(0, 0, 0, 2, &dst, 0, 0));
  // Offsets outside an image would address memory outside its block.
  EXPECT_FALSE(src.copyRegion(-1, 0, 2, 2, &dst, 0, 0));
  EXPECT_FALSE(src.copyRegion(5, 0, 2, 2, &dst, 0, 0));
  EXPECT_FALSE(src.copyRegion(0, 0, 2, 2, &dst, 10, 0));
}

// The reported minimum never exceeds a start value, so when every sample is above it that value
// comes back: 65535 for 70000 and 80000, and 1e9 for 2e9 and 3e9.
TEST(ImageTest, StatisticsStartValuesAndAlpha) {
  int32_t ints[2] = {70000, 80000};
  Image i32(2, 1, PIXEL_INT, ints, false);
  int32_t lo = 0, hi = 0;
  i32.statistics(&lo, &hi);
  EXPECT_EQ(lo, 65535);
  EXPECT_EQ(hi, 80000);

  float floats[2] = {2e9f, 3e9f};
  Image f(2, 1, PIXEL_FLOAT, floats, false);
  float flo = 0, fhi = 0;
  f.statistics(&flo, &fhi);
  EXPECT_EQ(flo, 1e9f);
  EXPECT_EQ(fhi, 3e9f);

  // For GRAYA only the gray bytes 10 and 20 set the range. Alpha comes out as 50 when one of the
  // two alpha bytes is 255 and the other is 0.
  uint8_t ga[4] = {10, 255, 20, 0};
  Image graya(2, 1, PIXEL_GRAYA, ga, false);
  uint8_t blo = 0, bhi = 0;
  double alpha = -1;
  graya.statistics(&blo, &bhi, &alpha);
  EXPECT_EQ(blo, 10);
  EXPECT_EQ(bhi, 20);
  EXPECT_DOUBLE_EQ(alpha, 50.0);

  // For YUYV the outputs keep their earlier values and alpha is set to 0.
  uint8_t yuyv[4] = {1, 2, 3, 4};
  Image y(2, 1, PIXEL_YUYV, yuyv, false);
  int32_t untouched[2] = {123, 456};
  y.statistics(&untouched[0], &untouched[1], &alpha);
  EXPECT_EQ(untouched[0], 123);
  EXPECT_EQ(untouched[1], 456);
  EXPECT_EQ(alpha, 0.0);
}

// Checks that info returns the length of the text it wrote, then hands back that text.
std::string infoOf(const Image& img) {
  char buf[160];
  const int n = img.info(buf);
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  return buf;
}

// Three of the four ints are non-zero and non-negative, giving 3/4 = 75%. The NonNeg field appears
// here because a negative value is present.
TEST(ImageTest, InfoLines) {
  int32_t ints[4] = {-1, 0, 5, 7};
  Image i32(2, 2, PIXEL_INT, ints, false);
  EXPECT_EQ(infoOf(i32), "(   2 x    2) INT  (4)  min= -1  max=  7  NonZero=3(75%) NonNeg=3(75%)");
  // With no negative value left, min becomes 0 and the NonNeg field drops out.
  ints[0] = 2;
  EXPECT_EQ(infoOf(i32), "(   2 x    2) INT  (4)  min=  0  max=  7  NonZero=3(75%)");

  // An image with a type but no block prints its header and a data==NULL note instead of
  // statistics.
  Image nodata;
  nodata.type = PIXEL_FLOAT;
  nodata.bpp = 4;
  EXPECT_EQ(infoOf(nodata), "(   0 x    0) FLOAT(4)  data==NULL  ");

  uint8_t yuyv[4] = {};
  EXPECT_EQ(infoOf(Image(2, 1, PIXEL_YUYV, yuyv, false)), "(   2 x    1) Invalid pixel type");

  uint8_t gray[4] = {0, 3, 200, 0};
  EXPECT_EQ(infoOf(Image(4, 1, PIXEL_GRAY, gray, false)),
            "(   4 x    1) GRAY (1)  min=  0  max=200  NonZero=2(50%)");
  uint8_t ga[4] = {0, 255, 9, 0};
  EXPECT_EQ(infoOf(Image(2, 1, PIXEL_GRAYA, ga, false)),
            "(   2 x    1) GRAYA(2)  min=  0  max=  9  NonZero=1(50%)a=50%  ");
  uint8_t rgba[8] = {1, 2, 3, 255, 4, 5, 6, 255};
  EXPECT_EQ(infoOf(Image(2, 1, PIXEL_RGBA, rgba, false)),
            "(   2 x    1) RGBA (4)  min[3]=(  1   2   3) max[3]=(  4   5   6)  a=100%  ");
  float fl[2] = {0.0f, 0.5f};
  EXPECT_EQ(infoOf(Image(2, 1, PIXEL_FLOAT, fl, false)),
            "(   2 x    1) FLOAT(4)  min=0  max=0.5  NonZero=1(50%)");
  // VOIDP counts the non-zero entries: 2 of 3, printed rounded as 67%.
  uint32_t labels[3] = {0, 5, 5};
  EXPECT_EQ(infoOf(Image(3, 1, PIXEL_VOIDP, labels, false)),
            "(   3 x    1) VOID*(4)  NonNullPixels = 2 (67%)  ");
  // A null buffer makes info write nothing and return 0.
  EXPECT_EQ(Image().info(nullptr), 0);
}

// printInfo prints the info line after a label, uses IMG when the label is null, and ends each
// line with a newline.
TEST(ImageTest, PrintInfoUsesDefaultLabel) {
  uint8_t gray[1] = {5};
  Image img(1, 1, PIXEL_GRAY, gray, false);
  testing::internal::CaptureStdout();
  img.printInfo(nullptr);
  img.printInfo("ref");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "IMG (   1 x    1) GRAY (1)  min=  5  max=  5  NonZero=1(100%)\n"
            "ref (   1 x    1) GRAY (1)  min=  5  max=  5  NonZero=1(100%)\n");
}

}  // namespace
}  // namespace PXT
