/*
 * Runs a chromium child process and drives one page in it over the DevTools protocol on a pair of
 * pipes. open finds the executable and forks it, with commands arriving on descriptor 3 and
 * replies leaving on descriptor 4. It then creates a page target, attaches to it and navigates it.
 * evaluate, waitFor and screenshot all go through call, which writes one NUL-terminated JSON
 * command under a fresh id and reads until the reply with that id comes or the deadline passes.
 * Octets read past the last whole message wait in pending_ between calls. close, which the
 * destructor also runs, asks the browser to quit, closes both pipe ends, then reaps or kills the
 * whole process group.
 */
#include "tools/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tools_test {

namespace {

using Clock = std::chrono::steady_clock;

// True only for an existing regular file that this process may execute; stat follows symbolic
// links, so a link to a binary counts, while a directory with its x bits set does not.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Each alphabet character adds 6 bits to `value`, and a byte is emitted whenever 8 are available;
// bits starts at -8 so the first byte comes after two characters. Example "TWE=": T (19) gives
// bits -2; W (22) makes value 1238 and bits 4, so (1238 >> 4) & 0xFF = 77 'M' is emitted; E (4)
// makes value 79236 and bits 2, so 97 'a' is emitted; '=' is skipped; the result is "Ma".
std::string base64Decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (char c : in) {
    const size_t d = chars.find(c);
    // Padding '=', line breaks and any other octet outside the alphabet are passed over, so
    // padding needs no case of its own; leftover bits short of a byte are dropped.
    if (d == std::string::npos) continue;
    value = (value << 6) + static_cast<int>(d);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

// Ends the browser and its process group even when the owner never called close.
HeadlessBrowser::~HeadlessBrowser() { close(); }

// A set VISTREL_CHROMIUM is the only candidate: when it is not an executable file, "" comes back
// without PATH being searched. Otherwise each name is tried in every PATH directory before the
// next name, so chromium anywhere beats chromium-browser.
std::string HeadlessBrowser::find() {
  if (const char* setting = std::getenv("VISTREL_CHROMIUM"))
    return executable(setting) ? setting : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    // `<=` lets the element after a trailing ':' be seen; empty elements, as in "/a::/b", are
    // skipped rather than meaning the current directory.
    while (start <= dirs.size()) {
      const size_t end = dirs.find(':', start);
      // For the last element end is npos, and substr with npos as its length takes the rest of the
      // string.
      const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
      if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return "";
}

bool HeadlessBrowser::open(const std::string& url, const std::string& profileDir,
                           std::string* error) {
  const std::string exe = find();
  if (exe.empty()) {
    *error = "no chromium on PATH (nor in VISTREL_CHROMIUM); `make deps` installs Debian's";
    return false;
  }
  int in[2], out[2];
  // All four ends are close-on-exec; the child's copies at 3 and 4 made by F_DUPFD and dup2 do not
  // carry that flag, so only those copies of the pipes survive execv.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The profile lives in profileDir/profile and the log in profileDir beside it, so each open
  // starts in its own directory.
  std::vector<std::string> args = {exe,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profileDir + "/profile",
                                   "about:blank"};
  // Chromium's sandbox cannot start as root; users are not root, and keep it.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // chromium's own output goes here, truncated at each open; the error for a page that fails to
  // open names this file.
  const std::string log = profileDir + "/chromium.log";
  // In the child pid_ is 0 and execution continues below; in the parent it holds the child's pid,
  // or -1 when fork failed.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A process group of its own: its helper processes end with it.
    ::setpgid(0, 0);
    // Descriptors 3 (commands in) and 4 (replies out), by way of high numbers so that the two
    // moves cannot overwrite each other.
    const int a = ::fcntl(in[0], F_DUPFD, 10), b = ::fcntl(out[1], F_DUPFD, 10);
    ::dup2(a, 3);
    ::dup2(b, 4);
    ::close(a);
    ::close(b);
    // Standard input reads /dev/null, and standard output and standard error both go to the log.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // argv points into the strings of args, which stay alive until execv replaces the process; 127
    // is the exit status when execv fails.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps the write end for commands and the read end for replies; these are stored
  // even when fork failed, so that close releases them.
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  if (pid_ < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  // The first command goes to the browser itself, not to a session, and has the longest limit
  // because its reply can come only once chromium has started and reads the pipe.
  nlohmann::json target = call("Target.createTarget", {{"url", "about:blank"}}, false, 30);
  if (!target.contains("targetId")) {
    *error = "chromium did not open a page (see " + log + ")";
    return false;
  }
  // With flatten set, the page's session is reached over the same pipe by adding a sessionId field
  // to messages, which call does when its session argument is true.
  nlohmann::json attached = call("Target.attachToTarget",
                                 {{"targetId", target["targetId"]}, {"flatten", true}}, false, 10);
  if (!attached.contains("sessionId")) {
    *error = "chromium did not attach to its page";
    return false;
  }
  session_ = attached["sessionId"];
  // A null result means there was no reply within 10 s; an errorText in the result means the load
  // itself failed.
  nlohmann::json navigated = call("Page.navigate", {{"url", url}}, true, 10);
  if (!navigated.is_object() || navigated.contains("errorText")) {
    *error = "chromium did not load " + url;
    return false;
  }
  return true;
}

// Ids rise from 1 for each browser, so the reply is matched by id alone; events (which carry no
// id, read as -1) and replies to other ids that arrive meanwhile are parsed and dropped. An error
// reply without "result" also yields null.
nlohmann::json HeadlessBrowser::call(const std::string& method, const nlohmann::json& params,
                                     bool session, double seconds) {
  // Before open and after close, every call returns null without touching a pipe.
  if (toBrowser_ < 0) return nullptr;
  const int id = nextId_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (session) message["sessionId"] = session_;
  // The protocol separates messages by a NUL octet, which is appended after the JSON text.
  const std::string text = message.dump() + '\0';
  // write may take only part of the text, so the loop resumes at `done`; the deadline below covers
  // only the wait for the reply.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(toBrowser_, text.data() + done, text.size() - done);
    if (n <= 0) return nullptr;
    done += static_cast<size_t>(n);
  }
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Whole messages first; events and other replies are passed over.
    for (size_t end; (end = pending_.find('\0')) != std::string::npos;) {
      nlohmann::json reply = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (reply.is_object() && reply.value("id", -1) == id)
        return reply.contains("result") ? reply["result"] : nlohmann::json();
    }
    // The time left is recomputed in each round, so several reads share one deadline; less than 1
    // ms left counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{fromBrowser_, POLLIN, 0};
    // 0 from poll (time-out) and -1 (an error or an interrupting signal) both end the call with
    // null.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
    char buffer[65536];
    const ssize_t n = ::read(fromBrowser_, buffer, sizeof(buffer));
    // 0 from read means chromium closed its end of the pipe.
    if (n <= 0) return nullptr;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// returnByValue makes the result JSON rather than a remote object handle, and awaitPromise waits
// for a promise to settle. A thrown expression carries exceptionDetails; a result without "value",
// such as undefined, also gives null.
nlohmann::json HeadlessBrowser::evaluate(const std::string& expression, double seconds) {
  nlohmann::json r = call(
      "Runtime.evaluate",
      {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true, seconds);
  if (!r.is_object() || r.contains("exceptionDetails") || !r.contains("result")) return nullptr;
  return r["result"].value("value", nlohmann::json());
}

// The expression is evaluated at least once, even when seconds is 0, and each evaluation may
// itself take up to 5 s, so the whole wait can run past `seconds` by that much. Callers compare
// the returned value with `expected` to tell success from time-out.
nlohmann::json HeadlessBrowser::waitFor(const std::string& expression,
                                        const nlohmann::json& expected, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  nlohmann::json value;
  do {
    value = evaluate(expression, 5);
    if (value == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return value;
}

// The viewport is set first so that the PNG is width x height at scale 1; the reply to that
// override is not checked, and a capture without "data" gives "".
std::string HeadlessBrowser::screenshot(int width, int height) {
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, true,
       10);
  nlohmann::json shot = call("Page.captureScreenshot", {{"format", "png"}}, true, 20);
  return shot.contains("data") ? base64Decode(shot["data"]) : "";
}

// May be called more than once: each resource is released only while its field is set, and every
// field is reset afterwards.
void HeadlessBrowser::close() {
  if (toBrowser_ >= 0) {
    // The reply to Browser.close is not needed; the 5 s limit keeps an unresponsive browser from
    // holding close up any longer.
    call("Browser.close", nlohmann::json::object(), false, 5);
    ::close(toBrowser_);
    toBrowser_ = -1;
  }
  if (fromBrowser_ >= 0) {
    ::close(fromBrowser_);
    fromBrowser_ = -1;
  }
  // Up to 100 non-blocking waits 50 ms apart give the browser 5 s to exit. The child called
  // setpgid(0, 0), so -pid_ addresses its whole process group.
  if (pid_ > 0) {
    // Closing asks it to end; after five seconds it is made to.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // helpers that outlived it
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace tools_test
