// The standard image samples as an in-port receives them: octet 0 chooses the type (even:
// RTC::CameraImage, odd: Img::TimedCameraImage) and the byte order the connection asked for
// (bit 1); the rest is the put payload. What decodes is taken as a camera frame (JPEG and PNG
// files decoded).
#include <omniORB4/CORBA.h>

#include <cstdint>
#include <vector>

#include "rtm/cdr.h"
#include "rtm/data_types/camera_frame.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Strings in CDR need the ORB's code sets.
  int argc = 0;
  static CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The payload in a block of its own, so that any read past it is caught.
  const std::vector<CORBA::Octet> payload(data + 1, data + size);
  const bool little = (data[0] & 2) == 0;
  stddata::Frame frame;
  std::string error;
  if (data[0] & 1) {
    Img::TimedCameraImage sample;
    stddata::CameraIntrinsics intrinsics;
    if (RTC::decodeCdr(payload.data(), static_cast<CORBA::ULong>(payload.size()), little, sample))
      stddata::frameFromTimedCameraImage(sample, &frame, &intrinsics, &error);
  } else {
    RTC::CameraImage sample;
    if (RTC::decodeCdr(payload.data(), static_cast<CORBA::ULong>(payload.size()), little, sample))
      stddata::frameFromCameraImage(sample, &frame, &error);
  }
  return 0;
}
