// The component's ports of the family's standard data types, beside its own: camera frames as
// RTC::CameraImage or Img::TimedCameraImage, the pose as RTC::TimedPose3D, the result image as
// RTC::CameraImage, and one quality record (VistrelData::FrameQuality) per frame searched.
//
// | Port              | Kind | Type                       | Carries                              |
// |-------------------|------|----------------------------|--------------------------------------|
// | CameraImage       | in   | RTC::CameraImage           | left camera frames                   |
// | CameraImage2      | in   | RTC::CameraImage           | right camera frames                  |
// | TimedCameraImage  | in   | Img::TimedCameraImage      | left frames with their intrinsics    |
// | TimedCameraImage2 | in   | Img::TimedCameraImage      | right frames with their intrinsics   |
// | Pose3D            | out  | RTC::TimedPose3D           | the pose, when ObjectPose is written |
// | ResultImage       | out  | RTC::CameraImage           | the result image, with ResultImg     |
// | Quality           | out  | VistrelData::FrameQuality  | how each frame searched went         |
//
// Frames come from one kind of in-port at a time: ImageData/ImageData2, CameraImage/CameraImage2
// or TimedCameraImage/TimedCameraImage2, whichever has connections.
#ifndef COMPONENT_STANDARD_PORTS_H
#define COMPONENT_STANDARD_PORTS_H

#include <string>

#include "estimator/estimator.h"
#include "idl/img_types.hh"
#include "idl/rtc_image_pose_types.hh"
#include "idl/vistrel_types.hh"
#include "image/image.h"
#include "rtm/data_types/camera_frame.h"
#include "rtm/rtm.h"

// The kinds of image in-ports.
enum class FrameSource { OctetSeq, CameraImage, TimedCameraImage };

// The two ports of a kind, e.g. "CameraImage/CameraImage2".
const char* frameSourcePorts(FrameSource source);

// The quality record of a frame: `posed` whether a pose was published for it, `latency` the
// seconds from capture to publication.
VistrelData::FrameQuality frameQuality(const FrameResult& result, const RTC::Time& tm, bool posed,
                                       double latency);

class StandardPorts {
 public:
  StandardPorts();
  // Registers the seven ports with the component (after its own).
  void registerWith(RTC::DataFlowComponentBase& component);

  // The kind of in-ports the frames come from: the one kind with connections; with none
  // connected, the first kind with a new left frame (OctetSeq when none has one). False when
  // in-ports of two kinds are connected, with one line in *error naming them.
  bool source(RTC::DataFlowComponentBase& component, FrameSource* source, std::string* error);

  // A new frame waits on the left (right) port of a standard kind.
  bool hasNew(FrameSource source, bool right);
  // Reads the newest sample of one camera's port of a standard kind and takes it as a frame of
  // width x height (the camera's size, checked before anything is converted or decoded).
  // False for a sample that is refused, with *error naming the port and the reason, e.g.
  // "CameraImage2: format \"jpeg\" (…)". *hasIntrinsics tells whether the sample carried the
  // camera's intrinsics (a TimedCameraImage with a focal length).
  bool take(FrameSource source, bool right, int32_t width, int32_t height, stddata::Frame* frame,
            stddata::CameraIntrinsics* intrinsics, bool* hasIntrinsics, std::string* error);
  // Drops what waits on the standard in-ports (frames of a kind that is not taken).
  void discard();

  // The pose (object → rig), as ObjectPose carries it, stamped with the frames' capture time.
  // False when it was not sent.
  bool writePose(const double R[9], const double T[3], const RTC::Time& tm);
  // The composed result image (PIXEL_RGB); false when it was not sent.
  bool writeResultImage(const PXT::Image& picture, const RTC::Time& tm);
  bool writeQuality(const VistrelData::FrameQuality& quality);

  RTC::CameraImage leftImageSample;
  RTC::InPort<RTC::CameraImage> leftImageIn;
  RTC::CameraImage rightImageSample;
  RTC::InPort<RTC::CameraImage> rightImageIn;
  Img::TimedCameraImage leftTimedSample;
  RTC::InPort<Img::TimedCameraImage> leftTimedIn;
  Img::TimedCameraImage rightTimedSample;
  RTC::InPort<Img::TimedCameraImage> rightTimedIn;
  RTC::TimedPose3D poseSample;
  RTC::OutPort<RTC::TimedPose3D> poseOut;
  RTC::CameraImage resultSample;
  RTC::OutPort<RTC::CameraImage> resultOut;
  VistrelData::FrameQuality qualitySample;
  RTC::OutPort<VistrelData::FrameQuality> qualityOut;
};

#endif  // COMPONENT_STANDARD_PORTS_H
