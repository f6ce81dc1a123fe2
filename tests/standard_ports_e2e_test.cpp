// Vistrel with a camera and pose consumer of the middleware's family: a probe in this process
// sends rendered stereo frames as RTC::CameraImage (as the family's camera components send them)
// and reads RTC::TimedPose3D, the result image as RTC::CameraImage and the quality records from
// a vistrel process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "rtm/data_types/pose3d.h"
#include "rtm/rtm.h"
#include "rtm/test_support.h"
#include "tests/probe_fixture.h"
#include "tests/scene_renderer.h"

namespace {

using rtmtest::readFile;
using rtmtest::waitFor;

template <typename T>
class Recording : public RTC::InPort<T> {
 public:
  Recording(const char* name, T& value) : RTC::InPort<T>(name, value) {}
  bool receive(const T& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
    return true;
  }
  std::vector<T> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::vector<T> samples_;
};

class CameraProbe : public RTC::DataFlowComponentBase {
 public:
  static constexpr const char* kTypeName = "CameraProbe";

  explicit CameraProbe(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        leftOut("Left", leftSample),
        rightOut("Right", rightSample),
        octetsOut("Octets", octetsSample),
        poseIn("Pose3D", poseSample),
        resultIn("ResultImage", resultSample),
        qualityIn("Quality", qualitySample) {
    registerOutPort("Left", leftOut);
    registerOutPort("Right", rightOut);
    registerOutPort("Octets", octetsOut);
    registerInPort("Pose3D", poseIn);
    registerInPort("ResultImage", resultIn);
    registerInPort("Quality", qualityIn);
  }

  RTC::CameraImage leftSample, rightSample;
  RTC::OutPort<RTC::CameraImage> leftOut, rightOut;
  RTC::TimedOctetSeq octetsSample;
  RTC::OutPort<RTC::TimedOctetSeq> octetsOut;
  RTC::TimedPose3D poseSample;
  Recording<RTC::TimedPose3D> poseIn;
  RTC::CameraImage resultSample;
  Recording<RTC::CameraImage> resultIn;
  VistrelData::FrameQuality qualitySample;
  Recording<VistrelData::FrameQuality> qualityIn;
};

// A picture file as a camera component of the family sends it: width, height and the B, G, R
// octets; format empty, bpp 0; the stamp given.
void fillFrame(const std::string& path, const RTC::Time& tm, RTC::CameraImage* c) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty()) << path;
  ASSERT_TRUE(bgr.isContinuous());
  c->tm = tm;
  c->width = static_cast<CORBA::UShort>(bgr.cols);
  c->height = static_cast<CORBA::UShort>(bgr.rows);
  c->bpp = 0;
  c->format = "";
  c->pixels.length(static_cast<CORBA::ULong>(bgr.total() * 3));
  std::memcpy(c->pixels.get_buffer(), bgr.data, bgr.total() * 3);
}

class StandardPortsE2E : public e2e::ProbeFixture<CameraProbe> {
 protected:
  // vistrel with the probe's cameras on CameraImage/CameraImage2, activated.
  void startWithCameras() {
    startVistrel({"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:10"});
    connectProbe("Left", "Vistrel0", "CameraImage");
    connectProbe("Right", "Vistrel0", "CameraImage2");
  }
  void activate() {
    int rc = -1;
    std::string o = ctl({"activate", "Vistrel0"}, &rc);
    ASSERT_EQ(rc, 0) << o << readFile(out());
  }
  // The frames of the list's line `i`.
  void framePaths(size_t i, std::string* left, std::string* right) {
    std::istringstream in(readFile(dir_.file("frames.txt")));
    std::string line;
    for (size_t k = 0; k <= i; ++k) std::getline(in, line);
    std::istringstream words(line);
    words >> *left >> *right;
  }
  // A stereo pair stamped `tm`; the right frame is there when the left one arrives, so the
  // pair is searched together.
  void sendPair(size_t i, const RTC::Time& tm) {
    std::string left, right;
    framePaths(i, &left, &right);
    fillFrame(right, tm, &probe_->rightSample);
    fillFrame(left, tm, &probe_->leftSample);
    probe_->rightOut.write();
    ASSERT_TRUE(probe_->rightOut.waitDelivered(30));
    probe_->leftOut.write();
  }
};

