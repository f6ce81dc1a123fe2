// The engine's options records and the records read from the configuration file.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/config.h"
#include "base/config_path.h"
#include "camera/camera.h"
#include "engine/engine.h"

namespace {

std::string number(double v) {
  char text[40];
  // %g gives "-1", "1e+30", "nan" or "inf" for the values the tests show, well within the 40
  // bytes.
  snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string bad(const char* field, double value, const char* rule) {
  // Gives text such as "sigma = -1 (must be above 0 and at most 5)".
  return std::string(field) + " = " + number(value) + " (" + rule + ")";
}

// The file must be one the configuration reader reads; the reason otherwise.
bool readable(const std::string& path, std::string* error) {
  // An empty answer from checkFile means the file can be read.
  const std::string problem = Config::checkFile(path.c_str());
  if (problem.empty()) return true;
  *error = path + ": cannot read the configuration file: " + problem;
  return false;
}

}  // namespace

std::string EngineOptions::validate() const {
  // Returns the first failure, checked in this order: left SIFT, right SIFT, estimator, trackGap.
  std::string e = left.validate();
  if (!e.empty()) return "left SIFT " + e;
  e = right.validate();
  if (!e.empty()) return "right SIFT " + e;
  if (estimator != Estimator::Classic && estimator != Estimator::Robust)
    return bad("estimator", static_cast<int>(estimator), "must be classic or robust");
  // Written as a negation so that NaN, which fails every comparison, is refused as well.
  if (!(trackGap >= 0.0 && trackGap <= 60.0))
    return bad("trackGap", trackGap, "must be within 0 and 60 seconds");
  return std::string();
}

namespace {

std::string regionText(const int32_t* r) {
  return std::to_string(r[0]) + " : " + std::to_string(r[1]) + " : " + std::to_string(r[2]) +
         " : " + std::to_string(r[3]);
}

// "%d : %d : %d : %d" as sscanf reads it (text after the fourth number ignored), except that a
// number beyond the 32-bit range is refused rather than wrapped.
bool parseRegion(const char* text, int32_t* out) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      while (std::isspace(static_cast<unsigned char>(*p))) ++p;
      if (*p != ':') return false;
      ++p;
    }
    char* end = nullptr;
    // errno is reset first so that an ERANGE left over from an earlier call is not mistaken for
    // this one.
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    // Refuses an empty field (end == p, as when the key is absent) and anything outside int32_t,
    // such as 4294967296.
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out[i] = static_cast<int32_t>(v);
    p = end;
  }
  return true;
}

std::string checkRegion(const char* key, const int32_t* r) {
  // The area is checked before the origin, so "-5 : 120 : 0 : 0" is reported as having no area.
  if (r[2] <= 0 || r[3] <= 0)
    return std::string(key) + " " + regionText(r) + " has no area (w and h must be above 0)";
  if (r[0] < 0 || r[1] < 0)
    return std::string(key) + " " + regionText(r) +
           " starts outside the picture (x and y must "
           "be 0 or more)";
  return std::string();
}

}  // namespace

std::string ObjectModel::validate() const {
  std::string bad = checkRegion("RefImgRegion", region);
  // RefImgRegion2 is checked only when it is present and RefImgRegion has passed.
  if (bad.empty() && hasRegion2) bad = checkRegion("RefImgRegion2", region2);
  if (!bad.empty()) return bad;
  bad = checkPatternPose(R, T);
  if (!bad.empty()) return "CameraExtrinsic0..2: " + bad;
  return std::string();
}

