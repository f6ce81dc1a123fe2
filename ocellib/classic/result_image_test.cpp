#include <gtest/gtest.h>

#include <cstring>

#include "classic/finder_test_support.h"
#include "classic/sift_pattern_finder.h"
#include "classic/stereo_pattern_finder.h"

namespace {

void floatImage(PXT::Image& img, int w, int h, float value) {
  img.create(w, h, PXT::PIXEL_FLOAT, false);
  for (int y = 0; y < h; ++y) {
    float* row = reinterpret_cast<float*>(img.row(y));
    for (int x = 0; x < w; ++x) row[x] = value;
  }
}

const uint8_t* pixel(const PXT::Image& img, int x, int y) { return img.row(y) + 3 * x; }

int countColour(const PXT::Image& img, int x0, int x1, int y0, int y1, int r, int g, int b) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint8_t* p = pixel(img, x, y);
      n += p[0] == r && p[1] == g && p[2] == b;
    }
  }
  return n;
}

// Reference black (0.0), scene white (1.0), so the cells can be told apart.
void setUp(SIFTPatternFinder& f, int refW, int refH, const int32_t* region) {
  f.camera.setIntrinsic(640, 480, 500, 500, 0, 320, 240, 0, 0, 0, 0, 0);
  floatImage(f.reference.image, refW, refH, 0.0f);
  floatImage(f.scene.image, 640, 480, 1.0f);
  for (int i = 0; i < 4; ++i) f.reference.region[i] = region[i];
  f.reference.regionSet = true;
}

TEST(ComposeImage, Layouts) {
  const struct {
    int refW, refH;
    int32_t region[4];
    int outW, outH, sceneX, sceneY;
  } cases[] = {
      {640, 480, {0, 0, 640, 480}, 1280, 480, 640, 0},  // side by side
      {800, 480, {0, 0, 800, 480}, 800, 960, 0, 480},   // wide: stacked
      {640, 480, {0, 0, 0, 0}, 1280, 480, 640, 0},      // no region: not narrowed
      {640, 480, {100, 50, 200, 150}, 640, 480, 0, 0},  // narrowed: overlay
      {320, 240, {0, 0, 320, 240}, 640, 480, 0, 0},     // smaller than the scene: overlay
  };
  for (const auto& c : cases) {
    SIFTPatternFinder f;
    setUp(f, c.refW, c.refH, c.region);
    PXT::Image out;
    EXPECT_TRUE(f.composeImage(&out, false, true, true));
    ASSERT_EQ(out.width, c.outW) << c.refW << " " << c.region[2];
    ASSERT_EQ(out.height, c.outH);
    EXPECT_EQ(out.type, PXT::PIXEL_RGB);
    // The scene cell is white away from the reference; the reference drawn black.
    EXPECT_EQ(pixel(out, c.sceneX + 630, c.sceneY + 470)[0], 255);
    EXPECT_EQ(pixel(out, 5, 5)[0], 0);
    if (c.region[2] == 200) {
      // Only the region is pasted, at the top-left corner.
      EXPECT_EQ(pixel(out, 199, 149)[0], 0);
      EXPECT_EQ(pixel(out, 201, 151)[0], 255);
    }
  }
}

TEST(ComposeImage, OnlyOneImageOrNone) {
  const int32_t region[4] = {0, 0, 0, 0};
  SIFTPatternFinder f;
  setUp(f, 300, 200, region);
  f.scene.image.release();
  PXT::Image out;
  f.composeImage(&out, false, true, true);
  EXPECT_EQ(out.width, 300);
  EXPECT_EQ(out.height, 200);

  SIFTPatternFinder g;
  setUp(g, 300, 200, region);
  g.reference.image.release();
  g.composeImage(&out, false, true, true);
  EXPECT_EQ(out.width, 640);

  SIFTPatternFinder none;
  EXPECT_TRUE(none.composeImage(&out, false, true, true));
  EXPECT_EQ(out.width, 640);  // left as it was
}

