/*
 * Tests of Config, which binds section and key names to variables the caller owns and then fills
 * them from a configuration file. Each test registers targets with addVariable, which writes the
 * default into the target at once. It then calls process on a file written by the ConfigFile
 * fixture and checks the targets and isSet. The cases pin down line syntax, section filtering and
 * fallback, conversion and clamping by type, how keys, section names and text are cut, the size of
 * the section table, and the refusal of paths that are not regular files or are too large. The
 * fixture owns one temporary directory and one file path per test, and write overwrites that same
 * file each time.
 */
#include "base/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes a configuration file in the test's own temporary directory.
class ConfigFile : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the writable pattern array in place, so each test gets a fresh
  // directory. The ASSERT ends the test early when no directory could be made.
  void SetUp() override {
    char pattern[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.cfg";
  }
  // Only test.cfg and the directory are removed, and rmdir fails on a directory that still holds
  // files. Tests that create other files (a FIFO, a large file) therefore remove those themselves.
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The file is written in binary mode, so "\r\n" and a missing final newline reach the parser
  // exactly as written. The returned pointer belongs to path_ and stays valid while path_ is
  // unchanged.
  const char* write(const std::string& text) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path_.c_str();
  }
  std::string dir_, path_;
};

// The rules these cases fix are as follows. A key must start the line, and blanks or tabs may
// surround '='. Trailing blanks, tabs and CR are dropped. '#' starts a comment even inside a
// value. An empty value leaves the key unset and the default in place. A later line overrides an
// earlier one, and only the first '=' splits. For example, "key=a#b" yields "a", while "val=3 #
// three" sets nothing because "val" is not registered.
TEST_F(ConfigFile, LineSyntax) {
  struct Case {
    const char* line;
    bool assigned;
    const char* value;
  };
  const Case cases[] = {
      {"key=value\n", true, "value"},     {"key = value\n", true, "value"},
      {"key\t=\tvalue\n", true, "value"}, {"key=value  \t\r\n", true, "value"},
      {"key=value", true, "value"},  // no line end at the end of the file
      {" key=value\n", false, "def"},     {"\tkey=value\n", false, "def"},
      {"key=\n", false, "def"},           {"key =   \n", false, "def"},
      {"key value\n", false, "def"},      {"val=3 # three\n", false, "def"},
      {"key=3 # three\n", true, "3"},     {"key=a#b\n", true, "a"},
      {"# key=value\n", false, "def"},    {"key=two words  here\n", true, "two words  here"},
      {"key=x\nkey=y\n", true, "y"},      {"key=a=b\n", true, "a=b"},
  };
  for (const Case& c : cases) {
    Config config;
    char target[32];
    // Passing the char array itself, not a void*, lets addVariable know the target's capacity;
    // TextWithoutCapacityIsNeverWritten shows what happens without it. The default "def" is copied
    // into target right here.
    config.addVariable(nullptr, "key", Config::String, target, "def");
    // The third argument turns on fallback to the unnamed section. The fourth turns on error
    // messages on stderr, as MissingOrDirectoryPathCannotBeOpened shows.
    EXPECT_TRUE(config.process(write(c.line), nullptr, false, true));
    EXPECT_EQ(config.isSet(nullptr, "key"), c.assigned) << c.line;
    EXPECT_STREQ(target, c.value) << c.line;
  }
}

// Exactly one trailing slash is removed, both from the default at registration and from values
// read from the file. So "defaults/" becomes "defaults", "a//" becomes "a/", and "/" becomes "".
TEST_F(ConfigFile, DirectoryLosesOneTrailingSlash) {
  struct Case {
    const char* file;
    const char* value;
  };
  const Case cases[] = {
      {"path=/data/models/\n", "/data/models"},
      {"path=a//\n", "a/"},
      {"path=/\n", ""},
      {"path=plain\n", "plain"},
  };
  for (const Case& c : cases) {
    Config config;
    char dir[64];
    config.addVariable(nullptr, "path", Config::Directory, dir, "defaults/");
    EXPECT_STREQ(dir, "defaults");
    config.process(write(c.file), nullptr, false, false);
    EXPECT_STREQ(dir, c.value) << c.file;
  }
}

