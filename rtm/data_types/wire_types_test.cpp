// Our declarations of the standard image and pose types against the octets of a peer of another
// make: each capture decodes completely, in its own byte order, into the values it holds; the
// same values encode to the same octets; in-ports of these types take them as a connection
// would deliver them; and the port profiles name the repository IDs our stubs carry.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "idl/data_flow_component.hh"
#include "idl/img_types.hh"
#include "idl/rtc_image_pose_types.hh"
#include "idl/vistrel_types.hh"
#include "rtm/cdr.h"
#include "rtm/data_port.h"
#include "rtm/port_base.h"

namespace {

// Strings in CDR need the ORB's code sets: one ORB for the tests of this folder.
class OrbEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr);
  }
  void TearDown() override { orb_->destroy(); }

 private:
  CORBA::ORB_var orb_;
};
testing::Environment* const kOrb = testing::AddGlobalTestEnvironment(new OrbEnvironment);

using Bytes = std::vector<CORBA::Octet>;

Bytes capture(const std::string& name) {
  std::ifstream in(VISTREL_SOURCE_DIR "/rtm/testdata/rtc-wire/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
Bytes encoded(const T& value, bool littleEndian) {
  auto cdr = RTC::encodeCdr(value, littleEndian);
  return Bytes(cdr->get_buffer(), cdr->get_buffer() + cdr->length());
}

// The capture's picture: pixel i has red 0x80 + i, green 0x40 + i, blue 0x10 + i.
Bytes testPicture(bool bgr) {
  Bytes b;
  for (int i = 0; i < 12; ++i) {
    const int r = 0x80 + i, g = 0x40 + i, bl = 0x10 + i;
    b.insert(b.end(), {CORBA::Octet(bgr ? bl : r), CORBA::Octet(g), CORBA::Octet(bgr ? r : bl)});
  }
  return b;
}

template <typename Seq>
Bytes octets(const Seq& s) {
  return Bytes(s.get_buffer(), s.get_buffer() + s.length());
}
Bytes octets(const Img::ImageData& d) {
  return Bytes(d.raw_data.get_buffer(), d.raw_data.get_buffer() + d.raw_data.length());
}

const CORBA::ULong kSec = 1700000000, kNsec = 123456789;

TEST(WireTypesTest, RepositoryIdsAreThePeersOwn) {
  const std::pair<std::string, const char*> cases[] = {
      {RTC::dataTypeName<RTC::CameraImage>(), "IDL:RTC/CameraImage:1.0"},
      {RTC::dataTypeName<RTC::TimedPose3D>(), "IDL:RTC/TimedPose3D:1.0"},
      {RTC::dataTypeName<RTC::Pose3D>(), "IDL:RTC/Pose3D:1.0"},
      {RTC::dataTypeName<RTC::Point3D>(), "IDL:RTC/Point3D:1.0"},
      {RTC::dataTypeName<RTC::Orientation3D>(), "IDL:RTC/Orientation3D:1.0"},
      {RTC::dataTypeName<Img::TimedCameraImage>(), "IDL:Img/TimedCameraImage:1.0"},
      {RTC::dataTypeName<Img::CameraImage>(), "IDL:Img/CameraImage:1.0"},
      {RTC::dataTypeName<Img::ImageData>(), "IDL:Img/ImageData:1.0"},
      {RTC::dataTypeName<Img::CameraIntrinsicParameter>(), "IDL:Img/CameraIntrinsicParameter:1.0"},
      {Img::_tc_ColorFormat->id(), "IDL:Img/ColorFormat:1.0"},
      {Img::_tc_Mat44->id(), "IDL:Img/Mat44:1.0"},
      {Img::_tc_Vec3->id(), "IDL:Img/Vec3:1.0"},
      {RTC::dataTypeName<VistrelData::FrameQuality>(), "IDL:VistrelData/FrameQuality:1.0"},
      {RTC::dataTypeName<VistrelData::CameraQuality>(), "IDL:VistrelData/CameraQuality:1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.first, c.second);
  // The enumeration's wire values are the positions the peer gives them.
  EXPECT_EQ(Img::CF_JPEG, 3);
  EXPECT_EQ(Img::CF_PNG, 4);
  EXPECT_EQ(Img::RGB, 5);
  EXPECT_EQ(Img::Y16, 36);
}

TEST(WireTypesTest, PortProfilesNameOurTypes) {
  const struct {
    const char* file;
    const char* name;
    const char* portType;
    std::string dataType;
    size_t properties;
  } cases[] = {
      {"PortProfile_DtReader0_Image.cdr", "DtReader0.Image", "DataInPort",
       RTC::dataTypeName<RTC::CameraImage>(), 11},
      {"PortProfile_DtVectors0_TCam.cdr", "DtVectors0.TCam", "DataOutPort",
       RTC::dataTypeName<Img::TimedCameraImage>(), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes bytes = capture(c.file);
    ASSERT_FALSE(bytes.empty());
    cdrEncapsulationStream stream(bytes.data(), static_cast<CORBA::ULong>(bytes.size()), 1);
    RTC::PortProfile p;
    p <<= stream;
    EXPECT_FALSE(stream.checkInputOverrun(1, 1));
    EXPECT_STREQ(p.name, c.name);
    EXPECT_EQ(p.interfaces.length(), 0u);
    EXPECT_EQ(p.connector_profiles.length(), 0u);
    ASSERT_EQ(p.properties.length(), c.properties);
    EXPECT_EQ(RTC::findProperty(p.properties, "port.port_type"), c.portType);
    EXPECT_EQ(RTC::findProperty(p.properties, "dataport.data_type"), c.dataType);
    EXPECT_STREQ(p.properties[c.properties - 1].name, "data_type");
    EXPECT_EQ(RTC::findProperty(p.properties, "data_type"), c.dataType);
  }
}

TEST(WireTypesTest, CameraImagesDecodeAndEncodeOctetForOctet) {
  const struct {
    const char* file;
    bool little;
    CORBA::ULong sec, nsec;
    CORBA::UShort bpp;
    const char* format;
    double fDiv;
    size_t size;
  } cases[] = {
      {"put_CameraImage_bitmap_4x3.cdr", true, kSec, kNsec, 24, "bitmap", 1.0, 80},
      {"put_CameraImage_bitmap_4x3_big.cdr", false, kSec, kNsec, 24, "bitmap", 1.0, 80},
      {"put_CameraImage_bare_4x3.cdr", true, 0, 0, 0, "", 0.0, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = capture(c.file);
    ASSERT_EQ(bytes.size(), c.size);
    RTC::CameraImage image;
    ASSERT_TRUE(RTC::decodeCdrExactly(bytes.data(), bytes.size(), c.little, image));
    EXPECT_EQ(image.tm.sec, c.sec);
    EXPECT_EQ(image.tm.nsec, c.nsec);
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.bpp, c.bpp);
    EXPECT_STREQ(image.format, c.format);
    EXPECT_EQ(image.fDiv, c.fDiv);
    EXPECT_EQ(octets(image.pixels), testPicture(true));
    EXPECT_EQ(encoded(image, c.little), bytes);
    // In the other byte order the octets are no CameraImage; an in-port of a connection that
    // asked for the other order still takes them.
    RTC::CameraImage other;
    EXPECT_FALSE(RTC::decodeCdrExactly(bytes.data(), bytes.size(), !c.little, other));
    RTC::CameraImage bound;
    RTC::InPort<RTC::CameraImage> port("Image", bound);
    for (bool asked : {true, false})
      EXPECT_EQ(port.putCdr(bytes.data(), bytes.size(), asked), OpenRTM::PORT_OK);
    // The byte budget counts the pixels and the format.
    EXPECT_EQ(RTC::sampleBytes(image), sizeof(RTC::CameraImage) + 36 + std::strlen(c.format));
    EXPECT_EQ(port.bufferedBytes(), 2 * RTC::sampleBytes(image));
    ASSERT_TRUE(port.read());
    EXPECT_EQ(octets(bound.pixels), testPicture(true));
  }
}

TEST(WireTypesTest, TimedCameraImagesDecodeAndEncodeOctetForOctet) {
  const struct {
    const char* file;
    Img::ColorFormat format;
    size_t raw, size;
  } cases[] = {
      {"put_TimedCameraImage_rgb_4x3.cdr", Img::CF_RGB, 36, 292},
      {"put_TimedCameraImage_jpeg_4x3.cdr", Img::CF_JPEG, 642, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = capture(c.file);
    ASSERT_EQ(bytes.size(), c.size);
    Img::TimedCameraImage t;
    ASSERT_TRUE(RTC::decodeCdrExactly(bytes.data(), bytes.size(), true, t));
    EXPECT_EQ(t.tm.sec, kSec);
    EXPECT_EQ(t.tm.nsec, kNsec);
    EXPECT_EQ(t.data.captured_time.sec, kSec);
    EXPECT_EQ(t.data.captured_time.nsec, 100000000u);
    EXPECT_EQ(t.data.image.width, 4);
    EXPECT_EQ(t.data.image.height, 3);
    EXPECT_EQ(t.data.image.format, c.format);
    const Bytes raw = octets(t.data.image);
    ASSERT_EQ(raw.size(), c.raw);
    if (c.format == Img::CF_RGB) {
      EXPECT_EQ(raw, testPicture(false));
    } else {
      EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 10),
                (Bytes{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46}));
      EXPECT_EQ(Bytes(raw.end() - 2, raw.end()), (Bytes{0xff, 0xd9}));
    }
    const double matrix[5] = {700.5, 0.25, 320.75, 701.5, 240.25};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.data.intrinsic.matrix_element[i], matrix[i]);
    const double distortion[5] = {-0.25, 0.125, 0.001, -0.002, 0.03125};
    ASSERT_EQ(t.data.intrinsic.distortion_coefficient.length(), 5u);
    for (CORBA::ULong i = 0; i < 5; ++i)
      EXPECT_EQ(t.data.intrinsic.distortion_coefficient[i], distortion[i]);
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 4; ++col)
        EXPECT_EQ(t.data.extrinsic[row][col], row == 0 && col == 3 ? -0.12 : row == col ? 1 : 0);
    EXPECT_EQ(t.error_code, 0);
    EXPECT_EQ(encoded(t, true), bytes);

    Img::TimedCameraImage bound;
    RTC::InPort<Img::TimedCameraImage> port("TCam", bound);
    EXPECT_EQ(port.putCdr(bytes.data(), bytes.size(), false), OpenRTM::PORT_OK);
    EXPECT_EQ(port.bufferedBytes(), sizeof(Img::TimedCameraImage) + c.raw + 5 * sizeof(double));
  }
}

TEST(WireTypesTest, PosesDecodeAndEncodeOctetForOctet) {
  for (bool little : {true, false}) {
    const std::string file =
        little ? "put_TimedPose3D_sample.cdr" : "put_TimedPose3D_sample_big.cdr";
    SCOPED_TRACE(file);
    const Bytes bytes = capture(file);
    ASSERT_EQ(bytes.size(), 56u);
    RTC::TimedPose3D p;
    ASSERT_TRUE(RTC::decodeCdrExactly(bytes.data(), 56, little, p));
    EXPECT_EQ(p.tm.sec, kSec);
    EXPECT_EQ(p.tm.nsec, kNsec);
    EXPECT_EQ(p.data.position.x, 0.1);
    EXPECT_EQ(p.data.position.y, -0.2);
    EXPECT_EQ(p.data.position.z, 0.75);
    EXPECT_EQ(p.data.orientation.r, 0.1);
    EXPECT_EQ(p.data.orientation.p, -0.2);
    EXPECT_EQ(p.data.orientation.y, 0.3);
    EXPECT_EQ(encoded(p, little), bytes);
  }
  // Fixed-size records: any 56 octets decode in either order, so a pose is read in the order
  // the connection asked for.
  const Bytes big = capture("put_TimedPose3D_sample_big.cdr");
  RTC::TimedPose3D bound;
  RTC::InPort<RTC::TimedPose3D> port("Pose", bound);
  EXPECT_EQ(port.putCdr(big.data(), 56, false), OpenRTM::PORT_OK);
  ASSERT_TRUE(port.read());
  EXPECT_EQ(bound.data.position.z, 0.75);
}

TEST(WireTypesTest, QualityRecordLayout) {
  // tm 0-7; found, posed, tracked 8-10; left 11-15 flags, inliers 16, rms 24; right flags 32-35,
  // inliers 36, rms 40; cameraAngle 48, latency 56: 64 octets.
  VistrelData::FrameQuality q{};
  q.tm.sec = 5;
  q.found = q.posed = true;
  q.left.searched = q.left.found = q.left.posed = q.left.used = true;
  q.left.inliers = 143;
  q.left.rms = 0.5;
  q.right.searched = true;
  q.right.inliers = 7;
  q.right.rms = 0.25;
  q.cameraAngle = 0.125;
  q.latency = 2.0;
  const Bytes b = encoded(q, true);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 16), (Bytes{1, 1, 0, 1, 1, 1, 1, 0}));
  EXPECT_EQ(b[16], 143);
  EXPECT_EQ(b[31], 0x3f);  // 0.5
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 37), (Bytes{1, 0, 0, 0, 7}));
  EXPECT_EQ(b[47], 0x3f);  // 0.25
  EXPECT_EQ(b[63], 0x40);  // 2.0
  VistrelData::FrameQuality back;
  ASSERT_TRUE(RTC::decodeCdrExactly(b.data(), 64, true, back));
  EXPECT_EQ(back.right.inliers, 7u);
  EXPECT_EQ(back.latency, 2.0);
}

