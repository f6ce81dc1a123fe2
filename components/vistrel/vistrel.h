// Vistrel: the RT component that finds one known planar object in stereo frames and publishes
// its pose ("ObjectPose") and a result image ("ResultImg").
//
// Threads: construction and onInitialize run on the manager's thread; activation, deactivation
// and every execute cycle (all recognition work) on the execution context's thread; the two
// servants on ORB request threads. Model changes travel from the request threads to the
// execution thread as requests (ModelRequests) that the execute cycle serves in arrival order;
// the model name is the only other state they share, read and written under the component's
// mutex.
#ifndef COMPONENT_VISTREL_H
#define COMPONENT_VISTREL_H

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/timer.h"
#include "camera/camera.h"
#include "components/vistrel/accept_model_service_svc_impl.h"
#include "components/vistrel/frame_intake.h"
#include "components/vistrel/image_info_service_svc_impl.h"
#include "components/vistrel/image_window.h"
#include "components/vistrel/model_requests.h"
#include "components/vistrel/standard_ports.h"
#include "engine/engine.h"
#include "idl/camera_info_service.hh"
#include "idl/image_info_service.hh"
#include "image/image.h"
#include "rtm/rtm.h"

// A string parameter that another thread reads and writes: every access goes through the mutex
// given at construction. The configuration binding writes it by assignment from a converted
// temporary, which takes the mutex too.
class GuardedString {
 public:
  GuardedString() = default;  // the converter's unguarded temporary
  explicit GuardedString(std::mutex& mutex) : mutex_(&mutex) {}
  GuardedString(const GuardedString& other) : value_(other.value_) {}
  // Takes the other's value (a temporary nobody else sees) under this one's mutex.
  GuardedString& operator=(const GuardedString& other);

  std::string get() const;
  void set(const std::string& value);
  // For code that holds the mutex already.
  std::string& locked() { return value_; }

  friend std::istream& operator>>(std::istream& in, GuardedString& s);

 private:
  std::mutex* mutex_ = nullptr;
  std::string value_;
};

// Profile of the component type ({key, value, ..., ""}).
extern const char* const vistrel_spec[];
// What graphical editors read about the parameters, added to the profile at registration: for
// each parameter conf.__widget__.<name> (spin, slider.<step>, radio, text) and
// conf.__constraints__.<name> (e.g. "1<=x<=4096", "(on,off)", blank for none), written from the
// ranges the parameters are checked with.
std::vector<std::pair<std::string, std::string>> vistrelParameterMetadata();

class Vistrel : public RTC::DataFlowComponentBase {
 public:
  explicit Vistrel(RTC::Manager* manager);
  ~Vistrel() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onFinalize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onDeactivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onError(RTC::UniqueId ec_id) override;

  // One frame: read, check, convert, detect, pose, result image, pose sample, log line. True
  // only when the object was found, its pose obtained and the log line written. Everything is
  // reported under the model the frame was searched with.
  bool findObj();

  const std::string& logFileName() const { return logName; }
  // The model the finder holds, under which frames are reported ("" when none).
  const std::string& modelInUse() const { return loadedModel; }
  // How long a setModel caller waits at most: a minute and three execution periods.
  std::chrono::milliseconds modelRequestTimeout();

  // The mutex guards ObjName; it is declared first so that it outlives everything using it.
  std::mutex mutex;

  std::string CfgName;
  GuardedString ObjName{mutex};
  std::string display;
  int32_t ImgResWidth = 0;
  int32_t ImgResHeight = 0;

  RTC::TimedOctetSeq leftSample;
  RTC::InPort<RTC::TimedOctetSeq> leftIn;
  RTC::TimedOctetSeq rightSample;
  RTC::InPort<RTC::TimedOctetSeq> rightIn;
  RTC::TimedDoubleSeq poseSample;
  RTC::OutPort<RTC::TimedDoubleSeq> poseOut;
  RTC::TimedOctetSeq resultSample;
  RTC::OutPort<RTC::TimedOctetSeq> resultOut;

  RTC::CorbaPort modelPort;
  RTC::CorbaPort camInfoPort;
  RTC::CorbaPort camInfo2Port;
  RTC::CorbaPort stereoInfoPort;
  RTC::CorbaPort resImgInfoPort;
  // The ports of the standard image, pose and quality types (registered after the ones above).
  StandardPorts standardPorts;

  // setModel requests from the "ModelAcceptor" servant (ORB request threads), waiting for the
  // execute cycle, and the one it serves. The loaded name or "None" is carried out at once when
  // no other request is pending; any other name is queued, and its caller waits (at most
  // modelRequestTimeout()) until the model has been loaded and two detections have run with it.
  ModelRequests modelRequests;
  AcceptModelServiceSVC_impl modelServant{modelRequests};
  ImageInfoServiceSVC_impl resultFormatServant;

