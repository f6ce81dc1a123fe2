/*
 * Unit tests for Camera and its parameter checks, written with GoogleTest. Most tests loop over a
 * table of cases, building a fresh Camera for each so no state carries from one row to the next.
 * Messages are compared by capturing stdout or stderr around a call and matching the exact text,
 * so a change to any message wording or newline breaks these tests. Calibration-file tests write
 * text into a temporary file through the CalibrationFile fixture and hand its path to
 * readCameraConfigFile; each write replaces the whole file.
 */
#include "camera/camera.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Rows cover each branch of the model rule: k1 = 0 gives ' ' even when k2, p1 and k3 are not 0;
// 0.00005 is under 0.0001 so gives 'I'; exactly 0.0001 is not under it and gives 'S'; a p2 of only
// 1e-12 is enough to turn 'I' into 'S'.
TEST(Camera, ModelChoiceFromSetDistortion) {
  struct Case {
    double k1, k2, p1, p2, k3;
    char model;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, ' '},       {0, 0.1, 0.2, 0, 0.3, ' '}, {-0.2, 0, 0, 0, 0, 'I'},
      {0.00005, 0, 0, 0, 0, 'I'}, {-0.2, 0.1, 0, 0, 0, 'S'},  {-0.2, 0, 0, 1e-12, 0, 'S'},
      {0.0001, 0, 0, 0, 0, 'S'},  {0.2, 0, 0, 0, 0, 'S'},
  };
  for (const Case& c : cases) {
    Camera cam;
    cam.setDistortion(c.k1, c.k2, c.p1, c.p2, c.k3);
    EXPECT_EQ(cam.modelType, c.model) << c.k1 << " " << c.k2 << " " << c.p1 << " " << c.p2;
    // k3 is stored whatever model is chosen, including the blank one.
    EXPECT_EQ(cam.distortion[4], c.k3);
  }
}

// Worked example for the first point: x = 0.4/2 = 0.2, y = -0.2/2 = -0.1, so u = 500·0.2 +
// 2·(-0.1) + 320 = 419.8 and v = 510·(-0.1) + 240 = 189; the skew term only enters u.
TEST(Camera, ProjectionWithoutDistortionAndZeroDepth) {
  Camera cam;
  cam.setIntrinsic(640, 480, 500, 510, 2, 320, 240, 0, 0, 0, 0, 0);
  double uv[2];
  const double X[3] = {0.4, -0.2, 2.0};
  cam.project(X, uv);
  EXPECT_DOUBLE_EQ(uv[0], 500 * 0.2 + 2 * -0.1 + 320);
  EXPECT_DOUBLE_EQ(uv[1], 510 * -0.1 + 240);

  // Z exactly 0: X and Y are taken as normalised coordinates.
  const double Z0[3] = {0.1, -0.2, 0.0};
  cam.project(Z0, uv);
  EXPECT_DOUBLE_EQ(uv[0], 500 * 0.1 + 2 * -0.2 + 320);
  EXPECT_DOUBLE_EQ(uv[1], 510 * -0.2 + 240);

  double ray[3];
  // unproject undoes K, skew included, returning the normalised point the Z = 0 projection started
  // from; the 1e-15 tolerance allows for rounding in that inversion.
  cam.unproject(uv, ray);
  EXPECT_NEAR(ray[0], 0.1, 1e-15);
  EXPECT_NEAR(ray[1], -0.2, 1e-15);
  EXPECT_EQ(ray[2], 1.0);
}

