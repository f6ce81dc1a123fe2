// JSON of the samples Vistrel's data ports carry, for the tools that show or save them: one
// object per sample, numbers as numbers, values that a flag leaves undefined (and any that are
// not finite) as null.
#ifndef RTM_DATA_TYPES_SAMPLE_JSON_H
#define RTM_DATA_TYPES_SAMPLE_JSON_H

#include <nlohmann/json.hpp>

#include "idl/rtc_image_pose_types.hh"
#include "idl/rtc_types.hh"
#include "idl/vistrel_types.hh"

namespace stddata {

// {"sec": S, "nsec": N}
nlohmann::json timeJson(const RTC::Time& tm);

// {"tm": …, "position": {"x", "y", "z"}, "orientation": {"r", "p", "y"}}
nlohmann::json pose3DJson(const RTC::TimedPose3D& pose);

// {"tm": …, "data": [v, …]}
nlohmann::json doubleSeqJson(const RTC::TimedDoubleSeq& sample);

// {"tm": …, "found", "pose", "tracked", "camera_angle" (degrees), "latency" (seconds),
//  "cameras": {"left": {"found", "pose", "used", "inliers", "rms"}, "right": {…}}}: the keys of
// vistrel-find's JSON lines; a camera that was not searched is null, "rms" is null without the
// camera's own pose and "camera_angle" unless both cameras have one.
nlohmann::json qualityJson(const VistrelData::FrameQuality& quality);

}  // namespace stddata

#endif  // RTM_DATA_TYPES_SAMPLE_JSON_H
