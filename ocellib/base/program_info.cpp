/*
 * Builds the version line and scans a command line for a request for help or the version, passing
 * over the values that belong to the middleware's own options.
 */
#include "base/program_info.h"

#include <cstring>

std::string versionLine(const char* program) {
  return std::string(program) + " " + kVistrelVersion;
}

// argv[0] is skipped, and the first -h, --help or --version found decides the result. -f and -o
// always consume the next argument, so "-o -h" returns 0. An -ORB option consumes the next
// argument only when it does not start with '-'.
int middlewareHelpRequest(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-f") == 0 || std::strcmp(a, "-o") == 0) {
      ++i;
    } else if (std::strncmp(a, "-ORB", 4) == 0) {
      if (i + 1 < argc && argv[i + 1][0] != '-') ++i;
    } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      return 1;
    } else if (std::strcmp(a, "--version") == 0) {
      return 2;
    }
  }
  return 0;
}

const char* const kMiddlewareOptions =
    "  -f FILE          the middleware's configuration file, lines 'key: value' (default\n"
    "                   ./rtc.conf when it exists)\n"
    "  -o KEY:VALUE     one setting, e.g. -o corba.nameservers:127.0.0.1:2809 or\n"
    "                   -o exec_cxt.periodic.rate:4 (rtm/README.md lists them)\n"
    "  -ORBoption VALUE an omniORB option\n"
    "  -h, --help       this text;  --version  the version\n";
