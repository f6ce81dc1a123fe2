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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/config_path.h"
#include "camera/camera.h"
#include "components/stereo_camera/frame_list.h"
#include "finder/stereo_pattern_finder.h"
#include "image/image.h"
#include "image/image_file.h"

namespace {

const char* kUsage =
    "usage: vistrel-find --config FILE [--object NAME] [--json] [--result-image PATH] LEFT "
    "[RIGHT]\n"
    "       vistrel-find --config FILE [--object NAME] [--json] [--result-dir DIR] --list FILE\n"
    "options: --sift-octaves N (-1)  --sift-levels N (3)  --sift-sigma S (0.5)  "
    "--sift-edge E (10)\n";

struct Options {
  std::string config, object, resultImage, resultDir, list;
  bool json = false;
  std::vector<std::string> images;
  int octaves = -1;
  int levels = 3;
  float sigma = 0.5f;
  float edge = 10.0f;
};

using framelist::FramePaths;

int usageError(const char* message) {
  if (message) fprintf(stderr, "vistrel-find: %s\n", message);
  fputs(kUsage, stderr);
  return 2;
}

bool parseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*out);
}

// Returns 0 on success, or the exit status of a usage error.
int parseArguments(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--config" || a == "--object" || a == "--result-image" || a == "--result-dir" ||
               a == "--list" || a == "--sift-octaves" || a == "--sift-levels" ||
               a == "--sift-sigma" || a == "--sift-edge") {
      const char* v = value(a.c_str());
      if (v == nullptr) {
        const std::string m = "option " + a + " needs a value";
        return usageError(m.c_str());
      }
      double d = 0.0;
      if (a == "--config") o.config = v;
      if (a == "--object") o.object = v;
      if (a == "--result-image") o.resultImage = v;
      if (a == "--result-dir") o.resultDir = v;
      if (a == "--list") o.list = v;
      if (a.rfind("--sift-", 0) == 0) {
        if (!parseNumber(v, &d)) {
          const std::string m = "option " + a + " needs a number, not '" + v + "'";
          return usageError(m.c_str());
        }
        if (a == "--sift-octaves") o.octaves = static_cast<int>(d);
        if (a == "--sift-levels") o.levels = static_cast<int>(d);
        if (a == "--sift-sigma") o.sigma = static_cast<float>(d);
        if (a == "--sift-edge") o.edge = static_cast<float>(d);
        if ((a == "--sift-octaves" || a == "--sift-levels") && d != std::floor(d)) {
          const std::string m = "option " + a + " needs a whole number";
          return usageError(m.c_str());
        }
        if (a == "--sift-levels" && d < 1) return usageError("--sift-levels must be at least 1");
        if (a == "--sift-sigma" && d <= 0) return usageError("--sift-sigma must be above 0");
      }
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      const std::string m = "unknown option " + a;
      return usageError(m.c_str());
    } else {
      o.images.push_back(a);
    }
  }
  if (o.config.empty()) return usageError("--config FILE is required");
  if (o.list.empty()) {
    if (o.images.empty() || o.images.size() > 2) {
      return usageError("give LEFT [RIGHT] image files, or --list FILE");
    }
    if (!o.resultDir.empty()) return usageError("--result-dir goes with --list");
  } else {
    if (!o.images.empty()) return usageError("give either image files or --list FILE, not both");
    if (!o.resultImage.empty()) return usageError("--result-image goes with single frames");
  }
  return 0;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jsonNumbers(const double* v, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    char buf[32];
    // Non-numbers have no JSON spelling.
    if (std::isfinite(v[i])) {
      snprintf(buf, sizeof buf, "%.10g", v[i]);
    } else {
      snprintf(buf, sizeof buf, "null");
    }
    out += (i ? ", " : "") + std::string(buf);
  }
  return out + "]";
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = b.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// Everything needed to check a configuration before the engine loads it, so that a problem
// can be named; the engine itself reports failures only by its result.
bool checkObject(const Options& o, std::string& name) {
  const char* path = o.config.c_str();
  name = o.object;
  if (name.empty()) {
    char def[520] = {};
    Config cfg;
    cfg.addVariable("Default", "DefaultSIFTPattern", Config::String, def);
    cfg.process(path, "Default", false, false);
    name = def;
    if (name.empty()) {
      fprintf(stderr, "%s: no --object given and no DefaultSIFTPattern in section [Default]\n",
              path);
      return false;
    }
  }
  char file[200] = {}, region[200] = {}, region2[200] = {};
  Config cfg;
  cfg.addVariable(name.c_str(), "RefImgFile", Config::String, file);
  cfg.addVariable(name.c_str(), "RefImgRegion", Config::String, region);
  cfg.addVariable(name.c_str(), "RefImgRegion2", Config::String, region2);
  cfg.process(path, name.c_str(), false, false);
  if (!cfg.isSet(name.c_str(), "RefImgFile")) {
    fprintf(stderr, "%s: unknown object '%s' (no section [%s] with RefImgFile)\n", path,
            name.c_str(), name.c_str());
    return false;
  }
  int r[4];
  if (sscanf(region, "%d : %d : %d : %d", &r[0], &r[1], &r[2], &r[3]) != 4) {
    fprintf(stderr, "%s: object '%s' has no valid RefImgRegion (x : y : w : h)\n", path,
            name.c_str());
    return false;
  }
  PXT::Image ref;
  const std::string refPath = pathBesideConfig(path, file);
  std::string reason;
  if (PXT::loadImage(refPath.c_str(), &ref, PXT::PIXEL_UNKNOWN, &reason) == nullptr) {
    fprintf(stderr, "%s: cannot load the reference image of object '%s' (RefImgFile in %s): %s\n",
            refPath.c_str(), name.c_str(), path, reason.c_str());
    return false;
  }
  Camera pose;
  if (!pose.readCameraConfigFile(path, name.c_str(), false, true, false)) {
    fprintf(stderr, "%s: object '%s' has no pose (CameraExtrinsic0..2)\n", path, name.c_str());
    return false;
  }
  return true;
}

