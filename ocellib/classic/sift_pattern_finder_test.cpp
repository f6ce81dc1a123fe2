/*
 * Tests a single-camera SIFT pattern finder against synthetic box pictures. A suite-wide fixture
 * writes one reference image and a configuration file with four sections. Each test loads a
 * section, feeds a 640×480 gray scene and checks the finder's reference, scene, matcher and pose
 * fields. A search matches only after loadFeatures has succeeded. setSceneImage starts a new
 * frame, and findSIFTPattern extracts scene features once per frame. Failure paths are checked
 * through verbose messages captured from stdout.
 */
#include "classic/sift_pattern_finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/image_file.h"
#include "tests/finder_test_images.h"

using finder_test::boxPicture;
using finder_test::writeFile;
using finder_test::writeImage;
using testing::HasSubstr;

namespace {

// Scene image of 640×480 with the box at (x, y) (nothing pasted for x < 0).
void sceneImage(PXT::Image& img, int x, int y, uint32_t seed) {
  // With x < 0 the list of positions is empty, so the scene shows only the seeded background.
  // Otherwise one box is placed with its corner at (x, y).
  const cv::Mat m = x < 0 ? boxPicture(640, 480, {}, seed) : boxPicture(640, 480, {{x, y}}, seed);
  img.create(m.cols, m.rows, PXT::PIXEL_GRAY, false);
  // The copy moves byteCount() bytes in one block, so the gray image's rows and the Mat's rows
  // must match byte for byte.
  std::memcpy(img.data, m.data, img.byteCount());
}

class Finder : public testing::Test {
 protected:
  // Runs once for the whole fixture, so the files are written once and shared through the static
  // strings, while each test still gets a fresh finder f.
  static void SetUpTestSuite() {
    // The box at (150, 120) in a 640×480 picture, region around it, pose given.
    const cv::Mat ref = boxPicture(640, 480, {{150, 120}}, 7);
    refImage_ = writeImage("finder_ref.png", ref);
    // Regions read as x : y : width : height. box has a region and a pose, nopose has only the
    // region, noregion has neither, and badimage names a missing file.
    config_ = writeFile("finder.cfg", "[box]\nRefImgFile=" + refImage_ +
                                          "\nRefImgRegion=150 : 120 : 324 : 223\n"
                                          "CameraExtrinsic0=1 0 0 0\n"
                                          "CameraExtrinsic1=0 0 -1 0.05\n"
                                          "CameraExtrinsic2=0 1 0 0.8\n"
                                          "[nopose]\nRefImgFile=" +
                                          refImage_ +
                                          "\nRefImgRegion=150 : 120 : 324 : 223\n"
                                          "[noregion]\nRefImgFile=" +
                                          refImage_ +
                                          "\n[badimage]\nRefImgFile=/nonexistent/x.png\n"
                                          "RefImgRegion=1 : 2 : 3 : 4\n");
  }
  static std::string refImage_, config_;
  SIFTPatternFinder f;
};
std::string Finder::refImage_, Finder::config_;

// Without a loaded reference the search returns false, yet scene extraction still runs, and the
// matcher is left untouched with no pairs and zero time.
TEST_F(Finder, NothingLoadedMeansNoMatching) {
  PXT::Image img;
  sceneImage(img, 100, 100, 3);
  f.setSceneImage(&img);
  EXPECT_FALSE(f.findSIFTPattern());
  EXPECT_GT(f.scene.featureCount(), 0);
  EXPECT_TRUE(f.matcher.pairs.empty());
  EXPECT_EQ(f.matcher.timeTotal, 0.0);
}

TEST_F(Finder, LoadsTheReferenceWithRegionAndPose) {
  f.verbose = true;
  testing::internal::CaptureStdout();
  // The last argument 0 uses the whole reference picture; -1 and +1 select halves, as a later test
  // shows.
  ASSERT_TRUE(f.loadFeatures(config_.c_str(), "box", 0));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[sift] Loading SIFT reference image from configuration file '" +
                             config_ + "' [box]\n"));
  EXPECT_THAT(out, HasSubstr("[sift] loading ref. pattern 'box' .. done (with 3D pose, "));
  EXPECT_EQ(f.reference.image.width, 640);
  // The picture is stored as float after loading, although the file holds 8-bit gray.
  EXPECT_EQ(f.reference.image.type, PXT::PIXEL_FLOAT);
  EXPECT_TRUE(f.reference.regionSet);
  EXPECT_EQ(f.reference.region[2], 324);
  // Tcf takes the fourth number of each CameraExtrinsic row (0.8 in row 2). Rcf is row-major, so
  // Rcf[5] is row 1, column 2, which is −1.
  EXPECT_EQ(f.Tcf[2], 0.8);
  EXPECT_EQ(f.Rcf[5], -1.0);
  // Every feature lies inside the region.
  for (int i = 0; i < f.reference.featureCount(); ++i) {
    // The bounds 149..475 are the region's 150..474 (150 + 324) widened by one pixel on each side.
    EXPECT_GE(f.reference.feature(i)[FEATURE_X], 149.0f);
    EXPECT_LE(f.reference.feature(i)[FEATURE_X], 475.0f);
  }
}

