#include "image/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "image/image_converter.h"

namespace PXT {

namespace {

// The codec libraries print straight to the process's stderr (libpng errors, libjpeg
// warnings, OpenCV's own reports of undecodable data). A failed load must stay silent, so
// file descriptor 2 points at /dev/null while any decode or encode is running. The
// redirection is counted, so concurrent loads neither restore it early nor lose the real
// stream; messages that other threads write during those milliseconds are dropped.
std::mutex gQuietMutex;
int gQuietDepth = 0;
int gSavedStderr = -1;
cv::utils::logging::LogLevel gSavedLogLevel = cv::utils::logging::LOG_LEVEL_WARNING;

class QuietCodec {
 public:
  QuietCodec() {
    std::lock_guard<std::mutex> lock(gQuietMutex);
    if (gQuietDepth++ > 0) return;
    fflush(stderr);
    std::cerr.flush();
    gSavedStderr = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    if (gSavedStderr >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) close(null);
    gSavedLogLevel = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  }
  ~QuietCodec() {
    std::lock_guard<std::mutex> lock(gQuietMutex);
    if (--gQuietDepth > 0) return;
    fflush(stderr);
    std::cerr.flush();
    if (gSavedStderr >= 0) {
      dup2(gSavedStderr, 2);
      close(gSavedStderr);
      gSavedStderr = -1;
    }
    cv::utils::logging::setLogLevel(gSavedLogLevel);
  }
  QuietCodec(const QuietCodec&) = delete;
  QuietCodec& operator=(const QuietCodec&) = delete;
};

// Reads a regular file whole; directories, devices, missing and empty files give false.
bool readFile(const char* name, std::vector<uchar>* bytes) {
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return false;
  bytes->resize(static_cast<size_t>(st.st_size));
  const size_t got = fread(bytes->data(), 1, bytes->size(), f);
  fclose(f);
  bytes->resize(got);
  return got > 0;
}

uint32_t bigEndian32(const uchar* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t littleEndian32(const uchar* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t crc32(const uchar* p, size_t n) {
  static const struct Table {
    uint32_t v[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        v[i] = c;
      }
    }
  } table;
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Every chunk intact (length in bounds, CRC right) up to IEND.
bool pngComplete(const std::vector<uchar>& b) {
  size_t pos = 8;
  while (pos + 12 <= b.size()) {
    const uint32_t len = bigEndian32(&b[pos]);
    if (len > b.size() - pos - 12) return false;
    const uchar* type = &b[pos + 4];
    if (crc32(type, len + 4) != bigEndian32(type + 4 + len)) return false;
    if (memcmp(type, "IEND", 4) == 0) return true;
    pos += 12 + len;
  }
  return false;
}

// Marker segments and entropy-coded data walked up to the end-of-image marker. The decoder
// itself would pad a cut-off file with grey and report success.
bool jpegComplete(const std::vector<uchar>& b) {
  size_t pos = 2;
  const size_t n = b.size();
  while (pos < n) {
    if (b[pos] != 0xFF) return false;
    while (pos < n && b[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return false;
    const uchar marker = b[pos++];
    if (marker == 0xD9) return true;                                     // EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (pos + 2 > n) return false;
    const size_t len = (size_t{b[pos]} << 8) | b[pos + 1];
    if (len < 2 || pos + len > n) return false;
    pos += len;
    if (marker == 0xDA) {  // start of scan: skip the entropy-coded data to the next marker
      while (pos + 1 < n) {
        if (b[pos] == 0xFF && b[pos + 1] != 0x00 && !(b[pos + 1] >= 0xD0 && b[pos + 1] <= 0xD7))
          break;
        ++pos;
      }
      if (pos + 1 >= n) return false;
    }
  }
  return false;
}

// Uncompressed pixel data must be all there.
bool bmpComplete(const std::vector<uchar>& b) {
  if (b.size() < 30) return false;
  const uint32_t offset = littleEndian32(&b[10]);
  const uint32_t header = littleEndian32(&b[14]);
  if (header < 40) return true;  // old OS/2 headers: left to the decoder
  if (b.size() < 34) return false;
  const int64_t width = static_cast<int32_t>(littleEndian32(&b[18]));
  const int64_t height = static_cast<int32_t>(littleEndian32(&b[22]));
  const int bits = b[28] | (b[29] << 8);
  const uint32_t compression = littleEndian32(&b[30]);
  if (compression != 0 && compression != 3) return true;  // run-length data: decoder checks
  if (width <= 0) return false;
  const int64_t stride = (width * bits + 31) / 32 * 4;
  const int64_t rows = height < 0 ? -height : height;
  const int64_t available = static_cast<int64_t>(b.size()) - int64_t{offset};
  // A made-up header can claim more than 64 bits of pixel data: compare by division.
  return available >= 0 && (rows == 0 || stride <= available / rows);
}

bool looksComplete(const std::vector<uchar>& b) {
  static const uchar kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && memcmp(b.data(), kPng, 8) == 0) return pngComplete(b);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return jpegComplete(b);
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return bmpComplete(b);
  return true;  // other formats: the decoder alone decides
}

cv::Mat decode(const char* name) {
  std::vector<uchar> bytes;
  if (!readFile(name, &bytes) || !looksComplete(bytes)) return cv::Mat();
  QuietCodec quiet;
  try {
    return cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (...) {
    return cv::Mat();
  }
}

bool writeFile(const char* name, const std::vector<uchar>& bytes) {
  FILE* f = fopen(name, "wb");
  if (f == nullptr) return false;
  const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return (fclose(f) == 0) && written;
}

}  // namespace

Image* loadImage(const char* name, Image* dst, PixelType type) {
  if (name == nullptr) return nullptr;
  const cv::Mat bitmap = decode(name);
  if (bitmap.empty() || bitmap.type() != CV_8UC3 || bitmap.cols <= 0 || bitmap.rows <= 0)
    return nullptr;

  const bool allocated = dst == nullptr;
  if (allocated) dst = new Image;
  const int w = bitmap.cols, h = bitmap.rows;
  dst->create(w, h, PIXEL_RGB, false);
  if (dst->data == nullptr) {  // out of memory
    if (allocated) delete dst;
    return nullptr;
  }
  for (int i = 0; i < h; ++i) memcpy(dst->row(i), bitmap.ptr(i), static_cast<size_t>(w) * 3);

  if (type != PIXEL_UNKNOWN && type != PIXEL_RGB) {
    // The outcome is not examined: an unsupported type leaves the converter's message and a
    // destination of that type.
    Image converted(w, h, type, false);
    ImageConverter().convert(dst->data, converted.data, w, h, PIXEL_RGB, type);
    swap(converted, *dst);
  }
  return dst;
}

bool saveImage(const char* name, const Image* img) {
  if (name == nullptr || img == nullptr || img->data == nullptr) return false;
  if (img->width % 4 != 0) {
    fputs("Error: failed to save image. Its width must be a multiple of four.\n", stderr);
    fputs("       This is a restriction given by Windows GDI+ library.\n", stderr);
    return false;
  }
  ImageEncoder encoder;
  if (!findEncoder(name, &encoder)) return false;
  if (img->type != PIXEL_RGB) return false;

  // The Mat reads the image's rows in place; the encoder picks the format from our extension
  // rather than from the file name, so the name rules above are the only ones that apply.
  std::vector<uchar> bytes;
  try {
    const cv::Mat rows(img->height, img->width, CV_8UC3, img->data,
                       static_cast<size_t>(img->rowBytes));
    QuietCodec quiet;
    if (!cv::imencode(encoder.extension, rows, bytes)) return false;
  } catch (...) {
    return false;
  }
  return writeFile(name, bytes);
}

bool findEncoder(const char* name, ImageEncoder* encoder) {
  if (name == nullptr || encoder == nullptr) return false;
  const size_t len = strlen(name);
  if (len < 4 || name[len - 4] != '.') return false;
  const char* ext = name + len - 3;
  struct Entry {
    const char* lower;
    const char* upper;
    const char* extension;
    const char* mime;
  };
  static const Entry kEncoders[] = {{"png", "PNG", ".png", "image/png"},
                                    {"jpg", "JPG", ".jpg", "image/jpeg"},
                                    {"bmp", "BMP", ".bmp", "image/bmp"}};
  for (const Entry& e : kEncoders) {
    if (strcmp(ext, e.lower) != 0 && strcmp(ext, e.upper) != 0) continue;
    // The codec build may lack a format; that is a missing encoder, not a crash later.
    bool available = false;
    try {
      available = cv::haveImageWriter(e.extension);
    } catch (...) {
      available = false;
    }
    if (!available) return false;
    encoder->extension = e.extension;
    encoder->mimeType = e.mime;
    return true;
  }
  return false;
}

}  // namespace PXT