TEST(PoseAxes, RedXAndGreenZArrowsInFrontOnly) {
  SIFTPatternFinder f;
  f.camera.setIntrinsic(640, 480, 500, 500, 0, 320, 240, 0, 0, 0, 0, 0);
  PXT::Image out(640, 480, PXT::PIXEL_RGB, true);
  // Object x along the camera x, z up (camera −y), 1 m ahead: axes of 0.2 m are 100 pixels.
  const double R[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  const double T[3] = {0, 0, 1};
  f.drawPoseAxes(&out, R, T, 0.2, 0, 0);
  const uint8_t* onX = pixel(out, 360, 240);
  const uint8_t* onZ = pixel(out, 320, 200);
  EXPECT_TRUE(onX[0] == 255 && onX[1] == 0 && onX[2] == 0);
  EXPECT_TRUE(onZ[0] == 0 && onZ[1] == 255 && onZ[2] == 0);
  EXPECT_EQ(pixel(out, 280, 240)[0], 0);  // nothing behind the origin
  EXPECT_EQ(pixel(out, 320, 280)[1], 0);
  // Arrow heads are wider than the shafts: 0.06·L on each side at 0.85·L.
  EXPECT_EQ(pixel(out, 405, 244)[0], 255);
  EXPECT_EQ(pixel(out, 405, 250)[0], 0);

  PXT::Image behind(640, 480, PXT::PIXEL_RGB, true);
  const double Tb[3] = {0, 0, 0};
  f.drawPoseAxes(&behind, R, Tb, 0.2, 0, 0);
  EXPECT_EQ(countColour(behind, 0, 640, 0, 480, 0, 0, 0), 640 * 480);
}

TEST(ResultImage, StereoLayoutsCutAndModes) {
  StereoPatternFinder s;
  const int32_t whole[4] = {0, 0, 640, 480};
  setUp(s.left, 640, 480, whole);
  setUp(s.right, 640, 480, whole);
  PXT::Image out;
  // Each camera's 1280-wide picture is cut back to its left half (the reference).
  EXPECT_TRUE(s.composeResultImage('B', &out, false, true, true));
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(out.height, 480);
  EXPECT_EQ(pixel(out, 700, 470)[0], 0);

  s.composeResultImage('L', &out, false, true, true);
  EXPECT_EQ(out.width, 640);

  // Overlay pictures (narrowed references) keep their size; right beside left.
  const int32_t narrow[4] = {100, 100, 200, 100};
  setUp(s.left, 640, 480, narrow);
  setUp(s.right, 640, 480, narrow);
  s.composeResultImage('B', &out, false, true, true);
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(pixel(out, 640 + 630, 470)[0], 255);
  s.composeResultImage('R', &out, false, true, true);
  EXPECT_EQ(out.width, 640);
}

TEST(ResultImage, PatternAxesShowWithoutAFoundPose) {
  SIFTPatternFinder f;
  const int32_t whole[4] = {0, 0, 640, 480};
  setUp(f, 640, 480, whole);
  floatImage(f.reference.image, 640, 480, 0.5f);
  floatImage(f.scene.image, 640, 480, 0.5f);
  double R[9];
  finder_test::viewRotation(20, 0, R);
  for (int i = 0; i < 9; ++i) f.Rcf[i] = f.Rco[i] = R[i];
  f.Tcf[0] = f.Tcf[1] = 0.0;
  f.Tcf[2] = 0.8;
  f.Tco[0] = f.Tco[1] = f.Tco[2] = 0.0;  // not found
  PXT::Image out;
  f.composeImage(&out, false, true, true);
  EXPECT_GT(countColour(out, 0, 640, 0, 480, 255, 0, 0), 50);
  EXPECT_EQ(countColour(out, 640, 1280, 0, 480, 255, 0, 0), 0);
  f.Tco[2] = 0.8;
  f.composeImage(&out, false, true, true);
  EXPECT_GT(countColour(out, 640, 1280, 0, 480, 255, 0, 0), 50);
}

}  // namespace
