/*
 * Exercises loadImage, decodeImage, saveImage and findEncoder against a PNG fixture and against
 * files built here byte by byte. Each test writes into its own scratch directory, so tests never
 * share files. PngWriter builds palette and grey-with-alpha PNGs, and putField patches a header
 * field and rewrites its chunk CRC. A faulty file is tried from disk and from memory. Each attempt
 * must give null, the exact reason text, an untouched destination and nothing on stdout or stderr.
 * Pixels are compared as raw bytes with cv::imread's output, so the expected byte order is
 * blue-green-red.
 */
#include "image/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

namespace PXT {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kFixture = VISTREL_SOURCE_DIR "/data/fixtures/churchill_crop.png";

// A scratch directory per test, so that tests may run in parallel.
std::string scratch(const std::string& file) {
  const std::string dir = std::string(VISTREL_BINARY_DIR) + "/image_file_test";
  // The result is ignored: after the first call the directory already exists, and mkdir then fails
  // harmlessly.
  mkdir(dir.c_str(), 0755);
  // current_test_info() is non-null only while a test runs, so scratch may be called only from a
  // test body.
  const std::string sub = dir + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
  mkdir(sub.c_str(), 0755);
  // scratch("") returns the test directory itself plus a slash, which the bad-file test uses as a
  // path that names a directory.
  return sub + "/" + file;
}

bool exists(const std::string& name) {
  struct stat st;
  // Any successful stat counts, so a directory or fifo at the name also counts as existing.
  return stat(name.c_str(), &st) == 0;
}

Bytes readBytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  // A file that cannot be opened yields an empty vector rather than an error; the test then fails
  // on content.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& name, const Bytes& bytes) {
  // The temporary stream is flushed and closed at the end of this statement; a failed write is not
  // reported.
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes pixels(const Image& img) { return Bytes(img.data, img.data + img.byteCount()); }

Bytes matBytes(const cv::Mat& m) {
  Bytes out;
  // Rows are joined through ptr(y), so padded or non-contiguous Mat rows still give packed bytes.
  // For example, a 200-wide CV_8UC3 row adds 600 bytes.
  for (int y = 0; y < m.rows; ++y)
    out.insert(out.end(), m.ptr(y), m.ptr(y) + m.cols * m.elemSize());
  return out;
}

// A minimal PNG writer for the layouts OpenCV does not write (palette, grey with alpha):
// unfiltered rows in stored (uncompressed) deflate blocks.
class PngWriter {
 public:
  // `rows` must already hold each row's filter byte before its samples. The IHDR fixes depth 8
  // with compression, filter and interlace 0. An empty palette writes no PLTE, so a paletted
  // colour type then needs a non-empty palette to pass checkPng.
  static Bytes encode(int w, int h, int colourType, const Bytes& rows, const Bytes& palette = {}) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(colourType), 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    if (!palette.empty()) chunk(out, "PLTE", palette);
    chunk(out, "IDAT", zlibStored(rows));
    chunk(out, "IEND", {});
    return out;
  }

 private:
  static void put32(Bytes& b, uint32_t v) {
    b.insert(b.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  // Bitwise CRC-32 as PNG defines it, with initial and final inversion, over the chunk type and
  // data; it gives the same values as zlib's crc32 used in putField.
  static uint32_t crc(const Bytes& b) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t byte : b) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  }
  // Writes the length, then type and data, then the CRC of type and data only; the length is
  // outside the CRC.
  static void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc(body));
  }
  static Bytes zlibStored(const Bytes& raw) {  // raw.size() < 65536
    // Writes the zlib header, then one final stored deflate block. LEN and its one's complement
    // follow, little-endian, then the raw bytes and Adler-32 big-endian. LEN is 16 bits, hence the
    // size precondition.
    Bytes z = {0x78, 0x01, 0x01};
    const uint16_t n = static_cast<uint16_t>(raw.size());
    z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
    z.insert(z.end(), raw.begin(), raw.end());
    // Adler-32: a starts at 1 and b at 0, both kept modulo 65521, and b is stored as the high
    // half.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
      a = (a + byte) % 65521;
      b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    return z;
  }
};