TEST(Camera, StandardModelAndTangentialRule) {
  // r2 = 0.09 + 0.04 = 0.13, so radial = 1 + 0.013 + 0.000169 = 1.013169 in the cases below.
  const double x = 0.3, y = -0.2, r2 = x * x + y * y;
  struct Case {
    double k1, k2, p1, p2, k3;
    double xd, yd;  // expected distorted normalised point
  };
  const double radial = 1 + 0.1 * r2 + 0.01 * r2 * r2;
  const Case cases[] = {
      // p2 without p1 has no effect.
      {0.1, 0.01, 0.0, 0.05, 0.0, x * radial, y * radial},
      {0.1, 0.01, 0.02, 0.05, 0.0, x * radial + 2 * 0.02 * x * y + 0.05 * (r2 + 2 * x * x),
       y * radial + 0.02 * (r2 + 2 * y * y) + 2 * 0.05 * x * y},
      {0.1, 0.01, 0.0, 0.0, 0.5, x * (radial + 0.5 * r2 * r2 * r2),
       y * (radial + 0.5 * r2 * r2 * r2)},
  };
  for (const Case& c : cases) {
    Camera cam;
    cam.setIntrinsic(640, 480, 500, 500, 0, 320, 240, c.k1, c.k2, c.p1, c.p2, c.k3);
    ASSERT_EQ(cam.modelType, 'S');
    // Z = 2 halves X and Y, so the normalised point is exactly (x, y) = (0.3, -0.2).
    const double X[3] = {x * 2, y * 2, 2};
    double uv[2];
    cam.project(X, uv);
    EXPECT_NEAR(uv[0], 500 * c.xd + 320, 1e-12) << c.p1 << " " << c.p2 << " " << c.k3;
    EXPECT_NEAR(uv[1], 500 * c.yd + 240, 1e-12) << c.p1 << " " << c.p2 << " " << c.k3;

    // With useDistortion off the pinhole result comes back: u = 500·0.3 + 320 = 470.
    cam.useDistortion = false;
    cam.project(X, uv);
    EXPECT_NEAR(uv[0], 500 * x + 320, 1e-12);
  }
}

// The invertible model has a closed-form inverse, so unproject must recover the normalised point
// to 1e-12, not just approximately; the grid reaches 0.6 by 0.45 in normalised coordinates, both
// signs of k included.
TEST(Camera, InvertibleModelRoundTrip) {
  for (double k : {-2e-7, 1e-7, 5e-7}) {
    Camera cam;
    cam.setIntrinsic(640, 480, 520, 515, 0.5, 330, 235, k, 0, 0, 0, 0);
    ASSERT_EQ(cam.modelType, 'I');
    for (double px : {-0.6, -0.1, 0.0, 0.35, 0.6})
      for (double py : {-0.45, 0.0, 0.2, 0.45}) {
        const double X[3] = {px * 3, py * 3, 3};
        double uv[2], ray[3], undist[2];
        cam.project(X, uv);
        cam.unproject(uv, ray);
        EXPECT_NEAR(ray[0], px, 1e-12) << k;
        EXPECT_NEAR(ray[1], py, 1e-12) << k;
        // undistortUV recovers the undistorted pixel.
        cam.undistortUV(uv, undist);
        // The expected undistorted pixel is K applied to the original normalised point, skew 0.5
        // included.
        EXPECT_NEAR(undist[0], 520 * px + 0.5 * py + 330, 1e-9);
        EXPECT_NEAR(undist[1], 515 * py + 235, 1e-9);
      }
  }
}