// Headers are matched with surrounding blanks trimmed, so "[ Cam ]" matches "Cam". The match is
// exact and case-sensitive, so neither "[Cam2]" nor "[cam]" matches. A null or empty section reads
// only the lines before the first header.
TEST_F(ConfigFile, SectionFilter) {
  const char* path = write(
      "k=top\n"
      "[Other]\n"
      "k=other\n"
      "[ Cam ]\n"
      "k=cam\n"
      "n=1\n"
      "[Cam2]\n"
      "k=cam2\n"
      "n=2\n"
      "[cam]\n"
      "n=3\n");
  struct Case {
    const char* section;
    const char* k;
    int n;
  };
  // For "Nope", k ends up "" because a String registered without a default is emptied at
  // registration. n stays at its default 0.
  const Case cases[] = {{"Cam", "cam", 1}, {nullptr, "top", 0}, {"", "top", 0}, {"Nope", "", 0}};
  for (const Case& c : cases) {
    Config config;
    char k[16];
    int n = 0;
    config.addVariable(c.section, "k", Config::String, k);
    config.addVariable(c.section, "n", Config::Int, &n, 0);
    EXPECT_TRUE(config.process(path, c.section, false, true));
    EXPECT_STREQ(k, c.k) << (c.section ? c.section : "(null)");
    EXPECT_EQ(n, c.n) << (c.section ? c.section : "(null)");
  }
}

// With fallback on, a variable registered in the unnamed section is also filled from lines inside
// the requested section. Without fallback, "shared=5" under [Cam] is ignored.
TEST_F(ConfigFile, UnnamedSectionFallback) {
  const char* path = write("[Cam]\nshared=5\nown=6\n");
  for (bool fallback : {false, true}) {
    Config config;
    int shared = 0, own = 0;
    config.addVariable(nullptr, "shared", Config::Int, &shared, 0);
    config.addVariable("Cam", "own", Config::Int, &own, 0);
    config.process(path, "Cam", fallback, false);
    EXPECT_EQ(own, 6);
    EXPECT_EQ(shared, fallback ? 5 : 0);
    EXPECT_EQ(config.isSet("Cam", "shared"), fallback);  // isSet always falls back
  }
}

// False results only for text starting with "0", "no", "No", "fal" or "Fal"; everything else is
// true. So "00" and "nope" are false, while "NO", "FALSE", "off", "n" and "fa" are true.
TEST_F(ConfigFile, BooleanRule) {
  struct Case {
    const char* text;
    bool value;
  };
  const Case cases[] = {{"0", false},     {"no", false},   {"No", false},  {"false", false},
                        {"False", false}, {"nope", false}, {"fal", false}, {"NO", true},
                        {"FALSE", true},  {"off", true},   {"yes", true},  {"1", true},
                        {"n", true},      {"fa", true},    {"00", false}};
  for (const Case& c : cases) {
    Config config;
    bool b = !c.value;
    // The default 1.0 already makes b true at registration. So each false case shows the file was
    // read, whatever b held before.
    config.addVariable(nullptr, "b", Config::Bool, &b, 1.0);
    config.process(write(std::string("b=") + c.text + "\n"), nullptr, false, false);
    EXPECT_EQ(b, c.value) << c.text;
  }
}

// Values are converted by the registered type and then clamped, and NoValue as a bound means no
// bound on that side. Worked cases: i=25 is clamped to 10. lo=-7 is clamped to 1, because the Int
// bound 1.9 is truncated. f=-3.5 is raised to -1.25. A Char takes the first character ('Z' from
// "Zebra"), and 'z' is clamped to 'f'. The Int "abc" gives 0.
TEST_F(ConfigFile, NumericConversionAndClamping) {
  const char* path = write(
      "i=25\n"
      "lo=-7\n"
      "neg=-40\n"
      "f=-3.5\n"
      "d=2.25e3\n"
      "c=Zebra\n"
      "cc=z\n"
      "junk=abc\n"
      "t7=whatever\n");
  Config config;
  int i = 0, lo = 0, neg = 0, junk = 5;
  float f = 0;
  double d = 0, none = 0;
  signed char c = 0, cc = 0;
  int64_t t7 = 42;
  config.addVariable(nullptr, "i", Config::Int, &i, 3, 1, 10);
  config.addVariable(nullptr, "lo", Config::Int, &lo, 3, 1.9, 10);  // bound truncated to 1
  config.addVariable(nullptr, "neg", Config::Int, &neg, 0, Config::NoValue, 10);
  config.addVariable(nullptr, "f", Config::Float, &f, 0, -1.25, Config::NoValue);
  config.addVariable(nullptr, "d", Config::Double, &d);
  // Registered without a default, the target holds NoValue. The file has no "none" line, so it
  // keeps that value and isSet stays false.
  config.addVariable(nullptr, "none", Config::Double, &none);
  config.addVariable(nullptr, "c", Config::Char, &c);
  config.addVariable(nullptr, "cc", Config::Char, &cc, 0, 'a', 'f');
  config.addVariable(nullptr, "junk", Config::Int, &junk, 5);
  config.addVariable(nullptr, "t7", 7, &t7);
  // The default 3 lies inside 1..10 and is written at registration, before any file is read.
  EXPECT_EQ(i, 3);
  EXPECT_EQ(none, Config::NoValue);
  EXPECT_EQ(none, -1.1754943508222875e-38);

  ASSERT_TRUE(config.process(path, nullptr, false, true));
  EXPECT_EQ(i, 10);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(neg, -40);  // an absent lower bound does not clamp
  EXPECT_EQ(f, -1.25f);
  EXPECT_EQ(d, 2250.0);
  EXPECT_EQ(none, Config::NoValue);
  EXPECT_FALSE(config.isSet(nullptr, "none"));
  EXPECT_EQ(c, 'Z');
  EXPECT_EQ(cc, 'f');
  EXPECT_EQ(junk, 0);
  EXPECT_EQ(t7, 42);  // codes 7 and 8 are flagged but never written
  EXPECT_TRUE(config.isSet(nullptr, "t7"));
}