TEST(ImageFileTest, PhotoKeepsCodecByteOrderAndSurvivesBmpRoundTrip) {
  Image img;
  ASSERT_EQ(loadImage(kFixture.c_str(), &img), &img);
  ASSERT_EQ(img.width, 200);
  ASSERT_EQ(img.height, 150);
  EXPECT_EQ(img.type, PIXEL_RGB);
  // Byte 0 of each pixel is the file's blue sample: the decoder's own row layout.
  EXPECT_EQ(pixels(img), matBytes(cv::imread(kFixture, cv::IMREAD_COLOR)));
  // The same octets held in memory decode alike.
  const Bytes file = readBytes(kFixture);
  Image decoded;
  ASSERT_EQ(decodeImage(file.data(), file.size(), &decoded), &decoded);
  EXPECT_EQ(pixels(decoded), pixels(img));

  // BMP and PNG are lossless, so the reloaded bytes must equal the loaded ones exactly; JPEG below
  // is checked only for size.
  for (const char* ext : {"bmp", "png"}) {
    const std::string name = scratch(std::string("again.") + ext);
    ASSERT_TRUE(saveImage(name.c_str(), &img)) << ext;
    Image again;
    ASSERT_NE(loadImage(name.c_str(), &again), nullptr) << ext;
    EXPECT_EQ(pixels(again), pixels(img)) << ext;
  }
  const std::string jpg = scratch("lossy.jpg");
  ASSERT_TRUE(saveImage(jpg.c_str(), &img));
  Image lossy;
  ASSERT_NE(loadImage(jpg.c_str(), &lossy), nullptr);
  EXPECT_EQ(lossy.width, 200);
  EXPECT_EQ(lossy.height, 150);
}

TEST(ImageFileTest, ProgramImagesAreWrittenInCodecOrder) {
  Image img(4, 1, PIXEL_RGB, true);
  // The three values are stored as bytes 0, 1 and 2 of the pixel and are written unchanged. The
  // codec reads byte 0 as blue, which imread hands back first.
  img.setPixel3(0, 0, 10, 20, 30);
  const std::string name = scratch("order.png");
  ASSERT_TRUE(saveImage(name.c_str(), &img));
  const cv::Mat m = cv::imread(name, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(m.type(), CV_8UC3);
  EXPECT_EQ(m.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));  // blue 10, red 30 in the file
}

TEST(ImageFileTest, LoadsAsRequestedType) {
  const cv::Mat bgr = cv::imread(kFixture, cv::IMREAD_COLOR);
  Image f;
  ASSERT_EQ(loadImage(kFixture.c_str(), &f, PIXEL_FLOAT), &f);
  ASSERT_EQ(f.type, PIXEL_FLOAT);
  ASSERT_EQ(f.width, bgr.cols);
  const float* v = reinterpret_cast<const float*>(f.data);
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
      // The comparison is exact, so the converter must give the same float as this mean. For
      // example, bytes 30, 60 and 90 give 60/255.
      ASSERT_EQ(v[y * f.width + x], static_cast<float>(((p[0] + p[1] + p[2]) / 3.0) / 255.0));
    }

  // With a null destination the result is a new heap image that the caller owns, hence the owner
  // flag and the delete.
  Image* fresh = loadImage(kFixture.c_str(), nullptr, PIXEL_GRAY);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->type, PIXEL_GRAY);
  EXPECT_TRUE(fresh->owner);
  delete fresh;
}

