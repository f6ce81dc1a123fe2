// vistrel-find: the recognition engine without middleware. Calibration, baseline and object
// model come from the configuration file, as the component takes them when no camera is
// connected; stereo image files go in, the pose comes out as the component's console lines or
// as one JSON object per frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/program_info.h"
#include "camera/camera.h"
#include "engine/engine.h"
#include "image/image.h"
#include "image/image_file.h"
#include "stereo/frame_list.h"
#include "stereo/stereo_rig.h"

namespace {

// The usage, with the SIFT defaults of SiftOptions.
std::string usage() {
  // Default-constructed options supply the numbers shown in parentheses, so the help text always
  // prints the defaults that SiftOptions itself starts from.
  const SiftOptions d;
  std::ostringstream s;
  s << "usage: vistrel-find --config FILE [--object NAME] [--json] [--result-image PATH] LEFT "
       "[RIGHT]\n"
       "       vistrel-find --config FILE [--object NAME] [--json] [--result-dir DIR] [--track] "
       "--list FILE\n"
       "options: --estimator classic|robust (Estimator of [Default], else classic)\n"
    << "         --sift-octaves N (" << d.nOctaves << ")  --sift-levels N (" << d.nLevels
    << ")  --sift-sigma S (" << d.sigma << ")  --sift-edge E (" << d.ethreshold << ")\n"
    << "         --rectified: the frames are rectified already; without it the frames are taken\n"
       "         as the cameras capture them and rectified when FILE holds [StereoCalibration]\n"
       "         (from vistrel-calibrate), as stereo-camera rectifies them\n"
       "         --track: the list is one video, in order: each frame starts from the pose of the\n"
       "         one before (robust estimator), detected anew when that fails\n"
       "         --help, --version\n";
  return s.str();
}

// Filled by parseArguments and read by main and Runner::setUp. The SIFT fields start at the
// SiftOptions defaults, so options that are not given pass those defaults through unchanged. An
// empty estimator leaves the choice to the configuration file.
struct Options {
  std::string config, object, resultImage, resultDir, list, estimator;
  bool json = false;
  bool rectified = false;
  bool track = false;
  std::vector<std::string> images;
  int octaves = SiftOptions().nOctaves;
  int levels = SiftOptions().nLevels;
  float sigma = SiftOptions().sigma;
  float edge = SiftOptions().ethreshold;
};

using framelist::FramePaths;

// Every usage problem returns through here. The optional message goes first, then the full usage,
// both on stderr. The status 2 is returned up through parseArguments and becomes main's exit
// status.
int usageError(const char* message) {
  if (message) fprintf(stderr, "vistrel-find: %s\n", message);
  fputs(usage().c_str(), stderr);
  return 2;
}

// Accepts only text that strtod consumes completely and that is finite. For example, "3x" fails
// because end stops at 'x', "" fails because end == text, and "nan" or "inf" fail the isfinite
// test.
bool parseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*out);
}

