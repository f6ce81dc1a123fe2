// vistrel-view: Vistrel's results live in the browser. An RT component with in-ports for the
// result image (the raw "ResultImg" octets and RTC::CameraImage), the pose (the 14 values of
// "ObjectPose" and RTC::TimedPose3D) and the per-frame quality record, and a small HTTP server
// that shows the newest of each on one page.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/program_info.h"
#include "idl/image_info_service.hh"
#include "rtm/data_types/camera_frame.h"
#include "rtm/naming.h"
#include "rtm/rtm.h"
#include "tools/component_lookup.h"
#include "tools/view_server.h"
#include "tools/view_state.h"

namespace {

const char* const kUsage =
    "usage: vistrel-view [--connect COMP] [--bind ADDR] [--port N] [--result-size WxH]\n"
    "                    [-n HOST[:PORT]] [-f FILE] [-o key:value]\n"
    "  serves a live view of Vistrel's result image, pose and quality on http://ADDR:PORT/\n"
    "  --connect COMP     connect COMP's ports to the viewer's: ResultImg, ObjectPose and\n"
    "                     ResImgInfo by name, image (RTC::CameraImage), pose (RTC::TimedPose3D)\n"
    "                     and quality (VistrelData::FrameQuality) out-ports by type; COMP as "
    "rtm-ctl\n"
    "                     takes it (instance name, naming path, .ior file or IOR)\n"
    "  --bind ADDR        address to listen on (default 127.0.0.1: this host only)\n"
    "  --port N           port to listen on (default 8090; 0: any free one)\n"
    "  --result-size WxH  size of the raw ResultImg images when ResImgInfo is not connected\n"
    "  -n HOST[:PORT]     naming service (otherwise corba.nameservers of -f / -o)\n"
    "  -f FILE, -o key:value  middleware configuration, as for the components\n";

// Shared by the component and the HTTP server. onExecute writes each port's newest sample or
// refusal into it. The ViewServer built on it in main reads it to answer the page.
tools::ViewState g_state;
// Zero until --result-size sets them. askSize copies them when ResImgInfo is not connected, so
// with neither given, takeRawResult refuses with the "size is unknown" message.
int g_resultWidth = 0, g_resultHeight = 0;  // --result-size

// The viewer component: every period it takes what arrived on each port into the state.
class VistrelView : public RTC::DataFlowComponentBase {
 public:
  // The port names given here are the names viewPortFor returns. connectTo matches the target's
  // ports against them by short name, so renaming a port here breaks --connect unless viewPortFor
  // changes with it.
  explicit VistrelView(RTC::Manager* manager)
      : RTC::DataFlowComponentBase(manager),
        resultImgIn_("ResultImg", resultImg_, 2),
        resultImageIn_("ResultImage", resultImage_, 2),
        objectPoseIn_("ObjectPose", objectPose_),
        pose3DIn_("Pose3D", pose3D_),
        qualityIn_("Quality", quality_),
        resImgInfoPort_("ResImgInfo") {
    registerInPort("ResultImg", resultImgIn_);
    registerInPort("ResultImage", resultImageIn_);
    registerInPort("ObjectPose", objectPoseIn_);
    registerInPort("Pose3D", pose3DIn_);
    registerInPort("Quality", qualityIn_);
    // The viewer is the consumer of ResImgInfo, so it calls the service on whatever provider is
    // connected. askSize treats OBJECT_NOT_EXIST from these calls as "not connected".
    resImgInfoPort_.registerConsumer("ResImgInfo", "ImageInfoService", resImgInfo_);
    registerPort(resImgInfoPort_);
  }

