/*
 * Tests ImageDrawer by drawing into small images, mostly GRAY, and comparing the set of lit pixels
 * with hand-built (x, y) sets made by lit, span and unite. It covers line rounding, clipping of
 * far or non-finite input, colour order per pixel type, thick lines and the restored lineWidth,
 * rectangles, quads and arrows. It also covers triangle fills, including vertex order and
 * triangles starting above the image. Guard bytes after wrapped buffers check that nothing is
 * written past the pixels.
 */
#include "image/image_drawer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace PXT {
namespace {

using Points = std::set<std::pair<int, int>>;

// Positions of the non-zero pixels of a GRAY image, as (x, y).
Points lit(const Image& img) {
  Points out;
  // row(y)[x] reads byte x of the row, which is the pixel itself only in one-byte GRAY images.
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.row(y)[x] != 0) out.insert({x, y});
  return out;
}

// Points (x0..x1, y), both ends included.
Points span(int y, int x0, int x1) {
  Points out;
  for (int x = x0; x <= x1; ++x) out.insert({x, y});
  return out;
}

Points unite(std::initializer_list<Points> parts) {
  Points out;
  for (const Points& p : parts) out.insert(p.begin(), p.end());
  return out;
}

TEST(ImageDrawerTest, LinePixels) {
  struct Case {
    double x0, y0, x1, y1;
    Points expected;
  };
  // In the {4, 0, 0, 2} case there are 4 steps of x -1 and y 0.5. The y values 0, 0.5, 1, 1.5, 2,
  // plus 0.5 and truncated, give rows 0, 1, 1, 2, 2.
  const Case cases[] = {
      {0, 0, 10, 0, span(0, 0, 10)},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {5, 5, 5, 5, {{5, 5}}},
      {-0.6, 2, 3, 2, span(2, 0, 3)},  // -0.6 + 0.5 truncates to column 0
      {2, 1, 2, 4, {{2, 1}, {2, 2}, {2, 3}, {2, 4}}},
      {4, 0, 0, 2, {{4, 0}, {3, 1}, {2, 1}, {1, 2}, {0, 2}}},  // y steps 0.5: 0.5 rounds up
      {-5,
       -5,
       20,
       20,
       {{0, 0},
        {1, 1},
        {2, 2},
        {3, 3},
        {4, 4},
        {5, 5},
        {6, 6},
        {7, 7},
        {8, 8},
        {9, 9},
        {10, 10},
        {11, 11}}},  // only the visible part
  };
  for (const Case& c : cases) {
    Image img(12, 12, PIXEL_GRAY, true);
    ImageDrawer(&img).drawLine(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(lit(img), c.expected) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
  }
}

TEST(ImageDrawerTest, NothingIsWrittenOutsideTheBuffer) {
  // 300 bytes hold the 10x10 RGB pixels, followed by 64 guard bytes checked at the end.
  std::vector<uint8_t> buf(10 * 10 * 3 + 64, 0);
  Image img(10, 10, PIXEL_RGB, buf.data(), false);
  ImageDrawer d(&img);
  // lineWidth 5 sends every line through the thick path, so the parallel copies must also stay
  // inside the buffer.
  d.lineWidth = 5;
  d.drawLine(-30, 5, 40, 5);
  d.drawLine(5, -30, 5, 40);
  d.drawLine(-1e12, 9, 1e12, 9.6);  // clipped first: no hour-long loop
  d.drawLine(9.4, 9.4, 20, 20);
  d.drawArrow(9, 9, 50, -0.8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  d.drawLine(nan, 0, 5, 5);
  d.drawLine(0, 0, std::numeric_limits<double>::infinity(), 5);
  // Every byte from 300 on is a guard byte.
  for (size_t i = 300; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(img.row(9)[0], 255);  // the far-away line still shows its visible part
  // Byte 27 is the red channel of pixel 9 in row 9.
  EXPECT_EQ(img.row(9)[27], 255);
}

TEST(ImageDrawerTest, ColoursByPixelType) {
  // RGBA alpha is preset to 77 to show that drawing leaves it untouched.
  uint8_t gray[1] = {0}, rgb[3] = {}, rgba[4] = {0, 0, 0, 77}, bgr[3] = {};
  Image g(1, 1, PIXEL_GRAY, gray, false), c(1, 1, PIXEL_RGB, rgb, false),
      a(1, 1, PIXEL_RGBA, rgba, false), b(1, 1, PIXEL_BGR, bgr, false);
  for (Image* img : {&g, &c, &a, &b}) ImageDrawer(img).drawLine(0, 0, 0, 0, 10, 20, 30);
  EXPECT_EQ(gray[0], 10);
  EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), (std::vector<uint8_t>{10, 20, 30}));
  EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4), (std::vector<uint8_t>{10, 20, 30, 77}));
  EXPECT_EQ(std::vector<uint8_t>(bgr, bgr + 3), (std::vector<uint8_t>{30, 20, 10}));

  // r < 0 selects the drawer's colour: white after construction, then what setColor says.
  ImageDrawer d(&c);
  // 765 = 3 * 255, i.e. white.
  EXPECT_EQ(d.r + d.g + d.b, 765);
  EXPECT_EQ(d.lineWidth, 1.0);
  d.setColor(1, 2, 3);
  // Red -1 picks the stored colour, and the 99s are ignored.
  d.drawLine(0, 0, 0, 0, -1, 99, 99);
  EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ImageDrawerTest, UnsupportedTypeReportsEachVisiblePoint) {
  Image img(2, 2, PIXEL_GRAYA, true);
  testing::internal::CaptureStdout();
  // Points 2 and 3 fall outside the 2-wide image and are skipped before the type check, so only
  // two messages print, on stdout.
  ImageDrawer(&img).drawLine(0, 0, 3, 0);  // four points, two inside
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (PXT::ImageDrawer::drawLine): invalid pixel type\n"
            "Error (PXT::ImageDrawer::drawLine): invalid pixel type\n");
  // Nothing is written to the GRAYA image; its bytes keep what the constructor set.
  EXPECT_EQ(img.data[0], 0);
  EXPECT_EQ(img.data[1], 255);
}

