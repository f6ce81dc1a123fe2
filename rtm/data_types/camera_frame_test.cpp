/*
 * Checks the conversions against CDR samples captured from the wire under rtm/testdata/rtc-wire
 * and against images encoded with OpenCV. Each table row changes one field of a captured sample
 * and names either the frame it must give or the exact refusal text. Refusal rows also check that
 * the output objects keep marker values set before the call, proving nothing was written.
 */
#include "rtm/data_types/camera_frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "rtm/cdr.h"

namespace stddata {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes capture(const std::string& name) {
  // A missing file reads as no bytes, and the decode that follows then fails its expectation.
  std::ifstream in(VISTREL_SOURCE_DIR "/rtm/testdata/rtc-wire/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes a capture in the given byte order, naming the file on failure. It still returns the
// default-constructed value, so the test goes on.
template <typename T>
T decoded(const std::string& name, bool little = true) {
  const Bytes b = capture(name);
  T value;
  EXPECT_TRUE(RTC::decodeCdrExactly(b.data(), b.size(), little, value)) << name;
  return value;
}

// The captures' 4 x 3 picture: pixel i has red 0x80 + i, green 0x40 + i, blue 0x10 + i.
Bytes picture(bool bgr) {
  // Twelve pixels make 36 octets. With bgr, pixel 0 is 0x10, 0x40, 0x80, matching the frames' B,
  // G, R order.
  Bytes b;
  for (int i = 0; i < 12; ++i) {
    const uint8_t r = 0x80 + i, g = 0x40 + i, bl = 0x10 + i;
    b.insert(b.end(), {bgr ? bl : r, g, bgr ? r : bl});
  }
  return b;
}

template <typename Seq>
void setOctets(Seq& seq, const Bytes& b) {
  // Copies octet by octet into a CORBA sequence, replacing its length.
  seq.length(static_cast<CORBA::ULong>(b.size()));
  for (size_t i = 0; i < b.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = b[i];
}

// A frame no conversion has touched, to see that a refusal leaves it alone.
Frame untouched() {
  // Marker values that no conversion would produce, so a refusal that wrote to the frame shows up.
  Frame f;
  f.width = 7;
  f.pixels = {9};
  return f;
}

// Every row starts from the bitmap capture and keeps its stamp, 1700000000.123456789. Only the
// format, bpp and pixels are replaced.
TEST(CameraFrameTest, CameraImagesAsTheFamilySendsThemAndAsTheTypeDescribesThem) {
  const RTC::CameraImage bare = decoded<RTC::CameraImage>("put_CameraImage_bare_4x3.cdr");
  const RTC::CameraImage bitmap = decoded<RTC::CameraImage>("put_CameraImage_bitmap_4x3.cdr");
  const Bytes grey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const struct {
    const char* name;
    const char* format;
    CORBA::UShort bpp;
    Bytes pixels;
    PXT::PixelType type;
  } cases[] = {
      {"bare", "", 0, picture(true), PXT::PIXEL_RGB},
      {"bitmap 24", "bitmap", 24, picture(true), PXT::PIXEL_RGB},
      {"bitmap 8", "bitmap", 8, grey, PXT::PIXEL_GRAY},
      {"raw 24", "", 24, picture(true), PXT::PIXEL_RGB},
      {"raw 8", "", 8, grey, PXT::PIXEL_GRAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so no change leaks into the next.
    RTC::CameraImage image = bitmap;
    image.format = c.format;
    image.bpp = c.bpp;
    setOctets(image.pixels, c.pixels);
    Frame frame;
    std::string error;
    ASSERT_TRUE(frameFromCameraImage(image, &frame, &error)) << error;
    EXPECT_EQ(frame.width, 4);
    EXPECT_EQ(frame.height, 3);
    EXPECT_EQ(frame.type, c.type);
    EXPECT_EQ(frame.pixels, c.pixels);
    EXPECT_EQ(frame.tm.sec, 1700000000u);
    EXPECT_EQ(frame.tm.nsec, 123456789u);
  }
  Frame frame;
  std::string error;
  // The bare capture, as sent with an empty format and bpp 0, is accepted. Its stamp is zero.
  ASSERT_TRUE(frameFromCameraImage(bare, &frame, &error)) << error;
  EXPECT_EQ(frame.pixels, picture(true));
  EXPECT_EQ(frame.tm.sec, 0u);
}

TEST(CameraFrameTest, OtherCameraImagesAreRefusedByName) {
  const RTC::CameraImage bitmap = decoded<RTC::CameraImage>("put_CameraImage_bitmap_4x3.cdr");
  const struct {
    const char* name;
    std::function<void(RTC::CameraImage&)> change;
    const char* error;
  } cases[] = {
      {"jpeg", [](RTC::CameraImage& i) { i.format = "jpeg"; },
       "format \"jpeg\" (taken: raw pixels, format \"\" or \"bitmap\")"},
      {"capitals", [](RTC::CameraImage& i) { i.format = "BITMAP"; },
       "format \"BITMAP\" (taken: raw pixels, format \"\" or \"bitmap\")"},
      {"bitmap without bpp", [](RTC::CameraImage& i) { i.bpp = 0; },
       "bpp 0 with format \"bitmap\" (taken: 24 or 8, or 0 with an empty format)"},
      {"bpp 32", [](RTC::CameraImage& i) { i.bpp = 32; },
       "bpp 32 with format \"bitmap\" (taken: 24 or 8, or 0 with an empty format)"},
      {"one octet short", [](RTC::CameraImage& i) { i.pixels.length(35); },
       "35 pixel octets (4x3 at 3 octets a pixel needs 36)"},
      {"grey count for colour", [](RTC::CameraImage& i) { i.pixels.length(12); },
       "12 pixel octets (4x3 at 3 octets a pixel needs 36)"},
      {"colour count for grey", [](RTC::CameraImage& i) { i.bpp = 8; },
       "36 pixel octets (4x3 at 1 octet a pixel needs 12)"},
      {"no pixels", [](RTC::CameraImage& i) { i.pixels.length(0); },
       "no pixels (an empty 4x3 image)"},
      {"no width", [](RTC::CameraImage& i) { i.width = 0; }, "an empty image (0x3)"},
      {"no size", [](RTC::CameraImage& i) { i.width = i.height = 0; }, "an empty image (0x0)"},
      {"larger than sent", [](RTC::CameraImage& i) { i.width = i.height = 65535; },
       "36 pixel octets (65535x65535 at 3 octets a pixel needs 12884508675)"},
  };
  // Each row applies one change to the 4x3 bitmap capture. For "larger than sent", 65535 x 65535 x
  // 3 = 12884508675 octets are needed, against 36 sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RTC::CameraImage image = bitmap;
    c.change(image);
    Frame frame = untouched();
    std::string error;
    EXPECT_FALSE(frameFromCameraImage(image, &frame, &error));
    EXPECT_EQ(error, c.error);
    // The marker values prove the refusal wrote nothing.
    EXPECT_EQ(frame.width, 7);
    EXPECT_EQ(frame.pixels, Bytes{9});
  }
}

// Takes the sample by value, so the captured original stays unchanged.
Img::TimedCameraImage withRaw(Img::TimedCameraImage t, Img::ColorFormat format, const Bytes& raw) {
  t.data.image.format = format;
  setOctets(t.data.image.raw_data, raw);
  return t;
}

TEST(CameraFrameTest, TimedCameraImagesDecodedWithTheirIntrinsics) {
  const Img::TimedCameraImage rgb =
      decoded<Img::TimedCameraImage>("put_TimedCameraImage_rgb_4x3.cdr");
  const Img::TimedCameraImage jpeg =
      decoded<Img::TimedCameraImage>("put_TimedCameraImage_jpeg_4x3.cdr");
  std::vector<uint8_t> png;
  // A 3-row by 4-column, three-channel Mat over picture(true). OpenCV treats such data as B, G, R,
  // so the PNG holds the same picture the other rows expect.
  cv::imencode(".png", cv::Mat(3, 4, CV_8UC3, picture(true).data()), png);
  const Bytes grey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Img::TimedCameraImage unstamped = rgb;
  // With the capture time zeroed, the frame takes the sample's stamp: nsec 123456789 instead of
  // 100000000.
  unstamped.data.captured_time.sec = unstamped.data.captured_time.nsec = 0;
  Img::TimedCameraImage eightZeros = rgb;
  eightZeros.data.intrinsic.distortion_coefficient.length(8);
  // Eight coefficients with the extra three zero are accepted, and only the first five are kept.
  for (CORBA::ULong i = 5; i < 8; ++i) eightZeros.data.intrinsic.distortion_coefficient[i] = 0;
  Img::TimedCameraImage none = rgb;
  // No coefficients at all gives five zeros.
  none.data.intrinsic.distortion_coefficient.length(0);
  const double kDistortion[5] = {-0.25, 0.125, 0.001, -0.002, 0.03125};
  const double kNone[5] = {0, 0, 0, 0, 0};
  const struct {
    const char* name;
    Img::TimedCameraImage sample;
    PXT::PixelType type;
    Bytes pixels;
    // JPEG is lossy, so each octet may be off by up to 8.
    int tolerance;  // JPEG is lossy
    CORBA::ULong nsec;
    const double* distortion;
  } cases[] = {
      {"CF_RGB", rgb, PXT::PIXEL_RGB, picture(true), 0, 100000000, kDistortion},
      {"CF_JPEG", jpeg, PXT::PIXEL_RGB, picture(true), 8, 100000000, kDistortion},
      {"CF_PNG", withRaw(rgb, Img::CF_PNG, png), PXT::PIXEL_RGB, picture(true), 0, 100000000,
       kDistortion},
      {"CF_GRAY", withRaw(rgb, Img::CF_GRAY, grey), PXT::PIXEL_GRAY, grey, 0, 100000000,
       kDistortion},
      {"no capture time", unstamped, PXT::PIXEL_RGB, picture(true), 0, 123456789, kDistortion},
      {"eight coefficients, the rest zero", eightZeros, PXT::PIXEL_RGB, picture(true), 0, 100000000,
       kDistortion},
      {"no coefficients", none, PXT::PIXEL_RGB, picture(true), 0, 100000000, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame;
    CameraIntrinsics intrinsics;
    std::string error;
    ASSERT_TRUE(frameFromTimedCameraImage(c.sample, &frame, &intrinsics, &error)) << error;
    EXPECT_EQ(frame.width, 4);
    EXPECT_EQ(frame.height, 3);
    EXPECT_EQ(frame.type, c.type);
    ASSERT_EQ(frame.pixels.size(), c.pixels.size());
    // Compares octet by octet, so the JPEG row can use its tolerance.
    for (size_t i = 0; i < c.pixels.size(); ++i)
      EXPECT_NEAR(frame.pixels[i], c.pixels[i], c.tolerance) << "octet " << i;
    EXPECT_EQ(frame.tm.sec, 1700000000u);
    EXPECT_EQ(frame.tm.nsec, c.nsec);
    // As CameraInfoService gives them: fx, skew, cx, (unused), fy, cy.
    const double intrinsic[6] = {700.5, 0.25, 320.75, 0.0, 701.5, 240.25};
    // The expected values come from the capture's matrix_element, with the fourth slot always 0.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(intrinsics.intrinsic[i], intrinsic[i]) << i;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(intrinsics.distortion[i], c.distortion[i]) << i;
  }
}

TEST(CameraFrameTest, OtherTimedCameraImagesAreRefusedByName) {
  const Img::TimedCameraImage rgb =
      decoded<Img::TimedCameraImage>("put_TimedCameraImage_rgb_4x3.cdr");
  const Img::TimedCameraImage jpeg =
      decoded<Img::TimedCameraImage>("put_TimedCameraImage_jpeg_4x3.cdr");
  std::vector<uint8_t> png;
  cv::imencode(".png", cv::Mat(3, 4, CV_8UC3, picture(true).data()), png);
  // The captured JPEG's own bytes, from which the cut-off row keeps the first 300.
  const Bytes jpegFile(jpeg.data.image.raw_data.get_buffer(),
                       jpeg.data.image.raw_data.get_buffer() + jpeg.data.image.raw_data.length());
  const struct {
    const char* name;
    Img::TimedCameraImage sample;
    std::function<void(Img::TimedCameraImage&)> change;
    const char* error;
  } cases[] = {
      {"unknown format", rgb,
       [](Img::TimedCameraImage& t) { t.data.image.format = Img::CF_UNKNOWN; },
       "colour format CF_UNKNOWN (taken: CF_RGB, CF_GRAY, CF_JPEG, CF_PNG)"},
      {"FourCC format", rgb, [](Img::TimedCameraImage& t) { t.data.image.format = Img::Y16; },
       "colour format Y16 (taken: CF_RGB, CF_GRAY, CF_JPEG, CF_PNG)"},
      {"one octet short", rgb, [](Img::TimedCameraImage& t) { t.data.image.raw_data.length(35); },
       "35 pixel octets (4x3 at 3 octets a pixel needs 36)"},
      {"camera off", rgb, [](Img::TimedCameraImage& t) { t.data.image.raw_data.length(0); },
       "no pixels (an empty 4x3 image)"},
      {"grey of a colour count", rgb,
       [](Img::TimedCameraImage& t) { t.data.image.format = Img::CF_GRAY; },
       "36 pixel octets (4x3 at 1 octet a pixel needs 12)"},
      {"no width", rgb, [](Img::TimedCameraImage& t) { t.data.image.width = 0; },
       "image size 0x3 (must be at least 1x1)"},
      {"negative height", rgb, [](Img::TimedCameraImage& t) { t.data.image.height = -3; },
       "image size 4x-3 (must be at least 1x1)"},
      {"claimed huge", rgb,
       [](Img::TimedCameraImage& t) { t.data.image.width = t.data.image.height = 2147483647; },
       "36 pixel octets (2147483647x2147483647 at 3 octets a pixel needs "
       "13835058042397261827)"},
      {"PNG called JPEG", withRaw(rgb, Img::CF_JPEG, png), [](Img::TimedCameraImage&) {},
       "raw_data is not a JPEG file (format CF_JPEG)"},
      {"JPEG called PNG", jpeg, [](Img::TimedCameraImage& t) { t.data.image.format = Img::CF_PNG; },
       "raw_data is not a PNG file (format CF_PNG)"},
      {"cut-off JPEG", withRaw(rgb, Img::CF_JPEG, Bytes(jpegFile.begin(), jpegFile.begin() + 300)),
       [](Img::TimedCameraImage&) {}, "JPEG data refused: truncated or damaged JPEG data"},
      {"JPEG of another size", jpeg, [](Img::TimedCameraImage& t) { t.data.image.width = 8; },
       "a JPEG of 4x3 pixels in a 8x3 image"},
      {"failed capture", rgb, [](Img::TimedCameraImage& t) { t.error_code = 2; },
       "error_code 2 (the sender reports a failed capture)"},
      {"eight coefficients", rgb,
       [](Img::TimedCameraImage& t) {
         t.data.intrinsic.distortion_coefficient.length(8);
         // A non-zero sixth coefficient makes all eight refused.
         t.data.intrinsic.distortion_coefficient[5] = 0.5;
       },
       "8 distortion coefficients with a non-zero one after the fifth (taken: k1, k2, p1, p2, "
       "k3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Img::TimedCameraImage t = c.sample;
    c.change(t);
    Frame frame = untouched();
    CameraIntrinsics intrinsics;
    // A marker in the intrinsics, to show that a refusal never writes them.
    intrinsics.intrinsic[0] = 3;
    std::string error;
    EXPECT_FALSE(frameFromTimedCameraImage(t, &frame, &intrinsics, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(frame.width, 7);
    EXPECT_EQ(intrinsics.intrinsic[0], 3);
  }
}

// The result image as a CameraImage is, octet for octet, what the peer sends for the same
// picture and stamp.
TEST(CameraFrameTest, ResultImageAsCameraImage) {
  Bytes pixels = picture(true);
  // Wraps the picture's own octets as a 4x3 PIXEL_RGB image.
  PXT::Image image(4, 3, PXT::PIXEL_RGB, pixels.data(), false);
  RTC::CameraImage out;
  std::string error;
  ASSERT_TRUE(cameraImageFromImage(image, RTC::Time{1700000000, 123456789}, &out, &error)) << error;
  // The result must match the captures octet for octet in both byte orders.
  for (bool little : {true, false}) {
    auto cdr = RTC::encodeCdr(out, little);
    EXPECT_EQ(
        Bytes(cdr->get_buffer(), cdr->get_buffer() + cdr->length()),
        capture(little ? "put_CameraImage_bitmap_4x3.cdr" : "put_CameraImage_bitmap_4x3_big.cdr"));
  }
  // And it is a frame again, as sent.
  Frame frame;
  // Converting the sent image back gives the same pixels.
  ASSERT_TRUE(frameFromCameraImage(out, &frame, &error)) << error;
  EXPECT_EQ(frame.pixels, pixels);

  Bytes grey(12);
  // Enough octets for one 70000-pixel RGB row.
  Bytes wide(70000 * 3);
  const struct {
    const char* name;
    PXT::Image image;
    const char* error;
  } refused[] = {
      {"grey", PXT::Image(4, 3, PXT::PIXEL_GRAY, grey.data(), false),
       "pixel type 1 (a PIXEL_RGB image is sent)"},
      {"empty", PXT::Image(), "pixel type 0 without pixels (a PIXEL_RGB image is sent)"},
      {"too wide", PXT::Image(70000, 1, PXT::PIXEL_RGB, wide.data(), false),
       "image size 70000x1 (each side must be from 1 to 65535)"},
  };
  for (const auto& c : refused) {
    // A marker width of 9, which must survive each refusal.
    RTC::CameraImage kept;
    kept.width = 9;
    EXPECT_FALSE(cameraImageFromImage(c.image, RTC::Time{0, 0}, &kept, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(kept.width, 9) << c.name;
  }
}

}  // namespace
}  // namespace stddata
