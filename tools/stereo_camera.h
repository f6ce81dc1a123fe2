// StereoCamera: a camera component that plays a stereo image sequence into the out-ports
// "ImageData" (left) and "ImageData2" (right) and serves the camera information services from
// a calibration file, so that a connected Vistrel takes its frame format, intrinsics and
// baseline from it.
//
// Sequence ("sequence" parameter): a frame list as vistrel-find reads it, one frame per line
// "LEFT [RIGHT]" (paths relative to the working directory, else to the list file; lines starting
// with '#' and blank lines skipped; a line without RIGHT sends the left frame alone; paths with
// blanks quoted or tab-separated), or a directory whose image files pair up by name,
// "...left..." with "...right..." or "..._L.ext" with "..._R.ext", in name order.
// Frames are read from disk as they are played, the next pair ahead of time on a thread of its
// own: whatever the length of the sequence, at most two pairs are held. They go out as
// PIXEL_RGB blocks of width x height x 3 bytes in the image files' byte order, both stamped with
// the same wall-clock time, one pair per execution period; at the end the sequence starts again
// ("loop" on) or stops ("loop" off). A pair that cannot be read, or differs in size from the
// first, is named on the console and skipped.
//
// Calibration ("calibration" parameter): a configuration file with the sections
// "StereoCameraLeft" and "StereoCameraRight" (CameraResolution, CameraIntrinsic0/1,
// CameraDistortion) and "StereoCamera" (CameraStereoBaseline).
//
// Services, named so that a Vistrel's consumers and its connection check both accept them:
//   "CamInfo"    CameraInfoService "CameraInfoService",  ImageInfoService "ImageInfoService"
//   "CamInfo2"   CameraInfoService "CameraInfoService2", ImageInfoService "ImageInfoService2"
//   "StereoInfo" StereoCameraInfoService "StereoInfoService"
// They answer from what was loaded at initialisation (and again at each activation).
#ifndef TOOLS_STEREO_CAMERA_H
#define TOOLS_STEREO_CAMERA_H

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "idl/camera_info_service.hh"
#include "idl/image_info_service.hh"
#include "image/image.h"
#include "rtm/rtm.h"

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

struct FramePair {
  std::string left;
  std::string right;
};

// Frame pairs of a list file or a directory (see above); false with a message in `error`.
bool readSequence(const std::string& path, std::vector<FramePair>& pairs, std::string& error);

// One stereo pair; right has no pixels for a left-only frame.
struct StereoFrame {
  PXT::Image left;
  PXT::Image right;
  size_t index = 0;  // position in the source's sequence
};

// Where the camera's frames come from: files on disk here, a live camera elsewhere. The camera
// calls it on its execution thread only; a source may work ahead on threads of its own.
class FrameSource {
 public:
  enum class Next { Frame, Skipped, End };

  virtual ~FrameSource() = default;
  // Gets ready to deliver the first pair and learns the frame format; false with the reason.
  virtual bool open(std::string& error) = 0;
  // Size of the left or right frames (the left size again for left-only sources), after open.
  virtual int width(bool right) const = 0;
  virtual int height(bool right) const = 0;
  // Pairs in one pass; 0 for a source without end.
  virtual size_t length() const = 0;
  // The next pair: Frame; Skipped with the reason in `error` (a pair that could not be had; the
  // one after it comes next); End after the last pair of a pass.
  virtual Next next(StereoFrame& frame, std::string& error) = 0;
  // Back to the first pair.
  virtual void restart() = 0;
};

// Image files of a sequence (readSequence), each pair read as it is due and the next one read
// ahead. Pairs whose size differs from the first readable pair are skipped.
class FileSequenceSource : public FrameSource {
 public:
  explicit FileSequenceSource(std::string path) : path_(std::move(path)) {}
  ~FileSequenceSource() override;
  bool open(std::string& error) override;
  int width(bool right) const override { return right ? rightWidth_ : leftWidth_; }
  int height(bool right) const override { return right ? rightHeight_ : leftHeight_; }
  size_t length() const override { return pairs_.size(); }
  Next next(StereoFrame& frame, std::string& error) override;
  void restart() override;

 private:
  struct Loaded {
    std::unique_ptr<StereoFrame> frame;
    std::string error;
  };
  static Loaded load(const FramePair& pair, size_t index);
  void readAhead();

  std::string path_;
  std::vector<FramePair> pairs_;
  size_t next_ = 0;  // index of the pair being read ahead
  std::future<Loaded> ahead_;
  int leftWidth_ = 0, leftHeight_ = 0, rightWidth_ = 0, rightHeight_ = 0;
  bool stereo_ = false;  // the first pair has a right frame
};

struct Calibration {
  int width[2] = {0, 0};
  int height[2] = {0, 0};
  double intrinsic[2][6] = {};
  double distortion[2][5] = {};
  double baseline = 0.0;
  bool cameras = false;  // both camera sections read
  bool hasBaseline = false;
};

// Reads the camera sections and the baseline; false with a message when the file does not hold
// both camera sections.
bool readCalibration(const std::string& path, Calibration& calibration, std::string& error);

extern const char* const stereo_camera_spec[];

class StereoCamera : public RTC::DataFlowComponentBase {
 public:
  explicit StereoCamera(RTC::Manager* manager);
  ~StereoCamera() override;

  RTC::ReturnCode_t onInitialize() override;
  RTC::ReturnCode_t onActivated(RTC::UniqueId ec_id) override;
  RTC::ReturnCode_t onExecute(RTC::UniqueId ec_id) override;

  // Parameters.
  std::string sequence;
  std::string calibration;
  std::string loop;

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
  // Opens the sequence and loads the calibration named by the parameters (when they changed)
  // and updates the services. False when there is no usable frame.
  bool load();

  std::unique_ptr<FrameSource> source_;
  bool sourceOpen_ = false;
  std::string loadedSequence_;
  std::string loadedCalibration_;
  bool loaded_ = false;
};

RTC::RtcBase* createStereoCamera(RTC::Manager* manager);
void deleteStereoCamera(RTC::RtcBase* component);
void StereoCameraInit(RTC::Manager* manager);

}  // namespace stereocam

#endif  // TOOLS_STEREO_CAMERA_H
