/*
 * Turns one frame source (an image list, a video or devices) into pairs of stamped byte samples on
 * two out-ports, and serves camera, image and stereo information taken from a calibration file.
 * onInitialize binds the parameters and calls load, which reopens the source and reloads the
 * calibration only when the parameter text has changed; onActivated calls load again and restarts
 * the source. onExecute paces pairs on a 1/rate grid, passes over unreadable pairs, rectifies when
 * the calibration asks for it, and writes the right sample before the left. The service servants
 * guard their values with a mutex or atomics, so service calls on other threads read whole sets
 * while load replaces them.
 */
#include "components/stereo_camera/stereo_camera.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/config.h"
#include "base/program_info.h"
#include "camera/camera.h"
#include "camera/rig_calibration.h"
#include "image/image_file.h"

namespace stereocam {

// clang-format off
const char* const stereo_camera_spec[] = {
    "implementation_id", "StereoCamera",
    "type_name", "StereoCamera",
    "description", "Stereo camera: devices, videos or image sequences, with camera information services",
    "version", kVistrelVersion,
    "vendor", "Korvane",
    "category", "Camera",
    "activity_type", "PERIODIC",
    "kind", "DataFlowComponent",
    "max_instance", "1",
    "language", "C++",
    "lang_type", "compile",
    "exec_cxt.periodic.rate", "1.0",
    "conf.default.sequence", "",
    "conf.default.video", "",
    "conf.default.device", "",
    "conf.default.calibration", "",
    "conf.default.loop", "on",
    "conf.default.rectify", "on",
    "conf.default.rate", "0",
    ""};
// clang-format on

namespace {

// The converter of string parameters: the first word, or empty for an empty text (so that an
// empty default binds).
bool toWord(std::string& value, const char* text) {
  // A null text is not bound (false); an empty or blank text binds an empty word, and "on extra"
  // binds "on".
  if (text == nullptr) return false;
  std::istringstream in(text);
  std::string word;
  in >> word;
  value = word;
  return true;
}

void report(const std::string& line) {
  // One call per line: a device's capture thread reports too.
  printf("[camera] %s\n", line.c_str());
  // Flushing after each line makes it appear at once even when stdout is not a terminal.
  fflush(stdout);
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

RTC::Time stampOf(Clock::time_point t) {
  // Whole microseconds since the clock's epoch are split into seconds and nanoseconds: 2,500,000
  // us gives sec 2 and nsec 500,000,000.
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  RTC::Time stamp;
  stamp.sec = static_cast<CORBA::ULong>(us / 1000000);
  stamp.nsec = static_cast<CORBA::ULong>((us % 1000000) * 1000);
  return stamp;
}

cv::Mat pixels(const PXT::Image& image) {
  // The matrix wraps the image's buffer without copying it, so it is only usable while the frame
  // that owns the pixels lives; rowBytes carries any row padding.
  return cv::Mat(image.height, image.width, CV_8UC3, image.data,
                 static_cast<size_t>(image.rowBytes));
}

void fillSample(RTC::TimedOctetSeq& sample, const cv::Mat& image, const RTC::Time& stamp) {
  // The sample is packed at width x 3 bytes a row, while the source rows may be padded, so rows
  // are copied one at a time: 640x480 gives 1920-byte rows and 921,600 bytes.
  const size_t row = static_cast<size_t>(image.cols) * 3;
  sample.tm = stamp;
  sample.data.length(static_cast<CORBA::ULong>(row * image.rows));
  for (int y = 0; y < image.rows; ++y) {
    std::memcpy(sample.data.get_buffer() + row * y, image.ptr(y), row);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CORBA::Boolean CameraInfoSVC::getIntrinsicParameter(CameraInfoService::IntrinsicParameter param) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets zeros with false when no calibration was loaded.
  for (int i = 0; i < 6; ++i) param[i] = intrinsic_[i];
  return valid_;
}

CORBA::Boolean CameraInfoSVC::getDistortionParameter(CameraInfoService::DistortionParameter param) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < 5; ++i) param[i] = distortion_[i];
  return valid_;
}

void CameraInfoSVC::set(const double* intrinsic, const double* distortion, bool valid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Exactly six and five doubles are read, so callers must pass arrays at least that long.
  std::copy(intrinsic, intrinsic + 6, intrinsic_);
  std::copy(distortion, distortion + 5, distortion_);
  valid_ = valid;
}

void ImageInfoSVC::set(int width, int height, int format) {
  // The sizes are narrowed to the service's short type.
  width_ = static_cast<CORBA::Short>(width);
  height_ = static_cast<CORBA::Short>(height);
  format_ = static_cast<CORBA::Short>(format);
}

CORBA::Boolean StereoInfoSVC::getExtrinsicParameterBC(
    StereoCameraInfoService::ExtrinsicParameter param) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Identity rotation on the diagonal elements 0, 5 and 10; every other element is zero except the
  // baseline at 7.
  for (int i = 0; i < 12; ++i) param[i] = 0.0;
  param[0] = param[5] = param[10] = 1.0;
  param[7] = baseline_;
  return valid_;
}

void StereoInfoSVC::set(double baseline, bool valid) {
  std::lock_guard<std::mutex> lock(mutex_);
  baseline_ = baseline;
  valid_ = valid;
}

// ---------------------------------------------------------------------------------------------

bool readCalibration(const std::string& path, Calibration& calibration, std::string& error,
                     bool rectify) {
  // Starts from defaults, so nothing of an earlier read survives into this one.
  calibration = Calibration();
  for (int i = 0; i < 2; ++i) {
    Camera camera;
    std::string bad;
    // Index 0 reads the left section and index 1 the right one.
    if (!readRigCamera(path, i == 1, &camera, &bad)) {
      error = !bad.empty() ? bad
                           : "cannot read section " + std::string(rigCameraSection(i == 1)) +
                                 " of '" + path + "'";
      return false;
    }
    calibration.width[i] = camera.width;
    calibration.height[i] = camera.height;
    // The first two rows of the camera matrix in row order.
    const double intrinsic[6] = {camera.fc[0], camera.skew,  camera.cc[0],
                                 0.0,          camera.fc[1], camera.cc[1]};
    std::copy(intrinsic, intrinsic + 6, calibration.intrinsic[i]);
    std::copy(camera.distortion, camera.distortion + 5, calibration.distortion[i]);
  }
  calibration.cameras = true;
  double baseline = 0.0;
  bool present = false;
  std::string bad;
  // A missing baseline is not an error and leaves hasBaseline false; a baseline that is present
  // but comes with a message fails the whole file.
  if (readRigBaseline(path, &baseline, &present, &bad) && present) {
    if (!bad.empty()) {
      error = bad;
      return false;
    }
    calibration.baseline = baseline;
    calibration.hasBaseline = true;
  }

  bool raw = false;
  if (!stereorig::readStereoRig(path, calibration.rig, raw, error)) {
    // A rig that is not meant to be rectified needs no more than the sections above.
    if (!raw) return true;
    // A raw calibration that is there but cannot be read fails the file, and the camera sections
    // already read are dropped with it.
    calibration = Calibration();
    return false;
  }
  if (!raw) return true;
  // The services keep the section cameras, which the rectified frames match.
  if (rectify) {
    calibration.rectifying = true;
    return true;
  }
  // The cameras as they capture: the raw calibration.
  const stereorig::StereoRig& rig = calibration.rig;
  for (int i = 0; i < 2; ++i) {
    const cv::Matx33d& K = rig.cameraMatrix[i];
    const double intrinsic[6] = {K(0, 0), K(0, 1), K(0, 2), 0.0, K(1, 1), K(1, 2)};
    std::copy(intrinsic, intrinsic + 6, calibration.intrinsic[i]);
    std::copy(rig.distortion[i].val, rig.distortion[i].val + 5, calibration.distortion[i]);
    calibration.width[i] = rig.rawSize.width;
    calibration.height[i] = rig.rawSize.height;
  }
  // The baseline is the length of the rig's translation, in its units: (-0.12, 0.001, 0) gives
  // about 0.12.
  calibration.baseline = cv::norm(rig.translation);
  calibration.hasBaseline = true;
  return true;
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------

StereoCamera::StereoCamera(RTC::Manager* manager)
    : RTC::DataFlowComponentBase(manager),
      leftOut("ImageData", leftSample, 8),
      rightOut("ImageData2", rightSample, 8),
      camInfoPort("CamInfo"),
      camInfo2Port("CamInfo2"),
      stereoInfoPort("StereoInfo") {
  registerOutPort("ImageData", leftOut);
  registerOutPort("ImageData2", rightOut);
  // The second port's providers take instance names ending in "2" but the same type names as the
  // first port's.
  camInfoPort.registerProvider("CameraInfoService", "CameraInfoService", leftCamera);
  camInfoPort.registerProvider("ImageInfoService", "ImageInfoService", leftImageInfo);
  camInfo2Port.registerProvider("CameraInfoService2", "CameraInfoService", rightCamera);
  camInfo2Port.registerProvider("ImageInfoService2", "ImageInfoService", rightImageInfo);
  stereoInfoPort.registerProvider("StereoInfoService", "StereoCameraInfoService", stereoInfo);
  registerPort(camInfoPort);
  registerPort(camInfo2Port);
  registerPort(stereoInfoPort);
}

StereoCamera::~StereoCamera() = default;

RTC::ReturnCode_t StereoCamera::onInitialize() {
  // The string parameters keep only their first word; rate uses the default converter.
  bindParameter("sequence", sequence, "", toWord);
  bindParameter("video", video, "", toWord);
  bindParameter("device", device, "", toWord);
  bindParameter("calibration", calibration, "", toWord);
  bindParameter("loop", loop, "on", toWord);
  bindParameter("rectify", rectify, "on", toWord);
  bindParameter("rate", rate, "0");
  // Loading here lets the services answer before activation; a failed load still returns RTC_OK,
  // so only activation fails for want of a source.
  load();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t StereoCamera::onFinalize() {
  source_.reset();  // a device's capture thread ends here
  return RTC::RTC_OK;
}

std::string StereoCamera::sourceParameters() const {
  // Loop and rate are not part of the key, so changing them does not reopen the source or reload
  // the calibration.
  return "sequence=" + sequence + "\nvideo=" + video + "\ndevice=" + device +
         "\ncalibration=" + calibration + "\nrectify=" + rectify;
}

void StereoCamera::loadCalibration() {
  calibrated_ = false;
  calibration_ = Calibration();
  std::string error;
  // Any rectify value other than "off" counts as on.
  if (!calibration.empty() && readCalibration(calibration, calibration_, error, rectify != "off")) {
    calibrated_ = true;
    const stereorig::StereoRig& rig = calibration_.rig;
    // A rectifier that cannot be set up drops the whole calibration.
    if (calibration_.rectifying && !rectifier_.setUp(rig, error)) calibrated_ = false;
  }
  if (!calibrated_) {
    // The same six zeros also serve as the distortion, of which five are read.
    const double zeros[6] = {0, 0, 0, 0, 0, 0};
    leftCamera.set(zeros, zeros, false);
    rightCamera.set(zeros, zeros, false);
    stereoInfo.set(0.0, false);
    // Neither load nor onExecute rectifies without a calibration.
    calibration_.rectifying = false;
    report("no calibration: " + (calibration.empty() ? std::string("none given") : error));
    return;
  }
  leftCamera.set(calibration_.intrinsic[0], calibration_.distortion[0], true);
  rightCamera.set(calibration_.intrinsic[1], calibration_.distortion[1], true);
  stereoInfo.set(calibration_.baseline, calibration_.hasBaseline);
  report("calibration from " + calibration + " (baseline " +
         (calibration_.hasBaseline ? std::to_string(calibration_.baseline) : std::string("none")) +
         ")");
  const stereorig::StereoRig& rig = calibration_.rig;
  if (calibration_.rectifying) {
    report("rectifying " + std::to_string(rig.rawSize.width) + "x" +
           std::to_string(rig.rawSize.height) + " frames into the calibration's cameras (" +
           std::to_string(rig.rectifiedSize.width) + "x" +
           std::to_string(rig.rectifiedSize.height) + ")");
  } else if (rig.rawSize.width > 0) {
    // A positive raw width means a raw calibration was read while rectify is off.
    report("rectify is off: frames go out as captured, the services serve the raw cameras");
  }
}

bool StereoCamera::load() {
  const std::string parameters = sourceParameters();
  // Unchanged parameters keep the open source and return the earlier result, so activation right
  // after initialisation does not reopen the devices.
  if (loaded_ && parameters == loadedParameters_) return sourceOpen_;
  loaded_ = true;
  loadedParameters_ = parameters;
  // The old source goes first, so any failure below leaves no source and sourceOpen_ false.
  source_.reset();
  sourceOpen_ = false;
  sizeReported_ = false;
  loadCalibration();

  // Each non-empty parameter counts one, so exactly one source must be named.
  const int given = !sequence.empty() + !video.empty() + !device.empty();
  if (given != 1) {
    report(given == 0 ? "no frames: set one of sequence, video or device"
                      : "set only one of sequence, video and device");
    return false;
  }
  const stereorig::StereoRig& rig = calibration_.rig;
  if (!sequence.empty()) {
    source_ = std::make_unique<FileSequenceSource>(sequence);
  } else if (!video.empty()) {
    source_ = std::make_unique<VideoFileSource>(commaList(video));
  } else {
    // The devices are asked for the size the calibration was made for.
    cv::Size request;
    // An uncalibrated run leaves the request at an empty size.
    if (calibration_.rectifying) {
      request = rig.rawSize;
    } else if (calibrated_) {
      request = cv::Size(calibration_.width[0], calibration_.height[0]);
    }
    auto devices = std::make_unique<DeviceSource>(commaList(device), request);
    // The devices report through the same line-at-a-time function, also from their capture thread.
    devices->report = report;
    source_ = std::move(devices);
  }
  std::string error;
  if (!source_->open(error)) {
    report(error);
    source_.reset();
    return false;
  }
  cv::Size left(source_->width(false), source_->height(false));
  cv::Size right(source_->width(true), source_->height(true));
  if (calibration_.rectifying) {
    // Live sources are not checked here; their frames are checked one by one in onExecute.
    if (!source_->live() && (left != rig.rawSize || right != rig.rawSize)) {
      report(source_->describe() + ": frames of " + std::to_string(left.width) + "x" +
             std::to_string(left.height) + ", the calibration is for " +
             std::to_string(rig.rawSize.width) + "x" + std::to_string(rig.rawSize.height));
      source_.reset();
      return false;
    }
    // The image services announce the rectified size, since that is what goes out.
    left = right = rig.rectifiedSize;
  } else if (calibrated_ && !source_->live()) {
    // Each camera is served with the calibration of its section: frames of another size would
    // be searched with intrinsics made for other pictures.
    const cv::Size sizes[2] = {left, right};
    for (int k = 0; k < 2; ++k) {
      const cv::Size calibrated(calibration_.width[k], calibration_.height[k]);
      if (sizes[k] != calibrated) {
        report(source_->describe() + ": " + (k == 0 ? "left" : "right") + " frames of " +
               std::to_string(sizes[k].width) + "x" + std::to_string(sizes[k].height) +
               ", the calibration's " + (k == 0 ? "left" : "right") + " camera is for " +
               std::to_string(calibrated.width) + "x" + std::to_string(calibrated.height));
        source_.reset();
        return false;
      }
    }
  }
  sourceOpen_ = true;
  leftImageInfo.set(left.width, left.height, PXT::PIXEL_RGB);
  rightImageInfo.set(right.width, right.height, PXT::PIXEL_RGB);
  std::ostringstream what;
  // A length of 0 leaves the count out of the line.
  if (source_->length() > 0) what << source_->length() << " frame pairs of ";
  // The reported size is the source's, before any rectification.
  what << source_->width(false) << "x" << source_->height(false) << " from " << source_->describe();
  report(what.str());
  return true;
}

RTC::ReturnCode_t StereoCamera::onActivated(RTC::UniqueId) {
  if (!load()) return RTC::RTC_ERROR;
  // Each activation plays from the start; the zero nextDue_ makes the first pair due at once.
  source_->restart();
  finished = false;
  skippedInPass_ = 0;
  sentInPass_ = false;
  nextDue_ = std::chrono::steady_clock::time_point();
  return RTC::RTC_OK;
}

RTC::ReturnCode_t StereoCamera::onExecute(RTC::UniqueId) {
  if (!sourceOpen_ || finished) return RTC::RTC_OK;
  const auto now = std::chrono::steady_clock::now();
  // Pairs go out on a grid of 1/rate: a cycle a little early for its pair (the periods' jitter;
  // up to half a period of the execution context) sends it, so that a rate equal to the
  // context's is kept rather than halved, and a late one does not shift the pairs after it.
  using Seconds = std::chrono::duration<double>;
  RTC::PeriodicExecutionContext* ec = getExecutionContext();
  // With a 30 Hz context the slack is about 16.7 ms; without a periodic context it is zero.
  const auto slack = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      Seconds(ec != nullptr ? 0.5 / ec->getRate() : 0.0));
  // A rate of 0 turns pacing off.
  if (rate > 0 && now + slack < nextDue_) return RTC::RTC_OK;
  // The gate is asked before reading, so a held-back pair is not consumed.
  if (gate && !gate()) return RTC::RTC_OK;
  // Unreadable pairs are passed over; a whole pass of them ends the play. A cycle spends at
  // most a moment on them and goes on with the rest in the next one, so that the execution
  // thread stays free to stop; the first few of a pass are named, the others counted at its end.
  StereoFrame frame;
  bool sent = false;
  const auto skipUntil = now + std::chrono::milliseconds(200);
  // Up to length + 1 tries: a whole pass of skips plus its end; with a length of 0 the loop makes
  // a single try.
  for (size_t tries = 0; !sent && tries <= source_->length(); ++tries) {
    std::string error;
    const FrameSource::Next next = source_->next(frame, error);
    if (next == FrameSource::Next::Skipped) {
      // The post-increment names the first kNamedSkips (three) skips of a pass and only counts the
      // rest.
      if (skippedInPass_++ < kNamedSkips) report(error + ", skipped");
      // The skip count carries over, so the next cycle goes on with the same pass.
      if (std::chrono::steady_clock::now() > skipUntil) return RTC::RTC_OK;
      continue;
    }
    if (next == FrameSource::Next::Waiting) return RTC::RTC_OK;
    if (next == FrameSource::Next::End) {
      if (!error.empty()) report(error);
      // Taken before endPass clears sentInPass_.
      const bool empty = !sentInPass_;
      endPass();
      // A pass without a frame ends the play: another would be the same.
      if (loop != "on" || empty) {
        finished = true;
        return RTC::RTC_OK;
      }
      // The restart stays in this cycle, and its tries count toward the same limit.
      source_->restart();
      continue;
    }
    sent = true;
  }
  if (!sent) return RTC::RTC_OK;
  sentInPass_ = true;

  cv::Mat left = pixels(frame.left), right;
  // A line without a right image leaves right empty.
  if (frame.right.data != nullptr) right = pixels(frame.right);
  if (calibration_.rectifying) {
    const cv::Size raw = rectifier_.rawSize();
    // Size check for frames of live sources, which load could not check.
    if (left.size() != raw || (!right.empty() && right.size() != raw)) {
      // A device that delivers another size than it was asked for.
      if (!sizeReported_) {
        report(source_->describe() + " delivers " + std::to_string(left.cols) + "x" +
               std::to_string(left.rows) + " frames, the calibration is for " +
               std::to_string(raw.width) + "x" + std::to_string(raw.height) +
               "; they are not sent");
      }
      // The mismatch is reported once per load, but every such frame is dropped.
      sizeReported_ = true;
      return RTC::RTC_OK;
    }
    cv::Mat rectified;
    rectifier_.apply(0, left, rectified);
    left = rectified;
    if (!right.empty()) {
      cv::Mat r;
      rectifier_.apply(1, right, r);
      right = r;
    }
  }
  if (rate > 0) {
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(1.0 / rate));
    // One step along the grid unless more than a period late, then a new grid from now: at 10
    // pairs a second, due 1.000 s and sent at 1.010 s gives 1.100 s, sent at 1.250 s gives 1.350
    // s.
    nextDue_ = now - nextDue_ > period ? now + period : nextDue_ + period;
  }
  // Both samples carry the capture time, not the send time.
  const RTC::Time stamp = stampOf(frame.captured);
  // The right frame first: a reader that sees the new left frame finds its partner waiting.
  // Each connection delivers from a thread of its own, so the left frame waits for the right
  // one's delivery (half a period at most, so that a stalled reader does not slow the camera).
  // A line without a right image sends the left one alone.
  if (!right.empty()) {
    fillSample(rightSample, right, stamp);
    rightOut.write();
    rightOut.waitDelivered(0.5 / getExecutionContext()->getRate());
  }
  fillSample(leftSample, left, stamp);
  leftOut.write();
  // Counts pairs, one for each left write.
  ++framesSent;
  if (onFrameSent) onFrameSent(frame.index, stamp);
  // Without loop, the last pair ends the play at once instead of on the next cycle's End; live
  // sources never end this way.
  if (!source_->live() && frame.lastOfPass && loop != "on") {
    endPass();
    finished = true;
  }
  return RTC::RTC_OK;
}

void StereoCamera::endPass() {
  // With five skipped this reports "2 more pairs of this pass skipped (5 in all)".
  if (skippedInPass_ > kNamedSkips) {
    report(std::to_string(skippedInPass_ - kNamedSkips) + " more pairs of this pass skipped (" +
           std::to_string(skippedInPass_) + " in all)");
  }
  skippedInPass_ = 0;
  sentInPass_ = false;
}

RTC::RtcBase* createStereoCamera(RTC::Manager* manager) { return new StereoCamera(manager); }

void deleteStereoCamera(RTC::RtcBase* component) { delete component; }

void StereoCameraInit(RTC::Manager* manager) {
  // The spec array's key-value pairs, ended by the empty string, become the factory's profile.
  RTC::Properties profile(stereo_camera_spec);
  manager->registerFactory(profile, createStereoCamera, deleteStereoCamera);
}

}  // namespace stereocam
