// The component fed through its standard image in-ports, in this process without a middleware:
// the test writes samples into the ports as a connection would and runs the execute cycle.
#include "components/vistrel/standard_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "components/vistrel/micro_time.h"
#include "components/vistrel/vistrel.h"
#include "image/image_file.h"
#include "rtm/data_types/pose3d.h"

namespace {

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sums A[3k+i]*B[3k+i] over all nine elements, and for rotations trace = 1 + 2cos(angle). The
// ratio is clamped to [-1, 1] because rounding can push it past 1 for equal matrices, where acos
// would give NaN. Example: A = B gives trace 3, ratio 1 and 0 degrees.
double angleDeg(const double* A, const double* B) {
  // The angle of A^T B.
  double trace = 0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) trace += A[3 * k + i] * B[3 * k + i];
  return std::acos(std::max(-1.0, std::min(1.0, (trace - 1) / 2))) * 180.0 / M_PI;
}

// One demo frame in the system's order (B, G, R).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgr;
};

// A picture that fails to load comes back 0x0 with no pixels. SetUp then fails on its width check
// instead of reading pixels that are not there.
Picture demoPicture(bool right) {
  PXT::Image image;
  const std::string path =
      std::string(VISTREL_SOURCE_DIR "/data/demo/box_00_") + (right ? "R" : "L") + ".jpg";
  Picture p;
  if (PXT::loadImage(path.c_str(), &image) == nullptr) return p;
  p.width = image.width;
  p.height = image.height;
  p.bgr.assign(image.data, image.data + image.byteCount());
  return p;
}

// Builds a sample stamped 0, as the family's cameras send them. Only bpp 8 changes the pixels; any
// other bpp copies B, G, R unchanged, so bpp 0 and 24 carry identical bytes.
RTC::CameraImage cameraImage(const Picture& p, const char* format, int bpp) {
  RTC::CameraImage c;
  c.tm.sec = 0;
  c.tm.nsec = 0;
  c.width = static_cast<CORBA::UShort>(p.width);
  c.height = static_cast<CORBA::UShort>(p.height);
  c.bpp = static_cast<CORBA::UShort>(bpp);
  c.format = format;
  c.fDiv = 0;
  const bool grey = bpp == 8;
  const size_t n = static_cast<size_t>(p.width) * p.height;
  c.pixels.length(static_cast<CORBA::ULong>(grey ? n : 3 * n));
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* px = &p.bgr[3 * i];
    // The B, G, R weights sum to 256, and +128 rounds before the shift by 8. A white pixel gives
    // 256*255+128 = 65408, which shifts to 255.
    if (grey)
      c.pixels[static_cast<CORBA::ULong>(i)] =
          static_cast<CORBA::Octet>((29 * px[0] + 150 * px[1] + 77 * px[2] + 128) >> 8);
    else
      for (int k = 0; k < 3; ++k) c.pixels[static_cast<CORBA::ULong>(3 * i + k)] = px[k];
  }
  return c;
}

// A simulator's frame: CF_RGB (R, G, B) or CF_JPEG, with the demo rig's intrinsics times `focal`.
Img::TimedCameraImage timedImage(const Picture& p, Img::ColorFormat format, double focal) {
  Img::TimedCameraImage t;
  t.tm.sec = 0;
  t.tm.nsec = 0;
  Img::CameraImage& c = t.data;
  c.captured_time.sec = 0;
  c.captured_time.nsec = 0;
  c.image.width = p.width;
  c.image.height = p.height;
  c.image.format = format;
  const size_t n = static_cast<size_t>(p.width) * p.height;
  // The Mat wraps the picture's pixels without copying them, and imencode only reads them.
  if (format == Img::CF_JPEG) {
    cv::Mat bgr(p.height, p.width, CV_8UC3, const_cast<uint8_t*>(p.bgr.data()));
    std::vector<uint8_t> file;
    cv::imencode(".jpg", bgr, file, {cv::IMWRITE_JPEG_QUALITY, 95});
    c.image.raw_data.length(static_cast<CORBA::ULong>(file.size()));
    std::memcpy(c.image.raw_data.get_buffer(), file.data(), file.size());
  } else {
    // CF_RGB reverses each pixel's B, G, R into R, G, B through index 2 - k.
    c.image.raw_data.length(static_cast<CORBA::ULong>(3 * n));
    for (size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k)
        c.image.raw_data[static_cast<CORBA::ULong>(3 * i + k)] = p.bgr[3 * i + 2 - k];
  }
  // The first and fourth elements scale with focal. Focal 1.1 gives 770, which the case expects as
  // fc[1]; focal -1 gives the -700 that the refusal case expects.
  const double m[5] = {700 * focal, 0, 320, 700 * focal, 240};
  for (int i = 0; i < 5; ++i) c.intrinsic.matrix_element[i] = m[i];
  c.intrinsic.distortion_coefficient.length(5);
  for (CORBA::ULong i = 0; i < 5; ++i) c.intrinsic.distortion_coefficient[i] = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) c.extrinsic[i][k] = i == k ? 1.0 : 0.0;
  // error_code 0 marks a good capture; the refusal case sets 3.
  t.error_code = 0;
  return t;
}

