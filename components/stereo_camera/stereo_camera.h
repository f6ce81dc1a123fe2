// StereoCamera: a camera component that sends stereo frames into the out-ports "ImageData"
// (left) and "ImageData2" (right) and serves the camera information services from a calibration
// file, so that a connected Vistrel takes its frame format, intrinsics and baseline from it.
//
// Frames come from one of (parameters; see frame_source.h):
//   "sequence"  a frame list as vistrel-find reads it, one frame per line "LEFT [RIGHT]" (paths
//               relative to the working directory, else to the list file; lines starting with
//               '#' and blank lines skipped; a line without RIGHT sends the left frame alone;
//               paths with blanks quoted or tab-separated), or a directory whose image files
//               pair up by name, "...left..." with "...right..." or "..._L.ext" with
//               "..._R.ext", in name order. Read from disk as they are played, the next pair
//               ahead of time: at most two pairs are held. A pair that cannot be read, or
//               differs in size from the first, is named on the console and skipped.
//   "video"     one side-by-side video file, or two files "LEFT,RIGHT"
//   "device"    one video device delivering side-by-side frames, or two "LEFT,RIGHT"; a device
//               is a V4L2 number or a path such as /dev/video0
// Frames go out as PIXEL_RGB blocks of width x height x 3 bytes in blue-green-red order (the
// image files' order), both stamped with the time they were captured (read or grabbed), one
// pair per execution period at most and no more than "rate" pairs a second when it is above 0.
// A list or video starts again at its end ("loop" on) or stops ("loop" off); a device that
// cannot be opened or stops delivering is named on the console and tried again every 2 s.
//
// Calibration ("calibration" parameter): a configuration file with the sections
// "StereoCameraLeft" and "StereoCameraRight" (CameraResolution, CameraIntrinsic0/1,
// CameraDistortion) and "StereoCamera" (CameraStereoBaseline). When it also holds the raw
// calibration of vistrel-calibrate ([StereoCalibration]) and "rectify" is on (the default),
// every frame is undistorted and rectified into the cameras of those sections before it is
// sent, so that the frames fit the recogniser's parallel rig and the services serve what the
// frames are. With "rectify" off the frames go out as captured and the services serve the raw
// cameras.
//
// Services, named so that a Vistrel's consumers and its connection check both accept them:
//   "CamInfo"    CameraInfoService "CameraInfoService",  ImageInfoService "ImageInfoService"
//   "CamInfo2"   CameraInfoService "CameraInfoService2", ImageInfoService "ImageInfoService2"
//   "StereoInfo" StereoCameraInfoService "StereoInfoService"
// They answer from what was loaded at initialisation (and again at each activation).
#ifndef COMPONENTS_STEREO_CAMERA_STEREO_CAMERA_H
#define COMPONENTS_STEREO_CAMERA_STEREO_CAMERA_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "idl/camera_info_service.hh"
#include "idl/image_info_service.hh"
#include "image/image.h"
#include "rtm/rtm.h"
#include "stereo/frame_source.h"
#include "stereo/stereo_rig.h"

namespace stereocam {

// Intrinsics as the service carries them: (fx, skew, cx, 0, fy, cy) and (k1, k2, p1, p2, k3).
class CameraInfoSVC : public virtual POA_CameraInfoService,
                      public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Boolean getIntrinsicParameter(CameraInfoService::IntrinsicParameter param) override;
  CORBA::Boolean getDistortionParameter(CameraInfoService::DistortionParameter param) override;
  void set(const double* intrinsic, const double* distortion, bool valid);

 private:
  std::mutex mutex_;
  double intrinsic_[6] = {0, 0, 0, 0, 0, 0};
  double distortion_[5] = {0, 0, 0, 0, 0};
  bool valid_ = false;
};

class ImageInfoSVC : public virtual POA_ImageInfoService,
                     public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Short getImageWidth() override { return width_; }
  CORBA::Short getImageHeight() override { return height_; }
  CORBA::Short getPixelFormat() override { return format_; }
  void set(int width, int height, int format);

 private:
  std::atomic<CORBA::Short> width_{0};
  std::atomic<CORBA::Short> height_{0};
  std::atomic<CORBA::Short> format_{PXT::PIXEL_RGB};
};

