// Vistrel with a camera and pose consumer of the middleware's family: a probe in this process
// sends rendered stereo frames as RTC::CameraImage (as the family's camera components send them)
// and reads RTC::TimedPose3D, the result image as RTC::CameraImage and the quality records from
// a vistrel process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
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

class StandardPortsE2E : public e2e::ProbeFixture<CameraProbe> {};

TEST_F(StandardPortsE2E, CameraImageFramesInTimedPose3DAndResultImageOut) {
  render(3);
  startVistrel({"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:10"});
  connectProbe("Left", "Vistrel0", "CameraImage");
  connectProbe("Right", "Vistrel0", "CameraImage2");
  // The pose in big-endian octets, as this connection asks.
  RTC::PropertyList big = RTC::dataPortProperties("flush");
  big.emplace_back("dataport.serializer.cdr.endian", "big,little");
  connectProbe("Pose3D", "Vistrel0", "Pose3D", big);
  connectProbe("ResultImage", "Vistrel0", "ResultImage");
  connectProbe("Quality", "Vistrel0", "Quality");
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << readFile(out());

  std::vector<std::string> lines;
  {
    std::string list = readFile(dir_.file("frames.txt"));
    std::istringstream in(list);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), truths_.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    std::istringstream words(lines[i]);
    std::string left, right;
    words >> left >> right;
    const RTC::Time tm = {static_cast<CORBA::ULong>(1700000000 + i), 125000000};
    fillFrame(right, tm, &probe_->rightSample);
    fillFrame(left, tm, &probe_->leftSample);
    // The right frame is there when the left one arrives: the pair is searched together.
    probe_->rightOut.write();
    ASSERT_TRUE(probe_->rightOut.waitDelivered(30));
    probe_->leftOut.write();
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
