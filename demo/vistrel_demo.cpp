// vistrel-demo: the component and the stereo camera component in one process, without external
// services. The camera plays a frame list once into Vistrel, one pair per detection cycle;
// Vistrel prints its console output (the pose of each frame); the demo saves every result image
// the component publishes, compares the published poses with the truth when a truth file is
// given, moves the component's timing log into the output directory and exits.
//
//   vistrel-demo [--config FILE] [--list FILE] [--object NAME] [--truth FILE]
//                [--result-dir DIR] [--rate HZ] [--display on|off] [--camera-services]
//                [--loop N] [--rss-every K] [--model-every M] [--other-object NAME]
//                [--rss-growth-kb KB] [middleware options]
//
// Soak runs: --loop N plays the list over and over until N pairs were sent; --rss-every K prints
// the process's resident memory every K frames; --model-every M switches the model between
// --object and --other-object through the model service every M frames. The run then fails when
// more than one frame in a hundred gave no pose, a model change failed, or resident memory grew
// by more than --rss-growth-kb (default 8192) from the end of the warm-up (the first quarter) to
// the end.
//
// Defaults are the bundled sample (data/demo, paths relative to the repository root, where the
// demo is meant to run). The result directory is created when missing (parents included); when
// it cannot be, the demo stops at once. Exit status 0 when every frame was played and processed
// and every result image written.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/program_info.h"
#include "components/stereo_camera/stereo_camera.h"
#include "components/vistrel/vistrel.h"
#include "components/vistrel/vistrel_module.h"
#include "image/image_file.h"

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
  std::string loop = "0";
  std::string rssEvery = "0";
  std::string modelEvery = "0";
  std::string otherObject;
  std::string rssGrowthKb = "8192";
  std::vector<std::string> middleware;
  // The numbers of the options above.
  long loopFrames = 0, rssEveryFrames = 0, modelEveryFrames = 0, rssGrowthLimitKb = 0;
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
  bool receive(const T& sample) override {
    callback_(sample);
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
  std::atomic<int> written{0};
  std::atomic<int> unwritten{0};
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
    std::string reason;
    if (PXT::saveImage((resultDir + name).c_str(), &image, &reason)) {
      ++written;
    } else {
      ++unwritten;
      std::cout << "[demo] cannot write " << resultDir << name << ": " << reason << std::endl;
    }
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
  RTC::PortService_var refA = pa->getPortRef(), refB = pb->getPortRef();
  RTC::ConnectorProfile cp = RTC::connectorProfile("", {refA.in(), refB.in()});
  return pa->connect(cp) == RTC::RTC_OK;
}

// Resident memory of this process in kB; 0 when it cannot be read.
long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

CORBA::Long changeModel(Vistrel* vistrel, const std::string& name) {
  AcceptModelService::OctetSeq seq;
  seq.length(static_cast<CORBA::ULong>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = name[i];
  return vistrel->modelServant.setModel(seq);
}

const char kUsage[] =
    "usage: vistrel-demo [--config FILE] [--list FILE] [--object NAME] [--truth FILE]\n"
    "                    [--result-dir DIR] [--rate HZ] [--display on|off]\n"
    "                    [--camera-services] [--loop N] [--rss-every K]\n"
    "                    [--model-every M] [--other-object NAME] [--rss-growth-kb KB]\n"
    "                    [middleware options]\n"
    "                    --help, --version\n";

// A usage error: the usage on standard error, status 2.
int usage() {
  std::cerr << kUsage;
  return 2;
}

// Parses the command line into o (numbers included); false when the program ends here, with
// *status (help and version: 0, a usage error: 2).
bool parseArguments(int argc, char* argv[], Options& o, int* status) {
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
    else if (a == "--loop")
      ok = value(o.loop);
    else if (a == "--rss-every")
      ok = value(o.rssEvery);
    else if (a == "--model-every")
      ok = value(o.modelEvery);
    else if (a == "--other-object")
      ok = value(o.otherObject);
    else if (a == "--rss-growth-kb")
      ok = value(o.rssGrowthKb);
    else if (a == "--camera-services")
      o.cameraServices = true;
    else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      *status = 0;
      return false;
    } else if (a == "--version") {
      std::cout << versionLine("vistrel-demo") << std::endl;
      *status = 0;
      return false;
    } else
      o.middleware.push_back(a);
    if (!ok) {
      *status = usage();
      return false;
    }
  }
  o.loopFrames = std::atol(o.loop.c_str());
  o.rssEveryFrames = std::atol(o.rssEvery.c_str());
  o.modelEveryFrames = std::atol(o.modelEvery.c_str());
  o.rssGrowthLimitKb = std::atol(o.rssGrowthKb.c_str());
  if (o.loopFrames < 0 || o.rssEveryFrames < 0 || o.modelEveryFrames < 0 ||
      (o.modelEveryFrames > 0 && o.otherObject.empty())) {
    *status = usage();
    return false;
  }
  return true;
}

