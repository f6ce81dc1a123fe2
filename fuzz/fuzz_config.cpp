// The configuration file over arbitrary contents, through the loaders the component and the
// tools call: the rig calibration, the object model (the default one and a named one) and the
// estimator; a model they accept has its regions checked against its reference picture as the
// engine checks them before extracting features (a small picture, ref.png, lies beside the file
// for the model to name; the feature extraction itself is not built with this compiler). Then
// the reader itself, with a variable of every type registered in the unnamed section and in a
// named one, with and without bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/config.h"
#include "engine/engine.h"
#include "image/image.h"
#include "image/image_file.h"

namespace {

const std::string& scratchDir() {
  static const std::string dir = "/tmp/vistrel_fuzz_config_" + std::to_string(getpid()) + "/";
  return dir;
}

struct Targets {
  char letter = 0;
  int32_t count = 0;
  float ratio = 0;
  double scale = 0;
  char name[16] = {};
  bool flag = false;
  char dir[8] = {};
  int32_t unused7 = 0, unused8 = 0;
};

void registerAll(Config& config, const char* section, Targets& t) {
  config.addVariable(section, "Letter", Config::Char, &t.letter, 'a');
  config.addVariable(section, "Count", Config::Int, &t.count, 3, -10, 10);
  config.addVariable(section, "Ratio", Config::Float, &t.ratio, 0.5, 0.0, 1.0);
  config.addVariable(section, "Scale", Config::Double, &t.scale);
  config.addVariable(section, "Name", Config::String, t.name, "none");
  config.addVariable(section, "Flag", Config::Bool, &t.flag, 0);
  config.addVariable(section, "Dir", Config::Directory, t.dir, "/tmp");
  config.addVariable(section, "Unused7", 7, &t.unused7);
  config.addVariable(section, "Unused8", 8, &t.unused8);
  // A text variable registered without a capacity: nothing may ever be written to it.
  config.addVariable(section, "NoCapacity", Config::String, static_cast<void*>(t.name));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mkdir(scratchDir().c_str(), 0700);
  // A 64 x 32 side-by-side picture.
  PXT::Image picture(64, 32, PXT::PIXEL_RGB, true);
  uint32_t state = 12345;
  for (int32_t y = 0; y < picture.height; ++y) {
    uint8_t* row = picture.row(y);
    for (int32_t x = 0; x < picture.width * 3; ++x) {
      state = state * 1103515245u + 12345u;
      row[x] = static_cast<uint8_t>(((x / 12 + y / 4) % 2) * 160 + (state >> 27));
    }
  }
  if (!PXT::saveImage((scratchDir() + "ref.png").c_str(), &picture)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchDir() + "f.cfg";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  std::string error;
  RigCalibration rig;
  Estimator estimator;
  loadRigCalibration(path, &rig, &error);
  loadEstimator(path, &estimator, &error);
  for (const char* name : {"", "box"}) {
    ObjectModel model;
    if (!loadObjectModel(path, name, &model, &error)) continue;
    // What the records accept passes their own check, and its regions are checked against
    // the picture it names.
    if (!model.validate().empty()) std::abort();
    PXT::Image picture;
    if (PXT::loadImage(model.imageFile.c_str(), &picture, PXT::PIXEL_FLOAT, &error) != nullptr)
      regionInPicture(model, picture.width, picture.height);
  }

  Targets unnamed, named;
  Config config;
  registerAll(config, nullptr, unnamed);
  registerAll(config, "cam", named);
  config.process(path.c_str(), nullptr, false, false);
  config.process(path.c_str(), "cam", true, false);
  config.process(path.c_str(), "nosuch", true, false);
  return 0;
}
