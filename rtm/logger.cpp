/*
 * Keeps one process-wide sink that decides whether a middleware message is written and where it
 * goes. configureLogger replaces the settings and the output target while holding the sink's
 * mutex, and logEnabled and logMessage read that same state under the same mutex, so a
 * reconfiguration never lands in the middle of a line. LoggerSettings::from turns logger.*
 * properties into settings and collects refusals instead of failing. routeOrbMessages hands
 * omniORB's own log text to logMessage at WARN.
 */
#include "rtm/logger.h"

#include <omniORB4/CORBA.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "rtm/properties.h"

namespace RTC {

namespace {

// Indexed by the LogLevel enumerator's value, so the order must match the enum: index 3 is "WARN"
// for LogLevel::Warn. parseLogLevel scans this array from Silent up to Paranoid.
const char* const kLevelNames[] = {"SILENT", "FATAL", "ERROR",   "WARN",    "INFO",
                                   "DEBUG",  "TRACE", "VERBOSE", "PARANOID"};

// Works on a copy, byte by byte. The cast to unsigned char keeps toupper defined for bytes above
// 127. Level names, enable values and STDERR/STDOUT are all compared in this form, which makes
// those comparisons case-insensitive.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The logger's state; the mutex orders lines from several threads.
struct Sink {
  // Held for the whole body of configureLogger, logEnabled and logMessage. A line is therefore
  // written against one consistent set of settings and target.
  std::mutex mutex;
  LoggerSettings settings;
  // Holds stdout for STDOUT (not owned, so never closed) or the FILE from fopen for a file name.
  // Null means standard error.
  FILE* file = nullptr;  // owned when `owned`
  bool owned = false;
  // Set only for a file that configureLogger opened. STDOUT and standard error get the bare text.
  bool stamped = false;  // a file: lines carry the time and the level
};

Sink& sink() {
  // A function-local static is initialised once even when the first calls come from several
  // threads at the same time.
  static Sink* s = new Sink;  // never destroyed: messages may come from threads at exit
  return *s;
}

// The caller must hold s.mutex. Only a file that fopen opened is closed, so stdout stays open. The
// sink falls back to unstamped standard error.
void closeLocked(Sink& s) {
  if (s.owned && s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.owned = false;
  s.stamped = false;
}

// Replaces each "%p" with the process id and copies a '%' that is not followed by 'p' unchanged.
// With pid 1234, "rtc%p.log" becomes "rtc1234.log".
std::string withPid(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == 'p') {
      out += std::to_string(static_cast<long>(getpid()));
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

// omniORB calls this for its own messages. Trailing CR/LF characters are stripped because
// logMessage adds its own line end, and a line that ends up empty is dropped.
void orbLog(const char* text) {
  if (text == nullptr) return;
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) logMessage(LogLevel::Warn, line);
}

}  // namespace

const char* logLevelName(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

// Compares the upper-cased text with each name in turn, so "warn" and "Warn" both give Warn.
// *level is left untouched on failure, which lets LoggerSettings::from keep its default of Info.
bool parseLogLevel(const std::string& text, LogLevel* level) {
  const std::string u = upper(text);
  for (int i = 0; i <= static_cast<int>(LogLevel::Paranoid); ++i) {
    if (u == kLevelNames[i]) {
      *level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

// Starts from the defaults and overwrites a field only when its value is understood. enable is
// checked before log_level, so refusals appear in that order whatever order the keys were set in.
// file_name is taken verbatim. *error is always assigned, even with an empty string.
LoggerSettings LoggerSettings::from(const Properties& config, std::string* error) {
  LoggerSettings s;
  std::string problems;
  auto refuse = [&](const std::string& key, const std::string& value, const char* wanted,
                    const char* used) {
    if (!problems.empty()) problems += "; ";
    problems += key + " '" + value + "' refused (" + wanted + "); " + used + " is used";
  };
  if (config.hasKey("logger.enable")) {
    const std::string v = config.getProperty("logger.enable");
    const std::string u = upper(v);
    if (u == "YES" || u == "TRUE" || u == "ON")
      s.enable = true;
    else if (u == "NO" || u == "FALSE" || u == "OFF")
      s.enable = false;
    else
      refuse("logger.enable", v, "YES or NO", "YES");
  }
  if (config.hasKey("logger.log_level")) {
    const std::string v = config.getProperty("logger.log_level");
    if (!parseLogLevel(v, &s.level))
      refuse("logger.log_level", v,
             "SILENT, FATAL, ERROR, WARN, INFO, DEBUG, TRACE, VERBOSE or PARANOID", "INFO");
  }
  s.fileName = config.getProperty("logger.file_name");
  if (error != nullptr) *error = problems;
  return s;
}

// The previous target is closed first. Even when the open fails, the new enable and level are
// already in force and messages go to standard error. An empty name or STDERR gives unstamped
// stderr, and STDOUT gives unstamped stdout. Any other name is expanded for %p and opened for
// appending with time stamps.
bool configureLogger(const LoggerSettings& settings, std::string* error) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  closeLocked(s);
  s.settings = settings;
  const std::string u = upper(settings.fileName);
  if (settings.fileName.empty() || u == "STDERR") return true;
  if (u == "STDOUT") {
    s.file = stdout;
    return true;
  }
  const std::string path = withPid(settings.fileName);
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    if (error != nullptr)
      *error = "logger.file_name '" + settings.fileName + "': " + path +
               " cannot be opened for appending (" + std::strerror(errno) +
               "); messages go to standard error";
    return false;
  }
  s.file = f;
  s.owned = true;
  s.stamped = true;
  return true;
}

// Uses the same filter as logMessage. With the level set to Warn (3), Error (2) passes and Info
// (4) does not. Silent never passes, so a level of Silent writes nothing.
bool logEnabled(LogLevel level) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.settings.enable && level != LogLevel::Silent &&
         static_cast<int>(level) <= static_cast<int>(s.settings.level);
}

void logMessage(LogLevel level, const std::string& text) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.settings.enable || level == LogLevel::Silent ||
      static_cast<int>(level) > static_cast<int>(s.settings.level))
    return;
  FILE* out = s.file != nullptr ? s.file : stderr;
  if (s.stamped) {
    // The stamp is the local date and time to the second, then milliseconds taken as tv_usec /
    // 1000, then the level name.
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(out, "%s.%03ld %s: %s\n", stamp, static_cast<long>(now.tv_usec / 1000),
                 logLevelName(level), text.c_str());
  } else {
    std::fprintf(out, "%s\n", text.c_str());
  }
  // Flushed after every line, so no written line is left in a stdio buffer if the process ends
  // abruptly.
  std::fflush(out);
}

void routeOrbMessages() { omniORB::setLogFunction(orbLog); }

}  // namespace RTC