// Palette, grey, grey+alpha, alpha and 16-bit files all arrive as 3-byte blue-green-red pixels.
TEST(ImageFileTest, OtherStoredFormatsArriveAsThreeBytes) {
  struct Case {
    const char* file;
    Bytes content;
    Bytes expected;  // both pixels, three bytes each
  };
  std::vector<Case> cases;
  // Palette entries are red, green, blue triples; the loaded bytes are blue, green, red.
  cases.push_back({"palette.png",
                   PngWriter::encode(2, 1, 3, {0, 1, 0}, {200, 100, 50, 1, 2, 3}),
                   {3, 2, 1, 50, 100, 200}});
  // Each row starts with filter byte 0, then grey and alpha pairs (77,255) and (150,0). Alpha is
  // dropped, even when it is 0, and grey is copied into all three bytes.
  cases.push_back({"grey_alpha.png",
                   PngWriter::encode(2, 1, 4, {0, 77, 255, 150, 0}),
                   {77, 77, 77, 150, 150, 150}});
  std::vector<uint8_t> encoded;
  // `encoded` is reused; imencode replaces its contents each time.
  cv::imencode(".png", cv::Mat(1, 2, CV_8UC1, cv::Scalar(0)).setTo(33), encoded);
  cases.push_back({"grey.png", encoded, {33, 33, 33, 33, 33, 33}});
  cv::Mat bgra(1, 2, CV_8UC4);
  bgra.at<cv::Vec4b>(0, 0) = cv::Vec4b(1, 2, 3, 0);
  bgra.at<cv::Vec4b>(0, 1) = cv::Vec4b(4, 5, 6, 255);
  cv::imencode(".png", bgra, encoded);
  // The transparent first pixel keeps its colour 1,2,3: nothing is blended or premultiplied.
  cases.push_back({"alpha.png", encoded, {1, 2, 3, 4, 5, 6}});
  cv::Mat deep(1, 2, CV_16UC3);
  deep.at<cv::Vec3w>(0, 0) = cv::Vec3w(0x1234, 0xFF00, 0x00FF);
  deep.at<cv::Vec3w>(0, 1) = cv::Vec3w(0xFFFF, 0, 0x8000);
  cv::imencode(".png", deep, encoded);
  // Each 16-bit sample keeps its high byte without rounding: 0x00FF gives 0x00 and 0x8000 gives
  // 0x80.
  cases.push_back({"deep.png", encoded, {0x12, 0xFF, 0x00, 0xFF, 0x00, 0x80}});

  for (const Case& c : cases) {
    const std::string name = scratch(c.file);
    writeBytes(name, c.content);
    Image img;
    ASSERT_NE(loadImage(name.c_str(), &img), nullptr) << c.file;
    EXPECT_EQ(img.type, PIXEL_RGB) << c.file;
    EXPECT_EQ(img.bpp, 3) << c.file;
    EXPECT_EQ(pixels(img), c.expected) << c.file;
  }
}

