// Frame intake: a 12-byte header of claimed width, height and pixel type (little-endian int32)
// followed by the frame's bytes, as a camera would send them; complete frames are converted.
#include <cstdint>
#include <cstring>
#include <vector>

#include "components/vistrel/frame_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  int32_t header[3];
  std::memcpy(header, data, sizeof header);
  // The frame in a block of its own, so that any read past it is caught.
  const std::vector<uint8_t> frame(data + 12, data + size);

  PXT::Image image;
  image.width = header[0];
  image.height = header[1];
  if (!frameComplete(image, header[2], frame.size())) return 0;
  convertFrame(header[2], frame.data(), image);
  // Twice: the second conversion finds a working image that already holds a frame.
  convertFrame(header[2], frame.data(), image);
  return 0;
}
