// live_bench: a camera component and a Vistrel, running as processes of their own and connected
// through the middleware, watched from a third: which of the camera's frames got a pose, how
// long after its capture stamp the pose arrived, how many poses are right (against the video's
// truth.jsonl), and what Vistrel says it took, dropped and spent. scripts/live.sh starts the
// processes and runs it.
//
// It connects the camera's left frames and Vistrel's poses to in-ports of its own, activates
// the camera (Vistrel must be active already) and watches until the camera has sent nothing for
// --idle seconds (the end of a video played without looping) or --seconds have passed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtm/naming.h"
#include "rtm/rtm.h"
#include "tools/component_lookup.h"

namespace {

// The help text printed for -h or --help and after every argument error; --idle and --seconds
// accept only a plain number strictly between 0 and 1e6.
const char* const kUsage =
    "usage: live_bench --camera COMP --vistrel COMP [--truth FILE] [--idle S] [--seconds S]\n"
    "                  [--result] [-n HOST[:PORT]] [middleware options]\n"
    "  --camera COMP   the camera component (its left frames are counted)\n"
    "  --vistrel COMP  the Vistrel whose poses are watched (active already)\n"
    "  --truth FILE    truth.jsonl of the video the camera plays: poses are judged (2 deg, 2 %)\n"
    "  --idle S        the camera has finished once it sent nothing for S seconds (default 3)\n"
    "  --seconds S     watch at most S seconds (default 600)\n"
    "  --result        take Vistrel's result images too, as a viewer would (they are counted)\n";

using Clock = std::chrono::system_clock;

// A frame's capture stamp in microseconds; nanoseconds below a whole microsecond are dropped, so 2
// s and 1500 ns gives 2000001. The pose and frame maps compare these values exactly.
int64_t stampMicros(const RTC::Time& tm) {
  return static_cast<int64_t>(tm.sec) * 1000000 + tm.nsec / 1000;
}
// Arrival time on the same wall clock as the stamps, so that arrival minus stamp gives the
// latency.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// One received pose: the stamp of the frame it answers, its arrival time, nine rotation values and
// three translation values in the order they were sent.
struct Pose {
  int64_t stamp;
  int64_t arrival;
  double R[9];
  double T[3];
};

// Everything the in-port callbacks collect. The callbacks run on middleware threads while main
// polls, so every read or write goes through the mutex.
struct Record {
  std::mutex mutex;
  std::vector<int64_t> frames;  // left frame stamps in arrival order
  int64_t lastFrame = 0;        // arrival of the newest, microseconds
  std::vector<Pose> poses;
  size_t results = 0;
};
// Global because the port classes reach it without a pointer to the component.
Record g_record;

// Records each left frame's stamp, and the arrival time that the idle timeout in main is measured
// from.
class FrameCounter : public RTC::InPort<RTC::TimedOctetSeq> {
 public:
  FrameCounter(const char* name, RTC::TimedOctetSeq& v)
      : RTC::InPort<RTC::TimedOctetSeq>(name, v, 1) {}
  bool receive(const RTC::TimedOctetSeq& s) override {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.frames.push_back(stampMicros(s.tm));
    g_record.lastFrame = nowMicros();
    return true;
  }
};

class PoseRecorder : public RTC::InPort<RTC::TimedDoubleSeq> {
 public:
  PoseRecorder(const char* name, RTC::TimedDoubleSeq& v)
      : RTC::InPort<RTC::TimedDoubleSeq>(name, v, 1) {}
  // Arrival is taken before the lock so waiting on main does not inflate the latency. A sample
  // with fewer than 12 values is dropped and never counted as a pose.
  bool receive(const RTC::TimedDoubleSeq& s) override {
    Pose p{stampMicros(s.tm), nowMicros(), {}, {}};
    if (s.data.length() < 12) return true;
    for (int i = 0; i < 9; ++i) p.R[i] = s.data[i];
    for (int i = 0; i < 3; ++i) p.T[i] = s.data[9 + i];
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.poses.push_back(p);
    return true;
  }
};

class ResultCounter : public RTC::InPort<RTC::TimedOctetSeq> {
 public:
  ResultCounter(const char* name, RTC::TimedOctetSeq& v)
      : RTC::InPort<RTC::TimedOctetSeq>(name, v, 1) {}
  // Only the number of result images is kept; their pixels are never read.
  bool receive(const RTC::TimedOctetSeq&) override {
    std::lock_guard<std::mutex> lock(g_record.mutex);
    ++g_record.results;
    return true;
  }
};

// Key/value pairs for the factory, ended by an empty string.
const char* const kProfile[] = {"implementation_id",
                                "LiveBench",
                                "type_name",
                                "LiveBench",
                                "description",
                                "watches a camera and a Vistrel",
                                "version",
                                "1",
                                "vendor",
                                "Korvane",
                                "category",
                                "Bench",
                                "activity_type",
                                "PERIODIC",
                                "kind",
                                "DataFlowComponent",
                                "max_instance",
                                "1",
                                "language",
                                "C++",
                                "lang_type",
                                "compile",
                                ""};

// The component whose in-ports the camera and Vistrel are connected to. The port names registered
// here must match those passed to connect() in main.
class LiveBench : public RTC::DataFlowComponentBase {
 public:
  explicit LiveBench(RTC::Manager* m)
      : RTC::DataFlowComponentBase(m),
        framesIn_("Frames", frame_),
        posesIn_("Pose", pose_),
        resultsIn_("Result", result_) {
    registerInPort("Frames", framesIn_);
    registerInPort("Pose", posesIn_);
    registerInPort("Result", resultsIn_);
  }

