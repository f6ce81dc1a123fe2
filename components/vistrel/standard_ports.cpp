/*
 * Adapts the component's frame intake and its outputs to the standard image, pose and quality data
 * types. StandardPorts holds one sample member per port, and each port reads into or sends from
 * its sample. source() finds ports by name on the component, so registerWith must have run first.
 * In each cycle, source() picks the kind of in-port that frames come from, hasNew() and take()
 * check and read one camera's sample, and discard() empties ports of kinds that are not taken. The
 * write methods fill a sample and send it, and frameQuality() turns a FrameResult into the record
 * sent on Quality.
 */
#include "components/vistrel/standard_ports.h"

#include <cmath>
#include <memory>
#include <vector>

#include "rtm/data_types/pose3d.h"

namespace {

// Frames waiting on a port: the newest is taken, the others dropped, as on ImageData.
constexpr int kFrameBuffer = 8;

// Counts the connectors of a port found by name. A name not registered on the component counts 0,
// so ImageData and the standard pairs are counted the same way. The unique_ptr frees the profile
// list handed back by the port.
size_t connections(RTC::DataFlowComponentBase& component, const char* port) {
  RTC::PortBase* p = component.findPort(port);
  if (p == nullptr) return 0;
  std::unique_ptr<RTC::ConnectorProfileList> list(p->localConnectorProfiles());
  return list ? list->length() : 0;
}

// Copies one camera's outcome and zeroes fields that mean nothing for it. Inliers count only when
// the camera found the object and the count is positive, so a negative count becomes 0 rather than
// a huge unsigned value. rms counts only for a posed camera with a finite value, so NaN never goes
// out.
VistrelData::CameraQuality cameraQuality(const CameraResult& c) {
  VistrelData::CameraQuality q;
  q.searched = c.searched;
  q.found = c.found;
  q.posed = c.pose;
  q.used = c.used;
  q.inliers = c.found && c.inliers > 0 ? static_cast<CORBA::ULong>(c.inliers) : 0;
  q.rms = c.pose && std::isfinite(c.rms) ? c.rms : 0.0;
  return q;
}

}  // namespace

// Every enumerator returns inside the switch; the empty string after it covers only a value
// outside the enum.
const char* frameSourcePorts(FrameSource source) {
  switch (source) {
    case FrameSource::OctetSeq:
      return "ImageData/ImageData2";
    case FrameSource::CameraImage:
      return "CameraImage/CameraImage2";
    case FrameSource::TimedCameraImage:
      return "TimedCameraImage/TimedCameraImage2";
  }
  return "";
}

// cameraAngle is sent only when both cameras were posed and the angle is finite, and is 0
// otherwise. A non-finite latency is likewise sent as 0.
VistrelData::FrameQuality frameQuality(const FrameResult& result, const RTC::Time& tm, bool posed,
                                       double latency) {
  VistrelData::FrameQuality q;
  q.tm = tm;
  q.found = result.found;
  q.posed = posed;
  q.tracked = result.tracked;
  q.left = cameraQuality(result.left);
  q.right = cameraQuality(result.right);
  q.cameraAngle = result.left.pose && result.right.pose && std::isfinite(result.cameraAngle)
                      ? result.cameraAngle
                      : 0.0;
  q.latency = std::isfinite(latency) ? latency : 0.0;
  return q;
}

// Samples are declared before their ports, so each sample is built before the port that binds it;
// keep that order. In-ports buffer kFrameBuffer samples and out-ports buffer 8.
StandardPorts::StandardPorts()
    : leftImageIn("CameraImage", leftImageSample, kFrameBuffer),
      rightImageIn("CameraImage2", rightImageSample, kFrameBuffer),
      leftTimedIn("TimedCameraImage", leftTimedSample, kFrameBuffer),
      rightTimedIn("TimedCameraImage2", rightTimedSample, kFrameBuffer),
      poseOut("Pose3D", poseSample, 8),
      resultOut("ResultImage", resultSample, 8),
      qualityOut("Quality", qualitySample, 8) {}

// These names must match the strings source(), take() and connections() look ports up by.
void StandardPorts::registerWith(RTC::DataFlowComponentBase& component) {
  component.registerInPort("CameraImage", leftImageIn);
  component.registerInPort("CameraImage2", rightImageIn);
  component.registerInPort("TimedCameraImage", leftTimedIn);
  component.registerInPort("TimedCameraImage2", rightTimedIn);
  component.registerOutPort("Pose3D", poseOut);
  component.registerOutPort("ResultImage", resultOut);
  component.registerOutPort("Quality", qualityOut);
}