  // Each port is read only when isNew reports a sample, so a period with nothing new leaves the
  // state as it was. A port that delivers either updates the state or records a refusal under its
  // own name. A later success clears that refusal so the page stops showing it.
  RTC::ReturnCode_t onExecute(RTC::UniqueId) override {
    if (resultImgIn_.isNew() && resultImgIn_.read()) takeRawResult();
    // The CameraImage is first converted to a Frame. A failed conversion and a frame that setImage
    // rejects both end as the same refusal, carrying the reason in why.
    if (resultImageIn_.isNew() && resultImageIn_.read()) {
      stddata::Frame frame;
      std::string why;
      if (stddata::frameFromCameraImage(resultImage_, &frame, &why) &&
          g_state.setImage(frame, "ResultImage", &why))
        g_state.clearRefusal("ResultImage");
      else
        g_state.setRefusal("ResultImage", why);
    }
    // setObjectPose checks the 14-value layout and that every value is finite, as the state test
    // shows. A rejected pose leaves the shown one in place.
    if (objectPoseIn_.isNew() && objectPoseIn_.read()) {
      std::string why;
      if (g_state.setObjectPose(objectPose_, &why))
        g_state.clearRefusal("ObjectPose");
      else
        g_state.setRefusal("ObjectPose", why);
    }
    // Pose3D and quality samples have no refusal path, because nothing here checks what setPose3D
    // and setQuality return.
    if (pose3DIn_.isNew() && pose3DIn_.read()) g_state.setPose3D(pose3D_);
    if (qualityIn_.isNew() && qualityIn_.read()) g_state.setQuality(quality_);
    return RTC::RTC_OK;
  }

 private:
  // The raw result image holds no size: it comes from the ResImgInfo service (asked again when
  // the length stops matching, at most once a second) or from --result-size.
  void takeRawResult() {
    const size_t length = resultImg_.data.length();
    // The service is asked only when the octet count does not fit the size already known. width_
    // and height_ start at 0, so the first non-empty image always triggers a request. A 64x48 RGB
    // image needs 9216 octets.
    if (length != static_cast<size_t>(width_) * height_ * channels_) askSize();
    // This is recomputed because askSize may just have changed width_, height_ and channels_.
    const size_t expected = static_cast<size_t>(width_) * height_ * channels_;
    if (width_ <= 0 || height_ <= 0) {
      g_state.setRefusal("ResultImg", std::to_string(length) +
                                          " octets of an image whose size is unknown: connect "
                                          "ResImgInfo or give --result-size WxH");
      return;
    }
    // The size is known but does not fit this sample. With a 64x48x3 size, a 9000-octet sample is
    // refused as "9000 octets, not a 64x48 image (9216)".
    if (length != expected) {
      g_state.setRefusal("ResultImg", std::to_string(length) + " octets, not a " +
                                          std::to_string(width_) + "x" + std::to_string(height_) +
                                          " image (" + std::to_string(expected) + ")");
      return;
    }
    stddata::Frame frame;
    frame.tm = resultImg_.tm;
    frame.width = width_;
    frame.height = height_;
    // askSize only ever sets channels_ to 1 or 3, so anything that is not grey is taken as RGB.
    frame.type = channels_ == 1 ? PXT::PIXEL_GRAY : PXT::PIXEL_RGB;
    // The pixels are copied out because resultImg_ is the buffer the in-port reads into, and the
    // next read overwrites it.
    frame.pixels.assign(resultImg_.data.get_buffer(), resultImg_.data.get_buffer() + length);
    std::string why;
    if (g_state.setImage(frame, "ResultImg", &why))
      g_state.clearRefusal("ResultImg");
    else
      g_state.setRefusal("ResultImg", why);
  }

