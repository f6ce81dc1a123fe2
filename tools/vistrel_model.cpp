// vistrel-model: makes an object model from a flat picture of the object and its width. The
// picture is rendered as the rig's (rectified) cameras would see the object facing them squarely
// at a given distance, midway between the cameras; that side-by-side pair becomes the reference
// image beside the configuration file, and the object's section gets the regions (the whole
// picture in each camera) and the pose. The recogniser then loads the model to count its
// features.
//
// Object frame (the recogniser's): the picture lies in the object's xz-plane, x across, z up,
// origin at the middle of the picture's bottom edge. The pose in the section is the object's
// pose in the rig frame (origin midway between the cameras, x towards the right camera), which
// the recogniser shifts by half the baseline into each camera.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "base/config_path.h"
#include "base/program_info.h"
#include "camera/camera.h"
#include "classic/pattern_pose.h"
#include "engine/engine.h"
#include "stereo/stereo_rig.h"
#include "tools/config_edit.h"
#include "tools/image_input.h"

namespace {

const char* kUsage =
    "usage: vistrel-model --config RIG.cfg --name NAME --image IMG --width METRES "
    "[--distance METRES]\n"
    "  --config RIG.cfg    the rig (from vistrel-calibrate); the model is added to this file\n"
    "  --name NAME         the object's section (letters, digits, '_', '-', '.'; at most 22)\n"
    "  --image IMG         a flat picture of the object cut to its outline (PNG, JPEG, BMP)\n"
    "  --width METRES      the object's real width (the picture's width), in the rig's unit\n"
    "  --distance METRES   how far from the cameras the reference view is made (default: the\n"
    "                      distance at which the object fills half the picture)\n"
    "  --help, --version\n";

constexpr size_t kMaxConfigBytes = size_t{1} << 20;
// Below this many features in either camera's reference, finding the object becomes a matter
// of luck: partial views, blur and scale changes leave too few matches.
constexpr int kEnoughFeatures = 150;
// Margin kept between the object and the picture's edges, in pixels.
constexpr int kMargin = 8;

struct Options {
  std::string config, name, image;
  double width = 0.0, distance = 0.0;
};

int usageError(const std::string& message) {
  fprintf(stderr, "vistrel-model: %s\n", message.c_str());
  fputs(kUsage, stderr);
  return 2;
}

int inputError(const std::string& message) {
  fprintf(stderr, "vistrel-model: %s\n", message.c_str());
  return 2;
}

bool parseLength(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(out) && out > 0;
}

int parseArguments(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    }
    if (a == "--version") {
      printf("%s\n", versionLine("vistrel-model").c_str());
      exit(0);
    }
    if (a != "--config" && a != "--name" && a != "--image" && a != "--width" && a != "--distance") {
      return usageError(a.size() > 1 && a[0] == '-' ? "unknown option " + a
                                                    : "unexpected argument '" + a + "'");
    }
    if (i + 1 >= argc) return usageError("option " + a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--config") o.config = v;
    if (a == "--name") o.name = v;
    if (a == "--image") o.image = v;
    if ((a == "--width" && !parseLength(v, o.width)) ||
        (a == "--distance" && !parseLength(v, o.distance))) {
      return usageError(a + " needs a positive length, not '" + v + "'");
    }
  }
  if (o.config.empty()) return usageError("--config RIG.cfg is required");
  if (o.name.empty()) return usageError("--name NAME is required");
  if (o.image.empty()) return usageError("--image IMG is required");
  if (o.width == 0) return usageError("--width METRES is required");
  if (o.name.size() > 22 ||
      o.name.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.") !=
          std::string::npos) {
    return usageError("--name takes 1 to 22 letters, digits, '_', '-' or '.', not '" + o.name +
                      "'");
  }
  const auto& rig = stereorig::rigSections();
  if (std::find(rig.begin(), rig.end(), o.name) != rig.end() || o.name == "Default" ||
      o.name == "None") {
    return usageError("'" + o.name + "' is a reserved name; choose another --name");
  }
  return 0;
}