bool StandardPorts::source(RTC::DataFlowComponentBase& component, FrameSource* source,
                           std::string* error) {
  struct Kind {
    FrameSource source;
    const char* left;
    const char* right;
  };
  static const Kind kinds[] = {
      {FrameSource::OctetSeq, "ImageData", "ImageData2"},
      {FrameSource::CameraImage, "CameraImage", "CameraImage2"},
      {FrameSource::TimedCameraImage, "TimedCameraImage", "TimedCameraImage2"},
  };
  // A kind counts as connected when either its left or its right port has a connector, so a lone
  // ImageData2 connection still selects OctetSeq.
  std::vector<const Kind*> connected;
  for (const Kind& k : kinds) {
    if (connections(component, k.left) + connections(component, k.right) > 0)
      connected.push_back(&k);
  }
  // Example: with ImageData2 and TimedCameraImage2 connected, names is "ImageData/ImageData2 and
  // TimedCameraImage/TimedCameraImage2"; with all three, a comma separates the first two. *source
  // is left untouched here.
  if (connected.size() > 1) {
    std::string names;
    for (size_t i = 0; i < connected.size(); ++i)
      names += std::string(i == 0                      ? ""
                           : i + 1 == connected.size() ? " and "
                                                       : ", ") +
               frameSourcePorts(connected[i]->source);
    if (error != nullptr)
      *error = "image in-ports of two kinds are connected (" + names +
               "): frames are taken from one kind only; disconnect the others";
    return false;
  }
  // With no connections, the fallback looks only at left ports and prefers CameraImage when both
  // standard kinds hold a new sample. A sample waiting only on a right port leaves OctetSeq.
  if (connected.size() == 1) {
    *source = connected[0]->source;
    return true;
  }
  // Nothing connected: samples written straight into a port (a host process, a test).
  if (leftImageIn.isNew())
    *source = FrameSource::CameraImage;
  else if (leftTimedIn.isNew())
    *source = FrameSource::TimedCameraImage;
  else
    *source = FrameSource::OctetSeq;
  return true;
}

// OctetSeq frames come through the component's own ImageData ports, not through this class, so
// they report false.
bool StandardPorts::hasNew(FrameSource source, bool right) {
  switch (source) {
    case FrameSource::CameraImage:
      return (right ? rightImageIn : leftImageIn).isNew();
    case FrameSource::TimedCameraImage:
      return (right ? rightTimedIn : leftTimedIn).isNew();
    case FrameSource::OctetSeq:
      break;
  }
  return false;
}

// *hasIntrinsics is cleared first so that every refusal leaves it false. port names the chosen
// camera's port for the error text.
bool StandardPorts::take(FrameSource source, bool right, int32_t width, int32_t height,
                         stddata::Frame* frame, stddata::CameraIntrinsics* intrinsics,
                         bool* hasIntrinsics, std::string* error) {
  *hasIntrinsics = false;
  std::string why;
  const char* port =
      right ? (source == FrameSource::CameraImage ? "CameraImage2" : "TimedCameraImage2")
            : (source == FrameSource::CameraImage ? "CameraImage" : "TimedCameraImage");
  // Sizes are compared as int64_t so that the width fields of both sample types compare without
  // narrowing. *error is written only on refusal, e.g. a 320x240 left sample gives "CameraImage:
  // image is 320x240, the left camera is calibrated for 640x480".
  auto sizeRefused = [&](int64_t w, int64_t h) {
    if (w == width && h == height) return false;
    *error = std::string(port) + ": image is " + std::to_string(w) + "x" + std::to_string(h) +
             ", the " + (right ? "right" : "left") + " camera is calibrated for " +
             std::to_string(width) + "x" + std::to_string(height);
    return true;
  };
  if (source == FrameSource::CameraImage) {
    RTC::InPort<RTC::CameraImage>& in = right ? rightImageIn : leftImageIn;
    // read() fills the bound sample member. The size check runs on that sample before any
    // conversion, so a wrongly sized frame is never converted or decoded.
    in.read();
    const RTC::CameraImage& sample = right ? rightImageSample : leftImageSample;
    if (sizeRefused(sample.width, sample.height)) return false;
    if (stddata::frameFromCameraImage(sample, frame, &why)) return true;
    *error = in.name() + ": " + why;
    return false;
  }
  if (source == FrameSource::TimedCameraImage) {
    RTC::InPort<Img::TimedCameraImage>& in = right ? rightTimedIn : leftTimedIn;
    in.read();
    const Img::TimedCameraImage& sample = right ? rightTimedSample : leftTimedSample;
    if (sizeRefused(sample.data.image.width, sample.data.image.height)) return false;
    if (stddata::frameFromTimedCameraImage(sample, frame, intrinsics, &why)) {
      // A sender that knows nothing of its lens leaves the matrix zero: the configured
      // intrinsics stay.
      *hasIntrinsics = intrinsics->intrinsic[0] != 0.0 || intrinsics->intrinsic[4] != 0.0;
      return true;
    }
    *error = in.name() + ": " + why;
    return false;
  }
  *error = "no standard image port for ImageData frames";
  return false;
}

// A port is read only when something waits on it, which empties it. A stale frame then cannot
// satisfy the next cycle's hasNew() or the fallback in source().
void StandardPorts::discard() {
  for (RTC::InPort<RTC::CameraImage>* in : {&leftImageIn, &rightImageIn})
    if (in->isNew()) in->read();
  for (RTC::InPort<Img::TimedCameraImage>* in : {&leftTimedIn, &rightTimedIn})
    if (in->isNew()) in->read();
}

// When the conversion refuses R and T, the port is not written and false is returned.
bool StandardPorts::writePose(const double R[9], const double T[3], const RTC::Time& tm) {
  if (!stddata::timedPose3DFromPose(R, T, tm, &poseSample)) return false;
  return poseOut.write();
}

bool StandardPorts::writeResultImage(const PXT::Image& picture, const RTC::Time& tm) {
  std::string error;
  // The conversion's reason is dropped; callers see only false.
  if (!stddata::cameraImageFromImage(picture, tm, &resultSample, &error)) return false;
  return resultOut.write();
}

// The sample keeps the last record sent, which is what the test reads back.
bool StandardPorts::writeQuality(const VistrelData::FrameQuality& quality) {
  qualitySample = quality;
  return qualityOut.write();
}
