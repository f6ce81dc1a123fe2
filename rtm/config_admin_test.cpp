#include "rtm/config_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace RTC {
namespace {

TEST(ConfigAdminTest, ConvertsByStreamExtraction) {
  ConfigAdmin admin;
  int width = -7;
  float sigma = 0;
  std::string display, cfg = "untouched";
  EXPECT_TRUE(admin.bind("width", width, "640", stringTo<int>, nullptr));
  EXPECT_TRUE(admin.bind("sigma", sigma, "0.5", stringTo<float>, nullptr));
  // A string parameter takes the first word only.
  EXPECT_TRUE(admin.bind("display", display, "on off", stringTo<std::string>, nullptr));
  EXPECT_EQ(width, 640);
  EXPECT_FLOAT_EQ(sigma, 0.5f);
  EXPECT_EQ(display, "on");
  // Refused: the name is bound, or the default does not convert; the variable stays.
  int other = 3;
  EXPECT_FALSE(admin.bind("width", other, "10", stringTo<int>, nullptr));
  EXPECT_EQ(other, 3);
  EXPECT_FALSE(admin.bind("count", other, "many", stringTo<int>, nullptr));
  EXPECT_EQ(other, 3);
  EXPECT_FALSE(admin.bind("cfg", cfg, "", stringTo<std::string>, nullptr));
  EXPECT_EQ(cfg, "untouched");
  EXPECT_TRUE(admin.isExist("sigma"));
  EXPECT_FALSE(admin.isExist("count"));
}

TEST(ConfigAdminTest, ConfiguredValueOverridesDefaultUnlessItDoesNotConvert) {
  ConfigAdmin admin;
  int a = 0, b = 0;
  std::string good = "42", bad = "x";
  EXPECT_TRUE(admin.bind("a", a, "1", stringTo<int>, &good));
  EXPECT_TRUE(admin.bind("b", b, "1", stringTo<int>, &bad));
  EXPECT_EQ(a, 42);
  EXPECT_EQ(b, 1);
  std::string text;
  ASSERT_TRUE(admin.get("a", text));
  EXPECT_EQ(text, "42");
}

TEST(ConfigAdminTest, UpdatesWaitForApplyPending) {
  ConfigAdmin admin;
  double gain = 0;
  ASSERT_TRUE(admin.bind("gain", gain, "1.5", stringTo<double>, nullptr));
  EXPECT_TRUE(admin.set("gain", "2.5"));
  EXPECT_FALSE(admin.set("gain", "fast"));  // does not convert
  EXPECT_FALSE(admin.set("missing", "1"));  // not bound
  EXPECT_DOUBLE_EQ(gain, 1.5);              // not applied yet
  std::string text;
  admin.get("gain", text);
  EXPECT_EQ(text, "2.5");
  admin.applyPending();
  EXPECT_DOUBLE_EQ(gain, 2.5);
  auto list = admin.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "gain");
}

// A configuration set written back with the text it shows leaves the variables alone, also one
// the component changed itself (and said so with reflect); of several updates waiting, each
// parameter's last one is applied.
TEST(ConfigAdminTest, UnchangedTextIsNotAppliedAgain) {
  ConfigAdmin admin;
  std::string model;
  int calls = 0;
  ASSERT_TRUE(admin.bind("ObjName", model, "None", stringTo<std::string>, nullptr,
                         [&calls](const std::string&) {
                           ++calls;
                           return std::string();
                         }));
  const int atBind = calls;
  // The component loads "box" itself; a tool writes the set back as it read it.
  model = "box";
  ASSERT_TRUE(admin.reflect("ObjName", "box"));
  EXPECT_TRUE(admin.set("ObjName", "box"));
  EXPECT_FALSE(admin.hasPending());
  admin.applyPending();
  EXPECT_EQ(model, "box");
  EXPECT_EQ(calls, atBind);  // nothing was even looked at again
  // Updates that wait: the last one wins; an update set before reflect is not undone by it.
  EXPECT_TRUE(admin.set("ObjName", "a"));
  EXPECT_TRUE(admin.set("ObjName", "b"));
  EXPECT_TRUE(admin.reflect("ObjName", "c"));
  admin.applyPending();
  EXPECT_EQ(model, "b");
  std::string text;
  ASSERT_TRUE(admin.get("ObjName", text));
  EXPECT_EQ(text, "b");
  EXPECT_FALSE(admin.reflect("missing", "x"));
}

// Rows: values sent to a parameter with a valid range (1 to 8); a refused one leaves the text
// and the variable as they were.
TEST(ConfigAdminTest, ValuesOutsideTheRangeAreRefusedAndTheOldValueKept) {
  const ParamCheck<int> oneToEight = [](const int& v) {
    return v >= 1 && v <= 8 ? std::string() : std::string("must be from 1 to 8");
  };
  // A configured default outside the range: the bind default stays.
  std::string configured = "40";
  ConfigAdmin admin;
  int levels = 0;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(admin.bind("nLevels", levels, "3", stringTo<int>, &configured, oneToEight));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RTC::ConfigAdmin: nLevels: '40' refused (must be from 1 to 8); it stays '3'\n");
  EXPECT_EQ(levels, 3);
  // A default outside the range binds nothing.
  int other = 5;
  EXPECT_FALSE(admin.bind("other", other, "0", stringTo<int>, nullptr, oneToEight));
  EXPECT_EQ(other, 5);

  struct Case {
    const char* value;
    bool accepted;
    int after;
  };
  const Case cases[] = {{"40", false, 3}, {"0", false, 3},         {"-1", false, 3},
                        {"x", false, 3},  {"8", true, 8},          {"9", false, 8},
                        {"1", true, 1},   {"2147483648", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(admin.set("nLevels", c.value), c.accepted);
    const std::string err = testing::internal::GetCapturedStderr();
    admin.applyPending();
    EXPECT_EQ(levels, c.after);
    std::string text;
    admin.get("nLevels", text);
    EXPECT_EQ(text, std::to_string(c.after));
    // One line for a refusal, none otherwise.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.accepted ? 0 : 1) << err;
  }
}

}  // namespace
}  // namespace RTC
