// vistrel-demo: the component and the stereo camera component in one process, without external
// services. The camera plays a frame list once into Vistrel, one pair per detection cycle;
// Vistrel prints its console output (the pose of each frame); the demo saves every result image
// the component publishes, compares the published poses with the truth when a truth file is
// given, moves the component's timing log into the output directory and exits.
//
//   vistrel-demo [--config FILE] [--list FILE] [--object NAME] [--truth FILE]
//                [--result-dir DIR] [--rate HZ] [--display on|off] [--camera-services]
//                [middleware options]
//
// Defaults are the bundled sample (data/demo, paths relative to the repository root, where the
// demo is meant to run). Exit status 0 when every frame was played and processed.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "component/vistrel.h"
#include "component/vistrel_module.h"
#include "image/image_file.h"
#include "tools/stereo_camera.h"

namespace {

struct Options {
  std::string config = "data/demo/box.cfg";
  std::string list = "data/demo/frames.txt";
  std::string object = "box";
  std::string truth = "data/demo/truth.txt";
  std::string resultDir = "vistrel-demo";
  std::string rate = "10";
  std::string display = "on";
  bool cameraServices = false;
  std::vector<std::string> middleware;
};

struct Truth {
  double R[9];
  double T[3];
};

std::vector<Truth> readTruth(const std::string& path) {
  std::vector<Truth> truths;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string left, right;
    Truth t;
    if (!(words >> left >> right)) continue;
    bool ok = true;
    for (double& v : t.R) ok = ok && static_cast<bool>(words >> v);
    for (double& v : t.T) ok = ok && static_cast<bool>(words >> v);
    if (ok) truths.push_back(t);
  }
  return truths;
}

// In-ports that act on each sample as it arrives (ORB thread), so that none is lost to a newer.
template <typename T>
class CallbackInPort : public RTC::InPort<T> {
 public:
  CallbackInPort(const char* name, T& value, std::function<void(const T&)> callback)
      : RTC::InPort<T>(name, value), callback_(std::move(callback)) {}
  bool put(const CORBA::Any& sample) override {
    const T* data = nullptr;
    if (!(sample >>= data) || data == nullptr) return false;
    callback_(*data);
    return true;
  }

 private:
  std::function<void(const T&)> callback_;
};

// Receives Vistrel's poses and result images.
class DemoSink : public RTC::DataFlowComponentBase {
 public:
  explicit DemoSink(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        poseIn("ObjectPose", poseSample, [this](const RTC::TimedDoubleSeq& s) { onPose(s); }),
        resultIn("ResultImg", resultSample, [this](const RTC::TimedOctetSeq& s) { onResult(s); }) {
    registerInPort("ObjectPose", poseIn);
    registerInPort("ResultImg", resultIn);
  }

  // Set before the components are activated.
  std::string resultDir;
  int resultWidth = 0;
  int resultHeight = 0;
  std::vector<Truth> truths;
  std::mutex mutex;
  std::map<std::pair<unsigned long, unsigned long>, size_t> frameOfStamp;
  std::atomic<int> results{0};
  std::atomic<int> poses{0};
  std::atomic<int> accurate{0};

  RTC::TimedDoubleSeq poseSample;
  CallbackInPort<RTC::TimedDoubleSeq> poseIn;
  RTC::TimedOctetSeq resultSample;
  CallbackInPort<RTC::TimedOctetSeq> resultIn;

 private:
  void onResult(const RTC::TimedOctetSeq& s) {
    const int n = results++;
    const size_t bytes = static_cast<size_t>(resultWidth) * resultHeight * 3;
    if (resultWidth <= 0 || resultHeight <= 0 || s.data.length() < bytes) return;
    PXT::Image image(resultWidth, resultHeight, PXT::PIXEL_RGB,
                     const_cast<CORBA::Octet*>(s.data.get_buffer()), false);
    char name[64];
    std::snprintf(name, sizeof(name), "/result_%02d.png", n);
    if (!PXT::saveImage((resultDir + name).c_str(), &image))
      std::cout << "[demo] cannot write " << resultDir << name << std::endl;
  }

  void onPose(const RTC::TimedDoubleSeq& s) {
    ++poses;
    if (s.data.length() < 12) return;
    size_t frame = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = frameOfStamp.find({s.tm.sec, s.tm.nsec});
      if (it == frameOfStamp.end()) return;
      frame = it->second;
    }
    if (frame >= truths.size()) return;
    const Truth& t = truths[frame];
    double trace = 0.0;
    for (int i = 0; i < 9; ++i) trace += s.data[i] * t.R[i];
    const double c = std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0));
    const double degrees = std::acos(c) * 180.0 / M_PI;
    double d2 = 0.0, t2 = 0.0;
    for (int i = 0; i < 3; ++i) {
      d2 += (s.data[9 + i] - t.T[i]) * (s.data[9 + i] - t.T[i]);
      t2 += t.T[i] * t.T[i];
    }
    const double percent = t2 > 0.0 ? 100.0 * std::sqrt(d2 / t2) : 0.0;
    if (degrees <= 2.0 && percent <= 2.0) ++accurate;
    std::printf(
        "[demo] frame %02zu: pose against the truth: rotation %.3f deg, translation %.3f %%\n",
        frame, degrees, percent);
    std::fflush(stdout);
  }
};

