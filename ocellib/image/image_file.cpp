#include "image/image_file.h"

#include <jerror.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "base/regular_file.h"
#include "image/image_converter.h"

namespace PXT {

namespace {

// Nothing of a file reaches the decoder before its structure has been checked here: what the
// decoder would pad (cut-off data), and what makes the codec libraries print (libpng reports
// through its default handlers straight to stderr, OpenCV's decode wrapper writes failures to
// std::cerr), is refused or repaired first. The codecs are then never asked to complain.

using Bytes = std::vector<uchar>;

void setError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

uint32_t bigEndian32(const uchar* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t littleEndian32(const uchar* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool sizeAllowed(int64_t width, int64_t height, std::string* error) {
  if (width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
      width * height <= kMaxImagePixels)
    return true;
  setError(error, "its header claims " + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels; an image may have 1 to " + std::to_string(kMaxImageSide) +
                      " per side and " + std::to_string(kMaxImagePixels) + " in all");
  return false;
}

// ---- PNG ----------------------------------------------------------------------------------------

// Bytes per row (without the filter byte) and rows of each pass: one pass, or Adam7's seven.
struct PngLayout {
  int passes = 0;
  uint64_t rows[7] = {};
  uint64_t rowBytes[7] = {};
};

bool pngLayout(const uchar* ihdr, PngLayout* layout) {
  const uint32_t w = bigEndian32(ihdr), h = bigEndian32(ihdr + 4);
  const int depth = ihdr[8], colour = ihdr[9];
  int channels = 0;
  bool depthOk = false;
  switch (colour) {
    case 0:
      channels = 1;
      depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 2:
      channels = 3;
      depthOk = depth == 8 || depth == 16;
      break;
    case 3:
      channels = 1;
      depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 4:
      channels = 2;
      depthOk = depth == 8 || depth == 16;
      break;
    case 6:
      channels = 4;
      depthOk = depth == 8 || depth == 16;
      break;
    default:
      return false;
  }
  if (!depthOk || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return false;
  const uint64_t bits = uint64_t(channels) * depth;
  static const int kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  layout->passes = ihdr[12] == 0 ? 1 : 7;
  for (int p = 0; p < layout->passes; ++p) {
    uint64_t pw = w, ph = h;
    if (layout->passes == 7) {
      const int* a = kAdam7[p];
      pw = w > uint32_t(a[0]) ? (w - a[0] + a[2] - 1) / a[2] : 0;
      ph = h > uint32_t(a[1]) ? (h - a[1] + a[3] - 1) / a[3] : 0;
    }
    layout->rows[p] = pw == 0 ? 0 : ph;
    layout->rowBytes[p] = (pw * bits + 7) / 8;
  }
  return true;
}

// Inflates the image data and requires every row of every pass, each with a known filter type.
// Data beyond the last row is left alone: the decoder ignores it.
bool pngDataComplete(const Bytes& zdata, const PngLayout& layout) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(zdata.data());
  z.avail_in = static_cast<uInt>(zdata.size());
  int pass = 0;
  uint64_t row = 0, inRow = 0;  // inRow 0: the filter byte comes next
  while (pass < layout.passes && layout.rows[pass] == 0) ++pass;
  bool ok = false;
  uchar out[65536];
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t got = sizeof out - z.avail_out;
    for (size_t i = 0; i < got && pass < layout.passes;) {
      if (inRow == 0) {
        if (out[i] > 4) {  // no such filter
          inflateEnd(&z);
          return false;
        }
        ++i;
        inRow = 1;
      }
      const uint64_t need = layout.rowBytes[pass] + 1 - inRow;
      const uint64_t take = std::min<uint64_t>(need, got - i);
      i += take;
      inRow += take;
      if (inRow == layout.rowBytes[pass] + 1) {
        inRow = 0;
        if (++row == layout.rows[pass]) {
          row = 0;
          ++pass;
          while (pass < layout.passes && layout.rows[pass] == 0) ++pass;
        }
      }
    }
    if (pass >= layout.passes) {
      ok = true;
      break;
    }
    if (rc == Z_STREAM_END || (got == 0 && z.avail_in == 0)) break;
  }
  inflateEnd(&z);
  return ok;
}

// Checks the chunk structure, the critical chunks' CRCs, the header and the image data, and
// leaves in *bytes only what the pixels are made of: the header, the palette of a paletted
// image, the image data and the end. The decoder gives the same pixels without the ancillary
// chunks (gamma, colour space, text, transparency and the like are not applied to 8-bit
// blue-green-red rows), and has nothing left to warn about: libpng prints its warnings on a bad
// ancillary CRC or content straight to stderr.
bool checkPng(Bytes* bytes, std::string* error) {
  const Bytes& b = *bytes;
  const auto damaged = [&] {
    setError(error, "truncated or damaged PNG data");
    return false;
  };
  // The header chunk comes first, whole and intact.
  if (b.size() < 8 + 25 || bigEndian32(&b[8]) != 13 || memcmp(&b[12], "IHDR", 4) != 0 ||
      crc32(0, &b[12], 17) != bigEndian32(&b[29]))
    return damaged();
  PngLayout layout;
  if (!pngLayout(&b[16], &layout)) return damaged();
  if (!sizeAllowed(bigEndian32(&b[16]), bigEndian32(&b[20]), error)) return false;
  const bool paletted = b[25] == 3;

  Bytes kept(b.begin(), b.begin() + 33);  // signature and header
  Bytes zdata;
  bool havePalette = false, haveData = false;
  for (size_t pos = 33;;) {
    if (b.size() - pos < 12) return damaged();
    const uint32_t len = bigEndian32(&b[pos]);
    if (len > b.size() - pos - 12) return damaged();
    const uchar* type = &b[pos + 4];
    const size_t whole = 12 + size_t{len};
    const bool critical = (type[0] & 0x20) == 0;
    if (critical) {
      if (crc32(0, type, len + 4) != bigEndian32(type + 4 + len)) return damaged();
      if (memcmp(type, "PLTE", 4) == 0) {
        if (havePalette || haveData || len == 0 || len % 3 != 0 || len > 768) return damaged();
        havePalette = true;
        // Only a paletted image uses it; elsewhere it is a suggestion the decoder ignores.
        if (paletted) kept.insert(kept.end(), b.begin() + pos, b.begin() + pos + whole);
      } else if (memcmp(type, "IDAT", 4) == 0) {
        if (paletted && !havePalette) return damaged();
        zdata.insert(zdata.end(), type + 4, type + 4 + len);
        kept.insert(kept.end(), b.begin() + pos, b.begin() + pos + whole);
        haveData = true;
      } else if (memcmp(type, "IEND", 4) == 0) {
        kept.insert(kept.end(), b.begin() + pos, b.begin() + pos + whole);
        break;
      } else {
        setError(error, "a PNG chunk the codec does not read");
        return false;
      }
    }
    pos += whole;
  }
  if (!haveData || !pngDataComplete(zdata, layout)) return damaged();
  bytes->swap(kept);
  return true;
}

// ---- JPEG ---------------------------------------------------------------------------------------

struct JpegProbe {
  jpeg_error_mgr pub;
  jmp_buf jump;
  bool cutShort = false;
};

void jpegFatal(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegProbe*>(cinfo->err)->jump, 1); }

// Warnings are only looked at, never printed. The one that matters: entropy-coded data that
// ends inside a scan, which the decoder fills with grey.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER)
    reinterpret_cast<JpegProbe*>(cinfo->err)->cutShort = true;
}

void jpegSilent(j_common_ptr) {}

// Decodes the whole file at an eighth of its size (all entropy-coded data is still read) to
// learn whether it is complete.
bool checkJpeg(const Bytes& b, std::string* error) {
  jpeg_decompress_struct cinfo;
  JpegProbe probe;
  cinfo.err = jpeg_std_error(&probe.pub);
  probe.pub.error_exit = jpegFatal;
  probe.pub.emit_message = jpegMessage;
  probe.pub.output_message = jpegSilent;
  // No object with a destructor lives between here and a longjmp; the row buffer belongs to
  // the decompressor's own pool.
  if (setjmp(probe.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    setError(error, "truncated or damaged JPEG data");
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!sizeAllowed(cinfo.image_width, cinfo.image_height, error)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * cinfo.output_components, 1);
  while (cinfo.output_scanline < cinfo.output_height && !probe.cutShort)
    jpeg_read_scanlines(&cinfo, row, 1);
  if (!probe.cutShort) jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (probe.cutShort) setError(error, "truncated or damaged JPEG data");
  return !probe.cutShort;
}

// ---- BMP ----------------------------------------------------------------------------------------

// A run-length coded bitmap must reach its end-of-bitmap code inside the file.
bool rleComplete(const Bytes& b, size_t pos, bool fourBit) {
  while (pos + 2 <= b.size()) {
    const uchar count = b[pos], code = b[pos + 1];
    pos += 2;
    if (count != 0) continue;  // a run: one value
    if (code == 0) continue;   // end of line
    if (code == 1) return true;
    if (code == 2) {  // delta
      pos += 2;
      continue;
    }
    const size_t bytes = fourBit ? (code + 1) / 2 : code;  // literal pixels, padded to even
    pos += (bytes + 1) & ~size_t{1};
  }
  return false;
}

bool checkBmp(const Bytes& b, std::string* error) {
  const auto damaged = [&] {
    setError(error, "truncated or damaged BMP data");
    return false;
  };
  if (b.size() < 26) return damaged();
  const uint32_t offset = littleEndian32(&b[10]);
  const uint32_t header = littleEndian32(&b[14]);
  if (header == 12) {  // the old OS/2 header: 16-bit sizes, uncompressed
    const int64_t width = b[18] | (b[19] << 8), height = b[20] | (b[21] << 8);
    if (!sizeAllowed(width, height, error)) return false;
    const int bits = b[24] | (b[25] << 8);
    const int64_t stride = (width * bits + 31) / 32 * 4;
    if (offset > b.size() || stride * height > static_cast<int64_t>(b.size() - offset))
      return damaged();
    return true;
  }
  if (header < 40 || b.size() < 34) return damaged();
  const int64_t width = static_cast<int32_t>(littleEndian32(&b[18]));
  const int64_t height = static_cast<int32_t>(littleEndian32(&b[22]));
  const int64_t rows = height < 0 ? -height : height;
  if (!sizeAllowed(width, rows, error)) return false;
  const int bits = b[28] | (b[29] << 8);
  const uint32_t compression = littleEndian32(&b[30]);
  if (offset > b.size()) return damaged();
  if (compression == 1 || compression == 2)
    return rleComplete(b, offset, compression == 2) || damaged();
  if (compression != 0 && compression != 3) {
    setError(error, "a BMP compression the codec does not read");
    return false;
  }
  const int64_t stride = (width * bits + 31) / 32 * 4;
  return stride * rows <= static_cast<int64_t>(b.size() - offset) || damaged();
}

// Kind, size in the header and completeness; may repair *bytes (a PNG's ancillary chunks
// dropped, a JPEG's missing end-of-image marker added).
bool checkImage(Bytes* bytes, std::string* error) {
  const Bytes& b = *bytes;
  static const uchar kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && memcmp(b.data(), kPng, 8) == 0) return checkPng(bytes, error);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    // Without its end-of-image marker the codec loses the last row of blocks; with the marker
    // added it reads what the file holds (after a marker already there, the decoder stops).
    if (b[b.size() - 2] != 0xFF || b[b.size() - 1] != 0xD9)
      bytes->insert(bytes->end(), {0xFF, 0xD9});
    return checkJpeg(*bytes, error);
  }
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return checkBmp(b, error);
  setError(error, b.empty() ? "an empty file" : "not a PNG, JPEG or BMP image");
  return false;
}