  RTC::CorbaConsumer<CameraInfoService> cameraInfo;
  RTC::CorbaConsumer<CameraInfoService> cameraInfo2;
  RTC::CorbaConsumer<ImageInfoService> imageInfo;
  RTC::CorbaConsumer<ImageInfoService> imageInfo2;
  RTC::CorbaConsumer<StereoCameraInfoService> stereoInfo;

  // The recognition engine; its estimator comes from Estimator in [Default] of the configuration
  // file. It takes the rig once per activation, as the cameras below were set up.
  Engine engine;
  // The two cameras as the camera services or the configuration file describe them (values a
  // source leaves out stay from before), and the baseline.
  Camera cameras[2];
  double baseline = 0.0;
  // What the SIFT parameters are bound to; handed to the engine before each frame and each model
  // load (a change re-extracts the references).
  EngineOptions engineOptions;
  // Each camera's frame format (size; the pixels are converted straight into the engine's
  // working images).
  PXT::Image leftImage;
  PXT::Image rightImage;
  int32_t leftSourceType = PXT::PIXEL_RGB;
  int32_t rightSourceType = PXT::PIXEL_RGB;
  ImageWindow window;
  // The frame being searched: its capture stamp (as its sender stamped it) and when it was read.
  RTC::Time frameStamp = {0, 0};
  RTC::Time frameArrival = {0, 0};

  std::string logName;
  int32_t triggerMode = -1;

  // Longest model name setModel takes (a section name of the configuration file).
  static constexpr size_t kMaxModelName = AcceptModelServiceSVC_impl::kMaxName;
  // Calls on the camera services give up after this long.
  static constexpr unsigned long kCameraCallTimeoutMs = 5000;

 private:
  // Camera blocks of onActivated; false ends activation with failure.
  bool setUpImageFormat(bool right, int32_t mask);
  bool setUpCamera(bool right, int32_t mask);
  bool setUpBaseline(int32_t mask);
  // What the model servant is to do with a request: carry "None" or the model in use out at
  // once, print the queue's lines, wait modelRequestTimeout(), report a refusal in the status.
  AcceptModelServiceSVC_impl::Handling modelRequestHandling();
  // findObj's stages. Intake: reads the frame on the in-ports (the right one when it is new:
  // *stereo), checks its length and converts it into the engine's working images; false, with
  // one line, for a frame that cannot be searched. Find: the bound SIFT options and the search;
  // false when the engine refuses the options. Publish: the result image (port and window),
  // the pose (port and console). Log: the timing log's line of a posed frame; true only when it
  // was posed and the line written. stage: transfer, conversion, extraction, pose seconds.
  bool intakeFrame(Timer& timer, double* stage, bool* stereo);
  // The same for frames on the standard image in-ports (`source`): each frame's size must be
  // its camera's; a TimedCameraImage's intrinsics replace the camera's.
  bool intakeStandardFrame(FrameSource source, Timer& timer, double* stage, bool* stereo);
  // Intrinsics that came with a frame for camera `k`; false with the reason in *error when no
  // camera can have them.
  bool applyFrameIntrinsics(int k, const stddata::CameraIntrinsics& intrinsics, std::string* error);
  bool findInFrame(bool stereo, Timer& timer, double* stage, FrameResult* result);
  // Returns whether the pose was published.
  bool publishResult(const FrameResult& result, bool stereo);
  bool logFrame(bool posed, const double* stage);
  // One line naming the camera service that failed, and what to do about it.
  void reportUnreachable(const char* port, const char* service, const CORBA::Exception& e);
  void openServices();
  void closeServices();
  // The execute cycle's part of a model change: serves the next model request (at most one
  // model load per period); true when a detection is owed to the request being served.
  bool serveModelRequest();
  // Loads `name` for both cameras; true on success (the engine then holds it), else why not in
  // `why` (when given).
  bool loadModel(const std::string& name, std::string* why);
  // ObjName changed by the component (a model request), with the configuration's text.
  void setModelName(const std::string& name);
  // Why a model request for `name` failed, as the status "model_request" ("<name>: <why>"),
  // which tools read to say why.
  void reportModelRequest(const std::string& name, const std::string& why);

  // Execution thread only: the model the finder holds, and the detections run with it for the
  // request being served (0 while no newly loaded model awaits its detections).
  std::string loadedModel;
  // The intrinsics each camera last took from a frame (none taken: fx 0).
  stddata::CameraIntrinsics frameIntrinsics[2];
  bool requestModelLoaded = false;
  int requestDetections = 0;
};

// The log file name for a local time: "YYYYMMDD_HHMM_SS00_log.txt".
std::string makeLogFileName(int year, int month, int day, int hour, int minute, int second);

#endif  // COMPONENT_VISTREL_H
