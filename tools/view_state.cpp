/*
 * Holds what the viewer shows as JSON: the newest image (JPEG bytes kept apart from its
 * description), pose and quality record, the refusals by port, and per-stream arrival times for
 * rates. Setters do their conversion or encoding first, then take mutex_ to replace the stored
 * value and record the arrival on the steady clock. state() and image() take the same lock to
 * read. Images get rising sequence numbers and only the last kImagesKept stay, so image(seq)
 * answers null once a number has aged out. setClocks swaps both clocks, for tests.
 */
#include "tools/view_state.h"

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "rtm/data_types/pose3d.h"
#include "rtm/data_types/sample_json.h"

namespace tools {

namespace {

// Whole and fractional seconds combined, e.g. sec 10 and nsec 500000000 give 10.5.
double seconds(const RTC::Time& tm) { return tm.sec + tm.nsec * 1e-9; }

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The pose as the page shows it: position, distance, angles and rotation.
nlohmann::json poseJson(const char* source, const RTC::Time& tm, const double R[9],
                        const double T[3], const RTC::Orientation3D& o) {
  nlohmann::json rotation = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) rotation.push_back(R[i]);
  return {{"source", source}, {"tm", stddata::timeJson(tm)},
          {"x", T[0]},        {"y", T[1]},
          {"z", T[2]},        {"distance", std::sqrt(T[0] * T[0] + T[1] * T[1] + T[2] * T[2])},
          {"roll", o.r},      {"pitch", o.p},
          {"yaw", o.y},       {"R", rotation}};
}

}  // namespace

void ViewState::setClocks(std::function<Clock::time_point()> steady,
                          std::function<double()> wallSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  steady_ = std::move(steady);
  wall_ = std::move(wallSeconds);
}

// Pruning from the front assumes arrivals come in nondecreasing time, so the front is the oldest:
// with a 5 s window and arrivals at 0, 2 and 6, the one at 0 goes (6 - 0 > 5) and 2 stays.
void ViewState::arrived(Stream& stream, Clock::time_point t) {
  ++stream.count;
  stream.arrivals.push_back(t);
  const auto window = std::chrono::duration<double>(kRateWindow);
  while (!stream.arrivals.empty() && t - stream.arrivals.front() > window)
    stream.arrivals.pop_front();
}

// Arrivals are pruned only when a new one comes, so the window is applied again against the read
// time t. With arrivals at 1, 2 and 3 s and t = 4, n = 3 and the span is 2, giving 1.0 per second;
// at t = 9 none is in the window and the rate is 0.
double ViewState::rate(const Stream& stream, Clock::time_point t) const {
  // Arrivals in the window before now; a stream that stopped has no rate.
  size_t n = 0;
  Clock::time_point first{};
  for (const auto& a : stream.arrivals) {
    if (std::chrono::duration<double>(t - a).count() > kRateWindow) continue;
    if (n++ == 0) first = a;
  }
  if (n < 2) return 0.0;
  const double span = std::chrono::duration<double>(stream.arrivals.back() - first).count();
  return span > 0 ? (n - 1) / span : 0.0;
}

// A zero stamp means unstamped. Otherwise the age is wall time minus stamp, e.g. 100.25 - 100.0 =
// 0.25 s, and negative when the stamp is ahead of the wall clock.
nlohmann::json ViewState::sinceStamp(const RTC::Time& tm) const {
  if (tm.sec == 0 && tm.nsec == 0) return nullptr;
  return (wall_ ? wall_() : wallNow()) - seconds(tm);
}

bool ViewState::setImage(const stddata::Frame& frame, const std::string& source,
                         std::string* error) {
  // Any type but PIXEL_GRAY is read as 8-bit three-channel BGR. The Mat wraps the frame's pixels
  // without copying them.
  const int type = frame.type == PXT::PIXEL_GRAY ? CV_8UC1 : CV_8UC3;
  auto jpeg = std::make_shared<std::string>();
  // Encoding runs before the lock so that readers are not held up. A false imencode and an
  // exception both leave jpeg empty, which is reported below.
  try {
    const cv::Mat picture(frame.height, frame.width, type,
                          const_cast<uint8_t*>(frame.pixels.data()));
    std::vector<uchar> bytes;
    if (cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 90}))
      jpeg->assign(bytes.begin(), bytes.end());
  } catch (...) {
    jpeg->clear();
  }
  if (jpeg->empty()) {
    if (error != nullptr)
      *error = "a " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
               " image that cannot be encoded as JPEG";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Pre-increment from 0 makes the first image 1, so 0 never names a kept image. The shared
  // pointer keeps the bytes alive for a reader after the entry is popped.
  const uint64_t seq = ++imageSeq_;
  images_.emplace_back(seq, std::move(jpeg));
  while (images_.size() > kImagesKept) images_.pop_front();
  imageInfo_ = {{"seq", seq},
                {"source", source},
                {"width", frame.width},
                {"height", frame.height},
                {"tm", stddata::timeJson(frame.tm)},
                {"age", sinceStamp(frame.tm)}};
  arrived(imageStream_, now());
  return true;
}