class VistrelStandardPorts : public testing::Test {
 protected:
  // Each process gets its own scratch directory with a link to the data and a copy of box.cfg. The
  // component runs there, so its timing log lands there too. The pictures are loaded once for the
  // whole suite.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vistrel_std_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    std::filesystem::create_directory_symlink(VISTREL_SOURCE_DIR "/data", *dir_ / "data");
    std::ofstream(*dir_ / "box.cfg") << readText(VISTREL_SOURCE_DIR "/data/demo/box.cfg");
    left_ = new Picture(demoPicture(false));
    right_ = new Picture(demoPicture(true));
  }
  // remove_all deletes the data link itself, not the directory it points to.
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete left_;
    delete right_;
  }

  // The component is built without a manager and driven by calling its callbacks directly. Its
  // console output is captured so that start-up text stays out of the test log.
  void SetUp() override {
    ASSERT_EQ(left_->width, 640);
    ::unsetenv("DISPLAY");  // the result image is composed; no window opens
    ::unsetenv("WAYLAND_DISPLAY");
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(*dir_);
    vistrel_ = std::make_unique<Vistrel>(nullptr);
    testing::internal::CaptureStdout();
    ASSERT_EQ(vistrel_->onInitialize(), RTC::RTC_OK);
    ASSERT_TRUE(vistrel_->setParameter("CfgName", (*dir_ / "box.cfg").string()));
    ASSERT_TRUE(vistrel_->setParameter("ObjName", "box"));
    ASSERT_EQ(vistrel_->onActivated(0), RTC::RTC_OK) << testing::internal::GetCapturedStdout();
    // After a successful activation the capture is still running and is ended here. On failure,
    // the ASSERT's message has already taken it.
    testing::internal::GetCapturedStdout();
  }
  // The log name is read before the component goes. The file is removed while the scratch
  // directory is still the working directory, and the error_code form keeps a missing file from
  // throwing.
  void TearDown() override {
    const std::string log = vistrel_->logFileName();
    vistrel_.reset();
    std::error_code ignored;
    if (!log.empty()) std::filesystem::remove(*dir_ / log, ignored);
    std::filesystem::current_path(oldDir_);
  }

  // One execute cycle; what it printed.
  std::string cycle() {
    testing::internal::CaptureStdout();
    vistrel_->onExecute(0);
    return testing::internal::GetCapturedStdout();
  }

  // The pose of the demo pair through ImageData, as the camera component sends it.
  void octetPose(double R[9], double T[3]) {
    // Writes right then left into ImageData2 and ImageData with stamp 1 s. After the cycle,
    // ObjectPose holds R in its first nine values and T in the next three.
    for (bool right : {true, false}) {
      const Picture& p = right ? *right_ : *left_;
      RTC::TimedOctetSeq s;
      s.tm.sec = 1;
      s.tm.nsec = 0;
      s.data.length(static_cast<CORBA::ULong>(p.bgr.size()));
      std::memcpy(s.data.get_buffer(), p.bgr.data(), p.bgr.size());
      (right ? vistrel_->rightIn : vistrel_->leftIn).write(s);
    }
    const std::string out = cycle();
    ASSERT_NE(out.find("box is found."), std::string::npos) << out;
    for (int i = 0; i < 9; ++i) R[i] = vistrel_->poseSample.data[i];
    for (int i = 0; i < 3; ++i) T[i] = vistrel_->poseSample.data[9 + i];
  }

  std::unique_ptr<Vistrel> vistrel_;
  std::filesystem::path oldDir_;
  // Suite-wide state is held through pointers, created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static std::filesystem::path* dir_;
  static Picture* left_;
  static Picture* right_;
};
std::filesystem::path* VistrelStandardPorts::dir_ = nullptr;
Picture* VistrelStandardPorts::left_ = nullptr;
Picture* VistrelStandardPorts::right_ = nullptr;