TEST(ImageDrawerTest, ThickLineOffsets) {
  Image img(20, 20, PIXEL_GRAY, true);
  ImageDrawer d(&img);
  // Width 3 gives w = 2 and offsets o / 2 for o = 0.25..1, that is 0.125..0.5 along the normal (0,
  // 1) of this horizontal line. y = 10.5 plus 0.5 truncates to row 11.
  d.lineWidth = 3;
  d.drawLine(2, 10, 12, 10);
  // Offsets +-0.125 ... +-0.5 around row 10 land in rows 10 and 11.
  EXPECT_EQ(lit(img), unite({span(10, 2, 12), span(11, 2, 12)}));
  // drawLine sets lineWidth to 1 while it draws the copies, then restores it.
  EXPECT_EQ(d.lineWidth, 3.0);

  Image wide(20, 20, PIXEL_GRAY, true);
  ImageDrawer w(&wide);
  w.lineWidth = 9;  // offsets reach +-2
  w.drawLine(10, 2, 10, 12);
  // Offsets up to 2 on either side of column 10 give columns 8..12, across rows 2..12: 5 * 11
  // pixels.
  EXPECT_EQ(lit(wide).size(), 5u * 11u);
  EXPECT_EQ(lit(wide).count({8, 5}), 1u);
  EXPECT_EQ(lit(wide).count({12, 5}), 1u);
  EXPECT_EQ(w.lineWidth, 9.0);
}

TEST(ImageDrawerTest, RectQuadAndArrow) {
  Image rect(8, 8, PIXEL_GRAY, true);
  ImageDrawer(&rect).drawRect(1, 1, 4, 3);
  EXPECT_EQ(lit(rect), unite({span(1, 1, 4), span(3, 1, 4), {{1, 2}, {4, 2}}}));

  Image quad(8, 8, PIXEL_GRAY, true), quad2(8, 8, PIXEL_GRAY, true);
  const double p[4][2] = {{1, 1}, {1, 3}, {4, 3}, {4, 1}};
  ImageDrawer(&quad).drawQuad(p[0], p[1], p[2], p[3]);
  ImageDrawer(&quad2).drawQuad(1, 1, 1, 3, 4, 3, 4, 1);
  EXPECT_EQ(lit(quad), lit(rect));
  EXPECT_EQ(lit(quad2), lit(rect));

  Image arrow(200, 200, PIXEL_GRAY, true), lines(200, 200, PIXEL_GRAY, true);
  // The barbs are 0.85 * 20 = 17 long at +-10 degrees. 17 cos 10° ≈ 16.74 gives column 117, and 17
  // sin(∓10°) ≈ ∓2.95, plus 0.5 and truncated, gives -2 and 3, i.e. rows 98 and 103.
  ImageDrawer(&arrow).drawArrow(100, 100, 20, 0);
  ImageDrawer l(&lines);
  l.drawLine(100, 100, 120, 100);
  l.drawLine(120, 100, 117, 98);
  l.drawLine(120, 100, 117, 103);
  EXPECT_EQ(lit(arrow), lit(lines));

  Image shaft(200, 200, PIXEL_GRAY, true);
  // The start (99.6, 100.4) rounds to (100, 100), and the shaft of 20 runs up to row 81.
  ImageDrawer(&shaft).drawArrow(99.6, 100.4, 20, M_PI / 2, -1, -1, -1, false);
  // Up the screen; the tip offset -19.5 truncates toward zero, to -19.
  EXPECT_EQ(lit(shaft),
            (Points{{100, 81}, {100, 82}, {100, 83}, {100, 84}, {100, 85}, {100, 86}, {100, 87},
                    {100, 88}, {100, 89}, {100, 90}, {100, 91}, {100, 92}, {100, 93}, {100, 94},
                    {100, 95}, {100, 96}, {100, 97}, {100, 98}, {100, 99}, {100, 100}}));
}

