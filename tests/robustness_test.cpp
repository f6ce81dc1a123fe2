// Faults across processes: the camera process killed and restarted under a running vistrel, a
// service provider that died before activation, no naming service at start, twenty setModel
// clients at once, and frames that a camera describes or sends wrongly. Each test has its own
// omniNames on a loopback port and its own processes; this process hosts a probe component.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "idl/image_info_service.hh"
#include "rtm/rtm.h"
#include "rtm/test_support.h"
#include "tests/probe_fixture.h"

namespace {

using e2e::countOf;
using rtmtest::ChildProcess;
using rtmtest::readFile;
using rtmtest::waitFor;

// A camera's image format service that reports whatever the test sets.
class FakeImageInfo : public virtual POA_ImageInfoService,
                      public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Short getImageWidth() override { return width; }
  CORBA::Short getImageHeight() override { return height; }
  CORBA::Short getPixelFormat() override { return format; }
  std::atomic<CORBA::Short> width{640};
  std::atomic<CORBA::Short> height{480};
  std::atomic<CORBA::Short> format{3};
};

// Counts the poses it receives.
class CountingInPort : public RTC::InPort<RTC::TimedDoubleSeq> {
 public:
  CountingInPort(const char* name, RTC::TimedDoubleSeq& value)
      : RTC::InPort<RTC::TimedDoubleSeq>(name, value) {}
  bool receive(const RTC::TimedDoubleSeq&) override {
    ++count;
    return true;
  }
  std::atomic<int> count{0};
};

class Probe : public RTC::DataFlowComponentBase {
 public:
  static constexpr const char* kTypeName = "RobustnessProbe";

  explicit Probe(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        poseIn("ObjectPose", poseSample),
        frameOut("Frame", frameSample),
        camInfoPort("CamInfo") {
    registerInPort("ObjectPose", poseIn);
    registerOutPort("Frame", frameOut);
    camInfoPort.registerProvider("ImageInfoService", "ImageInfoService", imageInfo);
    registerPort(camInfoPort);
  }

  RTC::TimedDoubleSeq poseSample;
  CountingInPort poseIn;
  RTC::TimedOctetSeq frameSample;
  RTC::OutPort<RTC::TimedOctetSeq> frameOut;
  FakeImageInfo imageInfo;
  RTC::CorbaPort camInfoPort;
};

class Robustness : public e2e::ProbeFixture<Probe> {
 protected:
  // The box model, five cycles a second.
  static std::vector<std::string> options() {
    return {"-o", "conf.default.ObjName:box", "-o", "exec_cxt.periodic.rate:5"};
  }
  std::vector<std::string> vistrelArgs(const std::string& nameServer) const {
    return ProbeFixture::vistrelArgs(nameServer, options());
  }
  void startVistrel() { ProbeFixture::startVistrel(options()); }

  void startCamera(ChildProcess& camera, const std::string& tag) {
    ASSERT_TRUE(camera.start(cameraArgs("2"), dir_.path(), dir_.file("camera" + tag + ".out"),
                             dir_.file("camera" + tag + ".err")));
    // Reachable, not only listed: a killed camera's entry stays in the naming service until the
    // new process rebinds the name.
    ASSERT_TRUE(waitFor(
        [&] {
          int rc = -1;
          ctl({"state", "StereoCamera0"}, &rc);
          return rc == 0;
        },
        60));
  }

  void connect(const std::string& a, const std::string& b) {
    int rc = -1;
    std::string o = ctl({"connect", a, b}, &rc);
    ASSERT_EQ(rc, 0) << o;
  }
  void connectCamera(const std::vector<const char*>& ports) {
    for (const char* port : ports)
      connect(std::string("StereoCamera0.") + port, std::string("Vistrel0.") + port);
  }

