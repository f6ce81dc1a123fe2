#include "stereo/frame_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rtm/test_support.h"

using testing::HasSubstr;

namespace {

using rtmtest::TempDir;
using stereocam::FrameSource;
using stereocam::StereoFrame;

// A picture that tells frames and sides apart: its number in large digits, on a grey level of
// its own.
cv::Mat picture(int number, int side, cv::Size size = cv::Size(320, 240)) {
  cv::Mat m(size, CV_8UC3, cv::Scalar::all(40 + 60 * side + 10 * number));
  cv::putText(m, std::to_string(number), cv::Point(size.width / 4, size.height * 3 / 4),
              cv::FONT_HERSHEY_SIMPLEX, 4.0, cv::Scalar(255, 255, 255), 8);
  return m;
}

// Mean absolute difference per pixel value (the video codec is lossy).
double difference(const PXT::Image& image, const cv::Mat& b) {
  const cv::Mat a(image.height, image.width, CV_8UC3, image.data,
                  static_cast<size_t>(image.rowBytes));
  if (a.size() != b.size()) return 1e9;
  return cv::norm(a, b, cv::NORM_L1) / (a.total() * a.channels());
}

// Motion JPEG in AVI: a codec every Debian OpenCV build writes and reads.
bool writeVideo(const std::string& path, const std::vector<cv::Mat>& frames) {
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, frames[0].size());
  if (!writer.isOpened()) return false;
  for (const cv::Mat& f : frames) writer.write(f);
  return true;
}

// An uncompressed AVI (24-bit frames of one grey) of any size, even one pixel wide, which the
// encoders refuse to write.
void writeRawVideo(const std::string& path, int width, int height, int frames) {
  auto put = [](std::string& s, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  };
  auto chunk = [&](const std::string& id, const std::string& data) {
    std::string c = id;
    put(c, static_cast<uint32_t>(data.size()), 4);
    return c + data + (data.size() % 2 ? std::string(1, '\0') : std::string());
  };
  const uint32_t size = (width * 3 + 3) / 4 * 4 * height;
  std::string avih, strh = "vidsDIB ", strf, movi, index;
  for (uint32_t v : {200000u, 0u, 0u, 0x10u, static_cast<uint32_t>(frames), 0u, 1u, size,
                     static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0u, 0u, 0u, 0u})
    put(avih, v, 4);
  // Flags, priority and language, initial frames, scale, rate, start, length, buffer size,
  // quality, sample size, then the frame rectangle.
  for (uint32_t v : {0u, 0u, 0u, 1u, 5u, 0u, static_cast<uint32_t>(frames), size, 0xffffffffu, 0u})
    put(strh, v, 4);
  put(strh, 0, 4);
  put(strh, static_cast<uint32_t>(width), 2);
  put(strh, static_cast<uint32_t>(height), 2);
  for (uint32_t v : {40u, static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
    put(strf, v, 4);
  put(strf, 1, 2);
  put(strf, 24, 2);
  for (uint32_t v : {0u, size, 0u, 0u, 0u, 0u}) put(strf, v, 4);
  uint32_t offset = 4;
  for (int f = 0; f < frames; ++f) {
    const std::string c = chunk("00db", std::string(size, static_cast<char>(100)));
    index += "00db";
    for (uint32_t v : {0x10u, offset, size}) put(index, v, 4);
    offset += static_cast<uint32_t>(c.size());
    movi += c;
  }
  const std::string header =
      chunk("LIST", "hdrl" + chunk("avih", avih) +
                        chunk("LIST", "strl" + chunk("strh", strh) + chunk("strf", strf)));
  std::ofstream(path, std::ios::binary)
      << chunk("RIFF", "AVI " + header + chunk("LIST", "movi" + movi) + chunk("idx1", index));
}

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
};

// One side-by-side video and the same frames as two videos: each source delivers the left and
// right pictures in order, ends, and plays again after a restart.
TEST(FrameSources, VideoFilesSideBySideAndAsTwoFiles) {
  TempDir dir;
  std::vector<cv::Mat> both, lefts, rights;
  for (int i = 0; i < 4; ++i) {
    lefts.push_back(picture(i, 0));
    rights.push_back(picture(i, 1));
    cv::Mat b;
    cv::hconcat(lefts.back(), rights.back(), b);
    both.push_back(b);
  }
  ASSERT_TRUE(writeVideo(dir.file("sbs.avi"), both));
  ASSERT_TRUE(writeVideo(dir.file("left.avi"), lefts));
  ASSERT_TRUE(writeVideo(dir.file("right.avi"), rights));

  for (const std::vector<std::string>& files :
       {std::vector<std::string>{dir.file("sbs.avi")},
        std::vector<std::string>{dir.file("left.avi"), dir.file("right.avi")}}) {
    stereocam::VideoFileSource source(files);
    const std::string what = source.describe();
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    EXPECT_EQ(source.width(false), 320) << what;
    EXPECT_EQ(source.height(true), 240) << what;
    EXPECT_EQ(source.length(), 4u) << what;
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < 4; ++i) {
        StereoFrame f;
        ASSERT_EQ(source.next(f, error), FrameSource::Next::Frame) << what << " " << i;
        EXPECT_EQ(f.index, static_cast<size_t>(i));
        EXPECT_LT(difference(f.left, lefts[i]), 4.0) << what << " " << i;
        EXPECT_LT(difference(f.right, rights[i]), 4.0) << what << " " << i;
      }
      StereoFrame f;
      EXPECT_EQ(source.next(f, error), FrameSource::Next::End);
      source.restart();
    }
  }
}

