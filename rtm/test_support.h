// Process helpers for the cross-process tests: child processes with their output in files, a
// free loopback port, and an omniNames of the test's own. Everything is bounded in time.
#ifndef RTM_TEST_SUPPORT_H
#define RTM_TEST_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace rtmtest {

// Polls `done` every 20 ms for at most `seconds`; returns its last value.
bool waitFor(const std::function<bool()>& done, double seconds);

// A temporary directory removed (with its files) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `args` in `dir` with stdout and stderr written to the given files.
  bool start(const std::vector<std::string>& args, const std::string& dir,
             const std::string& outFile, const std::string& errFile);
  // Waits at most `seconds` for the process to end; true with its exit status when it did.
  bool wait(double seconds, int* status = nullptr);
  bool running();
  void signal(int sig);
  // SIGTERM, then SIGKILL if it is still there after `seconds`.
  void stop(double seconds = 5.0);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A loopback TCP port that was free a moment ago.
int freeLoopbackPort();

// omniNames on a free loopback port with its data in a temporary directory.
class NameServer {
 public:
  // Starts it and waits until it answers; false when it did not come up.
  bool start();
  // Ends it, forgets every binding and starts it again on the same port.
  bool restartEmpty();
  ~NameServer();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool launch();

  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// Runs a command to completion (bounded), capturing stdout and stderr together.
int runCommand(const std::vector<std::string>& args, const std::string& dir, std::string* output,
               double seconds = 60.0);

}  // namespace rtmtest

#endif  // RTM_TEST_SUPPORT_H
