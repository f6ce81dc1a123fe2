// Camera frames from the standard image samples, and the result image as one: what an image
// in-port of RTC::CameraImage or Img::TimedCameraImage hands the component, and what a
// CameraImage out-port sends.
//
// Pixels are kept in the system's byte order: a PIXEL_RGB image holds three octets per pixel,
// blue, green, red, rows top to bottom, no row padding (as the codecs and the camera component
// hold them); a PIXEL_GRAY image one octet per pixel.
#ifndef RTM_DATA_TYPES_CAMERA_FRAME_H
#define RTM_DATA_TYPES_CAMERA_FRAME_H

#include <cstdint>
#include <string>
#include <vector>

#include "idl/img_types.hh"
#include "idl/rtc_image_pose_types.hh"
#include "image/image.h"

namespace stddata {

// One camera frame as the component takes it.
struct Frame {
  RTC::Time tm = {0, 0};  // when the frame was captured, as its sender stamped it
  int32_t width = 0;
  int32_t height = 0;
  PXT::PixelType type = PXT::PIXEL_UNKNOWN;  // PIXEL_RGB (B, G, R) or PIXEL_GRAY
  std::vector<uint8_t> pixels;               // width x height x (3 or 1) octets
};

// A camera's intrinsics in the layout of the camera information service, so that they take its
// place: intrinsic = fx, skew, cx, 0, fy, cy (pixels); distortion = k1, k2, p1, p2, k3.
struct CameraIntrinsics {
  double intrinsic[6] = {0, 0, 0, 0, 0, 0};
  double distortion[5] = {0, 0, 0, 0, 0};
};

// An RTC::CameraImage as a frame. Taken: raw pixels, format "" or "bitmap", with bpp 24
// (B, G, R) or 8 (grey); an empty format with bpp 0 is how the family's camera components send
// B, G, R frames. Anything else — another format, another bpp, no pixels, a pixel count that is
// not width x height x bpp / 8 — is refused: false, *frame untouched, and *error names the value,
// e.g. "format \"jpeg\" (taken: raw pixels, format \"\" or \"bitmap\")".
bool frameFromCameraImage(const RTC::CameraImage& image, Frame* frame, std::string* error);

// An Img::TimedCameraImage as a frame: CF_RGB (R, G, B, turned into B, G, R), CF_GRAY, and
// CF_JPEG or CF_PNG decoded (the file's size must be the sample's). The stamp is the capture
// time (the sample's own stamp when that is zero). The intrinsics come as the camera service
// gives them: matrix_element fx, skew, cx, fy, cy; up to five distortion coefficients (more only
// when the extra ones are zero). Refused, as above: another colour format, a size below 1x1, a
// pixel count that does not match, a file that does not decode, a non-zero error_code.
bool frameFromTimedCameraImage(const Img::TimedCameraImage& image, Frame* frame,
                               CameraIntrinsics* intrinsics, std::string* error);

// A PIXEL_RGB image (the composed result image) as an RTC::CameraImage: B, G, R, format
// "bitmap", bpp 24, fDiv 1, stamped `tm`. False with the reason in *error for another pixel
// type or a side that is 0 or over 65535 (*out untouched).
bool cameraImageFromImage(const PXT::Image& image, const RTC::Time& tm, RTC::CameraImage* out,
                          std::string* error);

}  // namespace stddata

#endif  // RTM_DATA_TYPES_CAMERA_FRAME_H
