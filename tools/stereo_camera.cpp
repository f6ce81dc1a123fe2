/*
 * A data-flow component that plays a stored sequence of stereo image pairs on two TimedOctetSeq
 * out-ports and answers camera, image and stereo information on three service ports. readSequence
 * turns a directory or a list file into path pairs, and readCalibration fills the values the
 * services hand out. FileSequenceSource loads the next pair on a background task and checks every
 * pair against the size of the first readable one. StereoCamera::load re-reads the calibration and
 * the sequence only when their parameters changed; onActivated restarts play, and onExecute sends
 * one pair per cycle, right frame before left, both with the same wall-clock stamp.
 */
#include "tools/stereo_camera.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/config.h"
#include "camera/camera.h"
#include "image/image_file.h"
#include "tools/frame_list.h"

namespace stereocam {

// clang-format off
const char* const stereo_camera_spec[] = {
    "implementation_id", "StereoCamera",
    "type_name", "StereoCamera",
    "description", "Stereo image sequence player with camera information services",
    "version", "0.4.0",
    "vendor", "Korvane",
    "category", "Camera",
    "activity_type", "PERIODIC",
    "kind", "DataFlowComponent",
    "max_instance", "1",
    "language", "C++",
    "lang_type", "compile",
    "exec_cxt.periodic.rate", "1.0",
    "conf.default.sequence", "",
    "conf.default.calibration", "",
    "conf.default.loop", "on",
    ""};
// clang-format on

namespace {

// The converter of string parameters: the first word, or empty for an empty text (so that an
// empty default binds).
bool toWord(std::string& value, const char* text) {
  if (text == nullptr) return false;
  // Only the first word is kept: "  left.lst more" binds as "left.lst".
  std::istringstream in(text);
  std::string word;
  in >> word;
  value = word;
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, and any stat failure counts as not a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "lists/a.lst" gives "lists", "a.lst" gives ".", and "/a.lst" gives "" (which resolve then
  // turns into "/name").
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A list names its files as vistrel-find reads them, relative to the working directory; a name
// that is not found there is tried beside the list file.
std::string resolve(const std::string& dir, const std::string& name) {
  // An empty name is passed through unchanged, so an empty right name still marks a line that has
  // only a left image.
  if (name.empty() || name[0] == '/') return name;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) return name;
  return dir + "/" + name;
}

bool isImageName(const std::string& name) {
  static const char* const exts[] = {".png", ".PNG", ".jpg", ".JPG", ".jpeg", ".bmp", ".BMP"};
  for (const char* ext : exts) {
    size_t n = std::strlen(ext);
    // The suffix test is case-sensitive and needs a longer name: ".png" alone is not an image.
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

RTC::Time wallClock() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  RTC::Time t;
  t.sec = static_cast<CORBA::ULong>(us / 1000000);
  // The clock is read in microseconds, so nsec is always a multiple of 1000.
  t.nsec = static_cast<CORBA::ULong>((us % 1000000) * 1000);
  return t;
}

void fillSample(RTC::TimedOctetSeq& sample, const PXT::Image& image, const RTC::Time& stamp) {
  // Three octets per pixel are copied: a 640×480 image gives 921600 octets.
  const size_t bytes = static_cast<size_t>(image.width) * image.height * 3;
  sample.tm = stamp;
  sample.data.length(static_cast<CORBA::ULong>(bytes));
  std::memcpy(sample.data.get_buffer(), image.data, bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CORBA::Boolean CameraInfoSVC::getIntrinsicParameter(CameraInfoService::IntrinsicParameter param) {
  // The lock keeps readers from seeing half of an update while load calls set. valid_ is false
  // when no calibration was read, and the values are then zeros.
  std::lock_guard<std::mutex> lock(mutex_);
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
  // Exactly six and five values are copied, so callers must pass arrays at least that long.
  std::copy(intrinsic, intrinsic + 6, intrinsic_);
  std::copy(distortion, distortion + 5, distortion_);
  valid_ = valid;
}

void ImageInfoSVC::set(int width, int height, int format) {
  width_ = static_cast<CORBA::Short>(width);
  height_ = static_cast<CORBA::Short>(height);
  format_ = static_cast<CORBA::Short>(format);
}

CORBA::Boolean StereoInfoSVC::getExtrinsicParameterBC(
    StereoCameraInfoService::ExtrinsicParameter param) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read as a row-major 3×4 matrix: an identity rotation with the baseline at index 7, i.e. row 1,
  // column 3.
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

bool readSequence(const std::string& path, std::vector<FramePair>& pairs, std::string& error) {
  // pairs is cleared first, so every failure leaves it empty.
  pairs.clear();
  if (path.empty()) {
    error = "no sequence given";
    return false;
  }
  // In a directory, a file is a left image if it has "left" in its name (its partner has the first
  // "left" changed to "right") or ends in "_L." (changed to "_R."). Names are sorted, so the pairs
  // come out in name order.
  if (isDirectory(path)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      error = "cannot open directory '" + path + "'";
      return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!isImageName(name)) continue;
      std::string partner;
      size_t at = name.find("left");
      if (at != std::string::npos) {
        partner = name.substr(0, at) + "right" + name.substr(at + 4);
      } else if ((at = name.rfind("_L.")) != std::string::npos) {
        partner = name.substr(0, at) + "_R." + name.substr(at + 3);
      } else {
        continue;
      }
      // A left image without a partner file is passed over without notice.
      if (std::find(names.begin(), names.end(), partner) == names.end()) continue;
      pairs.push_back({path + "/" + name, path + "/" + partner});
    }
    if (pairs.empty()) error = "no left/right image pairs in '" + path + "'";
    return !pairs.empty();
  }
  std::vector<framelist::FramePaths> frames;
  // Any other path is read as a frame list, whose names are resolved against the list's own
  // directory.
  if (!framelist::readFrameList(path, frames, error)) return false;
  const std::string dir = directoryOf(path);
  for (const framelist::FramePaths& f : frames)
    pairs.push_back({resolve(dir, f.left), f.right.empty() ? f.right : resolve(dir, f.right)});
  return true;
}

bool readCalibration(const std::string& path, Calibration& calibration, std::string& error) {
  // Reset first, so a failure leaves no values from an earlier call.
  calibration = Calibration();
  const char* const sections[2] = {"StereoCameraLeft", "StereoCameraRight"};
  for (int i = 0; i < 2; ++i) {
    Camera camera;
    std::string bad;
    if (!camera.readCameraConfigFile(path.c_str(), sections[i], true, false, false, &bad)) {
      error = !bad.empty()
                  ? bad
                  : "cannot read section " + std::string(sections[i]) + " of '" + path + "'";
      return false;
    }
    calibration.width[i] = camera.width;
    calibration.height[i] = camera.height;
    // Laid out as a row-major 2×3 matrix: [fx skew cx; 0 fy cy].
    const double intrinsic[6] = {camera.fc[0], camera.skew,  camera.cc[0],
                                 0.0,          camera.fc[1], camera.cc[1]};
    std::copy(intrinsic, intrinsic + 6, calibration.intrinsic[i]);
    std::copy(camera.distortion, camera.distortion + 5, calibration.distortion[i]);
  }
  // cameras is set once both sections have been read; the baseline is optional.
  calibration.cameras = true;
  Config config;
  double baseline = 0.0;
  config.addVariable("StereoCamera", "CameraStereoBaseline", Config::Double, &baseline);
  // The baseline counts only when the key is set. checkBaseline returns empty for an accepted
  // value; any reason it gives fails the whole read.
  if (config.process(path.c_str(), "StereoCamera", false, false) &&
      config.isSet("StereoCamera", "CameraStereoBaseline")) {
    const std::string bad = checkBaseline(baseline);
    if (!bad.empty()) {
      error = path + ": [StereoCamera] CameraStereoBaseline: " + bad;
      return false;
    }
    calibration.baseline = baseline;
    calibration.hasBaseline = true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

FileSequenceSource::~FileSequenceSource() {
  // Waiting here keeps a background load from running on after the source is gone.
  if (ahead_.valid()) ahead_.wait();
}

// Runs on the background task and uses only its arguments. The frame is dropped when either image
// fails to load, and the error names that file.
FileSequenceSource::Loaded FileSequenceSource::load(const FramePair& pair, size_t index) {
  Loaded loaded;
  loaded.frame = std::make_unique<StereoFrame>();
  loaded.frame->index = index;
  std::string reason;
  if (PXT::loadImage(pair.left.c_str(), &loaded.frame->left, PXT::PIXEL_UNKNOWN, &reason) ==
      nullptr) {
    loaded.error = pair.left + ": " + reason;
  } else if (!pair.right.empty() && PXT::loadImage(pair.right.c_str(), &loaded.frame->right,
                                                   PXT::PIXEL_UNKNOWN, &reason) == nullptr) {
    loaded.error = pair.right + ": " + reason;
  }
  if (!loaded.error.empty()) loaded.frame.reset();
  return loaded;
}

void FileSequenceSource::readAhead() {
  // Past the last pair no task is started, so ahead_ stays invalid and next reports End.
  if (next_ < pairs_.size())
    ahead_ = std::async(std::launch::async, &FileSequenceSource::load, pairs_[next_], next_);
}

bool FileSequenceSource::open(std::string& error) {
  // Any running load must finish before pairs_ is replaced.
  if (ahead_.valid()) ahead_.wait();
  if (!readSequence(path_, pairs_, error)) return false;
  // The first pair that reads sets the format the services announce.
  for (size_t i = 0; i < pairs_.size(); ++i) {
    Loaded first = load(pairs_[i], i);
    if (!first.frame) {
      std::cout << "[camera] cannot read " << first.error << ", skipped" << std::endl;
      continue;
    }
    leftWidth_ = first.frame->left.width;
    leftHeight_ = first.frame->left.height;
    // A pair with no right image makes the source mono, and the right size then copies the left
    // one.
    stereo_ = first.frame->right.data != nullptr;
    const PXT::Image& right = stereo_ ? first.frame->right : first.frame->left;
    rightWidth_ = right.width;
    rightHeight_ = right.height;
    // restart starts loading pair 0 again, so the first readable pair is loaded twice.
    restart();
    return true;
  }
  error = "no readable frames in " + path_;
  return false;
}

void FileSequenceSource::restart() {
  if (ahead_.valid()) ahead_.wait();
  next_ = 0;
  readAhead();
}

FrameSource::Next FileSequenceSource::next(StereoFrame& frame, std::string& error) {
  // The future is invalid after get() unless readAhead made a new one, so an invalid future means
  // the last pair has been taken.
  if (!ahead_.valid()) return Next::End;
  Loaded loaded = ahead_.get();
  ++next_;
  // The next pair starts loading before this one is checked, so the load overlaps the caller's use
  // of this frame.
  readAhead();
  if (!loaded.frame) {
    error = "cannot read " + loaded.error;
    return Next::Skipped;
  }
  // Every pair must have the format the services announce: that of the first pair.
  const StereoFrame& f = *loaded.frame;
  const bool stereo = f.right.data != nullptr;
  const PXT::Image& right = stereo ? f.right : f.left;
  if (f.left.width != leftWidth_ || f.left.height != leftHeight_ ||
      (stereo && (right.width != rightWidth_ || right.height != rightHeight_))) {
    error = pairs_[f.index].left + " differs in size from the first pair";
    return Next::Skipped;
  }
  // Swapping hands over the pixel buffers without copying; the caller's old buffers are freed
  // along with loaded.
  PXT::swap(frame.left, loaded.frame->left);
  PXT::swap(frame.right, loaded.frame->right);
  frame.index = f.index;
  return Next::Frame;
}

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
  // Both camera-info ports offer the same interface types, under different service names for the
  // left and the right camera.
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
  // The parameters are bound before load so that it sees their values. A failed load still lets
  // initialisation succeed, and onActivated tries again.
  bindParameter("sequence", sequence, "", toWord);
  bindParameter("calibration", calibration, "", toWord);
  bindParameter("loop", loop, "on", toWord);
  load();
  return RTC::RTC_OK;
}

bool StereoCamera::load() {
  // The calibration is read on the first call and again only when its parameter has changed;
  // otherwise the services keep their values.
  if (!loaded_ || calibration != loadedCalibration_) {
    loadedCalibration_ = calibration;
    Calibration cal;
    std::string error;
    if (!calibration.empty() && readCalibration(calibration, cal, error)) {
      leftCamera.set(cal.intrinsic[0], cal.distortion[0], true);
      rightCamera.set(cal.intrinsic[1], cal.distortion[1], true);
      stereoInfo.set(cal.baseline, cal.hasBaseline);
      std::cout << "[camera] calibration from " << calibration << " (baseline "
                << (cal.hasBaseline ? std::to_string(cal.baseline) : std::string("none")) << ")"
                << std::endl;
    } else {
      // The zeros serve as both intrinsics and distortion (set copies only five of them for
      // distortion), marked invalid.
      const double zeros[6] = {0, 0, 0, 0, 0, 0};
      leftCamera.set(zeros, zeros, false);
      rightCamera.set(zeros, zeros, false);
      stereoInfo.set(0.0, false);
      std::cout << "[camera] no calibration: " << (calibration.empty() ? "none given" : error)
                << std::endl;
    }
  }
  // With an unchanged sequence, the earlier outcome is returned, so a failed sequence is not
  // retried until its parameter changes.
  if (loaded_ && sequence == loadedSequence_) return sourceOpen_;
  loaded_ = true;
  loadedSequence_ = sequence;
  sourceOpen_ = false;
  // Replacing source_ destroys the old source, which first waits for its own background load.
  source_ = std::make_unique<FileSequenceSource>(sequence);
  std::string error;
  if (!source_->open(error)) {
    std::cout << "[camera] " << error << std::endl;
    return false;
  }
  sourceOpen_ = true;
  leftImageInfo.set(source_->width(false), source_->height(false), PXT::PIXEL_RGB);
  rightImageInfo.set(source_->width(true), source_->height(true), PXT::PIXEL_RGB);
  std::cout << "[camera] " << source_->length() << " frame pairs of " << source_->width(false)
            << "x" << source_->height(false) << " from " << sequence << std::endl;
  return true;
}

RTC::ReturnCode_t StereoCamera::onActivated(RTC::UniqueId) {
  // load picks up parameter changes made while the component was inactive; every activation plays
  // from the first pair again.
  if (!load()) return RTC::RTC_ERROR;
  source_->restart();
  finished = false;
  return RTC::RTC_OK;
}

RTC::ReturnCode_t StereoCamera::onExecute(RTC::UniqueId) {
  if (!sourceOpen_ || finished) return RTC::RTC_OK;
  // gate is optional; when it is set and returns false, the cycle sends nothing.
  if (gate && !gate()) return RTC::RTC_OK;
  // Unreadable pairs are passed over; a whole pass of them ends the play.
  StereoFrame frame;
  bool sent = false;
  bool restarted = false;
  // Up to length()+1 calls to next. With 4 unreadable pairs, 4 calls skip and the fifth gets End;
  // play restarts, the loop ends with nothing sent, and play is finished.
  for (size_t tries = 0; !sent && tries <= source_->length(); ++tries) {
    std::string error;
    const FrameSource::Next next = source_->next(frame, error);
    if (next == FrameSource::Next::Skipped) {
      std::cout << "[camera] " << error << ", skipped" << std::endl;
      continue;
    }
    if (next == FrameSource::Next::End) {
      // With looping off, or on a second End within one cycle, play finishes.
      if (loop != "on" || restarted) {
        finished = true;
        return RTC::RTC_OK;
      }
      source_->restart();
      restarted = true;
      continue;
    }
    sent = true;
  }
  if (!sent) {
    finished = true;
    return RTC::RTC_OK;
  }
  // Both frames carry this one stamp, so a reader can pair them by it.
  const RTC::Time stamp = wallClock();
  // The right frame first: a reader that sees the new left frame finds its partner waiting.
  // Each connection delivers from a thread of its own, so the left frame waits for the right
  // one's delivery (half a period at most, so that a stalled reader does not slow the camera).
  // A line without a right image sends the left one alone.
  if (frame.right.data != nullptr) {
    fillSample(rightSample, frame.right, stamp);
    rightOut.write();
    // At the default rate of 1.0, the wait is at most 0.5 s.
    rightOut.waitDelivered(0.5 / getExecutionContext()->getRate());
  }
  fillSample(leftSample, frame.left, stamp);
  leftOut.write();
  ++framesSent;
  if (onFrameSent) onFrameSent(frame.index, stamp);
  // With looping off, play is marked finished after the last pair is sent: with 4 pairs, index 3
  // gives 4 >= 4.
  if (frame.index + 1 >= source_->length() && loop != "on") finished = true;
  return RTC::RTC_OK;
}

RTC::RtcBase* createStereoCamera(RTC::Manager* manager) { return new StereoCamera(manager); }

// The component is deleted through its base pointer, as the manager hands it back.
void deleteStereoCamera(RTC::RtcBase* component) { delete component; }

void StereoCameraInit(RTC::Manager* manager) {
  // The profile is read from the spec table, which ends with an empty string.
  RTC::Properties profile(stereo_camera_spec);
  manager->registerFactory(profile, createStereoCamera, deleteStereoCamera);
}

}  // namespace stereocam
