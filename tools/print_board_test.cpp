// vistrel-calibrate --print-board as a user runs it: the board it writes is found by the same
// detector the calibration uses, at its true size, and bad requests are named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "rtm/test_support.h"
#include "tests/tool_run.h"

using testing::HasSubstr;

namespace {

using tool_test::readAll;
using tool_test::runTool;

// True when the file can be opened for reading.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The four octets at `at` read most significant first, the order PNG stores integers in.
uint32_t big32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
}

// Both cases run the tool as a separate process and examine the file it writes, so the whole
// command line path is exercised.
TEST(PrintBoardTest, PngIsFoundAtTrueSize) {
  const struct {
    int cols, rows;
    double square;
  } cases[] = {{9, 6, 0.025}, {4, 3, 0.04}};
  for (const auto& c : cases) {
    rtmtest::TempDir dir;
    const std::string file = dir.file("board.png");
    const std::string size = std::to_string(c.cols) + "x" + std::to_string(c.rows);
    SCOPED_TRACE(size);
    const auto run =
        runTool(VISTREL_CALIBRATE, dir.path() + "/",
                "--print-board " + size + " --square " + std::to_string(c.square) + " " + file);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("print it at 100 %"));
    // 300 dpi recorded right after the header, in pixels per metre.
    const std::string bytes = readAll(file);
    // The pHYs chunk ends at octet 54: 33 octets of signature and header, then 4 length, 4 type, 9
    // data and 4 CRC.
    ASSERT_GT(bytes.size(), 54u);
    EXPECT_EQ(big32(bytes, 33), 9u);
    EXPECT_EQ(bytes.substr(37, 4), "pHYs");
    // 11811 is lround(300 / 0.0254); octets 41 and 45 hold x and y, and octet 49 is the unit (1,
    // metre).
    EXPECT_EQ(big32(bytes, 41), 11811u);
    EXPECT_EQ(big32(bytes, 45), 11811u);
    EXPECT_EQ(bytes[49], 1);

    const cv::Mat page = cv::imread(file, cv::IMREAD_GRAYSCALE);
    const double px = 300 / 0.0254;  // pixels per metre
    // 0.03 is the two 15 mm margins; the size must match the writer's rounding exactly.
    EXPECT_EQ(page.cols, std::lround(((c.cols + 1) * c.square + 0.03) * px));
    EXPECT_EQ(page.rows, std::lround(((c.rows + 1) * c.square + 0.03) * px));
    // Found on a quarter-size copy, refined on the page itself.
    cv::Mat small;
    // The board is found on a quarter-size copy and its corners are refined on the full page.
    cv::resize(page, small, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    std::vector<cv::Point2f> corners;
    ASSERT_TRUE(cv::findChessboardCorners(small, cv::Size(c.cols, c.rows), corners));
    // Maps a quarter-size coordinate to full size with pixel centres kept aligned: 10 becomes
    // (10.5 * 4) - 0.5 = 41.5.
    for (auto& p : corners) p = (p + cv::Point2f(0.5f, 0.5f)) * 4.0f - cv::Point2f(0.5f, 0.5f);
    cv::cornerSubPix(page, corners, cv::Size(15, 15), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 0.01));
    // The span of the corners is (corners - 1) squares, to within a pixel (0.085 mm).
    const double across = cv::norm(corners[c.cols - 1] - corners[0]);
    const double down = cv::norm(corners[(c.rows - 1) * c.cols] - corners[0]);
    EXPECT_NEAR(across, (c.cols - 1) * c.square * px, 1.0);
    EXPECT_NEAR(down, (c.rows - 1) * c.square * px, 1.0);
  }
}