  // askSize updates width_, height_ and channels_ from the service, or from --result-size when
  // ResImgInfo is not connected. On any other failure they keep their old values.
  void askSize() {
    const auto now = std::chrono::steady_clock::now();
    // This caps service calls at one a second. Without it, a stream of mismatched images at the 50
    // Hz period would call the service every period, and each call may wait up to the 5000 ms call
    // timeout set in main.
    if (now - lastAsked_ < std::chrono::seconds(1)) return;
    lastAsked_ = now;
    try {
      const int width = resImgInfo_->getImageWidth();
      const int height = resImgInfo_->getImageHeight();
      const int format = resImgInfo_->getPixelFormat();
      // Only the RGB and grey formats are accepted. On a rejection the previous size stays, so
      // images that fit it are still shown.
      if (format != PXT::PIXEL_RGB && format != PXT::PIXEL_GRAY) {
        g_state.setRefusal("ResImgInfo", "pixel format " + std::to_string(format) +
                                             " (shown: PIXEL_RGB 3 or PIXEL_GRAY 1)");
        return;
      }
      // A size from the service replaces any --result-size.
      width_ = width;
      height_ = height;
      channels_ = format == PXT::PIXEL_GRAY ? 1 : 3;
      g_state.clearRefusal("ResImgInfo");
    } catch (const CORBA::OBJECT_NOT_EXIST&) {
      // Not connected: the size given on the command line.
      width_ = g_resultWidth;
      height_ = g_resultHeight;
      // An image sized by --result-size is always taken as three-channel.
      channels_ = 3;
    } catch (const CORBA::Exception& e) {
      // Any other CORBA failure keeps the previous size and names the exception on the page.
      g_state.setRefusal("ResImgInfo",
                         "the service does not answer (" + RTC::exceptionName(e) + ")");
    }
  }