struct View {
  cv::Matx33d K;
  cv::Size size;
};

// The object's pose in the rig frame: facing the cameras squarely (object x = rig x, object z =
// rig −y) with its bottom-edge middle at T.
const cv::Matx33d kFacing(1, 0, 0, 0, 0, -1, 0, 1, 0);

// Pixel positions of the picture's corners (top-left, top-right, bottom-right, bottom-left) in
// one camera; pixel centres on whole coordinates.
std::vector<cv::Point2d> corners(const View& v, const cv::Vec3d& T, double shift, double W,
                                 double H) {
  const double object[4][2] = {{-W / 2, H}, {W / 2, H}, {W / 2, 0}, {-W / 2, 0}};
  std::vector<cv::Point2d> out;
  for (const auto& c : object) {
    const cv::Vec3d X = kFacing * cv::Vec3d(c[0], 0, c[1]) + T + cv::Vec3d(shift, 0, 0);
    const cv::Vec3d p = v.K * X;
    out.emplace_back(p[0] / p[2], p[1] / p[2]);
  }
  return out;
}

cv::Rect regionOf(const std::vector<cv::Point2d>& c) {
  double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
  for (const cv::Point2d& p : c) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  const int ix = static_cast<int>(std::lround(x0)), iy = static_cast<int>(std::lround(y0));
  return cv::Rect(ix, iy, static_cast<int>(std::lround(x1)) - ix,
                  static_cast<int>(std::lround(y1)) - iy);
}

bool inside(const cv::Rect& r, const cv::Size& size) {
  return r.x >= kMargin && r.y >= kMargin && r.x + r.width <= size.width - kMargin &&
         r.y + r.height <= size.height - kMargin;
}

// One camera's view of the picture on a plain background of the picture's mean colour (no
// edges of a background the real object will never be seen against).
cv::Mat render(const View& v, const cv::Mat& picture, const cv::Vec3d& T, double shift, double W,
               double H) {
  cv::Mat out(v.size, picture.type(), cv::mean(picture));
  // Shrinking by interpolation alone would alias: the picture is first brought to about the
  // size it covers on the screen.
  const double scale =
      std::min(v.K(0, 0) * W / (T[2] * picture.cols), v.K(1, 1) * H / (T[2] * picture.rows));
  cv::Mat texture = picture;
  if (scale < 1.0) {
    const cv::Size small(std::max(1, static_cast<int>(std::lround(picture.cols * scale))),
                         std::max(1, static_cast<int>(std::lround(picture.rows * scale))));
    cv::resize(picture, texture, small, 0, 0, cv::INTER_AREA);
  }
  const double tw = texture.cols, th = texture.rows;
  // Texture pixel (u, v) → object (x, z) on the picture plane, then into the camera.
  const cv::Matx33d M(W / tw, 0, W / tw * 0.5 - W / 2, 0, -H / th, H - H / th * 0.5, 0, 0, 1);
  const cv::Vec3d t = T + cv::Vec3d(shift, 0, 0);
  const cv::Matx33d RT(kFacing(0, 0), kFacing(0, 2), t[0], kFacing(1, 0), kFacing(1, 2), t[1],
                       kFacing(2, 0), kFacing(2, 2), t[2]);
  cv::warpPerspective(texture, out, cv::Mat(v.K * RT * M), v.size, cv::INTER_LINEAR,
                      cv::BORDER_TRANSPARENT);
  return out;
}

std::string regionText(const cv::Rect& r, int offset) {
  return std::to_string(r.x + offset) + " : " + std::to_string(r.y) + " : " +
         std::to_string(r.width) + " : " + std::to_string(r.height);
}

std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.10g", v == 0.0 ? 0.0 : v);
  return buf;
}