 private:
  // Each sample is declared before its port so that it is constructed first, because the port is
  // built with a reference to it.
  RTC::TimedOctetSeq frame_;
  FrameCounter framesIn_;
  RTC::TimedDoubleSeq pose_;
  PoseRecorder posesIn_;
  RTC::TimedOctetSeq result_;
  ResultCounter resultsIn_;
};

// Set by moduleInit during activateManager; main treats null as a failed creation.
RTC::RtcBase* g_bench = nullptr;
RTC::RtcBase* create(RTC::Manager* m) { return new LiveBench(m); }
void destroy(RTC::RtcBase* c) { delete c; }
void moduleInit(RTC::Manager* m) {
  RTC::Properties profile(kProfile);
  m->registerFactory(profile, create, destroy);
  g_bench = m->createComponent("LiveBench");
}

// Port names may carry a prefix up to the first dot, which is removed before comparing, so
// "Frames" matches "x.Frames". The match is returned as a duplicated reference that the caller
// releases; nil when no port matches.
RTC::PortService_ptr portOf(RTC::RTObject_ptr c, const std::string& name) {
  RTC::PortServiceList_var ports = c->get_ports();
  for (CORBA::ULong i = 0; i < ports->length(); ++i) {
    RTC::PortProfile_var p = ports[i]->get_port_profile();
    std::string n = p->name.in();
    const size_t dot = n.find('.');
    if (dot != std::string::npos) n = n.substr(dot + 1);
    if (n == name) return RTC::PortService::_duplicate(ports[i]);
  }
  return RTC::PortService::_nil();
}

// Connects out-port `out` of `from` to in-port `in` of `to` through a connector named "out_in";
// the request goes to the out-port's side. A missing port is reported by name.
bool connect(RTC::RTObject_ptr from, const std::string& out, RTC::RTObject_ptr to,
             const std::string& in) {
  RTC::PortService_var a = portOf(from, out), b = portOf(to, in);
  if (CORBA::is_nil(a) || CORBA::is_nil(b)) {
    std::cerr << "live_bench: no port " << (CORBA::is_nil(a) ? out : in) << std::endl;
    return false;
  }
  RTC::ConnectorProfile cp =
      RTC::connectorProfile(out + "_" + in, {a.in(), b.in()}, RTC::dataPortProperties("flush"));
  return a->connect(cp) == RTC::RTC_OK;
}

// A call tried once more when the connection under it had gone (the ORB closes idle ones).
template <typename Call>
bool twice(Call call, std::string* why) {
  // A COMM_FAILURE on the first attempt loops to a second try. A COMM_FAILURE on the second
  // attempt, or any other CORBA exception at all, returns false with the exception's name in *why.
  for (int attempt = 0;; ++attempt) {
    try {
      call();
      return true;
    } catch (const CORBA::COMM_FAILURE& e) {
      if (attempt > 0) {
        *why = RTC::exceptionName(e);
        return false;
      }
    } catch (const CORBA::Exception& e) {
      *why = RTC::exceptionName(e);
      return false;
    }
  }
}

// Reads one status value of a component as text. It stays "(none)" when the call fails or the
// value is not a string, and the reason is discarded.
std::string statusOf(RTC::RTObject_ptr c, const char* name) {
  std::string text = "(none)", why;
  twice(
      [&] {
        CORBA::Any_var status = c->get_status(name);
        const char* value = nullptr;
        if ((status >>= value) && value != nullptr) text = value;
      },
      &why);
  return text;
}

// truth.jsonl: per frame whether the pattern is in view, and its R and T.
struct Truth {
  bool inView = false;
  double R[9] = {};
  double T[3] = {};
};

// Reads n numbers from the array after `"key": [`. Each number after the first must be preceded by
// exactly one separator character, so "[1, 2, 3]" yields 1, 2, 3. It returns false when the key is
// absent or too few numbers parse.
bool numbersAfter(const std::string& line, const std::string& key, double* out, int n) {
  size_t at = line.find("\"" + key + "\": [");
  if (at == std::string::npos) return false;
  std::istringstream in(line.substr(line.find('[', at) + 1));
  for (int i = 0; i < n; ++i) {
    char sep = 0;
    if (!(in >> out[i])) return false;
    if (i + 1 < n && !(in >> sep)) return false;
  }
  return true;
}

// A line without both R and T is skipped and not stored. main takes a line's position in the
// returned vector as the index of the camera frame it describes.
std::vector<Truth> readTruth(const std::string& path) {
  std::vector<Truth> truth;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Truth t;
    // Any line lacking this exact text counts as out of view.
    t.inView = line.find("\"in_view\": true") != std::string::npos;
    if (!numbersAfter(line, "R", t.R, 9) || !numbersAfter(line, "T", t.T, 3)) continue;
    truth.push_back(t);
  }
  return truth;
}

