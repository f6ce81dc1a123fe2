// Where stereo-camera's frames come from: image files named by a list or found in a directory
// (read from disk as they are played), two video files or one side-by-side video, or live video
// devices (two, or one delivering side-by-side frames), video through OpenCV's videoio.
//
// A finite source (images, video files) delivers its pairs in order and then reports the end;
// restart() starts it again. A live source (devices) grabs on a thread of its own, so that the
// newest frame is always at hand and carries the time it was captured; when a device cannot be
// opened or stops delivering, the source says so once, tries again every few seconds and says
// when frames come again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"

namespace stereocam {

using Clock = std::chrono::system_clock;

struct FramePair {
  std::string left;
  std::string right;
};

// Frame pairs of a list file (framelist: "LEFT [RIGHT]" per line, paths relative to the working
// directory, else to the list) or a directory whose image files pair up by name, "...left..."
// with "...right..." or "..._L.ext" with "..._R.ext", in name order; false with a message.
bool readSequence(const std::string& path, std::vector<FramePair>& pairs, std::string& error);

// One stereo pair; right has no pixels for a left-only frame. Pixels are PIXEL_RGB blocks in
// blue-green-red order (the image files' order).
struct StereoFrame {
  PXT::Image left;
  PXT::Image right;
  size_t index = 0;            // position in the source's sequence; frames grabbed in a live one
  Clock::time_point captured;  // when the frame was read or grabbed
  bool lastOfPass = false;     // a finite source has no pair after this one in the pass
};

// Where the camera's frames come from. The camera calls it on its execution thread only; a
// source may work ahead on threads of its own.
class FrameSource {
 public:
  enum class Next { Frame, Skipped, Waiting, End };

  virtual ~FrameSource() = default;
  // Gets ready to deliver the first pair and learns the frame format; false with the reason. A
  // device that is not there yet is no error: the source keeps trying.
  virtual bool open(std::string& error) = 0;
  // Size of the left or right frames (the left size again for left-only sources), after open;
  // for a device that has not delivered yet, the size asked of it.
  virtual int width(bool right) const = 0;
  virtual int height(bool right) const = 0;
  // Pairs in one pass; 0 for a source without end or of unknown length.
  virtual size_t length() const = 0;
  // The next pair: Frame; Skipped with the reason in `error` (a pair that could not be had; the
  // one after it comes next); Waiting when a live source has nothing new yet; End after the
  // last pair of a pass.
  virtual Next next(StereoFrame& frame, std::string& error) = 0;
  // Back to the first pair (finite sources).
  virtual void restart() = 0;
  // A live source runs on by itself: no end, no restart.
  virtual bool live() const { return false; }
  // What the source plays, for messages.
  virtual std::string describe() const = 0;
};

// Image files of a sequence (readSequence), each pair read as it is due and the next one read
// ahead. Pairs whose files are missing when the sequence is opened are left out of it (one
// line says how many, and the first of them), as are the unreadable pairs before the first
// readable one; pairs whose size differs from the first readable pair are skipped. Frames keep
// their position in the list as their index.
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
  std::string describe() const override { return path_; }

 private:
  struct Loaded {
    std::unique_ptr<StereoFrame> frame;
    std::string error;
  };
  static Loaded load(const FramePair& pair, size_t index);
  void readAhead();

  std::string path_;
  std::vector<FramePair> pairs_;  // the pairs played, in list order
  std::vector<size_t> position_;  // each one's position in the list
  size_t next_ = 0;               // index into pairs_ of the pair being read ahead
  std::future<Loaded> ahead_;
  int leftWidth_ = 0, leftHeight_ = 0, rightWidth_ = 0, rightHeight_ = 0;
  bool stereo_ = false;  // the first pair has a right frame
};

// Two video files (left, right) or one side-by-side video (left half, right half). Both halves
// (or both files) must have one size, of at least one pixel; frames of another size than the
// first end the play.
class VideoFileSource : public FrameSource {
 public:
  explicit VideoFileSource(std::vector<std::string> files) : files_(std::move(files)) {}
  bool open(std::string& error) override;
  int width(bool right) const override { return (right ? rightSize_ : leftSize_).width; }
  int height(bool right) const override { return (right ? rightSize_ : leftSize_).height; }
  size_t length() const override { return length_; }
  Next next(StereoFrame& frame, std::string& error) override;
  void restart() override;
  std::string describe() const override;
  // The frame rate the (first) file declares, or 0 when it declares none that makes sense.
  double framesPerSecond() const { return fps_; }

 private:
  bool openFiles(std::string& error);
  bool read(cv::Mat& left, cv::Mat& right);

  std::vector<std::string> files_;
  std::vector<cv::VideoCapture> captures_;
  size_t next_ = 0;
  size_t length_ = 0;
  double fps_ = 0.0;
  cv::Size leftSize_, rightSize_;
};

// Two video devices (left, right) or one delivering side-by-side frames. A device is a number
// (V4L2 index) or a device path such as /dev/video0. Frames are grabbed on a thread of the
// source's own as fast as the devices deliver; next() hands out the newest one not yet handed
// out.
class DeviceSource : public FrameSource {
 public:
  // How a device is opened: the V4L2 backend, or something else in tests. False with the
  // reason.
  using Opener =
      std::function<bool(const std::string& device, cv::VideoCapture& capture, std::string& why)>;

  // `request`: the frame size to ask of each device (0 x 0: the device's own), twice as wide
  // for a side-by-side device.
  DeviceSource(std::vector<std::string> devices, cv::Size request);
  ~DeviceSource() override;
  bool open(std::string& error) override;
  int width(bool right) const override { return (right ? rightSize_ : leftSize_).width; }
  int height(bool right) const override { return (right ? rightSize_ : leftSize_).height; }
  size_t length() const override { return 0; }
  Next next(StereoFrame& frame, std::string& error) override;
  void restart() override {}
  bool live() const override { return true; }
  std::string describe() const override;
  // Ends the capture thread and closes the devices.
  void close();

  Opener opener;
  std::chrono::milliseconds retry{2000};
  // Lines for the user from the capture thread: a device that cannot be opened, stops
  // delivering, delivers again. Set before open().
  std::function<void(const std::string&)> report;

 private:
  bool openDevices(std::string& why);
  bool grab(cv::Mat& left, cv::Mat& right, Clock::time_point& captured);
  void run(bool down);
  void say(const std::string& line) const {
    if (report) report(line);
  }

  std::vector<std::string> devices_;
  cv::Size request_;
  cv::Size leftSize_, rightSize_;
  std::vector<cv::VideoCapture> captures_;  // the capture thread's once it runs
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;                 // under mutex_
  cv::Mat latestLeft_, latestRight_;  // under mutex_
  Clock::time_point latestTime_;      // under mutex_
  size_t grabbed_ = 0;                // under mutex_
  size_t taken_ = 0;                  // the sender's
};

// The V4L2 opener: a number or a character device path; anything else is refused at once.
bool openV4L2(const std::string& device, cv::VideoCapture& capture, std::string& why);

// Splits a side-by-side picture into its halves (each width/2 wide; a last odd column is
// dropped, as the recogniser splits its reference pictures).
void splitSideBySide(const cv::Mat& both, cv::Mat& left, cv::Mat& right);

// Largest frame the video sources accept: that of the image files, 16384 pixels per side and
// 64 Mi pixels in all.
bool frameSizeAllowed(cv::Size size);

}  // namespace stereocam
