// vistrel-calibrate: calibrates a stereo camera from chessboard pairs and writes the rectified
// rig the recogniser needs, plus the raw calibration and rectification for stereo-camera, into
// a configuration file (see stereo/stereo_rig.h for the sections). Other sections
// of an existing file (object models) are kept.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/program_info.h"
#include "image/image_file.h"
#include "stereo/frame_list.h"
#include "stereo/frame_source.h"
#include "stereo/stereo_rig.h"
#include "tools/config_edit.h"
#include "tools/image_input.h"
#include "tools/print_board.h"

namespace {

const char* kUsage =
    "usage: vistrel-calibrate --board COLSxROWS --square METRES --out RIG.cfg LIST\n"
    "       vistrel-calibrate --board COLSxROWS --square METRES --out RIG.cfg --grab SOURCE\n"
    "                         [--count N] [--every SECONDS] LIST\n"
    "  LIST: one chessboard pair per line, 'LEFT RIGHT' (image files; '#' lines and blank lines\n"
    "        skipped; relative names are taken from the working directory, else beside LIST;\n"
    "        a path with blanks in double quotes, or the two paths separated by a tab)\n"
    "  --board COLSxROWS  inner corners of the chessboard, e.g. 9x6\n"
    "  --square METRES    side of one square; every length of the calibration is in this unit\n"
    "  --out RIG.cfg      configuration file to write; its other sections are kept\n"
    "  --grab SOURCE      grab the pairs first: a video device delivering side-by-side frames\n"
    "                     (0, /dev/video0), two devices LEFT,RIGHT, or a side-by-side video file\n"
    "                     (or two, LEFT,RIGHT); frames in which the board is found in both\n"
    "                     pictures are kept, written beside LIST as pair_NN_L.png and\n"
    "                     pair_NN_R.png, and LIST names them\n"
    "  --count N          pairs to grab (default 15)\n"
    "  --every SECONDS    at least this long between kept pairs, to move the board (default 2;\n"
    "                     a video's time is its frame rate's)\n"
    "  --help, --version\n"
    "       vistrel-calibrate --print-board COLSxROWS --square METRES FILE.png|FILE.pdf\n"
    "                         writes the board to print at true size (300 dpi PNG, or PDF)\n";

constexpr int kMinPairs = 5;
// Sides of a square --square accepts, in any unit.
constexpr double kMinSquare = 1e-6;
constexpr double kMaxSquare = 1e6;
// Stereo cameras have baselines from about a millimetre to about ten metres: a calibration
// whose baseline is outside these, read as metres, was given --square in another unit.
constexpr double kMinBaselineMetres = 0.001;
constexpr double kMaxBaselineMetres = 10.0;
// Two views whose board corners lie this close on average (pixels) are one view twice.
constexpr double kSameView = 2.0;
// Seconds without a board in the pictures after which the board size is explained.
constexpr double kBoardHintSeconds = 10.0;
constexpr int kGoodPairs = 10;
constexpr size_t kMaxPairs = 1000;
constexpr size_t kMaxListBytes = size_t{1} << 20;
constexpr size_t kMaxConfigBytes = size_t{1} << 20;
// k3 stays zero: with the dozen or so views of a calibration it fits noise, and its r^6 term
// can fold the picture's corners so that the rectification zooms into a corner.
constexpr int kCalibrationFlags = cv::CALIB_FIX_K3;
// Corners are searched on a copy at most this wide or high, then refined on the full frame.
constexpr int kDetectionSide = 1280;

struct Options {
  cv::Size board;
  double square = 0.0;
  std::string out, list;
  std::string grab;
  int count = 15;
  double every = 2.0;
};

struct Pair {
  std::string left, right;          // as resolved
  std::string leftName, rightName;  // as written in the list
  int line = 0;
};

std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

int usageError(const std::string& message) {
  fprintf(stderr, "vistrel-calibrate: %s\n", message.c_str());
  fputs(kUsage, stderr);
  return 2;
}

int inputError(const std::string& message) {
  fprintf(stderr, "vistrel-calibrate: %s\n", message.c_str());
  return 2;
}

int parseArguments(int argc, char** argv, Options& o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    }
    if (a == "--version") {
      printf("%s\n", versionLine("vistrel-calibrate").c_str());
      exit(0);
    }
    if (a == "--board" || a == "--square" || a == "--out" || a == "--grab" || a == "--count" ||
        a == "--every") {
      if (i + 1 >= argc) return usageError("option " + a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--board") {
        int cols = 0, rows = 0;
        char tail = 0;
        // The detector needs at least three inner corners each way.
        if (sscanf(v.c_str(), "%dx%d%c", &cols, &rows, &tail) != 2 || cols < 3 || rows < 3 ||
            cols > 100 || rows > 100) {
          return usageError("--board needs COLSxROWS inner corners (3 to 100 each), not '" + v +
                            "'");
        }
        o.board = cv::Size(cols, rows);
      } else if (a == "--square") {
        char* end = nullptr;
        o.square = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || !std::isfinite(o.square) || o.square <= 0) {
          return usageError("--square needs a positive length, not '" + v + "'");
        }
        // Every length of the calibration is in this unit; beyond these the calibration's
        // arithmetic (single-precision board points among it) loses the board altogether.
        if (o.square < kMinSquare || o.square > kMaxSquare) {
          return usageError("--square " + v +
                            " is no chessboard square's side in any unit a calibration works "
                            "in (" +
                            number(kMinSquare) + " to " + number(kMaxSquare) +
                            "); give it in metres, e.g. 0.025 for 25 mm");
        }
      } else if (a == "--count") {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (end == v.c_str() || *end != '\0' || n < kMinPairs || n > 1000) {
          return usageError("--count needs a number of pairs from " + std::to_string(kMinPairs) +
                            " to 1000, not '" + v + "'");
        }
        o.count = static_cast<int>(n);
      } else if (a == "--every") {
        char* end = nullptr;
        o.every = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || !std::isfinite(o.every) || o.every < 0 ||
            o.every > 3600) {
          return usageError("--every needs seconds from 0 to 3600, not '" + v + "'");
        }
      } else if (a == "--grab") {
        o.grab = v;
      } else {
        o.out = v;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (o.board.width == 0) return usageError("--board COLSxROWS is required");
  if (o.square == 0) return usageError("--square METRES is required");
  if (o.out.empty()) return usageError("--out RIG.cfg is required");
  if (positional.size() != 1) return usageError("give one LIST of image pairs");
  o.list = positional[0];
  return 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string resolve(const std::string& listDir, const std::string& name) {
  if (name.empty() || name[0] == '/' || exists(name)) return name;
  return listDir + "/" + name;
}

bool readList(const std::string& path, std::vector<Pair>& pairs, std::string& error) {
  std::string text;
  if (!tools::readTextFile(path, kMaxListBytes, text, error)) return false;
  if (text.find('\0') != std::string::npos) {
    error = path + ": not a text file";
    return false;
  }
  const std::string dir = tools::directoryOf(path);
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::vector<std::string> fields;
  while (std::getline(in, line)) {
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (!framelist::splitLine(line, fields)) {
      error = where + "a quote is not closed";
      return false;
    }
    if (fields.size() != 2) {
      error = where +
              "a line holds 'LEFT RIGHT' (two image files; quote paths with blanks, or separate "
              "them by a tab)";
      return false;
    }
    if (pairs.size() >= kMaxPairs) {
      error = path + ": more than " + std::to_string(kMaxPairs) + " pairs";
      return false;
    }
    Pair p;
    p.leftName = fields[0];
    p.rightName = fields[1];
    p.left = resolve(dir, p.leftName);
    p.right = resolve(dir, p.rightName);
    p.line = number;
    pairs.push_back(p);
  }
  if (pairs.empty()) {
    error = path + ": no image pairs";
    return false;
  }
  return true;
}

// Chessboard corners, found on a copy of bounded size and refined on the full image.
bool findBoard(const cv::Mat& grey, cv::Size board, std::vector<cv::Point2f>& corners) {
  corners.clear();
  const int side = std::max(grey.cols, grey.rows);
  const double scale = side > kDetectionSide ? static_cast<double>(kDetectionSide) / side : 1.0;
  cv::Mat search = grey;
  if (scale < 1.0) cv::resize(grey, search, cv::Size(), scale, scale, cv::INTER_AREA);
  const int flags =
      cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK;
  try {
    if (!cv::findChessboardCorners(search, board, corners, flags)) return false;
  } catch (const cv::Exception&) {
    corners.clear();
    return false;
  }
  if (scale < 1.0) {
    for (cv::Point2f& c : corners) {
      c.x = static_cast<float>((c.x + 0.5) / scale - 0.5);
      c.y = static_cast<float>((c.y + 0.5) / scale - 0.5);
    }
  }
  // The refinement window stays inside one square: at most 40 % of the corner spacing.
  double spacing = 1e9;
  for (int r = 0; r < board.height; ++r) {
    for (int c = 0; c < board.width; ++c) {
      const cv::Point2f& p = corners[r * board.width + c];
      if (c + 1 < board.width)
        spacing = std::min(spacing, cv::norm(corners[r * board.width + c + 1] - p));
      if (r + 1 < board.height) {
        spacing = std::min(spacing, cv::norm(corners[(r + 1) * board.width + c] - p));
      }
    }
  }
  const int half = std::max(2, std::min(11, static_cast<int>(spacing * 0.4)));
  try {
    cv::cornerSubPix(grey, corners, cv::Size(half, half), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 0.001));
  } catch (const cv::Exception&) {
    corners.clear();
    return false;
  }
  return true;
}

