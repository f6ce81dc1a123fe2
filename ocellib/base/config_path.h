// Files named inside a configuration file.
#pragma once

#include <string>

// Where a file named in the configuration file at configPath lies: a relative name is looked up
// beside the configuration file first, so that a configuration and the files it names can move
// together, and otherwise taken as written (relative to the working directory, as older
// configurations name them). Absolute and empty names are returned unchanged.
std::string pathBesideConfig(const char* configPath, const char* name);
