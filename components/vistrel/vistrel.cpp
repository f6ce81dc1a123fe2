#include "components/vistrel/vistrel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "base/config.h"
#include "base/program_info.h"
#include "base/timer.h"
#include "camera/camera.h"
#include "camera/rig_calibration.h"
#include "components/vistrel/console_lines.h"
#include "components/vistrel/micro_time.h"
#include "components/vistrel/port_connection_check.h"
#include "components/vistrel/standard_ports.h"
#include "image/image_converter.h"
#include "rtm/naming.h"

namespace {

// The parameters' defaults: the profile's conf.default entries and the bindings both take them
// from here (the SIFT ones as SiftOptions has them).
const char* const kDefaultWidth = "640";
const char* const kDefaultHeight = "480";
const char* const kDefaultCfgName = "cfg/vizo_bumblebee_korvane.cfg";
const char* const kNone = "None";
const char* const kDefaultDisplay = "on";
const char* const kPeriodic = "periodic";
const char* const kFrameDriven = "frame";

template <typename T>
std::string text(T value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

const std::string kSiftOctaves = text(SiftOptions().nOctaves);
const std::string kSiftLevels = text(SiftOptions().nLevels);
const std::string kSiftSigma = text(SiftOptions().sigma);
const std::string kSiftEdge = text(SiftOptions().ethreshold);

}  // namespace

// clang-format off
const char* const vistrel_spec[] = {
    "implementation_id", "Vistrel",
    "type_name", "Vistrel",
    "description", "Object recognition using SIFT",
    "version", kVistrelVersion,
    "vendor", "Korvane",
    "category", "Recognition",
    "activity_type", "PERIODIC",
    "kind", "DataFlowComponent",
    "max_instance", "1",
    "language", "C++",
    "lang_type", "compile",
    "exec_cxt.periodic.rate", "1.0",
    "conf.default.ImgResWidth", kDefaultWidth,
    "conf.default.ImgResHeight", kDefaultHeight,
    "conf.default.CfgName", kDefaultCfgName,
    "conf.default.ObjName", kNone,
    "conf.default.display", kDefaultDisplay,
    "conf.default.LeftSIFT_nOctaves", kSiftOctaves.c_str(),
    "conf.default.LeftSIFT_nLevels", kSiftLevels.c_str(),
    "conf.default.LeftSIFT_Sigma", kSiftSigma.c_str(),
    "conf.default.LeftSIFT_Ethreshold", kSiftEdge.c_str(),
    "conf.default.RightSIFT_nOctaves", kSiftOctaves.c_str(),
    "conf.default.RightSIFT_nLevels", kSiftLevels.c_str(),
    "conf.default.RightSIFT_Sigma", kSiftSigma.c_str(),
    "conf.default.RightSIFT_Ethreshold", kSiftEdge.c_str(),
    ""};
// clang-format on

namespace {

// Connector property naming the model client; no peer publishes it, so triggerMode stays -1.
const char* const kModelKey = "portAcceptModelService.ModelAcceptor";
const char* const kCameraFailure = "unexpected error!: CameraInfoPort has someting wrong.";

// The valid values of the configuration parameters, as one table: the bindings check with it
// and the editors' metadata (conf.__widget__ / conf.__constraints__) is written from it.
template <typename T>
struct Range {
  T lo;
  T hi;
  bool aboveLo;  // lo < x (else lo <= x)

