// The object's pose as an RTC::TimedPose3D, and back: position in metres, orientation as roll,
// pitch and yaw in radians with R = Rz(yaw) · Ry(pitch) · Rx(roll) (about the fixed x, y and z
// axes, in that order), the convention of the pose consumers of the middleware's family.
#ifndef RTM_DATA_TYPES_POSE3D_H
#define RTM_DATA_TYPES_POSE3D_H

#include "idl/rtc_image_pose_types.hh"

namespace stddata {

// The angles of a rotation (row-major, R[3 * row + column]): yaw = atan2(R10, R00), pitch in
// [-pi/2, pi/2], roll and yaw in (-pi, pi]. At pitch ±90° (gimbal lock) only yaw ∓ roll is
// defined: yaw is then 0 and roll carries the whole turn. rotationFromOrientation gives R back
// at every pitch.
RTC::Orientation3D orientationFromRotation(const double R[9]);

// Rz(o.y) · Ry(o.p) · Rx(o.r), row-major.
void rotationFromOrientation(const RTC::Orientation3D& o, double R[9]);

// The pose X_rig = R · X_object + T as a TimedPose3D stamped `tm`. False, *out untouched, when a
// value is not finite.
bool timedPose3DFromPose(const double R[9], const double T[3], const RTC::Time& tm,
                         RTC::TimedPose3D* out);

}  // namespace stddata

#endif  // RTM_DATA_TYPES_POSE3D_H
