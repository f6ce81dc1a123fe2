// Faults across processes: the camera process killed and restarted under a running vistrel, a
// service provider that died before activation, no naming service at start, twenty setModel
// clients at once, and frames that a camera describes or sends wrongly. Each test has its own
// omniNames on a loopback port and its own processes; this process hosts a probe component.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idl/camera_info_service.hh"
#include "idl/image_info_service.hh"
#include "rtm/rtm.h"
#include "rtm/test_support.h"
#include "tests/probe_fixture.h"

namespace {

using e2e::countOf;

// Threads of a process, from /proc.
size_t threadCount(pid_t pid) {
  size_t n = 0;
  std::error_code ignored;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++n;
  return n;
}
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

// A camera's intrinsics (fx, skew, cx, 0, fy, cy) and distortion, as the test sets them.
class FakeCameraInfo : public virtual POA_CameraInfoService,
                       public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Boolean getIntrinsicParameter(CameraInfoService::IntrinsicParameter out) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 6; ++i) out[i] = intrinsic[i];
    return true;
  }
  CORBA::Boolean getDistortionParameter(CameraInfoService::DistortionParameter out) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 5; ++i) out[i] = i == 0 ? k1 : 0.0;
    return true;
  }
  std::mutex mutex;
  double intrinsic[6] = {700, 0, 320, 0, 700, 240};
  double k1 = 0;
};

// A stereo head's extrinsics: the baseline at element 7.
class FakeStereoInfo : public virtual POA_StereoCameraInfoService,
                       public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Boolean getExtrinsicParameterBC(StereoCameraInfoService::ExtrinsicParameter out) override {
    for (int i = 0; i < 12; ++i) out[i] = i == 7 ? baseline.load() : 0.0;
    return true;
  }
  std::atomic<double> baseline{0.12};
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