// What the model will be, worked out from the inputs before anything is written.
struct ModelPlan {
  std::string text;  // the configuration file as it stands
  stereorig::StereoRig rig;
  double width = 0.0, height = 0.0;  // the object, in the rig's unit
  double distance = 0.0;             // of the reference view
  cv::Vec3d T;                       // the object's position in the rig frame
  cv::Rect regions[2];               // the pattern's box in each camera's half
  int leftWidth = 0;                 // the left half's width (the right region's offset)
  cv::Mat reference;                 // the side-by-side reference picture
};

// Reads the configuration, the rig and the picture and plans the model: where the object fits,
// the reference view's distance and the rendered reference. 0, or the exit status of an input
// error (reported).
int planModel(const Options& o, ModelPlan* plan) {
  std::string error;
  std::string& text = plan->text;
  if (!tools::readTextFile(o.config, kMaxConfigBytes, text, error)) return inputError(error);
  if (text.find('\0') != std::string::npos) {
    return inputError(o.config + ": not a configuration file (binary data)");
  }
  stereorig::StereoRig& rig = plan->rig;
  bool rectifying = false;
  if (!stereorig::readStereoRig(o.config, rig, rectifying, error)) {
    return inputError(error + " (make the rig with vistrel-calibrate)");
  }
  const char* sections[2] = {"StereoCameraLeft", "StereoCameraRight"};
  for (const char* section : sections) {
    Camera camera;
    camera.readCameraConfigFile(o.config.c_str(), section, true, false, false);
    bool distorted = false;
    for (double d : camera.distortion) distorted = distorted || d != 0.0;
    if (distorted) {
      printf(
          "warning: [%s] has lens distortion; the reference is rendered for a camera "
          "without it\n",
          section);
    }
  }

  cv::Mat picture;
  if (!tools::readPicture(o.image, cv::IMREAD_COLOR, picture, error)) {
    return inputError(error);
  }
  const double W = plan->width = o.width;
  const double H = plan->height = W * picture.rows / picture.cols;
  const View views[2] = {{rig.rectified[0], rig.rectifiedSize},
                         {rig.rectified[1], rig.rectifiedSize}};
  const double b = rig.baseline;
  const double shifts[2] = {b / 2, -b / 2};  // rig → left, rig → right camera
  // Lengths whose squares (in pixels, with room for sums of them) leave the range of a double
  // make the rendering and every later pose computation meaningless: refused rather than turned
  // into a blank reference or a search that finds no distance.
  const double focal =
      std::max({views[0].K(0, 0), views[0].K(1, 1), views[1].K(0, 0), views[1].K(1, 1)});
  auto overflows = [&](double length) {
    const double pixels = length * focal * 10.0;
    return !std::isfinite(pixels * pixels * 1e6);
  };
  if (overflows(W) || overflows(H)) {
    return inputError("--width " + number(W) + " is too large to compute with; give the " +
                      "object's width in the rig's unit");
  }

  // Where the object fits in both pictures, and the default: half the picture.
  auto fits = [&](double d) {
    for (int k = 0; k < 2; ++k) {
      if (!inside(regionOf(corners(views[k], cv::Vec3d(0, H / 2, d), shifts[k], W, H)),
                  views[k].size)) {
        return false;
      }
    }
    return true;
  };
  double nearest = 0.0;
  for (int k = 0; k < 2; ++k) {
    // Half the picture, and no nearer than where half the baseline and half the object still
    // fit beside the principal point.
    const double room = std::min(views[k].K(0, 2), views[k].size.width - views[k].K(0, 2));
    nearest = std::max({nearest, views[k].K(0, 0) * W / (0.5 * views[k].size.width),
                        views[k].K(1, 1) * H / (0.5 * views[k].size.height),
                        room > kMargin ? views[k].K(0, 0) * (b + W) / 2 / (room - kMargin) : 0.0});
  }
  int steps = 0;
  while (!fits(nearest) && steps++ < 400) nearest *= 1.02;
  if (!fits(nearest)) {
    return inputError("the object does not fit in both cameras' pictures at any distance");
  }
  double& d = plan->distance;
  d = o.distance;
  if (d == 0.0) {
    // A whole number of pixels across, so that the region's edges meet the picture's.
    const double fx = views[0].K(0, 0);
    d = fx * W / std::floor(fx * W / nearest);
    if (!fits(d)) d = nearest;
  } else if (!fits(d)) {
    return inputError("at " + number(d) + " the object (" + number(W) + " x " + number(H) +
                      ") does not fit in both cameras' pictures; it fits from " + number(nearest) +
                      " on");
  }

  if (overflows(d)) {
    return inputError("--distance " + number(d) + " is too large to compute with; give it in " +
                      "the rig's unit");
  }

  // Sub-millimetre shifts put the left picture's top-left corner on a whole pixel.
  cv::Vec3d& T = plan->T;
  T = cv::Vec3d(0, H / 2, d);
  {
    const cv::Point2d tl = corners(views[0], T, shifts[0], W, H)[0];
    T[0] += (std::round(tl.x) - tl.x) * d / views[0].K(0, 0);
    T[1] += (std::round(tl.y) - tl.y) * d / views[0].K(1, 1);
  }
  cv::Rect* regions = plan->regions;
  cv::Mat halves[2];
  for (int k = 0; k < 2; ++k) {
    regions[k] = regionOf(corners(views[k], T, shifts[k], W, H));
    halves[k] = render(views[k], picture, T, shifts[k], W, H);
  }
  cv::hconcat(halves[0], halves[1], plan->reference);
  plan->leftWidth = views[0].size.width;
  return 0;
}