// The extrinsic record is [R | T] of the right camera in the left camera's frame, row-major
// 3 x 4, with the baseline at element 7 where the component reads it.
class StereoInfoSVC : public virtual POA_StereoCameraInfoService,
                      public virtual PortableServer::RefCountServantBase {
 public:
  CORBA::Boolean getExtrinsicParameterBC(
      StereoCameraInfoService::ExtrinsicParameter param) override;
  void set(double baseline, bool valid);

 private:
  std::mutex mutex_;
  double baseline_ = 0.0;
  bool valid_ = false;
};

struct Calibration {
  int width[2] = {0, 0};
  int height[2] = {0, 0};
  double intrinsic[2][6] = {};
  double distortion[2][5] = {};
  double baseline = 0.0;
  bool cameras = false;  // both camera sections read
  bool hasBaseline = false;
  // The raw calibration, when the file holds one, and whether frames are rectified with it.
  bool rectifying = false;
  stereorig::StereoRig rig;
};

// Reads the camera sections and the baseline; false with a message when the file does not hold
// both camera sections. With `rectify` and a raw calibration in the file, the services are the
// rig sections' (rectified) cameras and `rectifying` is set; without `rectify` they are the raw
// cameras (their intrinsics, distortion and the distance between them).
bool readCalibration(const std::string& path, Calibration& calibration, std::string& error,
                     bool rectify = true);

extern const char* const stereo_camera_spec[];

class StereoCamera : public RTC::DataFlowComponentBase {
 public:
  explicit StereoCamera(RTC::Manager* manager);
  ~StereoCamera() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onFinalize() override;

  // Parameters.
  std::string sequence;
  std::string video;
  std::string device;
  std::string calibration;
  std::string loop;
  std::string rectify;
  double rate = 0.0;

  // Called before each frame pair goes out (execution thread); a pair is sent only when it
  // returns true. Lets a host that embeds the camera pace it. Set before activation.
  std::function<bool()> gate;
  // Called after each pair went out with its index in the sequence and its stamp.
  std::function<void(size_t index, const RTC::Time& stamp)> onFrameSent;
  // Frame pairs written so far, and whether a sequence played without "loop" has ended.
  std::atomic<int> framesSent{0};
  std::atomic<bool> finished{false};
  // Pairs in one pass of the sequence (0 before one was opened).
  size_t frameCount() const { return source_ ? source_->length() : 0; }

  RTC::TimedOctetSeq leftSample;
  RTC::OutPort<RTC::TimedOctetSeq> leftOut;
  RTC::TimedOctetSeq rightSample;
  RTC::OutPort<RTC::TimedOctetSeq> rightOut;
  RTC::CorbaPort camInfoPort;
  RTC::CorbaPort camInfo2Port;
  RTC::CorbaPort stereoInfoPort;
  CameraInfoSVC leftCamera;
  CameraInfoSVC rightCamera;
  ImageInfoSVC leftImageInfo;
  ImageInfoSVC rightImageInfo;
  StereoInfoSVC stereoInfo;

 private:
  // Opens the source and loads the calibration named by the parameters (when they changed)
  // and updates the services. False when there is no usable source.
  bool load();
  void loadCalibration();
  // The parameters the source and the calibration were made from.
  std::string sourceParameters() const;

  std::unique_ptr<FrameSource> source_;
  bool sourceOpen_ = false;
  Calibration calibration_;
  bool calibrated_ = false;
  stereorig::Rectifier rectifier_;
  std::string loadedParameters_;
  bool loaded_ = false;
  bool sizeReported_ = false;
  std::chrono::steady_clock::time_point nextDue_;  // when the next pair is due (rate > 0)
  // Ends a pass of a finite source: the skipped pairs that were not named are counted.
  void endPass();
  static constexpr int kNamedSkips = 3;  // skipped pairs named in each pass
  int skippedInPass_ = 0;
  bool sentInPass_ = false;
};

RTC::RtcBase* createStereoCamera(RTC::Manager* manager);
void deleteStereoCamera(RTC::RtcBase* component);
void StereoCameraInit(RTC::Manager* manager);

}  // namespace stereocam

#endif  // COMPONENTS_STEREO_CAMERA_STEREO_CAMERA_H
