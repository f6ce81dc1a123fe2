/*
 * Supplies stereo frame pairs from three kinds of input behind one FrameSource interface.
 * readSequence turns a list file or a directory into file pairs, which ImageListSource loads one
 * pair per next() call. VideoFileSource reads one frame from every capture per call and splits a
 * single side-by-side video into halves. DeviceSource grabs on a thread of its own that reopens
 * lost devices every `retry`. It keeps only the newest frame under a mutex, and next() hands each
 * grabbed frame out at most once.
 */
#include "tools/frame_source.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio/registry.hpp>
#include <sstream>

#include "base/regular_file.h"
#include "image/image.h"
#include "image/image_file.h"

namespace stereocam {

namespace {

// 16 << 20 bytes, 16 MiB, is the largest list file read.
constexpr long long kMaxListBytes = 16LL << 20;
// 1 << 40 bytes, 1 TiB, is the largest video file accepted.
constexpr long long kMaxVideoBytes = 1LL << 40;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/data/run.txt" gives "/data" and "run.txt" gives "."; "/run.txt" gives "", which resolve still
// turns into "/name".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A list names its files as vistrel-find reads them, relative to the working directory; a name
// that is not found there is tried beside the list file.
std::string resolve(const std::string& dir, const std::string& name) {
  // An absolute or empty name is returned unchanged.
  if (name.empty() || name[0] == '/') return name;
  struct stat st {};
  // The stat is relative to the working directory. A name found in neither place is still joined
  // to the list's directory, so the later load error names that path.
  if (::stat(name.c_str(), &st) == 0) return name;
  return dir + "/" + name;
}

bool isImageName(const std::string& name) {
  // The match is case-sensitive, so ".JPEG" or ".Png" files are not picked up. The name must be
  // longer than the extension, so a file called just ".png" is skipped.
  static const char* const exts[] = {".png", ".PNG", ".jpg", ".JPG", ".jpeg", ".bmp", ".BMP"};
  for (const char* ext : exts) {
    const size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// 2000 ms gives "2 s" and 1500 ms gives "1.5 s".
std::string secondsText(std::chrono::milliseconds t) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g s", t.count() / 1000.0);
  return buf;
}

std::string sizeText(cv::Size s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// OpenCV's own warnings about devices and files that do not open; the sources say it in one
// line of their own.
class QuietVideoio {
 public:
  // setLogLevel returns the level it replaces, which the destructor puts back, so the quieting
  // lasts only as long as the object's scope.
  QuietVideoio() : saved_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR)) {}
  ~QuietVideoio() { cv::utils::logging::setLogLevel(saved_); }

 private:
  cv::utils::logging::LogLevel saved_;
};

bool loadPicture(const std::string& path, cv::Mat& out, std::string& why) {
  PXT::Image image;
  if (PXT::loadImage(path.c_str(), &image, PXT::PIXEL_UNKNOWN, &why) == nullptr) return false;
  // The Mat header only points into the loaded image's rows (rowBytes apart); clone copies the
  // pixels into memory `out` owns.
  out = cv::Mat(image.height, image.width, CV_8UC3, image.data, static_cast<size_t>(image.rowBytes))
            .clone();
  return true;
}

cv::Size captureSize(const cv::VideoCapture& capture) {
  const double w = capture.get(cv::CAP_PROP_FRAME_WIDTH),
               h = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
  // The properties come back as doubles. A negative, NaN or implausibly large value gives 0x0,
  // which frameSizeAllowed refuses.
  if (!(w >= 0 && w < 1e6 && h >= 0 && h < 1e6)) return cv::Size();
  return cv::Size(static_cast<int>(w), static_cast<int>(h));
}

// One to three digits: "0" or "12" is a V4L2 index, while "/dev/video0" or "1234" is taken as a
// path.
bool isNumber(const std::string& s) {
  return !s.empty() && s.size() < 4 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// {"l.avi", "r.avi"} gives "l.avi, r.avi".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

bool frameSizeAllowed(cv::Size size) {
  // The product is taken in 64 bits; the limit is 1 << 26 = 67,108,864 pixels, so 16384x4096
  // passes and 16384x8192 does not.
  return size.width > 0 && size.height > 0 && size.width <= 16384 && size.height <= 16384 &&
         static_cast<long long>(size.width) * size.height <= (1LL << 26);
}

void splitSideBySide(const cv::Mat& both, cv::Mat& left, cv::Mat& right) {
  // A 641-column picture gives w = 320: the right half starts at column 320 and column 640 is
  // dropped. Each half is cloned so it owns its own continuous pixels.
  const int w = both.cols / 2;
  left = both(cv::Rect(0, 0, w, both.rows)).clone();
  right = both(cv::Rect(w, 0, w, both.rows)).clone();
}

// ---------------------------------------------------------------------------------------------

bool readSequence(const std::string& path, std::vector<FramePair>& pairs, std::string& error) {
  // The output is cleared first, so this call's pairs never mix with earlier contents.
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
    // Sorting orders the pairs by file name and makes the binary_search below possible.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!isImageName(name)) continue;
      std::string partner;
      // The first "left" is swapped: "cam_left_01.png" pairs with "cam_right_01.png"; otherwise
      // the last "_L." gives "img01_L.png" with "img01_R.png". Right files and unmarked names are
      // skipped, so each pair is added once, from its left name.
      size_t at = name.find("left");
      if (at != std::string::npos) {
        partner = name.substr(0, at) + "right" + name.substr(at + 4);
      } else if ((at = name.rfind("_L.")) != std::string::npos) {
        partner = name.substr(0, at) + "_R." + name.substr(at + 3);
      } else {
        continue;
      }
      // A left file without its partner is dropped without a message.
      if (!std::binary_search(names.begin(), names.end(), partner)) continue;
      pairs.push_back({path + "/" + name, path + "/" + partner});
    }
    if (pairs.empty()) error = "no left/right image pairs in '" + path + "'";
    return !pairs.empty();
  }
  std::string text;
  // An empty result means the file was read.
  const std::string problem = readRegularFile(path.c_str(), kMaxListBytes, "a frame list", &text);
  if (!problem.empty()) {
    error = "cannot open '" + path + "': " + problem;
    return false;
  }
  const std::string dir = directoryOf(path);
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // `number` counts lines from 1, including skipped ones, for the error message.
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string left, right, extra;
    // Only a first word starting with '#' marks a comment. "a.png b.png # c" has extra words and
    // fails the whole list.
    if (!(words >> left) || left[0] == '#') continue;
    words >> right;
    if (words >> extra) {
      error = path + ":" + std::to_string(number) + ": a frame line holds LEFT [RIGHT], not more";
      return false;
    }
    // A one-word line leaves RIGHT empty: the left frame alone.
    pairs.push_back({resolve(dir, left), right.empty() ? right : resolve(dir, right)});
  }
  if (pairs.empty()) error = "no frame pairs in '" + path + "'";
  return !pairs.empty();
}