const char* const demo_sink_spec[] = {
    "implementation_id",      "DemoSink", "type_name", "DemoSink", "max_instance", "1",
    "exec_cxt.periodic.rate", "1.0",      ""};

RTC::RtcBase* createSink(RTC::Manager* manager) { return new DemoSink(manager); }
void deleteSink(RTC::RtcBase* component) { delete component; }

RTC::RtcBase* g_camera = nullptr;
RTC::RtcBase* g_vistrel = nullptr;
RTC::RtcBase* g_sink = nullptr;

void moduleInit(RTC::Manager* manager) {
  stereocam::StereoCameraInit(manager);
  VistrelInit(manager);
  RTC::Properties sinkProfile(demo_sink_spec);
  manager->registerFactory(sinkProfile, createSink, deleteSink);
  g_camera = manager->createComponent("StereoCamera");
  g_vistrel = manager->createComponent("Vistrel");
  g_sink = manager->createComponent("DemoSink");
}

bool connect(RTC::RtcBase* a, const char* portA, RTC::RtcBase* b, const char* portB) {
  RTC::PortBase* pa = a->findPort(portA);
  RTC::PortBase* pb = b->findPort(portB);
  if (pa == nullptr || pb == nullptr) return false;
  RTC::ConnectorProfile cp;
  cp.name = "";
  cp.connector_id = "";
  cp.ports.length(2);
  cp.ports[0] = pa->getPortRef();
  cp.ports[1] = pb->getPortRef();
  return pa->connect(cp) == RTC::RTC_OK;
}

