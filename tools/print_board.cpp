/*
 * Writes a printable calibration chessboard at true size. writeBoard validates the options,
 * chooses the format from the extension regardless of case, and calls writePng or writePdf. Both
 * place square edges at margin + k * square from the page size that boardPageSize gives, make
 * square (r, c) black when r + c is even so that the top-left square is black, and put a label in
 * the bottom margin. The PNG is drawn with OpenCV at 300 dpi and gets a pHYs chunk spliced in
 * after its header; the PDF is assembled by hand as five objects with a cross-reference table.
 * printBoardCommand parses the command line and returns 2 for any error.
 */
#include "tools/print_board.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

namespace tools {

namespace {

// Pixels per inch of the PNG; together with kInch (metres per inch) it gives 300 / 0.0254, about
// 11811.02 pixels per metre.
constexpr double kDpi = 300.0;
constexpr double kInch = 0.0254;
constexpr double kMargin = 0.015;   // white around the board, metres: the detector needs it
constexpr double kMaxSide = 1.189;  // the page may be as large as A0
// Bound on both cols and rows; validate's messages quote this same limit as 100.
constexpr int kMaxCorners = 100;

const char* const kUsage =
    "usage: vistrel-calibrate --print-board COLSxROWS --square METRES FILE.png|FILE.pdf\n"
    "  writes a chessboard of (COLS + 1) x (ROWS + 1) squares, COLSxROWS inner corners as\n"
    "  --board counts them, each square METRES wide: a 300 dpi PNG or a PDF page of the board's\n"
    "  size; print it at 100 % (no fit to page) and measure a square before calibrating\n";

// error may be null; the result is always false, so callers can write `return fail(...)`.
bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strictly longer than the tail, so a name that is only ".png" has no extension here.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One decimal place: 0.025 gives "25.0 mm".
std::string millimetres(double metres) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f mm", metres * 1000.0);
  return text;
}

std::string label(const BoardOptions& o) {
  return std::to_string(o.cols) + "x" + std::to_string(o.rows) + " inner corners, squares of " +
         millimetres(o.square) + " - print at 100 %";
}

// Square edges along one side, in device units from the page's edge: each edge is rounded on
// its own, so that the board as a whole keeps its true size.
std::vector<long> edges(int squares, double square, double margin, double unitsPerMetre) {
  std::vector<long> e;
  // One more edge than squares. Example at 300 dpi with a 15 mm margin and 25 mm squares: k = 0
  // gives lround(177.17) = 177, k = 1 gives lround(472.44) = 472 and k = 10 gives lround(3129.92)
  // = 3130, so single squares are 295 or 296 pixels wide while the board still spans its exact
  // size.
  for (int k = 0; k <= squares; ++k)
    e.push_back(std::lround((margin + k * square) * unitsPerMetre));
  return e;
}

// On any failure the partial file is removed, so nothing is left at `path`; errno is read before
// remove can change it, and close is checked because buffered data reaches the file only then.
bool writeFile(const std::string& path, const std::string& bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    const std::string reason = std::strerror(errno);
    std::remove(path.c_str());
    return fail(error, "cannot write " + path + " (" + reason + ")");
  }
  return true;
}