// Angle of the rotation between A and B, from trace(AᵀB) = 1 + 2 cos θ. The trace equals the
// elementwise sum of products because both arrays share one layout. Equal rotations give trace 3,
// c = 1 and 0°. The clamp keeps rounding from pushing acos outside its domain.
double rotationErrorDegrees(const double* A, const double* B) {
  double trace = 0;  // trace(A^T B)
  for (int i = 0; i < 9; ++i) trace += A[i] * B[i];
  const double c = std::max(-1.0, std::min(1.0, (trace - 1) / 2));
  return std::acos(c) * 180.0 / M_PI;
}

// Nearest-rank percentile: index round(q·(n−1)), so q = 0.9 over 10 values picks index 8 (8.1 +
// 0.5, truncated). An empty list gives NaN, which printf shows as nan.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  std::string camera, vistrel, truthPath;
  double idle = 3, seconds = 600;
  bool results = false;
  std::vector<std::string> nameservers;
  std::vector<std::string> managerArgs{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // True when a value follows; a flag that needs a value but has none falls through to the
    // unknown-argument branch.
    const bool v = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--camera" && v) {
      camera = argv[++i];
    } else if (a == "--vistrel" && v) {
      vistrel = argv[++i];
    } else if (a == "--result") {
      results = true;
    } else if (a == "--truth" && v) {
      truthPath = argv[++i];
    } else if ((a == "--idle" || a == "--seconds") && v) {
      char* end = nullptr;
      const double x = std::strtod(argv[++i], &end);
      // The whole argument must parse, so "3s" is rejected along with 0, negatives and NaN.
      if (*end != '\0' || !(x > 0 && x < 1e6)) {
        std::cerr << "live_bench: " << a << " needs a number of seconds above 0\n" << kUsage;
        return 2;
      }
      (a == "--idle" ? idle : seconds) = x;
    } else if (a == "-n" && v) {
      nameservers.push_back(argv[++i]);
    } else if ((a == "-f" || a == "-o") && v) {
      managerArgs.push_back(a);
      managerArgs.push_back(argv[++i]);
    } else {
      std::cerr << "live_bench: unknown argument '" << a << "'\n" << kUsage;
      return 2;
    }
  }
  if (camera.empty() || vistrel.empty()) {
    std::cerr << "live_bench: --camera and --vistrel are needed\n" << kUsage;
    return 2;
  }
  std::vector<Truth> truth;
  // The truth file is read before the middleware starts, so a missing or empty file fails fast.
  if (!truthPath.empty()) {
    truth = readTruth(truthPath);
    if (truth.empty()) {
      std::cerr << "live_bench: " << truthPath << " holds no truth lines" << std::endl;
      return 1;
    }
  }

  std::vector<char*> margv;
  // These pointers reference managerArgs' own buffers, which stay alive for the rest of main.
  for (auto& s : managerArgs) margv.push_back(&s[0]);
  RTC::Manager* manager = RTC::Manager::init(static_cast<int>(margv.size()), margv.data());
  if (manager == nullptr) return 1;
  // Name servers from the manager's configuration are searched after any given with -n.
  for (const auto& ns : RTC::splitList(manager->getConfig().getProperty("corba.nameservers")))
    nameservers.push_back(ns);
  manager->setModuleInitProc(moduleInit);
  if (!manager->activateManager() || g_bench == nullptr) {
    std::cerr << "live_bench: its component could not be created" << std::endl;
    manager->shutdown();
    return 1;
  }
  CORBA::ORB_var orb = manager->getORB();
  std::string error;
  RTC::RTObject_var cam = tools::findComponent(orb, nameservers, camera, 5000, &error);
  RTC::RTObject_var vis;
  // Vistrel is only looked up once the camera has been found, so `error` holds the first failure.
  if (!CORBA::is_nil(cam)) vis = tools::findComponent(orb, nameservers, vistrel, 5000, &error);
  if (CORBA::is_nil(cam) || CORBA::is_nil(vis)) {
    std::cerr << "live_bench: " << error << std::endl;
    manager->shutdown();
    return 1;
  }
  RTC::RTObject_var self = g_bench->getObjRef();
  int rc = 0;
  try {
    if (!connect(cam, "ImageData", self, "Frames") || !connect(vis, "ObjectPose", self, "Pose") ||
        (results && !connect(vis, "ResultImg", self, "Result"))) {
      std::cerr << "live_bench: the ports could not be connected" << std::endl;
      manager->shutdown();
      return 1;
    }
    // The camera is activated in its first owned execution context; Vistrel is never activated
    // here.
    RTC::ExecutionContextList_var ecs = cam->get_owned_contexts();
    if (ecs->length() == 0 || ecs[0]->activate_component(cam) != RTC::RTC_OK) {
      std::cerr << "live_bench: the camera could not be activated" << std::endl;
      manager->shutdown();
      return 1;
    }
    const int64_t start = nowMicros();
    // Polls every 100 ms. The --seconds limit is checked first, so a limit under 30 s ends without
    // the no-frame error. With --idle 3, watching stops 3 s after the newest frame arrived.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t now = nowMicros();
      int64_t last;
      {
        std::lock_guard<std::mutex> lock(g_record.mutex);
        last = g_record.lastFrame;
      }
      if (now - start > seconds * 1e6) break;
      if (last > 0 && now - last > idle * 1e6) break;
      if (last == 0 && now - start > 30e6) {
        std::cerr << "live_bench: no frame from the camera within 30 s" << std::endl;
        rc = 1;
        break;
      }
    }
    std::string why;
    // The deactivation goes through twice() because the connection to the camera may have been
    // closed while idle during the watch.
    if (!twice([&] { ecs[0]->deactivate_component(cam); }, &why))
      std::cerr << "live_bench: the camera could not be deactivated (" << why << ")" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last cycle's pose

    // The lock is held through the report, so late callbacks wait and the numbers cannot change
    // while they are computed.
    std::lock_guard<std::mutex> lock(g_record.mutex);
    std::map<int64_t, size_t> frameOf;
    // Stamp to frame index in arrival order; when two frames share a stamp, the later index wins.
    for (size_t i = 0; i < g_record.frames.size(); ++i) frameOf[g_record.frames[i]] = i;
    std::vector<double> latency;
    size_t unknown = 0, correct = 0, wrong = 0, outOfView = 0, inView = 0;
    for (const Pose& p : g_record.poses) {
      auto f = frameOf.find(p.stamp);
      if (f == frameOf.end()) {
        ++unknown;  // a stamp that no camera frame had
        continue;
      }
      // Only poses matched to a frame enter the latency figures; unknown stamps are excluded.
      latency.push_back((p.arrival - p.stamp) / 1e6);
      // Frames beyond the end of the truth file are neither judged nor counted as out of view.
      if (f->second < truth.size()) {
        const Truth& t = truth[f->second];
        if (!t.inView) {
          ++outOfView;
          continue;
        }
        // Translation error relative to the true distance: with a true distance of 500 and an
        // error of 8, dt = 0.016, which is within 2 %.
        const double dt = std::sqrt(std::pow(p.T[0] - t.T[0], 2) + std::pow(p.T[1] - t.T[1], 2) +
                                    std::pow(p.T[2] - t.T[2], 2)) /
                          std::sqrt(t.T[0] * t.T[0] + t.T[1] * t.T[1] + t.T[2] * t.T[2]);
        (rotationErrorDegrees(p.R, t.R) <= 2.0 && dt <= 0.02 ? correct : wrong)++;
      }
    }
    // In-view frames are counted only among the frames actually received.
    for (size_t i = 0; i < std::min(truth.size(), g_record.frames.size()); ++i)
      if (truth[i].inView) ++inView;
    const size_t frames = g_record.frames.size();
    // The rate counts intervals between the first and last stamp, so 301 frames over 10 s gives 30
    // Hz.
    const double span = frames > 1 ? (g_record.frames.back() - g_record.frames.front()) / 1e6 : 0.0;
    std::printf("camera frames: %zu in %.1f s (%.1f Hz)\n", frames, span,
                span > 0 ? (frames - 1) / span : 0.0);
    std::printf("poses: %zu, %.1f %% of the camera's frames; stamps of no camera frame: %zu\n",
                g_record.poses.size(), frames ? 100.0 * g_record.poses.size() / frames : 0.0,
                unknown);
    std::printf("latency capture -> pose arrival [s]: median %.3f, 90 %% %.3f, max %.3f\n",
                percentile(latency, 0.5), percentile(latency, 0.9), percentile(latency, 1.0));
    if (!truth.empty())
      std::printf(
          "judged (2 deg, 2 %%): correct %zu, wrong %zu of the poses; %zu in-view frames; "
          "poses while out of view %zu\n",
          correct, wrong, inView, outOfView);
    if (results) std::printf("result images: %zu\n", g_record.results);
    std::printf("vistrel %s\nvistrel %s\n", statusOf(vis, "frames").c_str(),
                statusOf(vis, "cycle").c_str());
  } catch (const CORBA::Exception& e) {
    std::cerr << "live_bench: " << RTC::exceptionName(e) << std::endl;
    rc = 1;
  }
  manager->shutdown();
  return rc;
}