class Runner {
 public:
  Options o;
  StereoPatternFinder finder;
  std::string objectName;
  bool rightCalibrated = false;

  int setUp() {
    const char* path = o.config.c_str();
    const std::string problem = Config::checkFile(path);
    if (!problem.empty()) {
      fprintf(stderr, "%s: cannot read the configuration file: %s\n", path, problem.c_str());
      return 2;
    }
    finder.verbose = false;
    for (SIFTPatternFinder* s : {&finder.left, &finder.right}) {
      s->useGPU = false;
      s->nOctaves = o.octaves;
      s->nLevels = o.levels;
      s->sigma = o.sigma;
      s->ethreshold = o.edge;
    }
    // A calibration value the engine cannot use is named and ends the run; a right camera
    // without any calibration only rules out stereo frames.
    std::string bad;
    if (!finder.loadLeftCameraIntrinsics(path, &bad)) {
      if (bad.empty()) {
        fprintf(stderr, "%s: no left camera calibration (CameraIntrinsic0 in [StereoCameraLeft])\n",
                path);
      } else {
        fprintf(stderr, "%s\n", bad.c_str());
      }
      return 2;
    }
    rightCalibrated = finder.loadRightCameraIntrinsics(path, &bad);
    if (bad.empty() && !finder.loadBaseline(path, &bad) && bad.empty())
      bad = o.config + ": cannot read the stereo baseline";
    if (!bad.empty()) {
      fprintf(stderr, "%s\n", bad.c_str());
      return 2;
    }
    if (!checkObject(o, objectName)) return 2;
    if (!finder.loadPatterns(path, objectName.c_str(), rightCalibrated ? 'B' : 'L')) {
      fprintf(stderr, "%s: cannot load object '%s' (no SIFT features in its reference region?)\n",
              path, objectName.c_str());
      return 2;
    }
    return 0;
  }