// ---------------------------------------------------------------------------------------------

ImageListSource::ImageListSource(std::string path) : path_(std::move(path)) {
  description = "images " + path_;
}

bool ImageListSource::load(const FramePair& pair, StereoFrame& frame, std::string& why) const {
  // Released first so that a left-only pair does not keep the previous pair's right picture in a
  // reused frame.
  frame.right.release();
  if (!loadPicture(pair.left, frame.left, why)) {
    why = pair.left + ": " + why;
    return false;
  }
  if (!pair.right.empty() && !loadPicture(pair.right, frame.right, why)) {
    why = pair.right + ": " + why;
    return false;
  }
  return true;
}

bool ImageListSource::open(std::string& error) {
  if (!readSequence(path_, pairs_, error)) return false;
  // frameCount counts every listed pair, including ones that later prove unreadable.
  frameCount = pairs_.size();
  next_ = 0;
  // The first readable pair sets the format every pair must have.
  for (const FramePair& pair : pairs_) {
    StereoFrame frame;
    std::string why;
    if (!load(pair, frame, why)) continue;
    leftSize = frame.left.size();
    // A left-only pair gives the right size the left's value.
    rightSize = frame.right.empty() ? leftSize : frame.right.size();
    return true;
  }
  error = "no readable frames in " + path_;
  return false;
}

// Unreadable pairs and pairs of another size are reported and skipped. Since `index` is the
// position in the list, skipping pair 1 gives indices 0, 2, …. After the last pair every call
// returns End until rewind().
FrameSource::Status ImageListSource::next(StereoFrame& frame) {
  while (next_ < pairs_.size()) {
    const size_t index = next_++;
    const FramePair& pair = pairs_[index];
    std::string why;
    if (!load(pair, frame, why)) {
      say("cannot read " + why + ", skipped");
      continue;
    }
    // A left-only frame passes the right-side check because its right picture is empty.
    if (frame.left.size() != leftSize ||
        (!frame.right.empty() && frame.right.size() != rightSize)) {
      say(pair.left + " differs in size from the first pair (" + sizeText(leftSize) + "), skipped");
      continue;
    }
    frame.index = index;
    frame.captured = Clock::now();
    return Status::Frame;
  }
  return Status::End;
}