TEST(FrameSources, SideBySideSplitDropsAnOddLastColumn) {
  cv::Mat both(2, 7, CV_8UC3);
  for (int x = 0; x < 7; ++x) both.col(x).setTo(cv::Scalar::all(x));
  cv::Mat left, right;
  stereocam::splitSideBySide(both, left, right);
  ASSERT_EQ(left.size(), cv::Size(3, 2));
  ASSERT_EQ(right.size(), cv::Size(3, 2));
  EXPECT_EQ(left.at<cv::Vec3b>(1, 0)[0], 0);
  EXPECT_EQ(right.at<cv::Vec3b>(1, 0)[0], 3);  // the right half starts at width / 2
  EXPECT_EQ(right.at<cv::Vec3b>(1, 2)[0], 5);
}

TEST(FrameSources, FilesThatCannotBePlayedAreNamed) {
  TempDir dir;
  std::ofstream(dir.file("notes.avi")) << "not a video";
  mkfifo(dir.file("fifo.avi").c_str(), 0600);
  // A side-by-side video one pixel wide (no halves), and two per-side videos of two sizes.
  writeRawVideo(dir.file("narrow.avi"), 1, 4, 5);
  ASSERT_TRUE(writeVideo(dir.file("left.avi"), {picture(0, 0), picture(1, 0)}));
  ASSERT_TRUE(writeVideo(dir.file("small.avi"),
                         {picture(0, 1, cv::Size(160, 120)), picture(1, 1, cv::Size(160, 120))}));
  struct Case {
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{dir.file("missing.avi")}, "missing.avi: No such file"},
      {{dir.file("notes.avi")}, "notes.avi: not a video OpenCV can play"},
      {{dir.file("fifo.avi")}, "fifo.avi: not a regular file"},
      {{dir.path()}, "a directory, not a regular file"},
      {{"a.avi", "b.avi", "c.avi"}, "give one side-by-side video or two videos"},
      {{dir.file("narrow.avi")},
       "narrow.avi: its frames are too narrow to halve into a left and a right picture"},
      {{dir.file("left.avi"), dir.file("small.avi")},
       "left.avi has frames of 320x240, the right video " + dir.file("small.avi") +
           " frames of 160x120: both cameras' videos need one size"},
  };
  for (const Case& c : cases) {
    stereocam::VideoFileSource source(c.files);
    std::string error;
    EXPECT_FALSE(source.open(error)) << c.message;
    EXPECT_EQ(source.length(), 0u);
    EXPECT_THAT(error, HasSubstr(c.message));
  }
}

// A device that is not there is reported once and tried again; a file that is no device is a
// mistake named at once.
TEST(FrameSources, DeviceThatCannotBeOpened) {
  TempDir dir;
  stereocam::DeviceSource missing({"/dev/video97"}, cv::Size(640, 480));
  Lines lines;
  missing.report = lines.sink();
  missing.retry = std::chrono::milliseconds(10);
  std::string error;
  ASSERT_TRUE(missing.open(error)) << error;
  EXPECT_EQ(missing.width(false), 640);  // what was asked for, until it delivers
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StereoFrame f;
  EXPECT_EQ(missing.next(f, error), FrameSource::Next::Waiting);
  missing.close();
  EXPECT_EQ(lines.all(),
            "cannot open video device /dev/video97 (side by side): /dev/video97: No such file or "
            "directory; trying again every 0.01 s\n");

  std::ofstream(dir.file("camera")) << "x";
  stereocam::DeviceSource file({dir.file("camera"), "/dev/video98"}, cv::Size());
  EXPECT_FALSE(file.open(error));
  EXPECT_THAT(error, HasSubstr("camera is not a video device"));
}

// A device that stops delivering is reported, tried again until it opens, and reported when it
// delivers again; frames carry the time they were grabbed. The "device" here is a video file
// that ends, and an opener that fails twice before it opens the file again.
TEST(FrameSources, DeviceThatStopsAndComesBack) {
  TempDir dir;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 3; ++i) {
    cv::Mat b;
    cv::hconcat(picture(i, 0), picture(i, 1), b);
    frames.push_back(b);
  }
  ASSERT_TRUE(writeVideo(dir.file("cam.avi"), frames));
  std::atomic<int> opened{0}, refused{0};
  stereocam::DeviceSource source({"cam"}, cv::Size());
  source.retry = std::chrono::milliseconds(5);
  source.opener = [&](const std::string&, cv::VideoCapture& capture, std::string& why) {
    if (opened > 0 && refused < 2) {
      ++refused;
      why = "unplugged";
      return false;
    }
    ++opened;
    return capture.open(dir.file("cam.avi"), cv::CAP_FFMPEG);
  };
  Lines lines;
  source.report = lines.sink();
  std::string error;
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(source.open(error)) << error;
  EXPECT_EQ(source.width(false), 320);
  ASSERT_TRUE(
      rtmtest::waitFor([&] { return lines.all().find("again (") != std::string::npos; }, 60))
      << lines.all();
  StereoFrame f;
  ASSERT_TRUE(
      rtmtest::waitFor([&] { return source.next(f, error) == FrameSource::Next::Frame; }, 60));
  EXPECT_GE(f.captured, before);
  EXPECT_EQ(f.left.width, 320);
  EXPECT_EQ(f.right.height, 240);
  source.close();
  const std::string text = lines.all();
  EXPECT_THAT(text,
              HasSubstr("video device cam (side by side) delivers frames (320x240 each half)\n"
                        "video device cam (side by side) stopped delivering frames; trying "
                        "to open it again every 0.005 s\n"
                        "video device cam (side by side) delivers frames again"));
  EXPECT_EQ(refused, 2);  // tried until it opened, and told once
}

}  // namespace
