// The engine's options records and the records read from the configuration file.
#include <cmath>
#include <cstdio>

#include "base/config.h"
#include "base/config_path.h"
#include "camera/camera.h"
#include "engine/engine.h"

namespace {

std::string number(double v) {
  char text[40];
  snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string bad(const char* field, double value, const char* rule) {
  return std::string(field) + " = " + number(value) + " (" + rule + ")";
}

// The file must be one the configuration reader reads; the reason otherwise.
bool readable(const std::string& path, std::string* error) {
  const std::string problem = Config::checkFile(path.c_str());
  if (problem.empty()) return true;
  *error = path + ": cannot read the configuration file: " + problem;
  return false;
}

}  // namespace

std::string EngineOptions::validate() const {
  std::string e = left.validate();
  if (!e.empty()) return "left SIFT " + e;
  e = right.validate();
  if (!e.empty()) return "right SIFT " + e;
  if (estimator != Estimator::Classic && estimator != Estimator::Robust)
    return bad("estimator", static_cast<int>(estimator), "must be classic or robust");
  return std::string();
}

bool loadObjectModel(const std::string& path, const std::string& name, ObjectModel* model,
                     std::string* error) {
  if (!readable(path, error)) return false;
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
  if (!cfg.isSet(section, "RefImgFile")) {
    *error =
        path + ": unknown object '" + m.name + "' (no section [" + m.name + "] with RefImgFile)";
    return false;
  }
  // A relative name is looked up beside the configuration file first.
  m.imageFile = pathBesideConfig(path.c_str(), file);
  if (sscanf(region, "%d : %d : %d : %d", &m.region[0], &m.region[1], &m.region[2], &m.region[3]) !=
      4) {
    *error = path + ": object '" + m.name + "' has no valid RefImgRegion (x : y : w : h)";
    return false;
  }
  if (cfg.isSet(section, "RefImgRegion2")) {
    if (sscanf(region2, "%d : %d : %d : %d", &m.region2[0], &m.region2[1], &m.region2[2],
               &m.region2[3]) != 4) {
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
  *model = m;
  return true;
}

bool loadEstimator(const std::string& path, Estimator* estimator, std::string* error) {
  if (!readable(path, error)) return false;
  char text[64] = {};
  Config cfg;
  cfg.addVariable("Default", "Estimator", Config::String, text);
  cfg.process(path.c_str(), "Default", false, false);
  if (!cfg.isSet("Default", "Estimator")) {
    *estimator = Estimator::Classic;
    return true;
  }
  if (!parseEstimator(text, estimator)) {
    *error = path + ": [Default] Estimator = '" + text + "' (must be classic or robust)";
    return false;
  }
  return true;
}
