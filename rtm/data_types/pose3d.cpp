#include "rtm/data_types/pose3d.h"

#include <cmath>

namespace stddata {

namespace {
// cos(pitch) below this counts as gimbal lock: yaw is then set to 0 rather than taken from
// rounding noise.
constexpr double kGimbalLock = 1e-12;
}  // namespace

// Yaw and pitch from the first column, roll from Rz(-yaw) · R = Ry(pitch) · Rx(roll), whose
// second row (0, cos r, -sin r) has full-size entries at any pitch: roll always matches the yaw
// taken, so the angles give R back also where yaw itself is poorly defined (near ±90° pitch).
RTC::Orientation3D orientationFromRotation(const double R[9]) {
  RTC::Orientation3D o;
  o.y = std::hypot(R[0], R[3]) > kGimbalLock ? std::atan2(R[3], R[0]) : 0.0;
  const double cy = std::cos(o.y), sy = std::sin(o.y);
  o.p = std::atan2(-R[6], std::hypot(R[0], R[3]));
  o.r = std::atan2(sy * R[2] - cy * R[5], cy * R[4] - sy * R[1]);
  return o;
}

void rotationFromOrientation(const RTC::Orientation3D& o, double R[9]) {
  const double cr = std::cos(o.r), sr = std::sin(o.r);
  const double cp = std::cos(o.p), sp = std::sin(o.p);
  const double cy = std::cos(o.y), sy = std::sin(o.y);
  R[0] = cy * cp;
  R[1] = cy * sp * sr - sy * cr;
  R[2] = cy * sp * cr + sy * sr;
  R[3] = sy * cp;
  R[4] = sy * sp * sr + cy * cr;
  R[5] = sy * sp * cr - cy * sr;
  R[6] = -sp;
  R[7] = cp * sr;
  R[8] = cp * cr;
}

bool timedPose3DFromPose(const double R[9], const double T[3], const RTC::Time& tm,
                         RTC::TimedPose3D* out) {
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(R[i])) return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(T[i])) return false;
  out->tm = tm;
  out->data.position.x = T[0];
  out->data.position.y = T[1];
  out->data.position.z = T[2];
  out->data.orientation = orientationFromRotation(R);
  return true;
}

}  // namespace stddata