// The detector may start a board at either end; the right view must list its corners in the
// order of the left view, or the pair would tie the wrong points together.
void matchOrder(const std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right) {
  const cv::Point2f l = left.back() - left.front();
  const cv::Point2f r = right.back() - right.front();
  if (l.dot(r) < 0) std::reverse(right.begin(), right.end());
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

// A device is a number or a path under /dev (present or not: it may be plugged in later);
// anything else is a video file.
bool isDevice(const std::string& name) {
  if (name.rfind("/dev/", 0) == 0) return true;
  return !name.empty() && name.size() < 4 &&
         name.find_first_not_of("0123456789") == std::string::npos;
}

cv::Mat grey(const PXT::Image& image) {
  const cv::Mat bgr(image.height, image.width, CV_8UC3, image.data,
                    static_cast<size_t>(image.rowBytes));
  cv::Mat out;
  cv::cvtColor(bgr, out, cv::COLOR_BGR2GRAY);
  return out;
}

// Grabs the chessboard pairs of a live camera or a video into the directory of LIST and writes
// LIST. Returns 0, or the exit status of an error.
int grabPairs(const Options& o) {
  const std::vector<std::string> items = commaList(o.grab);
  if (items.empty() || items.size() > 2) {
    return inputError("--grab takes one side-by-side source or two, LEFT,RIGHT");
  }
  const bool devices = isDevice(items[0]);
  if (items.size() == 2 && isDevice(items[1]) != devices) {
    return inputError("--grab takes two devices or two video files, not one of each");
  }
  std::unique_ptr<stereocam::FrameSource> source;
  if (devices) {
    auto d = std::make_unique<stereocam::DeviceSource>(items, cv::Size());
    d->report = [](const std::string& line) {
      printf("%s\n", line.c_str());
      fflush(stdout);
    };
    source = std::move(d);
  } else {
    source = std::make_unique<stereocam::VideoFileSource>(items);
  }
  std::string error;
  if (!source->open(error)) return inputError(error);

  const std::string dir = tools::directoryOf(o.list);
  // The source's name goes into a comment line only.
  std::string from = o.grab;
  for (char& c : from) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  std::string list = "# chessboard pairs grabbed from " + from + "\n";
  printf(
      "grabbing %d pairs from %s: show the board to both cameras, tilted and at different "
      "places\n",
      o.count, source->describe().c_str());
  fflush(stdout);
  // Time runs on the clock for a device and on the frames' rate for a video, so that a recorded
  // session is grabbed as it was filmed.
  const auto* video = dynamic_cast<const stereocam::VideoFileSource*>(source.get());
  const double fps = video != nullptr ? video->framesPerSecond() : 0.0;
  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  double lastKept = -1e9, lastTry = -1e9;
  // Since when neither picture has shown the board (on the time of `t` below), and whether the
  // board size has been explained since.
  double noBoardSince = 0.0;
  bool hinted = false;
  Steady::time_point lastFrame = start;
  std::string lastWhy;
  int kept = 0;
  size_t frames = 0;
  bool ended = false;
  while (kept < o.count) {
    stereocam::StereoFrame frame;
    std::string why;
    const auto next = source->next(frame, why);
    const auto now = Steady::now();
    if (next == stereocam::FrameSource::Next::End) {
      ended = true;
      break;
    }
    if (next == stereocam::FrameSource::Next::Skipped) continue;
    if (next == stereocam::FrameSource::Next::Waiting) {
      if (now - lastFrame > std::chrono::seconds(30)) {
        return inputError("no frames from " + source->describe() + " for 30 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    lastFrame = now;
    ++frames;
    const double t = video != nullptr
                         ? (fps > 0 ? frame.index / fps : static_cast<double>(frame.index))
                         : std::chrono::duration<double>(now - start).count();
    // A try every 0.3 s (the detector takes its time on a live camera), and the board moved
    // between kept pairs.
    if (kept > 0 && t - lastKept < o.every) continue;
    if (source->live() && t - lastTry < 0.3) continue;
    lastTry = t;
    if (frame.right.data == nullptr) continue;
    std::vector<cv::Point2f> corners;
    const bool left = findBoard(grey(frame.left), o.board, corners);
    const bool right = findBoard(grey(frame.right), o.board, corners);
    if (left || right) {
      noBoardSince = t;
      hinted = false;
    } else if (!hinted && t - noBoardSince >= kBoardHintSeconds) {
      // A board of another size is never found: say what --board counts.
      printf(
          "no board of %dx%d inner corners in either picture for %g s: COLSxROWS counts inner "
          "corners, the points where four squares meet (a board of 10 x 7 squares has 9x6); "
          "check --board\n",
          o.board.width, o.board.height, kBoardHintSeconds);
      fflush(stdout);
      hinted = true;
    }
    if (!left || !right) {
      why = !left && !right ? "no board in either picture"
            : !left         ? "no board in the left picture"
                            : "no board in the right picture";
      if (source->live() && why != lastWhy) printf("%s\n", why.c_str());
      lastWhy = why;
      fflush(stdout);
      continue;
    }
    lastWhy.clear();
    ++kept;
    char names[2][32];
    snprintf(names[0], sizeof names[0], "pair_%02d_L.png", kept);
    snprintf(names[1], sizeof names[1], "pair_%02d_R.png", kept);
    const PXT::Image* images[2] = {&frame.left, &frame.right};
    for (int k = 0; k < 2; ++k) {
      std::string reason;
      if (!PXT::saveImage((dir + "/" + names[k]).c_str(), images[k], &reason)) {
        fprintf(stderr, "vistrel-calibrate: %s/%s: %s\n", dir.c_str(), names[k], reason.c_str());
        return 1;
      }
    }
    list += std::string(names[0]) + " " + names[1] + "\n";
    printf("pair %d of %d kept (the board in both pictures)%s\n", kept, o.count,
           source->live() && kept < o.count ? "; move the board" : "");
    fflush(stdout);
    lastKept = t;
  }
  source.reset();  // a device is closed here
  if (kept < kMinPairs) {
    return inputError(
        std::string(ended ? "the video ended after " + std::to_string(frames) + " frames: " : "") +
        "the board (" + std::to_string(o.board.width) + "x" + std::to_string(o.board.height) +
        " inner corners) was found in both " + "pictures of " + std::to_string(kept) +
        " frames of " + o.grab + "; at least " + std::to_string(kMinPairs) + " pairs are needed");
  }
  if (ended && kept < o.count) {
    printf("the video ended after %zu frames with %d of the %d pairs; calibrating with those\n",
           frames, kept, o.count);
  }
  if (!tools::writeTextFile(o.list, list, error)) {
    fprintf(stderr, "vistrel-calibrate: %s\n", error.c_str());
    return 1;
  }
  printf("wrote %s (%d pairs)\n", o.list.c_str(), kept);
  return 0;
}

// The board's views: the pairs of the list, the corners found in both images of each pair that
// shows the board, and the size of the pictures.
struct BoardViews {
  std::vector<Pair> pairs;
  std::vector<std::vector<cv::Point2f>> points[2];  // left, right: one list per pair used
  std::vector<size_t> used;                         // the pairs they come from
  cv::Size size;
};

// The configuration file to rewrite, read first: a file we could not rewrite should not cost a
// calibration. 0, or the exit status of an input error (reported).
int readOutput(const Options& o, std::string* existing) {
  std::string error;
  bool missing = false;
  if (!tools::readTextFile(o.out, kMaxConfigBytes, *existing, error, &missing)) {
    if (!missing) return inputError(error);
    existing->clear();
  }
  if (existing->find('\0') != std::string::npos) {
    return inputError(o.out + ": not a configuration file (binary data)");
  }
  return 0;
}

// Reads the pairs of the list and finds the board in them; enough distinct views or an input
// error (its exit status, reported).
int findViews(const Options& o, BoardViews* v) {
  std::string error;
  std::vector<Pair>& pairs = v->pairs;
  if (!readList(o.list, pairs, error)) return inputError(error);

  std::vector<std::vector<cv::Point2f>>& leftPoints = v->points[0];
  std::vector<std::vector<cv::Point2f>>& rightPoints = v->points[1];
  std::vector<size_t>& used = v->used;
  cv::Size& size = v->size;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    cv::Mat images[2];
    const std::string* files[2] = {&p.left, &p.right};
    for (int k = 0; k < 2; ++k) {
      if (!tools::readPicture(*files[k], cv::IMREAD_GRAYSCALE, images[k], error)) {
        return inputError(o.list + ":" + std::to_string(p.line) + ": " + error);
      }
      if (size.width == 0) size = images[k].size();
      if (images[k].size() != size) {
        return inputError(*files[k] + ": " + std::to_string(images[k].cols) + "x" +
                          std::to_string(images[k].rows) + ", the first image is " +
                          std::to_string(size.width) + "x" + std::to_string(size.height) +
                          " (both cameras and every pair need one size)");
      }
    }
    std::vector<cv::Point2f> corners[2];
    bool found[2];
    for (int k = 0; k < 2; ++k) found[k] = findBoard(images[k], o.board, corners[k]);
    if (!found[0] || !found[1]) {
      const char* where = !found[0] && !found[1] ? "either image"
                          : !found[0]            ? "the left image"
                                                 : "the right image";
      printf("pair %zu: %s %s: board not found in %s, skipped\n", i + 1, p.leftName.c_str(),
             p.rightName.c_str(), where);
      continue;
    }
    matchOrder(corners[0], corners[1]);
    leftPoints.push_back(corners[0]);
    rightPoints.push_back(corners[1]);
    used.push_back(i);
  }
  const int n = static_cast<int>(used.size());
  if (n < kMinPairs) {
    return inputError("the board (" + std::to_string(o.board.width) + "x" +
                      std::to_string(o.board.height) +
                      " inner corners) was found in both images of " + std::to_string(n) + " pair" +
                      (n == 1 ? "" : "s") + "; at least " + std::to_string(kMinPairs) +
                      " are needed (10 to 20 views of the board, tilted and spread over the "
                      "picture, give a good calibration); nothing written");
  }

  // The same view twice (a pair listed again, a board that did not move) adds nothing the
  // calibration can use; too few distinct views leave the cameras undetermined.
  int distinct = 0;
  for (int i = 0; i < n; ++i) {
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j) {
      double sum = 0.0;
      for (size_t c = 0; c < leftPoints[i].size(); ++c) {
        sum += cv::norm(leftPoints[i][c] - leftPoints[j][c]) +
               cv::norm(rightPoints[i][c] - rightPoints[j][c]);
      }
      seen = sum / (2.0 * leftPoints[i].size()) < kSameView;
    }
    if (!seen) ++distinct;
  }
  if (distinct < kMinPairs) {
    return inputError("the board was found in both images of " + std::to_string(n) +
                      " pairs, but they show only " + std::to_string(distinct) + " distinct view" +
                      (distinct == 1 ? "" : "s") +
                      " of it (a view repeated, or a board that did not move between pairs, "
                      "counts once); at least " +
                      std::to_string(kMinPairs) +
                      " distinct views are needed, the board tilted and moved over the picture; "
                      "nothing written");
  }
  return 0;
}

// What the calibration gives: the rig, and each camera's error calibrated alone.
struct Calibration {
  stereorig::StereoRig rig;
  double cameraRms[2] = {0, 0};
};

// Calibrates both cameras and the rig from the views and rectifies it (each pair's error
// printed); a rig that the recogniser can use, or an input error (its exit status, reported).
int calibrate(const Options& o, const BoardViews& v, Calibration* c) {
  const int n = static_cast<int>(v.used.size());
  const cv::Size& size = v.size;
  const std::vector<std::vector<cv::Point2f>>& leftPoints = v.points[0];
  const std::vector<std::vector<cv::Point2f>>& rightPoints = v.points[1];
  std::vector<cv::Point3f> board;
  for (int r = 0; r < o.board.height; ++r) {
    for (int c = 0; c < o.board.width; ++c) {
      board.emplace_back(static_cast<float>(c * o.square), static_cast<float>(r * o.square), 0.f);
    }
  }
  const std::vector<std::vector<cv::Point3f>> objectPoints(n, board);

  stereorig::StereoRig& rig = c->rig;
  rig.rawSize = size;
  double* cameraRms = c->cameraRms;
  cv::Mat K[2], D[2], perView;
  cv::Mat R, T, E, F, R1, R2, P1, P2, Q;
  try {
    for (int k = 0; k < 2; ++k) {
      std::vector<cv::Mat> rvecs, tvecs;
      cameraRms[k] = cv::calibrateCamera(objectPoints, k == 0 ? leftPoints : rightPoints, size,
                                         K[k], D[k], rvecs, tvecs, kCalibrationFlags);
    }
    rig.error = cv::stereoCalibrate(
        objectPoints, leftPoints, rightPoints, K[0], D[0], K[1], D[1], size, R, T, E, F, perView,
        cv::CALIB_USE_INTRINSIC_GUESS | kCalibrationFlags,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6));
  } catch (const cv::Exception& e) {
    return inputError(std::string("the calibration failed: ") + e.what());
  }

  for (int i = 0; i < n; ++i) {
    const double l = perView.at<double>(i, 0), r = perView.at<double>(i, 1);
    const Pair& p = v.pairs[v.used[i]];
    printf("pair %zu: %s %s: error %.3f px (left %.3f, right %.3f)\n", v.used[i] + 1,
           p.leftName.c_str(), p.rightName.c_str(), std::sqrt((l * l + r * r) / 2), l, r);
  }

  for (int k = 0; k < 2; ++k) {
    rig.cameraMatrix[k] = cv::Matx33d(K[k]);
    cv::Mat d = D[k].reshape(1, 1);
    for (int j = 0; j < 5; ++j) rig.distortion[k][j] = j < d.cols ? d.at<double>(0, j) : 0.0;
  }
  rig.rotation = cv::Matx33d(R);
  rig.translation = cv::Vec3d(T.reshape(1, 3));
  bool finite = std::isfinite(rig.error) && cv::checkRange(K[0]) && cv::checkRange(K[1]) &&
                cv::checkRange(D[0]) && cv::checkRange(D[1]) && cv::checkRange(R) &&
                cv::checkRange(T);
  if (!finite || cv::norm(rig.translation) <= 0) {
    return inputError("the calibration did not converge (check --board and the pairs)");
  }
  // A principal point outside the picture is no camera's: the views did not pin the camera down.
  for (int k = 0; k < 2; ++k) {
    const cv::Matx33d& C = rig.cameraMatrix[k];
    if (!(C(0, 2) >= 0 && C(0, 2) <= size.width && C(1, 2) >= 0 && C(1, 2) <= size.height)) {
      return inputError(std::string("the calibration puts the ") + (k == 0 ? "left" : "right") +
                        " camera's principal point at (" + number(C(0, 2)) + ", " +
                        number(C(1, 2)) + "), outside its " + std::to_string(size.width) + "x" +
                        std::to_string(size.height) +
                        " picture: the pairs do not determine the cameras (too few distinct "
                        "views, or the board always in one place or one attitude); nothing "
                        "written");
    }
  }
  const cv::Vec3d& t = rig.translation;
  // X_right = R·X_left + T: a right camera to the right of the left one has T.x < 0.
  if (std::fabs(t[0]) < std::fabs(t[2])) {
    return inputError(
        "the calibration puts one camera behind the other (the baseline runs along the viewing "
        "direction: " +
        number(t[0]) + " across, " + number(t[2]) +
        " ahead); the recogniser needs the cameras side by side. Check the pairs: distinct "
        "views, the board whole in both pictures");
  }
  if (std::fabs(t[0]) < std::fabs(t[1])) {
    return inputError(
        "the cameras are above each other; the recogniser needs them side by side "
        "(baseline horizontal)");
  }
  if (t[0] > 0) {
    return inputError(
        "the right camera lies to the left of the left one: swap the two columns of " + o.list);
  }

  try {
    // Zero disparity at infinity: both rectified cameras get the same principal point. alpha 0
    // keeps only valid pixels, so no black border enters the recogniser's features.
    cv::stereoRectify(K[0], D[0], K[1], D[1], size, R, T, R1, R2, P1, P2, Q,
                      cv::CALIB_ZERO_DISPARITY, 0.0, size);
  } catch (const cv::Exception& e) {
    return inputError(std::string("the rectification failed: ") + e.what());
  }
  rig.rectification[0] = cv::Matx33d(R1);
  rig.rectification[1] = cv::Matx33d(R2);
  rig.rectifiedSize = size;
  for (int k = 0; k < 2; ++k) {
    const cv::Mat& P = k == 0 ? P1 : P2;
    rig.rectified[k] =
        cv::Matx33d(P.at<double>(0, 0), P.at<double>(0, 1), P.at<double>(0, 2), P.at<double>(1, 0),
                    P.at<double>(1, 1), P.at<double>(1, 2), 0, 0, 1);
  }
  rig.baseline = -P2.at<double>(0, 3) / P2.at<double>(0, 0);
  if (!cv::checkRange(P1) || !cv::checkRange(P2) || !(rig.baseline > 0) ||
      !(rig.rectified[0](0, 0) > 0)) {
    return inputError("the rectification gave no usable cameras (check the pairs)");
  }
  {
    const cv::Matx33d& C = rig.rectified[0];
    if (!(C(0, 2) >= 0 && C(0, 2) <= size.width && C(1, 2) >= 0 && C(1, 2) <= size.height)) {
      return inputError("the rectification puts the cameras' principal point at (" +
                        number(C(0, 2)) + ", " + number(C(1, 2)) + "), outside the " +
                        std::to_string(size.width) + "x" + std::to_string(size.height) +
                        " picture: the pairs do not determine the rig (too few distinct views, or "
                        "the board always in one place or one attitude); nothing written");
    }
  }
  return 0;
}

// The rig's sections written into the configuration, the rest of it kept.
int writeRig(const Options& o, const std::string& existing, const stereorig::StereoRig& rig) {
  const std::string text =
      tools::replaceSections(existing, stereorig::rigSections(), stereorig::rigText(rig), false);
  std::string error;
  if (!tools::writeTextFile(o.out, text, error)) {
    fprintf(stderr, "vistrel-calibrate: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// The summary, and the warnings about the calibration.
void report(const Options& o, const std::string& existing, const BoardViews& v,
            const Calibration& c) {
  const stereorig::StereoRig& rig = c.rig;
  const double* cameraRms = c.cameraRms;
  const cv::Size& size = v.size;
  const std::vector<Pair>& pairs = v.pairs;
  const int n = static_cast<int>(v.used.size());
  printf("%zu pairs, %d used, %zu skipped\n", pairs.size(), n, pairs.size() - n);
  printf("RMS reprojection error: %.3f px (each camera alone: left %.3f px, right %.3f px)\n",
         rig.error, cameraRms[0], cameraRms[1]);
  for (int k = 0; k < 2; ++k) {
    const cv::Matx33d& C = rig.cameraMatrix[k];
    const cv::Vec<double, 5>& d = rig.distortion[k];
    printf(
        "%s camera: f = (%.2f, %.2f) px, principal point (%.2f, %.2f), distortion %.4g %.4g "
        "%.4g %.4g %.4g\n",
        k == 0 ? "left " : "right", C(0, 0), C(1, 1), C(0, 2), C(1, 2), d[0], d[1], d[2], d[3],
        d[4]);
  }
  const cv::Matx33d& Kr = rig.rectified[0];
  printf("rectified cameras: %dx%d, f = %.2f px, principal point (%.2f, %.2f), baseline %.6g\n",
         size.width, size.height, Kr(0, 0), Kr(0, 2), Kr(1, 2), rig.baseline);
  if (Kr(0, 2) < 0.25 * size.width || Kr(0, 2) > 0.75 * size.width ||
      Kr(1, 2) < 0.25 * size.height || Kr(1, 2) > 0.75 * size.height) {
    printf(
        "warning: the rectified principal point lies far from the picture's centre; the "
        "recogniser needs it in the middle 60 %% of the width. Calibrate with more pairs\n");
  }
  // The unit of --square is the unit of every length, and the recogniser reports poses only
  // between 0.2 and 10 of it: a baseline that no stereo camera has, read as metres, names it.
  if (!(rig.baseline >= kMinBaselineMetres && rig.baseline <= kMaxBaselineMetres)) {
    // The unit it most likely was: the one that makes the baseline a stereo camera's.
    std::string guess;
    const struct {
      const char* unit;
      double perMetre;
    } units[] = {{"millimetres", 1000}, {"centimetres", 100}, {"inches", 1 / 0.0254}};
    for (const auto& u : units) {
      const double metres = rig.baseline / u.perMetre;
      if (guess.empty() && metres >= kMinBaselineMetres && metres <= kMaxBaselineMetres) {
        guess = "; --square " + number(o.square) + " looks like " + u.unit +
                ": in metres it is --square " + number(o.square / u.perMetre);
      }
    }
    printf(
        "warning: the baseline comes out as %s in the unit of --square; read as metres no "
        "stereo camera has that (they have 1 mm to 10 m)%s. Lengths are in the unit of "
        "--square, and the recogniser reports poses only from 0.2 to 10 of it: give --square "
        "in metres\n",
        number(rig.baseline).c_str(), guess.c_str());
  }
  if (rig.error > 1.0) {
    printf(
        "warning: the error is above 1 px; check --board and --square, and drop blurred "
        "pairs\n");
  }
  if (n < kGoodPairs) {
    printf(
        "warning: only %d pairs; 10 to 20 views of the board, tilted and spread over the "
        "picture, give a better calibration\n",
        n);
  }
  std::vector<std::string> kept;
  for (const tools::ConfigSection& s : tools::splitSections(existing)) {
    if (!tools::sectionValue(existing, s.name, "RefImgFile").empty() &&
        std::find(kept.begin(), kept.end(), s.name) == kept.end()) {
      kept.push_back(s.name);
    }
  }
  printf("wrote %s\n", o.out.c_str());
  if (!kept.empty()) {
    std::string names;
    for (const std::string& k : kept) names += (names.empty() ? "" : ", ") + k;
    printf(
        "note: kept the object models %s; models made for another calibration must be made "
        "again with vistrel-model\n",
        names.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The board to print is a command of its own.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--print-board") == 0) return tools::printBoardCommand(argc, argv);
  Options o;
  if (int status = parseArguments(argc, argv, o)) return status;
  std::string existing;
  if (int status = readOutput(o, &existing)) return status;
  if (!o.grab.empty()) {
    if (int status = grabPairs(o)) return status;
  }
  BoardViews views;
  if (int status = findViews(o, &views)) return status;
  Calibration calibration;
  if (int status = calibrate(o, views, &calibration)) return status;
  if (int status = writeRig(o, existing, calibration.rig)) return status;
  report(o, existing, views, calibration);
  return 0;
}