// Most significant octet first, the order PNG uses for chunk lengths, values and CRCs.
void put32(std::string& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The PNG with a pHYs chunk after IHDR: the resolution, so that printing programs print it at
// its true size.
bool writePng(const BoardOptions& o, const std::string& path, std::string* error) {
  // The page size in metres is rounded to whole pixels; for a 9x6 board of 25 mm squares, 0.28 x
  // 0.205 m becomes 3307 x 2421 pixels.
  const double perMetre = kDpi / kInch;
  double width = 0, height = 0;
  boardPageSize(o, &width, &height);
  const int w = static_cast<int>(std::lround(width * perMetre));
  const int h = static_cast<int>(std::lround(height * perMetre));
  // An 8-bit grey page, white throughout before the squares are filled.
  cv::Mat page(h, w, CV_8UC1, cv::Scalar(255));
  const std::vector<long> xs = edges(o.cols + 1, o.square, kMargin, perMetre);
  const std::vector<long> ys = edges(o.rows + 1, o.square, kMargin, perMetre);
  // Each square covers the half-open pixel ranges between its edges, so neighbouring squares never
  // share a pixel.
  for (int r = 0; r <= o.rows; ++r)
    for (int c = 0; c <= o.cols; ++c)
      if ((r + c) % 2 == 0)
        page(cv::Range(static_cast<int>(ys[r]), static_cast<int>(ys[r + 1])),
             cv::Range(static_cast<int>(xs[c]), static_cast<int>(xs[c + 1])))
            .setTo(0);
  // The label: letters 2.5 mm high in the bottom margin, smaller where the page is narrow.
  const std::string text = label(o);
  double scale = 0.0025 * perMetre / 22.0;
  int baseline = 0;
  // The room for the label is the page width less xs[0], the left margin in pixels, on each side.
  const int room = w - 2 * static_cast<int>(xs[0]);
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 2, &baseline);
  // When the text at that scale is wider than the room, the scale shrinks in proportion to fit;
  // the stroke thickness stays 2.
  if (size.width > room) scale *= static_cast<double>(room) / size.width;
  // The baseline sits 5 mm above the bottom edge, inside the bottom margin, starting at the
  // board's left edge.
  cv::putText(page, text,
              cv::Point(static_cast<int>(xs[0]), h - static_cast<int>(0.005 * perMetre)),
              cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0), 2, cv::LINE_AA);
  std::vector<uchar> png;
  // A false return and an exception from imencode both leave png empty, which the size check below
  // turns into an error.
  try {
    if (!cv::imencode(".png", page, png)) png.clear();
  } catch (...) {
    png.clear();
  }
  // 33 octets are the 8-octet signature and the whole IHDR chunk; anything shorter has no header
  // to splice the new chunk after.
  if (png.size() < 33) return fail(error, "cannot encode the PNG");
  std::string chunk;
  // 11811 pixels per metre on both axes; the unit octet 1 declares metres.
  const uint32_t ppm = static_cast<uint32_t>(std::lround(perMetre));
  std::string body = "pHYs";
  put32(body, ppm);
  put32(body, ppm);
  body.push_back(1);  // unit: metre
  // The length field counts only the 9 data octets (two 4-octet values and the unit). The CRC
  // covers the type and the data, which is why body begins with "pHYs".
  put32(chunk, 9);
  chunk += body;
  put32(chunk, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
  // Signature (8) and IHDR (4 + 4 + 13 + 4) come first.
  std::string bytes(png.begin(), png.begin() + 33);
  bytes += chunk;
  bytes.append(png.begin() + 33, png.end());
  return writeFile(path, bytes, error);
}

// One page whose size is the board's with its margin, in points; the squares are filled
// rectangles at their exact places.
bool writePdf(const BoardOptions& o, const std::string& path, std::string* error) {
  // 72 points per inch, about 2834.65 points per metre.
  const double perMetre = 72.0 / kInch;
  double width = 0, height = 0;
  boardPageSize(o, &width, &height);
  std::ostringstream content;
  content.setf(std::ios::fixed);
  content.precision(3);
  // "0 g" sets the fill colour to black for every rectangle that follows.
  content << "0 g\n";
  for (int r = 0; r <= o.rows; ++r)
    for (int c = 0; c <= o.cols; ++c)
      if ((r + c) % 2 == 0) {
        // PDF's y axis points up: row 0 at the top.
        const double x = (kMargin + c * o.square) * perMetre;
        // The rectangle's lower edge measured from the page bottom: for 25 mm squares on a 205 mm
        // page, row 0 gives 0.205 - 0.015 - 0.025 = 0.165 m, that is 467.717 pt.
        const double y = (height - kMargin - (r + 1) * o.square) * perMetre;
        content << x << " " << y << " " << o.square * perMetre << " " << o.square * perMetre
                << " re f\n";
      }
  // Helvetica's letters average about half the font size in width.
  const std::string text = label(o);
  const double room = (width - 2 * kMargin) * perMetre;
  // At most 7 pt, and smaller when text.size() * 0.5 * fontSize would exceed the room between the
  // margins.
  const double fontSize = std::min(7.0, room / (0.5 * text.size()));
  content << "BT /F1 " << fontSize << " Tf " << kMargin * perMetre << " " << 0.005 * perMetre
          << " Td (" << text << ") Tj ET\n";
  const std::string stream = content.str();

  std::ostringstream page;
  page.setf(std::ios::fixed);
  page.precision(3);
  page << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << width * perMetre << " "
       << height * perMetre << "] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>";
  // Object numbers follow array order (catalog 1, pages 2, page 3, font 4, contents 5); the "N 0
  // R" references in these texts depend on that order.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      page.str(),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // Each offset is recorded before its object is appended, so it is the object's octet offset from
  // the file start, as the cross-reference table needs.
  for (size_t i = 0; i < 5; ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Entry 0 is the head of the free list. Every entry is exactly 20 octets (10 digits, space, 5
  // digits, space, 'n', space, newline), so line[24] has room for it.
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    snprintf(line, sizeof(line), "%010zu 00000 n \n", off);
    pdf += line;
  }
  // startxref gives the octet offset at which "xref" begins.
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return writeFile(path, pdf, error);
}

}  // namespace