// Returns 0 on success, or the exit status of a usage error.
int parseArguments(int argc, char** argv, Options& o) {
  // Options and file names may come in any order. An argument that does not start with "--" (a
  // lone "-" or "-x" included, except -h) is taken as an image file.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and advances i, so the loop does not read that
    // value again as an argument of its own. It returns null when the option is the last argument.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--rectified") {
      o.rectified = true;
    } else if (a == "--track") {
      o.track = true;
    } else if (a == "--config" || a == "--object" || a == "--result-image" || a == "--result-dir" ||
               a == "--list" || a == "--estimator" || a == "--sift-octaves" ||
               a == "--sift-levels" || a == "--sift-sigma" || a == "--sift-edge") {
      const char* v = value(a.c_str());
      if (v == nullptr) {
        const std::string m = "option " + a + " needs a value";
        return usageError(m.c_str());
      }
      // Holds the parsed value, and is used only by the --sift-* options below.
      double d = 0.0;
      if (a == "--config") o.config = v;
      if (a == "--object") o.object = v;
      if (a == "--result-image") o.resultImage = v;
      if (a == "--result-dir") o.resultDir = v;
      if (a == "--list") o.list = v;
      if (a == "--estimator") {
        // Here the name is only validated. The text is kept and parsed again in Runner::setUp,
        // where the result goes into the engine options.
        Estimator e;
        if (!parseEstimator(v, &e)) {
          const std::string m =
              "option --estimator needs classic or robust, not '" + std::string(v) + "'";
          return usageError(m.c_str());
        }
        o.estimator = v;
      }
      // rfind at position 0 is a prefix test: it matches every --sift-* option.
      if (a.rfind("--sift-", 0) == 0) {
        if (!parseNumber(v, &d)) {
          const std::string m = "option " + a + " needs a number, not '" + v + "'";
          return usageError(m.c_str());
        }
        // The value is stored before the whole-number and range checks. Any failed check returns a
        // usage error, so a stored bad value is never used: --sift-octaves 2.5 stores 2 and is
        // then refused as not whole.
        if (a == "--sift-octaves") o.octaves = static_cast<int>(d);
        if (a == "--sift-levels") o.levels = static_cast<int>(d);
        if (a == "--sift-sigma") o.sigma = static_cast<float>(d);
        if (a == "--sift-edge") o.edge = static_cast<float>(d);
        if ((a == "--sift-octaves" || a == "--sift-levels") && d != std::floor(d)) {
          const std::string m = "option " + a + " needs a whole number";
          return usageError(m.c_str());
        }
        // --sift-levels has a lower bound of SiftLimits::kMinLevels, and --sift-sigma must be
        // above 0 (checked below).
        if (a == "--sift-levels" && d < SiftLimits::kMinLevels) {
          const std::string m =
              "--sift-levels must be at least " + std::to_string(SiftLimits::kMinLevels);
          return usageError(m.c_str());
        }
        if (a == "--sift-sigma" && d <= 0) return usageError("--sift-sigma must be above 0");
      }
    } else if (a == "-h" || a == "--help") {
      // Help and version go to stdout and end the run at once with status 0, even if the other
      // arguments are incomplete.
      fputs(usage().c_str(), stdout);
      exit(0);
    } else if (a == "--version") {
      printf("%s\n", versionLine("vistrel-find").c_str());
      exit(0);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      const std::string m = "unknown option " + a;
      return usageError(m.c_str());
    } else {
      o.images.push_back(a);
    }
  }
  // Cross-checks after every argument has been read. A single frame takes one or two images and
  // allows neither --result-dir nor --track. A list excludes image arguments and --result-image.
  if (o.config.empty()) return usageError("--config FILE is required");
  if (o.list.empty()) {
    if (o.images.empty() || o.images.size() > 2) {
      return usageError("give LEFT [RIGHT] image files, or --list FILE");
    }
    if (!o.resultDir.empty()) return usageError("--result-dir goes with --list");
    if (o.track) return usageError("--track goes with --list");
  } else {
    if (!o.images.empty()) return usageError("give either image files or --list FILE, not both");
    if (!o.resultImage.empty()) return usageError("--result-image goes with single frames");
  }
  return 0;
}

using Json = nlohmann::ordered_json;

// Non-numbers have no JSON spelling: null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Each of the n values goes through number, so a NaN or infinite entry becomes null and the array
// keeps its length.
Json numbers(const double* v, int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(number(v[i]));
  return out;
}