// A 32-bit big-endian field at b[at] and the CRC of the chunk whose type starts at b[type].
void putField(Bytes& b, size_t at, uint32_t v, size_t type, size_t dataLength) {
  // The CRC covers dataLength+4 bytes from b[type]. For IHDR, type 12 and length 13 put the CRC at
  // 29, where checkPng reads it.
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  const uint32_t crc = static_cast<uint32_t>(crc32(0, &b[type], static_cast<uInt>(dataLength + 4)));
  for (int k = 0; k < 4; ++k)
    b[type + 4 + dataLength + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
}

// Every file that cannot or must not be decoded gives null, silently, with the reason in
// `error` and the destination untouched; nothing past the limits is read or decoded.
TEST(ImageFileTest, BadFilesGiveNullSilentlyAndLeaveDestination) {
  const Bytes png = readBytes(kFixture);
  std::vector<uint8_t> jpg, bmp;
  const cv::Mat photo = cv::imread(kFixture, cv::IMREAD_COLOR);
  cv::imencode(".jpg", photo, jpg);
  cv::imencode(".bmp", photo, bmp);
  auto cut = [](const Bytes& b, double keep) {
    // The kept length is the fraction times the size, truncated; 0.01 of the JPEG keeps only the
    // start of its headers.
    return Bytes(b.begin(), b.begin() + static_cast<long>(b.size() * keep));
  };
  auto flip = [](Bytes b, size_t from, size_t count) {
    // Bytes past the end are skipped, so a flip near the end shortens nothing.
    for (size_t i = from; i < from + count && i < b.size(); ++i) b[i] ^= 0x5A;
    return b;
  };
  // A header that claims more pixel data than 64 bits can count (found by fuzzing).
  auto hugeClaim = [](Bytes b) {
    // BMP width is at 18..21 and height at 22..25, little-endian. The bytes FF FF FF 7F read as
    // signed 32-bit give 2147483647.
    for (size_t i : {18, 19, 20, 22, 23, 24}) b[i] = 0xFF;
    b[21] = b[25] = 0x7F;
    return b;
  };
  // A small file whose header claims 16000 × 16000 pixels.
  Bytes pngClaim = png;
  putField(pngClaim, 16, 16000, 12, 13);
  putField(pngClaim, 20, 16000, 12, 13);
  Bytes jpgClaim = jpg;
  for (size_t i = 2; i + 9 < jpgClaim.size(); ++i) {
    // The frame header holds height then width, big-endian, after the marker and a 3-byte length
    // plus precision; 0x4E20 gives the 20000 in the expected reason.
    if (jpgClaim[i] == 0xFF && jpgClaim[i + 1] == 0xC0) {  // start of frame: height, width
      jpgClaim[i + 5] = jpgClaim[i + 7] = 0x4E;
      jpgClaim[i + 6] = jpgClaim[i + 8] = 0x20;
      break;
    }
  }
  Bytes bmpClaim = bmp;
  // Byte 21 and byte 25 are left as written: width 200 and height 150 have zeros there.
  bmpClaim[19] = bmpClaim[23] = 0x4E;  // 20000 × 20000, pixel data nowhere near
  bmpClaim[18] = bmpClaim[22] = 0x20;
  bmpClaim[20] = bmpClaim[24] = 0;
  // Two rows claimed, one row of data: the decoder would pad the rest.
  const Bytes shortData = PngWriter::encode(2, 2, 0, {0, 10, 20});
  const std::string dataDamaged = "truncated or damaged PNG data";
  struct Case {
    const char* file;
    Bytes content;
    std::string reason;
  };
  // corrupt_header.jpg breaks the third signature byte, so the file is no longer recognised.
  // corrupt_header.bmp flips the header size too, but it stays at 40 or more, so the size check is
  // what reports.
  const Case cases[] = {
      {"truncated.png", cut(png, 0.5), dataDamaged},
      {"truncated_end.png", cut(png, 0.999), dataDamaged},
      {"short_data.png", shortData, dataDamaged},
      {"truncated.jpg", cut(jpg, 0.9), "truncated or damaged JPEG data"},  // padded with grey
      {"truncated_header.jpg", cut(jpg, 0.01), "truncated or damaged JPEG data"},
      {"truncated.bmp", cut(bmp, 0.9), "truncated or damaged BMP data"},
      {"corrupt_data.png", flip(png, png.size() / 2, 64), dataDamaged},
      {"corrupt_header.jpg", flip(jpg, 2, 16), "not a PNG, JPEG or BMP image"},
      {"corrupt_segment.jpg", flip(jpg, 20, 16), "truncated or damaged JPEG data"},
      {"corrupt_header.bmp", flip(bmp, 14, 24),
       "its header claims 1515870866x1515870924 pixels; an image may have 1 to 16384 per side "
       "and 67108864 in all"},
      {"corrupt_offset.bmp", flip(bmp, 10, 2), "truncated or damaged BMP data"},
      {"huge_claim.bmp", hugeClaim(bmp),
       "its header claims 2147483647x2147483647 pixels; an image may have 1 to 16384 per side "
       "and 67108864 in all"},
      {"claim.png", pngClaim,
       "its header claims 16000x16000 pixels; an image may have 1 to 16384 per side and "
       "67108864 in all"},
      {"claim.jpg", jpgClaim,
       "its header claims 20000x20000 pixels; an image may have 1 to 16384 per side and "
       "67108864 in all"},
      {"claim.bmp", bmpClaim,
       "its header claims 20000x20000 pixels; an image may have 1 to 16384 per side and "
       "67108864 in all"},
      {"empty.png", {}, "an empty file"},
      {"text.png", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
       "not a PNG, JPEG or BMP image"},
  };
  // Pairs of path and expected reason. After the byte cases come paths that are refused before any
  // bytes are checked.
  std::vector<std::pair<std::string, std::string>> files;
  for (const Case& c : cases) {
    files.push_back({scratch(c.file), c.reason});
    writeBytes(files.back().first, c.content);
    // Held in memory, the same octets are refused for the same reason.
    std::string error;
    EXPECT_EQ(decodeImage(c.content.data(), c.content.size(), nullptr, PIXEL_UNKNOWN, &error),
              nullptr)
        << c.file;
    EXPECT_EQ(error, c.reason) << c.file;
  }
  // Not regular, or too large to be read at all (3 GB claimed by a sparse file).
  const std::string fifo = scratch("fifo.png"), sparse = scratch("sparse.jpg");
  // loadImage must refuse the fifo as not regular without waiting for a writer, or the test would
  // hang.
  mkfifo(fifo.c_str(), 0600);
  writeBytes(sparse, jpg);
  // This makes a sparse file of 3<<30 = 3221225472 bytes; the limit is 4*2^26 + 2^20 = 269484032.
  ASSERT_EQ(truncate(sparse.c_str(), 3LL << 30), 0);
  files.push_back({scratch("missing.png"), "No such file or directory"});
  files.push_back({scratch(""), "a directory, not a regular file"});
  // The kernel reports this as a regular file, but reading from its start fails, so the system's
  // error text is the reason.
  files.push_back({"/proc/self/mem", "Input/output error"});
  files.push_back({"/dev/zero", "not a regular file"});
  files.push_back({fifo, "not a regular file"});
  files.push_back({sparse, "3221225472 bytes, more than the 269484032 an image file may have"});

  for (const auto& [name, reason] : files) {
    uint8_t caller[6] = {1, 2, 3, 4, 5, 6};
    // The destination wraps the caller's six bytes without owning them. Every failure must leave
    // the pointer, type, width and contents as they were.
    Image dst(3, 2, PIXEL_GRAY, caller, false);
    // Both streams are captured around both calls. The call without an error pointer must be just
    // as silent.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::string error;
    EXPECT_EQ(loadImage(name.c_str(), &dst, PIXEL_FLOAT, &error), nullptr) << name;
    EXPECT_EQ(error, reason) << name;
    EXPECT_EQ(loadImage(name.c_str()), nullptr) << name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    EXPECT_EQ(dst.data, caller);
    EXPECT_EQ(dst.type, PIXEL_GRAY);
    EXPECT_EQ(dst.width, 3);
    EXPECT_EQ(Bytes(caller, caller + 6), (Bytes{1, 2, 3, 4, 5, 6})) << name;
  }
  EXPECT_EQ(loadImage(nullptr), nullptr);
  std::remove(sparse.c_str());
  std::remove(fifo.c_str());
}

// Files with a fault the codec recovers from without loss are read, silently, as the intact
// file would be.
TEST(ImageFileTest, FaultsTheCodecRecoversFromAreAccepted) {
  const Bytes png = readBytes(kFixture);
  std::vector<uint8_t> jpg;
  cv::imencode(".jpg", cv::imread(kFixture, cv::IMREAD_COLOR), jpg);
  const std::string intactJpg = scratch("intact.jpg");
  writeBytes(intactJpg, jpg);
  // A text chunk with a wrong CRC after the header.
  Bytes text = {0, 0, 0, 5, 't', 'E', 'X', 't', 'a', 0, 'b', 'c', 'd', 1, 2, 3, 4};
  Bytes badText = png;
  // Offset 33 is just after the signature and IHDR, the first place another chunk may go.
  badText.insert(badText.begin() + 33, text.begin(), text.end());
  struct Case {
    const char* file;
    Bytes content;
    std::string same;  // the intact file it must read as
  };
  // A gamma chunk too short to hold its value, its CRC right: the codec warns on stderr.
  Bytes gamma = {0, 0, 0, 2, 'g', 'A', 'M', 'A', 0, 0, 0, 0, 0, 0};
  // The CRC covers the type and the two data bytes, 6 bytes from gamma[4], and is stored at
  // gamma[10].
  const uint32_t gammaCrc = static_cast<uint32_t>(crc32(0, &gamma[4], 6));
  for (int k = 0; k < 4; ++k) gamma[10 + k] = static_cast<uint8_t>(gammaCrc >> (24 - 8 * k));
  Bytes oddGamma = png;
  oddGamma.insert(oddGamma.begin() + 33, gamma.begin(), gamma.end());
  const Case cases[] = {
      {"bad_text_crc.png", badText, kFixture},
      {"odd_gamma.png", oddGamma, kFixture},
      {"no_end_marker.jpg", Bytes(jpg.begin(), jpg.end() - 2), intactJpg},
  };
  for (const Case& c : cases) {
    const std::string name = scratch(c.file);
    writeBytes(name, c.content);
    Image img, intact;
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_NE(loadImage(name.c_str(), &img, PIXEL_UNKNOWN, &error), nullptr) << c.file;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.file;
    EXPECT_EQ(error, "") << c.file;
    ASSERT_NE(loadImage(c.same.c_str(), &intact), nullptr);
    EXPECT_EQ(pixels(img), pixels(intact)) << c.file;
  }
}

// Loading leaves the process's standard error alone: lines other threads write meanwhile all
// arrive.
TEST(ImageFileTest, OtherThreadsKeepTheirStandardError) {
  const std::string bad = scratch("bad.png");
  writeBytes(bad, PngWriter::encode(2, 2, 0, {0, 10, 20}));
  testing::internal::CaptureStderr();
  // The loader alternates a refused file and a good one, so both the refusal path and the decode
  // path overlap the writes below.
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) {
      loadImage(bad.c_str());
      Image img;
      loadImage(kFixture.c_str(), &img);
    }
  });
  for (int i = 0; i < 200; ++i) {
    fputs("line\n", stderr);
    std::this_thread::yield();
  }
  loader.join();
  const std::string err = testing::internal::GetCapturedStderr();
  // Exactly 200 newlines means loading neither printed anything nor took stderr away from this
  // thread.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 200);
}

