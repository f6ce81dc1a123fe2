// The plausibility test of a pattern pose, shared with the robust estimator.
#pragma once

// The distances, in the calibration's unit, within which a pose is reported.
constexpr double kMinPoseDistance = 0.2;
constexpr double kMaxPoseDistance = 10.0;

// kMinPoseDistance < |T| < kMaxPoseDistance, Tz > kMinPoseDistance and the object's z axis
// leaning back toward the camera (acos(-r22) < 90 degrees); R, T object → camera.
bool isPlausiblePose(const double* R, const double* T);