std::string regionInPicture(const ObjectModel& model, int32_t width, int32_t height) {
  // Each camera's half is width/2 columns; the right half starts at column width/2.
  const int64_t half = width / 2;
  for (int k = 0; k < 2; ++k) {
    if (k == 1 && !model.hasRegion2) continue;
    const int32_t* r = k == 0 ? model.region : model.region2;
    const int64_t x0 = k == 0 ? 0 : half;
    // For a width of 1280, half = 640; a right region at x = 1100 with w = 324 ends at 1424, past
    // 1280, and is refused.
    if (r[0] < x0 || r[1] < 0 || static_cast<int64_t>(r[0]) + r[2] > x0 + half ||
        static_cast<int64_t>(r[1]) + r[3] > height) {
      return std::string(k == 0 ? "RefImgRegion " : "RefImgRegion2 ") + regionText(r) +
             " does not lie inside the " + (k == 0 ? "left" : "right") + " half of the " +
             std::to_string(width) + " x " + std::to_string(height) + " reference picture (x " +
             std::to_string(x0) + " to " + std::to_string(x0 + half) + ", y 0 to " +
             std::to_string(height) + ")";
    }
  }
  return std::string();
}

bool loadObjectModel(const std::string& path, const std::string& name, ObjectModel* model,
                     std::string* error) {
  if (!readable(path, error)) return false;
  // Built in a local record, so *model changes only on success.
  ObjectModel m;
  m.configFile = path;
  m.name = name;
  if (m.name.empty()) {
    char def[520] = {};
    Config cfg;
    cfg.addVariable("Default", "DefaultSIFTPattern", Config::String, def);
    cfg.process(path.c_str(), "Default", false, false);
    m.name = def;
    if (m.name.empty()) {
      *error = path + ": no object given and no DefaultSIFTPattern in section [Default]";
      return false;
    }
  }
  const char* section = m.name.c_str();
  char file[200] = {}, region[200] = {}, region2[200] = {};
  Config cfg;
  cfg.addVariable(section, "RefImgFile", Config::String, file);
  cfg.addVariable(section, "RefImgRegion", Config::String, region);
  cfg.addVariable(section, "RefImgRegion2", Config::String, region2);
  cfg.process(path.c_str(), section, false, false);
  // The presence of RefImgFile is what shows that the object's section exists.
  if (!cfg.isSet(section, "RefImgFile")) {
    *error =
        path + ": unknown object '" + m.name + "' (no section [" + m.name + "] with RefImgFile)";
    return false;
  }
  // A relative name is looked up beside the configuration file first.
  m.imageFile = pathBesideConfig(path.c_str(), file);
  if (!parseRegion(region, m.region)) {
    *error = path + ": object '" + m.name + "' has no valid RefImgRegion (x : y : w : h)";
    return false;
  }
  if (cfg.isSet(section, "RefImgRegion2")) {
    if (!parseRegion(region2, m.region2)) {
      *error = path + ": object '" + m.name + "' has no valid RefImgRegion2 (x : y : w : h)";
      return false;
    }
    m.hasRegion2 = true;
  }
  Camera pose;
  if (!pose.readCameraConfigFile(path.c_str(), section, false, true, false)) {
    *error = path + ": object '" + m.name + "' has no pose (CameraExtrinsic0..2)";
    return false;
  }
  for (int i = 0; i < 9; ++i) m.R[i] = pose.R[i];
  for (int i = 0; i < 3; ++i) m.T[i] = pose.T[i];
  // The loaded record is held to the same rules as one that setObject receives.
  const std::string bad = m.validate();
  if (!bad.empty()) {
    *error = path + ": object '" + m.name + "': " + bad;
    return false;
  }
  *model = m;
  return true;
}

bool loadEstimator(const std::string& path, Estimator* estimator, std::string* error) {
  if (!readable(path, error)) return false;
  char text[64] = {};
  Config cfg;
  cfg.addVariable("Default", "Estimator", Config::String, text);
  cfg.process(path.c_str(), "Default", false, false);
  // An absent key is not an error: the estimator is classic and *error is left untouched.
  if (!cfg.isSet("Default", "Estimator")) {
    *estimator = Estimator::Classic;
    return true;
  }
  // Matching is exact, so "Robust" or an empty value is refused.
  if (!parseEstimator(text, estimator)) {
    *error = path + ": [Default] Estimator = '" + text + "' (must be classic or robust)";
    return false;
  }
  return true;
}