TEST_F(Finder, LoadFailuresAndAPatternWithoutPose) {
  f.verbose = true;
  const struct {
    const char* path;
    const char* section;
    const char* message;
  } cases[] = {
      {"/nonexistent/finder.cfg", "box",
       "[sift] Error (SIFTpp::loadFeatures): cannot read camera parameters\n"},
      {nullptr, "badimage",
       "[sift] Error (SIFTpp::loadFeatures): cannot open the image file '/nonexistent/x.png'\n"},
      {nullptr, "noregion",
       "[sift] Error (SIFTpp::loadFeatures): cannot extract SIFT feature at all\n"},
  };
  // The cases are a missing configuration file (reported as camera parameters), a missing image,
  // and a section with no region, from which no feature is extracted.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // A null path in the table stands for the suite's configuration file.
    EXPECT_FALSE(f.loadFeatures(c.path ? c.path : config_.c_str(), c.section, 0));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(c.message)) << c.section;
  }
  // The failed image load has already taken the region.
  f.Tcf[2] = 42.0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(f.loadFeatures(config_.c_str(), "nopose", 0));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("(WITHOUT 3D pose, "));
  EXPECT_EQ(f.Tcf[2], 42.0);
}

TEST_F(Finder, HalvesOfASideBySideReference) {
  // Columns coded by value so that the cut can be read back; 641 wide: halves of 320.
  cv::Mat img(60, 641, CV_8UC1);
  // Taking the value mod 251 keeps it within 8 bits. For example, column 320 holds 69.
  for (int x = 0; x < img.cols; ++x) img.col(x).setTo(x % 251);
  const std::string path = writeImage("odd_sbs.png", img);
  const std::string cfg = writeFile(
      "odd.cfg", "[odd]\nRefImgFile=" + path +
                     "\nRefImgRegion=10 : 5 : 100 : 40\nRefImgRegion2=700 : 50 : 200 : 300\n");
  for (int half : {-1, +1}) {
    SIFTPatternFinder g;
    g.loadFeatures(cfg.c_str(), "odd", half);  // a flat picture: no features, image placed
    // Integer halving of 641 gives 320: the left half is columns 0..319, the right half is
    // 320..639, and column 640 falls in neither.
    ASSERT_EQ(g.reference.image.width, 320);
    ASSERT_EQ(g.reference.image.height, 60);
    // Float pixels are scaled to 0..1, so multiplying by 255 recovers the 8-bit value. For
    // example, the right half's row[0] is 320 % 251 = 69.
    const float* row = reinterpret_cast<const float*>(g.reference.image.row(3));
    const int first = half < 0 ? 0 : 320;
    EXPECT_NEAR(row[0] * 255, first % 251, 0.01) << half;
    EXPECT_NEAR(row[319] * 255, (first + 319) % 251, 0.01) << half;
    if (half > 0) {
      // The right half uses RefImgRegion2 with x moved into the half's coordinates, 700 − 320 =
      // 380, while y, width and height carry over unchanged.
      EXPECT_EQ(g.reference.region[0], 700 - 320);
      EXPECT_EQ(g.reference.region[1], 50);
      EXPECT_EQ(g.reference.region[2], 200);
      EXPECT_EQ(g.reference.region[3], 300);
    } else {
      EXPECT_EQ(g.reference.region[0], 10);
    }
  }
}

TEST_F(Finder, FindsOnceExtractedSceneAndResetsOnFailure) {
  ASSERT_TRUE(f.loadFeatures(config_.c_str(), "box", 0));
  const int refCount = f.reference.featureCount();
  PXT::Image img;
  sceneImage(img, 220, 180, 11);
  f.setSceneImage(&img);
  EXPECT_TRUE(f.findSIFTPattern());
  EXPECT_TRUE(f.patternFound);
  const int sceneCount = f.scene.featureCount();
  // A second search of the same frame does not extract again, even from a blanked image.
  f.scene.image.fill(0);
  EXPECT_TRUE(f.findSIFTPattern());
  // An unchanged count shows the blanked image was not extracted again.
  EXPECT_EQ(f.scene.featureCount(), sceneCount);

  // Changed SIFT parameters apply to the next scene, not to the reference.
  f.ethreshold = 3.0f;
  f.setSceneImage(&img);
  f.findSIFTPattern();
  // The new value takes effect only after setSceneImage. The reference count stays the same
  // because its features were extracted at load time.
  EXPECT_LT(f.scene.featureCount(), sceneCount);
  EXPECT_EQ(f.reference.featureCount(), refCount);

  // A scene without the box: not found, translation zeroed.
  sceneImage(img, -1, 0, 12);
  f.setSceneImage(&img);
  // A marker value makes the zeroing on failure observable.
  f.Tco[2] = 5.0;
  double T[3] = {1, 1, 1};
  EXPECT_FALSE(f.findSIFTPattern(nullptr, T));
  EXPECT_FALSE(f.patternFound);
  EXPECT_EQ(f.Tco[2], 0.0);
}

TEST_F(Finder, CameraIntrinsicsFromASection) {
  const std::string cfg = writeFile("cam.cfg", finder_test::cameraSections("-0.000001"));
  // A null path or a null section fails before any file is read.
  EXPECT_FALSE(f.loadCameraIntrinsics(nullptr, "StereoCameraLeft"));
  EXPECT_FALSE(f.loadCameraIntrinsics(cfg.c_str(), nullptr));
  f.verbose = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(f.loadCameraIntrinsics(cfg.c_str(), "StereoCameraLeft"));
  EXPECT_FALSE(f.loadCameraIntrinsics(cfg.c_str(), "Nowhere"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[sift] loading camera intrinsic parameters .. done ('StereoCameraLeft')\n"
            "[sift] loading camera intrinsic parameters .. FAILED ('Nowhere')\n");
  EXPECT_EQ(f.camera.fc[0], 500.0);
  EXPECT_EQ(f.camera.modelType, 'I');
  // The distortion from cameraSections comes back exactly as written.
  EXPECT_EQ(f.camera.distortion[0], -0.000001);
}

}  // namespace