  // These buffers must stay declared before the ports. Members are initialised in declaration
  // order, and each port is constructed with a reference to its buffer.
  RTC::TimedOctetSeq resultImg_;
  RTC::CameraImage resultImage_;
  RTC::TimedDoubleSeq objectPose_;
  RTC::TimedPose3D pose3D_;
  VistrelData::FrameQuality quality_;
  RTC::InPort<RTC::TimedOctetSeq> resultImgIn_;
  RTC::InPort<RTC::CameraImage> resultImageIn_;
  RTC::InPort<RTC::TimedDoubleSeq> objectPoseIn_;
  RTC::InPort<RTC::TimedPose3D> pose3DIn_;
  RTC::InPort<VistrelData::FrameQuality> qualityIn_;
  RTC::CorbaPort resImgInfoPort_;
  RTC::CorbaConsumer<ImageInfoService> resImgInfo_;
  // These stay zero until askSize learns a size. Until then, every raw image is refused.
  int width_ = 0, height_ = 0, channels_ = 3;
  // The default time point lies far enough in the past that the first askSize call is never held
  // back by the one-second limit.
  std::chrono::steady_clock::time_point lastAsked_{};
};

// The profile is a list of key/value pairs ended by "". The periodic rate of 50 sets how often
// onExecute runs per second, and max_instance of 1 allows the single viewer that moduleInit
// creates.
const char* const kViewProfile[] = {"implementation_id",
                                    "VistrelView",
                                    "type_name",
                                    "VistrelView",
                                    "description",
                                    "Live view of Vistrel in the browser",
                                    "version",
                                    "1.0.0",
                                    "vendor",
                                    "Vistrel",
                                    "category",
                                    "viewer",
                                    "max_instance",
                                    "1",
                                    "exec_cxt.periodic.rate",
                                    "50",
                                    ""};

// Set inside activateManager by moduleInit. main treats nullptr after activation as a failure to
// create the component.
RTC::RtcBase* g_view = nullptr;

RTC::RtcBase* createView(RTC::Manager* m) { return new VistrelView(m); }
void deleteView(RTC::RtcBase* c) { delete c; }
// Installed by main with setModuleInitProc and run by activateManager. It creates the only
// instance, which the test later sees as VistrelView0.
void moduleInit(RTC::Manager* m) {
  RTC::Properties profile(kViewProfile);
  m->registerFactory(profile, createView, deleteView);
  g_view = m->createComponent("VistrelView");
}

// Port profile names have the form "instance.port". Everything after the first dot is kept, so
// "FakeVistrel0.ResultImg" becomes "ResultImg"; a name without a dot is returned whole.
std::string shortName(const std::string& profileName) {
  const size_t dot = profileName.find('.');
  return dot == std::string::npos ? profileName : profileName.substr(dot + 1);
}

// The viewer's in-port (or service port) for one of the target's ports; "" for none.
std::string viewPortFor(const RTC::PortProfile& p) {
  const std::string name = shortName(p.name.in());
  const std::string kind = RTC::findProperty(p.properties, "port.port_type");
  const std::string type = RTC::findProperty(p.properties, "dataport.data_type");
  if (kind == "CorbaPort") return name == "ResImgInfo" ? "ResImgInfo" : "";
  if (kind != "DataOutPort") return "";
  if (name == "ResultImg" && type == "IDL:RTC/TimedOctetSeq:1.0") return "ResultImg";
  if (name == "ObjectPose" && type == "IDL:RTC/TimedDoubleSeq:1.0") return "ObjectPose";
  if (type == RTC::dataTypeName<RTC::CameraImage>()) return "ResultImage";
  if (type == RTC::dataTypeName<RTC::TimedPose3D>()) return "Pose3D";
  if (type == RTC::dataTypeName<VistrelData::FrameQuality>()) return "Quality";
  return "";
}

// Connects the target's ports to the viewer's; false with the reason in *error when none could
// be connected. Each connection made is reported on standard output.
bool connectTo(CORBA::ORB_ptr orb, const std::vector<std::string>& nameservers,
               const std::string& comp, std::string* error) {
  // findComponent fills *error itself, so a nil result is returned as a failure without adding a
  // message.
  RTC::RTObject_var target = tools::findComponent(orb, nameservers, comp, 5000, error);
  if (CORBA::is_nil(target)) return false;
  try {
    RTC::RTObject_var self = g_view->getObjRef();
    RTC::PortServiceList_var mine = self->get_ports();
    RTC::PortServiceList_var theirs = target->get_ports();
    std::vector<std::string> taken;
    // Several of the target's ports can map to the same viewer port. The taken list lets only the
    // first one that connects through, and skips the rest.
    for (CORBA::ULong i = 0; i < theirs->length(); ++i) {
      RTC::PortProfile_var p = theirs[i]->get_port_profile();
      const std::string ours = viewPortFor(p.in());
      if (ours.empty() || std::find(taken.begin(), taken.end(), ours) != taken.end()) continue;
      // This searches the viewer's own ports for the one whose short name is the port chosen by
      // viewPortFor.
      for (CORBA::ULong k = 0; k < mine->length(); ++k) {
        RTC::PortProfile_var m = mine[k]->get_port_profile();
        if (shortName(m->name.in()) != ours) continue;
        // A view needs the newest sample only.
        RTC::ConnectorProfile cp =
            RTC::connectorProfile(std::string(p->name.in()) + "_" + m->name.in(),
                                  {theirs[i], mine[k]}, RTC::dataPortProperties("new"));
        // The connect call is made on the target's port with both ports in the profile.
        const RTC::ReturnCode_t rc = theirs[i]->connect(cp);
        if (rc == RTC::RTC_OK) {
          taken.push_back(ours);
          std::cout << "connected " << p->name.in() << " to " << m->name.in() << std::endl;
        } else {
          std::cerr << "vistrel-view: connecting " << p->name.in() << " to " << m->name.in()
                    << " was refused (return code " << rc << ")" << std::endl;
        }
      }
    }
    // The whole call fails only when not a single port was connected.
    if (taken.empty()) {
      *error = "'" + comp +
               "' has none of the ports the viewer shows (ResultImg, ObjectPose, an image, pose "
               "or quality out-port)";
      return false;
    }
  } catch (const CORBA::Exception& e) {
    *error = "'" + comp + "' cannot be connected (" + RTC::exceptionName(e) + ")";
    return false;
  }
  return true;
}

// This returns 2 so that main can return usage(...) directly as its exit status.
int usage(const std::string& message) {
  std::cerr << "vistrel-view: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

// Startup order matters here. The arguments are parsed and the manager is initialised first. The
// HTTP server is started before the component is created, so a port already in use ends the
// program early. Then the component is created, optionally connected, activated, and run until the
// manager shuts down.
int main(int argc, char** argv) {
  std::string bind = "127.0.0.1", connect;
  int port = 8090;
  std::vector<std::string> nameservers;
  // Calls on Vistrel's services (the result image's size) must not hold the view for a minute.
  std::vector<std::string> managerArgs{argv[0], "-o", "corba.call_timeout:5000"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Options that take a value need a following argument. Without one they fall through to the
    // final branch, which reports the missing value.
    const bool hasValue = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << versionLine("vistrel-view") << "\n";
      return 0;
    } else if ((a == "-f" || a == "-o") && hasValue) {
      managerArgs.push_back(a);
      managerArgs.push_back(argv[++i]);
    } else if (a.rfind("-ORB", 0) == 0) {
      managerArgs.push_back(a);
      if (hasValue && argv[i + 1][0] != '-') managerArgs.push_back(argv[++i]);
    } else if (a == "-n" && hasValue) {
      nameservers.push_back(argv[++i]);
    } else if (a == "--bind" && hasValue) {
      bind = argv[++i];
      if (bind.empty()) return usage("--bind needs an address");
    } else if (a == "--connect" && hasValue) {
      connect = argv[++i];
    } else if (a == "--port" && hasValue) {
      char* end = nullptr;
      // The whole argument must be a number. An empty argument or one with trailing characters is
      // refused, so "80x" fails. A port of 0 lets the server pick any free one, which
      // server.port() then reports.
      const long n = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || n < 0 || n > 65535)
        return usage("--port needs a port from 0 to 65535, not '" + std::string(argv[i]) + "'");
      port = static_cast<int>(n);
    } else if (a == "--result-size" && hasValue) {
      char tail = 0;
      // With trailing characters, as in "64x48p", sscanf fills tail and returns 3. Only exactly 2
      // converted values is accepted, and each must lie between 1 and 65535.
      if (std::sscanf(argv[++i], "%dx%d%c", &g_resultWidth, &g_resultHeight, &tail) != 2 ||
          g_resultWidth < 1 || g_resultHeight < 1 || g_resultWidth > 65535 ||
          g_resultHeight > 65535)
        return usage("--result-size needs WxH, 1 to 65535 each, not '" + std::string(argv[i]) +
                     "'");
    } else {
      // A trailing "--port" with nothing after it has no value and starts with '-', so it gets
      // "needs a value". Anything else is reported as unknown.
      return usage(hasValue || a[0] != '-' ? "unknown argument '" + a + "'"
                                           : "option " + a + " needs a value");
    }
  }