void ViewState::setPose3D(const RTC::TimedPose3D& pose) {
  double R[9];
  stddata::rotationFromOrientation(pose.data.orientation, R);
  const double T[3] = {pose.data.position.x, pose.data.position.y, pose.data.position.z};
  std::lock_guard<std::mutex> lock(mutex_);
  pose_ = poseJson("Pose3D", pose.tm, R, T, pose.data.orientation);
  pose_["age"] = sinceStamp(pose.tm);
  arrived(poseStream_, now());
}

bool ViewState::setObjectPose(const RTC::TimedDoubleSeq& pose, std::string* error) {
  // Indices 0 to 8 are the rotation and 9 to 11 the translation; the last two values are not read.
  if (pose.data.length() != 14) {
    if (error != nullptr)
      *error = std::to_string(pose.data.length()) +
               " values (14 expected: rotation row by row, translation, 1, 1)";
    return false;
  }
  double R[9], T[3];
  for (CORBA::ULong i = 0; i < 9; ++i) R[i] = pose.data[i];
  for (CORBA::ULong i = 0; i < 3; ++i) T[i] = pose.data[9 + i];
  RTC::TimedPose3D asPose;
  // The conversion supplies the roll, pitch and yaw shown with the pose; its failure is reported
  // as non-finite values.
  if (!stddata::timedPose3DFromPose(R, T, pose.tm, &asPose)) {
    if (error != nullptr) *error = "values that are not finite";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Pose3D and ObjectPose share pose_ and poseStream_: whichever came last is shown.
  pose_ = poseJson("ObjectPose", pose.tm, R, T, asPose.data.orientation);
  pose_["age"] = sinceStamp(pose.tm);
  arrived(poseStream_, now());
  return true;
}

void ViewState::setQuality(const VistrelData::FrameQuality& quality) {
  std::lock_guard<std::mutex> lock(mutex_);
  quality_ = stddata::qualityJson(quality);
  quality_["age"] = sinceStamp(quality.tm);
  arrived(qualityStream_, now());
}

void ViewState::setRefusal(const std::string& port, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One refusal per port; a newer one replaces the previous.
  refusals_[port] = why;
}

void ViewState::clearRefusal(const std::string& port) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusals_.erase(port);
}

nlohmann::json ViewState::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point t = now();
  // The frame rate is that of the quality records (one per frame searched) when they come,
  // else that of the result images, else that of the poses.
  const Stream& frames = qualityStream_.count > 0 ? qualityStream_
                         : imageStream_.count > 0 ? imageStream_
                                                  : poseStream_;
  // The arrival age prefers the pose, then the image, then the quality record, and is null before
  // any of them arrives.
  nlohmann::json latency = {
      {"publication", quality_.is_null() ? nlohmann::json() : quality_["latency"]},
      {"arrival", !pose_.is_null()        ? pose_["age"]
                  : !imageInfo_.is_null() ? imageInfo_["age"]
                  : !quality_.is_null()   ? quality_["age"]
                                          : nlohmann::json()}};
  return {{"image", imageInfo_},
          {"pose", pose_},
          {"quality", quality_},
          {"refused", refusals_},
          {"fps", rate(frames, t)},
          {"rates",
           {{"images", rate(imageStream_, t)},
            {"poses", rate(poseStream_, t)},
            {"quality", rate(qualityStream_, t)}}},
          {"counts",
           {{"images", imageStream_.count},
            {"poses", poseStream_.count},
            {"quality", qualityStream_.count}}},
          {"latency", latency}};
}

std::shared_ptr<const std::string> ViewState::image(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A linear search over at most kImagesKept entries.
  for (const auto& [s, jpeg] : images_)
    if (s == seq) return jpeg;
  return nullptr;
}

}  // namespace tools