int usage() {
  std::cerr << "usage: vistrel-demo [--config FILE] [--list FILE] [--object NAME] [--truth FILE]\n"
               "                    [--result-dir DIR] [--rate HZ] [--display on|off]\n"
               "                    [--camera-services]\n"
               "                    [middleware options]\n";
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options o;
  o.middleware.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--config")
      ok = value(o.config);
    else if (a == "--list")
      ok = value(o.list);
    else if (a == "--object")
      ok = value(o.object);
    else if (a == "--truth")
      ok = value(o.truth);
    else if (a == "--result-dir")
      ok = value(o.resultDir);
    else if (a == "--rate")
      ok = value(o.rate);
    else if (a == "--display")
      ok = value(o.display);
    else if (a == "--camera-services")
      o.cameraServices = true;
    else if (a == "-h" || a == "--help")
      return usage();
    else
      o.middleware.push_back(a);
    if (!ok) return usage();
  }
  ::mkdir(o.resultDir.c_str(), 0777);

  // Everything reaches the components as configuration defaults of the embedded manager.
  const std::vector<std::string> settings = {"exec_cxt.periodic.rate:" + o.rate,
                                             "conf.default.CfgName:" + o.config,
                                             "conf.default.ObjName:" + o.object,
                                             "conf.default.display:" + o.display,
                                             "conf.default.sequence:" + o.list,
                                             "conf.default.calibration:" + o.config,
                                             "conf.default.loop:off"};
  for (const std::string& s : settings) {
    o.middleware.push_back("-o");
    o.middleware.push_back(s);
  }
  std::vector<char*> args;
  for (std::string& s : o.middleware) args.push_back(s.data());
  args.push_back(nullptr);

  RTC::Manager* manager = RTC::Manager::init(static_cast<int>(args.size()) - 1, args.data());
  if (manager == nullptr) return 1;
  manager->setModuleInitProc(moduleInit);
  manager->activateManager();
  if (g_camera == nullptr || g_vistrel == nullptr || g_sink == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    manager->shutdown();
    return 1;
  }
  manager->runManager(true);

  auto* camera = static_cast<stereocam::StereoCamera*>(g_camera);
  auto* vistrel = static_cast<Vistrel*>(g_vistrel);
  auto* sink = static_cast<DemoSink*>(g_sink);
  sink->resultDir = o.resultDir;
  sink->truths = readTruth(o.truth);

  // The cameras' intrinsics come from the configuration file unless asked otherwise: it holds
  // the whole calibration, while the camera services carry only the first distortion
  // coefficient.
  bool ok = connect(camera, "ImageData", vistrel, "ImageData") &&
            connect(camera, "ImageData2", vistrel, "ImageData2") &&
            (!o.cameraServices || (connect(camera, "CamInfo", vistrel, "CamInfo") &&
                                   connect(camera, "CamInfo2", vistrel, "CamInfo2"))) &&
            connect(camera, "StereoInfo", vistrel, "StereoInfo") &&
            connect(vistrel, "ObjectPose", sink, "ObjectPose") &&
            connect(vistrel, "ResultImg", sink, "ResultImg");
  if (!ok) std::cerr << "[demo] the components could not be connected" << std::endl;

  // One pair per detection: the next pair goes out once Vistrel has taken both frames of the
  // previous one and the cycle that took them has ended, so no frame is overwritten unread and
  // none is paired with a frame of another pair.
  RTC::PeriodicExecutionContext* vistrelEc = vistrel->getExecutionContext();
  std::atomic<bool> anySent{false};
  std::atomic<long> takenAt{-1};  // cycle count when the last pair was first seen taken
  auto pairTaken = [&] {
    if (!anySent) return true;
    if (vistrel->leftIn.isNew() || vistrel->rightIn.isNew()) {
      takenAt = -1;
      return false;
    }
    const long count = static_cast<long>(vistrelEc->executeCount());
    if (takenAt < 0) takenAt = count;
    return count > takenAt;
  };
  camera->gate = [&] {
    if (!pairTaken()) return false;
    takenAt = -1;
    anySent = true;
    return true;
  };
  camera->onFrameSent = [&](size_t index, const RTC::Time& stamp) {
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->frameOfStamp[{stamp.sec, stamp.nsec}] = index;
  };

  if (ok) ok = vistrel->activate() == RTC::RTC_OK && vistrel->getState() == RTC::ACTIVE_STATE;
  if (ok) {
    sink->resultWidth = vistrel->resultFormatServant.getImageWidth();
    sink->resultHeight = vistrel->resultFormatServant.getImageHeight();
    ok = camera->activate() == RTC::RTC_OK && camera->getState() == RTC::ACTIVE_STATE;
  }
  if (!ok) std::cerr << "[demo] activation failed" << std::endl;

  // Played through: the last pair was sent and taken, and the cycle that took it has ended
  // (deactivation runs between cycles).
  while (ok && !manager->isShutdown()) {
    if (camera->finished && pairTaken()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  camera->deactivate();
  vistrel->deactivate();

  const int frames = camera->framesSent;
  const size_t total = camera->frameCount();
  const std::string log = vistrel->logFileName();
  manager->shutdown();

  const std::string movedLog = o.resultDir + "/" + log;
  if (std::rename(log.c_str(), movedLog.c_str()) != 0)
    std::cout << "[demo] the timing log stays in " << log << std::endl;
  std::cout << "[demo] " << frames << " of " << total << " frames played, " << sink->poses
            << " poses published";
  if (!sink->truths.empty())
    std::cout << " (" << sink->accurate << " within 2 deg / 2 % of the truth)";
  std::cout << "; result images and the timing log " << log << " in " << o.resultDir << std::endl;
  return ok && frames == static_cast<int>(total) && total > 0 ? 0 : 1;
}
