/*
 * Tests the logger in two ways. A table of property sets is run through LoggerSettings::from,
 * checking each resulting field and the joined refusal text. A second test walks one sequence: it
 * logs to a %p-named file in a temporary directory and matches the whole file against a pattern,
 * then disables logging, then names a path that cannot be opened and checks that messages still
 * reach standard error unstamped. It ends by restoring the default settings so later tests see the
 * usual logger.
 */
#include "rtm/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "rtm/properties.h"
#include "rtm/test_support.h"

namespace rtmtest {
namespace {

using namespace RTC;

// Reads the whole file into one string, which is then matched as a whole against a pattern.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rows: logger.* settings as a configuration gives them, and what is taken.
TEST(LoggerTest, SettingsFromTheConfiguration) {
  // One row: the properties that are set, the expected enable, level and file name, and the
  // expected refusal text.
  struct Case {
    std::vector<std::pair<const char*, const char*>> keys;
    bool enable;
    LogLevel level;
    const char* fileName;
    const char* problem;  // "" for none
  };
  // The last row sets log_level before enable, yet enable's refusal comes first, because from()
  // checks enable first. The file name row shows that %p is kept unexpanded in the settings.
  const Case cases[] = {
      {{}, true, LogLevel::Info, "", ""},
      {{{"logger.enable", "NO"}}, false, LogLevel::Info, "", ""},
      {{{"logger.enable", "yes"}, {"logger.log_level", "error"}}, true, LogLevel::Error, "", ""},
      {{{"logger.log_level", "PARANOID"}, {"logger.file_name", "rtc%p.log"}},
       true,
       LogLevel::Paranoid,
       "rtc%p.log",
       ""},
      {{{"logger.enable", "perhaps"}},
       true,
       LogLevel::Info,
       "",
       "logger.enable 'perhaps' refused (YES or NO); YES is used"},
      {{{"logger.log_level", "LOUD"}, {"logger.enable", "2"}},
       true,
       LogLevel::Info,
       "",
       "logger.enable '2' refused (YES or NO); YES is used; logger.log_level 'LOUD' refused "
       "(SILENT, FATAL, ERROR, WARN, INFO, DEBUG, TRACE, VERBOSE or PARANOID); INFO is used"},
  };
  for (const Case& c : cases) {
    Properties config;
    for (const auto& kv : c.keys) config.setProperty(kv.first, kv.second);
    // Labels a failing row by its first value, or "(none)" for the empty row.
    SCOPED_TRACE(c.keys.empty() ? "(none)" : c.keys[0].second);
    // Starts as "x" so that the empty-problem rows prove from() overwrites *error rather than
    // leaving it alone.
    std::string problem = "x";
    const LoggerSettings s = LoggerSettings::from(config, &problem);
    EXPECT_EQ(s.enable, c.enable);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.fileName, c.fileName);
    EXPECT_EQ(problem, c.problem);
  }
}

// A file gets the lines of the enabled levels, each with the time and the level; %p names the
// process; a file that cannot be opened leaves the messages on standard error.
TEST(LoggerTest, FileAndLevels) {
  TempDir dir;
  LoggerSettings s;
  s.level = LogLevel::Warn;
  // configureLogger expands the %p, so the file read below is named with this process's id.
  s.fileName = dir.file("rtc%p.log");
  std::string error;
  ASSERT_TRUE(configureLogger(s, &error)) << error;
  EXPECT_TRUE(logEnabled(LogLevel::Error));
  EXPECT_FALSE(logEnabled(LogLevel::Info));
  // Each temporary LogLine writes its message when it is destroyed at the end of its statement.
  LogLine(LogLevel::Error) << "RTC::Manager: broken " << 42;
  LogLine(LogLevel::Warn) << "RTC: careful";
  // Info is above the Warn threshold and Silent is never written. regex_match must cover the whole
  // text, so a stray line from either would fail the match.
  LogLine(LogLevel::Info) << "RTC: chatter";
  LogLine(LogLevel::Silent) << "RTC: never";
  const std::string text = readText(dir.file("rtc" + std::to_string(getpid()) + ".log"));
  // The first line checks the exact stamp shape: date, time, three-digit milliseconds, then the
  // level name. The second line uses a looser pattern for the same parts.
  const std::regex lines(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ERROR: RTC::Manager: "
      "broken 42\n"
      "[0-9-]{10} [0-9:.]{12} WARN: RTC: careful\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;

  s.enable = false;
  ASSERT_TRUE(configureLogger(s, &error));
  // Fatal is the most severe level, so this being off shows that enable=false silences every
  // level.
  EXPECT_FALSE(logEnabled(LogLevel::Fatal));

  s = LoggerSettings();
  s.fileName = dir.file("no/such/dir/rtc.log");
  // The open fails, but the default settings are already in force. The Warn message below
  // therefore reaches standard error as bare text.
  EXPECT_FALSE(configureLogger(s, &error));
  EXPECT_NE(error.find("cannot be opened for appending"), std::string::npos) << error;
  testing::internal::CaptureStderr();
  LogLine(LogLevel::Warn) << "RTC: still heard";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "RTC: still heard\n");
  // Puts the logger back to unstamped standard error for other tests.
  ASSERT_TRUE(configureLogger(LoggerSettings(), &error));
}

}  // namespace
}  // namespace rtmtest