// A default camera has no intrinsics, so unproject prints one error line and leaves the output ray
// as it was (7 in every slot).
TEST(Camera, UnprojectAndUndistortRefuseBadInput) {
  Camera cam;
  double ray[3] = {7, 7, 7};
  const double uv[2] = {10, 20};
  testing::internal::CaptureStderr();
  cam.unproject(uv, ray);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Camera intrinsic parameters not set\n");
  EXPECT_EQ(ray[0], 7.0);
  EXPECT_EQ(ray[2], 7.0);

  double out[2] = {-1, -1};
  cam.setIntrinsic(640, 480, 500, 500, 0, 320, 240, 0.1, 0.1, 0, 0, 0);
  testing::internal::CaptureStderr();
  cam.undistortUV(uv, out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error (Camera::undistortUV): invalid camera model type\n");
  EXPECT_EQ(out[0], -1.0);

  // No distortion at all: the pixel passes through, silently.
  cam.setDistortion(0, 0, 0, 0, 0);
  ASSERT_EQ(cam.modelType, ' ');
  testing::internal::CaptureStderr();
  cam.undistortUV(uv, out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out[0], 10.0);
  EXPECT_EQ(out[1], 20.0);
  out[0] = out[1] = -1.0;

  // Invertible model, but 300 pixels out 1 - 2k·r² is negative: nothing is written.
  cam.setDistortion(1e-5, 0, 0, 0, 0);
  ASSERT_EQ(cam.modelType, 'I');
  const double far[2] = {620, 240};
  testing::internal::CaptureStderr();
  cam.undistortUV(far, out);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Error (Camera::undistortUV): ", 0), 0u) << err;
  // Exactly one newline: the failure is reported once, as a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[1], -1.0);
}

// Each bad value is named in one phrase; a usable set gives an empty text.
TEST(Camera, ParameterChecksNameTheFirstBadValue) {
  // Rows are built so that only one field is bad at a time, letting each expected phrase pin down
  // one check and its exact formatting (nan, inf, -inf, integer widths).
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    int width, height;
    double fx, fy, skew, cx, cy, k1, k3;
    const char* phrase;  // empty: accepted
  };
  const Case cases[] = {
      {640, 480, 500, 500, 0, 320, 240, -0.1, 0, ""},
      {640, 480, 500, 500, 0.5, 0, 480, 0, 0, ""},  // principal point on the image border
      {0, 480, 500, 500, 0, 320, 240, 0, 0, "image width = 0 (must be > 0)"},
      {640, -5, 500, 500, 0, 320, 240, 0, 0, "image height = -5 (must be > 0)"},
      {640, 480, nan, 500, 0, 320, 240, 0, 0, "focal length fx = nan (must be finite and > 0)"},
      {640, 480, inf, 500, 0, 320, 240, 0, 0, "focal length fx = inf (must be finite and > 0)"},
      {640, 480, 0, 500, 0, 320, 240, 0, 0, "focal length fx = 0 (must be finite and > 0)"},
      {640, 480, 500, -500, 0, 320, 240, 0, 0, "focal length fy = -500 (must be finite and > 0)"},
      {640, 480, 500, 500, -inf, 320, 240, 0, 0, "skew = -inf (must be finite)"},
      {640, 480, 500, 500, 0, 641, 240, 0, 0,
       "principal point cx = 641 (must be finite and within 0..640)"},
      {640, 480, 500, 500, 0, 320, nan, 0, 0,
       "principal point cy = nan (must be finite and within 0..480)"},
      {640, 480, 500, 500, 0, 320, -1, 0, 0,
       "principal point cy = -1 (must be finite and within 0..480)"},
      {640, 480, 500, 500, 0, 320, 240, nan, 0, "distortion k1 = nan (must be finite)"},
      {640, 480, 500, 500, 0, 320, 240, 0, inf, "distortion k3 = inf (must be finite)"},
  };
  for (const Case& c : cases) {
    const double fc[2] = {c.fx, c.fy}, cc[2] = {c.cx, c.cy}, d[5] = {c.k1, 0, 0, 0, c.k3};
    EXPECT_EQ(checkCameraParameters(c.width, c.height, fc, c.skew, cc, d, 5), c.phrase);
  }
  // Only the distortion values the caller has are looked at.
  const double fc[2] = {500, 500}, cc[2] = {320, 240}, d[5] = {0.1, nan, nan, nan, nan};
  EXPECT_EQ(checkCameraParameters(640, 480, fc, 0, cc, d, 1), "");

  // A negative baseline is accepted; only zero and non-finite values are refused.
  EXPECT_EQ(checkBaseline(-120.5), "");
  EXPECT_EQ(checkBaseline(0), "baseline = 0 (must be finite and non-zero)");
  EXPECT_EQ(checkBaseline(nan), "baseline = nan (must be finite and non-zero)");
  EXPECT_EQ(checkBaseline(-inf), "baseline = -inf (must be finite and non-zero)");
}

