// Runs a command-line tool as a user would and keeps what it printed: the tests of the tools
// judge their exit status and their messages.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tool_test {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `exe args`, with no input; its two output streams go through files in `dir` (ending in '/').
inline ToolRun runTool(const std::string& exe, const std::string& dir, const std::string& args) {
  const std::string cmd =
      exe + " " + args + " > " + dir + "tool_out.txt 2> " + dir + "tool_err.txt < /dev/null";
  ToolRun r;
  const int s = std::system(cmd.c_str());
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  r.out = readAll(dir + "tool_out.txt");
  r.err = readAll(dir + "tool_err.txt");
  return r;
}

}  // namespace tool_test