// At registration, defaults are converted by type. Int truncates toward zero (-2.9 gives -2). Char
// truncates 65.7 to 65, which is 'A'. A Bool is true for any non-zero value (2 gives true) and
// false when no default is given. A String with no default becomes "". Without bounds, a variable
// is not marked as ranged.
TEST(Config, DefaultsAtRegistration) {
  Config config;
  int i = 1;
  signed char c = 1;
  float f = 0;
  bool b0 = true, b1 = false, bn = true;
  char s[8] = "x";
  config.addVariable("A", "i", Config::Int, &i, -2.9);
  config.addVariable("A", "c", Config::Char, &c, 65.7);
  config.addVariable("A", "f", Config::Float, &f, 0.1);
  config.addVariable("A", "b0", Config::Bool, &b0, 0);
  config.addVariable("A", "b1", Config::Bool, &b1, 2);
  config.addVariable("A", "bn", Config::Bool, &bn);
  config.addVariable("A", "s", Config::String, s);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(c, 'A');
  EXPECT_EQ(f, 0.1f);
  EXPECT_FALSE(b0);
  EXPECT_TRUE(b1);
  EXPECT_FALSE(bn);
  EXPECT_STREQ(s, "");
  EXPECT_FALSE(config.variables[0].ranged);
}

// Keys are cut to 22 characters, so "...uv_other" and "...uvXYZ" compare equal. Registering the
// same section and key again replaces the earlier entry: the same index comes back and
// variableCount stays 2. So only the last target, second, receives 9, and first and wrong keep 0.
TEST_F(ConfigFile, KeysAndRegistrations) {
  const char* path = write(
      "abcdefghijklmnopqrstuvXYZ=7\n"
      "k=9\n");
  Config config;
  int a = 0, first = 0, second = 0;
  double wrong = 0;
  config.addVariable(nullptr, "abcdefghijklmnopqrstuv_other", Config::Int, &a, 0);
  EXPECT_STREQ(config.variables[0].key, "abcdefghijklmnopqrstuv");
  const int32_t k1 = config.addVariable(nullptr, "k", Config::Double, &wrong, 0);
  config.addVariable(nullptr, "k", Config::Int, &first, 0);
  const int32_t k2 = config.addVariable(nullptr, "k", Config::Int, &second, 0);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(config.variableCount, 2);
  ASSERT_TRUE(config.process(path, nullptr, false, true));
  EXPECT_EQ(a, 7);  // keys agree in their first 22 characters
  EXPECT_EQ(second, 9);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(wrong, 0.0);

  // Null and "" both name section 0, the unnamed section. An unknown name gives -1, and so does an
  // unregistered key.
  EXPECT_EQ(config.findSection(nullptr), 0);
  EXPECT_EQ(config.findSection(""), 0);
  EXPECT_EQ(config.findSection("missing"), -1);
  EXPECT_EQ(config.findVariable(0, "nothing", true), -1);

  // clear removes all variables but keeps the unnamed section's entry, so sectionCount is 1
  // afterwards.
  config.clear();
  EXPECT_EQ(config.variableCount, 0);
  EXPECT_EQ(config.sectionCount, 1);
  EXPECT_FALSE(config.isSet(nullptr, "k"));
}