// One line of JSON; text that is not UTF-8 (a file name) is written with replacement
// characters rather than refused.
void printJson(const Json& line) {
  // An indent of -1 keeps the whole object on one line, so each frame is one line. ensure_ascii
  // false leaves valid UTF-8 as it is.
  printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// Strips the directory and the last extension: "/a/b/left01.jpg" gives "left01", "a.tar.gz" gives
// "a.tar". A name whose only dot is its first character, such as ".png", is kept whole.
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = b.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// Holds the options, the engine and the per-run state. main calls setUp once, then runFrame for
// each frame. Failures counts into the exit status, and previous carries a tracked pose from one
// frame to the next.
class Runner {
 public:
  Options o;
  Engine engine;
  std::string objectName;

  // Calibration, object model and estimator through the engine's records; each problem is one
  // line on standard error.
  int setUp() {
    const std::string& path = o.config;
    EngineSetUp s;
    s.config = path;
    s.object = o.object;
    // With --estimator (already validated in parseArguments), parseEstimator writes it into the
    // engine options and estimatorFromFile becomes false. Without it, the engine takes the
    // estimator from the file.
    s.estimatorFromFile = o.estimator.empty() || !parseEstimator(o.estimator, &s.options.estimator);
    // Both cameras get the same SIFT settings from the command line.
    for (SiftOptions* sift : {&s.options.left, &s.options.right}) {
      sift->nOctaves = o.octaves;
      sift->nLevels = o.levels;
      sift->sigma = o.sigma;
      sift->ethreshold = o.edge;
    }
    std::string error;
    const SetUpFailure failed = engine.setUp(s, &error);
    // Only failures in the options get the program name as a prefix. Other failures are printed as
    // the engine's error text alone.
    if (failed != SetUpFailure::None) {
      fprintf(stderr, "%s%s\n", failed == SetUpFailure::Options ? "vistrel-find: " : "",
              error.c_str());
      return 2;
    }
    // Captured once, for the "is found" and "is not found" console lines.
    objectName = engine.object().name;
    // A file from vistrel-calibrate describes the raw cameras too: their frames are rectified
    // into the rig's cameras here, as stereo-camera rectifies them, unless they already are.
    stereorig::StereoRig raw;
    bool rectifying = false;
    // The configuration is read a second time for the rig. A failed read matters only when
    // rectifying is set. Rectification is skipped with --rectified, and when the file does not ask
    // for it.
    const bool rawRead = stereorig::readStereoRig(path, raw, rectifying, error);
    if (rectifying && !o.rectified) {
      if (!rawRead || !rectifier.setUp(raw, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
      }
      // This note goes to stderr, so stdout keeps only the result lines.
      fprintf(stderr,
              "vistrel-find: the frames are taken as the cameras capture them (%dx%d) and "
              "rectified with [StereoCalibration] of %s; --rectified if they are rectified "
              "already\n",
              raw.rawSize.width, raw.rawSize.height, path.c_str());
    }
    return 0;
  }

  // Rectification of raw frames (ready when the configuration holds [StereoCalibration] and the
  // frames are not rectified already).
  stereorig::Rectifier rectifier;

  // Loads one camera's image (and rectifies it when the frames are raw); false with the problem
  // in error.
  bool loadFrame(const std::string& file, const CameraCalibration& cam, const char* side,
                 PXT::Image& img, std::string& error) {
    // Checks run in this order: load the file; if raw, check it against the raw capture size and 3
    // bytes per pixel, then rectify; finally compare the result with the calibrated camera size.
    std::string reason;
    if (PXT::loadImage(file.c_str(), &img, PXT::PIXEL_UNKNOWN, &reason) == nullptr) {
      error = file + ": cannot load the image: " + reason;
      return false;
    }
    if (rectifier.ready()) {
      const cv::Size size = rectifier.rawSize();
      if (img.width != size.width || img.height != size.height || img.bpp != 3) {
        std::ostringstream s;
        s << file << ": image is " << img.width << "x" << img.height << ", the " << side
          << " camera captures " << size.width << "x" << size.height << " ([StereoCalibration] of "
          << o.config << "; --rectified for frames that are rectified already)";
        error = s.str();
        return false;
      }
      // This Mat wraps img's pixels without copying them, using img's row stride. img must stay
      // unchanged until apply has finished.
      const cv::Mat captured(img.height, img.width, CV_8UC3, img.data,
                             static_cast<size_t>(img.rowBytes));
      cv::Mat rectified;
      // Index 0 is the left camera and 1 the right, chosen by the first letter of side.
      rectifier.apply(side[0] == 'l' ? 0 : 1, captured, rectified);
      // Copies cols*3 bytes of each rectified row into a new RGB image. The swap then hands that
      // image to the caller through img.
      PXT::Image out(rectified.cols, rectified.rows, PXT::PIXEL_RGB, false);
      for (int y = 0; y < rectified.rows; ++y)
        std::memcpy(out.row(y), rectified.ptr(y), static_cast<size_t>(rectified.cols) * 3);
      PXT::swap(img, out);
    }
    // Applies to rectified and to unrectified frames alike. A frame that passed the raw check but
    // rectifies to a size other than the calibration's is still refused here.
    if (img.width != cam.width || img.height != cam.height) {
      std::ostringstream s;
      s << file << ": image is " << img.width << "x" << img.height << ", the " << side
        << " camera is calibrated for " << cam.width << "x" << cam.height;
      error = s.str();
      return false;
    }
    return true;
  }

  // Frames that could not be processed and result images that could not be written.
  int failures = 0;
  // --track: the result of the frame before (a frame that could not be loaded breaks the video:
  // the next one is detected).
  FrameResult previous;

  // Counts the failure and resets previous, so the next tracked frame is detected anew. The
  // progress bar is cleared before the message. In JSON mode the frame still gets its own line,
  // with an error field.
  void printError(const FramePaths& f, const std::string& error) {
    ++failures;
    previous = FrameResult();
    clearProgress();
    fprintf(stderr, "%s\n", error.c_str());
    if (o.json) {
      Json line;
      line["left"] = f.left;
      line["right"] = f.right.empty() ? Json(nullptr) : Json(f.right);
      line["error"] = error;
      printJson(line);
    }
  }

  // One frame; result image written to resultPath when not empty.
  void runFrame(const FramePaths& f, const std::string& resultPath, bool named) {
    std::string error;
    PXT::Image leftImg, rightImg;
    const bool stereo = !f.right.empty();
    // loadStart includes reading the files and feeds latency. t0, taken after loading, times only
    // find or track for seconds.
    const auto loadStart = std::chrono::steady_clock::now();
    // A right file without right camera calibration fails this frame only, and the batch goes on.
    if (stereo && !engine.rig().hasRight) {
      printError(f, o.config +
                        ": no right camera calibration (CameraIntrinsic0 in "
                        "[StereoCameraRight]) for " +
                        f.right);
      return;
    }
    if (!loadFrame(f.left, engine.rig().left, "left", leftImg, error) ||
        (stereo && !loadFrame(f.right, engine.rig().right, "right", rightImg, error))) {
      printError(f, error);
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Tracking starts from the previous frame's result. previous is kept only with --track and is
    // reset by printError.
    const FrameResult r = o.track ? engine.track(&leftImg, stereo ? &rightImg : nullptr, previous)
                                  : engine.find(&leftImg, stereo ? &rightImg : nullptr);
    if (o.track) previous = r;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool found = r.found, pose = r.pose;
    const double* R = r.R;
    const double* T = r.T;

    std::string writeError;
    // The result image is written before the output line, so a write error can go into this
    // frame's JSON.
    if (!resultPath.empty()) writeResult(r, resultPath, &writeError);
    // Erases the progress bar before stdout output, so the bar and the result lines do not share a
    // terminal line.
    clearProgress();
    if (o.json) {
      // The recognition fields, then the quality fields the component's quality port carries
      // (files have no capture stamp: the latency runs from reading the frame's files to this
      // line).
      Json line;
      line["left"] = f.left;
      line["right"] = stereo ? Json(f.right) : Json(nullptr);
      line["found"] = found;
      line["pose"] = pose;
      if (pose) {
        line["R"] = numbers(R, 9);
        line["T"] = numbers(T, 3);
      }
      // no_pose names a reason only when there is no pose. camera_angle is given only when both
      // cameras have a pose.
      line["no_pose"] = pose ? Json(nullptr) : Json(noPoseReasonName(r.noPose));
      line["camera_angle"] = r.left.pose && r.right.pose ? number(r.cameraAngle) : Json(nullptr);
      line["estimator"] = estimatorName(engine.options().estimator);
      line["mode"] = r.tracked ? "tracked" : "detected";
      line["cameras"] = {{"left", cameraJson(r.left)},
                         {"right", stereo ? cameraJson(r.right) : Json(nullptr)}};
      line["tracked"] = r.tracked;
      // tm is always null, because image files carry no capture timestamp.
      line["tm"] = nullptr;
      if (!writeError.empty()) line["error"] = writeError;
      line["seconds"] = seconds;
      line["latency"] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
      printJson(line);
    } else {
      // Only batches (named is set for --list) name each frame before its result.
      if (named) printf("frame: %s%s%s\n", f.left.c_str(), stereo ? " " : "", f.right.c_str());
      if (found && pose) {
        printf("%s is found.\n", objectName.c_str());
        for (int i = 0; i < 3; ++i) {
          // Each row prints three rotation entries followed by one translation component, which
          // together form the 3x4 matrix [R|T].
          printf("  [ %7.4f %7.4f %7.4f  %8.4f ] \n", R[3 * i], R[3 * i + 1], R[3 * i + 2], T[i]);
        }
      } else {
        printf("%s is not found.\n", objectName.c_str());
      }
    }
    // Flushing after each frame makes each result appear as soon as the frame is done, even when
    // stdout is a pipe or a file.
    fflush(stdout);
  }

  // Both "matches" and "inliers" come from c.inliers, and "inliers" is set to 0 when this camera
  // did not find the object. The homography is included only when found.
  Json cameraJson(const CameraResult& c) {
    Json out;
    out["found"] = c.found;
    out["pose"] = c.pose;
    out["used"] = c.used;
    out["matches"] = c.inliers;
    out["inliers"] = c.found ? c.inliers : 0;
    out["rms"] = number(c.rms);
    if (c.found) out["homography"] = numbers(c.H, 9);
    return out;
  }

  // Writes the result picture; a failure is counted, named on stderr and left in *error.
  void writeResult(const FrameResult& r, const std::string& path, std::string* error) {
    // An empty reason means success. An image with null data is reported without trying to save
    // it; otherwise saveImage leaves its reason when it fails.
    PXT::Image img;
    engine.composeAnnotatedResultImage(r, &img);
    std::string reason = img.data == nullptr ? "no result image was composed" : "";
    // In the image files' byte order already.
    if (reason.empty()) PXT::saveImage(path.c_str(), &img, &reason);
    if (reason.empty()) return;
    ++failures;
    *error = path + ": cannot write the result image: " + reason;
    clearProgress();
    fprintf(stderr, "%s\n", error->c_str());
  }

  // Progress bar on standard error, only when it is a terminal.
  bool showProgress = false;
  bool progressShown = false;
  // filled = 30*done/total, in size_t arithmetic: 5 of 20 gives 7. That many '#' characters are
  // taken from the 30-character string and the rest is padded with spaces. The \r redraws the bar
  // over itself.
  void progress(size_t done, size_t total) {
    if (!showProgress || total == 0) return;
    const int width = 30;
    const int filled = static_cast<int>(width * done / total);
    fprintf(stderr, "\r[%.*s%*s] %zu/%zu", filled, "##############################", width - filled,
            "", done, total);
    fflush(stderr);
    progressShown = true;
  }
  void clearProgress() {
    if (progressShown) {
      // Fifty spaces blank the bar's line, and the second \r returns the cursor so the next text
      // starts at the line's beginning.
      fprintf(stderr, "\r%*s\r", 50, "");
      progressShown = false;
    }
  }
};

// Reading stops at the list's first problem, which readFrameList reports as a single line on
// stderr.
bool readList(const std::string& path, std::vector<FramePaths>& frames) {
  std::string error;
  if (framelist::readFrameList(path, frames, error)) return true;
  fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// Result image names in a batch: DIR/<left name>_result.png, with _2, _3… after the left name
// when an earlier frame already took that name.
std::vector<std::string> resultNames(const std::vector<FramePaths>& frames,
                                     const std::string& dir) {
  // For left files a/left.png and b/left.jpg the names are left_result.png and left_2_result.png.
  // A later frame whose base name is left_2 then becomes left_2_2, because k counts up until the
  // name is free.
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const FramePaths& f : frames) {
    const std::string base = baseName(f.left);
    std::string name = base;
    for (int k = 2; taken.count(name) != 0; ++k) name = base + "_" + std::to_string(k);
    taken.insert(name);
    names.push_back(dir + "/" + name + "_result.png");
  }
  return names;
}

}  // namespace

// Order: arguments, the result directory, then the frame list, all before the engine's setUp.
// Status 2 means a usage or set-up error, 1 that some frame or result image failed, 0 that all
// succeeded.
int main(int argc, char** argv) {
  Runner run;
  if (int status = parseArguments(argc, argv, run.o)) return status;
  const Options& o = run.o;
  if (!o.resultDir.empty()) {
    struct stat info;
    const char* reason = nullptr;
    // Creating files in the directory needs both write and search permission, so access checks
    // W_OK | X_OK.
    if (stat(o.resultDir.c_str(), &info) != 0)
      reason = strerror(errno);
    else if (!S_ISDIR(info.st_mode))
      reason = "not a directory";
    else if (access(o.resultDir.c_str(), W_OK | X_OK) != 0)
      reason = strerror(errno);
    if (reason != nullptr) {
      fprintf(stderr, "%s: cannot write result images there: %s\n", o.resultDir.c_str(), reason);
      return 2;
    }
  }
  std::vector<FramePaths> frames;
  if (!o.list.empty()) {
    if (!readList(o.list, frames)) return 2;
  } else {
    FramePaths f;
    f.left = o.images[0];
    // A single frame is one list entry; without RIGHT it is processed with the left camera only.
    if (o.images.size() > 1) f.right = o.images[1];
    frames.push_back(f);
  }
  if (int status = run.setUp()) return status;

  const bool batch = !o.list.empty();
  std::vector<std::string> results;
  // Without --result-dir, results stays empty and every batch frame gets "", so no images are
  // written. Single frames use --result-image instead.
  if (batch && !o.resultDir.empty()) results = resultNames(frames, o.resultDir);
  // The progress bar is drawn only for a batch and only when stderr is a terminal.
  run.showProgress = batch && isatty(STDERR_FILENO);
  for (size_t i = 0; i < frames.size(); ++i) {
    run.progress(i, frames.size());
    run.runFrame(frames[i], batch ? (results.empty() ? "" : results[i]) : o.resultImage, batch);
  }
  // Draws the full bar, then ends its line so the shell prompt starts on a fresh line.
  run.progress(frames.size(), frames.size());
  if (run.progressShown) fputc('\n', stderr);
  return run.failures > 0 ? 1 : 0;
}