  bool holds(T v) const { return (aboveLo ? v > lo : v >= lo) && v <= hi; }  // false for NaN
  std::string why() const {
    std::ostringstream s;
    if (aboveLo)
      s << "must be above " << lo << " and at most " << hi;
    else
      s << "must be from " << lo << " to " << hi;
    return s.str();
  }
  // The constraint as editors read it, e.g. "1<=x<=4096", "0<x<=5".
  std::string constraint() const {
    std::ostringstream s;
    s << lo << (aboveLo ? "<" : "<=") << "x<=" << hi;
    return s.str();
  }
  RTC::ParamCheck<T> check() const {
    const Range r = *this;
    return [r](const T& v) { return r.holds(v) ? std::string() : r.why(); };
  }
};

struct ParameterRanges {
  Range<int32_t> frameSide{1, kMaxFrameSide, false};
  Range<int32_t> octaves{SiftLimits::kMinOctaves, SiftLimits::kMaxOctaves, false};
  Range<int32_t> levels{SiftLimits::kMinLevels, SiftLimits::kMaxLevels, false};
  Range<float> sigma{0.0f, SiftLimits::kMaxSigma, true};
  Range<float> edge{SiftLimits::kMinEdge, SiftLimits::kMaxEdge, false};
  std::vector<std::string> display{"on", "off"};
  std::vector<std::string> execution{kPeriodic, kFrameDriven};
  size_t maxPath = 4095;
};
const ParameterRanges kRanges;

const RTC::ParamCheck<std::string> kPathCheck = [](const std::string& v) {
  return v.size() <= kRanges.maxPath
             ? std::string()
             : "must be at most " + std::to_string(kRanges.maxPath) + " bytes long";
};

const RTC::ParamCheck<GuardedString> kModelNameCheck = [](const GuardedString& v) {
  return v.get().size() <= Vistrel::kMaxModelName
             ? std::string()
             : "must be at most " + std::to_string(Vistrel::kMaxModelName) + " bytes long";
};

// "must be on or off": one of `choices`.
RTC::ParamCheck<std::string> oneOf(const std::vector<std::string>& choices) {
  return [choices](const std::string& v) {
    if (std::find(choices.begin(), choices.end(), v) != choices.end()) return std::string();
    std::string why = "must be";
    for (size_t i = 0; i < choices.size(); ++i)
      why += (i == 0 ? " " : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    return why;
  };
}

// "(on,off)": the choices as editors read them.
std::string choiceConstraint(const std::vector<std::string>& choices) {
  std::string text;
  for (const std::string& c : choices) text += (text.empty() ? "" : ",") + c;
  return "(" + text + ")";
}

// The ranges of SiftLimits, the defaults of SiftOptions.
void bindSiftParameters(RTC::DataFlowComponentBase& component, const char* side, SiftOptions& f) {
  const std::string prefix = side;
  component.bindParameter((prefix + "_nOctaves").c_str(), f.nOctaves, kSiftOctaves.c_str(),
                          kRanges.octaves.check());
  component.bindParameter((prefix + "_nLevels").c_str(), f.nLevels, kSiftLevels.c_str(),
                          kRanges.levels.check());
  component.bindParameter((prefix + "_Sigma").c_str(), f.sigma, kSiftSigma.c_str(),
                          kRanges.sigma.check());
  component.bindParameter((prefix + "_Ethreshold").c_str(), f.ethreshold, kSiftEdge.c_str(),
                          kRanges.edge.check());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> vistrelParameterMetadata() {
  std::vector<std::pair<std::string, std::string>> widgets, constraints;
  auto add = [&](const std::string& name, const std::string& widget,
                 const std::string& constraint) {
    widgets.emplace_back("conf.__widget__." + name, widget);
    constraints.emplace_back("conf.__constraints__." + name, constraint);
  };
  add("ImgResWidth", "spin", kRanges.frameSide.constraint());
  add("ImgResHeight", "spin", kRanges.frameSide.constraint());
  add("CfgName", "text", "");
  add("ObjName", "text", "");
  add("display", "radio", choiceConstraint(kRanges.display));
  add("execution", "radio", choiceConstraint(kRanges.execution));
  for (const char* side : {"LeftSIFT", "RightSIFT"}) {
    const std::string p = side;
    add(p + "_nOctaves", "spin", kRanges.octaves.constraint());
    add(p + "_nLevels", "spin", kRanges.levels.constraint());
    add(p + "_Sigma", "slider.0.1", kRanges.sigma.constraint());
    add(p + "_Ethreshold", "slider.1", kRanges.edge.constraint());
  }
  widgets.insert(widgets.end(), constraints.begin(), constraints.end());
  return widgets;
}

// ---------------------------------------------------------------------------------------------

GuardedString& GuardedString::operator=(const GuardedString& other) {
  if (this == &other) return *this;
  std::string value = other.value_;
  if (mutex_ != nullptr) {
    std::lock_guard<std::mutex> lock(*mutex_);
    value_ = std::move(value);
  } else {
    value_ = std::move(value);
  }
  return *this;
}

std::string GuardedString::get() const {
  if (mutex_ == nullptr) return value_;
  std::lock_guard<std::mutex> lock(*mutex_);
  return value_;
}

void GuardedString::set(const std::string& value) {
  if (mutex_ == nullptr) {
    value_ = value;
    return;
  }
  std::lock_guard<std::mutex> lock(*mutex_);
  value_ = value;
}

std::istream& operator>>(std::istream& in, GuardedString& s) {
  std::string word;
  if (in >> word) s.set(word);
  return in;
}

void transferFrame(RTC::TimedOctetSeq& from, RTC::TimedOctetSeq& to) {
  to.tm = from.tm;
  if (!from.data.release()) {
    to.data = from.data;  // pixels the sequence does not own are copied
    from.data.length(0);
    return;
  }
  const CORBA::ULong length = from.data.length();
  const CORBA::ULong maximum = from.data.maximum();
  CORBA::Octet* pixels = from.data.get_buffer(true);  // `from` lets go of them
  to.data.replace(pixels != nullptr ? maximum : 0, pixels != nullptr ? length : 0, pixels, true);
}

std::string makeLogFileName(int year, int month, int day, int hour, int minute, int second) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%s%04d%02d%02d_%02d%02d_%02d%02d%s", "", year, month, day,
                hour, minute, second, 0, "");
  return std::string(buffer) + "_log.txt";
}

// ---------------------------------------------------------------------------------------------

Vistrel::Vistrel(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      leftIn("ImageData", leftSample, pairs, false),
      rightIn("ImageData2", rightSample, pairs, true),
      poseOut("ObjectPose", poseSample, 8),
      resultOut("ResultImg", resultSample, 8),
      modelPort("Model"),
      camInfoPort("CamInfo"),
      camInfo2Port("CamInfo2"),
      stereoInfoPort("StereoInfo"),
      resImgInfoPort("ResImgInfo") {
  registerInPort("ImageData", leftIn);
  registerInPort("ImageData2", rightIn);
  registerOutPort("ObjectPose", poseOut);
  registerOutPort("ResultImg", resultOut);
  pairs.setOnReady([this] { onFramesReady(); });

  // Camera services answer at once; one that stopped fails the activation within seconds
  // rather than holding the execution thread for the ORB's whole call time-out.
  cameraInfo.setCallTimeout(kCameraCallTimeoutMs);
  cameraInfo2.setCallTimeout(kCameraCallTimeoutMs);
  imageInfo.setCallTimeout(kCameraCallTimeoutMs);
  imageInfo2.setCallTimeout(kCameraCallTimeoutMs);
  stereoInfo.setCallTimeout(kCameraCallTimeoutMs);
  modelServant.handling = modelRequestHandling();
  modelPort.registerProvider("ModelAcceptor", "AcceptModelService", modelServant);
  resImgInfoPort.registerProvider("ResImgInfo", "ImageInfoService", resultFormatServant);
  camInfoPort.registerConsumer("CameraInfoService", "CameraInfoService", cameraInfo);
  camInfo2Port.registerConsumer("CameraInfoService2", "CameraInfoService", cameraInfo2);
  camInfoPort.registerConsumer("ImageInfoService", "ImageInfoService", imageInfo);
  camInfo2Port.registerConsumer("ImageInfoService2", "ImageInfoService", imageInfo2);
  stereoInfoPort.registerConsumer("StereoInfoService", "StereoCameraInfoService", stereoInfo);

  registerPort(modelPort);
  registerPort(camInfoPort);
  registerPort(camInfo2Port);
  registerPort(stereoInfoPort);
  registerPort(resImgInfoPort);
  standardPorts.registerWith(*this);
}

Vistrel::~Vistrel() {
  // Nothing may still wait inside a servant when the members go.
  modelRequests.close();
  resultFormatServant.notReady();
}

RTC::ReturnCode_t Vistrel::onInitialize() {
  bindParameter("ImgResWidth", ImgResWidth, kDefaultWidth, kRanges.frameSide.check());
  bindParameter("ImgResHeight", ImgResHeight, kDefaultHeight, kRanges.frameSide.check());
  bindParameter("CfgName", CfgName, kDefaultCfgName, kPathCheck);
  bindParameter("ObjName", ObjName, kNone, kModelNameCheck);
  bindParameter("display", display, kDefaultDisplay, oneOf(kRanges.display));
  bindParameter("execution", execution, kPeriodic, oneOf(kRanges.execution));

  engine.setVerbose(true);

  bindSiftParameters(*this, "RightSIFT", engineOptions.right);

  std::cout << "### Vistrel Component ###" << std::endl;
  std::cout << "setting initial SIFT parameter" << std::endl;

  bindSiftParameters(*this, "LeftSIFT", engineOptions.left);

  std::cout << "  -LeftSIFT_nOctaves : " << engineOptions.left.nOctaves << std::endl;
  std::cout << "  -LeftSIFT_nLevels : " << engineOptions.left.nLevels << std::endl;
  std::cout << "  -LeftSIFT_Sigma : " << engineOptions.left.sigma << std::endl;
  std::cout << "  -LeftSIFT_Ethreshold : " << engineOptions.left.ethreshold << std::endl;
  std::cout << "  -RightSIFT_nOctaves : " << engineOptions.right.nOctaves << std::endl;
  std::cout << "  -RightSIFT_nLevels : " << engineOptions.right.nLevels << std::endl;
  std::cout << "  -RightSIFT_Sigma : " << engineOptions.right.sigma << std::endl;
  std::cout << "  -RightSIFT_Ethreshold : " << engineOptions.right.ethreshold << std::endl;

  poseSample.data.length(14);
  for (CORBA::ULong i = 0; i < 14; ++i) poseSample.data[i] = 0.0;

  closeServices();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  logName = makeLogFileName(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                            local.tm_min, local.tm_sec);
  if (FILE* fp = std::fopen(logName.c_str(), "a+")) {
    std::fputs(console::kLogHeader, fp);
    std::fclose(fp);
  } else {
    // Later lines would fail the same way: said once, here.
    std::cout << "the timing log " << logName << " cannot be opened in the working directory ("
              << std::strerror(errno) << "): no timing log is written" << std::endl;
  }
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Vistrel::onFinalize() {
  resultWriter.stop();
  // Requests still waiting are answered: the component will not run again, and the middleware
  // waits for calls in progress before it lets go of us.
  modelRequests.close();
  resultFormatServant.notReady();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Vistrel::onError(RTC::UniqueId) { return RTC::RTC_OK; }

void Vistrel::openServices() {
  modelRequests.open();
  resultFormatServant.ready();
}

void Vistrel::closeServices() {
  // Requests still open are answered (non-zero): an inactive component serves none.
  modelRequests.close();
  requestModelLoaded = false;
  requestDetections = 0;
  resultFormatServant.notReady();
}

bool Vistrel::setUpImageFormat(bool right, int32_t r) {
  RTC::CorbaConsumer<ImageInfoService>& info = right ? imageInfo2 : imageInfo;
  PXT::Image& image = right ? rightImage : leftImage;
  int32_t& sourceType = right ? rightSourceType : leftSourceType;
  if (r > 0 && (r & 1)) {
    std::cout << (right ? "\ngetting image format from right camera port"
                        : "\ngetting image format from camera port")
              << std::endl;
    try {
      sourceType = info->getPixelFormat();
      image.height = info->getImageHeight();
      image.width = info->getImageWidth();
    } catch (const CORBA::Exception& e) {
      std::cout << (right ? "unexpected error!: CameraInfoRPort has something wrong."
                          : "unexpected error!: CameraInfoPort::ImageInfoService has something "
                            "wrong.")
                << std::endl;
      reportUnreachable(right ? "CamInfo2" : "CamInfo",
                        right ? "ImageInfoService2" : "ImageInfoService", e);
      return false;
    }
    std::cout << "width : " << image.width << " height : " << image.height << std::string(33, ' ')
              << std::endl;
    const std::string bad = checkFrameFormat(image.width, image.height, sourceType);
    if (!bad.empty()) {
      std::cout << "image format from " << (right ? "ImageInfoService2" : "ImageInfoService")
                << " refused: " << bad << std::endl;
      return false;
    }
  } else {
    std::cout << (right ? "\nCameraInfoPort::ImageInfoServiceR has not been connected. \nthe "
                          "setting of sorce image format are default value."
                        : "\nCameraInfoPort::ImageInfoService has not been connected. \nthe "
                          "setting of sorce image format are default value.")
              << std::endl;
    sourceType = PXT::PIXEL_RGB;
    image.width = ImgResWidth;
    image.height = ImgResHeight;
    Camera& camera = cameras[right ? 1 : 0];
    camera.width = ImgResWidth;
    camera.height = ImgResHeight;
  }
  return true;
}

bool Vistrel::setUpCamera(bool right, int32_t r) {
  if (r > 0 && (r & 2)) {
    std::cout << (right ? "\ngetting camera parameter from right camera port"
                        : "\ngetting camera parameter from camera port")
              << std::endl;
    CORBA::Double intrinsic[6] = {0, 0, 0, 0, 0, 0};
    CORBA::Double distortion[5] = {0, 0, 0, 0, 0};
    RTC::CorbaConsumer<CameraInfoService>& info = right ? cameraInfo2 : cameraInfo;
    try {
      info->getIntrinsicParameter(intrinsic);
      info->getDistortionParameter(distortion);
    } catch (const CORBA::Exception& e) {
      std::cout << kCameraFailure << std::endl;
      reportUnreachable(right ? "CamInfo2" : "CamInfo",
                        right ? "CameraInfoService2" : "CameraInfoService", e);
      return false;
    }
    const double fc[2] = {intrinsic[0], intrinsic[4]};
    const double cc[2] = {intrinsic[2], intrinsic[5]};
    const double dist[5] = {distortion[0], 0.0, 0.0, 0.0, 0.0};
    std::cout << "intrinsic : ";
    for (double v : intrinsic) std::cout << v << " ";
    std::cout << std::endl;
    std::cout << "distortion : ";
    for (double v : distortion) std::cout << v << " ";
    std::cout << std::endl;
    // Values that no pinhole camera has would hang or derail the pose estimation.
    const PXT::Image& image = right ? rightImage : leftImage;
    const std::string bad =
        checkCameraParameters(image.width, image.height, fc, intrinsic[1], cc, dist, 1);
    if (!bad.empty()) {
      std::cout << "camera parameters from " << (right ? "CameraInfoService2" : "CameraInfoService")
                << " refused: " << bad << std::endl;
      return false;
    }
    Camera& camera = cameras[right ? 1 : 0];
    camera.setIntrinsic(image.width, image.height, fc, intrinsic[1], cc, dist);
    camera.updateProjection();
  } else {
    std::cout << (right ? "\nCameraInfoRPort::CameraInfoServiceR has not been connected. \nthe "
                          "setting of right camera parameters are default value."
                        : "\nCameraInfoPort::CameraInfoService has not been connected. \nthe "
                          "setting of camera parameter are default value.")
              << std::endl;
    std::cout << "loading camera parameters from cfg file " << std::endl;
    // A value the camera refuses is named on standard error.
    if (!readRigCamera(CfgName, right, &cameras[right ? 1 : 0], nullptr)) {
      std::cout << "...failed : configration file is not loaded" << std::endl;
      return false;
    }
    std::cout << "...done" << std::endl;
  }
  return true;
}

bool Vistrel::setUpBaseline(int32_t r) {
  if (r > 0 && (r & 1)) {
    std::cout << "\ngetting base line from stereo port" << std::endl;
    CORBA::Double extrinsic[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    try {
      stereoInfo->getExtrinsicParameterBC(extrinsic);
    } catch (const CORBA::Exception& e) {
      std::cout << kCameraFailure << std::endl;
      reportUnreachable("StereoInfo", "StereoInfoService", e);
      return false;
    }
    std::cout << "base line : " << extrinsic[7] << std::string(31, ' ') << std::endl;
    const std::string bad = checkBaseline(extrinsic[7]);
    if (!bad.empty()) {
      std::cout << "base line from StereoInfoService refused: " << bad << std::endl;
      return false;
    }
    baseline = extrinsic[7];
  } else {
    std::cout << "\nStereoInfoPort::SteroInfo has not been connected. \n the setting of stereo "
                 "camera parameter(base line) is default value."
              << std::endl;
    std::cout << "loading baseline from cfg file" << std::endl;
    // The baseline is what the configuration reader leaves (its NoValue, next to no shift,
    // without the key); a value checkBaseline refuses is named on standard error.
    const double previous = baseline;
    bool present = false;
    std::string bad;
    const bool read = readRigBaseline(CfgName, &baseline, &present, &bad);
    if (!bad.empty()) {
      baseline = previous;
      std::fprintf(stderr, "Error (StereoPatternFinder::loadBaseline): %s\n", bad.c_str());
    }
    if (!read || !bad.empty()) {
      std::cout << "...failed : configration file is not loaded" << std::endl;
      return false;
    }
    std::cout << "...done" << std::endl;
  }
  return true;
}

void Vistrel::reportUnreachable(const char* port, const char* service, const CORBA::Exception& e) {
  // A camera process that was restarted serves under a new reference: the old connection
  // leads nowhere until the port is connected again.
  std::cout << service << " on port " << port << " cannot be reached (" << RTC::exceptionName(e)
            << "): connect " << port << " to the camera again, then reset and activate "
            << getInstanceName() << std::endl;
}

RTC::ReturnCode_t Vistrel::onActivated(RTC::UniqueId) {
  FrameSource source = FrameSource::OctetSeq;
  std::string twoKinds;
  if (!standardPorts.source(*this, &source, &twoKinds)) {
    std::cout << twoKinds << std::endl;
    return RTC::RTC_ERROR;
  }
  for (stddata::CameraIntrinsics& i : frameIntrinsics) i = stddata::CameraIntrinsics();

  PortConnectionCheck connection;
  connection.addKey(kModelKey);
  triggerMode = connection.check(findPort("Model"));
  connection.clearKeys();

  connection.addKey("port.ImageInfoService.ImageInfoService");
  connection.addKey("port.CameraInfoService.CameraInfoService");
  std::cout << std::endl;
  int32_t r = connection.check(findPort("CamInfo"));
  if (!setUpImageFormat(false, r)) return RTC::RTC_ERROR;
  if (!setUpCamera(false, r)) return RTC::RTC_ERROR;

  // The right camera's services may be published under the consumers' own instance names
  // ("...2") or under the names ending in "R": either satisfies the check.
  connection.clearKeys();
  connection.addKey("port.ImageInfoService.ImageInfoServiceR",
                    "port.ImageInfoService.ImageInfoService2");
  connection.addKey("port.CameraInfoService.CameraInfoServiceR",
                    "port.CameraInfoService.CameraInfoService2");
  std::cout << std::endl;
  r = connection.check(findPort("CamInfo2"));
  if (!setUpImageFormat(true, r)) return RTC::RTC_ERROR;
  if (!setUpCamera(true, r)) return RTC::RTC_ERROR;

  connection.clearKeys();
  connection.addKey("port.StereoCameraInfoService.StereoInfoService");
  std::cout << std::endl;
  r = connection.check(findPort("StereoInfo"));
  if (!setUpBaseline(r)) return RTC::RTC_ERROR;

  resultFormatServant.setFormat(leftImage.width + rightImage.width, leftImage.height,
                                leftSourceType);

  const int64_t resultBytes = (static_cast<int64_t>(leftImage.width) + rightImage.width) *
                              static_cast<int64_t>(leftImage.height) * 3;
  resultSample.data.length(resultBytes > 0 ? static_cast<CORBA::ULong>(resultBytes) : 0);

  std::cout << "\nthe setting of sorce image format is as follows."
            << "\n  -pixel type: " << pixelFormatName(leftSourceType)
            << "\n  -resolution: " << leftImage.width << "x" << leftImage.height
            << "\nthe setting of camera parameter is as follows." << std::endl;
  cameras[0].printInfo(nullptr, false);
  std::cout << "\nthe setting of right sorce image format is as follows."
            << "\n  -pixel type: " << pixelFormatName(rightSourceType)
            << "\n  -resolution: " << rightImage.width << "x" << rightImage.height
            << "\nthe setting of right camera parameter is as follows." << std::endl;
  cameras[1].printInfo(nullptr, false);
  // The reports are printed with stdio: out with them now, not with some later line.
  std::fflush(stdout);

  // The engine takes the cameras and the baseline as they were set up, and the estimator from
  // the configuration file (classic when it names none).
  RigCalibration rig;
  calibrationOf(cameras[0], &rig.left);
  calibrationOf(cameras[1], &rig.right);
  rig.hasRight = true;
  rig.baseline = baseline;
  engine.setRig(rig);
  engineOptions.estimator = Estimator::Classic;
  if (Config::checkFile(CfgName.c_str()).empty()) {
    std::string error;
    if (!loadEstimator(CfgName, &engineOptions.estimator, &error)) {
      std::cout << error << std::endl;
      return RTC::RTC_ERROR;
    }
  }
  std::cout << "estimator : " << estimatorName(engineOptions.estimator) << std::endl;

  window.setName("Result:Vistrel");
  pairs.resetCounts();
  cycleTimes = CycleTimes();
  frameDriven = execution == kFrameDriven;
  if (pairs.ready()) {
    window.setSize(leftImage.width + rightImage.width,
                   std::max(leftImage.height, rightImage.height));
  } else {
    window.setSize(leftImage.width, leftImage.height);
  }

  requestModelLoaded = false;
  requestDetections = 0;
  const std::string name = ObjName.get();
  if (name == kNone) {
    openServices();
    return RTC::RTC_OK;
  }
  std::cout << "loading reference pattern[" << name << "] from file" << std::endl;
  if (!loadModel(name, nullptr)) {
    std::cout << "...failed : reference image doesn't exist" << std::endl;
    return RTC::RTC_ERROR;
  }
  std::cout << "...done" << std::endl;
  openServices();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t Vistrel::onDeactivated(RTC::UniqueId) {
  frameDriven = false;
  // The result images of the active time are all handed to the port.
  resultWriter.flush();
  std::cout << pairs.counts().text() << "\n" << cycleTimes.text() << std::endl;
  window.close();
  closeServices();
  return RTC::RTC_OK;
}

bool Vistrel::loadModel(const std::string& name, std::string* why) {
  // Whatever the engine held is gone when a load fails.
  loadedModel.clear();
  ObjectModel model;
  std::string error;
  const bool loaded = engine.setOptions(engineOptions, &error) &&
                      loadObjectModel(CfgName, name, &model, &error) &&
                      engine.setObject(model, &error);
  // Extracting the reference features frees a large workspace; hand it back to the system now
  // rather than let the heap keep it between model changes.
  RTC::releaseFreeMemory();
  if (!loaded) {
    std::cout << error << std::endl;
    if (why != nullptr) *why = error;
    return false;
  }
  loadedModel = name;
  return true;
}

void Vistrel::setModelName(const std::string& name) {
  ObjName.set(name);
  // The active configuration set shows the model in use: written back unchanged by a tool, it
  // leaves the model alone.
  reflectParameter("ObjName", name);
}

void Vistrel::reportModelRequest(const std::string& name, const std::string& why) {
  setStatus("model_request", name + ": " + why);
}

RTC::ReturnCode_t Vistrel::onExecute(RTC::UniqueId) {
  runCycle();
  return RTC::RTC_OK;
}

void Vistrel::onFramesReady() {
  // One cycle asked for at a time: frames that complete while it waits or runs are taken by it
  // or by the one asked for next, the newest pair first.
  if (!frameDriven || cycleAsked.exchange(true)) return;
  RTC::PeriodicExecutionContext* ec = getExecutionContext();
  if (ec == nullptr || !ec->isRunning()) {
    cycleAsked = false;
    return;
  }
  ec->post([this, ec] {
    cycleAsked = false;
    if (frameDriven && pairs.ready() && ec->getComponentState() == RTC::ACTIVE_STATE) runCycle();
  });
}

void Vistrel::runCycle() {
  // A changed execution parameter applies from this cycle on.
  frameDriven = execution == kFrameDriven;
  const bool detectionOwed = serveModelRequest();
  if (ObjName.get() == kNone) return;
  // No model loaded (the last load failed): nothing to search for.
  if (loadedModel.empty()) return;
  if (triggerMode == 0) return;
  if (triggerMode > 0 && !modelRequests.busy()) return;

  if (detectionOwed || triggerMode < 0) {
    bool found = findObj();
    std::cout << console::kDetection << (found ? 1 : 0) << std::endl;
    // The request returns once two detections have run with its model.
    if (detectionOwed && ++requestDetections >= 2) {
      requestModelLoaded = false;
      requestDetections = 0;
      modelRequests.finish(true);
    }
  }
}

bool Vistrel::serveModelRequest() {
  std::string name;
  while (modelRequests.serving(&name)) {
    if (requestModelLoaded) return true;  // its model is loaded; detections are owed
    const std::string current = ObjName.get();
    if (name == kNone || (name == current && name == loadedModel)) {
      // Queued behind others, it is carried out in its turn: nothing to load.
      setModelName(name);
      std::cout << console::kSameModel << std::endl;
      modelRequests.finish(true);
      continue;
    }
    setModelName(name);
    std::cout << console::kNewModel << name << "] " << '\0' << std::flush;
    std::string why;
    if (!loadModel(name, &why)) {
      std::cout << console::kLoadFailed << std::endl;
      // No model is loaded any more: nothing to detect, until a model loads again.
      setModelName(kNone);
      const std::string reason =
          "the model did not load: " + (why.empty() ? "see the console" : why);
      reportModelRequest(name, reason);
      modelRequests.finish(false, reason);
      return false;
    }
    requestModelLoaded = true;
    requestDetections = 0;
    return true;
  }
  return false;
}

std::chrono::milliseconds Vistrel::modelRequestTimeout() {
  double period = 1.0;
  if (RTC::PeriodicExecutionContext* ec = getExecutionContext()) period = 1.0 / ec->getRate();
  return std::chrono::milliseconds(60000 + static_cast<int64_t>(std::ceil(3000.0 * period)));
}

AcceptModelServiceSVC_impl::Handling Vistrel::modelRequestHandling() {
  AcceptModelServiceSVC_impl::Handling h;
  // The loaded name and "None" need no detection: with nothing queued they are carried out at
  // once, in the caller's thread (the execution thread changes the name only while it serves a
  // request, and then this is not called).
  h.atOnce = [this](const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string& current = ObjName.locked();
    // The model in use: named by ObjName and loaded (ObjName set as a parameter names the model
    // of the next activation, not the one loaded).
    if (name != kNone && (name != current || name != loadedModel)) return false;
    current = name;
    std::cout << console::kSameModel << std::endl;
    return true;
  };
  h.doneAtOnce = [this](const std::string& name) { reflectParameter("ObjName", name); };
  h.onQueued = [](bool behindOthers) {
    std::cout << console::kQueued << std::endl;
    std::cout << (behindOthers ? console::kQueuedBehindOthers : console::kQueuedAlone) << std::endl;
  };
  h.timeout = [this] { return modelRequestTimeout(); };
  h.onRefused = [this](const std::string& name, const std::string& why) {
    reportModelRequest(name, why);
  };
  return h;
}

bool Vistrel::intakeFrame(Timer& timer, double* stage, bool stereo) {
  // One camera's sample, taken from the pairing: its length checked against the camera's frame
  // format.
  auto take = [](const RTC::TimedOctetSeq& sample, const PXT::Image& format, int32_t type,
                 const char* line) {
    const size_t length = sample.data.length();
    if (!frameComplete(format, type, length)) {
      std::cout << console::kIncomplete << static_cast<unsigned long>(length) << std::endl;
      return false;
    }
    std::cout << line << std::endl;
    return true;
  };
  if (!take(leftSample, leftImage, leftSourceType, console::kLeftRead)) return false;
  if (stereo && !take(rightSample, rightImage, rightSourceType, console::kRightRead)) return false;

  frameStamp = leftSample.tm;
  frameArrival = timeNow();
  stage[0] = secondsSince(frameArrival, leftSample.tm);
  timer.check();

  // The working images hold the converted frames (a PIXEL_FLOAT frame is copied: searching the
  // image of an earlier frame would report a pose for the wrong one).
  std::cout << "converting image type" << '\0' << std::flush;
  // A failed conversion leaves the working image (and the frame size it carries) as it was;
  // detecting on that older image would report a pose for the wrong frame.
  bool converted = true;
  int32_t failedType = leftSourceType;
  if (!convertFrame(leftSourceType, leftSample.data.get_buffer(), leftImage.width, leftImage.height,
                    *engine.sceneImage(0))) {
    converted = false;
  } else if (stereo && !convertFrame(rightSourceType, rightSample.data.get_buffer(),
                                     rightImage.width, rightImage.height, *engine.sceneImage(1))) {
    converted = false;
    failedType = rightSourceType;
  }
  if (!converted) {
    std::cout << " ... failed : no conversion from pixel type " << failedType << " to PIXEL_FLOAT"
              << std::endl;
    return false;
  }
  std::cout << " ... done" << std::endl;
  stage[1] = timer.check();
  return true;
}

bool Vistrel::intakeStandardFrame(FrameSource source, Timer& timer, double* stage, bool* stereo) {
  *stereo = false;
  stddata::Frame frames[2];
  for (int k = 0; k < 2; ++k) {
    const bool right = k == 1;
    if (right && !standardPorts.hasNew(source, true)) break;
    stddata::CameraIntrinsics intrinsics;
    bool hasIntrinsics = false;
    std::string error;
    if (!standardPorts.take(source, right, cameras[k].width, cameras[k].height, &frames[k],
                            &intrinsics, &hasIntrinsics, &error)) {
      std::cout << "frame refused: " << error << std::endl;
      return false;
    }
    if (hasIntrinsics && !applyFrameIntrinsics(k, intrinsics, &error)) {
      std::cout << "frame refused: " << (right ? "TimedCameraImage2" : "TimedCameraImage")
                << ": camera intrinsics " << error << std::endl;
      return false;
    }
    std::cout << (right ? console::kRightRead : console::kLeftRead) << std::endl;
    if (right) *stereo = true;
  }

  // A pair must be of one instant (within the pairing's tolerance). Frames without stamps, as
  // the family's camera components send them, cannot be told apart and are taken as they come.
  const bool stamped = frames[0].tm.sec != 0 || frames[0].tm.nsec != 0;
  const bool rightStamped = *stereo && (frames[1].tm.sec != 0 || frames[1].tm.nsec != 0);
  if (*stereo && stamped && rightStamped) {
    const int64_t apart = stampNanoseconds(frames[0].tm) - stampNanoseconds(frames[1].tm);
    if (apart > FramePairs::kPairTolerance || -apart > FramePairs::kPairTolerance) {
      std::cout << "frame refused: " << frameSourcePorts(source)
                << ": the left and right frames are of different instants ("
                << static_cast<double>(apart) * 1e-6 << " ms apart)" << std::endl;
      return false;
    }
  }

  // Camera components of the family leave the stamp 0: such a frame is stamped when it arrives,
  // so that its pose and result image carry a time a consumer can use.
  frameArrival = timeNow();
  frameStamp = stamped ? frames[0].tm : frameArrival;
  stage[0] = secondsSince(frameArrival, frameStamp);
  timer.check();

  std::cout << "converting image type" << '\0' << std::flush;
  for (int k = 0; k < (*stereo ? 2 : 1); ++k) {
    const stddata::Frame& f = frames[k];
    if (!convertFrame(f.type, f.pixels.data(), f.width, f.height, *engine.sceneImage(k))) {
      std::cout << " ... failed : no conversion from pixel type " << f.type << " to PIXEL_FLOAT"
                << std::endl;
      return false;
    }
  }
  std::cout << " ... done" << std::endl;
  // The frames' size is the result image's (ResImgInfo, ResultImg).
  PXT::Image* images[2] = {&leftImage, &rightImage};
  bool resized = false;
  for (int k = 0; k < (*stereo ? 2 : 1); ++k) {
    if (images[k]->width != frames[k].width || images[k]->height != frames[k].height) {
      images[k]->width = frames[k].width;
      images[k]->height = frames[k].height;
      resized = true;
    }
  }
  if (resized) {
    resultFormatServant.setFormat(leftImage.width + rightImage.width, leftImage.height,
                                  PXT::PIXEL_RGB);
    resultSample.data.length(static_cast<CORBA::ULong>(
        (static_cast<int64_t>(leftImage.width) + rightImage.width) * leftImage.height * 3));
  }
  stage[1] = timer.check();
  return true;
}

bool Vistrel::applyFrameIntrinsics(int k, const stddata::CameraIntrinsics& in, std::string* error) {
  if (std::memcmp(&in, &frameIntrinsics[k], sizeof in) == 0) return true;
  const double fc[2] = {in.intrinsic[0], in.intrinsic[4]};
  const double cc[2] = {in.intrinsic[2], in.intrinsic[5]};
  // The component's lens model has the first radial coefficient only, as from the camera
  // service.
  const double dist[5] = {in.distortion[0], 0.0, 0.0, 0.0, 0.0};
  Camera& camera = cameras[k];
  const std::string bad =
      checkCameraParameters(camera.width, camera.height, fc, in.intrinsic[1], cc, dist, 1);
  if (!bad.empty()) {
    *error = bad;
    return false;
  }
  camera.setIntrinsic(camera.width, camera.height, fc, in.intrinsic[1], cc, dist);
  camera.updateProjection();
  frameIntrinsics[k] = in;
  RigCalibration rig = engine.rig();
  calibrationOf(camera, k == 0 ? &rig.left : &rig.right);
  engine.setRig(rig);
  return true;
}

bool Vistrel::findInFrame(bool stereo, Timer& timer, double* stage, FrameResult* result) {
  // The bound SIFT parameters as they stand (a change re-extracts the references), then the
  // frame; a working image that never received a frame has a size but no pixels.
  std::string error;
  if (!engine.setOptions(engineOptions, &error)) {
    std::cout << "SIFT parameters refused: " << error << std::endl;
    return false;
  }
  PXT::Image* left = engine.sceneImage(0);
  PXT::Image* right = engine.sceneImage(1);
  // A frame whose capture stamp follows the last searched one's within the engine's trackGap
  // is tracked from it (Engine::findStamped); frames without a stamp are each detected.
  const double stamp = frameStamp.sec + 1e-9 * frameStamp.nsec;
  const auto searchStart = std::chrono::steady_clock::now();
  *result = engine.findStamped(left->data != nullptr ? left : nullptr,
                               stereo && right->data != nullptr ? right : nullptr, stamp);
  engineSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - searchStart).count();
  const double recognition = timer.check();
  stage[2] = result->extractSeconds;
  stage[3] = std::max(0.0, recognition - result->extractSeconds);
  return true;
}

bool Vistrel::publishResult(const FrameResult& result, bool stereo) {
  if (display == "on") {
    // Composed for someone only: a connection on ResultImg, or a window that can show it (a
    // process without a display composes nothing for nobody: that is a tenth of a fast
    // frame's time).
    // A stereo picture has the result sample's size: it is drawn straight into the sample's
    // block (the picture keeps a block of its size and does not own it); any other is copied.
    const bool connected = resultOut.targetCount() > 0;
    PXT::Image picture;
    const bool standardConnected = standardPorts.resultOut.targetCount() > 0;
    if (connected && resultSample.data.length() > 0)
      picture.wrap(leftImage.width + rightImage.width, leftImage.height, PXT::PIXEL_RGB,
                   resultSample.data.get_buffer(), false);
    if (connected || standardConnected || !window.disabled())
      engine.composeAnnotatedResultImage(result, &picture);
    if (connected) {
      const size_t available = resultSample.data.length();
      const size_t bytes = std::min(picture.byteCount(), available);
      if (bytes > 0 && picture.data != nullptr && picture.data != resultSample.data.get_buffer())
        std::memcpy(resultSample.data.get_buffer(), picture.data, bytes);
      // Stamped like the pose, so that a client can pair the two.
      resultSample.tm = frameStamp;
    }
    if (standardConnected) standardPorts.writeResultImage(picture, frameStamp);
    if (stereo) {
      window.setSize(leftImage.width + rightImage.width,
                     std::max(leftImage.height, rightImage.height));
    } else {
      window.setSize(leftImage.width, leftImage.height);
    }
    // The window reads width x height pixels from the composed block: never more than it has.
    if (static_cast<int64_t>(window.width) * window.height * 3 >
        static_cast<int64_t>(picture.byteCount()))
      window.setSize(picture.width, picture.height);
    window.setPixelType(PXT::PIXEL_RGB);
    window.open();
    // Periodic cycles wait for a key as they always have; frame-driven ones let the window
    // handle its events and go on.
    window.show(picture.data, frameDriven ? 1 : 10);
    // Sent once the window is done with the pixels (the picture may be the sample's block).
    if (connected) resultWriter.hand(resultSample);
  } else if (display == "off") {
    window.close();
  }

  // The model this frame was searched with, whatever name a request has set meanwhile.
  const std::string& name = loadedModel;
  if (!(result.found && result.pose)) {
    std::cout << name << console::kNotFound << std::endl;
    return false;
  }
  const double* R = result.R;
  const double* T = result.T;
  for (int i = 0; i < 9; ++i) poseSample.data[i] = R[i];
  for (int i = 0; i < 3; ++i) poseSample.data[9 + i] = T[i];
  poseSample.data[12] = 1.0;  // detected
  poseSample.data[13] = 1.0;  // posed
  poseSample.tm = frameStamp;
  std::cout << name << console::kFound << std::endl;
  std::cout << console::kTimeStamp << poseSample.tm.sec << "[sec] " << poseSample.tm.nsec
            << "[nsec]" << std::endl;
  std::cout << console::kPoseFollows << std::endl;
  for (int i = 0; i < 3; ++i)
    std::printf(console::kPoseRow, R[3 * i], R[3 * i + 1], R[3 * i + 2], T[i]);
  std::fflush(stdout);
  if (!poseOut.write()) std::cout << console::kPoseNotSent << std::endl;
  standardPorts.writePose(R, T, frameStamp);
  latencySeconds = secondsSince(timeNow(), poseSample.tm);
  return true;
}

bool Vistrel::logFrame(bool posed, const double* stage) {
  FILE* fp = std::fopen(logName.c_str(), "a+");
  if (fp == nullptr) return false;
  if (posed) {
    std::fprintf(fp, "%s : ", loadedModel.c_str());
    for (int i = 0; i < 4; ++i) std::fprintf(fp, console::kLogTime, stage[i]);
    std::fprintf(fp, ": ");
    for (int i = 0; i < 12; ++i)
      std::fprintf(fp, console::kLogValue, static_cast<double>(poseSample.data[i]));
    std::fprintf(fp, "\n");
  }
  std::fclose(fp);
  return posed;
}

std::string Vistrel::CycleTimes::text() const {
  char line[200];
  const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
  std::snprintf(line, sizeof(line),
                "cycle: frames %llu, mean s per frame: cycle %.4f, engine %.4f (ratio %.3f); "
                "poses %llu, mean s from capture to publication %.4f",
                static_cast<unsigned long long>(frames), cycle / n, engine / n,
                engine > 0 ? cycle / engine : 0.0, static_cast<unsigned long long>(posed),
                posed > 0 ? latency / static_cast<double>(posed) : 0.0);
  return line;
}

bool Vistrel::findObj() {
  const auto cycleStart = std::chrono::steady_clock::now();
  Timer timer;
  timer.start();
  double stage[4] = {0.0, 0.0, 0.0, 0.0};
  bool posed = false;
  FrameSource source = FrameSource::OctetSeq;
  std::string twoKinds;
  bool stereo = false;
  if (!standardPorts.source(*this, &source, &twoKinds)) {
    // Frames of neither kind are taken until one kind is disconnected.
    const bool octetFrame = pairs.take(&leftSample, &rightSample, &stereo);
    if (octetFrame || standardPorts.hasNew(FrameSource::CameraImage, false) ||
        standardPorts.hasNew(FrameSource::TimedCameraImage, false))
      std::cout << twoKinds << std::endl;
    standardPorts.discard();
    return false;
  }
  // Frames on ImageData/ImageData2 come as pairs of one instant from the pairing; those of the
  // standard kinds are read here, and a pair of them from two instants is refused.
  const bool octets = source == FrameSource::OctetSeq;
  const bool taken =
      octets ? pairs.take(&leftSample, &rightSample, &stereo) : standardPorts.hasNew(source, false);
  if (octets) setStatus("frames", pairs.counts().text());
  if (!taken) {
    timer.stop();
    return logFrame(false, stage);
  }
  engineSeconds = 0.0;
  latencySeconds = -1.0;
  FrameResult result;
  bool logged = false;
  const bool intake = octets ? intakeFrame(timer, stage, stereo)
                             : intakeStandardFrame(source, timer, stage, &stereo);
  if (intake && findInFrame(stereo, timer, stage, &result)) {
    posed = publishResult(result, stereo);
    // How the frame went, from its capture (its arrival when it carries no stamp) to now.
    const RTC::Time now = timeNow();
    const double latency =
        secondsSince(now, frameStamp.sec == 0 && frameStamp.nsec == 0 ? frameArrival : frameStamp);
    standardPorts.writeQuality(frameQuality(result, frameStamp, posed, latency));
    timer.stop();
    logged = logFrame(posed, stage);
  }
  cycleTimes.frames++;
  cycleTimes.cycle +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cycleStart).count();
  cycleTimes.engine += engineSeconds;
  if (latencySeconds >= 0.0) {
    cycleTimes.posed++;
    cycleTimes.latency += latencySeconds;
  }
  setStatus("cycle", cycleTimes.text());
  return logged;
}
