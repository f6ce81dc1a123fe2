#include "rtm/data_types/sample_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace stddata {
namespace {

using nlohmann::json;

TEST(SampleJsonTest, QualityRecordWithItsUndefinedValuesAsNull) {
  VistrelData::FrameQuality q{};
  q.tm = {1700000000, 5};
  q.found = q.posed = true;
  q.left = {true, true, true, true, 143, 0.5};
  q.right = {true, true, false, false, 9, 7.0};  // found, no pose of its own: no rms
  q.cameraAngle = 3.0;                           // only one camera posed: no angle
  q.latency = 0.25;
  const json j = qualityJson(q);
  EXPECT_EQ(j, json::parse(R"({"tm": {"sec": 1700000000, "nsec": 5}, "found": true,
      "pose": true, "tracked": false, "camera_angle": null, "latency": 0.25,
      "cameras": {"left": {"found": true, "pose": true, "used": true, "inliers": 143, "rms": 0.5},
                  "right": {"found": true, "pose": false, "used": false, "inliers": 9,
                            "rms": null}}})"));
  q.right.posed = true;
  q.right.rms = NAN;  // not finite: null as well
  const json both = qualityJson(q);
  EXPECT_EQ(both["camera_angle"], 3.0);
  EXPECT_TRUE(both["cameras"]["right"]["rms"].is_null());
  q.right.searched = false;  // a left-only frame
  EXPECT_TRUE(qualityJson(q)["cameras"]["right"].is_null());
}

TEST(SampleJsonTest, PosesAndSequences) {
  RTC::TimedPose3D p{{1, 2}, {{0.1, -0.2, 0.75}, {0.1, -0.2, INFINITY}}};
  EXPECT_EQ(pose3DJson(p), json::parse(R"({"tm": {"sec": 1, "nsec": 2},
      "position": {"x": 0.1, "y": -0.2, "z": 0.75},
      "orientation": {"r": 0.1, "p": -0.2, "y": null}})"));
  RTC::TimedDoubleSeq s;
  s.tm = {3, 4};
  s.data.length(3);
  s.data[0] = 1.0;
  s.data[1] = NAN;
  s.data[2] = -2.5;
  // Read back from its text, as a consumer would.
  EXPECT_EQ(json::parse(doubleSeqJson(s).dump()),
            json::parse(R"({"tm": {"sec": 3, "nsec": 4}, "data": [1.0, null, -2.5]})"));
}

}  // namespace
}  // namespace stddata
