// RTC::Logger: where the middleware's own messages go (the manager's, the ports', the
// configuration's and omniORB's), set by the manager's logger.* settings as users of this
// middleware family know them:
//   logger.enable     YES (default) or NO: NO silences them all;
//   logger.log_level  SILENT FATAL ERROR WARN INFO DEBUG TRACE VERBOSE PARANOID (default INFO):
//                     messages of that level and the more severe ones are written;
//   logger.file_name  a file (appended to; %p becomes the process id), or STDERR / STDOUT;
//                     without it the messages go to standard error as they are. In a file each
//                     line starts with the local time and the level.
// Components' own console lines are not middleware messages and do not pass through here.
#ifndef RTM_LOGGER_H
#define RTM_LOGGER_H

#include <sstream>
#include <string>

namespace RTC {

class Properties;

enum class LogLevel { Silent, Fatal, Error, Warn, Info, Debug, Trace, Verbose, Paranoid };

// "WARN" for Warn, and so on.
const char* logLevelName(LogLevel level);
// A level by its name, in any case; false for anything else.
bool parseLogLevel(const std::string& text, LogLevel* level);

struct LoggerSettings {
  bool enable = true;
  LogLevel level = LogLevel::Info;
  std::string fileName;  // empty: standard error

  // From logger.* of `config`. A value that is not understood is named in *error (one line per
  // value, joined by "; ") and its default is used.
  static LoggerSettings from(const Properties& config, std::string* error);
};

// Takes the settings for every later message; false when the file cannot be opened (*error
// says why): messages then go to standard error. Any thread.
bool configureLogger(const LoggerSettings& settings, std::string* error);
// Whether a message of `level` would be written now.
bool logEnabled(LogLevel level);
// Writes one message line (a line end is added) if its level is enabled. Any thread; lines
// from several threads do not mix.
void logMessage(LogLevel level, const std::string& text);
// omniORB's own log lines pass through the logger from now on (at WARN).
void routeOrbMessages();

// One message, built with << and written when it goes out of scope:
//   RTC::LogLine(RTC::LogLevel::Warn) << "RTC::Manager: " << key << " refused";
class LogLine {
 public:
  explicit LogLine(LogLevel level) : level_(level), enabled_(logEnabled(level)) {}
  ~LogLine() {
    if (enabled_) logMessage(level_, text_.str());
  }
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  template <typename T>
  LogLine& operator<<(const T& value) {
    if (enabled_) text_ << value;
    return *this;
  }

 private:
  LogLevel level_;
  bool enabled_;
  std::ostringstream text_;
};

}  // namespace RTC

#endif  // RTM_LOGGER_H