// The file's octets, checked and decoded (see loadImage); `bytes` is used up.
Image* decodeChecked(Bytes& bytes, Image* dst, PixelType type, std::string* error) {
  if (!checkImage(&bytes, error)) return nullptr;

  cv::Mat bitmap;
  try {
    bitmap = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (...) {
    bitmap = cv::Mat();
  }
  bytes = Bytes();
  if (bitmap.empty() || bitmap.type() != CV_8UC3 || bitmap.cols <= 0 || bitmap.rows <= 0) {
    setError(error, "the codec cannot decode it");
    return nullptr;
  }

  const bool allocated = dst == nullptr;
  if (allocated) dst = new Image;
  const int w = bitmap.cols, h = bitmap.rows;
  dst->create(w, h, PIXEL_RGB, false);
  if (dst->data == nullptr) {
    if (allocated) delete dst;
    setError(error, "out of memory");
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

}  // namespace

Image* loadImage(const char* name, Image* dst, PixelType type, std::string* error) {
  if (name == nullptr) {
    setError(error, "no file name");
    return nullptr;
  }
  Bytes bytes;
  const std::string problem = readRegularFile(name, kMaxImageFileBytes, "an image file", &bytes);
  if (!problem.empty()) {
    setError(error, problem);
    return nullptr;
  }
  return decodeChecked(bytes, dst, type, error);
}

Image* decodeImage(const uint8_t* data, size_t length, Image* dst, PixelType type,
                   std::string* error) {
  if (data == nullptr && length > 0) {
    setError(error, "no data");
    return nullptr;
  }
  if (length > static_cast<size_t>(kMaxImageFileBytes)) {
    setError(error, std::to_string(length) + " octets (an image file may have at most " +
                        std::to_string(kMaxImageFileBytes) + ")");
    return nullptr;
  }
  Bytes bytes(data, data + length);
  return decodeChecked(bytes, dst, type, error);
}

bool saveImage(const char* name, const Image* img, std::string* error) {
  if (name == nullptr || img == nullptr || img->data == nullptr) {
    setError(error, "no file name or no image");
    return false;
  }
  ImageEncoder encoder;
  if (!findEncoder(name, &encoder)) {
    setError(error, "the name must end in .png, .jpg or .bmp (or .PNG, .JPG, .BMP)");
    return false;
  }
  if (img->type != PIXEL_RGB) {
    setError(error, "not a PIXEL_RGB image");
    return false;
  }

  // The Mat reads the image's rows in place; the encoder picks the format from our extension
  // rather than from the file name, so the name rules above are the only ones that apply. Any
  // row width is fine: the encoders pad rows where their format needs it.
  Bytes bytes;
  try {
    const cv::Mat rows(img->height, img->width, CV_8UC3, img->data,
                       static_cast<size_t>(img->rowBytes));
    if (!cv::imencode(encoder.extension, rows, bytes)) bytes.clear();
  } catch (...) {
    bytes.clear();
  }
  if (bytes.empty()) {
    setError(error, "the codec cannot encode it");
    return false;
  }
  FILE* f = fopen(name, "wb");
  if (f == nullptr) {
    setError(error, std::strerror(errno));
    return false;
  }
  const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int writeErrno = errno;
  const bool closed = fclose(f) == 0;
  if (!written || !closed) {
    setError(error, std::strerror(!written ? writeErrno : errno));
    return false;
  }
  return true;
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