  // Data lines of the timing log (the first line is its header).
  size_t logLines() const {
    const std::string path = logPath();
    if (path.empty()) return 0;
    const size_t lines = countOf(readFile(path), "\n");
    return lines > 0 ? lines - 1 : 0;
  }
};

TEST_F(Robustness, CameraKilledAndRestartedWhileVistrelRuns) {
  render(3);
  startCamera(camera_, "");
  startVistrel();
  connectProbe("ObjectPose", "Vistrel0", "ObjectPose");
  connectCamera({"ImageData", "ImageData2", "StereoInfo"});
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << readFile(out());
  o = ctl({"activate", "StereoCamera0"}, &rc);
  ASSERT_EQ(rc, 0) << o;
  ASSERT_TRUE(waitFor([&] { return probe_->poseIn.count >= 2; }, 120)) << readFile(out());

  // Killed without a chance to disconnect: vistrel keeps cycling on its own.
  camera_.signal(SIGKILL);
  ASSERT_TRUE(camera_.wait(10));
  const size_t cycles = countOf(readFile(out()), "finding object in onExecute");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(vistrel_.running()) << readFile(out());
  EXPECT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: ACTIVE\n");

  // A new camera process under the same name: connected again, poses resume.
  ChildProcess restarted;
  startCamera(restarted, "2");
  connectCamera({"ImageData", "ImageData2", "StereoInfo"});
  const int before = probe_->poseIn.count;
  o = ctl({"activate", "StereoCamera0"}, &rc);
  ASSERT_EQ(rc, 0) << o;
  EXPECT_TRUE(waitFor([&] { return probe_->poseIn.count >= before + 2; }, 120)) << readFile(out());
  EXPECT_GT(countOf(readFile(out()), "finding object in onExecute"), cycles);
  restarted.stop();
}

TEST_F(Robustness, ProviderDiedBeforeActivationFailsItCleanly) {
  render(1);
  startCamera(camera_, "");
  startVistrel();
  connectCamera({"CamInfo"});
  camera_.signal(SIGKILL);
  ASSERT_TRUE(camera_.wait(10));

  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  EXPECT_NE(rc, 0) << o;
  EXPECT_TRUE(waitFor(
      [&] {
        return readFile(out()).find(
                   "unexpected error!: CameraInfoPort::ImageInfoService has something wrong.") !=
               std::string::npos;
      },
      60))
      << readFile(out());
  // Still there and answering; not active.
  ASSERT_TRUE(vistrel_.running());
  EXPECT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: ERROR\n");
  EXPECT_EQ(logLines(), 0u);
}

TEST_F(Robustness, NoNamingServiceAtStartLeavesAReferenceFile) {
  render(1);
  const std::string nowhere = "127.0.0.1:" + std::to_string(rtmtest::freeLoopbackPort());
  ASSERT_TRUE(vistrel_.start(vistrelArgs(nowhere), dir_.path(), out(), dir_.file("vistrel.err")));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(dir_.file("Vistrel0.ior")); }, 60))
      << readFile(dir_.file("vistrel.err"));
  EXPECT_NE(readFile(dir_.file("vistrel.err"))
                .find("RTC::Manager: naming service " + nowhere +
                      " (TRANSIENT) cannot be reached; reference of Vistrel0 written to "
                      "Vistrel0.ior"),
            std::string::npos)
      << readFile(dir_.file("vistrel.err"));
  // Reachable through the file, and it works.
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc, false);
  EXPECT_EQ(rc, 0) << o << readFile(out());
  EXPECT_EQ(ctl({"state", "Vistrel0"}, nullptr, false), "Vistrel0: ACTIVE\n");
  EXPECT_TRUE(vistrel_.running());
}

TEST_F(Robustness, TwentyConcurrentSetModelClientsAllReturnAndTheLastModelWins) {
  render(1);
  startVistrel();
  int rc = -1;
  std::string o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << readFile(out());

  // Twenty rtm-ctl processes, each its own ORB and connection.
  const char* const names[] = {"box", "box2", "box3"};
  std::vector<std::future<std::pair<int, std::string>>> calls;
  for (int i = 0; i < 20; ++i) {
    const std::string name = names[i % 3];
    calls.push_back(std::async(std::launch::async, [this, name] {
      int code = -1;
      std::string text = ctl({"set-model", "Vistrel0", name}, &code);
      return std::make_pair(code, text);
    }));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(180)), std::future_status::ready);
    auto [code, text] = call.get();
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find(") returned 0"), std::string::npos) << text;
  }
  ASSERT_TRUE(vistrel_.running());

  // The model loaded last is the current one: asking for it again changes nothing.
  std::string text = readFile(out());
  const size_t at = text.rfind("set new model [");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t from = at + 15;
  const std::string last = text.substr(from, text.find(']', from) - from);
  const size_t loads = countOf(text, "set new model [");
  o = ctl({"set-model", "Vistrel0", last}, &rc);
  EXPECT_EQ(rc, 0) << o;
  text = readFile(out());
  EXPECT_EQ(countOf(text, "set new model ["), loads) << text;
  EXPECT_EQ(text.rfind("set new model [" + last + "]"), text.rfind("set new model ["));
}

TEST_F(Robustness, FramesACameraDescribesOrSendsWronglyAreRefused) {
  render(1);
  startVistrel();
  connectProbe("Frame", "Vistrel0", "ImageData");
  connectProbe("CamInfo", "Vistrel0", "CamInfo");
  struct Case {
    CORBA::Short width, height, format;
    size_t length;
    const char* message;
  };
  const Case cases[] = {
      {640, 480, 3, 640 * 480 * 3 - 7, "data is not complete : data length :921593\n"},
      // PIXEL_YUV has no conversion to float.
      {640, 480, 6, 640 * 480 * 3,
       "converting image type ... failed : no conversion from pixel type 6 to PIXEL_FLOAT\n"},
      {-640, 480, 3, 640 * 480 * 3, "data is not complete : data length :921600\n"},
      {-640, -480, 3, 640 * 480 * 3, "data is not complete : data length :921600\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " type " +
                 std::to_string(c.format));
    probe_->imageInfo.width = c.width;
    probe_->imageInfo.height = c.height;
    probe_->imageInfo.format = c.format;
    int rc = -1;
    std::string o = ctl({"activate", "Vistrel0"}, &rc);
    ASSERT_EQ(rc, 0) << o << readFile(out());
    probe_->frameSample.data.length(static_cast<CORBA::ULong>(c.length));
    probe_->frameOut.write();
    // The '\0' the component writes after "converting image type" reads as nothing here.
    EXPECT_TRUE(waitFor(
        [&] {
          std::string text = readFile(out());
          text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
          return text.find(c.message) != std::string::npos;
        },
        60))
        << readFile(out());
    o = ctl({"deactivate", "Vistrel0"}, &rc);
    ASSERT_EQ(rc, 0) << o;
    ASSERT_TRUE(vistrel_.running());
  }
  EXPECT_EQ(logLines(), 0u);
}

}  // namespace
