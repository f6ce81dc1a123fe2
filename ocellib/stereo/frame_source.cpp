/*
 * Supplies stereo frames from three kinds of source behind the FrameSource interface: image-file
 * sequences, video files and live devices. The sequence source turns a list or directory into
 * pairs with readSequence. Its open drops missing pairs and the unreadable pairs before the first
 * readable one, and next() collects one std::async load while starting the next. The video file
 * source reads one frame to learn the sizes and then reopens its files, so play begins at the
 * first frame; restart reopens them again. The device source starts a capture thread in open that
 * publishes only the newest pair under mutex_, and next() takes it when grabbed_ has moved past
 * taken_.
 */
#include "stereo/frame_source.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio/registry.hpp>

#include "base/regular_file.h"
#include "image/image_file.h"
#include "stereo/frame_list.h"

namespace stereocam {

namespace {

// 2^40 bytes, the size limit handed to openRegularFile for each video file.
constexpr long long kMaxVideoBytes = 1LL << 40;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "a/b/list.txt" gives "a/b" and a bare "list.txt" gives ".". "/list.txt" gives an empty string,
// so resolve then forms "/name".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A list names its files as vistrel-find reads them, relative to the working directory; a name
// that is not found there is tried beside the list file.
std::string resolve(const std::string& dir, const std::string& name) {
  // Empty names are kept as they are, since an empty right marks a left-only pair; absolute names
  // are kept as well.
  if (name.empty() || name[0] == '/') return name;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) return name;
  return dir + "/" + name;
}

// A case-sensitive suffix match on the listed spellings only. The name must be longer than the
// extension, so a file named just ".png" is not an image.
bool isImageName(const std::string& name) {
  static const char* const exts[] = {".png", ".PNG", ".jpg", ".JPG", ".jpeg", ".bmp", ".BMP"};
  for (const char* ext : exts) {
    const size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

std::string secondsText(std::chrono::milliseconds t) {
  char buf[32];
  // The milliseconds are printed as seconds with %g: 2000 ms gives "2 s" and 10 ms gives "0.01 s".
  snprintf(buf, sizeof buf, "%g s", t.count() / 1000.0);
  return buf;
}

std::string sizeText(cv::Size s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// FFmpeg reports files it cannot read on standard error by itself; the sources name the file
// and the problem in a line of their own. Set before main, while there is one thread, and only
// when the user has not chosen a level.
const bool kQuietFFmpeg = setenv("OPENCV_FFMPEG_LOGLEVEL", "0", 0) == 0;

// OpenCV's own warnings about devices and files that do not open; the sources say it in one
// line of their own.
class QuietVideoio {
 public:
  // Lowers OpenCV's log level for the lifetime of the object and keeps the previous level, which
  // the destructor restores on every exit from the scope, exceptions included.
  QuietVideoio() : saved_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR)) {}
  ~QuietVideoio() { cv::utils::logging::setLogLevel(saved_); }

 private:
  cv::utils::logging::LogLevel saved_;
};

cv::Size captureSize(const cv::VideoCapture& capture) {
  const double w = capture.get(cv::CAP_PROP_FRAME_WIDTH),
               h = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
  // The negated test also rejects NaN. A negative, huge or unreported size becomes an empty Size,
  // which callers treat as unplayable.
  if (!(w >= 0 && w < 1e6 && h >= 0 && h < 1e6)) return cv::Size();
  return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

bool isNumber(const std::string& s) {
  // Only one to three digits count as a device index, so "0" to "999" pass; "1000" or "-1" are
  // handled as paths.
  return !s.empty() && s.size() < 4 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // {"a", "b"} gives "a, b"; an empty list gives "".
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

bool frameSizeAllowed(cv::Size size) {
  // The product is taken in 64 bits so that sides within the limit cannot overflow int: 16384 x
  // 16384 alone exceeds int's range.
  return size.width > 0 && size.height > 0 && size.width <= PXT::kMaxImageSide &&
         size.height <= PXT::kMaxImageSide &&
         static_cast<int64_t>(size.width) * size.height <= PXT::kMaxImagePixels;
}

void splitSideBySide(const cv::Mat& both, cv::Mat& left, cv::Mat& right) {
  // For 7 columns w is 3: left takes columns 0 to 2, right takes 3 to 5, and column 6 is dropped.
  // A picture 1 pixel wide gives halves of width 0. Both halves are ROI views into `both`, not
  // copies.
  const int w = both.cols / 2;
  left = both(cv::Rect(0, 0, w, both.rows));
  right = both(cv::Rect(w, 0, w, both.rows));
}

// ---------------------------------------------------------------------------------------------

bool readSequence(const std::string& path, std::vector<FramePair>& pairs, std::string& error) {
  pairs.clear();
  if (path.empty()) {
    error = "no sequence given";
    return false;
  }
  if (isDirectory(path)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      error = "cannot open directory '" + path + "'";
      return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    // Sorting fixes the play order as byte order of the names, since readdir returns entries in no
    // set order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!isImageName(name)) continue;
      std::string partner;
      // The first "left" in the name is swapped for "right", so "cam_left_03.png" pairs with
      // "cam_right_03.png". Otherwise the last "_L." is swapped for "_R.", so "img_L.png" pairs
      // with "img_R.png". Right-hand files match neither form and are never taken as the lead of a
      // pair.
      size_t at = name.find("left");
      if (at != std::string::npos) {
        partner = name.substr(0, at) + "right" + name.substr(at + 4);
      } else if ((at = name.rfind("_L.")) != std::string::npos) {
        partner = name.substr(0, at) + "_R." + name.substr(at + 3);
      } else {
        continue;
      }
      // A lead whose partner is not in the directory is dropped without a message.
      if (std::find(names.begin(), names.end(), partner) == names.end()) continue;
      pairs.push_back({path + "/" + name, path + "/" + partner});
    }
    if (pairs.empty()) error = "no left/right image pairs in '" + path + "'";
    return !pairs.empty();
  }
  std::vector<framelist::FramePaths> frames;
  if (!framelist::readFrameList(path, frames, error)) return false;
  const std::string dir = directoryOf(path);
  for (const framelist::FramePaths& f : frames)
    pairs.push_back({resolve(dir, f.left), f.right.empty() ? f.right : resolve(dir, f.right)});
  return true;
}

// ---------------------------------------------------------------------------------------------

FileSequenceSource::~FileSequenceSource() {
  // The pending load must finish before the members it belongs to are destroyed.
  if (ahead_.valid()) ahead_.wait();
}

// The left image is read first and the right one only if it is named and the left succeeded. On
// either failure the frame is dropped, so callers test frame for null and find "path: reason" in
// error.
FileSequenceSource::Loaded FileSequenceSource::load(const FramePair& pair, size_t index) {
  Loaded loaded;
  loaded.frame = std::make_unique<StereoFrame>();
  loaded.frame->index = index;
  std::string reason;
  if (PXT::loadImage(pair.left.c_str(), &loaded.frame->left, PXT::PIXEL_UNKNOWN, &reason) ==
      nullptr) {
    loaded.error = pair.left + ": " + reason;
  } else if (!pair.right.empty() && PXT::loadImage(pair.right.c_str(), &loaded.frame->right,
                                                   PXT::PIXEL_UNKNOWN, &reason) == nullptr) {
    loaded.error = pair.right + ": " + reason;
  }
  if (!loaded.error.empty()) loaded.frame.reset();
  return loaded;
}

void FileSequenceSource::readAhead() {
  if (next_ < pairs_.size()) {
    // std::async copies the pair and its position into the task, so the task never reads pairs_
    // itself while open can erase it. Past the last pair no task starts and ahead_ stays invalid,
    // which next() reads as the end.
    ahead_ =
        std::async(std::launch::async, &FileSequenceSource::load, pairs_[next_], position_[next_]);
  }
}

bool FileSequenceSource::open(std::string& error) {
  // Any pending read-ahead finishes before pairs_ is rebuilt under it.
  if (ahead_.valid()) ahead_.wait();
  std::vector<FramePair> listed;
  if (!readSequence(path_, listed, error)) return false;
  // Entries whose files are not there cannot be played: counted and named once, here, rather
  // than tried (and reported) on every pass.
  pairs_.clear();
  position_.clear();
  size_t missing = 0;
  std::string firstMissing;
  for (size_t i = 0; i < listed.size(); ++i) {
    const FramePair& p = listed[i];
    struct stat st {};
    // The left file is checked first, then the right one only when it is named. errno from the
    // failing stat supplies the reason kept for the first missing pair.
    const std::string* absent = ::stat(p.left.c_str(), &st) != 0                        ? &p.left
                                : !p.right.empty() && ::stat(p.right.c_str(), &st) != 0 ? &p.right
                                                                                        : nullptr;
    if (absent != nullptr) {
      if (missing++ == 0) firstMissing = *absent + ": " + std::strerror(errno);
      continue;
    }
    pairs_.push_back(p);
    position_.push_back(i);
  }
  if (missing > 0) {
    std::cout << "[camera] " << missing << " of " << listed.size()
              << " pairs of the sequence skipped: their files are missing (the first: "
              << firstMissing << ")" << std::endl;
  }
  // The first pair that reads sets the format the services announce; the unreadable ones
  // before it are left out too.
  size_t unreadable = 0;
  std::string firstUnreadable;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    // The first readable pair is loaded here only to learn the format and is then discarded;
    // restart loads it again as the first read-ahead.
    Loaded first = load(pairs_[i], position_[i]);
    if (!first.frame) {
      if (unreadable++ == 0) firstUnreadable = first.error;
      continue;
    }
    if (unreadable > 0) {
      std::cout << "[camera] " << unreadable << " pair" << (unreadable == 1 ? "" : "s")
                << " before the first readable one skipped: they cannot be read (the first: "
                << firstUnreadable << ")" << std::endl;
      // With i == 2, pairs_[0] and pairs_[1] are removed. position_ is trimmed alike, so the
      // remaining frames keep their list positions as indexes.
      pairs_.erase(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(i));
      position_.erase(position_.begin(), position_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    leftWidth_ = first.frame->left.width;
    leftHeight_ = first.frame->left.height;
    stereo_ = first.frame->right.data != nullptr;
    // For a left-only first pair the right size repeats the left, as width(true) and height(true)
    // promise.
    const PXT::Image& right = stereo_ ? first.frame->right : first.frame->left;
    rightWidth_ = right.width;
    rightHeight_ = right.height;
    restart();
    return true;
  }
  // Reached when every pair is missing or unreadable, or the list is empty. The message names the
  // first unreadable reason, else the first missing file, else nothing more.
  error = "no readable frames in " + path_ +
          (firstUnreadable.empty() ? firstMissing.empty() ? "" : " (" + firstMissing + ")"
                                   : " (" + firstUnreadable + ")");
  return false;
}

void FileSequenceSource::restart() {
  if (ahead_.valid()) ahead_.wait();
  next_ = 0;
  readAhead();
}

FrameSource::Next FileSequenceSource::next(StereoFrame& frame, std::string& error) {
  if (!ahead_.valid()) return Next::End;
  Loaded loaded = ahead_.get();
  // next_ advances before readAhead so the new task loads the following pair; pairs_[next_ - 1] is
  // the pair just taken.
  ++next_;
  readAhead();
  if (!loaded.frame) {
    error = "cannot read " + loaded.error;
    return Next::Skipped;
  }
  // Every pair must have the format the services announce: that of the first pair.
  const StereoFrame& f = *loaded.frame;
  const bool stereo = f.right.data != nullptr;
  const PXT::Image& right = stereo ? f.right : f.left;
  // The right size is compared only when this pair has a right image, so a left-only pair in a
  // stereo sequence passes if its left size matches.
  if (f.left.width != leftWidth_ || f.left.height != leftHeight_ ||
      (stereo && (right.width != rightWidth_ || right.height != rightHeight_))) {
    error = pairs_[next_ - 1].left + " differs in size from the first pair";
    return Next::Skipped;
  }
  // Swapping hands over the pixels without copying; the caller's old buffers go away with loaded.
  PXT::swap(frame.left, loaded.frame->left);
  PXT::swap(frame.right, loaded.frame->right);
  frame.index = f.index;
  frame.captured = Clock::now();
  // true when no pairs_ entry is left to read ahead in this pass.
  frame.lastOfPass = next_ >= pairs_.size();
  return Next::Frame;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Copies an 8-bit three-channel picture into a PIXEL_RGB image (same byte order).
void toImage(const cv::Mat& picture, PXT::Image& image) {
  // Rows are copied one by one because a half from splitSideBySide is a non-continuous view, and
  // the image's row stride may differ from cols * 3.
  image.create(picture.cols, picture.rows, PXT::PIXEL_RGB, false);
  const size_t row = static_cast<size_t>(picture.cols) * 3;
  for (int y = 0; y < picture.rows; ++y) std::memcpy(image.row(y), picture.ptr(y), row);
}

}  // namespace

std::string VideoFileSource::describe() const {
  // "video a.avi, b.avi" for two files, "video x.avi (side by side)" for one.
  return "video " + joined(files_) + (files_.size() == 1 ? " (side by side)" : "");
}

bool VideoFileSource::openFiles(std::string& error) {
  captures_.clear();
  for (const std::string& file : files_) {
    // Pipes and devices would block the decoder; only regular files are played.
    int fd = -1;
    // The descriptor only proves a regular file within the size limit and is closed at once;
    // OpenCV then opens the file again by name.
    const std::string problem = openRegularFile(file.c_str(), kMaxVideoBytes, "a video file", &fd);
    if (!problem.empty()) {
      error = file + ": " + problem;
      return false;
    }
    ::close(fd);
    cv::VideoCapture capture;
    {
      QuietVideoio quiet;
      try {
        // FFmpeg when the build has it: other backends (GStreamer) print their own complaints
        // about files they cannot play.
        capture.open(
            file, cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY);
      } catch (const cv::Exception&) {
        // A backend that throws leaves the capture closed, so the isOpened check below reports it
        // like any other unplayable file.
        capture.release();
      }
    }
    if (!capture.isOpened()) {
      error = file + ": not a video OpenCV can play";
      return false;
    }
    // Some backends open files whose frame size they cannot report; such a file is refused like an
    // unplayable one.
    const cv::Size size = captureSize(capture);
    if (size.empty()) {
      error = file + ": not a video OpenCV can play";
      return false;
    }
    if (!frameSizeAllowed(size)) {
      error = file + ": frames of " + sizeText(size) + " pixels (at most " +
              std::to_string(PXT::kMaxImageSide) + " per side and " +
              std::to_string(PXT::kMaxImagePixels) + " in all)";
      return false;
    }
    captures_.push_back(std::move(capture));
  }
  // Frame indexes start again at 0 after every reopen.
  next_ = 0;
  return true;
}

bool VideoFileSource::read(cv::Mat& left, cv::Mat& right) {
  cv::Mat pictures[2];
  // One picture per capture. With two files, either one ending or yielding an empty or non-8-bit
  // three-channel picture ends the read for both.
  for (size_t k = 0; k < captures_.size(); ++k) {
    bool got = false;
    try {
      got = captures_[k].read(pictures[k]);
    } catch (const cv::Exception&) {
      got = false;
    }
    if (!got || pictures[k].empty() || pictures[k].type() != CV_8UC3) return false;
  }
  if (captures_.size() == 1) {
    splitSideBySide(pictures[0], left, right);
  } else {
    left = pictures[0];
    right = pictures[1];
  }
  return true;
}

bool VideoFileSource::open(std::string& error) {
  if (files_.empty() || files_.size() > 2) {
    error = "give one side-by-side video or two videos (LEFT,RIGHT)";
    return false;
  }
  if (!openFiles(error)) return false;
  cv::Mat left, right;
  // This frame is read only to learn the sizes; the openFiles call at the end reopens the files,
  // so the first next() returns frame 0 again.
  if (!read(left, right)) {
    error = describe() + ": no frame could be read";
    return false;
  }
  // The two cameras are served with one format; a half of no pixels is no picture.
  if (files_.size() == 1 && left.cols < 1) {
    error = files_[0] +
            ": its frames are too narrow to halve into a left and a right picture (a "
            "side-by-side video needs at least 2 pixels across)";
    return false;
  }
  // Only two files can differ here, because the halves of one picture always share a size.
  if (left.size() != right.size()) {
    error = "the left video " + files_[0] + " has frames of " + sizeText(left.size()) +
            ", the right video " + files_[1] + " frames of " + sizeText(right.size()) +
            ": both cameras' videos need one size";
    return false;
  }
  leftSize_ = left.size();
  rightSize_ = right.size();
  // The shorter of the two files sets the length. A missing, non-positive or absurd count gives 0,
  // and then lastOfPass is never set.
  double frames = captures_[0].get(cv::CAP_PROP_FRAME_COUNT);
  if (captures_.size() > 1) frames = std::min(frames, captures_[1].get(cv::CAP_PROP_FRAME_COUNT));
  length_ = frames > 0 && frames < 1e9 ? static_cast<size_t>(frames) : 0;
  const double fps = captures_[0].get(cv::CAP_PROP_FPS);
  // Rates outside 0.1 to 10000 frames per second are reported as 0.
  fps_ = fps >= 0.1 && fps <= 10000 ? fps : 0.0;
  return openFiles(error);
}

FrameSource::Next VideoFileSource::next(StereoFrame& frame, std::string& error) {
  cv::Mat left, right;
  if (!read(left, right)) return Next::End;
  // The error is filled in although End is returned, so the caller can report why the pass stopped
  // early.
  if (left.size() != leftSize_ || right.size() != rightSize_) {
    error = describe() + ": a frame of another size than the first; the video ends here";
    return Next::End;
  }
  frame.captured = Clock::now();
  frame.index = next_++;
  // With length_ 4, the frame with index 3 leaves next_ at 4 and is marked last.
  frame.lastOfPass = length_ > 0 && next_ >= length_;
  toImage(left, frame.left);
  toImage(right, frame.right);
  return Next::Frame;
}

void VideoFileSource::restart() {
  // Seeking is not exact for every codec: the files are opened again.
  std::string error;
  // When reopening fails the message goes to standard output and the captures are dropped.
  if (!openFiles(error)) {
    std::cout << "[camera] " << error << std::endl;
    captures_.clear();
  }
}

// ---------------------------------------------------------------------------------------------

bool openV4L2(const std::string& device, cv::VideoCapture& capture, std::string& why) {
  QuietVideoio quiet;
  try {
    if (isNumber(device)) {
      // A number such as "0" opens V4L2 index 0. Anything else must exist and be a character
      // device before OpenCV is asked.
      capture.open(std::stoi(device), cv::CAP_V4L2);
    } else {
      struct stat st {};
      if (::stat(device.c_str(), &st) != 0) {
        // A missing path gives the system text, such as "No such file or directory".
        why = std::strerror(errno);
        return false;
      }
      if (!S_ISCHR(st.st_mode)) {
        why = "not a video device";
        return false;
      }
      capture.open(device, cv::CAP_V4L2);
    }
  } catch (const cv::Exception&) {
    capture.release();
  }
  if (!capture.isOpened()) {
    why = "it does not open as a video capture device (missing, busy or without permission)";
    return false;
  }
  return true;
}

// The opener starts as openV4L2 and can be replaced before open(), for example by tests.
DeviceSource::DeviceSource(std::vector<std::string> devices, cv::Size request)
    : opener(openV4L2), devices_(std::move(devices)), request_(request) {}

DeviceSource::~DeviceSource() { close(); }

std::string DeviceSource::describe() const {
  return "video device " + joined(devices_) + (devices_.size() == 1 ? " (side by side)" : "");
}

// On the first failure all captures are dropped, so a half-opened pair is never kept, and the
// reason is prefixed with the device name.
bool DeviceSource::openDevices(std::string& why) {
  captures_.clear();
  for (const std::string& device : devices_) {
    cv::VideoCapture capture;
    if (!opener(device, capture, why)) {
      why = device + ": " + why;
      captures_.clear();
      return false;
    }
    if (!request_.empty()) {
      QuietVideoio quiet;
      // A single side-by-side device is asked for twice the width: a request of 640x480 asks it
      // for 1280x480.
      const int width = devices_.size() == 1 ? 2 * request_.width : request_.width;
      capture.set(cv::CAP_PROP_FRAME_WIDTH, width);
      capture.set(cv::CAP_PROP_FRAME_HEIGHT, request_.height);
    }
    captures_.push_back(std::move(capture));
  }
  return true;
}

bool DeviceSource::open(std::string& error) {
  if (devices_.empty() || devices_.size() > 2) {
    error = "give one side-by-side device or two devices (LEFT,RIGHT)";
    return false;
  }
  // A path that is there but no device is a mistake to name at once; a missing device may
  // still be plugged in.
  for (const std::string& device : devices_) {
    struct stat st {};
    // An existing path that is not a character device fails open at once; a missing path passes,
    // since the device may appear later.
    if (!isNumber(device) && ::stat(device.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
      error = device + " is not a video device (a number or a device such as /dev/video0)";
      return false;
    }
  }
  // Any earlier capture thread is stopped and joined before the counters and thread_ are reused.
  close();
  std::string why;
  const bool opened = openDevices(why);
  // Until a device opens, the reported sizes are the requested ones, so a missing device asked for
  // 640x480 reports width 640.
  leftSize_ = rightSize_ = request_;
  if (opened) {
    leftSize_ = captureSize(captures_[0]);
    // A 1280-wide side-by-side device reports 640 per side, the same halving splitSideBySide
    // applies.
    if (devices_.size() == 1) leftSize_.width /= 2;
    rightSize_ = devices_.size() == 2 ? captureSize(captures_[1]) : leftSize_;
  } else {
    say("cannot open " + describe() + ": " + why + "; trying again every " + secondsText(retry));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    grabbed_ = taken_ = 0;
  }
  // open always succeeds from here on. The thread starts as down when the devices did not open, so
  // the failure said above is not repeated as a stop.
  thread_ = std::thread([this, opened] { run(!opened); });
  return true;
}

bool DeviceSource::grab(cv::Mat& left, cv::Mat& right, Clock::time_point& captured) {
  for (cv::VideoCapture& c : captures_) {
    // All devices grab first and retrieve afterwards, so the two cameras' pictures are taken as
    // close together as possible; the time is taken after the grabs.
    if (!c.grab()) return false;
  }
  captured = Clock::now();
  cv::Mat pictures[2];
  for (size_t k = 0; k < captures_.size(); ++k) {
    if (!captures_[k].retrieve(pictures[k]) || pictures[k].empty() ||
        pictures[k].type() != CV_8UC3 || !frameSizeAllowed(pictures[k].size())) {
      return false;
    }
  }
  if (captures_.size() == 1) {
    splitSideBySide(pictures[0], left, right);
  } else {
    left = pictures[0];
    right = pictures[1];
  }
  return !left.empty() && !right.empty();
}

void DeviceSource::run(bool down) {
  bool delivered = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // While the devices are away, one attempt per retry period.
      if (captures_.empty() && wake_.wait_for(lock, retry, [this] { return stop_; })) break;
      if (stop_) break;
    }
    std::string why;
    // A failed reopen goes back to the wait, so attempts stay one per period.
    if (captures_.empty() && !openDevices(why)) continue;
    cv::Mat left, right;
    Clock::time_point captured;
    bool grabbed = false;
    try {
      grabbed = grab(left, right, captured);
    } catch (const cv::Exception&) {
      grabbed = false;
    }
    if (!grabbed) {
      // Dropping the captures sends the next loop through the retry wait and a reopen.
      captures_.clear();
      // The stop is reported only on the change from delivering to down, not on every failed
      // attempt.
      if (!down) {
        say(describe() + " stopped delivering frames; trying to open it again every " +
            secondsText(retry));
      }
      down = true;
      continue;
    }
    // The first delivery says "delivers frames" and a recovery says "delivers frames again". A
    // first success after a failed open also counts as a first delivery.
    if (down || !delivered) {
      say(describe() + (down && delivered ? " delivers frames again" : " delivers frames") + " (" +
          sizeText(left.size()) + (captures_.size() == 1 ? " each half)" : ")"));
    }
    down = false;
    delivered = true;
    std::lock_guard<std::mutex> lock(mutex_);
    // left and right are declared anew in each loop, so the published Mats are not written to
    // again by this thread.
    latestLeft_ = left;
    latestRight_ = right;
    latestTime_ = captured;
    ++grabbed_;
  }
  // The devices are released on the capture thread before it ends.
  captures_.clear();
}

FrameSource::Next DeviceSource::next(StereoFrame& frame, std::string&) {
  cv::Mat left, right;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing new since the last call. Setting taken_ to grabbed_ skips any frames grabbed in
    // between, so only the newest is handed out.
    if (grabbed_ == taken_) return Next::Waiting;
    taken_ = grabbed_;
    left = latestLeft_;
    right = latestRight_;
    frame.captured = latestTime_;
    // The index counts grabs since open, starting at 0.
    frame.index = grabbed_ - 1;
  }
  // The pictures are the thread's last; it grabs into new ones.
  toImage(left, frame.left);
  toImage(right, frame.right);
  return Next::Frame;
}

void DeviceSource::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // The notify wakes a run that is waiting out a retry period at once, instead of after the full
  // period.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Without a running thread the join is skipped, so a repeated close only clears the captures.
  captures_.clear();
}

}  // namespace stereocam