TEST(PrintBoardTest, PdfPageIsTheBoardsSize) {
  rtmtest::TempDir dir;
  // An upper-case extension checks that the format is chosen regardless of case.
  const std::string file = dir.file("board.PDF");
  const auto run =
      runTool(VISTREL_CALIBRATE, dir.path() + "/", "--print-board 9x6 --square 0.025 " + file);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string pdf = readAll(file);
  EXPECT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u);
  EXPECT_THAT(pdf, testing::EndsWith("%%EOF\n"));
  // 280 x 205 mm in points.
  EXPECT_THAT(pdf, HasSubstr("/MediaBox [0 0 793.701 581.102]"));
  // 10 x 7 squares, half of them black, each 25 mm (70.866 pt) wide.
  int squares = 0;
  for (size_t at = 0; (at = pdf.find(" 70.866 70.866 re f\n", at)) != std::string::npos; ++at)
    ++squares;
  // 10 x 7 = 70 squares, of which every other one, 35, is drawn.
  EXPECT_EQ(squares, 35);
  // Every object is where the cross-reference table says.
  const size_t xref = pdf.find("xref\n0 6\n");
  ASSERT_NE(xref, std::string::npos);
  for (int i = 1; i <= 5; ++i) {
    // "xref\n0 6\n" is 9 octets and each entry 20, so entry i starts at xref + 9 + 20 * i; entry
    // 0, the free head, is skipped.
    const size_t offset = std::stoul(pdf.substr(xref + 9 + 20 * i, 10));
    const std::string object = std::to_string(i) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(offset, object.size(), object), 0) << i;
  }
  EXPECT_THAT(pdf, HasSubstr("startxref\n" + std::to_string(xref) + "\n"));
}

// Every case exits with 2, names the problem on standard error, and leaves no board.png, including
// the cases whose options are valid but whose output path is not.
TEST(PrintBoardTest, BadRequestsAreNamed) {
  rtmtest::TempDir dir;
  const std::string png = dir.file("board.png");
  const struct {
    std::string args;
    std::string error;
  } cases[] = {
      {"--print-board 1x6 --square 0.025 " + png,
       "the board refused: COLS 1 (must be from 2 to 100 inner corners)"},
      {"--print-board 9x101 --square 0.002 " + png,
       "the board refused: ROWS 101 (must be from 2 to 100 inner corners)"},
      {"--print-board 9x6x --square 0.025 " + png,
       "--print-board needs COLSxROWS inner corners, e.g. 9x6, not '9x6x'"},
      {"--print-board 9x6 --square 25mm " + png,
       "--square needs a length in metres, e.g. 0.025, not '25mm'"},
      {"--print-board 9x6 --square 0 " + png, "the board refused: square 0 m (must be above 0)"},
      {"--print-board 9x6 --square nan " + png,
       "the board refused: square nan m (must be above 0)"},
      {"--print-board 9x6 --square 0.0005 " + png,
       "the board refused: square 0.0005 m (must be at least 1 mm)"},
      {"--print-board 9x6 --square 0.2 " + png,
       "the board refused: a page of 2030.0 mm x 1430.0 mm (the board with its margin must fit on "
       "A0, 1189 mm)"},
      {"--print-board 9x6 --square 0.025 " + dir.file("board.jpg"),
       "the board is written as FILE.png or FILE.pdf, not '" + dir.file("board.jpg") + "'"},
      {"--print-board 9x6 --square 0.025 " + dir.file("no/board.png"),
       "cannot write " + dir.file("no/board.png") + " (No such file or directory)"},
      {"--print-board 9x6 --square 0.025", "give the FILE.png or FILE.pdf to write"},
      {"--print-board 9x6 " + png, "--square METRES is required"},
      {"--print-board 9x6 --square 0.025 --board 9x6 " + png,
       "unknown option --board with --print-board"},
      {"--print-board 9x6 --square 0.025 " + png + " " + png, "give one FILE.png or FILE.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = runTool(VISTREL_CALIBRATE, dir.path() + "/", c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("vistrel-calibrate: " + c.error + "\n"));
    // Checked after each case, so an earlier case that wrote board.png would also fail every later
    // one.
    EXPECT_FALSE(exists(png));
  }
}

}  // namespace