  // margv points into the strings held by managerArgs, so managerArgs must outlive the call to
  // init.
  std::vector<char*> margv;
  for (auto& s : managerArgs) margv.push_back(&s[0]);
  RTC::Manager* manager = RTC::Manager::init(static_cast<int>(margv.size()), margv.data());
  if (manager == nullptr) return 1;
  for (const auto& ns : RTC::splitList(manager->getConfig().getProperty("corba.nameservers")))
    nameservers.push_back(ns);

  tools::ViewServer server(g_state);
  std::string error;
  if (!server.start(bind, port, &error)) {
    std::cerr << "vistrel-view: " << error << std::endl;
    manager->shutdown();
    return 1;
  }
  const std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
  std::cout << "vistrel-view: serving http://" << host << ":" << server.port() << "/" << std::endl;
  // Only a bind address starting with "127.", or exactly "localhost" or "::1", counts as local.
  // Any other address gets the warning.
  if (bind.rfind("127.", 0) != 0 && bind != "localhost" && bind != "::1")
    std::cerr << "vistrel-view: listening on " << bind
              << ": everyone who reaches this address sees the images and poses" << std::endl;

  manager->setModuleInitProc(moduleInit);
  if (!manager->activateManager() || g_view == nullptr) {
    std::cerr << "vistrel-view: the viewer component could not be created" << std::endl;
    server.stop();
    manager->shutdown();
    return 1;
  }
  // Connecting happens before activation. A failed --connect stops the server and manager, and
  // exits with 1.
  if (!connect.empty()) {
    CORBA::ORB_var orb = manager->getORB();
    if (!connectTo(orb, nameservers, connect, &error)) {
      std::cerr << "vistrel-view: " << error << std::endl;
      server.stop();
      manager->shutdown();
      return 1;
    }
  }
  g_view->activate();
  // runManager(false) blocks until the manager shuts down. Only after that is the HTTP server
  // stopped.
  manager->runManager(false);
  server.stop();
  return 0;
}