// Writes the model: the reference and a trial configuration beside the configuration, loaded by
// the engine before anything is replaced, then the reference and the configuration's section.
// The exit status; *refPath and features receive what the report names.
int writeModel(const Options& o, const ModelPlan& plan, std::string* refPathOut, int* features) {
  // The reference and a trial configuration go beside the configuration under temporary
  // names; the recogniser loads the model from them before anything is replaced.
  const double W = plan.width, H = plan.height, d = plan.distance;
  const cv::Rect* regions = plan.regions;
  const cv::Vec3d& T = plan.T;
  std::string error;
  const std::string dir = tools::directoryOf(o.config);
  const std::string refName = o.name + "_ref.png";
  const std::string refPath = dir + "/" + refName;
  const std::string pid = std::to_string(::getpid());
  const std::string trialRefName = "." + o.name + "_ref." + pid + ".png";
  const std::string trialRef = dir + "/" + trialRefName;
  const std::string trialConfig = dir + "/." + o.name + "." + pid + ".cfg";

  auto sectionText = [&](const std::string& file) {
    // A file name may hold anything, line ends included: it goes into a comment line only.
    std::string picture = tools::fileNameOf(o.image);
    for (char& c : picture) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    std::string s = "# " + o.name + ": " + picture + ", " + number(W) + " x " + number(H) +
                    ", reference view at " + number(d) + " (made by vistrel-model)\n";
    s += "[" + o.name + "]\n";
    s += "RefImgFile=" + file + "\n";
    s += "RefImgRegion=" + regionText(regions[0], 0) + "\n";
    s += "RefImgRegion2=" + regionText(regions[1], plan.leftWidth) + "\n";
    for (int i = 0; i < 3; ++i) {
      s += "CameraExtrinsic" + std::to_string(i) + "=" + number(kFacing(i, 0)) + " " +
           number(kFacing(i, 1)) + " " + number(kFacing(i, 2)) + " " + number(T[i]) + "\n";
    }
    return s;
  };
  auto withModel = [&](const std::string& file) {
    std::string t = tools::replaceSections(plan.text, {o.name}, sectionText(file), true);
    if (tools::sectionValue(t, "Default", "DefaultSIFTPattern").empty()) {
      t = tools::addKey(t, "Default", "DefaultSIFTPattern", o.name);
    }
    // The recogniser to use, unless the file chose one already.
    if (tools::sectionValue(t, "Default", "Estimator").empty()) {
      t = tools::addKey(t, "Default", "Estimator", "robust");
    }
    return t;
  };

  if (!cv::imwrite(trialRef, plan.reference)) {
    fprintf(stderr, "vistrel-model: %s: cannot write the reference image\n", trialRef.c_str());
    return 1;
  }
  if (!tools::writeTextFile(trialConfig, withModel(trialRefName), error)) {
    std::remove(trialRef.c_str());
    fprintf(stderr, "vistrel-model: %s\n", error.c_str());
    return 1;
  }
  // The recogniser's own load through the engine, as the component and vistrel-find load it,
  // with the component's SIFT settings (the engine's defaults).
  std::string loadError;
  bool loaded = false;
  {
    Engine engine;
    EngineSetUp s;
    s.config = trialConfig;
    s.object = o.name;
    s.estimatorFromFile = false;  // the features do not depend on it
    loaded = engine.setUp(s, &loadError) == SetUpFailure::None;
    features[0] = engine.referenceFeatures(0);
    features[1] = engine.referenceFeatures(1);
  }
  std::remove(trialConfig.c_str());
  if (!loaded && loadError.find(": no SIFT features") != std::string::npos) {
    std::remove(trialRef.c_str());
    return inputError(o.image + ": the picture gives no SIFT features (no texture); nothing " +
                      "written");
  }
  if (!loaded) {
    std::remove(trialRef.c_str());
    return inputError("the model does not load: " + loadError + "; nothing written");
  }
  if (std::rename(trialRef.c_str(), refPath.c_str()) != 0) {
    std::remove(trialRef.c_str());
    fprintf(stderr, "vistrel-model: %s: %s\n", refPath.c_str(), std::strerror(errno));
    return 1;
  }
  if (!tools::writeTextFile(o.config, withModel(refName), error)) {
    fprintf(stderr, "vistrel-model: %s\n", error.c_str());
    return 1;
  }
  *refPathOut = refPath;
  return 0;
}