// A sequence that claims more elements than the payload holds is refused before anything is
// allocated for it, also where the claimed byte count passes 32 bits (found by fuzzing: a
// distortion count of 0x60000000 asked for 12 GiB).
TEST(WireTypesTest, ClaimedSequenceLengthsBeyondThePayloadAreRefused) {
  Bytes payload(24, 0);  // a stamp, a count, then 12 octets
  CORBA::Octet* count = payload.data() + 8;
  for (CORBA::ULong claimed : {0x20000001u, 0x60000000u, 0xE0000001u, 3u}) {
    SCOPED_TRACE(claimed);
    for (int i = 0; i < 4; ++i) count[i] = CORBA::Octet(claimed >> (8 * i));
    RTC::ReceivedCdrStream stream(payload.data(), 24);
    stream.setByteSwapFlag(true);
    CORBA::ULong read = 0;
    stream.skipInput(8);
    read <<= stream;
    EXPECT_EQ(read, claimed);
    EXPECT_FALSE(stream.checkInputOverrun(8, claimed));
    RTC::TimedDoubleSeq doubles;
    EXPECT_FALSE(RTC::decodeCdrExactly(payload.data(), 24, true, doubles));
  }
  // A TimedCameraImage whose distortion count claims far more than it holds.
  Bytes t = capture("put_TimedCameraImage_rgb_4x3.cdr");
  ASSERT_EQ(t.size(), 292u);
  const CORBA::Octet claim[4] = {0x00, 0x00, 0x00, 0x60};
  std::copy(claim, claim + 4, t.begin() + 112);
  Img::TimedCameraImage image;
  EXPECT_FALSE(RTC::decodeCdrExactly(t.data(), 292, true, image));
  RTC::InPort<Img::TimedCameraImage> port("TCam", image);
  EXPECT_EQ(port.putCdr(t.data(), 292, true), OpenRTM::PORT_ERROR);
}

}  // namespace