bool ImageListSource::rewind() {
  next_ = 0;
  // Fails only when the list holds no pairs; files are read again as they are sent.
  return !pairs_.empty();
}

// ---------------------------------------------------------------------------------------------

VideoFileSource::VideoFileSource(std::vector<std::string> files) : files_(std::move(files)) {
  description = "video " + joined(files_) + (files_.size() == 1 ? " (side by side)" : "");
}

// Drops any open captures and opens every file again from its start. open() and rewind() both
// restart the video through it.
bool VideoFileSource::openFiles(std::string& error) {
  captures_.clear();
  for (const std::string& file : files_) {
    // Pipes and devices would block the decoder; only regular files are played.
    int fd = -1;
    // The descriptor only serves the regular-file and 1 TiB checks and is closed at once; OpenCV
    // opens the file again by name.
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
        // After an exception the capture is released, so the isOpened check below reports it.
        capture.release();
      }
    }
    if (!capture.isOpened()) {
      error = file + ": not a video OpenCV can play";
      return false;
    }
    // Taken from the container's properties before any frame is read; for a side-by-side video it
    // is the full width.
    const cv::Size size = captureSize(capture);
    if (!frameSizeAllowed(size)) {
      error = file + ": frames of " + sizeText(size) + " pixels (at most 16384 per side and " +
              std::to_string(1LL << 26) + " in all)";
      return false;
    }
    captures_.push_back(std::move(capture));
  }
  next_ = 0;
  return true;
}

// Reads one frame to learn both halves' sizes. leftSize is still 0x0 there when the source starts
// out, so next() skips its size check. Because that frame is consumed, openFiles runs again at the
// end to restart at frame 0.
bool VideoFileSource::open(std::string& error) {
  if (files_.empty() || files_.size() > 2) {
    error = "give one side-by-side video or two videos (LEFT,RIGHT)";
    return false;
  }
  if (!openFiles(error)) return false;
  StereoFrame first;
  if (next(first) != Status::Frame) {
    error = joined(files_) + ": no frame could be read";
    return false;
  }
  leftSize = first.left.size();
  rightSize = first.right.size();
  double frames = captures_[0].get(cv::CAP_PROP_FRAME_COUNT);
  if (captures_.size() > 1) frames = std::min(frames, captures_[1].get(cv::CAP_PROP_FRAME_COUNT));
  // The shorter video bounds the count. A zero, negative or implausible property means the count
  // is unknown (0).
  frameCount = frames > 0 && frames < 1e9 ? static_cast<size_t>(frames) : 0;
  return openFiles(error);
}

// Reads one frame from each capture. Any failed read, empty frame or frame other than 8-bit
// three-channel ends the video, so two videos of different lengths stop at the shorter one.
FrameSource::Status VideoFileSource::next(StereoFrame& frame) {
  cv::Mat pictures[2];
  for (size_t k = 0; k < captures_.size(); ++k) {
    bool read = false;
    try {
      read = captures_[k].read(pictures[k]);
    } catch (const cv::Exception&) {
      read = false;
    }
    if (!read || pictures[k].empty() || pictures[k].type() != CV_8UC3) return Status::End;
  }
  if (captures_.size() == 1) {
    splitSideBySide(pictures[0], frame.left, frame.right);
  } else {
    frame.left = pictures[0];
    frame.right = pictures[1];
  }
  // A later frame of another size ends the video rather than being skipped.
  if (!leftSize.empty() && (frame.left.size() != leftSize || frame.right.size() != rightSize)) {
    say(joined(files_) + ": a frame of another size than the first, the video ends here");
    return Status::End;
  }
  // Counts frames since the last openFiles, starting again at 0 after rewind().
  frame.index = next_++;
  frame.captured = Clock::now();
  return Status::Frame;
}

bool VideoFileSource::rewind() {
  std::string error;
  // Rewinds by reopening the files rather than seeking.
  if (openFiles(error)) return true;
  say(error);
  return false;
}

void VideoFileSource::close() { captures_.clear(); }

// ---------------------------------------------------------------------------------------------