// A new Camera already holds one frame; a count of 0 is raised to 1, and selecting frame 5 of 1
// changes nothing, so R still points at the start of frames.
TEST(Camera, FramesAndPosition) {
  Camera cam;
  EXPECT_EQ(cam.frameCount, 1);
  cam.setFrameCount(0);
  EXPECT_EQ(cam.frameCount, 1);
  cam.selectFrame(5);
  EXPECT_EQ(cam.currentFrame, 0);
  EXPECT_EQ(cam.R, cam.frames);

  cam.setFrameCount(3);
  const double rz[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const double t[3] = {1, 2, 3};
  cam.setRotation(2, rz);
  cam.setTranslation(2, t);
  cam.selectFrame(2);
  EXPECT_EQ(cam.R, cam.getR(2));
  EXPECT_EQ(cam.T, cam.getT(-1));
  EXPECT_EQ(cam.getR(3), nullptr);
  double pos[3];
  cam.getPosition(pos);
  // Worked: Rᵀ·T with rows (0,-1,0), (1,0,0), (0,0,1) and T = (1,2,3) is (2,-1,3); negated this
  // gives (-2,1,-3).
  EXPECT_DOUBLE_EQ(pos[0], -2.0);  // -Rᵀ·T
  EXPECT_DOUBLE_EQ(pos[1], 1.0);
  EXPECT_DOUBLE_EQ(pos[2], -3.0);
  // Frame 0 was never written, so its position stays at the origin.
  cam.getPosition(pos, 0);
  EXPECT_EQ(pos[0], 0.0);

  // The same count again still resets every frame and selects frame 0.
  cam.setFrameCount(3);
  EXPECT_EQ(cam.currentFrame, 0);
  EXPECT_EQ(cam.getR(2)[1], 0.0);
  EXPECT_EQ(cam.getT(2)[0], 0.0);
}

// With no distortion, dividing Pmat·[Xw; 1] by its third entry must equal project() of the camera
// point; here Xc = (-0.7+0.5, 0.3-1, 2+4) = (-0.2, -0.7, 6).
TEST(Camera, ProjectionMatrix) {
  Camera cam;
  cam.setIntrinsic(640, 480, 500, 510, 1, 320, 240, 0, 0, 0, 0, 0);
  const double rz[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const double t[3] = {0.5, -1, 4};
  cam.setRotation(-1, rz);
  cam.setTranslation(-1, t);
  // updateProjection returns the current frame's T pointer, not a copy.
  EXPECT_EQ(cam.updateProjection(), cam.T);
  // Pmat applied to a world point equals projecting its camera coordinates.
  const double Xw[3] = {0.3, 0.7, 2.0};
  double Xc[3], uv[2];
  for (int i = 0; i < 3; ++i)
    Xc[i] = rz[i * 3] * Xw[0] + rz[i * 3 + 1] * Xw[1] + rz[i * 3 + 2] * Xw[2] + t[i];
  cam.project(Xc, uv);
  double h[3];
  for (int i = 0; i < 3; ++i)
    h[i] = cam.Pmat[i * 4] * Xw[0] + cam.Pmat[i * 4 + 1] * Xw[1] + cam.Pmat[i * 4 + 2] * Xw[2] +
           cam.Pmat[i * 4 + 3];
  EXPECT_NEAR(h[0] / h[2], uv[0], 1e-12);
  EXPECT_NEAR(h[1] / h[2], uv[1], 1e-12);
}

// mkdtemp gives each test its own directory, so tests do not share a calibration file.
class CalibrationFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/camera_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/camera.cfg";
  }
  // rmdir only removes an empty directory, which is why camera.cfg is removed first.
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The file is opened with "w", so each call truncates it; the returned pointer stays valid while
  // path_ is unchanged.
  const char* write(const std::string& text) {
    std::FILE* f = std::fopen(path_.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path_.c_str();
  }
  std::string dir_, path_;
};

// The [Other] section comes first so that reading StereoCameraLeft shows keys of another section
// are not picked up.
TEST_F(CalibrationFile, ModelTypeFollowsNumberOfDistortionValues) {
  struct Case {
    const char* line;  // CameraDistortion line, or empty for none
    char model;
    double d[5];
  };
  // The file reader chooses the model from how many distortion values a line gives: one value or
  // no line gives 'I', two or more give 'S'. So 0.2 alone is 'I' and "0 0" is 'S', unlike
  // setDistortion.
  const Case cases[] = {
      {"CameraDistortion = -2.5e-7\n", 'I', {-2.5e-7, 0, 0, 0, 0}},
      {"CameraDistortion = 0.2\n", 'I', {0.2, 0, 0, 0, 0}},  // setDistortion would say 'S'
      {"", 'I', {0, 0, 0, 0, 0}},
      {"CameraDistortion = 0.1 -0.05\n", 'S', {0.1, -0.05, 0, 0, 0}},
      {"CameraDistortion = 0 0\n", 'S', {0, 0, 0, 0, 0}},
      {"CameraDistortion = 0.1 0.2 0.003 0.004 0.5\n", 'S', {0.1, 0.2, 0.003, 0.004, 0.5}},
  };
  for (const Case& c : cases) {
    const char* path = write(std::string("[Other]\nCameraIntrinsic0 = 1 2 3\n") +
                             "[StereoCameraLeft]\n"
                             "CameraResolution = 640 x 480\n"
                             "CameraIntrinsic0 = 700.5 0.25 321.5\n"
                             "CameraIntrinsic1 = 0 702.5 241.5\n" +
                             c.line);
    Camera cam;
    cam.distortion[1] = 9;  // preset to 0 by the reader
    ASSERT_TRUE(cam.readCameraConfigFile(path, "StereoCameraLeft", true, false, true));
    EXPECT_EQ(cam.modelType, c.model) << c.line;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(cam.distortion[k], c.d[k]) << c.line;
    EXPECT_EQ(cam.width, 640);
    EXPECT_EQ(cam.height, 480);
    EXPECT_EQ(cam.fc[0], 700.5);
    EXPECT_EQ(cam.fc[1], 702.5);
    EXPECT_EQ(cam.skew, 0.25);
    EXPECT_EQ(cam.cc[0], 321.5);
    EXPECT_EQ(cam.cc[1], 241.5);
    // Pmat[0] = fx and Pmat[2] = cx show the reader rebuilt Pmat from the new K and the identity
    // frame.
    EXPECT_EQ(cam.Pmat[0], 700.5);
    EXPECT_EQ(cam.Pmat[2], 321.5);
  }
}

TEST_F(CalibrationFile, ExtrinsicRowsAndMissingKeys) {
  const char* path = write(
      "[Cam]\n"
      "CameraIntrinsic0 = 500 0 320\n"
      "CameraIntrinsic1 = 0 500 240\n"
      "CameraExtrinsic0 = 0 -1 0 10\n"
      "CameraExtrinsic1 = 1 0 0 20\n"
      "CameraExtrinsic2 = 0 0 1 30\n"
      "[NoExtrinsic]\n"
      "CameraIntrinsic0 = 500 0 320\n"
      "CameraIntrinsic1 = 0 500 240\n"
      "[Empty]\n");
  Camera cam;
  cam.width = 700;
  cam.height = 500;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(cam.readCameraConfigFile(path, "Cam", true, true, true));
  // Every requested key is present, so verbose mode prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cam.width, 700);  // no CameraResolution: unchanged
  EXPECT_EQ(cam.height, 500);
  EXPECT_EQ(cam.R[1], -1.0);
  EXPECT_EQ(cam.R[3], 1.0);
  EXPECT_EQ(cam.T[2], 30.0);
  // Each extrinsic row gives one row of R then one entry of T; Pmat[3] = fx·Tx + skew·Ty + cx·Tz =
  // 500·10 + 0·20 + 320·30 = 14600.
  EXPECT_EQ(cam.Pmat[3], 500 * 10 + 320 * 30);

  struct Case {
    const char* section;
    bool intrinsic, extrinsic, ok;
    const char* message;
  };
  // A section only fails for the parts requested: Empty succeeds when neither intrinsics nor
  // extrinsics are asked for.
  const Case cases[] = {
      {"NoExtrinsic", true, false, true, ""},
      {"NoExtrinsic", true, true, false,
       "Error (Camera::readCameraConfigFile): cannot read extrinsic camera parameters\n"},
      {"Empty", true, false, false,
       "Error (Camera::readCameraConfigFile): cannot read intrinsic camera parameters\n"},
      {"Empty", false, false, true, ""},
  };
  for (const Case& c : cases) {
    Camera other;
    other.width = 640;
    other.height = 480;
    testing::internal::CaptureStdout();
    EXPECT_EQ(other.readCameraConfigFile(path, c.section, c.intrinsic, c.extrinsic, true), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.section;
    testing::internal::CaptureStdout();
    // The same call without verbose prints nothing on stdout, whether it succeeds or fails.
    other.readCameraConfigFile(path, c.section, c.intrinsic, c.extrinsic, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }

  // A missing file gives two messages on different streams: the opener's on stderr and the
  // camera's on stdout.
  const std::string missing = dir_ + "/missing.cfg";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cam.readCameraConfigFile(missing.c_str(), "Cam", true, true, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error (Config::process): cannot open '" + missing + "'\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error (Camera::readCameraConfigFile): cannot read camera parameters\n");
}

// A calibration value the geometry cannot use is named with its file, section and key; the
// camera keeps what it had. Each row once hung the pose solvers or gave a pose from nothing.
TEST_F(CalibrationFile, UnusableIntrinsicsAreRefusedByName) {
  struct Case {
    const char* lines;
    const char* message;  // after "PATH: [Cam] "
  };
  // In rows that repeat CameraIntrinsic1 or CameraResolution, the phrase names the later line's
  // value, so the later line of a key is the one read.
  const Case cases[] = {
      {"CameraIntrinsic0 = nan 0 320\n",
       "CameraIntrinsic0: focal length fx = nan (must be finite "
       "and > 0)"},
      {"CameraIntrinsic0 = inf 0 320\n",
       "CameraIntrinsic0: focal length fx = inf (must be finite "
       "and > 0)"},
      {"CameraIntrinsic0 = 0 0 320\n",
       "CameraIntrinsic0: focal length fx = 0 (must be finite "
       "and > 0)"},
      {"CameraIntrinsic0 = -700 0 320\n",
       "CameraIntrinsic0: focal length fx = -700 (must be "
       "finite and > 0)"},
      {"CameraIntrinsic0 = 700 0 320\nCameraIntrinsic1 = 0 -inf 240\n",
       "CameraIntrinsic1: focal length fy = -inf (must be finite and > 0)"},
      {"CameraIntrinsic0 = 700 0 320\nCameraIntrinsic1 = 0 0 240\n",
       "CameraIntrinsic1: focal length fy = 0 (must be finite and > 0)"},
      {"CameraIntrinsic0 = 700 nan 320\n", "CameraIntrinsic0: skew = nan (must be finite)"},
      {"CameraIntrinsic0 = 700 0 -1\n",
       "CameraIntrinsic0: principal point cx = -1 (must be "
       "finite and within 0..640)"},
      {"CameraIntrinsic0 = 700 0 320\nCameraIntrinsic1 = 0 700 481\n",
       "CameraIntrinsic1: principal point cy = 481 (must be finite and within 0..480)"},
      {"CameraIntrinsic0 = 700 0 320\nCameraDistortion = 0.1 nan\n",
       "CameraDistortion: distortion k2 = nan (must be finite)"},
      {"CameraIntrinsic0 = 700 0 320\nCameraResolution = -5 x 480\n",
       "CameraResolution: image width = -5 (must be > 0)"},
      {"CameraIntrinsic0 = 700 0 320\nCameraResolution = 640 x 0\n",
       "CameraResolution: image height = 0 (must be > 0)"},
  };
  // Every file starts with a good resolution and CameraIntrinsic1, so each row adds only the
  // faulty value it tests.
  for (const Case& c : cases) {
    const char* path = write(std::string("[Cam]\nCameraResolution = 640 x 480\n") +
                             "CameraIntrinsic1 = 0 700 240\n" + c.lines);
    Camera cam;
    // The camera is preset to values unlike the file's (320 wide, fx 400, fy 410), so the checks
    // below can tell that nothing from a refused file was kept.
    cam.setIntrinsic(320, 240, 400, 410, 0, 160, 120, 0, 0, 0, 0, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Verbose is off, yet the refusal still reaches stderr; stdout stays empty.
    EXPECT_FALSE(cam.readCameraConfigFile(path, "Cam", true, false, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Error (Camera::readCameraConfigFile): ") + path + ": [Cam] " +
                  c.message + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cam.width, 320) << c.lines;
    EXPECT_EQ(cam.fc[0], 400) << c.lines;
    EXPECT_EQ(cam.fc[1], 410) << c.lines;
    EXPECT_EQ(cam.cc[1], 120) << c.lines;
    EXPECT_EQ(cam.modelType, ' ') << c.lines;
    // With an error text the line goes there instead.
    std::string error;
    testing::internal::CaptureStderr();
    // Given an error string, the call writes nothing to stderr, and the text carries no "Error
    // (...)" prefix.
    EXPECT_FALSE(cam.readCameraConfigFile(path, "Cam", true, false, false, &error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error, std::string(path) + ": [Cam] " + c.message);
  }
}

// With R the identity, Twc is just -T = (-1,-2,-3); the factor line works out as 2·(-2e-7)·90000 =
// -0.036, 1/sqrt(0.964) ≈ 1.0185, printed as 1.02.
TEST(Camera, PrintInfo) {
  Camera cam;
  cam.setIntrinsic(640, 480, 500, 510, 0, 320, 240, -2e-7, 0, 0, 0, 0);
  const double t[3] = {1, 2, 3};
  cam.setTranslation(0, t);
  cam.updateProjection();
  testing::internal::CaptureStdout();
  cam.printInfo("left", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Camera information  : left\n"
            "  Located at  Twc = [   -1.0000   -2.0000   -3.0000 ]T  (640 x 480)\n"
            "  Intrinsic parameters [K]    Extrinsic parameters [Rcw Tcw] (at frame 0)\n"
            "  [  500.00    0.00  320.00 ] [    1.0000    0.0000    0.0000    1.0000 ]\n"
            "  [    0.00  510.00  240.00 ] [    0.0000    1.0000    0.0000    2.0000 ]\n"
            "  [    0.00    0.00    1.00 ] [    0.0000    0.0000    1.0000    3.0000 ]\n"
            "  Distortion model : Invertible  rd = r / sqrt(1 + 2*k*r^2) \n"
            "    [ -2e-07 ]  1/sqrt(1+2*k*300^2) = 1.02\n");

  // A blank model reports as standard; a stale Pmat is flagged; several frames are listed.
  cam.setDistortion(0, 0, 0, 0, 0);
  // Pmat was built from T = (1,2,3); changing T afterwards and then resetting the frames leaves it
  // stale, which triggers the warning.
  cam.T[2] = 4;
  cam.setFrameCount(2);
  // A first row of length 2 is not a rotation, so frame 1 is reported as invalid before it is
  // listed.
  const double bad[9] = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  cam.setRotation(1, bad);
  testing::internal::CaptureStdout();
  cam.printInfo(nullptr, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Camera information \n", 0), 0u) << out;
  EXPECT_NE(out.find("  Distortion model : Standard  \n"
                     "    [    0.0000    0.0000 (   0.0000    0.0000)    0.0000 ]\n"
                     "    Warning: Pmat does not agree with the parameters. \n"
                     "  Camera motion [Rcw Tcw] : 0 / total 2 frames\n"
                     "    frame 0 \n"
                     "    [    1.0000000    0.0000000    0.0000000    0.0000000 ]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    frame 1 : invalid rotation\n    frame 1 \n"), std::string::npos);

  testing::internal::CaptureStdout();
  // Without rotations each frame gets one line of Tcw and Twc; negating zero translations prints
  // -0.000.
  cam.printInfo(nullptr, false);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "  Camera motion [Tcw] : 0 / total 2 frames\n"
                "    frame 00  Tcw=(  0.000   0.000   0.000)  Twc=( -0.000  -0.000  -0.000) \n"),
            std::string::npos);
}

}  // namespace