  // Loads one camera's image; false with the problem in error.
  bool loadFrame(const std::string& file, const Camera& cam, const char* side, PXT::Image& img,
                 std::string& error) {
    std::string reason;
    if (PXT::loadImage(file.c_str(), &img, PXT::PIXEL_UNKNOWN, &reason) == nullptr) {
      error = file + ": cannot load the image: " + reason;
      return false;
    }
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

  void printError(const FramePaths& f, const std::string& error) {
    ++failures;
    clearProgress();
    fprintf(stderr, "%s\n", error.c_str());
    if (o.json) {
      printf("{\"left\": %s, \"right\": %s, \"error\": %s}\n", jsonString(f.left).c_str(),
             f.right.empty() ? "null" : jsonString(f.right).c_str(), jsonString(error).c_str());
    }
  }

  // One frame; result image written to resultPath when not empty.
  void runFrame(const FramePaths& f, const std::string& resultPath, bool named) {
    std::string error;
    PXT::Image leftImg, rightImg;
    const bool stereo = !f.right.empty();
    if (stereo && !rightCalibrated) {
      printError(f, o.config +
                        ": no right camera calibration (CameraIntrinsic0 in "
                        "[StereoCameraRight]) for " +
                        f.right);
      return;
    }
    if (!loadFrame(f.left, finder.left.camera, "left", leftImg, error) ||
        (stereo && !loadFrame(f.right, finder.right.camera, "right", rightImg, error))) {
      printError(f, error);
      return;
    }
    const char which = stereo ? 'B' : 'L';
    double R[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}, T[3] = {0, 0, 0};
    const auto t0 = std::chrono::steady_clock::now();
    finder.left.setSceneImage(&leftImg);
    if (stereo) finder.right.setSceneImage(&rightImg);
    const bool found = finder.find(which, nullptr, nullptr);
    const bool pose = finder.computePose(which, R, T);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::string writeError;
    if (!resultPath.empty()) writeResult(which, resultPath, &writeError);
    clearProgress();
    if (o.json) {
      std::string line = "{\"left\": " + jsonString(f.left) +
                         ", \"right\": " + (stereo ? jsonString(f.right) : "null") +
                         ", \"found\": " + (found ? "true" : "false") +
                         ", \"pose\": " + (pose ? "true" : "false");
      if (pose) line += ", \"R\": " + jsonNumbers(R, 9) + ", \"T\": " + jsonNumbers(T, 3);
      line += ", \"cameras\": {\"left\": " + cameraJson(finder.left, finder.foundL, finder.poseL) +
              ", \"right\": " +
              (stereo ? cameraJson(finder.right, finder.foundR, finder.poseR) : "null") + "}";
      if (!writeError.empty()) line += ", \"error\": " + jsonString(writeError);
      char buf[64];
      snprintf(buf, sizeof buf, ", \"seconds\": %.6f}", seconds);
      printf("%s%s\n", line.c_str(), buf);
    } else {
      if (named) printf("frame: %s%s%s\n", f.left.c_str(), stereo ? " " : "", f.right.c_str());
      if (found && pose) {
        printf("%s is found.\n", objectName.c_str());
        for (int i = 0; i < 3; ++i) {
          printf("  [ %7.4f %7.4f %7.4f  %8.4f ] \n", R[3 * i], R[3 * i + 1], R[3 * i + 2], T[i]);
        }
      } else {
        printf("%s is not found.\n", objectName.c_str());
      }
    }
    fflush(stdout);
  }

  std::string cameraJson(SIFTPatternFinder& s, bool found, bool pose) {
    std::string out = std::string("{\"found\": ") + (found ? "true" : "false") +
                      ", \"pose\": " + (pose ? "true" : "false") + ", \"matches\": " +
                      std::to_string(s.matcher.matchCount < 0 ? 0 : s.matcher.matchCount);
    if (found) out += ", \"homography\": " + jsonNumbers(s.matcher.homography, 9);
    return out + "}";
  }

  // Writes the result picture; a failure is counted, named on stderr and left in *error.
  void writeResult(char which, const std::string& path, std::string* error) {
    PXT::Image img;
    finder.composeResultImage(which, &img, false, true, true);
    std::string reason = img.data == nullptr ? "no result image was composed" : "";
    if (reason.empty()) {
      // The drawer puts red in byte 0; image files hold blue first. Swap so the colours in the
      // file are the ones drawn.
      for (int32_t y = 0; y < img.height; ++y) {
        uint8_t* p = img.row(y);
        for (int32_t x = 0; x < img.width; ++x) std::swap(p[3 * x], p[3 * x + 2]);
      }
      PXT::saveImage(path.c_str(), &img, &reason);
    }
    if (reason.empty()) return;
    ++failures;
    *error = path + ": cannot write the result image: " + reason;
    clearProgress();
    fprintf(stderr, "%s\n", error->c_str());
  }

  // Progress bar on standard error, only when it is a terminal.
  bool showProgress = false;
  bool progressShown = false;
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
      fprintf(stderr, "\r%*s\r", 50, "");
      progressShown = false;
    }
  }
};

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

int main(int argc, char** argv) {
  Runner run;
  if (int status = parseArguments(argc, argv, run.o)) return status;
  const Options& o = run.o;
  if (!o.resultDir.empty()) {
    struct stat info;
    const char* reason = nullptr;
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
    if (o.images.size() > 1) f.right = o.images[1];
    frames.push_back(f);
  }
  if (int status = run.setUp()) return status;

  const bool batch = !o.list.empty();
  std::vector<std::string> results;
  if (batch && !o.resultDir.empty()) results = resultNames(frames, o.resultDir);
  run.showProgress = batch && isatty(STDERR_FILENO);
  for (size_t i = 0; i < frames.size(); ++i) {
    run.progress(i, frames.size());
    run.runFrame(frames[i], batch ? (results.empty() ? "" : results[i]) : o.resultImage, batch);
  }
  run.progress(frames.size(), frames.size());
  if (run.progressShown) fputc('\n', stderr);
  return run.failures > 0 ? 1 : 0;
}
