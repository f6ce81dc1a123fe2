/*
 * Runs and supervises helper processes for the cross-process tests. ChildProcess forks a command
 * with stdout and stderr sent to files, and reaps it by polling waitpid through waitFor, so every
 * wait is bounded in time. NameServer builds on this: it takes a port from freeLoopbackPort,
 * starts omniNames there and polls with connect until the port answers or the process exits.
 * runCommand combines TempDir, ChildProcess and readFile to run a command to completion and return
 * its output. ChildProcess keeps the reaped status, so wait, running, signal and stop can follow
 * start in any order.
 */
#include "rtm/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rtmtest {

bool waitFor(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  for (;;) {
    if (done()) return true;
    // After the deadline, done is asked once more, so a condition that came true during the last
    // 20 ms sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rtmtest.XXXXXX").string();
  char* p = ::mkdtemp(&tmpl[0]);
  // If mkdtemp fails, the path falls back to /tmp, and the destructor leaves that directory in
  // place.
  path_ = p != nullptr ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& args, const std::string& dir,
                         const std::string& outFile, const std::string& errFile) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Exit codes 126 and 127 mark a failed chdir and a failed exec. The parent sees them only as
    // the exit status, because start has already returned true.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // A file that failed to open leaves the inherited descriptor in place rather than stopping the
    // child.
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    if (in >= 0) ::dup2(in, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  return true;
}

bool ChildProcess::wait(double seconds, int* status) {
  if (pid_ < 0) return true;
  bool ended = waitFor(
      [&] {
        if (reaped_) return true;
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        // waitpid returns 0 while the child runs. Once the child is reaped, the status is kept and
        // later calls return it without calling waitpid again.
        if (r == pid_) {
          reaped_ = true;
          status_ = st;
        }
        return reaped_;
      },
      seconds);
  if (ended && status != nullptr) *status = status_;
  return ended;
}

// A single poll with zero timeout, which also reaps a child that has just ended.
bool ChildProcess::running() { return pid_ >= 0 && !wait(0.0); }

void ChildProcess::signal(int sig) {
  if (pid_ >= 0 && !reaped_) ::kill(pid_, sig);
}

void ChildProcess::stop(double seconds) {
  if (pid_ < 0 || !running()) return;
  signal(SIGTERM);
  if (!wait(seconds)) {
    signal(SIGKILL);
    wait(5.0);
  }
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back with getsockname. Closing the socket
  // releases it, so another process may take it before use. A result of 0 means failure.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

namespace {

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NameServer::launch() {
  // omniNames listens on every interface by default; the endpoint keeps it on loopback.
  std::vector<std::string> args{
      "omniNames", "-start",       std::to_string(port_),
      "-datadir",  dir_.path(),    "-logdir",
      dir_.path(), "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port_)};
  if (!process_.start(args, dir_.path(), dir_.file("omniNames.out"), dir_.file("omniNames.err")))
    return false;
  // Polling ends early if omniNames exits. The running check afterwards tells an answering server
  // apart from one that died.
  if (waitFor([&] { return portAnswers(port_) || !process_.running(); }, 20.0) &&
      process_.running())
    return true;
  process_.stop();
  return false;
}

bool NameServer::start() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freeLoopbackPort();
    // Each attempt picks a new port, since a failed launch may mean the chosen port was taken in
    // the meantime.
    if (port_ != 0 && launch()) return true;
  }
  return false;
}

bool NameServer::restartEmpty() {
  process_.stop();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::error_code ec;
    std::filesystem::remove_all(entry.path(), ec);
  }
  // The port may take a moment to be free again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Retries keep port_, so clients keep the same address.
    if (launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

NameServer::~NameServer() { process_.stop(); }

int runCommand(const std::vector<std::string>& args, const std::string& dir, std::string* output,
               double seconds) {
  TempDir tmp;
  ChildProcess child;
  std::string out = tmp.file("out"), err = tmp.file("err");
  if (!child.start(args, dir, out, err)) return -1;
  int status = 0;
  if (!child.wait(seconds, &status)) {
    child.stop();
    if (output) *output = readFile(out) + readFile(err) + "\n[timed out]";
    return -2;
  }
  if (output) *output = readFile(out) + readFile(err);
  // Results are -1 when the fork fails, -2 on timeout, -3 when the process ended without a normal
  // exit, and otherwise the exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace rtmtest
