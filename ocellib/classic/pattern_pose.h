// The plausibility test of a pattern pose, shared with the robust estimator.
#pragma once

// 0.2 < |T| < 10, Tz > 0.2 and the object's z axis leaning back toward the camera
// (acos(-r22) < 90 degrees); R, T object → camera.
bool isPlausiblePose(const double* R, const double* T);