TEST(ImageDrawerTest, FillTriangleSpansAndVertexOrder) {
  const double a[2] = {2, 0}, b[2] = {0, 4}, c[2] = {6, 8};
  Image img(10, 10, PIXEL_GRAY, true);
  // Vertex a is topmost. The order a, b, c makes each span run from the a-b side on the left to
  // the a-c side on the right.
  ImageDrawer(&img).fillTriangle(a, b, c, 9, 9, 9, 9);
  // The left boundary turns at the middle vertex (0, 4) onto the edge towards (6, 8).
  const Points expected =
      unite({span(0, 2, 2), span(1, 2, 2), span(2, 1, 3), span(3, 1, 3), span(4, 0, 4),
             span(5, 2, 4), span(6, 3, 5), span(7, 5, 5), span(8, 6, 6)});
  EXPECT_EQ(lit(img), expected);

  // Any cyclic order gives the same; the other orientation runs right to left: empty rows.
  Image rotated(10, 10, PIXEL_GRAY, true), reversed(10, 10, PIXEL_GRAY, true);
  ImageDrawer(&rotated).fillTriangle(c, a, b, 9, 9, 9, 9);
  EXPECT_EQ(lit(rotated), expected);
  ImageDrawer(&reversed).fillTriangle(a, c, b, 9, 9, 9, 9);
  // With the reversed order each span's start lies right of its end, so rows stay empty apart from
  // at most two stray pixels.
  EXPECT_LE(lit(reversed).size(), 2u);
}

TEST(ImageDrawerTest, FillTriangleStartingAboveTheImage) {
  // The same triangle drawn 16 rows lower on a taller image shows the rows the first one
  // shows. Its top row rounds toward zero past the middle vertex, where the boundary must
  // still turn.
  const double a[2] = {2, -3.25}, b[2] = {0, -3.125}, c[2] = {6, 8};
  const double a2[2] = {2, 12.75}, b2[2] = {0, 12.875}, c2[2] = {6, 24};
  Image top(10, 10, PIXEL_GRAY, true), low(10, 26, PIXEL_GRAY, true);
  // c3 is left at its default of -1.
  ImageDrawer(&top).fillTriangle(a, b, c, 9, 9, 9);
  ImageDrawer(&low).fillTriangle(a2, b2, c2, 9, 9, 9);
  // Only rows 16 and below of the low image line up with the top image's rows 0..9.
  Points shifted;
  for (const auto& p : lit(low))
    if (p.second >= 16) shifted.insert({p.first, p.second - 16});
  EXPECT_EQ(lit(top), shifted);
  EXPECT_EQ(top.row(3)[0], 0);  // left of the edge from (0, -3.125) to (6, 8)
}

TEST(ImageDrawerTest, FillWritesOnlyThePixelsOwnBytes) {
  std::vector<uint8_t> buf(4 * 4 + 8, 0);
  // 16 pixels plus 8 guard bytes.
  Image gray(4, 4, PIXEL_GRAY, buf.data(), false);
  const double p0[2] = {0, 0}, p1[2] = {0, 3}, p2[2] = {3, 3}, p3[2] = {3, 0};
  // GRAY has one byte per pixel, so only c0 = 5 is written.
  ImageDrawer(&gray).fillQuad(p0, p1, p2, p3, 5, 6, 7, 8);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 5) << i;  // the whole square
  for (size_t i = 16; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0) << i;

  Image rgba(4, 4, PIXEL_RGBA, true);
  // c3 also defaults to -1, so alpha keeps its constructed 255 and green keeps 0.
  ImageDrawer(&rgba).fillQuad(p0, p1, p2, p3, 5, -1, 7);  // negative: byte left as it is
  for (int i = 0; i < 16; ++i) {
    const uint8_t* px = rgba.data + 4 * i;
    EXPECT_EQ(px[0], 5);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 7);
    EXPECT_EQ(px[3], 255);
  }

  const double far[2] = {1e300, 0};
  const double nan[2] = {std::nan(""), 1};
  // 1e300 exceeds the fill coordinate limit and NaN fails the magnitude test, so both calls return
  // before writing and buf[0] keeps 5.
  ImageDrawer(&gray).fillTriangle(p0, far, p2, 1, 1, 1);
  ImageDrawer(&gray).fillTriangle(p0, nan, p2, 1, 1, 1);
  EXPECT_EQ(buf[0], 5);
}

}  // namespace
}  // namespace PXT