// Checks run in the order cols, rows, square, page size, and only the first failure is reported. A
// NaN square fails isfinite and is printed by %g as "nan". Example: 9x6 with 0.2 m squares gives a
// 2.03 x 1.43 m page, larger than kMaxSide, so it is refused.
std::string BoardOptions::validate() const {
  if (cols < 2 || cols > kMaxCorners)
    return "COLS " + std::to_string(cols) + " (must be from 2 to 100 inner corners)";
  if (rows < 2 || rows > kMaxCorners)
    return "ROWS " + std::to_string(rows) + " (must be from 2 to 100 inner corners)";
  char text[32];
  snprintf(text, sizeof(text), "%g", square);
  if (!std::isfinite(square) || square <= 0)
    return "square " + std::string(text) + " m (must be above 0)";
  // Smaller squares come out as a dozen pixels at 300 dpi and blur in print.
  if (square < 0.001) return "square " + std::string(text) + " m (must be at least 1 mm)";
  double width = 0, height = 0;
  boardPageSize(*this, &width, &height);
  if (std::max(width, height) > kMaxSide)
    return "a page of " + millimetres(width) + " x " + millimetres(height) +
           " (the board with its margin must fit on A0, 1189 mm)";
  return "";
}

// cols + 1 squares and a 15 mm margin on each side: 9x6 with 25 mm squares gives 0.28 x 0.205 m.
void boardPageSize(const BoardOptions& o, double* width, double* height) {
  *width = (o.cols + 1) * o.square + 2 * kMargin;
  *height = (o.rows + 1) * o.square + 2 * kMargin;
}

// The extension is matched on a lower-case copy, so "board.PDF" works, while the file is written
// under the path as given.
bool writeBoard(const BoardOptions& options, const std::string& path, std::string* error) {
  const std::string bad = options.validate();
  if (!bad.empty()) return fail(error, "the board refused: " + bad);
  const std::string ext = lower(path);
  if (endsWith(ext, ".png")) return writePng(options, path, error);
  if (endsWith(ext, ".pdf")) return writePdf(options, path, error);
  return fail(error, "the board is written as FILE.png or FILE.pdf, not '" + path + "'");
}

// Options and the file may come in any order after argv[0]; every error returns 2 after one
// message line followed by the usage text.
int printBoardCommand(int argc, char** argv) {
  auto usage = [](const std::string& message) {
    fprintf(stderr, "vistrel-calibrate: %s\n%s", message.c_str(), kUsage);
    return 2;
  };
  BoardOptions o;
  std::string file;
  bool haveBoard = false, haveSquare = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--print-board" || a == "--square") {
      if (i + 1 >= argc) return usage("option " + a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--print-board") {
        char tail = 0;
        // The trailing %c makes sscanf return 3 when anything follows the second number, so "9x6x"
        // is refused and only an exact COLSxROWS returns 2; ranges are left to validate.
        if (sscanf(v.c_str(), "%dx%d%c", &o.cols, &o.rows, &tail) != 2)
          return usage("--print-board needs COLSxROWS inner corners, e.g. 9x6, not '" + v + "'");
        haveBoard = true;
      } else {
        char* end = nullptr;
        // strtod also accepts forms such as "nan" or "inf", which validate refuses; requiring end
        // to reach the terminator refuses "25mm".
        o.square = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0')
          return usage("--square needs a length in metres, e.g. 0.025, not '" + v + "'");
        haveSquare = true;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a + " with --print-board");
    } else if (file.empty()) {
      file = a;
    } else {
      return usage("give one FILE.png or FILE.pdf");
    }
  }
  if (!haveBoard) return usage("--print-board COLSxROWS is required");
  if (!haveSquare) return usage("--square METRES is required");
  if (file.empty()) return usage("give the FILE.png or FILE.pdf to write");
  std::string error;
  if (!writeBoard(o, file, &error)) {
    fprintf(stderr, "vistrel-calibrate: %s\n", error.c_str());
    return 2;
  }
  // The page size is recomputed for the report only; the write has already succeeded at this
  // point.
  double width = 0, height = 0;
  boardPageSize(o, &width, &height);
  printf(
      "wrote %s: %dx%d squares of %s (%dx%d inner corners), page %s x %s; print it at 100 %% "
      "and check that a square measures %s\n",
      file.c_str(), o.cols + 1, o.rows + 1, millimetres(o.square).c_str(), o.cols, o.rows,
      millimetres(width).c_str(), millimetres(height).c_str(), millimetres(o.square).c_str());
  return 0;
}

}  // namespace tools
