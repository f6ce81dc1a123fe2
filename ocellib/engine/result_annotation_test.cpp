/*
 * Checks both halves of the annotation. One test builds a FrameResult for each branch of
 * resultAnnotation and compares the status and pose text from a table. The other draws onto
 * uniformly grey pictures and counts pixels near each expected colour. It also checks where the
 * band sits and that a picture too small for the text is left alone.
 */
#include "engine/result_annotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/engine.h"

namespace {

// R = Rz(yaw) Ry(pitch) Rx(roll), degrees.
void rotation(double roll, double pitch, double yaw, double R[9]) {
  // Builds the row-major matrix whose layout rollPitchYawDegrees reads, so the posed case should
  // read back its angles.
  const double r = roll * M_PI / 180, p = pitch * M_PI / 180, y = yaw * M_PI / 180;
  const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p),
               cy = std::cos(y), sy = std::sin(y);
  const double m[9] = {cy * cp,
                       cy * sp * sr - sy * cr,
                       cy * sp * cr + sy * sr,
                       sy * cp,
                       sy * sp * sr + cy * cr,
                       sy * sp * cr - cy * sr,
                       -sp,
                       cp * sr,
                       cp * cr};
  std::memcpy(R, m, sizeof m);
}

TEST(ResultAnnotation, SaysWhatBecameOfTheFrame) {
  EngineOptions robust, classic;
  robust.estimator = Estimator::Robust;
  classic.estimator = Estimator::Classic;

  FrameResult posed;
  posed.found = posed.pose = true;
  rotation(12.5, -30.25, 100.0, posed.R);
  // With T[1] left at 0, T = (0.3, 0, 0.4) gives a distance of 0.5.
  posed.T[0] = 0.3;
  posed.T[2] = 0.4;
  FrameResult implausible;
  implausible.found = true;
  implausible.noPose = NoPoseReason::ImplausiblePose;
  FrameResult oblique;
  oblique.found = true;
  oblique.noPose = NoPoseReason::TooOblique;
  FrameResult mirrored;
  // Not found, yet refused, because MirroredView alone selects the refusal branch.
  mirrored.noPose = NoPoseReason::MirroredView;
  FrameResult few;
  // Both searched with 9 and 5 inliers: the status must show the larger, 9.
  few.left.searched = few.right.searched = true;
  few.left.inliers = 9;
  few.right.inliers = 5;

  struct Case {
    const char* what;
    const FrameResult& result;
    const EngineOptions& options;
    bool found;
    const char* status;
    const char* pose;
  };
  // The "12 needed" text expects the default robust minimum in EngineOptions to be 12.
  const Case cases[] = {
      {"posed", posed, robust, true, "found: detected",
       "distance 0.500 m   roll 12.5  pitch -30.2  yaw 100.0 deg"},
      {"found without a plausible pose", implausible, classic, false, "refused: implausible pose",
       ""},
      {"found, seen too obliquely", oblique, robust, false, "refused: too oblique", ""},
      {"seen only as a mirror image", mirrored, robust, false, "refused: mirrored view", ""},
      {"too few inliers for the robust matcher", few, robust, false,
       "not found: 9 inliers, 12 needed", ""},
      {"the classic matcher's pairs", few, classic, false, "not found: 9 matches", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ResultAnnotation a = resultAnnotation(c.result, c.options);
    EXPECT_EQ(a.found, c.found);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.pose, c.pose);
  }
}

// Pixels of the picture near a colour (B, G, R).
int near(const PXT::Image& p, int b, int g, int r) {
  int n = 0;
  for (int32_t y = 0; y < p.height; ++y)
    for (int32_t x = 0; x < p.width; ++x) {
      const uint8_t* q = p.row(y) + 3 * x;
      // A pixel counts when its three channel differences sum to under 60.
      n += std::abs(q[0] - b) + std::abs(q[1] - g) + std::abs(q[2] - r) < 60;
    }
  return n;
}

TEST(ResultAnnotation, StatusInItsColourAndTheLegendInTheCamerasColours) {
  for (bool found : {true, false}) {
    for (bool stereo : {true, false}) {
      SCOPED_TRACE(std::string(found ? "found" : "not found") + (stereo ? ", stereo" : ""));
      PXT::Image picture(stereo ? 1280 : 640, 480, PXT::PIXEL_RGB, false);
      // Grey 128 everywhere, so the drawn colours and the dimmed band stand out.
      std::memset(picture.data, 128, picture.byteCount());
      ResultAnnotation a;
      a.found = found;
      a.status = found ? "found: detected" : "not found: 3 inliers, 12 needed";
      annotateResultImage(a, stereo, &picture);
      // When not found, the bound -1 makes this check always pass; green is required only for a
      // found status.
      EXPECT_GT(near(picture, 80, 255, 80), found ? 20 : -1);  // green status
      if (!found) {
        EXPECT_GT(near(picture, 80, 80, 255), 20);  // red status
      }
      // Yellow (255, 220, 0) from kOutlineColours as stored in B, G, R.
      EXPECT_GT(near(picture, 0, 220, 255), 20);           // "left camera" in yellow
      EXPECT_EQ(near(picture, 255, 0, 255) > 20, stereo);  // "right camera" in magenta
      // The band is at the bottom: the top (the reference's corner) is untouched.
      EXPECT_EQ(picture.row(10)[0], 128);
      EXPECT_LT(picture.row(470)[3], 128);
    }
  }
  // 100 pixels wide is under the 200 minimum, so all 100 * 40 pixels must stay grey.
  PXT::Image tiny(100, 40, PXT::PIXEL_RGB, false);
  std::memset(tiny.data, 128, tiny.byteCount());
  annotateResultImage(ResultAnnotation{true, "found: detected", ""}, true, &tiny);
  EXPECT_EQ(near(tiny, 128, 128, 128), 100 * 40);
}

}  // namespace