// Rows: the forms of frames the standard ports take. Each gives the pose ImageData gives for the
// same pictures (a re-encoded or grey picture: nearly), stamped with its capture time, on Pose3D
// as on ObjectPose; the result image on ResultImage as on ResultImg; a quality record.
TEST_F(VistrelStandardPorts, EveryFormOfFrameIsPosedAndPublishedOnEveryPort) {
  double R0[9], T0[3];
  octetPose(R0, T0);
  StandardPorts& ports = vistrel_->standardPorts;
  using Send = std::function<void(const RTC::Time&)>;
  // format must outlive the returned Send, which the string literals in the cases do; bpp is
  // copied.
  auto camera = [&](const char* format, int bpp) -> Send {
    return [&ports, format, bpp](const RTC::Time& tm) {
      RTC::CameraImage r = cameraImage(*right_, format, bpp);
      RTC::CameraImage l = cameraImage(*left_, format, bpp);
      r.tm = tm;
      l.tm = tm;
      ports.rightImageIn.write(r);
      ports.leftImageIn.write(l);
    };
  };
  auto timed = [&](Img::ColorFormat format, double focal) -> Send {
    return [&ports, format, focal](const RTC::Time& tm) {
      Img::TimedCameraImage r = timedImage(*right_, format, focal);
      Img::TimedCameraImage l = timedImage(*left_, format, focal);
      r.data.captured_time = tm;
      l.data.captured_time = tm;
      ports.rightTimedIn.write(r);
      ports.leftTimedIn.write(l);
    };
  };
  struct Case {
    const char* what;
    Send send;
    double degrees;  // at most this far from the ImageData pose
    double metres;
    double focal;  // the cameras' focal length then
  };
  // Exact forms must match the ImageData pose to 1e-9. Grey and JPEG lose detail, so they may move
  // up to 1 degree and 0.01 m.
  const Case cases[] = {
      {"as camera components send it: empty format, bpp 0", camera("", 0), 1e-9, 1e-9, 700},
      {"bitmap, bpp 24", camera("bitmap", 24), 1e-9, 1e-9, 700},
      {"grey, bpp 8", camera("bitmap", 8), 1.0, 0.01, 700},
      {"TimedCameraImage CF_RGB, the rig's intrinsics", timed(Img::CF_RGB, 1.0), 1e-9, 1e-9, 700},
      {"TimedCameraImage CF_JPEG", timed(Img::CF_JPEG, 1.0), 1.0, 0.01, 700},
      // The reference picture is taken to be of the same camera: the pose hardly moves.
      {"TimedCameraImage whose lens is 10% longer", timed(Img::CF_RGB, 1.1), 1.0, 0.01, 770},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own non-zero stamp, so the pose, quality and result stamps can be traced
    // to this case's frames.
    const RTC::Time tm = {static_cast<CORBA::ULong>(1700000000 + n++), 250000000};
    c.send(tm);
    const std::string out = cycle();
    // Both lines, in this order, show that a pair was read through the standard ports.
    ASSERT_NE(out.find("left image is read\nright image is read\n"), std::string::npos) << out;
    ASSERT_NE(out.find("box is found."), std::string::npos) << out;

    const RTC::TimedPose3D& pose = ports.poseSample;
    EXPECT_EQ(pose.tm.sec, tm.sec);
    EXPECT_EQ(pose.tm.nsec, tm.nsec);
    double R[9];
    stddata::rotationFromOrientation(pose.data.orientation, R);
    const double T[3] = {pose.data.position.x, pose.data.position.y, pose.data.position.z};
    double Rp[9], Tp[3];  // ObjectPose of the same frame
    for (int i = 0; i < 9; ++i) Rp[i] = vistrel_->poseSample.data[i];
    for (int i = 0; i < 3; ++i) Tp[i] = vistrel_->poseSample.data[9 + i];
    EXPECT_EQ(vistrel_->poseSample.tm.sec, tm.sec);
    // Pose3D's orientation is turned back into a matrix and compared by angle with a small
    // tolerance. The position must match ObjectPose almost exactly.
    EXPECT_LT(angleDeg(R, Rp), 1e-4);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(T[i], Tp[i], 1e-12);
    EXPECT_LE(angleDeg(R, R0), c.degrees);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(T[i], T0[i], c.metres) << i;
    EXPECT_NEAR(T[2], T0[2], c.metres);
    // The cameras the search ran with.
    for (const CameraCalibration* cal :
         {&vistrel_->engine.rig().left, &vistrel_->engine.rig().right})
      EXPECT_DOUBLE_EQ(cal->fc[1], c.focal);

    const VistrelData::FrameQuality& q = ports.qualitySample;
    EXPECT_EQ(q.tm.sec, tm.sec);
    EXPECT_TRUE(q.found);
    EXPECT_TRUE(q.posed);
    EXPECT_FALSE(q.tracked);
    for (const VistrelData::CameraQuality* cam : {&q.left, &q.right}) {
      EXPECT_TRUE(cam->searched);
      EXPECT_TRUE(cam->found);
      EXPECT_GE(cam->inliers, 12u);
      if (cam->posed) {
        EXPECT_GT(cam->rms, 0.0);
        EXPECT_LT(cam->rms, 3.0);
      }
    }
    EXPECT_GT(q.latency, 0.0);  // the stamp is years old

    const RTC::CameraImage& result = ports.resultSample;
    // The result is the left and right frames side by side: 640 + 640 wide, 480 high, 3 octets a
    // pixel.
    EXPECT_EQ(result.width, 1280);
    EXPECT_EQ(result.height, 480);
    EXPECT_EQ(result.bpp, 24);
    EXPECT_STREQ(result.format.in(), "bitmap");
    EXPECT_EQ(result.tm.sec, tm.sec);
    // Both result ports must carry the same composed picture, byte for byte.
    ASSERT_EQ(result.pixels.length(), vistrel_->resultSample.data.length());
    EXPECT_EQ(std::memcmp(result.pixels.get_buffer(), vistrel_->resultSample.data.get_buffer(),
                          result.pixels.length()),
              0);
    // The right camera's outline in its colour (magenta) in the right half.
    int outline = 0;
    // Counts right-half pixels (pixel index mod 1280 at least 640) whose octets are 255, 0, 255.
    // Stepping by 3 from 0 keeps i on a pixel's first octet, and i + 2 < length keeps every read
    // inside the buffer.
    for (CORBA::ULong i = 0; i + 2 < result.pixels.length(); i += 3)
      outline += (i / 3) % 1280 >= 640 && result.pixels[i] == 255 && result.pixels[i + 1] == 0 &&
                 result.pixels[i + 2] == 255;
    EXPECT_GT(outline, 100);
  }

  // A frame without a stamp (as the family's camera components send it) is stamped on arrival.
  const RTC::Time before = timeNow();
  // A {0, 0} stamp makes the component stamp the frame on arrival. The pose stamp is then no
  // earlier than before, and latency is measured from arrival, so it stays under a minute.
  camera("", 0)(RTC::Time{0, 0});
  ASSERT_NE(cycle().find("box is found."), std::string::npos);
  EXPECT_GE(ports.poseSample.tm.sec, before.sec);
  EXPECT_EQ(ports.qualitySample.tm.sec, ports.poseSample.tm.sec);
  EXPECT_EQ(vistrel_->poseSample.tm.nsec, ports.poseSample.tm.nsec);
  EXPECT_GE(ports.qualitySample.latency, 0.0);
  EXPECT_LT(ports.qualitySample.latency, 60.0);
}