// The table has 39 entries including the unnamed section at index 0. So S0 to S37 get indices 1 to
// 38, and S38 and S39 are registered with section -1. Their variables are never filled from the
// file.
TEST_F(ConfigFile, SectionTableHoldsThirtyNineNames) {
  std::string text;
  for (int s = 0; s < 40; ++s)
    text += "[S" + std::to_string(s) + "]\nv=" + std::to_string(s) + "\n";
  const char* path = write(text);
  Config config;
  int v[40] = {};
  for (int s = 0; s < 40; ++s)
    config.addVariable(("S" + std::to_string(s)).c_str(), "v", Config::Int, &v[s], -1);
  EXPECT_EQ(config.sectionCount, 39);
  EXPECT_EQ(config.variables[37].section, 38);
  EXPECT_EQ(config.variables[38].section, -1);
  config.process(path, "S37", false, false);
  config.process(path, "S38", false, false);
  EXPECT_EQ(v[37], 37);
  EXPECT_EQ(v[38], -1);  // its section never made it into the table
}

// A missing file makes process return false and leaves x at its default. A message appears only
// when the fourth argument is true.
TEST_F(ConfigFile, MissingOrDirectoryPathCannotBeOpened) {
  Config config;
  int x = 4;
  config.addVariable(nullptr, "x", Config::Int, &x, 4);
  const std::string missing = dir_ + "/absent.cfg";

  testing::internal::CaptureStderr();
  EXPECT_FALSE(config.process(missing.c_str(), nullptr, false, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(config.process(missing.c_str(), nullptr, false, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error (Config::process): cannot open '" + missing + "'\n");
  EXPECT_EQ(x, 4);
}

// Paths that are no configuration file are refused with the reason, without reading a byte:
// a device or a FIFO once held the reading thread for good, a huge file took its memory.
TEST_F(ConfigFile, PathsThatAreNoSaneFileAreRefused) {
  // checkFile returns the same reason that process prints after "cannot open '<path>': ". Here
  // /dev/zero stands for a device and a FIFO without a writer for a pipe.
  const std::string fifo = dir_ + "/fifo.cfg", huge = dir_ + "/huge.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::FILE* f = std::fopen(huge.c_str(), "w");
    std::fputs("x=9\n", f);
    std::fclose(f);
    // truncate extends the file to one byte over the limit without writing any data. The size
    // check alone, based on the reported size, must refuse it.
    ASSERT_EQ(truncate(huge.c_str(), Config::kMaxFileBytes + 1), 0);  // sparse
  }
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {dir_, "a directory, not a regular file"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {huge, std::to_string(Config::kMaxFileBytes + 1) +
                 " bytes, more than the 4194304 a configuration file may have"},
  };
  for (const Case& c : cases) {
    Config config;
    int x = 4;
    config.addVariable(nullptr, "x", Config::Int, &x, 4);
    EXPECT_EQ(Config::checkFile(c.path.c_str()), c.reason);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config.process(c.path.c_str(), nullptr, false, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error (Config::process): cannot open '" + c.path + "': " + c.reason + "\n");
    EXPECT_EQ(x, 4);
    EXPECT_FALSE(config.isSet(nullptr, "x"));
  }
  // A small ordinary file yields an empty reason.
  EXPECT_EQ(Config::checkFile(write("x=1\n")), "");
  std::remove(fifo.c_str());
  std::remove(huge.c_str());
}

// Text is cut to the capacity minus one for the terminator, so an 8-byte buffer holds 7
// characters. The guard bytes that follow must stay '#', which shows nothing is written past the
// capacity.
TEST_F(ConfigFile, LongTextIsCutToItsTarget) {
  struct Guarded {
    char text[8];
    char guard[8];
  };
  const std::string longValue(200, 'v');
  const char* path = write("s=" + longValue + "\nd=" + longValue + "/\n");
  Config config;
  Guarded s, d;
  std::memset(&s, '#', sizeof s);
  std::memset(&d, '#', sizeof d);
  config.addVariable(nullptr, "s", Config::String, s.text, "a default longer than eight");
  EXPECT_STREQ(s.text, "a defau");
  // Here the capacity is passed as an explicit argument, and NoValue stands in the default
  // position. The 201-character value is cut to 7 characters.
  config.addVariable(nullptr, "d", Config::Directory, d.text, Config::NoValue, sizeof d.text);
  ASSERT_TRUE(config.process(path, nullptr, false, true));
  EXPECT_STREQ(s.text, "vvvvvvv");
  EXPECT_STREQ(d.text, "vvvvvvv");
  EXPECT_EQ(std::string(s.guard, 8), "########");
  EXPECT_EQ(std::string(d.guard, 8), "########");
}

// Through a void* the capacity is unknown. addVariable reports this, and the variable is refused:
// the file's value never touches buffer, and isSet stays false.
TEST_F(ConfigFile, TextWithoutCapacityIsNeverWritten) {
  char buffer[4] = "abc";
  Config config;
  testing::internal::CaptureStderr();
  config.addVariable(nullptr, "s", Config::String, static_cast<void*>(buffer));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error (Config::addVariable): no capacity given for text key 's'\n");
  config.process(write("s=overflowing text\n"), nullptr, false, false);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(config.isSet(nullptr, "s"));  // refused, so not set
}

// The rest of a line longer than one read belongs to that line: it never becomes a key.
TEST_F(ConfigFile, OverlongLineKeepsItsTail) {
  // A line longer than one read arrives in pieces, and every piece after the first belongs to the
  // same line. "key=" plus 250 'a's is 254 characters, so key keeps the 250 'a's and "z=tail" is
  // dropped, not read as a key. The other keys stay "" because they have no default.
  struct Case {
    const char* what;
    std::string text;
    const char* key;  // what "key" holds afterwards
  };
  const std::string a250(250, 'a');
  const Case cases[] = {
      {"value line", "key=" + a250 + "z=tail\ny=2\n", "cut"},
      // 253 characters after the '#': the line's first 254 characters end just before the
      // tail, which a reader that took the rest as a line of its own would read as a key.
      {"comment line", "#" + std::string(253, 'c') + "z=tail\ny=2\n", ""},
      {"indented line", " " + std::string(253, ' ') + "z=tail\ny=2\n", ""},
      {"CRLF line", "#" + std::string(253, 'c') + "\r\nz=ok\r\ny=2\r\n", ""},
      {"last line without end", "y=2\n#" + std::string(253, 'c') + "z=tail", ""},
  };
  for (const Case& c : cases) {
    Config config;
    char key[300], z[16];
    int y = 0;
    config.addVariable(nullptr, "key", Config::String, key);
    config.addVariable(nullptr, "z", Config::String, z);
    config.addVariable(nullptr, "y", Config::Int, &y, 0);
    ASSERT_TRUE(config.process(write(c.text), nullptr, false, true)) << c.what;
    // The "cut" marker in the table means the 250 'a's.
    EXPECT_EQ(std::string(key), std::string(c.key) == "cut" ? a250 : c.key) << c.what;
    // The CRLF row's z line is a line of its own and is read.
    EXPECT_EQ(config.isSet(nullptr, "z"), std::string(c.what) == "CRLF line") << c.what;
    EXPECT_EQ(y, 2) << c.what;  // the next line is read as usual
  }
}

// A header name is cut to 79 characters before it is compared. So a requested name of 79 'S's
// matches the 100-'S' header, but a requested name of 100 does not.
TEST_F(ConfigFile, OverlongSectionNameIsCutTo79) {
  const std::string name(100, 'S');
  const char* path = write("[" + name + "]\nx=1\n");
  for (size_t len : {size_t{79}, size_t{100}}) {
    const std::string requested(len, 'S');
    Config config;
    int x = 0;
    config.addVariable(requested.c_str(), "x", Config::Int, &x, 0);
    // Names stored in the section table are cut to 22 characters, like keys.
    EXPECT_STREQ(config.sectionNames[1], std::string(22, 'S').c_str());
    config.process(path, requested.c_str(), false, false);
    EXPECT_EQ(x, len == 79 ? 1 : 0) << len;
  }
}

TEST_F(ConfigFile, HeaderWithoutBracketKeepsLineEnd) {
  // Without ']' the name runs to the end of the read text, line end included.
  const char* path = write("[Cam\nx=1\n[Cam]\ny=2\n");
  Config config;
  int x = 0, y = 0;
  config.addVariable("Cam", "x", Config::Int, &x, 0);
  config.addVariable("Cam", "y", Config::Int, &y, 0);
  // After "[Cam\n" the current section is "Cam\n", which matches nothing, so x=1 is skipped.
  // Reading resumes at the proper "[Cam]" header.
  config.process(path, "Cam", false, false);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 2);
}

}  // namespace