// Rows of any width are written: the encoders pad them where their format needs it.
TEST(ImageFileTest, AnyWidthIsSaved) {
  // Rows are 1914, 1923, 3 and 9 bytes long, none a multiple of 4, so BMP must pad every row.
  for (int width : {638, 641, 1, 3}) {
    Image img(width, 3, PIXEL_RGB, true);
    // Only row 1 varies; with widths over 256, x%256 repeats, which the lossless formats must
    // still keep byte for byte.
    for (int x = 0; x < width; ++x) img.setPixel3(x, 1, x % 256, 7, 255 - x % 256);
    for (const char* ext : {"png", "bmp", "jpg"}) {
      const std::string name = scratch(std::to_string(width) + "." + ext);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(saveImage(name.c_str(), &img)) << name;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      Image back;
      ASSERT_NE(loadImage(name.c_str(), &back), nullptr) << name;
      EXPECT_EQ(back.width, width);
      // JPEG is lossy, so only its width is checked.
      if (std::string(ext) != "jpg") {
        EXPECT_EQ(pixels(back), pixels(img)) << name;
      }
    }
  }
}

TEST(ImageFileTest, SaveNameRulesAndSilentFailures) {
  Image img(8, 2, PIXEL_RGB, true);
  struct Case {
    const char* file;
    bool saved;
  };
  // Only all-lowercase or all-uppercase extensions pass. "outpng" has no dot four characters from
  // the end, and for "out.pngx" the last three characters are "ngx".
  const Case cases[] = {{"OUT.PNG", true},  {"a.jpg", true},     {"a.JPG", true},
                        {"b.bmp", true},    {"B.BMP", true},     {"c.png", true},
                        {"out.Png", false}, {"out.jpeg", false}, {"out.gif", false},
                        {"out.tif", false}, {"outpng", false},   {"out.pngx", false}};
  for (const Case& c : cases) {
    const std::string name = scratch(c.file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(saveImage(name.c_str(), &img), c.saved) << c.file;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.file;
    EXPECT_EQ(exists(name), c.saved) << c.file;
    if (c.saved) {
      Image back;
      ASSERT_NE(loadImage(name.c_str(), &back), nullptr) << c.file;
      EXPECT_EQ(back.width, 8);
    }
  }

  Image flt(8, 2, PIXEL_FLOAT, true);
  Image empty;
  const std::string name = scratch("x.png");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(saveImage(name.c_str(), &flt));
  EXPECT_FALSE(saveImage(name.c_str(), &empty));
  EXPECT_FALSE(saveImage(name.c_str(), nullptr));
  EXPECT_FALSE(saveImage(nullptr, &img));
  // Unwritable places: a missing directory, a directory in the way, a read-only file system.
  EXPECT_FALSE(saveImage("/nonexistent-vistrel-dir/out.png", &img));
  const std::string dirInTheWay = scratch("dir.png");
  mkdir(dirInTheWay.c_str(), 0755);
  EXPECT_FALSE(saveImage(dirInTheWay.c_str(), &img));
  // No file may be created under /proc, so fopen fails there.
  EXPECT_FALSE(saveImage("/proc/vistrel.png", &img));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Every call above fails before fopen for this name, so x.png never appears.
  EXPECT_FALSE(exists(name));
  // The reasons, for callers that name them.
  const struct {
    std::string name;
    const Image* image;
    std::string reason;
  } reasons[] = {
      {"/nonexistent-vistrel-dir/out.png", &img, "No such file or directory"},
      {dirInTheWay, &img, "Is a directory"},
      {scratch("out.gif"), &img, "the name must end in .png, .jpg or .bmp (or .PNG, .JPG, .BMP)"},
      {name, &flt, "not a PIXEL_RGB image"},
  };
  for (const auto& r : reasons) {
    std::string error;
    EXPECT_FALSE(saveImage(r.name.c_str(), r.image, &error)) << r.name;
    EXPECT_EQ(error, r.reason) << r.name;
  }
}

TEST(ImageFileTest, FindEncoderNames) {
  struct Case {
    const char* name;
    const char* extension;  // null: no encoder
    const char* mime;
  };
  // ".jpg" passes because the dot may be the first character. "dir.x/B.JPG" shows that only the
  // last four characters matter. "png" is shorter than four and "apng" lacks the dot.
  const Case cases[] = {
      {"a.png", ".png", "image/png"}, {"A.PNG", ".png", "image/png"},
      {".jpg", ".jpg", "image/jpeg"}, {"dir.x/B.JPG", ".jpg", "image/jpeg"},
      {"c.bmp", ".bmp", "image/bmp"}, {"C.BMP", ".bmp", "image/bmp"},
      {"a.Png", nullptr, nullptr},    {"a.jpeg", nullptr, nullptr},
      {"a.gif", nullptr, nullptr},    {"png", nullptr, nullptr},
      {"apng", nullptr, nullptr},     {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    ImageEncoder enc;
    EXPECT_EQ(findEncoder(c.name, &enc), c.extension != nullptr) << c.name;
    if (c.extension != nullptr) {
      EXPECT_STREQ(enc.extension, c.extension) << c.name;
      EXPECT_STREQ(enc.mimeType, c.mime) << c.name;
    }
  }
  ImageEncoder enc;
  // Either null argument returns false before anything is read or written.
  EXPECT_FALSE(findEncoder(nullptr, &enc));
  EXPECT_FALSE(findEncoder("a.png", nullptr));
}

}  // namespace
}  // namespace PXT