TEST_F(StandardPortsE2E, CameraImageFramesInTimedPose3DAndResultImageOut) {
  render(3);
  startWithCameras();
  // The pose in big-endian octets, as this connection asks.
  RTC::PropertyList big = RTC::dataPortProperties("flush");
  big.emplace_back("dataport.serializer.cdr.endian", "big,little");
  connectProbe("Pose3D", "Vistrel0", "Pose3D", big);
  connectProbe("ResultImage", "Vistrel0", "ResultImage");
  connectProbe("Quality", "Vistrel0", "Quality");
  activate();

  ASSERT_EQ(truths_.size(), 3u);
  for (size_t i = 0; i < truths_.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const RTC::Time tm = {static_cast<CORBA::ULong>(1700000000 + i), 125000000};
    sendPair(i, tm);
    auto qualityOf = [&](VistrelData::FrameQuality* q) {
      for (const auto& s : probe_->qualityIn.samples())
        if (s.tm.sec == tm.sec && s.tm.nsec == tm.nsec) {
          if (q != nullptr) *q = s;
          return true;
        }
      return false;
    };
    ASSERT_TRUE(waitFor([&] { return qualityOf(nullptr); }, 60)) << readFile(out());
    VistrelData::FrameQuality q;
    qualityOf(&q);
    EXPECT_TRUE(q.found);
    ASSERT_TRUE(q.posed);
    EXPECT_TRUE(q.left.searched);
    EXPECT_TRUE(q.right.searched);
    EXPECT_GE(q.left.inliers + q.right.inliers, 12u);
    EXPECT_GE(q.latency, 0.0);

    // Written before the quality record: the pose and the result image of the frame are here.
    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& p : probe_->poseIn.samples())
            if (p.tm.sec == tm.sec) return true;
          return false;
        },
        30));
    RTC::TimedPose3D pose;
    for (const auto& p : probe_->poseIn.samples())
      if (p.tm.sec == tm.sec) pose = p;
    EXPECT_EQ(pose.tm.nsec, tm.nsec);
    double R[9];
    stddata::rotationFromOrientation(pose.data.orientation, R);
    const scene::Pose& truth = truths_[i];
    EXPECT_LT(scene::rotationErrorDeg(R, truth.R), 2.0);
    const double d[3] = {pose.data.position.x - truth.T[0], pose.data.position.y - truth.T[1],
                         pose.data.position.z - truth.T[2]};
    EXPECT_LT(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.01);  // metres

    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& r : probe_->resultIn.samples())
            if (r.tm.sec == tm.sec) return true;
          return false;
        },
        30));
    for (const auto& r : probe_->resultIn.samples()) {
      if (r.tm.sec != tm.sec) continue;
      EXPECT_EQ(r.width, 1280);
      EXPECT_EQ(r.height, 480);
      EXPECT_EQ(r.bpp, 24);
      EXPECT_STREQ(r.format.in(), "bitmap");
      EXPECT_EQ(r.pixels.length(), 1280u * 480u * 3u);
    }
  }
}