bool openV4L2(const std::string& device, cv::VideoCapture& capture, std::string& why) {
  QuietVideoio quiet;
  try {
    // stoi cannot overflow here: isNumber allows at most three digits.
    if (isNumber(device)) {
      capture.open(std::stoi(device), cv::CAP_V4L2);
    } else {
      struct stat st {};
      if (::stat(device.c_str(), &st) != 0) {
        // errno still holds stat's failure reason here.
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

DeviceSource::DeviceSource(std::vector<std::string> devices, cv::Size request)
    : opener(openV4L2), devices_(std::move(devices)), request_(request) {
  description =
      "video device " + joined(devices_) + (devices_.size() == 1 ? " (side by side)" : "");
}

DeviceSource::~DeviceSource() { close(); }

// Opens the devices in order. If one fails, everything opened so far is closed, so no half pair
// stays open. With one side-by-side device a request of 640x480 asks for 1280x480. Whether the
// device accepts the size is not checked; the real size is read afterwards.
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
    // A number or a missing path passes here. Only an existing path that is not a character device
    // is refused at once.
    if (!isNumber(device) && ::stat(device.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
      error = device + " is not a video device (a number or a device such as /dev/video0)";
      return false;
    }
  }
  // Stops any earlier capture thread before the devices and counters are set up again.
  close();
  std::string why;
  const bool opened = openDevices(why);
  if (opened) {
    cv::Size size = captureSize(captures_[0]);
    // For side-by-side, 1280 reported columns become 640 per half.
    if (devices_.size() == 1) size.width /= 2;
    leftSize = rightSize = size;
    if (devices_.size() == 2) rightSize = captureSize(captures_[1]);
  } else {
    // Until frames arrive, the requested size (0x0 when none was given) is reported. open() still
    // succeeds, and the thread keeps trying.
    leftSize = rightSize = request_;
    say("cannot open " + description + ": " + why + "; trying again every " + secondsText(retry));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
    grabbed_ = taken_ = 0;
  }
  // After a failed open the thread first waits one retry period; a close() during that wait ends
  // it before run() starts.
  thread_ = std::thread([this, opened] {
    if (!opened) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, retry, [this] { return stop_; })) return;
    }
    run();
  });
  return true;
}

bool DeviceSource::grabPair(StereoFrame& frame) {
  // All devices grab before any retrieve, so the two pictures are taken as close together in time
  // as the devices allow. The time is recorded right after the grabs.
  for (cv::VideoCapture& c : captures_) {
    if (!c.grab()) return false;
  }
  frame.captured = Clock::now();
  cv::Mat pictures[2];
  for (size_t k = 0; k < captures_.size(); ++k) {
    if (!captures_[k].retrieve(pictures[k]) || pictures[k].empty() ||
        pictures[k].type() != CV_8UC3 || !frameSizeAllowed(pictures[k].size())) {
      return false;
    }
  }
  if (captures_.size() == 1) {
    splitSideBySide(pictures[0], frame.left, frame.right);
  } else {
    frame.left = pictures[0];
    frame.right = pictures[1];
  }
  return true;
}

void DeviceSource::run() {
  // When open() failed, the source starts out down and its first outage is not reported twice.
  bool down = captures_.empty();  // the first failure was reported by open()
  bool delivered = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    std::string why;
    // Captures are empty after a failed open or a lost device. Each reopen attempt is followed by
    // a retry-long wait that close() cuts short.
    if (captures_.empty() && !openDevices(why)) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, retry, [this] { return stop_; })) break;
      continue;
    }
    StereoFrame frame;
    bool grabbed = false;
    try {
      grabbed = grabPair(frame);
    } catch (const cv::Exception&) {
      grabbed = false;
    }
    if (!grabbed) {
      // Drops the captures so the next pass reopens the devices.
      captures_.clear();
      if (!down) {
        say(description + " stopped delivering frames; trying to open it again every " +
            secondsText(retry));
      }
      down = true;
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, retry, [this] { return stop_; })) break;
      continue;
    }
    // Announces the first frames ever ("delivers frames") or the first after an outage ("delivers
    // frames again"). A device that was missing at open and is then plugged in gets the first
    // wording.
    if (down || !delivered) {
      say(description + (down && delivered ? " delivers frames again" : " delivers frames") + " (" +
          sizeText(frame.left.size()) + (captures_.size() == 1 ? " each half)" : ")"));
    }
    down = false;
    delivered = true;
    // Each grab overwrites latest_, so a frame not taken by next() before the next grab is lost.
    // grabbed_ rises with every grab.
    std::lock_guard<std::mutex> lock(mutex_);
    frame.index = grabbed_++;
    latest_ = frame;
  }
  captures_.clear();
}

// Waiting until a grab happens after the last take. Only the newest frame is handed out, so
// indices can jump, e.g. 3 then 7. taken_ is read and written only here.
FrameSource::Status DeviceSource::next(StereoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grabbed_ == taken_) return Status::Waiting;
  frame = latest_;
  taken_ = grabbed_;
  return Status::Frame;
}

// Sets stop_ under the lock and wakes every wait so the thread leaves its retry wait at once, then
// joins it. Calling close twice is harmless, since join only runs while the thread is joinable.
void DeviceSource::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  captures_.clear();
}

}  // namespace stereocam
