/*
 * Saves the samples of one port into a directory, one file or line per sample. open checks the
 * repository ID against the five supported types and prepares a new or empty directory, opening
 * samples.jsonl only for the non-image types. save then decodes each plain-CDR sample as the type
 * fixed at open: images go through stddata::Frame to numbered PNG files, and the others become one
 * JSON line each. open must succeed before save is called, because dir_, type_, jsonl_ and the
 * image counter it sets are what save works from.
 */
#include "tools/sample_save.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "idl/img_types.hh"
#include "idl/rtc_image_pose_types.hh"
#include "idl/vistrel_types.hh"
#include "rtm/cdr.h"
#include "rtm/data_types/camera_frame.h"
#include "rtm/data_types/sample_json.h"

namespace {

// These repository IDs are compared by exact string in saves, open and save; kSavedTypes spells
// out the same five types for the usage message.
const char* const kCameraImage = "IDL:RTC/CameraImage:1.0";
const char* const kTimedCameraImage = "IDL:Img/TimedCameraImage:1.0";
const char* const kPose3D = "IDL:RTC/TimedPose3D:1.0";
const char* const kQuality = "IDL:VistrelData/FrameQuality:1.0";
const char* const kDoubleSeq = "IDL:RTC/TimedDoubleSeq:1.0";

// Nanoseconds are zero-padded to nine digits, so sec 12 and nsec 5 give "12.000000005"; 32 bytes
// hold two ten-digit numbers, the dot and the terminator.
std::string stampText(const RTC::Time& tm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%09u", static_cast<unsigned>(tm.sec),
                static_cast<unsigned>(tm.nsec));
  return buf;
}

// Callers write `return fail(...)`; a null error pointer just drops the reason.
bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace

const char* const SampleSaver::kSavedTypes =
    "RTC::CameraImage and Img::TimedCameraImage as PNG files; RTC::TimedPose3D, "
    "VistrelData::FrameQuality and RTC::TimedDoubleSeq as JSON lines";

bool SampleSaver::saves(const std::string& type) {
  for (const char* t : {kCameraImage, kTimedCameraImage, kPose3D, kQuality, kDoubleSeq})
    if (type == t) return true;
  return false;
}

bool SampleSaver::open(const std::string& dir, const std::string& type, std::string* error) {
  if (!saves(type))
    return fail(error,
                "--save does not take samples of " + type + " (it saves " + kSavedTypes + ")");
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload keeps a missing path from throwing: it yields a status for which
  // exists() is false, so the directory is made below.
  const fs::file_status st = fs::status(dir, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) return fail(error, dir + " is not a directory");
    // A directory that cannot be read sets ec and counts as not empty, so nothing already in DIR
    // is ever overwritten.
    if (!fs::is_empty(dir, ec) || ec)
      return fail(error, dir + " is not empty: give a new or empty directory for --save");
  } else if (!fs::create_directory(dir, ec)) {
    return fail(error, "cannot make the directory " + dir + ": " + ec.message());
  }
  dir_ = dir;
  type_ = type;
  // Resetting the counter makes the first image of each open image_000001.png.
  images_ = 0;
  // Image types write only PNG files; only the JSON types get a samples.jsonl, truncated on open
  // (the directory is new or empty anyway).
  if (type != kCameraImage && type != kTimedCameraImage) {
    const std::string path = dir + "/samples.jsonl";
    jsonl_.open(path, std::ios::out | std::ios::trunc);
    if (!jsonl_) return fail(error, "cannot write " + path + ": " + std::strerror(errno));
  }
  return true;
}

bool SampleSaver::saveJson(const std::string& text, std::string* line, std::string* error) {
  // Flushing after each line makes a write failure, such as a full disk, show up on the sample
  // that caused it rather than later.
  jsonl_ << text << '\n';
  jsonl_.flush();
  if (!jsonl_) return fail(error, "cannot write " + dir_ + "/samples.jsonl");
  *line = text;
  return true;
}

bool SampleSaver::saveImage(const stddata::Frame& frame, std::string* line, std::string* error) {
  const bool grey = frame.type == PXT::PIXEL_GRAY;
  // The Mat wraps the frame's pixel buffer without copying: one channel for grey, three otherwise.
  // const_cast is needed only because Mat takes a non-const pointer, and imwrite only reads it.
  const cv::Mat picture(frame.height, frame.width, grey ? CV_8UC1 : CV_8UC3,
                        const_cast<uint8_t*>(frame.pixels.data()));
  char name[32];
  // The counter goes up before the write, so a failed write leaves a gap in the numbering rather
  // than reusing the name.
  std::snprintf(name, sizeof name, "image_%06lu.png", ++images_);
  const std::string path = dir_ + "/" + name;
  bool written = false;
  // imwrite can fail either by throwing cv::Exception or by returning false; both end as an error
  // naming the path.
  try {
    written = cv::imwrite(path, picture);  // B, G, R as OpenCV holds it
  } catch (const cv::Exception& e) {
    return fail(error, "cannot write " + path + ": " + e.what());
  }
  if (!written) return fail(error, "cannot write " + path);
  *line = stampText(frame.tm) + " " + path;
  return true;
}

bool SampleSaver::save(const uint8_t* data, uint32_t length, bool littleEndian, std::string* line,
                       std::string* error) {
  // Built once for every decode failure below, for example "a sample that is no
  // IDL:RTC/CameraImage:1.0 (20 octets) was not saved".
  const std::string bad =
      "a sample that is no " + type_ + " (" + std::to_string(length) + " octets) was not saved";
  // Images are first decoded as their IDL type and then converted to a Frame; the conversion
  // refuses forms it cannot describe and says why. The intrinsics are filled in but not used here.
  if (type_ == kCameraImage || type_ == kTimedCameraImage) {
    stddata::Frame frame;
    std::string why;
    bool ok = false;
    if (type_ == kCameraImage) {
      RTC::CameraImage c;
      if (!RTC::decodeCdr(data, length, littleEndian, c)) return fail(error, bad);
      ok = stddata::frameFromCameraImage(c, &frame, &why);
    } else {
      Img::TimedCameraImage t;
      if (!RTC::decodeCdr(data, length, littleEndian, t)) return fail(error, bad);
      stddata::CameraIntrinsics intrinsics;
      ok = stddata::frameFromTimedCameraImage(t, &frame, &intrinsics, &why);
    }
    if (!ok) return fail(error, "an image was not saved: " + why);
    return saveImage(frame, line, error);
  }
  nlohmann::json j;
  if (type_ == kPose3D) {
    RTC::TimedPose3D p;
    if (!RTC::decodeCdr(data, length, littleEndian, p)) return fail(error, bad);
    j = stddata::pose3DJson(p);
  } else if (type_ == kQuality) {
    VistrelData::FrameQuality q;
    if (!RTC::decodeCdr(data, length, littleEndian, q)) return fail(error, bad);
    j = stddata::qualityJson(q);
  } else {
    RTC::TimedDoubleSeq d;
    if (!RTC::decodeCdr(data, length, littleEndian, d)) return fail(error, bad);
    j = stddata::doubleSeqJson(d);
  }
  return saveJson(j.dump(), line, error);
}