// What was written, and the warnings about the model.
void reportModel(const Options& o, const ModelPlan& plan, const std::string& refPath,
                 const int* features) {
  const double W = plan.width, H = plan.height, d = plan.distance;
  const cv::Rect* regions = plan.regions;
  printf(
      "object '%s': %s, %s x %s, reference view at %s (in the rig's unit, that of its baseline "
      "%s)\n",
      o.name.c_str(), o.image.c_str(), number(W).c_str(), number(H).c_str(), number(d).c_str(),
      number(plan.rig.baseline).c_str());
  printf("reference image %s (left region %s, right region %s)\n", refPath.c_str(),
         regionText(regions[0], 0).c_str(), regionText(regions[1], plan.leftWidth).c_str());
  // The rig's unit is that of its calibration (of --square in vistrel-calibrate): poses are
  // reported only within a fixed range of it, and a width in another unit puts the model out of
  // that range.
  const double nearPose = kMinPoseDistance;
  const double farPose = kMaxPoseDistance;
  if (!(d > nearPose && d < farPose)) {
    printf(
        "warning: at %s rig units the reference view lies outside the %s to %s units in which "
        "poses are reported: the object would be found but its pose not reported. Give --width "
        "in the rig's unit (for a rig calibrated in metres, 0.19 for 19 cm)\n",
        number(d).c_str(), number(nearPose).c_str(), number(farPose).c_str());
  }
  printf("features: left %d, right %d\n", features[0], features[1]);
  const int fewest = std::min(features[0], features[1]);
  if (fewest < kEnoughFeatures) {
    printf(
        "warning: the model has only %d features; an object is found reliably with at least "
        "%d. Use a picture with more detail or texture, or a shorter --distance\n",
        fewest, kEnoughFeatures);
  }
  printf("wrote section [%s] of %s\n", o.name.c_str(), o.config.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int status = parseArguments(argc, argv, o)) return status;
  ModelPlan plan;
  if (int status = planModel(o, &plan)) return status;
  std::string refPath;
  int features[2] = {0, 0};
  if (int status = writeModel(o, plan, &refPath, features)) return status;
  reportModel(o, plan, refPath, features);
  return 0;
}
