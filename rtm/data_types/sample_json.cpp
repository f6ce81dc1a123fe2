/*
 * Turns the port samples into nlohmann::json objects whose keys mirror the sample fields. Every
 * double passes through number, so non-finite values become null, since JSON has no NaN or
 * infinity. In quality records, the flags decide which values are emitted at all: a camera that
 * was not searched becomes null, and values that depend on a pose become null without it.
 */
#include "rtm/data_types/sample_json.h"

#include <cmath>

namespace stddata {

namespace {

nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nullptr; }

nlohmann::json cameraJson(const VistrelData::CameraQuality& c) {
  // A camera that was not searched becomes a single null rather than an object of false flags.
  if (!c.searched) return nullptr;
  // The casts make the flags JSON booleans, whatever integer type the fields have.
  return {{"found", static_cast<bool>(c.found)},
          {"pose", static_cast<bool>(c.posed)},
          {"used", static_cast<bool>(c.used)},
          {"inliers", c.inliers},
          {"rms", c.posed ? number(c.rms) : nullptr}};
}

}  // namespace

nlohmann::json timeJson(const RTC::Time& tm) { return {{"sec", tm.sec}, {"nsec", tm.nsec}}; }

nlohmann::json pose3DJson(const RTC::TimedPose3D& pose) {
  const RTC::Pose3D& d = pose.data;
  return {{"tm", timeJson(pose.tm)},
          {"position",
           {{"x", number(d.position.x)}, {"y", number(d.position.y)}, {"z", number(d.position.z)}}},
          {"orientation",
           {{"r", number(d.orientation.r)},
            {"p", number(d.orientation.p)},
            {"y", number(d.orientation.y)}}}};
}

nlohmann::json doubleSeqJson(const RTC::TimedDoubleSeq& sample) {
  nlohmann::json data = nlohmann::json::array();
  // Each element goes through number, so a NaN becomes null while the array keeps its length and
  // positions.
  for (CORBA::ULong i = 0; i < sample.data.length(); ++i) data.push_back(number(sample.data[i]));
  return {{"tm", timeJson(sample.tm)}, {"data", data}};
}

nlohmann::json qualityJson(const VistrelData::FrameQuality& q) {
  // The angle is meaningful only when both cameras have a pose; otherwise it is null even if the
  // field holds a number.
  const bool bothPosed = q.left.posed && q.right.posed;
  return {{"tm", timeJson(q.tm)},
          {"found", static_cast<bool>(q.found)},
          {"pose", static_cast<bool>(q.posed)},
          {"tracked", static_cast<bool>(q.tracked)},
          {"camera_angle", bothPosed ? number(q.cameraAngle) : nullptr},
          {"latency", number(q.latency)},
          {"cameras", {{"left", cameraJson(q.left)}, {"right", cameraJson(q.right)}}}};
}

}  // namespace stddata