// The result directory is made (with its parents) before anything runs; false (reported) when
// it cannot hold the results.
bool makeResultDir(const Options& o) {
  std::error_code error;
  std::filesystem::create_directories(o.resultDir, error);
  std::string reason = error ? error.message() : "";
  if (reason.empty() && !std::filesystem::is_directory(o.resultDir)) reason = "not a directory";
  if (reason.empty() && ::access(o.resultDir.c_str(), W_OK | X_OK) != 0)
    reason = std::strerror(errno);
  if (!reason.empty()) {
    std::cerr << "[demo] cannot put the results in " << o.resultDir << ": " << reason << std::endl;
    return false;
  }
  return true;
}

// The embedded manager's command line: the middleware options given, and everything the
// components need as configuration defaults.
std::vector<std::string> managerArguments(const Options& o) {
  const std::vector<std::string> settings = {
      "exec_cxt.periodic.rate:" + o.rate,
      "conf.default.CfgName:" + o.config,
      "conf.default.ObjName:" + o.object,
      "conf.default.display:" + o.display,
      "conf.default.sequence:" + o.list,
      "conf.default.calibration:" + o.config,
      "conf.default.loop:" + std::string(o.loopFrames > 0 ? "on" : "off")};
  std::vector<std::string> args = o.middleware;
  for (const std::string& s : settings) {
    args.push_back("-o");
    args.push_back(s);
  }
  return args;
}

// What a run leaves for its summary.
struct RunResult {
  bool started = false;  // the manager ran and the components were made
  int frames = 0;        // pairs sent
  size_t total = 0;      // pairs in the list
  std::string log;       // the component's timing log
  long poses = 0, accurate = 0;
  bool truths = false;  // a truth file was read
  int written = 0, unwritten = 0;
  std::vector<std::pair<long, long>> rss;  // (frames sent, kB)
  int modelChanges = 0, modelFailures = 0;
};

