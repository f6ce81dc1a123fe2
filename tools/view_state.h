// What vistrel-view shows: the newest result image (JPEG-encoded once, for every client), the
// newest pose, the newest quality record, and the rates and latencies of what arrives. Filled
// by the viewer component's execution thread, read by the HTTP threads; every member function
// takes the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "idl/rtc_image_pose_types.hh"
#include "idl/rtc_types.hh"
#include "idl/vistrel_types.hh"
#include "rtm/data_types/camera_frame.h"

namespace tools {

class ViewState {
 public:
  using Clock = std::chrono::steady_clock;
  // Encoded images kept, so that a page asking for the one it was told of still gets it.
  static constexpr size_t kImagesKept = 4;
  // Rates count the arrivals of this many seconds.
  static constexpr double kRateWindow = 5.0;

  // A result image (B, G, R or grey) from the port `source`, encoded as JPEG; false with the
  // reason in *error when it cannot be encoded.
  bool setImage(const stddata::Frame& frame, const std::string& source, std::string* error);
  void setPose3D(const RTC::TimedPose3D& pose);
  // The 14 values of ObjectPose: rotation row by row, translation, 1, 1. False, with the reason
  // in *error, for another count or values that are not finite.
  bool setObjectPose(const RTC::TimedDoubleSeq& pose, std::string* error);
  void setQuality(const VistrelData::FrameQuality& quality);
  // A sample a port refused, shown until that port delivers a good one.
  void setRefusal(const std::string& port, const std::string& why);
  void clearRefusal(const std::string& port);

  // Everything but the image, as the page reads it (see view_page.h for the keys).
  nlohmann::json state();
  // The encoded image number `seq`, or null when it is not kept (any more).
  std::shared_ptr<const std::string> image(uint64_t seq);

  // For tests: the clocks the state reads (steady for rates, wall for latencies).
  void setClocks(std::function<Clock::time_point()> steady, std::function<double()> wallSeconds);

 private:
  struct Stream {
    std::deque<Clock::time_point> arrivals;
    uint64_t count = 0;
  };
  void arrived(Stream& stream, Clock::time_point now);
  double rate(const Stream& stream, Clock::time_point now) const;
  // Seconds from a sample's stamp to now on the wall clock; null for an unstamped sample.
  nlohmann::json sinceStamp(const RTC::Time& tm) const;
  Clock::time_point now() const { return steady_ ? steady_() : Clock::now(); }

  std::mutex mutex_;
  std::function<Clock::time_point()> steady_;
  std::function<double()> wall_;
  uint64_t imageSeq_ = 0;
  std::deque<std::pair<uint64_t, std::shared_ptr<const std::string>>> images_;
  nlohmann::json imageInfo_;  // null until the first image
  nlohmann::json pose_;
  nlohmann::json quality_;
  nlohmann::json refusals_ = nlohmann::json::object();
  Stream imageStream_, poseStream_, qualityStream_;
};

}  // namespace tools
