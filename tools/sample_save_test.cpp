/*
 * Tests SampleSaver against CDR samples captured on the wire and kept in the test data: it refuses
 * directories and types it cannot save into, writes a CameraImage bitmap as a PNG with the same
 * pixels, and turns TimedPose3D samples sent in either byte order into JSON lines. Each test gets
 * a fresh temporary directory and an initialised ORB, and both are removed again in TearDown.
 */
#include "tools/sample_save.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "idl/rtc_image_pose_types.hh"
#include "rtm/cdr.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> capture(const std::string& name) {
  std::ifstream in(VISTREL_SOURCE_DIR "/rtm/testdata/rtc-wire/" + name, std::ios::binary);
  // A capture file that cannot be opened yields an empty vector, which then fails to decode in the
  // test.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class SampleSave : public testing::Test {
 protected:
  void SetUp() override {
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr);  // strings in CDR need its code sets
    // The process id in the name keeps concurrent runs apart; removing the directory first clears
    // anything left over from an earlier run.
    dir_ = fs::temp_directory_path() / ("sample_save_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    orb_->destroy();
  }
  CORBA::ORB_var orb_;
  fs::path dir_;
};

// A plain file and a non-empty directory are prepared, so each refusal in open gets one case.
TEST_F(SampleSave, DirectoriesAndTypesItCannotSaveIntoAreRefused) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "full");
  std::ofstream(dir_ / "full" / "samples.jsonl") << "{}\n";
  struct Case {
    std::string dir;
    const char* type;
    std::string error;
  };
  const std::string d = dir_.string();
  const Case cases[] = {
      {d + "/new", "IDL:RTC/TimedOctetSeq:1.0",
       "--save does not take samples of IDL:RTC/TimedOctetSeq:1.0 (it saves RTC::CameraImage and "
       "Img::TimedCameraImage as PNG files; RTC::TimedPose3D, VistrelData::FrameQuality and "
       "RTC::TimedDoubleSeq as JSON lines)"},
      {d + "/file", "IDL:RTC/TimedPose3D:1.0", d + "/file is not a directory"},
      {d + "/full", "IDL:RTC/TimedPose3D:1.0",
       d + "/full is not empty: give a new or empty directory for --save"},
      {d + "/no/such", "IDL:RTC/CameraImage:1.0", "cannot make the directory " + d + "/no/such"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    SampleSaver saver;
    std::string error;
    EXPECT_FALSE(saver.open(c.dir, c.type, &error));
    // Only the prefix is compared, because the "cannot make" message ends with the system's own
    // reason.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
  // The type check runs before any directory work, so a refused type leaves no directory behind.
  EXPECT_FALSE(fs::exists(d + "/new"));
  EXPECT_EQ(std::ifstream(dir_ / "full" / "samples.jsonl").get(), '{');  // left alone
}

// The peer's own 4x3 bitmap becomes a PNG of its pixels; images that are no frame and octets
// that are no sample are named and leave nothing behind.
TEST_F(SampleSave, ImagesBecomePngFiles) {
  SampleSaver saver;
  std::string error, line;
  const std::string d = (dir_ / "img").string();
  ASSERT_TRUE(saver.open(d, "IDL:RTC/CameraImage:1.0", &error)) << error;

  const std::vector<uint8_t> bitmap = capture("put_CameraImage_bitmap_4x3.cdr");
  RTC::CameraImage sent;
  // The capture is decoded separately here so that the PNG's pixels can be compared with what was
  // sent.
  ASSERT_TRUE(RTC::decodeCdr(bitmap.data(), bitmap.size(), true, sent));
  ASSERT_TRUE(saver.save(bitmap.data(), bitmap.size(), true, &line, &error)) << error;
  // The line reads "SEC.NSEC PATH", so the text after the first space is the file's path.
  EXPECT_EQ(line.substr(line.find(' ') + 1), d + "/image_000001.png");
  const cv::Mat png = cv::imread(d + "/image_000001.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(png.type(), CV_8UC3);
  ASSERT_EQ(png.cols, 4);
  ASSERT_EQ(png.rows, 3);
  // 36 octets = 4 columns × 3 rows × 3 channels.
  EXPECT_EQ(std::memcmp(png.data, sent.pixels.get_buffer(), 36), 0);  // B, G, R both

  // The same image re-encoded with another format decodes fine but is refused by the frame
  // conversion.
  sent.format = "jpeg";
  const auto jpeg = RTC::encodeCdr(sent, true);
  EXPECT_FALSE(saver.save(jpeg->get_buffer(), jpeg->length(), true, &line, &error));
  // 37 is the length of `an image was not saved: format "jpeg"`: 24 characters for the prefix and
  // 13 for `format "jpeg"`.
  EXPECT_EQ(error.substr(0, 37), "an image was not saved: format \"jpeg\"");
  // The first 20 octets alone are not a whole CameraImage, so decoding fails.
  EXPECT_FALSE(saver.save(bitmap.data(), 20, true, &line, &error));
  EXPECT_EQ(error, "a sample that is no IDL:RTC/CameraImage:1.0 (20 octets) was not saved");
  // Only the first PNG is there: neither refused sample left a file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
}

TEST_F(SampleSave, PosesBecomeJsonLines) {
  SampleSaver saver;
  std::string error, line;
  const std::string d = (dir_ / "pose").string();
  ASSERT_TRUE(saver.open(d, "IDL:RTC/TimedPose3D:1.0", &error)) << error;
  // In the byte order each connection asked for.
  for (bool little : {true, false}) {
    const std::vector<uint8_t> b =
        capture(little ? "put_TimedPose3D_sample.cdr" : "put_TimedPose3D_sample_big.cdr");
    // The big-endian capture is decoded with littleEndian false, as the connection that sent it
    // would report.
    ASSERT_TRUE(saver.save(b.data(), b.size(), little, &line, &error)) << error;
  }
  std::ifstream in(d + "/samples.jsonl");
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) {
    // Parsing without exceptions returns a discarded value for bad text, so a broken line fails
    // is_object instead of throwing.
    const nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_TRUE(j.is_object()) << l;
    // The values of the capture: (0.1, -0.2, 0.75; 0.1, -0.2, 0.3) at 1700000000.123456789.
    EXPECT_EQ(j["tm"]["sec"], 1700000000u);
    EXPECT_EQ(j["tm"]["nsec"], 123456789u);
    EXPECT_DOUBLE_EQ(j["position"]["z"].get<double>(), 0.75);
    EXPECT_DOUBLE_EQ(j["orientation"]["y"].get<double>(), 0.3);
  }
  // One line per saved sample: the two byte orders give two lines with the same values.
  EXPECT_EQ(n, 2);
}

}  // namespace
