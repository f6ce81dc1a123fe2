// Where stereo-camera's frames come from: image files named by a list or found in a directory
// (read from disk one pair at a time), two video files or one side-by-side video, or live video
// devices (two, or one delivering side-by-side frames), all through OpenCV's videoio for video.
//
// A finite source (images, video files) delivers its frames in order and then reports the end;
// rewind() starts it again. A live source (devices) grabs on a thread of its own, so that the
// newest frame is always at hand and carries the time it was captured; when a device cannot be
// opened or stops delivering, the source says so once, tries again every few seconds and says
// when frames come again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

namespace stereocam {

using Clock = std::chrono::system_clock;

struct StereoFrame {
  cv::Mat left;   // 8-bit, blue-green-red
  cv::Mat right;  // empty: the left frame alone (a list line without RIGHT)
  Clock::time_point captured;
  size_t index = 0;  // position in a finite source; frames grabbed so far in a live one
};

struct FramePair {
  std::string left;
  std::string right;
};

// Frame pairs of a list file ("LEFT [RIGHT]" per line, '#' lines and blank lines skipped, names
// relative to the working directory or else to the list) or a directory (image files paired by
// name: "...left..." with "...right...", "..._L.ext" with "..._R.ext"); false with a message.
bool readSequence(const std::string& path, std::vector<FramePair>& pairs, std::string& error);

class FrameSource {
 public:
  enum class Status {
    Frame,    // `frame` holds the next frame
    Waiting,  // a live source has nothing new yet (or is waiting for its device)
    End,      // a finite source has delivered its last frame
  };
  virtual ~FrameSource() = default;

  // Prepares the source and learns the frame size; false with the reason in `error`. A device
  // that is not there yet is no error: the source keeps trying.
  virtual bool open(std::string& error) = 0;
  virtual Status next(StereoFrame& frame) = 0;
  // Starts a finite source again; false for live sources or when the files went away.
  virtual bool rewind() { return false; }
  virtual void close() {}
  virtual bool live() const { return false; }

  // What the source is, for messages ("video /data/run.avi (side by side)").
  std::string description;
  // Frame sizes, known after open() (zero for a device that has not delivered yet).
  cv::Size leftSize, rightSize;
  // Frames of a finite source when known, else 0.
  size_t frameCount = 0;
  // Lines for the user (skipped files, a device gone or back); set before open().
  std::function<void(const std::string&)> report;

 protected:
  void say(const std::string& line) const {
    if (report) report(line);
  }
};

// Image files of a list or a directory, read from disk as they are sent.
class ImageListSource : public FrameSource {
 public:
  explicit ImageListSource(std::string path);
  bool open(std::string& error) override;
  Status next(StereoFrame& frame) override;
  bool rewind() override;

 private:
  bool load(const FramePair& pair, StereoFrame& frame, std::string& why) const;
  std::string path_;
  std::vector<FramePair> pairs_;
  size_t next_ = 0;
};

// Two video files (left, right) or one side-by-side video (left half, right half).
class VideoFileSource : public FrameSource {
 public:
  explicit VideoFileSource(std::vector<std::string> files);
  bool open(std::string& error) override;
  Status next(StereoFrame& frame) override;
  bool rewind() override;
  void close() override;

 private:
  bool openFiles(std::string& error);
  std::vector<std::string> files_;
  std::vector<cv::VideoCapture> captures_;
  size_t next_ = 0;
};

// Two video devices (left, right) or one delivering side-by-side frames. A device is a number
// (V4L2 index) or a device path such as /dev/video0.
class DeviceSource : public FrameSource {
 public:
  // How a device is opened: the V4L2 backend, or something else in tests. Returns false with
  // the reason.
  using Opener =
      std::function<bool(const std::string& device, cv::VideoCapture& capture, std::string& why)>;

  // `request`: the frame size to ask each device for (0 x 0: the device's own), side by side
  // twice as wide.
  DeviceSource(std::vector<std::string> devices, cv::Size request);
  ~DeviceSource() override;
  bool open(std::string& error) override;
  Status next(StereoFrame& frame) override;
  void close() override;
  bool live() const override { return true; }

  Opener opener;
  std::chrono::milliseconds retry{2000};

 private:
  bool openDevices(std::string& why);
  void run();
  bool grabPair(StereoFrame& frame);

  std::vector<std::string> devices_;
  cv::Size request_;
  std::vector<cv::VideoCapture> captures_;  // the capture thread's
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  StereoFrame latest_;  // under mutex_
  size_t grabbed_ = 0;  // under mutex_
  size_t taken_ = 0;    // the sender's
};

// The V4L2 opener: a number or a character device path; anything else is refused at once.
bool openV4L2(const std::string& device, cv::VideoCapture& capture, std::string& why);

// Splits a side-by-side picture into its halves (each width/2 wide; a last odd column is
// dropped, as the recogniser splits its reference pictures).
void splitSideBySide(const cv::Mat& both, cv::Mat& left, cv::Mat& right);

// Largest frame the sources accept: 16384 pixels per side and 64 Mi pixels in all.
bool frameSizeAllowed(cv::Size size);

}  // namespace stereocam