// Runs the two components and the sink in this process, paced one pair per detection, until the
// list is played (or the loop's frames sent); false when they could not be started, connected
// or activated.
bool play(const Options& o, std::vector<std::string> args, RunResult* run) {
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  RTC::Manager* manager = RTC::Manager::init(static_cast<int>(argv.size()) - 1, argv.data());
  if (manager == nullptr) return false;
  manager->setModuleInitProc(moduleInit);
  manager->activateManager();
  if (g_camera == nullptr || g_vistrel == nullptr || g_sink == nullptr) {
    std::cerr << "Component create failed." << std::endl;
    manager->shutdown();
    return false;
  }
  manager->runManager(true);
  run->started = true;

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

  // One pair per detection: the next pair goes out once Vistrel has taken the previous one (its
  // pairing holds no frame) and the cycle that took it has ended.
  RTC::PeriodicExecutionContext* vistrelEc = vistrel->getExecutionContext();
  std::atomic<bool> anySent{false};
  std::atomic<long> takenAt{-1};  // cycle count when the last pair was first seen taken
  auto pairTaken = [&] {
    if (!anySent) return true;
    if (vistrel->pairs.held() > 0) {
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
    {
      std::lock_guard<std::mutex> lock(sink->mutex);
      sink->frameOfStamp[{stamp.sec, stamp.nsec}] = index;
    }
    // Delivered before the gate looks at Vistrel's in-ports again.
    camera->leftOut.waitDelivered(10);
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
  // A loop run ends once loopFrames pairs were sent and the last was taken.
  std::vector<std::pair<long, long>>& rss = run->rss;
  long nextRss = o.rssEveryFrames, nextModel = o.modelEveryFrames;
  int& modelChanges = run->modelChanges;
  int& modelFailures = run->modelFailures;
  std::future<CORBA::Long> modelCall;
  while (ok && !manager->isShutdown()) {
    const long sent = camera->framesSent;
    if (o.loopFrames > 0 ? sent >= o.loopFrames && pairTaken() : camera->finished && pairTaken())
      break;
    if (o.rssEveryFrames > 0 && sent >= nextRss) {
      rss.emplace_back(sent, residentKb());
      std::cout << "[demo] frame " << sent << ": resident memory " << rss.back().second << " kB"
                << std::endl;
      nextRss += o.rssEveryFrames;
    }
    // One change at a time: the call returns once a detection ran with the new model.
    if (o.modelEveryFrames > 0 && sent >= nextModel && !modelCall.valid()) {
      const std::string name = ++modelChanges % 2 == 1 ? o.otherObject : o.object;
      modelCall = std::async(std::launch::async, changeModel, vistrel, name);
      nextModel += o.modelEveryFrames;
    }
    if (modelCall.valid() &&
        modelCall.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      if (modelCall.get() != 0) ++modelFailures;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (modelCall.valid() && modelCall.get() != 0) ++modelFailures;
  camera->deactivate();
  vistrel->deactivate();
  // Poses and result images go out from threads of their own; the last ones are let arrive.
  vistrel->poseOut.waitDelivered(10);
  vistrel->resultOut.waitDelivered(10);

  run->frames = camera->framesSent;
  run->total = camera->frameCount();
  run->log = vistrel->logFileName();
  // What the sink received, read while it exists: the manager's shutdown deletes the components.
  run->poses = sink->poses;
  run->accurate = sink->accurate;
  run->truths = !sink->truths.empty();
  run->written = sink->written;
  run->unwritten = sink->unwritten;
  manager->shutdown();
  return ok;
}

// The summary lines; the exit status of the run.
int summarise(const Options& o, const RunResult& run, bool ok) {
  const std::string movedLog = o.resultDir + "/" + run.log;
  const bool logMoved = std::rename(run.log.c_str(), movedLog.c_str()) == 0;
  if (!logMoved)
    std::cout << "[demo] the timing log stays in " << run.log << ": " << std::strerror(errno)
              << std::endl;
  // A loop plays the list over and over: the pairs it holds are not the frames played.
  if (o.loopFrames > 0) {
    std::cout << "[demo] " << run.frames << " frames played (the list's " << run.total
              << " pairs over and over), " << run.poses << " poses published";
  } else {
    std::cout << "[demo] " << run.frames << " of " << run.total << " frames played, " << run.poses
              << " poses published";
  }
  if (run.truths) std::cout << " (" << run.accurate << " within 2 deg / 2 % of the truth)";
  // Only what is there is claimed to be there.
  const int images = run.written, unwritten = run.unwritten;
  std::cout << "; " << images << " result image" << (images == 1 ? "" : "s")
            << (logMoved ? " and the timing log " + run.log : std::string()) << " in "
            << o.resultDir;
  if (unwritten > 0) std::cout << "; " << unwritten << " result images could not be written";
  std::cout << std::endl;
  ok = ok && unwritten == 0;
  if (o.loopFrames > 0) {
    // A frame without a pose is a detection that missed (the left and right samples of a pair
    // can land in different cycles under load), not a fault of the component: a few are
    // reported; more than one in a hundred fails the run.
    const long missed = std::max(0L, static_cast<long>(run.frames) - run.poses);
    bool soaked =
        run.frames >= o.loopFrames && missed * 100 <= run.frames && run.modelFailures == 0;
    std::cout << "[demo] loop: " << run.frames << " frames, " << run.poses << " poses (" << missed
              << " frames without a pose), " << run.modelChanges << " model changes ("
              << run.modelFailures << " failed)" << std::endl;
    // Growth from the end of the warm-up (the first quarter of the run) to the last sample.
    size_t warm = 0;
    while (warm < run.rss.size() && run.rss[warm].first < o.loopFrames / 4) ++warm;
    if (warm < run.rss.size()) {
      const long growth = run.rss.back().second - run.rss[warm].second;
      std::cout << "[demo] resident memory " << run.rss[warm].second << " kB at frame "
                << run.rss[warm].first << ", " << run.rss.back().second << " kB at frame "
                << run.rss.back().first << ": growth " << growth << " kB (limit "
                << o.rssGrowthLimitKb << " kB)" << std::endl;
      if (growth > o.rssGrowthLimitKb) soaked = false;
    }
    std::cout << "[demo] soak " << (soaked ? "passed" : "FAILED") << std::endl;
    return ok && soaked ? 0 : 1;
  }
  return ok && run.frames == static_cast<int>(run.total) && run.total > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options o;
  int status = 0;
  if (!parseArguments(argc, argv, o, &status)) return status;
  if (!makeResultDir(o)) return 1;
  RunResult run;
  const bool ok = play(o, managerArguments(o), &run);
  if (!run.started) return 1;
  return summarise(o, run, ok);
}
