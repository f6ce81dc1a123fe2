// Config::process over arbitrary file contents, with a variable of every type registered in the
// unnamed section and in a named one, with and without bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/config.h"

namespace {

std::string scratchPath() {
  return "/tmp/vistrel_fuzz_config_" + std::to_string(getpid()) + ".cfg";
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  Targets unnamed, named;
  Config config;
  registerAll(config, nullptr, unnamed);
  registerAll(config, "cam", named);
  config.process(path.c_str(), nullptr, false, false);
  config.process(path.c_str(), "cam", true, false);
  config.process(path.c_str(), "nosuch", true, false);
  return 0;
}
