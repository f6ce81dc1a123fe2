// loadImage over arbitrary file contents, as PIXEL_RGB and converted to float and grey.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/image.h"
#include "image/image_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The codecs allocate what a header claims: keep claims within the fuzzer's memory limit.
  setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "4000000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/vistrel_fuzz_image_" + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  PXT::Image* image = PXT::loadImage(path.c_str());
  if (image != nullptr) {
    if (image->width <= 0 || image->height <= 0 || image->data == nullptr) std::abort();
    // Every pixel must be readable.
    uint8_t sum = 0;
    for (int64_t i = 0; i < static_cast<int64_t>(image->byteCount()); ++i) sum += image->data[i];
    volatile uint8_t sink = sum;
    (void)sink;
    delete image;
  }
  for (PXT::PixelType type : {PXT::PIXEL_FLOAT, PXT::PIXEL_GRAY}) {
    PXT::Image into;
    PXT::loadImage(path.c_str(), &into, type);
  }
  return 0;
}
