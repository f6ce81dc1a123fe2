/*
 * Resolves a file named in a configuration file: a relative name is tried beside that file and
 * used only if a regular file exists there; otherwise it is returned as written.
 */
#include "base/config_path.h"

#include <sys/stat.h>

std::string pathBesideConfig(const char* configPath, const char* name) {
  if (name == nullptr) return std::string();
  const std::string file = name;
  if (file.empty() || file[0] == '/' || configPath == nullptr) return file;
  const std::string config = configPath;
  const size_t slash = config.find_last_of('/');
  const std::string beside =
      (slash == std::string::npos ? std::string() : config.substr(0, slash + 1)) + file;
  struct stat st {};
  // "cfg/a.cfg" naming "ref.png" gives "cfg/ref.png" when that is a regular file. A config path
  // with no slash makes beside equal to file, so no stat is made.
  if (beside != file && ::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  return file;
}
