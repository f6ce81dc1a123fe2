// What every Vistrel program says about itself: its version, and the command-line manners of the
// programs whose arguments belong to the middleware (the components' processes).
#pragma once

#include <string>

// The version of Vistrel's programs; the components' profiles carry the same ("version").
inline constexpr char kVistrelVersion[] = "0.4.0";

// "NAME 0.4.0".
std::string versionLine(const char* program);

// For a command line handed to the middleware's manager: 1 when it asks for help (-h, --help),
// 2 when it asks for the version (--version), 0 otherwise. The values of the middleware's own
// options (-f FILE, -o KEY:VALUE, -ORBoption VALUE) are not looked at.
int middlewareHelpRequest(int argc, const char* const* argv);

// The middleware's options, for the usage text of the programs above.
extern const char* const kMiddlewareOptions;
