/*
 * Tests for Properties: building a table from a pair array, parsing single configuration lines,
 * and loading a file then merging in values that replace it. The last test also checks the error
 * text when the file is gone.
 */
#include "rtm/properties.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace RTC {
namespace {

TEST(PropertiesTest, SpecTableStopsAtEmptyKeyAndKeepsOrder) {
  // Reading stops at the empty key, so "ignored" and "after" never become entries.
  const char* const pairs[] = {"type_name", "X", "rate", "1.0", "", "ignored", "after"};
  Properties p(pairs);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.propertyNames(), (std::vector<std::string>{"type_name", "rate"}));
  p.setProperty("type_name", "Y");  // replaced in place
  EXPECT_EQ(p.entries()[0].second, "Y");
  EXPECT_EQ(p.getProperty("missing", "def"), "def");
}

TEST(PropertiesTest, ParsesConfigurationLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* key;
    const char* value;
  } cases[] = {
      {"corba.endpoint: giop:tcp:127.0.0.1:2810", true, "corba.endpoint",
       "giop:tcp:127.0.0.1:2810"},
      {"  exec_cxt.periodic.rate:2.5   # faster", true, "exec_cxt.periodic.rate", "2.5"},
      {"conf.default.ObjName=Box", true, "conf.default.ObjName", "Box"},
      {"# only a comment", true, nullptr, nullptr},
      {"   ", true, nullptr, nullptr},
      {"no separator here", false, nullptr, nullptr},
      {": no key", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Properties p;
    EXPECT_EQ(p.parseLine(c.line), c.ok) << c.line;
    if (c.key != nullptr) {
      EXPECT_EQ(p.getProperty(c.key), c.value) << c.line;
    } else {
      EXPECT_EQ(p.size(), 0u) << c.line;
    }
  }
}

TEST(PropertiesTest, LoadsFileAndMergeLetsLaterValuesWin) {
  std::string path = ::testing::TempDir() + "/rtc_props_test.conf";
  {
    std::ofstream out(path);
    out << "# manager settings\ncorba.nameservers: 127.0.0.1:2809\nconf.default.x: 1\n";
  }
  Properties file;
  ASSERT_TRUE(file.load(path));
  Properties cmd;
  cmd.parseLine("conf.default.x: 2");
  file.merge(cmd);
  EXPECT_EQ(file.getProperty("corba.nameservers"), "127.0.0.1:2809");
  EXPECT_EQ(file.getProperty("conf.default.x"), "2");
  // The file is removed before the second load, which exercises the open-failure path.
  std::remove(path.c_str());

  std::string error;
  EXPECT_FALSE(file.load(path, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace RTC