// The bytes of a recorded wire sample, fed straight into a port's CDR intake.
std::vector<uint8_t> capture(const std::string& name) {
  const std::string bytes = readText(VISTREL_SOURCE_DIR "/rtm/testdata/rtc-wire/" + name);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Rows: frames the component cannot search. Each is refused with one line naming the port and
// what is wrong; nothing is searched, so no pose and no quality record go out.
TEST_F(VistrelStandardPorts, FramesThatCannotBeSearchedAreRefusedByName) {
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);  // strings in CDR need its code sets
  StandardPorts& ports = vistrel_->standardPorts;
  struct Case {
    const char* what;
    std::function<void()> send;
    const char* line;
  };
  // mend alters only the chosen side's sample before both are written, so the refusal must name
  // that side's port.
  auto pair = [&](std::function<void(RTC::CameraImage&)> mend, bool right) {
    return [&ports, mend, right] {
      RTC::CameraImage l = cameraImage(*left_, "", 0), r = cameraImage(*right_, "", 0);
      mend(right ? r : l);
      ports.rightImageIn.write(r);
      ports.leftImageIn.write(l);
    };
  };
  // The short-frame row: 640*480*3 = 921600 octets are needed, and removing one leaves 921599.
  const Case cases[] = {
      {"a compressed CameraImage", pair([](RTC::CameraImage& c) { c.format = "jpeg"; }, false),
       "frame refused: CameraImage: format \"jpeg\""},
      {"16 bits a pixel", pair([](RTC::CameraImage& c) { c.bpp = 16; }, false),
       "frame refused: CameraImage: bpp 16"},
      {"a right frame one octet short",
       pair([](RTC::CameraImage& c) { c.pixels.length(c.pixels.length() - 1); }, true),
       "frame refused: CameraImage2: 921599 pixel octets (640x480 at 3 octets a pixel needs "
       "921600)"},
      {"half the calibrated size",
       pair(
           [](RTC::CameraImage& c) {
             c.width = 320;
             c.height = 240;
             c.pixels.length(320 * 240 * 3);
           },
           false),
       "frame refused: CameraImage: image is 320x240, the left camera is calibrated for 640x480"},
      {"the peer's own 4x3 bitmap, as it came over the wire",
       [&ports] {
         const std::vector<uint8_t> b = capture("put_CameraImage_bitmap_4x3.cdr");
         ASSERT_EQ(ports.leftImageIn.putCdr(b.data(), static_cast<CORBA::ULong>(b.size()), true),
                   OpenRTM::PORT_OK);
       },
       "frame refused: CameraImage: image is 4x3, the left camera is calibrated for 640x480"},
      {"a simulator's camera with a negative focal length",
       [&ports] {
         Img::TimedCameraImage t = timedImage(*left_, Img::CF_RGB, -1.0);
         ports.leftTimedIn.write(t);
       },
       "frame refused: TimedCameraImage: camera intrinsics focal length fx = -700"},
      {"a simulator's JPEG that claims another size: refused before it is decoded",
       [&ports] {
         // 8192x8192 differs from 640x480, so the size check stops the sample before the JPEG
         // would be decoded.
         Img::TimedCameraImage t = timedImage(*left_, Img::CF_JPEG, 1.0);
         t.data.image.width = 8192;
         t.data.image.height = 8192;
         ports.leftTimedIn.write(t);
       },
       "frame refused: TimedCameraImage: image is 8192x8192, the left camera is calibrated for "
       "640x480"},
      {"a simulator's camera that reports a failed capture",
       [&ports] {
         // Only the line's start is pinned down; the reason text is not checked.
         Img::TimedCameraImage t = timedImage(*left_, Img::CF_RGB, 1.0);
         t.error_code = 3;
         ports.leftTimedIn.write(t);
       },
       "frame refused: TimedCameraImage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The refused frames carry stamp 0, so any pose or quality record sent for them would carry a
    // non-zero arrival stamp. Zeroing both stamps first means staying 0 shows that nothing was
    // sent.
    ports.qualitySample.tm = RTC::Time{0, 0};
    ports.poseSample.tm = RTC::Time{0, 0};
    c.send();
    const std::string out = cycle();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // The found report contains this text. Its absence, together with the zero stamps below, shows
    // that no pose was announced.
    EXPECT_EQ(out.find("box is "), std::string::npos) << out;
    EXPECT_EQ(ports.qualitySample.tm.sec, 0u);
    EXPECT_EQ(ports.poseSample.tm.sec, 0u);
    // Empties what the case left waiting, such as the unrefused side of a pair, so it cannot join
    // the next case's frames.
    ports.discard();
  }
  orb->destroy();
}

}  // namespace
