// A real headless chromium for the tests of pages, driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages separated by NUL octets on descriptors 3 and 4), so
// that no port and no WebSocket client is needed. Every call is bounded in time.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tools_test {

class HeadlessBrowser {
 public:
  HeadlessBrowser() = default;
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // The browser to run: $VISTREL_CHROMIUM, else chromium (or chromium-browser) on PATH; "" when
  // there is none.
  static std::string find();

  // Starts the browser with a fresh profile in `profileDir` (its output into files there) and
  // opens `url` in a page. False with the reason in *error.
  bool open(const std::string& url, const std::string& profileDir, std::string* error);
  // The value of a JavaScript expression in the page (promises awaited); null when it threw or
  // the browser did not answer within `seconds`.
  nlohmann::json evaluate(const std::string& expression, double seconds = 10);
  // Evaluates `expression` every 50 ms until it equals `expected`, for at most `seconds`; the
  // last value.
  nlohmann::json waitFor(const std::string& expression, const nlohmann::json& expected,
                         double seconds = 20);
  // A PNG screenshot of the page, or "" on failure.
  std::string screenshot(int width, int height);
  void close();

 private:
  // Sends a command (to the page's session when `session`) and returns its reply, null on a
  // time-out or a broken pipe.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, bool session,
                      double seconds);

  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::string pending_;  // octets read past the last message
  int nextId_ = 1;
  std::string session_;
};

}  // namespace tools_test