// Counts the frames it receives.
class CountingFrameInPort : public RTC::InPort<RTC::TimedOctetSeq> {
 public:
  CountingFrameInPort(const char* name, RTC::TimedOctetSeq& value)
      : RTC::InPort<RTC::TimedOctetSeq>(name, value) {}
  bool receive(const RTC::TimedOctetSeq&) override {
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
        imageIn("Image", imageSample),
        camInfoPort("CamInfo"),
        stereoInfoPort("StereoInfo") {
    registerInPort("ObjectPose", poseIn);
    registerOutPort("Frame", frameOut);
    registerInPort("Image", imageIn);
    camInfoPort.registerProvider("ImageInfoService", "ImageInfoService", imageInfo);
    camInfoPort.registerProvider("CameraInfoService", "CameraInfoService", cameraInfo);
    stereoInfoPort.registerProvider("StereoInfoService", "StereoCameraInfoService", stereoInfo);
    registerPort(camInfoPort);
    registerPort(stereoInfoPort);
  }

  RTC::TimedDoubleSeq poseSample;
  CountingInPort poseIn;
  RTC::TimedOctetSeq frameSample;
  RTC::OutPort<RTC::TimedOctetSeq> frameOut;
  RTC::TimedOctetSeq imageSample;
  CountingFrameInPort imageIn;
  FakeImageInfo imageInfo;
  FakeCameraInfo cameraInfo;
  FakeStereoInfo stereoInfo;
  RTC::CorbaPort camInfoPort;
  RTC::CorbaPort stereoInfoPort;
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

  // A new camera process under the same name. Activated again, vistrel finds the old camera's
  // service gone and says what to do: connect again, reset, activate.
  ChildProcess restarted;
  startCamera(restarted, "2");
  o = ctl({"deactivate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o;
  ctl({"activate", "Vistrel0"}, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: ERROR\n");
  EXPECT_TRUE(waitFor(
      [&] {
        return readFile(out()).find("StereoInfoService on port StereoInfo cannot be reached (") !=
               std::string::npos;
      },
      60))
      << readFile(out());
  EXPECT_NE(readFile(out()).find("): connect StereoInfo to the camera again, then reset and "
                                 "activate Vistrel0\n"),
            std::string::npos);
  // Doing so recovers it; poses resume.
  connectCamera({"ImageData", "ImageData2", "StereoInfo"});
  o = ctl({"reset", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o;
  o = ctl({"activate", "Vistrel0"}, &rc);
  ASSERT_EQ(rc, 0) << o << readFile(out());
  EXPECT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: ACTIVE\n");
  const int before = probe_->poseIn.count;
  o = ctl({"activate", "StereoCamera0"}, &rc);
  ASSERT_EQ(rc, 0) << o;
  EXPECT_TRUE(waitFor([&] { return probe_->poseIn.count >= before + 2; }, 120)) << readFile(out());
  EXPECT_GT(countOf(readFile(out()), "finding object in onExecute"), cycles);
  restarted.stop();
}

// A frame list of two hundred thousand entries whose files are missing, then one real pair: the
// camera says so in one line, delivers the pair, and ends cleanly on SIGTERM.
TEST_F(Robustness, CameraListOfMissingFilesDeliversWhatExistsAndEndsOnSigterm) {
  render(1);
  {
    std::ofstream list(dir_.file("many.txt"));
    for (int i = 0; i < 200000; ++i) list << "gone" << i << ".png\n";
    list << readFile(dir_.file("frames.txt"));
  }
  std::vector<std::string> args = cameraArgs("5");
  for (std::string& a : args) {
    if (a.rfind("conf.default.sequence:", 0) == 0)
      a = "conf.default.sequence:" + dir_.file("many.txt");
  }
  ASSERT_TRUE(camera_.start(args, dir_.path(), dir_.file("camera.out"), dir_.file("camera.err")));
  ASSERT_TRUE(waitFor(
      [&] {
        int rc = -1;
        ctl({"state", "StereoCamera0"}, &rc);
        return rc == 0;
      },
      60))
      << readFile(dir_.file("camera.out"));
  connectProbe("Image", "StereoCamera0", "ImageData");
  int rc = -1;
  const std::string o = ctl({"activate", "StereoCamera0"}, &rc);
  ASSERT_EQ(rc, 0) << o;
  EXPECT_TRUE(waitFor([&] { return probe_->imageIn.count >= 1; }, 60));
  camera_.signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(camera_.wait(60, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string console = readFile(dir_.file("camera.out"));
  EXPECT_EQ(countOf(console, "skipped"), 1u) << console.substr(0, 2000);
  EXPECT_NE(console.find("[camera] 200000 of 200001 pairs of the sequence skipped: their files "
                         "are missing (the first: "),
            std::string::npos)
      << console.substr(0, 2000);
  EXPECT_LT(countOf(console, "\n"), 10u);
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
  // The line after it says what to do.
  EXPECT_NE(readFile(out()).find("ImageInfoService on port CamInfo cannot be reached ("),
            std::string::npos)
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
  // A model that does not load: the tool ends with 1 and says why, as the component does.
  o = ctl({"set-model", "Vistrel0", "nosuch"}, &rc);
  EXPECT_EQ(rc, 1) << o;
  EXPECT_NE(
      o.find("rtm-ctl: setModel(\"nosuch\") on Vistrel0 returned 1: the model did not load: "),
      std::string::npos)
      << o;
}

// Rows: what the probe, as a camera, serves and sends. A format, intrinsics or a baseline that
// cannot be used fails the activation with one line naming the service and the value; a frame
// that does not fit the format is refused when it arrives.
TEST_F(Robustness, FormatsParametersAndFramesACameraServesWronglyAreRefused) {
  render(1);
  startVistrel();
  connectProbe("Frame", "Vistrel0", "ImageData");
  connectProbe("CamInfo", "Vistrel0", "CamInfo");
  connectProbe("StereoInfo", "Vistrel0", "StereoInfo");
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  struct Case {
    CORBA::Short width, height, format;
    std::vector<double> intrinsic;  // empty: 700 0 320 0 700 240
    double baseline;
    size_t length;  // of the frame sent after a successful activation
    const char* message;
  };
  const std::vector<double> none;
  const Case cases[] = {
      {640, 480, 3, none, 0.12, 640 * 480 * 3 - 7, "data is not complete : data length :921593\n"},
      // Frames of every type the conversions take, at their own size.
      {640, 480, 1, none, 0.12, 640 * 480, "left image is read\nconverting image type ... done\n"},
      {640, 480, 9, none, 0.12, 640 * 480 * 4,
       "left image is read\nconverting image type ... done\n"},
      // Formats refused at activation.
      {640, 480, 6, none, 0.12, 0,
       "image format from ImageInfoService refused: pixel format PIXEL_YUV (6: its frames cannot "
       "be converted to PIXEL_FLOAT; PIXEL_GRAY, PIXEL_GRAYA, PIXEL_RGB, PIXEL_RGBA and "
       "PIXEL_FLOAT can)\n"},
      {-5, 480, 3, none, 0.12, 0,
       "image format from ImageInfoService refused: image width -5 (must be from 1 to 4096)\n"},
      {-640, -480, 3, none, 0.12, 0,
       "image format from ImageInfoService refused: image width -640 (must be from 1 to 4096)\n"},
      // Intrinsics and baselines refused at activation.
      {640,
       480,
       3,
       {nan, 0, 320, 0, 700, 240},
       0.12,
       0,
       "camera parameters from CameraInfoService refused: focal length fx = nan (must be finite "
       "and > 0)\n"},
      {640,
       480,
       3,
       {0, 0, 320, 0, 700, 240},
       0.12,
       0,
       "camera parameters from CameraInfoService refused: focal length fx = 0 ("},
      {640,
       480,
       3,
       {700, 0, 320, 0, -700, 240},
       0.12,
       0,
       "camera parameters from CameraInfoService refused: focal length fy = -700 ("},
      {640,
       480,
       3,
       {700, inf, 320, 0, 700, 240},
       0.12,
       0,
       "camera parameters from CameraInfoService refused: skew = inf ("},
      {640,
       480,
       3,
       {700, 0, 320, 0, 700, 5000},
       0.12,
       0,
       "camera parameters from CameraInfoService refused: principal point cy = 5000 ("},
      {640, 480, 3, none, 0.0, 0,
       "base line from StereoInfoService refused: baseline = 0 (must be finite and non-zero)\n"},
      {640, 480, 3, none, nan, 0, "base line from StereoInfoService refused: baseline = nan ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    probe_->imageInfo.width = c.width;
    probe_->imageInfo.height = c.height;
    probe_->imageInfo.format = c.format;
    {
      std::lock_guard<std::mutex> lock(probe_->cameraInfo.mutex);
      const double standard[6] = {700, 0, 320, 0, 700, 240};
      for (int i = 0; i < 6; ++i)
        probe_->cameraInfo.intrinsic[i] = c.intrinsic.empty() ? standard[i] : c.intrinsic[i];
    }
    probe_->stereoInfo.baseline = c.baseline;
    const size_t seen = readFile(out()).size();
    int rc = -1;
    std::string o = ctl({"activate", "Vistrel0"}, &rc);
    if (c.length > 0) {
      ASSERT_EQ(rc, 0) << o << readFile(out());
      probe_->frameSample.data.length(static_cast<CORBA::ULong>(c.length));
      probe_->frameOut.write();
    } else {
      EXPECT_NE(rc, 0) << o;
      EXPECT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: ERROR\n");
    }
    // The '\0' the component writes after "converting image type" reads as nothing here.
    EXPECT_TRUE(waitFor(
        [&] {
          std::string text = readFile(out()).substr(seen);
          text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
          return text.find(c.message) != std::string::npos;
        },
        60))
        << readFile(out()).substr(seen);
    o = ctl({c.length > 0 ? "deactivate" : "reset", "Vistrel0"}, &rc);
    ASSERT_EQ(rc, 0) << o;
    ASSERT_TRUE(vistrel_.running());
  }
  EXPECT_EQ(logLines(), 0u);
}

// Forty model requests to an inactive component are answered at once (non-zero) and leave no
// thread behind.
TEST_F(Robustness, SetModelWhileInactiveIsAnsweredAtOnce) {
  render(1);
  startVistrel();
  ASSERT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: INACTIVE\n");
  const size_t threads = threadCount(vistrel_.pid());
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [this] {
      return ctl({"-t", "600", "set-model", "Vistrel0", "box2"});
    }));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(300)), std::future_status::ready);
    EXPECT_EQ(call.get(),
              "setModel(\"box2\") returned 1\nrtm-ctl: setModel(\"box2\") on Vistrel0 returned 1: "
              "the component is not active\n");
  }
  EXPECT_EQ(countOf(readFile(out()),
                    "AcceptModelServiceSVC_impl::setModel(): the component is not active: the "
                    "object model is not updated.\n"),
            40u);
  // The ORB's threads for the forty connections end with them.
  EXPECT_TRUE(waitFor([&] { return threadCount(vistrel_.pid()) <= threads + 2; }, 60))
      << threadCount(vistrel_.pid()) << " threads, " << threads << " before";
  EXPECT_EQ(ctl({"state", "Vistrel0"}), "Vistrel0: INACTIVE\n");
}

// Rows: where vistrel starts. Its start-up report reaches a redirected console in full at once
// (the right camera's part too), and files it cannot write in its working directory are said in
// one line each while it carries on.
TEST_F(Robustness, StartUpReportAndUnwritableWorkingDirectory) {
  struct Case {
    const char* what;
    bool unwritable;  // a directory nobody, root included, can create files in
    bool namingService;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a working directory of its own", false, true, {}},
      {"/proc, with a naming service",
       true,
       true,
       {"the timing log ", " cannot be opened in the working directory ("}},
      {"/proc, without a naming service",
       true,
       false,
       {"the timing log ", "RTC::Manager: naming service ",
        " cannot be reached; cannot write the reference file Vistrel0.ior in the working "
        "directory ("}},
  };
  render(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string nowhere = "127.0.0.1:" + std::to_string(rtmtest::freeLoopbackPort());
    const std::string err = dir_.file("vistrel.err");
    std::filesystem::remove(out());
    std::filesystem::remove(err);
    ASSERT_TRUE(
        vistrel_.start(ProbeFixture::vistrelArgs(c.namingService ? names_.address() : nowhere,
                                                 {"-o", "conf.default.ObjName:None"}),
                       c.unwritable ? "/proc" : dir_.path(), out(), err));
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(waitFor(
          [&] { return (readFile(out()) + readFile(err)).find(line) != std::string::npos; }, 60))
          << line << "\n"
          << readFile(out()) << readFile(err);
    }
    if (c.namingService) {
      ASSERT_TRUE(waitFor([&] { return listed("Vistrel0.rtc"); }, 60)) << readFile(err);
      int rc = -1;
      std::string o = ctl({"activate", "Vistrel0"}, &rc);
      ASSERT_EQ(rc, 0) << o << readFile(out());
      // Both cameras' reports, the last lines printed before the component falls silent.
      EXPECT_TRUE(
          waitFor([&] { return countOf(readFile(out()), "  Distortion model : ") == 2; }, 60))
          << readFile(out());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(vistrel_.running());
    const std::string all = readFile(out()) + readFile(err);
    EXPECT_EQ(countOf(all, "the timing log "), c.unwritable ? 1u : 0u) << all;
    EXPECT_EQ(countOf(all, "cannot write the reference file"), c.namingService ? 0u : 1u) << all;
    vistrel_.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(vistrel_.wait(60, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(err);
    if (c.namingService) {
      ASSERT_TRUE(waitFor([&] { return !listed("Vistrel0.rtc"); }, 60));
    }
  }
}

}  // namespace