// rtm-ctl echo --save: the result image as a PNG file of the picture sent, the quality records
// and poses as JSON lines of the values sent.
TEST_F(StandardPortsE2E, EchoSavesImagesAsPngAndRecordsAsJsonLines) {
  render(1);
  startWithCameras();
  connectProbe("ResultImage", "Vistrel0", "ResultImage");
  connectProbe("Quality", "Vistrel0", "Quality");
  activate();
  const char* ports[] = {"ResultImage", "Quality", "Pose3D"};
  rtmtest::ChildProcess echo[3];
  for (int k = 0; k < 3; ++k) {
    const std::string p = ports[k];
    ASSERT_TRUE(echo[k].start({RTM_CTL, "-n", names_.address(), "echo", "Vistrel0." + p, "-c", "1",
                               "--save", dir_.file("saved-" + p)},
                              dir_.path(), dir_.file("echo-" + p + ".out"),
                              dir_.file("echo-" + p + ".err")));
  }
  // Frames until every echo has had its sample (each subscribes in its own time).
  for (CORBA::ULong n = 0; n < 30; ++n) {
    if (!echo[0].running() && !echo[1].running() && !echo[2].running()) break;
    sendPair(0, RTC::Time{1800000000 + n, 0});
    echo[0].wait(1.0);
  }
  for (int k = 0; k < 3; ++k) {
    int status = -1;
    ASSERT_TRUE(echo[k].wait(30, &status)) << ports[k];
    EXPECT_EQ(status, 0) << readFile(dir_.file(std::string("echo-") + ports[k] + ".err"));
  }

  // The picture: one of the result images the probe received, octet for octet.
  const std::string line = readFile(dir_.file("echo-ResultImage.out"));
  const std::string png = dir_.file("saved-ResultImage") + "/image_000001.png";
  EXPECT_NE(line.find(" " + png), std::string::npos) << line;
  const CORBA::ULong sec = std::stoul(line);
  const cv::Mat picture = cv::imread(png, cv::IMREAD_COLOR);
  ASSERT_EQ(picture.cols, 1280);
  ASSERT_EQ(picture.rows, 480);
  bool same = false;
  for (const auto& r : probe_->resultIn.samples())
    if (r.tm.sec == sec && r.pixels.length() == picture.total() * 3)
      same = same || std::memcmp(r.pixels.get_buffer(), picture.data, picture.total() * 3) == 0;
  EXPECT_TRUE(same) << "no result image of " << sec << " as saved";

  const nlohmann::json q = nlohmann::json::parse(
      readFile(dir_.file("saved-Quality") + "/samples.jsonl"), nullptr, false);
  ASSERT_TRUE(q.is_object());
  bool recorded = false;
  for (const auto& s : probe_->qualityIn.samples()) {
    if (s.tm.sec != q["tm"]["sec"].get<CORBA::ULong>()) continue;
    recorded = true;
    EXPECT_EQ(q["pose"], static_cast<bool>(s.posed));
    EXPECT_EQ(q["cameras"]["left"]["inliers"], s.left.inliers);
    EXPECT_DOUBLE_EQ(q["latency"].get<double>(), s.latency);
  }
  EXPECT_TRUE(recorded) << q.dump();
  const nlohmann::json p =
      nlohmann::json::parse(readFile(dir_.file("saved-Pose3D") + "/samples.jsonl"), nullptr, false);
  ASSERT_TRUE(p.is_object());
  EXPECT_NEAR(p["position"]["z"].get<double>(), truths_[0].T[2], 0.01);
}

TEST_F(StandardPortsE2E, InPortsOfTwoKindsConnectedAreAnError) {
  render(1);
  startVistrel({"-o", "conf.default.ObjName:box"});
  connectProbe("Octets", "Vistrel0", "ImageData");
  connectProbe("Left", "Vistrel0", "CameraImage");
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  EXPECT_NE(rc, 0) << o;
  EXPECT_TRUE(waitFor(
      [&] {
        return readFile(out()).find(
                   "image in-ports of two kinds are connected (ImageData/ImageData2 and "
                   "CameraImage/CameraImage2): frames are taken from one kind only; disconnect "
                   "the others") != std::string::npos;
      },
      30))
      << readFile(out());
  // One kind left: the component activates.
  probe_->findPort("Octets")->disconnect_all();
  ctl({"reset", "Vistrel0"});
  o = ctl({"activate", "Vistrel0"}, &rc);
  EXPECT_EQ(rc, 0) << o << readFile(out());
}

}  // namespace
